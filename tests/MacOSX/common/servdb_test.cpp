// The web filter database with its in-memory URL cache, and the
// application firewall database, on real SQLite files in a private root.
#include "common/serv_api/appfirwall/fwdb.h"
#include "common/serv_api/webfilter/wfdb.h"
#include "support/mac_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

using hvc::test::MacRoot;

namespace {

// The folder must exist before wfdb_open, which otherwise fails, as the closed-database test
// relies on.
constexpr const char *kDataDir = "/Library/Application Support/Quorvane/Halvicorder/data";

struct Result {
    explicit Result(db_result_t *r) : r(r) {}
    ~Result() { db_result_clear(r); }
    int rows() const { return r ? PQntuples_inter(r) : -1; }
    std::string at(int row, const char *col) const { return db_get_str_by_name(r, row, col, "<none>"); }
    db_result_t *r;
};

class WfDb : public ::testing::Test {
protected:
    // Opens the main database and creates its tables, then opens the temporary database that holds
    // the URL cache; TearDown closes them in reverse order.
    void SetUp() override
    {
        std::filesystem::create_directories(root.path(kDataDir));
        ASSERT_EQ(wfdb_open(), 0);
        ASSERT_EQ(wfdb_init(), 0);
        ASSERT_EQ(wfdb_opentempdb(), 0);
    }
    void TearDown() override
    {
        wfdb_closetempdb();
        _real_close_wfdb();
    }
    MacRoot root;
};

TEST_F(WfDb, CountsSplitThreatsFromBlockedSites)
{
    EXPECT_TRUE(std::filesystem::exists(root.path(std::string(kDataDir) + "/wf.db")));
    // A second open on an already open database still returns 0.
    EXPECT_EQ(wfdb_open(), 0);  // already open
    // Five rows in categories 14, 86, 26, 200 and 20. The block count sees 14 and 20, the block
    // listing also keeps 200, and the other two rows, 86 and 26, are the threats.
    for (int cat : {14, 86, 26, 200, 20})
        ASSERT_EQ(wfdb_write_url("h.com", "http://h.com/", 1, 2, cat, nullptr), 0);
    for (int days : {0, 30})
        EXPECT_EQ(wfdb_get_block_count_in_days(days), 2) << days;  // 14 and 20; 200 lies beyond the table
    EXPECT_EQ(wfdb_get_threat_count_in_days(7), 2);
    // A negative day count is refused with -1.
    EXPECT_EQ(wfdb_get_block_count_in_days(-1), -1);
    EXPECT_EQ(wfdb_get_threat_count_in_days(-1), -1);
    Result blocked(wfdb_get_block_sites_in_days(1));
    EXPECT_EQ(blocked.rows(), 3);  // the listing keeps category 200
    Result threats(wfdb_get_threat_sites_in_days(1));
    EXPECT_EQ(threats.rows(), 2);
    // Deleting threats leaves the two blocked rows, and deleting blocked sites then empties that
    // count.
    EXPECT_EQ(wfdb_delete_threat_sites(), 0);
    EXPECT_EQ(wfdb_get_threat_count_in_days(0), 0);
    EXPECT_EQ(wfdb_get_block_count_in_days(0), 2);
    EXPECT_EQ(wfdb_delete_block_sites(), 0);
    EXPECT_EQ(wfdb_get_block_count_in_days(0), 0);
    EXPECT_EQ(wfdb_vacuum(), 0);
}

TEST_F(WfDb, QuotedTextsStayInsideTheirLiterals)
{
    // Each quote is kept inside its SQL literal, so host, url and user read back byte for byte.
    const char *url = "http://x.com/it's'); DROP TABLE wfBlockedUrls;--";
    ASSERT_EQ(wfdb_write_url("x'.com", url, 1, 0, 14, "o'neil"), 0);
    Result rows(wfdb_get_block_sites_in_days(0));
    ASSERT_EQ(rows.rows(), 1);
    EXPECT_EQ(rows.at(0, "url"), url);
    EXPECT_EQ(rows.at(0, "host"), "x'.com");
    EXPECT_EQ(rows.at(0, "user"), "o'neil");

    wf_conn_info_t conn{42, 5555, 3232235777u, 443, "Saf'ari", "x.com", url};
    ASSERT_EQ(wfdb_add_browser_url(1700000000, 0, 1, "14", url, "u", conn), 0);
    Result saved(wfdb_get_saved_logurl(url));
    ASSERT_EQ(saved.rows(), 1);
    EXPECT_EQ(saved.at(0, "srcname"), "Saf'ari");
    // 3232235777 is above the largest int, so it reads back whole only because it is stored wider
    // than int.
    EXPECT_EQ(saved.at(0, "daddr"), "3232235777");
    // An empty url, a null category or a null host is refused with -1.
    EXPECT_EQ(wfdb_add_browser_url(1, 0, 1, "14", "", "u", conn), -1);
    EXPECT_EQ(wfdb_add_browser_url(1, 0, 1, nullptr, url, "u", conn), -1);
    EXPECT_EQ(wfdb_write_url(nullptr, url, 1, 0, 1, nullptr), -1);
}

// Urls of any length are logged and found whole, never cut or dropped.
TEST_F(WfDb, LongUrlsAreLoggedWhole)
{
    // Tails of 3000 and 70000 characters, both going through the blocked log, the saved browser
    // log and the cache.
    for (size_t len : {size_t(3000), size_t(70000)}) {
        SCOPED_TRACE(len);
        const std::string url = "http://x.com/it's/" + std::string(len, 'a');
        ASSERT_EQ(wfdb_write_url("x.com", url.c_str(), 1, 0, 14, ""), 0);
        Result rows(wfdb_get_block_sites_in_days(0));
        ASSERT_EQ(rows.rows(), 1);
        EXPECT_EQ(rows.at(0, "url"), url);
        ASSERT_EQ(wfdb_delete_block_sites(), 0);

        wf_conn_info_t conn{9, 1, 2u, 443, "curl", "x.com", url.c_str()};
        ASSERT_EQ(wfdb_add_browser_url(1700000000, 0, 1, "14", url.c_str(), "u", conn), 0);
        EXPECT_EQ(Result(wfdb_get_saved_logurl(url.c_str())).rows(), 1);
        ASSERT_EQ(wfdb_add_logurl(1, "14", url.c_str(), conn), 0);
        EXPECT_EQ(Result(wfdb_get_cached_logurl(url.c_str())).rows(), 1);
    }
}

TEST_F(WfDb, RowsBeforeATimeAndDeletingByRowId)
{
    // Pairs a category with its own time query and its own delete-by-row-id, so one loop checks
    // both sides.
    struct Side {
        int category;
        db_result_t *(*before)(unsigned long);
        int (*delete_upto)(uint64_t);
    } sides[] = {
        {14, wfdb_get_block_sites_before, wfdb_delete_block_sites_before_rowid},
        {61, wfdb_get_threat_sites_before, wfdb_delete_threat_sites_before_rowid},
    };
    for (int i = 0; i < 3; i++) {
        for (const auto &s : sides)
            ASSERT_EQ(wfdb_write_url("h", ("http://h/" + std::to_string(i)).c_str(), 1, 0, s.category, ""), 0);
    }
    unsigned long later = static_cast<unsigned long>(time(nullptr)) + 10;
    for (const auto &s : sides) {
        SCOPED_TRACE(s.category);
        // A cutoff an hour back finds none of the rows; a cutoff 10 s ahead finds all 3, with the
        // row id in column 0.
        Result early(s.before(static_cast<unsigned long>(time(nullptr)) - 3600));
        EXPECT_EQ(early.rows(), 0);
        Result all(s.before(later));
        ASSERT_EQ(all.rows(), 3);
        EXPECT_EQ(all.at(0, "category"), std::to_string(s.category));
        uint64_t second = static_cast<uint64_t>(db_get_longlong_by_index(all.r, 1, 0, 0));
        ASSERT_EQ(s.delete_upto(0), 0);
        Result same(s.before(later));
        EXPECT_EQ(same.rows(), 3);
        ASSERT_EQ(s.delete_upto(second), 0);
        Result rest(s.before(later));
        ASSERT_EQ(rest.rows(), 1);
        EXPECT_EQ(rest.at(0, "url"), "http://h/2");
    }
}

TEST_F(WfDb, UrlCache)
{
    wf_conn_info_t conn{7, 40000, 16909060u, 443, "curl", "a.com", "https://a.com/x"};
    ASSERT_EQ(wfdb_add_logurl(1, "20", "https://a.com/x?long", conn), 0);
    // The same url cannot be cached twice; the second add gives -1.
    EXPECT_EQ(wfdb_add_logurl(1, "20", "https://a.com/x?long", conn), -1);
    Result cached(wfdb_get_cached_logurl("https://a.com/x?long"));
    ASSERT_EQ(cached.rows(), 1);
    EXPECT_EQ(cached.at(0, "pid"), "7");
    EXPECT_EQ(cached.at(0, "daddr"), "16909060");
    conn.pid = 8;
    ASSERT_EQ(wfdb_add_logurl(0, "20", "it's", conn), 0);
    // Only the https url counts for the host; "it's" is also cached but does not qualify.
    Result https(wfdb_get_httpsurl_by_host("a.com"));
    EXPECT_EQ(https.rows(), 1);  // "it's" is no https url
    ASSERT_EQ(wfdb_add_user_init_url(2, "ann", "https://a.com/x?long"), 0);
    EXPECT_EQ(wfdb_add_user_init_url(2, "ann", ""), -1);
    unsigned long now = static_cast<unsigned long>(time(nullptr));
    Result joined(wfdb_get_logurl_before(now + 5));
    ASSERT_EQ(joined.rows(), 2);
    // In the joined rows, columns 10 and 11 come from the matching user-init row: browser 2 and
    // user "ann".
    EXPECT_EQ(db_get_str_by_index(joined.r, 0, 10, "<none>"), std::string("2"));  // the browser of the page
    EXPECT_EQ(db_get_str_by_index(joined.r, 0, 11, "<none>"), std::string("ann"));

    // Cache rows go up to the time, browser rows up to a minute before it.
    ASSERT_EQ(wfdb_delete_logurl_before(now - 30), 0);
    EXPECT_EQ(Result(wfdb_get_logurl_before(now + 5)).rows(), 2);
    ASSERT_EQ(wfdb_delete_logurl_before(now + 30), 0);
    EXPECT_EQ(Result(wfdb_get_logurl_before(now + 5)).rows(), 0);
    ASSERT_EQ(wfdb_add_logurl(1, "20", "https://a.com/x?long", conn), 0);
    Result still(wfdb_get_logurl_before(now + 5));
    ASSERT_EQ(still.rows(), 1);
    EXPECT_EQ(db_get_str_by_index(still.r, 0, 11, "<none>"), std::string("ann"));  // browser row kept
    ASSERT_EQ(wfdb_delete_logurl_before(now + 120), 0);
    ASSERT_EQ(wfdb_add_logurl(1, "20", "https://a.com/x?long", conn), 0);
    Result gone(wfdb_get_logurl_before(now + 5));
    ASSERT_EQ(gone.rows(), 1);
    EXPECT_EQ(db_get_str_by_index(gone.r, 0, 11, "<none>"), std::string("<none>"));

    EXPECT_EQ(wfdb_closetempdb(), 0);
    // Once the cache is closed, adding gives -1, lookup gives null and deleting gives -1.
    EXPECT_EQ(wfdb_add_logurl(1, "20", "x", conn), -1);
    EXPECT_EQ(wfdb_get_cached_logurl("x"), nullptr);
    EXPECT_EQ(wfdb_delete_logurl_before(now), -1);
    EXPECT_EQ(wfdb_opentempdb(), 0);
    EXPECT_EQ(Result(wfdb_get_cached_logurl("https://a.com/x?long")).rows(), 0);  // contents went with it
}

TEST(WfDbClosed, CallsRefuseWithoutAConnection)
{
    // Every call is refused with -1 or null, yet closing still returns 0.
    MacRoot root;  // no data folder: the database cannot be opened
    EXPECT_EQ(wfdb_open(), -1);
    EXPECT_EQ(wfdb_init(), -1);
    EXPECT_EQ(wfdb_write_url("h", "u", 1, 1, 1, ""), -1);
    EXPECT_EQ(wfdb_get_block_count_in_days(1), -1);
    EXPECT_EQ(wfdb_get_block_sites_in_days(1), nullptr);
    EXPECT_EQ(wfdb_delete_block_sites(), -1);
    EXPECT_EQ(wfdb_get_threat_count_in_days(1), -1);
    EXPECT_EQ(wfdb_vacuum(), -1);
    EXPECT_EQ(wfdb_close(), 0);
}

// ---- application firewall ----

class FwDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root.path(kDataDir));
        ASSERT_EQ(fwdb_open(), 0);
        ASSERT_EQ(fwdb_init(), 0);
    }
    void TearDown() override { fwdb_close(); }
    MacRoot root;
};

