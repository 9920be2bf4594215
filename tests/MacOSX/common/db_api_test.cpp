// SQLite layer: results, cell addressing, defaults and the failure log.
#include "common/db/db_api.h"
#include "common/log.h"
#include "support/mac_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sqlite3.h>
#include <string>

namespace {

using hvc::test::MacRoot;

// Sends the log to a file inside the root at level 3, so failure messages can be searched. Then
// opens test.db and fills table t with two rows: the first holds a value above 32 bits and a NULL
// in opt, the second a negative number and text.
class DbApi : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_ = root_.path("/db-test.log");
        hvcc_set_full_log_file(log_.c_str());
        hvcc_set_log_level(3);
        conn_ = db_open(root_.path("/test.db").c_str());
        ASSERT_NE(conn_, nullptr);
        ASSERT_EQ(db_update(conn_,
                            "CREATE TABLE t (name TEXT, num INTEGER, big INTEGER, opt TEXT);"
                            "INSERT INTO t VALUES ('alpha', 42, 9000000000, NULL);"
                            "INSERT INTO t VALUES ('beta', -7, 1, 'x');"),
                  0);
    }
    void TearDown() override { db_close(conn_); }

    // Reads the whole log again on each call, so every check sees all the messages written so far.
    std::string log_text() const
    {
        std::ifstream in(log_);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    MacRoot root_;
    std::string log_;
    db_conn_t* conn_ = nullptr;
};

TEST_F(DbApi, OpenAppliesPragmasAndKeepsPath)
{
    EXPECT_EQ(std::string(conn_->path), root_.path("/test.db"));
    db_result_t* r = db_query(conn_, "PRAGMA journal_mode;");
    ASSERT_NE(r, nullptr);
    // The expected journal mode depends on the linked SQLite: "wal" when the library version
    // number is above 3007011, otherwise "delete".
    EXPECT_STREQ(db_get_str_by_index(r, 0, 0, ""), sqlite3_libversion_number() > 3007011 ? "wal" : "delete");
    db_result_clear(r);
    r = db_query(conn_, "PRAGMA synchronous;");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(db_get_int_by_index(r, 0, 0, -1), 1);  // NORMAL
    db_result_clear(r);
    r = db_query(conn_, "PRAGMA busy_timeout;");
    ASSERT_NE(r, nullptr);
    // Only a positive busy timeout is required, not a particular value.
    EXPECT_GT(db_get_int_by_index(r, 0, 0, -1), 0);
    db_result_clear(r);

    // Empty, null and unreachable paths all give no connection rather than a half-open one.
    EXPECT_EQ(db_open(""), nullptr);
    EXPECT_EQ(db_open(nullptr), nullptr);
    EXPECT_EQ(db_open(root_.path("/no/such/dir/x.db").c_str()), nullptr);
    // PQstatus_inter gives 0 for an open connection and 1 for a null one.
    EXPECT_EQ(PQstatus_inter(conn_), 0);
    EXPECT_EQ(PQstatus_inter(nullptr), 1);
}

