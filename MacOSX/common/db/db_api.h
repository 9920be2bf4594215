// The SQLite layer of the suite's stores. The lower half (names ending in
// _inter) keeps the shape of a PostgreSQL-style client library over
// SQLite; the db_ calls above it log failures and fall back to defaults.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sqlite3 sqlite3;

typedef struct db_conn {
    char path[256];
    sqlite3* db;
} db_conn_t;

enum {
    DB_RES_COMMAND_OK = 1,
    DB_RES_TUPLES_OK = 2,
    DB_RES_FATAL_ERROR = 7,
};

typedef struct db_result {
    int32_t status;
    char errmsg[128];
    char** table;  // header row of column names, then the data rows; null cells for SQL NULL
    int32_t rows;  // header row not counted
    int32_t cols;
} db_result_t;

db_conn_t* PQconnectdb_inter(const char* path);
int PQstatus_inter(const db_conn_t* conn);
void PQfinish_inter(db_conn_t* conn);
db_result_t* PQupdate_inter(db_conn_t* conn, const char* sql);
db_result_t* PQexec_inter(db_conn_t* conn, const char* sql);
int PQresultStatus_inter(const db_result_t* res);
const char* PQresultErrorMessage_inter(const db_result_t* res);
int PQntuples_inter(const db_result_t* res);
int PQfnumber_inter(const db_result_t* res, const char* name);
const char* PQgetvalue_inter(const db_result_t* res, int row, int col);
int PQgetisnull_inter(const db_result_t* res, int row, int col);
// Copies len characters with every single quote doubled and a NUL after;
// dest needs 2 * len + 1 bytes. Returns the length written.
size_t PQescapeString_inter(char* dest, const char* text, size_t len);
void PQclear_inter(db_result_t* res);
void PQreset_inter(void);

db_conn_t* db_open(const char* path);
void db_close(db_conn_t* conn);
int db_update(db_conn_t* conn, const char* sql);
db_result_t* db_query(db_conn_t* conn, const char* sql);
void db_result_clear(db_result_t* res);
const char* db_get_str_by_index(const db_result_t* res, int row, int col, const char* def);
const char* db_get_str_by_name(const db_result_t* res, int row, const char* name, const char* def);
int db_get_int_by_index(const db_result_t* res, int row, int col, int def);
int db_get_int_by_name(const db_result_t* res, int row, const char* name, int def);
long long db_get_longlong_by_index(const db_result_t* res, int row, int col, long long def);
long long db_get_longlong_by_name(const db_result_t* res, int row, const char* name, long long def);

#ifdef __cplusplus
}

#include <string>
#include <string_view>

// The text with its single quotes doubled, to stand between single quotes
// in a statement as one SQL literal.
std::string db_escape(std::string_view text);
#endif