TEST_F(FwDb, AppInfoFindsHighestCategoryBit)
{
    // The category is the 1-based position of the highest set bit below the top byte: bits 2 and 4
    // give 5, while the 0xFF byte is ignored. Otherwise bit 63 would win.
    ASSERT_EQ(fwdb_add_new_app(11, "Steam", "games", (1ULL << 2) | (1ULL << 4) | (0xFFULL << 56), 1, 2), 0);
    ASSERT_EQ(fwdb_add_new_app(12, "Bare", "none", 0, 0, 0), 0);
    ASSERT_EQ(fwd_add_new_id("fwCatList", 5, "Game's"), 0);
    char name[FWDB_NAME_MAX], cat_name[FWDB_NAME_MAX];
    int cat = -1;
    ASSERT_EQ(fwdb_get_appinfo(11, name, &cat, cat_name), 0);
    EXPECT_STREQ(name, "Steam");
    EXPECT_EQ(cat, 5);
    EXPECT_STREQ(cat_name, "Game's");
    Result apps(fwdb_get_applist());
    ASSERT_EQ(apps.rows(), 2);
    // The fixed high byte is kept exactly, so the category bits stay readable.
    EXPECT_EQ(static_cast<uint64_t>(db_get_longlong_by_name(apps.r, 0, "attributes", 0)),
              (1ULL << 2) | (1ULL << 4) | (0xFFULL << 56));
    // Attributes of 0 give category 0, which has no name; an unknown app or a null name buffer
    // also gives -1.
    EXPECT_EQ(fwdb_get_appinfo(12, name, &cat, cat_name), -1);  // category 0 has no name
    EXPECT_EQ(cat, 0);
    EXPECT_EQ(fwdb_get_appinfo(99, name, &cat, cat_name), -1);
    EXPECT_EQ(fwdb_get_appinfo(11, nullptr, &cat, cat_name), -1);
    std::string huge(1000, 'n');
    ASSERT_EQ(fwdb_add_new_app(13, huge.c_str(), "g", 1, 0, 0), 0);
    ASSERT_EQ(fwd_add_new_id("fwCatList", 1, "One"), 0);
    ASSERT_EQ(fwdb_get_appinfo(13, name, &cat, cat_name), 0);
    // A 1000-character name is cut to FWDB_NAME_MAX-1 characters plus a NUL.
    EXPECT_EQ(std::string(name), huge.substr(0, FWDB_NAME_MAX - 1));
}

