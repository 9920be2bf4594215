/*
 * Wraps SQLite behind calls named after libpq's. A connection is a calloc'd db_conn_t holding the
 * sqlite3 handle. Each statement yields a calloc'd db_result_t: either a plain status from
 * sqlite3_exec, or a whole sqlite3_get_table grid whose first row holds the column names. The db_
 * layer on top logs failures: db_update answers 0 or 1 and frees its result, while db_query
 * returns only successful results, which the caller must release with db_result_clear. The getters
 * read cells by index or name and fall back to a default for absent cells and SQL NULL.
 */
#include "common/db/db_api.h"

#include "common/log.h"

#include <cstdlib>
#include <cstring>
#include <sqlite3.h>
#include <strings.h>

namespace {

constexpr const char* kTag = "DB";
// Write-ahead logging came with 3.7.0; 3.7.11 and older keep their journal.
constexpr int kWalMinVersion = 3007011;
// Several processes write the same files (the daemon opens alert.db for each
// alert); a writer waits this long for another's transaction instead of
// failing at once and losing what it had to store.
constexpr int kBusyWaitMs = 5000;

void copy_cut(char* dest, size_t size, const char* src)
{
    // A null source copies as empty; longer text is cut to size - 1 characters.
    std::snprintf(dest, size, "%s", src ? src : "");
}

db_result_t* new_result()
{
    // calloc leaves table null and rows, cols and errmsg zero until a statement fills them.
    return static_cast<db_result_t*>(std::calloc(1, sizeof(db_result_t)));
}

// A statement's result: `run` carries the statement out on the fresh result
// and says whether it succeeded; a failure takes SQLite's message. nullptr
// for a missing connection or statement, or when memory runs out.
template <class Run>
db_result_t* run_statement(db_conn_t* conn, const char* sql, Run&& run)
{
    if (!conn || !sql)
        return nullptr;
    db_result_t* res = new_result();
    if (!res)
        return nullptr;
    char* err = nullptr;
    // The error text from SQLite is preferred; without it the connection's latest message is
    // taken.
    if (!run(res, &err)) {
        res->status = DB_RES_FATAL_ERROR;
        copy_cut(res->errmsg, sizeof res->errmsg, err ? err : sqlite3_errmsg(conn->db));
    }
    // err must go back to SQLite's allocator; sqlite3_free of null does nothing.
    sqlite3_free(err);
    return res;
}

// The cell at data row `row` (-1 is the header row), or null when absent.
const char* const* cell(const db_result_t* res, int row, int col)
{
    if (!res || !res->table || col < 0 || col >= res->cols || row < -1)
        return nullptr;
    // Row -1 maps to the header. Example: cols 3, row 0, col 1 gives (0 + 1) * 3 + 1 = 4.
    long long idx = (static_cast<long long>(row) + 1) * res->cols + col;
    // The grid holds rows + 1 lines, so with 2 rows and 3 columns any index from 9 up is outside.
    if (idx >= (static_cast<long long>(res->rows) + 1) * res->cols)
        return nullptr;
    return &res->table[idx];
}

}  // namespace

std::string db_escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        // Doubling quotes keeps text inside a '...' literal: it's becomes it''s.
        if (c == '\'')
            out += '\'';
        out += c;
    }
    return out;
}