TEST_F(DbApi, CellsByIndexAndName)
{
    db_result_t* r = db_query(conn_, "SELECT name, num, big, opt FROM t ORDER BY rowid;");
    ASSERT_NE(r, nullptr);
    // A select that succeeds reports status 2 here; the failed statements below report 7.
    EXPECT_EQ(PQresultStatus_inter(r), 2);
    EXPECT_EQ(PQntuples_inter(r), 2);
    EXPECT_STREQ(db_get_str_by_index(r, 0, 0, "d"), "alpha");
    // Row -1 addresses the header, so it gives column names, here "num" for column 1.
    EXPECT_STREQ(db_get_str_by_index(r, -1, 1, "d"), "num");  // the header row
    EXPECT_STREQ(db_get_str_by_index(r, 0, 3, "d"), "d");     // SQL NULL
    EXPECT_STREQ(db_get_str_by_index(r, 2, 0, "d"), "d");     // past the rows
    EXPECT_STREQ(db_get_str_by_index(r, 0, -1, "d"), "d");
    EXPECT_STREQ(db_get_str_by_index(r, 0, 4, "d"), "d");     // past the columns
    EXPECT_EQ(PQgetisnull_inter(r, 0, 3), 1);
    EXPECT_EQ(PQgetisnull_inter(r, 1, 3), 0);
    // A row past the end counts as NULL, just like a real SQL NULL.
    EXPECT_EQ(PQgetisnull_inter(r, 5, 0), 1);

    EXPECT_EQ(db_get_int_by_name(r, 1, "NUM", 0), -7);  // column names ignore case
    EXPECT_EQ(db_get_longlong_by_name(r, 0, "Big", 0), 9000000000LL);
    EXPECT_EQ(db_get_longlong_by_index(r, 0, 3, -5), -5);
    EXPECT_EQ(db_get_int_by_index(r, 0, 1, 0), 42);
    EXPECT_STREQ(db_get_str_by_name(r, 1, "opt", "d"), "x");
    EXPECT_EQ(db_get_int_by_name(nullptr, 0, "num", 11), 11);

    // An unknown column name returns the default and logs an error line that names it.
    EXPECT_EQ(db_get_int_by_name(r, 0, "nosuch", 99), 99);
    EXPECT_NE(log_text().find("[DB:EROR]"), std::string::npos);
    EXPECT_NE(log_text().find("DB query: invalid field name - nosuch"), std::string::npos);
    db_result_clear(r);
}

TEST_F(DbApi, FailuresAreLoggedOnceWithStatementMessageAndStatus)
{
    EXPECT_EQ(db_query(conn_, "SELECT nope FROM t;"), nullptr);
    std::string log = log_text();
    EXPECT_NE(log.find("DB select query failed, SELECT nope FROM t;, message is: no such column: nope, status is: 7"),
              std::string::npos)
        << log;
    // The first and last match are at the same place, so the failure was logged exactly once.
    EXPECT_EQ(log.find("DB select query failed"), log.rfind("DB select query failed"));

    EXPECT_EQ(db_update(conn_, "INSERT INTO nowhere VALUES (1);"), 1);
    EXPECT_NE(log_text().find("DB non-select query failed, INSERT INTO nowhere VALUES (1);, message is: no such "
                              "table: nowhere, status is: 7"),
              std::string::npos);

    // PQupdate_inter returns a result even for a statement that fails, with its status and
    // SQLite's message; the caller frees it with PQclear_inter.
    db_result_t* raw = PQupdate_inter(conn_, "bogus;");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(PQresultStatus_inter(raw), 7);
    EXPECT_NE(std::string(PQresultErrorMessage_inter(raw)).find("syntax error"), std::string::npos);
    PQclear_inter(raw);
    EXPECT_EQ(PQresultStatus_inter(nullptr), 7);
    EXPECT_EQ(PQresultErrorMessage_inter(nullptr), nullptr);
    EXPECT_EQ(PQntuples_inter(nullptr), -1);

    // A null connection runs nothing and is not a failure.
    EXPECT_EQ(db_update(nullptr, "DELETE FROM t;"), 0);
    // A null statement also returns 0 without running anything.
    EXPECT_EQ(db_update(conn_, nullptr), 0);
}

TEST_F(DbApi, EscapedTextStaysOneLiteral)
{
    const char* hostile = "it's'); DROP TABLE t; --";
    char esc[128];
    // Each single quote is doubled, and the return value is the length written, not counting the
    // terminator.
    size_t n = PQescapeString_inter(esc, hostile, std::strlen(hostile));
    EXPECT_STREQ(esc, "it''s''); DROP TABLE t; --");
    EXPECT_EQ(n, std::strlen(esc));
    std::string sql = std::string("INSERT INTO t (name) VALUES ('") + esc + "');";
    ASSERT_EQ(db_update(conn_, sql.c_str()), 0);
    db_result_t* r = db_query(conn_, "SELECT name FROM t WHERE rowid = last_insert_rowid();");
    ASSERT_NE(r, nullptr);
    // Reading the row back gives the original text, so the escaped form went in as one literal and
    // the rest was not run as statements.
    EXPECT_STREQ(db_get_str_by_index(r, 0, 0, ""), hostile);
    db_result_clear(r);
    // db_escape doubles quotes the same way, including ones that are already doubled: a'b''
    // becomes a''b''''.
    EXPECT_EQ(db_escape("a'b''"), "a''b''''");
}

}  // namespace
