// Alert database: storing with the repeat filter, the copy table, marking,
// pruning and the AV scan events.
#include "common/db/alertdb.h"
#include "common/log.h"
#include "support/mac_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc::test::MacRoot;

class AlertDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The data folder is made first because the database file opened next lives under it, at
        // HVCALERTDB_PATH within this root, as the first test checks.
        std::filesystem::create_directories(root_.path(std::string(MacRoot::support_dir) + "/data"));
        hvcc_set_full_log_file(root_.path("/alert-test.log").c_str());
        ASSERT_EQ(hvcalertdb_open(), 0);
        ASSERT_EQ(hvcalertdb_init(), 0);
    }
    // The forced close is used because, as the first test shows, hvcalertdb_close returns 0 but
    // leaves alertdbconn in place, so only a forced close lets the next test's open start afresh.
    void TearDown() override { hvcalertdb_force_close(); }

    // Reads the single integer at row 0, column 0 of the result; -99 comes back when there is no
    // such value, so a failed query cannot pass for a count of 0.
    int count(const std::string& sql)
    {
        db_result_t* r = db_query(alertdbconn, sql.c_str());
        int n = db_get_int_by_index(r, 0, 0, -99);
        db_result_clear(r);
        return n;
    }
    // The SQL text is streamed into the failure message; because this is an ASSERT inside a
    // helper, a failure returns from exec only, and the calling test keeps running.
    void exec(const std::string& sql) { ASSERT_EQ(db_update(alertdbconn, sql.c_str()), 0) << sql; }

    MacRoot root_;
};

// A second open succeeds and keeps the same connection. After the forced close every call fails in
// its own way: -1 for storing, counting and init, nullptr for a list, and 0 for the first id.
TEST_F(AlertDb, OpenIsOnceAndClosedDatabaseRefuses)
{
    EXPECT_TRUE(std::filesystem::exists(root_.path(HVCALERTDB_PATH)));
    db_conn_t* first = alertdbconn;
    EXPECT_EQ(hvcalertdb_open(), 0);
    EXPECT_EQ(alertdbconn, first);
    EXPECT_EQ(hvcalertdb_close(), 0);
    EXPECT_EQ(alertdbconn, first);  // only the forced close closes

    hvcalertdb_force_close();
    EXPECT_EQ(hvcalertdb_genlog(1, "appfw", "x"), -1);
    EXPECT_EQ(hvcalertdb_get_recent_count(), -1);
    EXPECT_EQ(hvcalertdb_get_recent_alert(nullptr, 0), nullptr);
    EXPECT_EQ(hvcaletdb_getfirstid(), 0);
    EXPECT_EQ(hvcalertdb_init(), -1);
}

// The repeat filter matches on level, source and content together, so level 1 after level 2 is a
// new alert. Empty or null content is refused with -1, leaving exactly two stored rows.
TEST_F(AlertDb, RepeatWithinThreeSecondsIsStoredOnce)
{
    ASSERT_EQ(hvcalertdb_genlog(2, "custom", "disk almost full"), 0);
    EXPECT_EQ(hvcalertdb_genlog(2, "custom", "disk almost full"), -1);
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", "disk almost full"), 0);  // another level is another alert
    // The clock is read just after the level-1 alert is stored, so waking 3100 ms later puts the
    // retry more than three seconds after that store.
    auto first = std::chrono::steady_clock::now();
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", "disk almost full"), -1);
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", ""), -1);
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", nullptr), -1);
    EXPECT_EQ(hvcalertdb_get_all_count(), 2);

    // 3 s after it was stored, the same alert is stored again.
    std::this_thread::sleep_until(first + std::chrono::milliseconds(3100));
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", "disk almost full"), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 3);
}

// One process that works in one macOS root after another (a test program
// run whole) reaches each root's own database, and an alert is a repeat only
// of one stored in that same database.
TEST(AlertDbRoots, StateFollowsTheRootFolder)
{
    // A count of 1 after one store shows that the previous root's alert is not seen. The success
    // of the same "kept alert" text shows that the repeat filter does not reach across roots.
    auto in_root = [](MacRoot& root) {
        std::filesystem::create_directories(root.path(std::string(MacRoot::support_dir) + "/data"));
        ASSERT_EQ(hvcalertdb_open(), 0);
        ASSERT_EQ(hvcalertdb_init(), 0);
        EXPECT_EQ(hvcalertdb_genlog(2, "firewall", "kept alert"), 0);
        EXPECT_EQ(hvcalertdb_get_all_count(), 1);
        EXPECT_TRUE(std::filesystem::exists(root.path(HVCALERTDB_PATH)));
    };
    {
        MacRoot first;
        in_root(first);
        // The first root is closed explicitly, while the second leaves its connection open as it
        // goes out of scope. Opening in the third root must therefore move off a connection that
        // is still open.
        hvcalertdb_force_close();
    }
    {
        // Left open by the previous root's user.
        MacRoot second;
        in_root(second);
    }
    MacRoot third;
    in_root(third);
    hvcalertdb_force_close();
}