extern "C" {

db_conn_t* PQconnectdb_inter(const char* path)
{
    // An empty path is refused rather than handed to sqlite3_open.
    if (!path || !*path)
        return nullptr;
    auto* conn = static_cast<db_conn_t*>(std::calloc(1, sizeof(db_conn_t)));
    if (!conn)
        return nullptr;
    copy_cut(conn->path, sizeof conn->path, path);
    if (sqlite3_open(path, &conn->db) != SQLITE_OK) {
        // sqlite3_open can hand back a handle even on failure, and that handle must still be
        // closed.
        sqlite3_close(conn->db);
        std::free(conn);
        return nullptr;
    }
    sqlite3_busy_timeout(conn->db, kBusyWaitMs);
    // With write-ahead logging NORMAL keeps every committed transaction
    // across a crash of the program and the database sound across a power
    // loss; OFF could leave a damaged file.
    sqlite3_exec(conn->db, "PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_exec(conn->db, "PRAGMA temp_store = MEMORY;", nullptr, nullptr, nullptr);
    // The test is strictly greater, so 3.7.11 itself keeps its journal, as the constant's comment
    // says.
    if (sqlite3_libversion_number() > kWalMinVersion)
        sqlite3_exec(conn->db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    return conn;
}

int PQstatus_inter(const db_conn_t* conn)
{
    // Any existing connection counts as good (0).
    return conn ? 0 : 1;
}

void PQfinish_inter(db_conn_t* conn)
{
    if (!conn)
        return;
    sqlite3_close(conn->db);
    std::free(conn);
}

db_result_t* PQupdate_inter(db_conn_t* conn, const char* sql)
{
    return run_statement(conn, sql, [&](db_result_t* res, char** err) {
        // sqlite3_exec runs every statement in the text, which hvcalertdb_init relies on for its
        // list of CREATE statements.
        if (sqlite3_exec(conn->db, sql, nullptr, nullptr, err) != SQLITE_OK)
            return false;
        res->status = DB_RES_COMMAND_OK;
        return true;
    });
}

db_result_t* PQexec_inter(db_conn_t* conn, const char* sql)
{
    return run_statement(conn, sql, [&](db_result_t* res, char** err) {
        int rows = 0, cols = 0;
        if (sqlite3_get_table(conn->db, sql, &res->table, &rows, &cols, err) != SQLITE_OK) {
            // Any partial table is freed and the pointer cleared, so PQclear does not free it a
            // second time.
            sqlite3_free_table(res->table);
            res->table = nullptr;
            return false;
        }
        res->status = DB_RES_TUPLES_OK;
        res->rows = rows;
        res->cols = cols;
        return true;
    });
}

int PQresultStatus_inter(const db_result_t* res)
{
    return res ? res->status : DB_RES_FATAL_ERROR;
}

const char* PQresultErrorMessage_inter(const db_result_t* res)
{
    return res ? res->errmsg : nullptr;
}

int PQntuples_inter(const db_result_t* res)
{
    // -1 tells a missing result apart from one with no rows.
    return res ? res->rows : -1;
}

int PQfnumber_inter(const db_result_t* res, const char* name)
{
    if (!res || !res->table || !name)
        return -1;
    // Searches the header row, ignoring case; the first match wins.
    for (int c = 0; c < res->cols; ++c)
        if (res->table[c] && strcasecmp(res->table[c], name) == 0)
            return c;
    return -1;
}

const char* PQgetvalue_inter(const db_result_t* res, int row, int col)
{
    const char* const* p = cell(res, row, col);
    return p ? *p : nullptr;
}

int PQgetisnull_inter(const db_result_t* res, int row, int col)
{
    const char* const* p = cell(res, row, col);
    // sqlite3_get_table stores SQL NULL as a null pointer, so NULL and an absent cell both read as
    // 1.
    return (!p || !*p) ? 1 : 0;
}

size_t PQescapeString_inter(char* dest, const char* text, size_t len)
{
    if (!dest)
        return 0;
    size_t n = 0;
    // Copies at most len characters and stops early at a NUL; dest needs room for 2 * len + 1
    // bytes when every character is a quote. Example: a'b gives a''b and returns 4.
    for (size_t i = 0; text && i < len && text[i]; ++i) {
        if (text[i] == '\'')
            dest[n++] = '\'';
        dest[n++] = text[i];
    }
    dest[n] = '\0';
    return n;
}

void PQclear_inter(db_result_t* res)
{
    if (!res)
        return;
    sqlite3_free_table(res->table);
    std::free(res);
}

// Does nothing; connections here are not reset.
void PQreset_inter(void) {}

db_conn_t* db_open(const char* path)
{
    return PQconnectdb_inter(path);
}

void db_close(db_conn_t* conn)
{
    if (conn)
        PQfinish_inter(conn);
}

int db_update(db_conn_t* conn, const char* sql)
{
    // A missing connection or statement reports 0 without running anything.
    if (!conn || !sql)
        return 0;
    db_result_t* res = PQupdate_inter(conn, sql);
    if (!res) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "DB non-select query failed, %s", sql);
        return 1;
    }
    int status = PQresultStatus_inter(res);
    int rc = 0;
    // Either success status passes, though PQupdate_inter only sets COMMAND_OK.
    if (status != DB_RES_COMMAND_OK && status != DB_RES_TUPLES_OK) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "DB non-select query failed, %s, message is: %s, status is: %d", sql,
                 PQresultErrorMessage_inter(res), status);
        rc = 1;
    }
    PQclear_inter(res);
    return rc;
}

db_result_t* db_query(db_conn_t* conn, const char* sql)
{
    if (!conn || !sql)
        return nullptr;
    db_result_t* res = PQexec_inter(conn, sql);
    if (!res) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "DB select query failed, %s", sql);
        return nullptr;
    }
    int status = PQresultStatus_inter(res);
    if (status != DB_RES_TUPLES_OK) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "DB select query failed, %s, message is: %s, status is: %d", sql,
                 PQresultErrorMessage_inter(res), status);
        // The failed result is freed here, so callers clear only non-null results.
        PQclear_inter(res);
        return nullptr;
    }
    return res;
}

void db_result_clear(db_result_t* res)
{
    PQclear_inter(res);
}

const char* db_get_str_by_index(const db_result_t* res, int row, int col, const char* def)
{
    // The row range is left to cell, which turns an out-of-range row into a NULL read and so into
    // def.
    if (!res || col < 0 || PQgetisnull_inter(res, row, col))
        return def;
    return PQgetvalue_inter(res, row, col);
}

const char* db_get_str_by_name(const db_result_t* res, int row, const char* name, const char* def)
{
    if (!res)
        return def;
    int col = PQfnumber_inter(res, name);
    if (col < 0) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "DB query: invalid field name - %s", name ? name : "");
        return def;
    }
    return db_get_str_by_index(res, row, col, def);
}

int db_get_int_by_index(const db_result_t* res, int row, int col, int def)
{
    const char* v = db_get_str_by_index(res, row, col, nullptr);
    // atoi reads the leading number: "12abc" gives 12 and non-numeric text gives 0.
    return v ? std::atoi(v) : def;
}

int db_get_int_by_name(const db_result_t* res, int row, const char* name, int def)
{
    const char* v = db_get_str_by_name(res, row, name, nullptr);
    return v ? std::atoi(v) : def;
}

long long db_get_longlong_by_index(const db_result_t* res, int row, int col, long long def)
{
    const char* v = db_get_str_by_index(res, row, col, nullptr);
    // Works like the int form but with atoll, for values such as row ids beyond int.
    return v ? std::atoll(v) : def;
}

long long db_get_longlong_by_name(const db_result_t* res, int row, const char* name, long long def)
{
    const char* v = db_get_str_by_name(res, row, name, nullptr);
    return v ? std::atoll(v) : def;
}

}  // extern "C"