TEST_F(FwDb, BlockedAppsLog)
{
    // App 7 is written three times and app 8 once, so the count of distinct apps is 2, and the
    // per-app totals in column 1 add up to 4.
    for (int appid : {7, 7, 7, 8})
        ASSERT_EQ(fwdb_write_app("10.0.0.1", 443, appid, 1, "ann", nullptr), 0);
    // An empty address is refused with -1.
    EXPECT_EQ(fwdb_write_app("", 443, 9, 1, "ann", ""), -1);
    EXPECT_EQ(fwdb_get_block_count_in_days(0), 2);
    EXPECT_EQ(fwdb_get_block_count_in_days(-1), -1);
    Result per_app(fwdb_get_block_apps_in_days(7));
    ASSERT_EQ(per_app.rows(), 2);
    int total = 0;
    for (int r = 0; r < 2; r++)
        total += db_get_int_by_index(per_app.r, r, 1, 0);
    EXPECT_EQ(total, 4);
    unsigned long later = static_cast<unsigned long>(time(nullptr)) + 10;
    Result all(fwdb_get_block_apps_before(later));
    ASSERT_EQ(all.rows(), 4);
    EXPECT_EQ(all.at(0, "user"), "ann");
    ASSERT_EQ(fwdb_delete_block_apps_before_rowid(0), 0);
    EXPECT_EQ(Result(fwdb_get_block_apps_before(later)).rows(), 4);
    // Deleting up to the third row id leaves only the fourth row.
    uint64_t third = static_cast<uint64_t>(db_get_longlong_by_index(all.r, 2, 0, 0));
    ASSERT_EQ(fwdb_delete_block_apps_before_rowid(third), 0);
    EXPECT_EQ(Result(fwdb_get_block_apps_before(later)).rows(), 1);
    ASSERT_EQ(fwdb_delete_block_sites(), 0);
    EXPECT_EQ(fwdb_get_block_count_in_days(0), 0);
    EXPECT_EQ(fwdb_vacuum(), 0);
}