// Only webfilter, appfw and antivirus get a row in hvcalertscopy. Levels count up from 0, so each
// case is also a new alert for the repeat filter.
TEST_F(AlertDb, RemoteLoggedSourcesAlsoLandInTheCopyTable)
{
    struct Case {
        const char* source;
        int copies;
    } cases[] = {{"webfilter", 1}, {"appfw", 1}, {"antivirus", 1}, {"webfilter2", 0}, {"vulscan", 0}};
    int level = 0;
    for (const auto& k : cases) {
        ASSERT_EQ(hvcalertdb_genlog(level++, k.source, "blocked"), 0) << k.source;
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM hvcalerts WHERE source='") + k.source + "';"), 1);
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM hvcalertscopy WHERE source='") + k.source + "';"),
                  k.copies)
            << k.source;
    }
    // The copy's timeStamp is epoch seconds, within 2 of the time read here. Its status is 0, and
    // its reserv1 is 1, the level appfw was stored with.
    long now = time(nullptr);
    db_result_t* r = db_query(alertdbconn, "SELECT timeStamp, status, reserv1 FROM hvcalertscopy WHERE source='appfw';");
    ASSERT_NE(r, nullptr);
    EXPECT_NEAR(db_get_longlong_by_index(r, 0, 0, 0), now, 2);
    EXPECT_EQ(db_get_int_by_index(r, 0, 1, -1), 0);
    EXPECT_EQ(db_get_int_by_index(r, 0, 2, -1), 1);
    db_result_clear(r);
}

TEST_F(AlertDb, QuotesInTextsAreKeptAsText)
{
    // Quotes and SQL inside the content are stored verbatim. The count of 2 shows that the
    // embedded DELETE never ran.
    std::string content = "it's blocked'); DELETE FROM hvcalerts; --";
    ASSERT_EQ(hvcalertdb_genlog(1, "web'filter", content.c_str()), 0);
    ASSERT_EQ(hvcalertdb_genlog(1, "x", "other"), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 2);
    EXPECT_EQ(hvcalertdb_get_count(-1, "web'filter", -1), 1);
    db_result_t* r = hvcalertdb_get_recent_alert(nullptr, 0);
    ASSERT_NE(r, nullptr);
    bool found = false;
    for (int i = 0; i < PQntuples_inter(r); ++i)
        found = found || db_get_str_by_name(r, i, "content", "") == content;
    EXPECT_TRUE(found);
    db_result_clear(r);
    // Deleting by a source that contains a quote removes only that alert, leaving the single
    // "other" unread.
    EXPECT_EQ(hvcalertdb_delete_alert_with_source("web'filter"), 0);
    EXPECT_EQ(hvcalertdb_get_recent_count(), 1);
}

TEST_F(AlertDb, OverlongAlertIsNotStored)
{
    // Content of 3000 characters gives the distinct return value 1, and nothing is stored.
    std::string content(3000, 'q');
    EXPECT_EQ(hvcalertdb_genlog(1, "custom", content.c_str()), 1);
    EXPECT_EQ(hvcalertdb_get_all_count(), 0);
}

// In hvcalertdb_get_count, -1 for level or status and a null source each mean no condition. For
// example, {3, nullptr, 0} gives 0 because "d" was just marked status 1, and that is also why the
// recent (unread) count is 3.
TEST_F(AlertDb, CountsWithConditions)
{
    hvcalertdb_genlog(1, "appfw", "a");
    hvcalertdb_genlog(2, "appfw", "b");
    hvcalertdb_genlog(2, "antivirus", "c");
    hvcalertdb_genlog(3, "custom", "d");
    exec("UPDATE hvcalerts SET status=1 WHERE content='d';");
    struct Case {
        int level;
        const char* source;
        int status;
        int want;
    } cases[] = {
        {-1, nullptr, -1, 4}, {2, nullptr, -1, 2}, {-1, "appfw", -1, 2}, {-1, nullptr, 1, 1},
        {2, "appfw", -1, 1},  {2, "appfw", 0, 1},  {3, nullptr, 0, 0},   {-1, "antivirus", 0, 1},
    };
    for (const auto& k : cases)
        EXPECT_EQ(hvcalertdb_get_count(k.level, k.source, k.status), k.want)
            << k.level << " " << (k.source ? k.source : "-") << " " << k.status;
    EXPECT_EQ(hvcalertdb_get_recent_count(), 3);
    // A condition that would not fit its width is refused, not cut.
    std::string long_source(150, 's');
    EXPECT_EQ(hvcalertdb_get_count(1, long_source.c_str(), 0), -2);
}

