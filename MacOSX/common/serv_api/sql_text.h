// Statements of the web filter and firewall databases, built as text.
//
// Outside texts (URLs, hosts, paths, names) only ever enter a statement as
// the inside of a single-quoted literal with their quotes doubled, so they
// can neither end nor extend it. A statement that would not fit its buffer
// is not run at all (a cut statement could still be valid SQL), and counts
// as a failed one.
#pragma once

#include "common/db/db_api.h"

#include <optional>
#include <string>

namespace sqltext {

// The text for inside a single-quoted literal; a null text is empty.
std::string esc(const char *text);

// printf into at most cap - 1 characters; nullopt when it would not fit.
std::optional<std::string> format(size_t cap, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// db_update of a formatted statement: 0, or 1 when it failed or did not fit.
int update(db_conn_t *conn, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// db_query of a formatted statement; null when it failed or did not fit.
db_result_t *query(db_conn_t *conn, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The first cell of a one-number query: the number, 0 without a row, -2
// when the query failed.
int count(db_conn_t *conn, const char *sql);

}  // namespace sqltext