TEST_F(FwDb, SignatureListsAndFileCache)
{
    // Table names must match a fixed set, so extra SQL text or sqlite_master is refused.
    EXPECT_EQ(fwd_add_new_id("fwCatList; DROP TABLE fwAppList", 1, "x"), -1);
    EXPECT_EQ(fwdb_get_app_property_list("sqlite_master"), nullptr);
    for (const char *t : {"fwCatList", "fwVendorList", "fwBehavList", "fwProtList", "fwTechList"})
        ASSERT_EQ(fwd_add_new_id(t, 3, "three"), 0) << t;
    ASSERT_EQ(fwdb_add_new_attr(1, 11, 3), 0);
    ASSERT_EQ(fwdb_add_new_app(11, "A", "g", 1, 2, 3), 0);
    EXPECT_EQ(Result(fwdb_get_app_property_list("fwTechList")).rows(), 1);
    EXPECT_EQ(Result(fwdb_get_app_attr_list()).rows(), 1);
    Result apps(fwdb_get_applist());
    ASSERT_EQ(apps.rows(), 1);
    EXPECT_EQ(apps.at(0, "protocols"), "3");
    // Clearing empties the app list and the id lists.
    EXPECT_EQ(fwdb_clear_saved_ids_rule(), 0);
    EXPECT_EQ(Result(fwdb_get_applist()).rows(), 0);
    EXPECT_EQ(Result(fwdb_get_app_property_list("fwCatList")).rows(), 0);

    const char *path = "/Applications/Bob's App.app/Contents/MacOS/bob";
    // A null app name is stored as empty text, while an empty path is refused.
    ASSERT_EQ(fwdb_save_fileinfo(path, 1234, 99, 11, 5, nullptr), 0);
    EXPECT_EQ(fwdb_save_fileinfo("", 1, 1, 1, 1, "x"), -1);
    Result files(fwdb_get_execute_files_info());
    ASSERT_EQ(files.rows(), 1);
    EXPECT_EQ(files.at(0, "filepath"), path);
    EXPECT_EQ(files.at(0, "appname"), "");
    fwdb_clear_execute_file_cache();
    EXPECT_EQ(Result(fwdb_get_execute_files_info()).rows(), 0);

    EXPECT_EQ(fwdb_close(), 0);
    EXPECT_EQ(fwdb_write_app("1.2.3.4", 1, 1, 1, "", ""), -1);
    EXPECT_EQ(fwdb_get_applist(), nullptr);
    // fwVendorList is still empty after reopening, so the earlier clear was written to the file.
    EXPECT_EQ(fwdb_open(), 0);  // reopens the same file
    EXPECT_EQ(Result(fwdb_get_app_property_list("fwVendorList")).rows(), 0);
}

}  // namespace
