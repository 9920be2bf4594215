// wf.db and the in-memory URL cache. The blocked-URL log splits into threat
// rows (the categories below) and blocked-site rows (all others).
#include "common/serv_api/webfilter/wfdb.h"

#include "common/log.h"
#include "common/serv_api/sql_text.h"
#include "platform/fs/macos_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// The one connection to wf.db that the blocked-URL and browsed-URL functions use; most of them
// return -1 or null until wfdb_open has set it.
db_conn_t *wfdbconn = nullptr;
// Filled by form_path before each open of wf.db; a path longer than 1023 characters is cut by
// snprintf.
char wfdb_path[1024];
// Connection to the in-memory URL cache; its tables exist only between wfdb_opentempdb and
// wfdb_closetempdb.
db_conn_t *wfdbconn_tmp = nullptr;

namespace {

using sqltext::esc;

// Spliced into the SQL by literal concatenation after IN or NOT IN. Threat rows are those whose
// category is in this list, and blocked-site rows are those whose category is not, so editing it
// moves rows between the two sets of functions.
#define WF_THREATS "(26,61,86,88)"

// Fixed statement sizes for statements whose only inserted values are numbers.
constexpr size_t kSmall = 512;
constexpr size_t kLarge = 4096;
// Statements that carry urls, hosts and names from outside are not held to a
// fixed size: a long url is logged and found like any other, never dropped.
constexpr size_t kWithTexts = SIZE_MAX;

constexpr char kCreateFailed[] = "Failed to create webfilter database";

// Rebuilds wfdb_path from macos_path of the data folder plus the file name, so both openers below
// use the same file.
void form_path()
{
    std::string p = macos_path(WFDB_DATA_DIR) + "/" + WFDB_FILE;
    std::snprintf(wfdb_path, sizeof wfdb_path, "%s", p.c_str());
}

}  // namespace

extern "C" {

int wfdb_open(void)
{
    // Repeated calls reuse the open connection.
    if (wfdbconn)
        return 0;
    form_path();
    wfdbconn = db_open(wfdb_path);
    // A failed open leaves wfdbconn null and does not register the exit handler, so a later call
    // tries again.
    if (!wfdbconn)
        return -1;
    // The handler is registered at most once per process, however often the connection is reopened
    // after _real_close_wfdb.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(_real_close_wfdb);
    }
    return 0;
}

int wfdb_close(void)
{
    return 0;  // the connection lives as long as the process
}

void _real_close_wfdb(void)
{
    // Nulling the pointer makes the next wfdb_open open the file again instead of reusing a closed
    // handle.
    db_close(wfdbconn);
    wfdbconn = nullptr;
}

int wfdb_init(void)
{
    if (!wfdbconn)
        return -1;
    static const char *const tables[] = {
        "CREATE TABLE IF NOT EXISTS wfBlockedUrls (timeStamp time, host TEXT, url TEXT, blockReason int, "
        "action int, category int, user TEXT, reserv1 TEXT, reserv2 TEXT, reserv3 TEXT, reserv4 TEXT, "
        "reserv5 TEXT, reserv6 TEXT);",
        "CREATE TABLE IF NOT EXISTS wfUrlList (timeStamp time, browse int, action int, pid int, protocol int, "
        "sport int, daddr int, daddr1 int, daddr2 int, daddr3 int, dport int, user TEXT, srcname TEXT, "
        "category TEXT, url TEXT);",
    };
    int result = 0;
    // Both tables are attempted even when the first fails. The return value comes from the last
    // statement only: if the first CREATE fails and the second succeeds, the failure is logged and
    // 0 is returned.
    for (const char *sql : tables) {
        result = db_update(wfdbconn, sql);
        if (result != 0)
            HVCC_LOG("WFDB", HVCC_LOG_ERROR, "%s", kCreateFailed);
    }
    return result;
}

