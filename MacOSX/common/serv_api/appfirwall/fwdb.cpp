// fw.db. Unlike the web filter's database the connection is opened for a
// request and closed again.
#include "common/serv_api/appfirwall/fwdb.h"

#include "common/log.h"
#include "common/serv_api/sql_text.h"
#include "platform/fs/macos_root.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// One connection shared by every call below. Each call returns -1 or null while it is not open.
db_conn_t *fwdbconn = nullptr;
char fwdb_path[1024];

namespace {

using sqltext::esc;

// The room given to sqltext for one statement. Inserts carry escaped caller text, so they get more
// than the fixed-shape queries.
constexpr size_t kInsert = 2048;
constexpr size_t kOther = 256;

// A 64-bit set as SQLite keeps it exactly: its bit pattern as a signed
// integer (above 2^63 an unsigned number would be stored as an inexact real).
long long as_column(uint64_t bits)
{
    // Example: all 64 bits set goes in as -1. fwdb_get_appinfo reads it back as a long long and
    // casts it to uint64_t, which restores the bits.
    return static_cast<long long>(bits);
}

// Copies a stored name into a caller's buffer of FWDB_NAME_MAX bytes.
void copy_name(char *dst, const char *src)
{
    // snprintf cuts a longer name and always ends it with a terminator.
    std::snprintf(dst, FWDB_NAME_MAX, "%s", src);
}

// The tables a caller may name; any other name would be SQL of its own.
bool id_table(const char *table)
{
    // The match is exact and case-sensitive. Callers put the name into SQL through %s without
    // escaping.
    static constexpr std::string_view known[] = {"fwCatList", "fwVendorList", "fwBehavList", "fwProtList",
                                                 "fwTechList"};
    for (std::string_view k : known) {
        if (table == k)
            return true;
    }
    return false;
}

}  // namespace

