#include "common/db/alertdb.h"

#include "common/log.h"
#include "platform/fs/macos_root.h"

#include <strings.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

db_conn_t* alertdbconn = nullptr;

namespace {

constexpr size_t kStmtMax = 2048;   // statements with alert texts
constexpr size_t kShortMax = 256;   // copy-table upkeep
constexpr size_t kCondMax = 128;    // condition of hvcalertdb_get_count
constexpr size_t kSourceKeep = 128;
constexpr size_t kContentKeep = 4096;
constexpr time_t kDuplicateWindow = 3;
constexpr int kCopyKeep = 500;
constexpr long kCopyMaxAge = 604800;
constexpr const char* kDefaultOrder = "reserv1, timeStamp DESC";

// The file the open connection belongs to. A process that works with more
// than one macOS root in turn (a test suite) must not keep writing the
// previous root's database.
std::string g_open_path;

// The last stored alert, against which a repeat is recognised; a repeat
// only within the same database.
struct LastAlert {
    std::mutex lock;
    std::string db;
    int level = 0;
    std::string source;
    std::string content;
    time_t stored = 0;
    bool valid = false;
} g_last;

// printf into a statement of at most max - 1 characters, cut like the
// fixed buffers the statements are built in.
std::string format_stmt(size_t max, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string format_stmt(size_t max, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
    va_end(ap2);
    if (out.size() > max - 1)
        out.resize(max - 1);
    return out;
}

int update(const std::string& sql)
{
    return db_update(alertdbconn, sql.c_str());
}

// An alert statement longer than its buffer is not run: a cut statement
// could still parse (only its ";" lost) and store a shortened alert.
int update_alert(const std::string& sql)
{
    if (sql.size() > kStmtMax - 1) {
        HVCC_LOG("DB", HVCC_LOG_ERROR, "DB non-select query failed, %s", sql.substr(0, kStmtMax - 1).c_str());
        return 1;
    }
    return update(sql);
}

// First cell of the first row as a number; fallback when the query fails,
// empty_value when it has no row or the cell is NULL.
int query_int(const std::string& sql, int fallback, int empty_value)
{
    db_result_t* res = db_query(alertdbconn, sql.c_str());
    if (!res)
        return fallback;
    int v = db_get_int_by_index(res, 0, 0, empty_value);
    db_result_clear(res);
    return v;
}

bool is_remote_logged(std::string_view source)
{
    return source == "webfilter" || source == "appfw" || source == "antivirus";
}

// The columns an alert list may be sorted by, as the caller may name them
// (without regard to letter case) and as they go into the statement.
constexpr struct {
    const char* name;
    const char* column;
} kOrderColumns[] = {
    {"time", "timeStamp"},   {"timeStamp", "timeStamp"}, {"level", "reserv1"}, {"reserv1", "reserv1"},
    {"source", "source"},    {"content", "content"},     {"status", "status"}, {"rowid", "ROWID"},
};
constexpr size_t kOrderTermsMax = 8;

std::string_view trim(std::string_view s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool same_word(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The caller's order text rebuilt from the fixed columns and directions:
// terms "column [ASC|DESC]" joined by ",". Anything else in it, which would
// otherwise run as SQL, refuses the whole text (nullopt).
std::optional<std::string> order_clause(const char* order)
{
    if (!order || !*order)
        return std::string(kDefaultOrder);
    std::string out;
    std::string_view rest = order;
    for (size_t terms = 0;; ++terms) {
        if (terms == kOrderTermsMax)
            return std::nullopt;
        size_t comma = rest.find(',');
        std::string_view term = trim(rest.substr(0, comma));
        size_t space = term.find_first_of(" \t");
        std::string_view name = term.substr(0, space);
        std::string_view dir = space == std::string_view::npos ? std::string_view() : trim(term.substr(space));
        const char* column = nullptr;
        for (const auto& c : kOrderColumns) {
            if (same_word(name, c.name))
                column = c.column;
        }
        if (!column)
            return std::nullopt;
        if (!dir.empty() && !same_word(dir, "ASC") && !same_word(dir, "DESC"))
            return std::nullopt;
        out += (out.empty() ? "" : ", ") + std::string(column);
        if (!dir.empty())
            out += same_word(dir, "DESC") ? " DESC" : " ASC";
        if (comma == std::string_view::npos)
            return out;
        rest = rest.substr(comma + 1);
    }
}

// `select` up to its ORDER BY, then the order and, when above 0, the limit.
db_result_t* alert_list(const char* select, const char* order, int limit)
{
    if (!alertdbconn)
        return nullptr;
    std::optional<std::string> clause = order_clause(order);
    if (!clause) {
        HVCC_LOG("DB", HVCC_LOG_ERROR, "alert list refused: the order \"%s\" is not a list of known columns",
                 order);
        return nullptr;
    }
    std::string sql = std::string(select) + " ORDER BY " + *clause;
    if (limit > 0)
        sql += " LIMIT " + std::to_string(limit);
    sql += ";";
    return db_query(alertdbconn, sql.c_str());
}

// "id1,id2,..." of the first column of every row.
std::string id_list(const db_result_t* res, int col)
{
    std::string ids;
    for (int i = 0; i < PQntuples_inter(res); ++i)
        ids += (i ? "," : "") + std::to_string(db_get_longlong_by_index(res, i, col, -1));
    return ids;
}

// Runs `fetch`, then `settle` on what it returned, in one transaction, so
// that no row stored meanwhile by another writer is taken by the second
// step without being returned by the first. Null, with nothing changed,
// when any step fails.
template <class Fetch, class Settle>
db_result_t* fetch_and_settle(Fetch&& fetch, Settle&& settle)
{
    if (update("BEGIN IMMEDIATE;") != 0)
        return nullptr;
    db_result_t* res = fetch();
    if (res && (PQntuples_inter(res) == 0 || settle(res) == 0) && update("COMMIT;") == 0)
        return res;
    db_result_clear(res);
    update("ROLLBACK;");
    return nullptr;
}

}  // namespace

extern "C" {

int hvcalertdb_open(void)
{
    static std::once_flag at_exit;
    const std::string path = macos_path(HVCALERTDB_PATH);
    if (alertdbconn && path == g_open_path)
        return 0;
    if (alertdbconn)
        hvcalertdb_force_close();
    alertdbconn = db_open(path.c_str());
    if (!alertdbconn)
        return -1;
    g_open_path = path;
    std::call_once(at_exit, [] { std::atexit(_real_close_hvcalertdb); });
    return 0;
}

int hvcalertdb_force_close(void)
{
    db_close(alertdbconn);
    alertdbconn = nullptr;
    g_open_path.clear();
    return 0;
}

int hvcalertdb_close(void)
{
    return 0;
}

void _real_close_hvcalertdb(void)
{
    if (alertdbconn)
        hvcalertdb_force_close();
}

int hvcalertdb_init(void)
{
    if (!alertdbconn)
        return -1;
    int rc = update(
        "CREATE TABLE IF NOT EXISTS hvcalerts (timeStamp time, source TEXT, content TEXT, status int, "
        "reserv1 TEXT, reserv2 TEXT, reserv3 TEXT, reserv4 TEXT, reserv5 TEXT, reserv6 TEXT);");
    update("CREATE TABLE IF NOT EXISTS hvcalertscopy (timeStamp int, source TEXT, content TEXT, status int, "
           "reserv1 TEXT, reserv2 TEXT, reserv3 TEXT, reserv4 TEXT, reserv5 TEXT, reserv6 TEXT);");
    update("CREATE TABLE IF NOT EXISTS AVScanInfo (id INTEGER PRIMARY KEY AUTOINCREMENT, DateTime INTEGER, "
           "type INTEGER, scanstate INTEGER DEFAULT 0, reported INTEGER DEFAULT 0);"
           "CREATE INDEX IF NOT EXISTS AVScanInfoDateTime ON AVScanInfo (DateTime);"
           "CREATE INDEX IF NOT EXISTS AVScanInfoType ON AVScanInfo (type);"
           "CREATE INDEX IF NOT EXISTS AVScanInfoState ON AVScanInfo (scanstate);"
           "CREATE INDEX IF NOT EXISTS AVScanInfoReported ON AVScanInfo (reported);");
    return rc;
}

int hvcalertdb_genlog(int level, const char* source, const char* content)
{
    if (!content || !*content || !alertdbconn)
        return -1;
    std::string_view src = source ? source : "";
    std::string_view src_key = src.substr(0, kSourceKeep);
    std::string_view content_key = std::string_view(content).substr(0, kContentKeep);
    time_t now = time(nullptr);
    {
        std::lock_guard<std::mutex> guard(g_last.lock);
        if (g_last.valid && g_last.db == g_open_path && g_last.level == level && g_last.source == src_key &&
            g_last.content == content_key && now - g_last.stored < kDuplicateWindow)
            return -1;
        g_last.db = g_open_path;
        g_last.level = level;
        g_last.source = src_key;
        g_last.content = content_key;
        g_last.stored = now;
        g_last.valid = true;
    }

    std::string q_src = db_escape(src), q_content = db_escape(content);
    int rc = update_alert(format_stmt(SIZE_MAX,
                                "INSERT INTO hvcalerts (timeStamp, source, content, status, reserv1) "
                                "VALUES(datetime('now'), '%s', '%s', 0, %d);",
                                q_src.c_str(), q_content.c_str(), level));
    if (is_remote_logged(src)) {
        rc = update_alert(format_stmt(SIZE_MAX,
                                "INSERT INTO hvcalertscopy (timeStamp, source, content, status, reserv1) "
                                "VALUES(%ld, '%s', '%s', 0, %d);",
                                static_cast<long>(now), q_src.c_str(), q_content.c_str(), level));
    }
    return rc;
}

int hvcalertdb_get_recent_count(void)
{
    if (!alertdbconn)
        return -1;
    return query_int("SELECT COUNT(*) FROM hvcalerts WHERE status=0;", -2, 0);
}

int hvcalertdb_get_all_count(void)
{
    if (!alertdbconn)
        return -1;
    return query_int("SELECT COUNT(*) FROM hvcalerts; ", -2, 0);
}

int hvcalertdb_get_count(int level, const char* source, int status)
{
    if (!alertdbconn)
        return -1;
    std::string cond;
    if (level >= 0)
        cond += format_stmt(kCondMax, "reserv1=%d", level);
    if (source && *source)
        cond += format_stmt(kStmtMax, " %s source='%s'", cond.empty() ? "" : "AND", db_escape(source).c_str());
    if (status >= 0)
        cond += format_stmt(kCondMax, " %s status=%d ", cond.empty() ? "" : "AND", status);
    // A condition cut to its fixed width would count the wrong alerts; such
    // a count is refused like a failed query.
    if (cond.size() > kCondMax - 1)
        return -2;
    std::string sql = cond.empty() ? format_stmt(kStmtMax, "SELECT COUNT(*) FROM hvcalerts %s %s", "", "")
                                   : format_stmt(kStmtMax, "SELECT COUNT(*) FROM hvcalerts %s %s", "WHERE",
                                                 cond.c_str());
    return query_int(sql, -2, 0);
}

db_result_t* hvcalertdb_get_recent_alert(const char* order, int limit)
{
    return alert_list("SELECT datetime(timeStamp,'localtime') as time,source, content, reserv1 as "
                      "level, ROWID FROM hvcalerts WHERE  status=0",
                      order, limit > 0 ? limit : 1024);
}

db_result_t* hvcalertdb_get_old_alert(const char* order)
{
    return alert_list("SELECT datetime(timeStamp,'localtime') as time,source, content, reserv1 as "
                      "level  FROM hvcalerts WHERE  status=1",
                      order, 0);
}

db_result_t* hvcalertdb_get_alerts_since_last_read(void)
{
    if (!alertdbconn)
        return nullptr;
    // Exactly the returned copies are deleted, by the row ids that come
    // back as the last column.
    return fetch_and_settle(
        [] {
            return db_query(alertdbconn,
                            "SELECT timeStamp as time,source, replace(content, '=', '%3D') content, "
                            "reserv1 as level, rowid FROM hvcalertscopy ORDER BY timeStamp DESC, rowid DESC "
                            "LIMIT 20;");
        },
        [](const db_result_t* res) {
            return update("DELETE FROM hvcalertscopy WHERE rowid IN (" + id_list(res, 4) + ");");
        });
}

int hvcalertdb_read_alerts(void)
{
    if (!alertdbconn)
        return -1;
    return update("UPDATE hvcalerts SET status=1 WHERE status=0;");
}

int hvcalertdb_read_av_alerts(void)
{
    if (!alertdbconn)
        return -1;
    return update("UPDATE hvcalerts SET status=1 WHERE status=0 AND source='antivirus';");
}

int hvcalertdb_delete_alerts(void)
{
    if (!alertdbconn)
        return -1;
    return update("DELETE FROM hvcalerts; ");
}

int hvcalertdb_delete_alert_with_rowid(unsigned int rowid)
{
    if (!alertdbconn)
        return -1;
    return update(format_stmt(kStmtMax, "UPDATE hvcalerts SET status=1 WHERE ROWID=%u; ", rowid));
}

int hvcalertdb_delete_alert_with_source(const char* source)
{
    if (!alertdbconn || !source)
        return -1;
    return update(
        format_stmt(kStmtMax, "UPDATE hvcalerts SET status=1 WHERE source='%s'; ", db_escape(source).c_str()));
}

int hvcalertdb_delete_alert_xdays_agao(void)
{
    if (!alertdbconn)
        return -1;
    update("DELETE FROM hvcalerts WHERE status=1 AND date(timeStamp)<date('now', '-7 day');");
    long cutoff = static_cast<long>(time(nullptr)) - kCopyMaxAge;
    return update(format_stmt(kShortMax, "DELETE FROM hvcalertscopy WHERE timeStamp < %d;", static_cast<int>(cutoff)));
}

int hvcaletdb_getfirstid(void)
{
    if (!alertdbconn)
        return 0;
    return query_int("SELECT min(rowid) FROM hvcalertscopy;", -1, 0);
}

int hvcaletdb_getlastid(void)
{
    if (!alertdbconn)
        return 0;
    return query_int("SELECT max(rowid) FROM hvcalertscopy;", -1, 0);
}

int hvcalertdb_keepsize(void)
{
    if (!alertdbconn)
        return -1;
    int first = hvcaletdb_getfirstid();
    int last = hvcaletdb_getlastid();
    if (last - first < kCopyKeep)
        return last - first;
    return update(format_stmt(kShortMax, "DELETE FROM hvcalertscopy WHERE rowid <= %d;", last - kCopyKeep));
}

int hvcalertdb_set_av_scan(int type, int state)
{
    if (!alertdbconn)
        return -1;
    return update(format_stmt(kStmtMax,
                              "INSERT INTO AVScanInfo (DateTime, type, scanstate) VALUES (datetime('now'), %d, %d);",
                              type, state));
}

db_result_t* hvcalertdb_get_unread_av_scan(int limit)
{
    if (!alertdbconn)
        return nullptr;
    // Exactly the returned events are marked reported, by their ids.
    return fetch_and_settle(
        [limit] {
            return db_query(alertdbconn,
                            format_stmt(kStmtMax,
                                        "SELECT id, strftime('%%s',DateTime) AS DateTime, type, scanstate "
                                        "FROM AVScanInfo WHERE reported=0 ORDER BY DateTime DESC, id DESC "
                                        "LIMIT %d;",
                                        limit)
                                .c_str());
        },
        [](const db_result_t* res) {
            return update("UPDATE AVScanInfo SET reported=1 WHERE id IN (" + id_list(res, 0) + ");");
        });
}

}  // extern "C"