int wfdb_write_url(const char *host, const char *url, int action, int block_reason, int category, const char *user)
{
    if (!host || !url || !wfdbconn)
        return -1;
    // Each text is escaped by esc and placed inside quotes. The time is taken in the database as
    // datetime('now').
    return sqltext::update(wfdbconn, kWithTexts,
                           "INSERT INTO wfBlockedUrls (timeStamp, host, url, blockReason, action, category, user) "
                           "VALUES(datetime('now'), '%s', '%s', %d, %d, %d, '%s');",
                           esc(host).c_str(), esc(url).c_str(), block_reason, action, category, esc(user).c_str());
}

int wfdb_add_browser_url(uint64_t time, int action, int browse, const char *category, const char *url,
                         const char *user, wf_conn_info_t conn)
{
    // An empty url is refused as well as a null one.
    if (!url || !category || !*url || !wfdbconn)
        return -1;
    // The time is Unix seconds, turned into a date by 'unixepoch'. daddr uses %u, so a value such
    // as 3232235777 stays positive and does not wrap to a negative number as %d would.
    return sqltext::update(wfdbconn, kWithTexts,
                           "INSERT INTO wfUrlList (timeStamp, action, pid, browse, sport, daddr, dport, category, "
                           "url, srcname, user) VALUES(datetime(%llu, 'unixepoch'), %d, %d, %d, %d, %u, %d, '%s', "
                           "'%s', '%s', '%s');",
                           static_cast<unsigned long long>(time), action, conn.pid, browse, conn.sport, conn.daddr,
                           conn.dport, esc(category).c_str(), esc(url).c_str(), esc(conn.srcname).c_str(),
                           esc(user).c_str());
}

int wfdb_get_block_count_in_days(int days)
{
    if (days < 0 || !wfdbconn)
        return -1;
    // Compares calendar dates, so with today the 10th only dates after the 3rd count, that is the
    // 4th through the 10th. category <= 128 keeps only ids within the category table of wfconf.h.
    return sqltext::count(wfdbconn, "SELECT COUNT(*) FROM wfBlockedUrls WHERE category NOT IN " WF_THREATS
                                    " and category <= 128 and date(timeStamp) > date('now', '-7 day');");
}

db_result_t *wfdb_get_block_sites_in_days(int days)
{
    if (days < 0 || !wfdbconn)
        return nullptr;
    // Newest first, with the time shown in local time.
    return db_query(wfdbconn, "SELECT datetime(timeStamp,'localtime'),host, url,blockReason,category, user  FROM "
                              "wfBlockedUrls WHERE category NOT IN " WF_THREATS
                              " and date(timeStamp) > date('now', '-7 day') ORDER BY timeStamp DESC;");
}

db_result_t *wfdb_get_block_sites_before(unsigned long time)
{
    if (!wfdbconn)
        return nullptr;
    // ROWID comes first and rows are ordered by it, so the last row holds the highest ROWID. A
    // caller can pass that to wfdb_delete_block_sites_before_rowid to remove what it has just
    // read.
    return sqltext::query(wfdbconn, kSmall,
                          "select ROWID,date(timeStamp) as date, time(timeStamp) as time,host,url,blockReason,action,"
                          "category,user from wfBlockedUrls WHERE category NOT IN " WF_THREATS
                          " and timeStamp <= datetime(%lu, 'unixepoch') ORDER BY ROWID;",
                          time);
}

int wfdb_delete_block_sites_before_rowid(uint64_t rowid)
{
    if (!wfdbconn)
        return -1;
    // Only blocked-site rows are removed; threat rows with lower ROWIDs stay.
    return sqltext::update(wfdbconn, 256, "DELETE FROM wfBlockedUrls WHERE category NOT IN " WF_THREATS " and ROWID<=%llu",
                           static_cast<unsigned long long>(rowid));
}

int wfdb_delete_block_sites(void)
{
    if (!wfdbconn)
        return -1;
    return db_update(wfdbconn, "DELETE FROM wfBlockedUrls WHERE category NOT IN " WF_THREATS);
}

int wfdb_get_threat_count_in_days(int days)
{
    if (days < 0)
        return -1;
    // Opens and closes a connection of its own, so this count works in a process that never called
    // wfdb_open.
    form_path();
    db_conn_t *own = db_open(wfdb_path);
    if (!own)
        return -1;
    int n = sqltext::count(own, "SELECT COUNT(*) FROM wfBlockedUrls WHERE category IN " WF_THREATS
                                " and date(timeStamp) > date('now', '-7 day');");
    db_close(own);
    return n;
}