// By default the read row is left out, and unread alerts come by reserv1 ascending, newest first
// within a level: new-l1, mid-l1, l2, old-l3. Row 3 is old-l3, whose rowid is used below.
TEST_F(AlertDb, RecentAlertsOrderLimitAndMarking)
{
    // Unread alerts of levels 3, 1, 2 at increasing times, and one read.
    exec("INSERT INTO hvcalerts (timeStamp, source, content, status, reserv1) VALUES "
         "('2030-01-01 10:00:00','s','old-l3',0,3), ('2030-01-01 11:00:00','s','mid-l1',0,1), "
         "('2030-01-01 12:00:00','s','new-l1',0,1), ('2030-01-01 13:00:00','s','l2',0,2), "
         "('2030-01-01 14:00:00','s','read',1,0);");
    db_result_t* r = hvcalertdb_get_recent_alert(nullptr, 0);
    ASSERT_NE(r, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < PQntuples_inter(r); ++i)
        got.emplace_back(db_get_str_by_name(r, i, "content", ""));
    EXPECT_EQ(got, (std::vector<std::string>{"new-l1", "mid-l1", "l2", "old-l3"}));
    unsigned rowid = static_cast<unsigned>(db_get_int_by_name(r, 3, "rowid", 0));
    EXPECT_NE(db_get_str_by_name(r, 0, "time", nullptr), nullptr);
    db_result_clear(r);

    // Ordering by "timeStamp" is ascending, so with a limit of 2 the oldest, old-l3, comes first.
    r = hvcalertdb_get_recent_alert("timeStamp", 2);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(PQntuples_inter(r), 2);
    EXPECT_STREQ(db_get_str_by_name(r, 0, "content", ""), "old-l3");
    db_result_clear(r);

    // Deleting by rowid only marks old-l3 read: the total stays 5, unread drops to 3, and the old
    // (read) list holds old-l3 and "read".
    ASSERT_EQ(hvcalertdb_delete_alert_with_rowid(rowid), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 5);  // marked read, not deleted
    EXPECT_EQ(hvcalertdb_get_recent_count(), 3);
    r = hvcalertdb_get_old_alert(nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQntuples_inter(r), 2);
    db_result_clear(r);

    // read_alerts marks every alert read, after which delete_alerts removes them all.
    ASSERT_EQ(hvcalertdb_read_alerts(), 0);
    EXPECT_EQ(hvcalertdb_get_recent_count(), 0);
    ASSERT_EQ(hvcalertdb_delete_alerts(), 0);
    EXPECT_EQ(hvcalertdb_get_all_count(), 0);
}