extern "C" {

int fwdb_open(void)
{
    // An open connection is kept, so calling this twice opens only once.
    if (fwdbconn)
        return 0;
    // The path is capped at 1023 characters by the size of fwdb_path.
    std::snprintf(fwdb_path, sizeof fwdb_path, "%s", (macos_path(FWDB_DATA_DIR) + "/" + FWDB_FILE).c_str());
    fwdbconn = db_open(fwdb_path);
    return fwdbconn ? 0 : -1;
}

int fwdb_close(void)
{
    db_close(fwdbconn);
    // Clearing the pointer lets a later fwdb_open open the database again.
    fwdbconn = nullptr;
    return 0;
}

int fwdb_init(void)
{
    if (!fwdbconn)
        return -1;
    int result = db_update(fwdbconn, "CREATE TABLE IF NOT EXISTS fwBlockedApps (timeStamp time, ip TEXT, port int, "
                                     "appid int, ruletype int, action int, user TEXT, reserv1 TEXT, reserv2 TEXT, "
                                     "reserv3 TEXT, reserv4 TEXT, reserv5 TEXT, reserv6 TEXT);");
    // Only this first statement's result is logged and returned; the results of the statements in
    // `rest` are ignored.
    if (result != 0)
        HVCC_LOG("FWDB", HVCC_LOG_ERROR, "Failed to create application firewall database");
    static const char *const rest[] = {
        "CREATE INDEX IF NOT EXISTS fwBlockedApps_time on fwBlockedApps(timeStamp);",
        "CREATE TABLE IF NOT EXISTS fwExecuteFilesCache (filepath TEXT, filemd5 TEXT, filelen int, filetime int, "
        "appid int, catid int, appname TEXT);",
        "CREATE TABLE IF NOT EXISTS fwAppList (appid int, appname TEXT, appgroup TEXT, attributes BIGINT, "
        "vendor BIGINT, protocols BIGINT, reserv1 TEXT, reserv2 TEXT, reserv3 TEXT, reserv4 TEXT);",
        "CREATE TABLE IF NOT EXISTS fwCatList (id int, name TEXT);",
        "CREATE TABLE IF NOT EXISTS fwVendorList (id int, name TEXT);",
        "CREATE TABLE IF NOT EXISTS fwBehavList (id int, name TEXT);",
        "CREATE TABLE IF NOT EXISTS fwProtList (id int, name TEXT);",
        "CREATE TABLE IF NOT EXISTS fwTechList (id int, name TEXT);",
        "CREATE TABLE IF NOT EXISTS fwAppAttrList (attr_type int, app_id int, attr_id int);",
    };
    for (const char *sql : rest)
        db_update(fwdbconn, sql);
    return result;
}

int fwdb_write_app(const char *ip, int port, int appid, int ruletype, const char *user, const char *reserv1)
{
    // An empty or null ip is refused. The action column is not set by this insert.
    if (!ip || !*ip || !fwdbconn)
        return -1;
    return sqltext::update(fwdbconn, kInsert,
                           "INSERT INTO fwBlockedApps (timeStamp, ip, port, appid, ruletype, user, reserv1) "
                           "VALUES(datetime('now'), '%s', %d, %d, %d, '%s', '%s');",
                           esc(ip).c_str(), port, appid, ruletype, esc(user).c_str(), esc(reserv1).c_str());
}

int fwdb_add_new_app(int appid, const char *name, const char *group, uint64_t attributes, uint64_t vendor,
                     uint64_t protocols)
{
    if (!name || !group || !fwdbconn)
        return -1;
    return sqltext::update(fwdbconn, kInsert,
                           "INSERT INTO fwAppList (appid, appname, appgroup, attributes, vendor, protocols) "
                           "VALUES('%d', '%s', '%s', %lld, %lld, %lld);",
                           appid, esc(name).c_str(), esc(group).c_str(), as_column(attributes), as_column(vendor),
                           as_column(protocols));
}

int fwd_add_new_id(const char *table, int id, const char *name)
{
    // The table name must be one that id_table knows before it is put into the statement.
    if (!table || !name || !fwdbconn || !id_table(table))
        return -1;
    return sqltext::update(fwdbconn, kInsert, "INSERT INTO %s (id, name) VALUES('%d', '%s');", table, id,
                           esc(name).c_str());
}

int fwdb_add_new_attr(int attr_type, int app_id, int attr_id)
{
    if (!fwdbconn)
        return -1;
    return sqltext::update(fwdbconn, kInsert, "INSERT INTO fwAppAttrList (attr_type, app_id, attr_id) VALUES(%d, %d, %d);",
                           attr_type, app_id, attr_id);
}

int fwdb_clear_saved_ids_rule(void)
{
    if (!fwdbconn)
        return -1;
    static const char *const steps[] = {"DELETE FROM fwAppList",    "DELETE FROM fwCatList",  "DELETE FROM fwVendorList",
                                        "DELETE FROM fwBehavList",  "DELETE FROM fwProtList", "DELETE FROM fwTechList",
                                        "DELETE FROM fwAppAttrList"};
    int result = 0;
    // Each step runs even after one fails, and the value returned is the last step's result.
    for (const char *sql : steps)
        result = db_update(fwdbconn, sql);
    return result;
}

db_result_t *fwdb_get_applist(void)
{
    if (!fwdbconn)
        return nullptr;
    return db_query(fwdbconn, "SELECT appid, appname, appgroup, attributes, vendor, protocols FROM fwAppList;");
}

db_result_t *fwdb_get_app_property_list(const char *table)
{
    if (!table || !fwdbconn || !id_table(table))
        return nullptr;
    return sqltext::query(fwdbconn, kOther, "SELECT id, name FROM %s;", table);
}

db_result_t *fwdb_get_app_attr_list(void)
{
    if (!fwdbconn)
        return nullptr;
    return db_query(fwdbconn, "SELECT attr_type, app_id, attr_id FROM fwAppAttrList;");
}

int fwdb_get_appinfo(int appid, char *name, int *category, char *category_name)
{
    if (!name || !category || !category_name || !fwdbconn)
        return -1;
    db_result_t *app = sqltext::query(fwdbconn, kOther, "SELECT appname, attributes FROM fwAppList where appid = %d;", appid);
    // Only the first matching row is read. No row, or no result, gives -1 with nothing written.
    if (!app || PQntuples_inter(app) <= 0) {
        db_result_clear(app);
        return -1;
    }
    copy_name(name, db_get_str_by_index(app, 0, 0, ""));
    // Only the low 32 bits of attributes count. The category is the position of the highest set
    // bit, counted from 1. Example: 0x14 gives clz 27, so the category is 32 - 27 = 5. No bit set
    // gives 0.
    auto cats = static_cast<uint32_t>(static_cast<uint64_t>(db_get_longlong_by_index(app, 0, 1, 0)));
    db_result_clear(app);
    *category = cats ? 32 - __builtin_clz(cats) : 0;

    db_result_t *cat = sqltext::query(fwdbconn, kOther, "SELECT name FROM fwCatList where id = %d;", *category);
    int result = -1;
    // When no category row matches, the result is -1, yet name and *category have already been
    // written.
    if (cat && PQntuples_inter(cat) > 0) {
        copy_name(category_name, db_get_str_by_index(cat, 0, 0, ""));
        result = 0;
    }
    db_result_clear(cat);
    return result;
}

int fwdb_save_fileinfo(const char *path, int len, int time, int appid, int catid, const char *appname)
{
    if (!path || !*path || !fwdbconn)
        return -1;
    return sqltext::update(fwdbconn, kInsert,
                           "INSERT INTO fwExecuteFilesCache (filepath, filelen, filetime, appid, catid, appname) "
                           "VALUES('%s', %d, %d, %d, %d, '%s');",
                           esc(path).c_str(), len, time, appid, catid, esc(appname).c_str());
}

db_result_t *fwdb_get_execute_files_info(void)
{
    if (!fwdbconn)
        return nullptr;
    return db_query(fwdbconn, "SELECT filepath, filelen, filetime, appid, catid, appname FROM fwExecuteFilesCache;");
}

void fwdb_clear_execute_file_cache(void)
{
    if (fwdbconn)
        db_update(fwdbconn, "DELETE FROM fwExecuteFilesCache;");
}

int fwdb_get_block_count_in_days(int days)
{
    // Negative days give -1. The statement counts distinct app ids among the rows stamped within
    // the last seven days.
    if (days < 0 || !fwdbconn)
        return -1;
    return sqltext::count(fwdbconn,
                          "SELECT COUNT(DISTINCT(appid)) FROM fwBlockedApps WHERE timeStamp > DATE('now', '-7 day');");
}

db_result_t *fwdb_get_block_apps_in_days(int days)
{
    if (days < 0 || !fwdbconn)
        return nullptr;
    // One row per app id, holding its latest time in local time and its row count, newest first.
    return db_query(fwdbconn, "SELECT max(datetime(timeStamp,'localtime')) rtime ,count(*), appid \n"
                              "FROM fwBlockedApps \n"
                              "WHERE timeStamp > date('now', '-7 day') \n"
                              "GROUP BY appid ORDER BY rtime DESC");
}

int fwdb_delete_block_sites(void)
{
    if (!fwdbconn)
        return -1;
    return db_update(fwdbconn, "DELETE FROM fwBlockedApps");
}

db_result_t *fwdb_get_block_apps_before(unsigned long time)
{
    if (!fwdbconn)
        return nullptr;
    // Rows stamped at or before `time`, read as Unix seconds, in ROWID order. A caller can pass
    // the last ROWID read to fwdb_delete_block_apps_before_rowid to remove exactly those rows and
    // any older ones.
    return sqltext::query(fwdbconn, kOther,
                          "select ROWID,date(timeStamp) as date, time(timeStamp) as time,appid,ruletype, user, "
                          "reserv1 from fwBlockedApps WHERE timeStamp <= datetime(%lu, 'unixepoch') ORDER BY ROWID;",
                          time);
}

int fwdb_delete_block_apps_before_rowid(uint64_t rowid)
{
    if (!fwdbconn)
        return -1;
    return sqltext::update(fwdbconn, kOther, "DELETE FROM fwBlockedApps WHERE ROWID<=%llu",
                           static_cast<unsigned long long>(rowid));
}

int fwdb_vacuum(void)
{
    if (!fwdbconn)
        return -1;
    // Rebuilds the database file so the space left by the deletes above is given back.
    return db_update(fwdbconn, "VACUUM");
}

}  // extern "C"