db_result_t *wfdb_get_threat_sites_in_days(int days)
{
    if (days < 0 || !wfdbconn)
        return nullptr;
    return db_query(wfdbconn, "SELECT datetime(timeStamp,'localtime'),host, url,blockReason,category, user  FROM "
                              "wfBlockedUrls WHERE category IN " WF_THREATS
                              " and date(timeStamp) > date('now', '-7 day') ORDER BY timeStamp DESC;");
}

db_result_t *wfdb_get_threat_sites_before(unsigned long time)
{
    if (!wfdbconn)
        return nullptr;
    // Same ROWID ordering as the blocked-site query, for use with
    // wfdb_delete_threat_sites_before_rowid.
    return sqltext::query(wfdbconn, 256,
                          "select ROWID,date(timeStamp) as date, time(timeStamp) as time,host,url,blockReason,action,"
                          "category,user from wfBlockedUrls WHERE category IN " WF_THREATS
                          " and timeStamp <= datetime(%lu, 'unixepoch') ORDER BY ROWID;",
                          time);
}

int wfdb_delete_threat_sites_before_rowid(uint64_t rowid)
{
    if (!wfdbconn)
        return -1;
    return sqltext::update(wfdbconn, 256, "DELETE FROM wfBlockedUrls WHERE category IN " WF_THREATS " and ROWID<=%llu",
                           static_cast<unsigned long long>(rowid));
}

int wfdb_delete_threat_sites(void)
{
    if (!wfdbconn)
        return -1;
    return db_update(wfdbconn, "DELETE FROM wfBlockedUrls WHERE category IN " WF_THREATS);
}

int wfdb_vacuum(void)
{
    if (!wfdbconn)
        return -1;
    // Rebuilds the file so that space freed by the deletes above is returned.
    return db_update(wfdbconn, "VACUUM");
}

db_result_t *wfdb_get_saved_logurl(const char *url)
{
    if (!url || !wfdbconn)
        return nullptr;
    // Exact match on url, newest row first.
    return sqltext::query(wfdbconn, kWithTexts,
                          "select pid, sport, daddr, dport, srcname, category from wfUrlList WHERE url == '%s' "
                          "ORDER BY timestamp DESC",
                          esc(url).c_str());
}

int wfdb_opentempdb(void)
{
    if (wfdbconn_tmp)
        return 0;
    // SQLite's in-memory database belongs to this connection alone, so the cache is empty at each
    // open and lost at close.
    wfdbconn_tmp = db_open("file::memory:");
    if (!wfdbconn_tmp)
        return -1;
    static const char *const steps[] = {
        "CREATE TABLE IF NOT EXISTS wfUrlList (timeStamp time, action int, pid int, protocol int, sport int, "
        "daddr int, daddr1 int, daddr2 int, daddr3 int, dport int, srcname TEXT, category TEXT, host TEXT, "
        "url TEXT, longurl TEXT);",
        "CREATE UNIQUE INDEX wfUrlList_index ON wfUrlList(pid, longurl);",
        "CREATE TABLE IF NOT EXISTS wfBrowserUrlList (timeStamp time, browser int, user TEXT, url TEXT);",
    };
    for (const char *sql : steps) {
        if (int r = db_update(wfdbconn_tmp, sql); r != 0) {
            HVCC_LOG("WFDB", HVCC_LOG_ERROR, "%s", kCreateFailed);
            // Closing on any failed step means the next call builds the tables anew on a fresh
            // database instead of finding a half-made one.
            wfdb_closetempdb();
            return r;
        }
    }
    return 0;
}

int wfdb_closetempdb(void)
{
    db_close(wfdbconn_tmp);
    wfdbconn_tmp = nullptr;
    return 0;
}

db_result_t *wfdb_get_cached_logurl(const char *longurl)
{
    if (!longurl || !wfdbconn_tmp)
        return nullptr;
    return sqltext::query(wfdbconn_tmp, kWithTexts,
                          "select pid, sport, daddr, dport, srcname, category from wfUrlList WHERE longurl == '%s' "
                          "ORDER BY timestamp DESC",
                          esc(longurl).c_str());
}