// The order of the lists is made only of known columns and directions; any
// other text is refused, runs nothing and changes nothing.
TEST_F(AlertDb, OrderTextIsRefusedUnlessMadeOfKnownColumns)
{
    // The alias "level" sorts like reserv1 ("first", level 2, comes first under DESC) and "time"
    // like timeStamp. Directions are case-insensitive and spaces around terms are allowed. Nine
    // terms are refused even when each one is a known name.
    exec("INSERT INTO hvcalerts (timeStamp, source, content, status, reserv1) VALUES "
         "('2030-01-01 10:00:00','b','first',0,2), ('2030-01-01 11:00:00','a','second',0,1), "
         "('2030-01-01 12:00:00','c','old',1,1);");
    struct Case {
        const char* order;
        std::vector<std::string> expected;  // empty: refused
    } cases[] = {
        {"source", {"second", "first"}},
        {"level DESC", {"first", "second"}},
        {" reserv1 asc , timeStamp desc ", {"second", "first"}},
        {"time DESC", {"second", "first"}},
        {"ROWID", {"first", "second"}},
        {"timeStamp; DELETE FROM hvcalerts", {}},
        {"timeStamp; DELETE FROM hvcalerts; --", {}},
        {"(SELECT COUNT(*) FROM hvcalertscopy)", {}},
        {"timeStamp DESC LIMIT 1", {}},
        {"timeStamp DESC, ", {}},
        {"source COLLATE NOCASE", {}},
        {"1", {}},
        {"timeStamp DESCENDING", {}},
        {"a,b,c,d,e,f,g,h,i", {}},
        {"level,level,level,level,level,level,level,level,level", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        db_result_t* r = hvcalertdb_get_recent_alert(c.order, 0);
        if (c.expected.empty()) {
            EXPECT_EQ(r, nullptr);
        } else {
            ASSERT_NE(r, nullptr);
            std::vector<std::string> got;
            for (int i = 0; i < PQntuples_inter(r); ++i)
                got.emplace_back(db_get_str_by_name(r, i, "content", ""));
            EXPECT_EQ(got, c.expected);
        }
        db_result_clear(r);
        // The old-alert list accepts or refuses each order text exactly as the recent list does.
        // The steady total of 3 shows that no refused text was run.
        db_result_t* old = hvcalertdb_get_old_alert(c.order);
        EXPECT_EQ(old == nullptr, c.expected.empty());
        db_result_clear(old);
        EXPECT_EQ(hvcalertdb_get_all_count(), 3);
    }
    db_result_t* r = hvcalertdb_get_old_alert("timeStamp; DROP TABLE hvcalerts");
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalerts;"), 3);
}

// Copies stored by another writer while the suite fetches are either
// returned by the fetch or still there afterwards, never deleted unseen.
TEST_F(AlertDb, CopiesStoredDuringFetchesAreNeverLost)
{
    // A second connection to the same file plays the other writer. Each insert is retried with a
    // yield until db_update succeeds, so every one of the 400 copies is stored.
    constexpr int kAlerts = 400;
    db_conn_t* writer = db_open(root_.path(HVCALERTDB_PATH).c_str());
    ASSERT_NE(writer, nullptr);
    std::atomic<bool> done{false};
    std::thread producer([writer, &done] {
        for (int i = 0; i < kAlerts; ++i) {
            std::string sql = "INSERT INTO hvcalertscopy (timeStamp, source, content, status, reserv1) VALUES (" +
                              std::to_string(2000000000 + i) + ",'webfilter','a" + std::to_string(i) + "',0,1);";
            while (db_update(writer, sql.c_str()) != 0)
                std::this_thread::yield();
        }
        done = true;
    });
    std::vector<std::string> fetched;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // done is read before the fetch, so after the producer finishes one more full fetch still
    // runs. The 60-second deadline bounds the loop if fetching stalls.
    for (bool last_round = false; !last_round && std::chrono::steady_clock::now() < deadline;) {
        last_round = done;
        db_result_t* r = hvcalertdb_get_alerts_since_last_read();
        for (int i = 0; r && i < PQntuples_inter(r); ++i)
            fetched.emplace_back(db_get_str_by_name(r, i, "content", ""));
        db_result_clear(r);
    }
    producer.join();
    db_close(writer);
    // Copies that no fetch took are read straight from the table. Both lists are then sorted as
    // text, so equality means no copy was lost or returned twice.
    db_result_t* rest = db_query(alertdbconn, "SELECT content FROM hvcalertscopy;");
    ASSERT_NE(rest, nullptr);
    for (int i = 0; i < PQntuples_inter(rest); ++i)
        fetched.emplace_back(db_get_str_by_index(rest, i, 0, ""));
    db_result_clear(rest);
    std::sort(fetched.begin(), fetched.end());
    std::vector<std::string> all;
    for (int i = 0; i < kAlerts; ++i)
        all.push_back("a" + std::to_string(i));
    std::sort(all.begin(), all.end());
    EXPECT_EQ(fetched, all);  // each exactly once
}

// Only antivirus alerts are marked read; the appfw alert stays unread, with status 0.
TEST_F(AlertDb, ReadAvAlertsOnlyTouchesAntivirus)
{
    hvcalertdb_genlog(1, "antivirus", "virus");
    hvcalertdb_genlog(1, "appfw", "blocked");
    ASSERT_EQ(hvcalertdb_read_av_alerts(), 0);
    EXPECT_EQ(hvcalertdb_get_count(-1, "antivirus", 0), 0);
    EXPECT_EQ(hvcalertdb_get_count(-1, "appfw", 0), 1);
}

// In hvcalerts the read row 9 days old is pruned, while the unread one of the same age and the
// read one 1 day old stay. Copy ages of 604900 and 604000 seconds sit 100 s past and 800 s short
// of seven days (604800 s), and only the older copy is removed.
TEST_F(AlertDb, PruningKeepsUnreadAndRecent)
{
    long now = time(nullptr);
    exec("INSERT INTO hvcalerts (timeStamp, source, content, status, reserv1) VALUES "
         "(datetime('now','-9 day'),'s','old-read',1,0), (datetime('now','-9 day'),'s','old-unread',0,0), "
         "(datetime('now','-1 day'),'s','new-read',1,0);");
    exec("INSERT INTO hvcalertscopy (timeStamp, source, content, status, reserv1) VALUES (" +
         std::to_string(now - 604900) + ",'s','old',0,0), (" + std::to_string(now - 604000) + ",'s','new',0,0);");
    ASSERT_EQ(hvcalertdb_delete_alert_xdays_agao(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalerts WHERE content='old-read';"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalerts WHERE content IN ('old-unread','new-read');"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalertscopy WHERE content='old';"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalertscopy WHERE content='new';"), 1);
}

// Time stamps 1000, 1001 and 1002 are each shared by ten copies. A fetch returns 20 rows and their
// content comes back with '=' as "%3D". The check strips those four characters and confirms that
// exactly those rows left the table, leaving 10.
TEST_F(AlertDb, FetchingCopiesTakesTheNewestTwentyAndRemovesExactlyThose)
{
    // 30 copies, many sharing one time stamp.
    for (int i = 0; i < 30; ++i)
        exec("INSERT INTO hvcalertscopy (timeStamp, source, content, status, reserv1) VALUES (" +
             std::to_string(1000 + i / 10) + ",'webfilter','n=" + std::to_string(i) + "',0,1);");
    db_result_t* r = hvcalertdb_get_alerts_since_last_read();
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(PQntuples_inter(r), 20);
    std::vector<std::string> got;
    for (int i = 0; i < 20; ++i) {
        std::string c = db_get_str_by_name(r, i, "content", "");
        EXPECT_EQ(c.rfind("n%3D", 0), 0u) << c;
        got.push_back(c.substr(4));
    }
    db_result_clear(r);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalertscopy;"), 10);
    for (const auto& n : got)
        EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalertscopy WHERE content='n=" + n + "';"), 0) << n;
}

// On an empty table keepsize returns 0. With ids 1 to 620 it keeps the newest 500, so the first id
// becomes 121 (620 - 500 + 1), and a second call on those 500 rows returns 499.
TEST_F(AlertDb, KeepsizeCutsCopiesToFiveHundred)
{
    EXPECT_EQ(hvcalertdb_keepsize(), 0);  // empty
    exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 620) "
         "INSERT INTO hvcalertscopy (timeStamp, source, content, status) SELECT x, 's', 'c', 0 FROM c;");
    EXPECT_EQ(hvcaletdb_getfirstid(), 1);
    EXPECT_EQ(hvcaletdb_getlastid(), 620);
    EXPECT_EQ(hvcalertdb_keepsize(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM hvcalertscopy;"), 500);
    EXPECT_EQ(hvcaletdb_getfirstid(), 121);
    EXPECT_EQ(hvcalertdb_keepsize(), 499);
}

// Five events get types 0 to 4 and scanstate 10 + type. A fetch of at most 3 returns 3, the next
// returns the other 2, and the third returns none, so each event is handed out once, stamped
// within 5 s of now.
TEST_F(AlertDb, AvScanEventsAreReportedOnce)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(hvcalertdb_set_av_scan(i, 10 + i), 0);
    db_result_t* r = hvcalertdb_get_unread_av_scan(3);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(PQntuples_inter(r), 3);
    std::vector<int> types;
    for (int i = 0; i < 3; ++i) {
        types.push_back(db_get_int_by_name(r, i, "type", -1));
        EXPECT_NEAR(db_get_longlong_by_name(r, i, "DateTime", 0), time(nullptr), 5);
        EXPECT_EQ(db_get_int_by_name(r, i, "scanstate", -1), 10 + types.back());
    }
    db_result_clear(r);
    r = hvcalertdb_get_unread_av_scan(10);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(PQntuples_inter(r), 2);
    for (int i = 0; i < 2; ++i)
        types.push_back(db_get_int_by_name(r, i, "type", -1));
    db_result_clear(r);
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<int>{0, 1, 2, 3, 4}));  // every event exactly once
    r = hvcalertdb_get_unread_av_scan(10);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(PQntuples_inter(r), 0);
    db_result_clear(r);
}

}  // namespace
