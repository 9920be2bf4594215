/*
 * Builds SQL text printf-style. vformat measures the full length first and refuses a statement
 * that would not fit cap rather than cutting it. format, update and query all go through vformat,
 * and update and query hand the text to the database only when it was built.
 */
#include "common/serv_api/sql_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sqltext {
namespace {

std::optional<std::string> vformat(size_t cap, const char *fmt, va_list ap)
{
    va_list copy;
    va_copy(copy, ap);
    // ap is measured through a copy because a va_list can be walked only once; the untouched ap
    // then does the real write.
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    // The text must leave room for a terminator within cap. With cap 16, a 15-character statement
    // is built and a 16-character one gives nullopt.
    if (n < 0 || static_cast<size_t>(n) >= cap)
        return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

}  // namespace

std::string esc(const char *text)
{
    if (!text)
        return {};
    size_t len = std::strlen(text);
    // The buffer has room for every character doubled plus a terminator. The length the escaper
    // returns then trims it.
    std::string out(2 * len + 1, '\0');
    out.resize(PQescapeString_inter(out.data(), text, len));
    return out;
}

std::optional<std::string> format(size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    auto out = vformat(cap, fmt, ap);
    va_end(ap);
    return out;
}

int update(db_conn_t *conn, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    auto sql = vformat(cap, fmt, ap);
    va_end(ap);
    return sql ? db_update(conn, sql->c_str()) : 1;
}

db_result_t *query(db_conn_t *conn, size_t cap, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    auto sql = vformat(cap, fmt, ap);
    va_end(ap);
    return sql ? db_query(conn, sql->c_str()) : nullptr;
}

int count(db_conn_t *conn, const char *sql)
{
    db_result_t *res = db_query(conn, sql);
    if (!res)
        return -2;
    // An empty result reads as 0, which is distinct from the -2 of a failed query.
    int n = PQntuples_inter(res) > 0 ? db_get_int_by_index(res, 0, 0, 0) : 0;
    db_result_clear(res);
    return n;
}

}  // namespace sqltext