db_result_t *wfdb_get_logurl_before(unsigned long time)
{
    if (!wfdbconn_tmp)
        return nullptr;
    // %%s reaches SQLite as %s, the strftime code for Unix seconds. Through the LEFT JOIN a cached
    // url with no browser row still appears, with browser and user null, and a url with several
    // browser rows appears once for each of them.
    return sqltext::query(
        wfdbconn_tmp, kLarge,
        "select srcname, strftime('%%s',wfUrlList.timeStamp), pid, action, sport, daddr, dport, category, host, "
        "wfUrlList.url, wfBrowserUrlList.browser, wfBrowserUrlList.user, longurl from wfUrlList LEFT JOIN "
        "wfBrowserUrlList ON wfUrlList.longurl = wfBrowserUrlList.url WHERE wfUrlList.timeStamp <= datetime(%lu, "
        "'unixepoch') ORDER BY wfUrlList.timeStamp;",
        time);
}

db_result_t *wfdb_get_httpsurl_by_host(const char *host)
{
    if (!host || !wfdbconn_tmp)
        return nullptr;
    // %% reaches SQLite as a LIKE wildcard, so this matches any longurl that begins with https.
    return sqltext::query(wfdbconn_tmp, kWithTexts,
                          "SELECT srcname, pid, action, sport, daddr, dport, category from wfUrlList WHERE host == "
                          "'%s' AND longurl LIKE 'https%%' ORDER BY wfUrlList.timeStamp;",
                          esc(host).c_str());
}

int wfdb_delete_logurl_before(unsigned long time)
{
    if (!wfdbconn_tmp)
        return -1;
    // Its result is not returned. Browser rows are removed a minute later than url rows: for time
    // 1000, url rows up to 1000 go, and browser rows only up to 940.
    sqltext::update(wfdbconn_tmp, kLarge, "DELETE FROM wfUrlList WHERE timeStamp <= datetime(%lu, 'unixepoch');", time);
    return sqltext::update(wfdbconn_tmp, kLarge,
                           "DELETE FROM wfBrowserUrlList WHERE timeStamp <= datetime(%lu, 'unixepoch');", time - 60);
}

int wfdb_add_logurl(int action, const char *category, const char *longurl, wf_conn_info_t conn)
{
    if (!category || !longurl || !wfdbconn_tmp)
        return -1;
    // Looking first keeps the unique index from ever refusing the insert.
    db_result_t *seen = sqltext::query(wfdbconn_tmp, kWithTexts,
                                       "SELECT pid, longurl from wfUrlList where pid == %d and longurl == '%s'",
                                       conn.pid, esc(longurl).c_str());
    bool known = seen && PQntuples_inter(seen) > 0;
    db_result_clear(seen);
    // An entry already cached for this pid and longurl gives -1, the same value as bad input.
    if (known)
        return -1;
    return sqltext::update(wfdbconn_tmp, kWithTexts,
                           "INSERT INTO wfUrlList (timeStamp, pid, action, sport, daddr, dport, category, host, url, "
                           "longurl, srcname) VALUES(datetime('now'), %d, %d, %d, %u, %d, '%s', '%s', '%s', '%s', "
                           "'%s');",
                           conn.pid, action, conn.sport, conn.daddr, conn.dport, esc(category).c_str(),
                           esc(conn.host).c_str(), esc(conn.url).c_str(), esc(longurl).c_str(),
                           esc(conn.srcname).c_str());
}

int wfdb_add_user_init_url(int browser, const char *user, const char *url)
{
    // An empty url is refused as well as a null one.
    if (!url || !*url || !wfdbconn_tmp)
        return -1;
    return sqltext::update(wfdbconn_tmp, kWithTexts,
                           "INSERT INTO wfBrowserUrlList (timeStamp, browser, user, url) VALUES(datetime('now'), %d, "
                           "'%s', '%s');",
                           browser, esc(user).c_str(), esc(url).c_str());
}

}  // extern "C"
