// Web filter profiles and the web filter settings store (URL matching:
// wfmatch_test.cpp).
#include "common/log.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "common/serv_api/webfilter/wfprofile.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <cstring>
#include <string>

using namespace hvc::test;

namespace {

// ---- profiles ----

TEST(WfProfile, UrlActionFollowsRuleOrder)
{
    wfprofile_t *p = wfprofile_create(3, "P");
    EXPECT_EQ(wfprofile_url_action(p, "http://a.com/"), WF_URL_NO_DECISION);  // no rules
    ASSERT_EQ(wfprofile_add_url(p, "a.com", 2, 0), 0);                        // passed over
    ASSERT_EQ(wfprofile_add_url(p, "*.com", 1, 1), 0);
    ASSERT_EQ(wfprofile_add_url(p, "b.org", 4, 0), 0);
    ASSERT_EQ(wfprofile_add_url(p, "c.net", 3, 0), 0);
    ASSERT_EQ(wfprofile_add_url(p, "d.net", 5, 0), 0);
    EXPECT_EQ(wfprofile_url_action(p, "http://a.com/"), 1);
    // The b.org rule has action 4, and a match on it comes back as 0.
    EXPECT_EQ(wfprofile_url_action(p, "http://b.org/"), 0);
    EXPECT_EQ(wfprofile_url_action(p, "http://c.net/"), 3);
    // The d.net rule matches but has action 5, so no rule decides.
    EXPECT_EQ(wfprofile_url_action(p, "http://d.net/"), WF_URL_NO_DECISION);
    EXPECT_EQ(wfprofile_url_action(p, nullptr), WF_URL_NO_DECISION);
    EXPECT_EQ(wfprofile_url_action(nullptr, "http://a.com/"), WF_URL_NO_DECISION);
    // An empty pattern and a null profile are both refused with -1, and no rule is added.
    EXPECT_EQ(wfprofile_add_url(p, "", 1, 0), -1);
    EXPECT_EQ(wfprofile_add_url(nullptr, "x", 1, 0), -1);
    wfprofile_destroy(p);
}

TEST(WfProfile, CategoriesRulesAndReferences)
{
    wfprofile_t *p = wfprofile_create(1, "Kids");
    // Category indexes run from 0 to 511. Both 512 and -1 are refused with -2, while 511 is
    // accepted.
    EXPECT_EQ(wfprofile_set_block_cat(p, 512, 1), -2);
    EXPECT_EQ(wfprofile_set_block_cat(p, -1, 1), -2);
    // The action is stored as given and is not limited to 0 or 1.
    EXPECT_EQ(wfprofile_set_block_cat(p, 511, -3), 0);
    EXPECT_EQ(wfprofile_cat_action(p, 511), -3);
    // Index 600 is out of range, and a null profile reads as 0, the same as a category with no
    // action.
    EXPECT_EQ(wfprofile_cat_action(p, 600), 0);
    EXPECT_EQ(wfprofile_cat_action(nullptr, 1), 0);
    // The rule array grows as rules are added: after 40 additions it has room for 64.
    for (int i = 0; i < 40; i++)
        ASSERT_EQ(wfprofile_add_url(p, ("site" + std::to_string(i) + ".com").c_str(), 1, 0), 0);
    EXPECT_EQ(p->rule_count, 40);
    EXPECT_EQ(p->rule_capacity, 64);
    EXPECT_EQ(wfprofile_url_action(p, "http://site39.com/"), 1);
    p->enable_safe_search = 1;
    // Clearing drops the rules, the safe search flag and the category actions together.
    EXPECT_EQ(wfprofile_clear(p), 0);
    EXPECT_EQ(p->rule_count, 0);
    EXPECT_EQ(p->enable_safe_search, 0);
    EXPECT_EQ(wfprofile_cat_action(p, 511), 0);
    EXPECT_EQ(wfprofile_url_action(p, "http://site39.com/"), WF_URL_NO_DECISION);
    // An empty name is refused with -1, and a later valid name replaces the stored one.
    EXPECT_EQ(wfprofile_set_name(p, ""), -1);
    EXPECT_EQ(wfprofile_set_name(p, "Teens"), 0);
    EXPECT_STREQ(p->name, "Teens");

    // Retained once: the first destroy keeps it (ASan would flag a use after free).
    ASSERT_EQ(wfprofile_retain(p), 0);
    // After one retain, this destroy only drops a reference. The profile must still be readable
    // after it, and its count falls back to 1.
    ASSERT_EQ(wfprofile_destroy(p), 0);
    EXPECT_STREQ(p->name, "Teens");
    EXPECT_EQ(p->refcount, 1);
    // This destroy releases the last reference. No field of p may be read after it.
    EXPECT_EQ(wfprofile_destroy(p), 0);
    EXPECT_EQ(wfprofile_destroy(nullptr), -1);
    EXPECT_EQ(wfprofile_retain(nullptr), -1);
}

// Rules that can never match are kept as written (they are saved back), and
// the log says so when they are loaded.
TEST(WfProfile, RulesThatNeverMatchAreLogged)
{
    // The log is sent to a file in the test's own directory, so that the messages written while
    // rules are read can be checked afterwards.
    StoreTest dir;
    const std::string log = dir.file("wf.log");
    hvcc_set_full_log_file(log.c_str());
    wfprofile_t *p = wfprofile_create(1, "P");
    // A rule of an unknown match type is refused when it is set, and kept
    // when it is read from a file.
    ASSERT_EQ(wfprofile_add_url(p, "x.com", 1, 9), WF_ADD_UNKNOWN_TYPE);
    ASSERT_EQ(p->rule_count, 0);
    // wfprofile_add_stored_url skips the match type check that wfprofile_add_url makes, so a rule
    // of type 9 is kept as it would be when read from a file.
    ASSERT_EQ(wfprofile_add_stored_url(p, "x.com", 1, 9), 0);
    // A regular expression that does not compile is still added and returns 0. Only the log
    // records it.
    ASSERT_EQ(wfprofile_add_url(p, "(x", 1, WF_MATCH_REGEX), 0);
    // A pattern made only of spaces is accepted here, but the log later calls it empty.
    ASSERT_EQ(wfprofile_add_url(p, "  ", 1, WF_MATCH_PLAIN), 0);
    ASSERT_EQ(wfprofile_add_url(p, "*.y.com", 1, WF_MATCH_WILDCARD), 0);
    EXPECT_EQ(wfprofile_url_action(p, "http://x.com/"), 1);  // unknown type: judged as plain where it blocks
    EXPECT_EQ(wfprofile_url_action(p, "http://a.y.com/"), 1);
    ASSERT_EQ(p->rule_count, 4);
    EXPECT_STREQ(p->rules[0].pattern, "x.com");
    EXPECT_EQ(p->rules[0].match_type, 9);
    wfprofile_destroy(p);
    // The log is read only after the profile is destroyed, so every message about its rules has
    // been written by then.
    const std::string text = slurp(log);
    EXPECT_NE(text.find("url rule \"x.com\" with type 9 has an unknown match type"), std::string::npos) << text;
    EXPECT_NE(text.find("url rule \"(x\" with type 2 does not compile"), std::string::npos) << text;
    EXPECT_NE(text.find("with type 0 is empty"), std::string::npos) << text;
    // The wildcard rule is valid, so nothing about it is logged. Only rules that can never match
    // leave a message.
    EXPECT_EQ(text.find("*.y.com"), std::string::npos) << text;
}

TEST(WfProfile, ShowPrintsCategoriesAndRules)
{
    wfprofile_t *p = wfprofile_create(1, "P");
    wfprofile_set_block_cat(p, 3, 1);
    wfprofile_set_block_cat(p, 7, 2);
    wfprofile_add_url(p, "a.com", 1, 0);
    testing::internal::CaptureStdout();
    wfprofile_show(p);
    // The output is checked character for character. It has a name line, then the blocked
    // categories as index:action pairs separated by " ,", then one line per rule with its action,
    // a dash and its pattern.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "profile P: \nblocked categories: ====\n 3:1 ,7:2\n===1 - a.com\n");
    wfprofile_destroy(p);
}

// ---- settings store ----

class WfConf : public ::testing::Test, public StoreTest {
protected:
    // Each test starts from a new store holding the defaults, and TearDown frees it, including any
    // profiles the test handed over.
    void SetUp() override { conf = wfconf_create(); }
    void TearDown() override { wfconf_destroy(conf); }

    // Saves the whole store to a file, reads that file back as a dictionary and returns its
    // "categories" text. The category table can only be compared this way, by the text it
    // produces.
    std::string saved_categories()
    {
        std::string out = file("saved.plist");
        EXPECT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);
        Dic d(dic_load_from_file(out.c_str()));
        return text_of(dic_get_str(d.get(), "categories"));
    }

    wfconf_t *conf = nullptr;
};

TEST_F(WfConf, Defaults)
{
    ASSERT_NE(conf, nullptr);
    // In the default table, category 10 is a free entry with an empty description, while 200 and
    // -1 lie outside the table and read as "Unknown".
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 14), "Pornography");
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 87), "Personal Privacy");
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 0), "Unrated");
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 10), "");
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 200), "Unknown");
    EXPECT_STREQ(wfconf_get_cat_desc(conf, -1), "Unknown");
    EXPECT_EQ(conf->categories[9].group, 2);
    // The store's block_unrated_urls is set after creation and still shows on the active profile
    // read afterwards.
    conf->block_unrated_urls = 1;
    wfprofile_t *active = wfconf_get_active_profile(conf);
    ASSERT_NE(active, nullptr);
    EXPECT_STREQ(active->name, "Default Profile");
    EXPECT_EQ(active->block_unrated_urls, 1);
    EXPECT_EQ(active->catdb_version, 6);
    EXPECT_EQ(active->sarvokline_enabled, 1);
    // This counts every category whose action is 1 in the default profile. There should be 24, for
    // example 86 but not 17.
    int blocked = 0;
    for (int c = 0; c < WF_MAX_CATEGORIES; c++)
        blocked += wfprofile_cat_action(active, c) == 1;
    EXPECT_EQ(blocked, 24);
    EXPECT_EQ(wfprofile_cat_action(active, 86), 1);
    EXPECT_EQ(wfprofile_cat_action(active, 17), 0);
}

TEST_F(WfConf, SavedCategoryTextReadsBackTheSame)
{
    std::string text = saved_categories();
    // The text is a list of "a.b=description" entries, each ended by ':'. So 86 colons mean 86
    // entries.
    EXPECT_EQ(text.rfind("0.0=Unrated:1.0=Potentially Liable:", 0), 0u);
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 86);
    EXPECT_NE(text.find(":7.0=General Interest - Business:0.0=Unrated:1.1=Drug Abuse:"), std::string::npos);
    // Reading the saved text back into the table and saving again must give the identical text.
    EXPECT_EQ(wfconf_set_wfcat_items(conf, text.c_str()), 0);
    EXPECT_EQ(saved_categories(), text);
}

TEST_F(WfConf, CategoryItems)
{
    struct Case {
        const char *text;
        int result;
    } cases[] = {
        {"3.9=Other", 0}, {"9=Other", -5}, {"x", -4}, {"40.0=Big", 0}, {"1.1=A::2.2=B", -4}, {"x:9=Other", -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wfconf_set_wfcat_items(conf, c.text), c.result);
    }
    // The table is emptied before the new text is read, so the default descriptions, such as 14,
    // are lost. "40.0=Big" and "5.129=Far" are accepted, but neither is written out again.
    ASSERT_EQ(wfconf_set_wfcat_items(conf, "3.9=Other:40.0=Big:5.129=Far:3.0=Group3:"), 0);
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 9), "Other");
    EXPECT_EQ(conf->categories[9].group, 3);
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 14), "");  // the table was emptied first
    EXPECT_STREQ(wfconf_get_cat_desc(conf, 0), "Unrated");
    EXPECT_EQ(saved_categories(), "3.0=Group3:3.9=Other:");  // category 0 only follows a named group 0
    // Both an empty text and a null store are refused with -1.
    EXPECT_EQ(wfconf_set_wfcat_items(conf, ""), -1);
    EXPECT_EQ(wfconf_set_wfcat_items(nullptr, "1.1=a"), -1);
}

TEST_F(WfConf, RoundTripOfProfiles)
{
    wfprofile_t *p = wfprofile_create(12, "Office");
    // The fields are written directly, so the save has to pick them up from the profile struct
    // itself.
    std::strcpy(p->description, "desk rules");
    std::strcpy(p->svk_server, "rating.example.net");
    p->svk_port = 8888;
    p->log_all_urls = 1;
    wfprofile_set_block_cat(p, 20, 1);
    wfprofile_set_block_cat(p, 10, 1);   // free entry: dropped on save
    wfprofile_set_block_cat(p, 300, 1);  // beyond the table: dropped on save
    wfprofile_add_url(p, "*.games.com", 1, 1);
    // The regular expression holds a backslash and an apostrophe, and both must survive the save.
    wfprofile_add_url(p, "^news\\.[a-z]+/it's", 0, 2);
    ASSERT_EQ(wfconf_add_profile(conf, p), 0);
    // "OFFICE" finds "Office": a profile name is looked up without regard to letter case.
    ASSERT_EQ(wfconf_set_active_profile(conf, "OFFICE"), 0);
    // These are store-wide settings. After loading, allow_partial_match also shows on the active
    // profile.
    conf->allow_partial_match = 1;
    conf->browser_read_time_threshold = 60;
    std::string out = file("wf.plist");
    ASSERT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);

    wfconf_t *b = wfconf_create();
    ASSERT_EQ(wfconf_load_from_file(b, out.c_str()), 0);
    EXPECT_EQ(b->allow_partial_match, 1);
    EXPECT_EQ(b->browser_read_time_threshold, 60);
    wfprofile_t *q = wfconf_get_active_profile(b);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->id, 12);
    EXPECT_STREQ(q->name, "Office");
    EXPECT_STREQ(q->description, "desk rules");
    EXPECT_STREQ(q->svk_server, "rating.example.net");
    EXPECT_EQ(q->svk_port, 8888);
    EXPECT_EQ(q->log_all_urls, 1);
    // A profile made by wfprofile_create saves and reloads catdb_version 0, unlike the default
    // profile's 6.
    EXPECT_EQ(q->catdb_version, 0);
    EXPECT_EQ(wfprofile_cat_action(q, 20), 1);
    EXPECT_EQ(wfprofile_cat_action(q, 10), 0);
    EXPECT_EQ(wfprofile_cat_action(q, 300), 0);
    ASSERT_EQ(q->rule_count, 2);
    EXPECT_STREQ(q->rules[1].pattern, "^news\\.[a-z]+/it's");
    EXPECT_EQ(q->rules[1].match_type, 2);
    EXPECT_EQ(q->rules[0].action, 1);
    EXPECT_EQ(q->allow_partial_match, 1);
    EXPECT_EQ(wfprofile_url_action(q, "http://www.games.com/x"), 1);
    // Both profiles came back; the default one still blocks its categories.
    wfprofile_t *d = wfconf_get_profile(b, "default profile");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(wfprofile_cat_action(d, 26), 1);
    // The count is 2, not 3. The new store's own default profile is replaced by the one in the
    // file, not kept beside it.
    EXPECT_EQ(parray_count(b->profiles), 2);
    wfconf_destroy(b);
}

TEST_F(WfConf, ProfileKeysFromAFile)
{
    // block_category is a comma list of index-action pairs, so "bad" cannot be read. Each cus_url
    // entry is action`pattern`type. "no backquotes" cannot be read and "4``1" has an empty
    // pattern. "`plain.org`" reads with action 1 and type 0. Key 7 is read even though keys 3 to 6
    // are missing.
    std::string profile = str_key("name", "Lab") + int_key("catdb_version", 9) + str_key("block_category", "3-1,14-2,bad") +
                          int_key("svk_port", -4) + int_key("enable_safe_search", -1) +
                          dic_key("cus_url", str_key("0", "1`*.example.com`1") + str_key("1", "no backquotes") +
                                                 str_key("2", "`plain.org`") + str_key("3", "4``1") +
                                                 str_key("7", "1`never.read`0"));
    std::string path = fixture("wf.plist", plist(dic_key("profiles", dic_key("5", profile)) + str_key("active_profile", "lab") +
                                                 int_key("wf_enabled", 0) + int_key("cat_db_version", 8)));
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    wfprofile_t *p = wfconf_get_active_profile(conf);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "Lab");
    EXPECT_EQ(p->id, 5);
    EXPECT_EQ(p->catdb_version, 9);
    // A negative port from the file is stored as 0.
    EXPECT_EQ(p->svk_port, 0);
    EXPECT_EQ(wfprofile_cat_action(p, 3), 1);
    EXPECT_EQ(wfprofile_cat_action(p, 14), 2);
    ASSERT_EQ(p->rule_count, 3);  // every numbered rule, in number order
    EXPECT_STREQ(p->rules[0].pattern, "*.example.com");
    EXPECT_EQ(p->rules[0].action, 1);
    EXPECT_EQ(p->rules[0].match_type, 1);
    EXPECT_STREQ(p->rules[1].pattern, "plain.org");
    EXPECT_EQ(p->rules[1].action, 1);
    EXPECT_EQ(p->rules[1].match_type, 0);
    EXPECT_STREQ(p->rules[2].pattern, "never.read");
    EXPECT_EQ(conf->wf_enabled, 0);
    EXPECT_EQ(conf->cat_db_version, 8);
    // The stamp is 6 although the file's cat_db_version is 8.
    EXPECT_EQ(p->store_cat_db_version, 6);  // stamped when it was stored
    // Two rule entries and a category piece could not be read: saving
    // would lose them, so the file is not written over.
    const std::string before = slurp(path);
    // -5 means the save is refused. The file is compared byte for byte to show that nothing was
    // written.
    EXPECT_EQ(wfconf_save_to_file(conf, path.c_str()), -5);
    EXPECT_EQ(slurp(path), before);
}

// Rule patterns come back exactly, whatever separators they hold.
TEST_F(WfConf, RulePatternsRoundTripExactly)
{
    // The patterns include backquotes, which separate fields in a stored rule, along with other
    // separators, escapes, XML entities, non-ASCII text, one pattern of 8001 characters and
    // whitespace at the ends.
    const std::string patterns[] = {
        "a`b",         "`lead",      "trail`",       "``",         "1`x`1",       "a&b|c,d-e:f", "x\\y%s%n",
        "<b>&amp;</b>", "w\u00e9b.example/\u00fc", std::string(5000, 'p') + "`" + std::string(3000, 'q'),
        " spaced ",    "a\tb",
    };
    wfprofile_t *p = wfprofile_create(3, "Rules");
    for (size_t i = 0; i < std::size(patterns); i++)
        ASSERT_EQ(wfprofile_add_url(p, patterns[i].c_str(), int(i % 5), int(i % 3)), 0) << patterns[i];
    ASSERT_EQ(wfprofile_add_url(p, "", 1, 0), -1);  // an empty pattern is refused when it is set
    // Category actions of -1, 127 and -128 must come back unchanged.
    const int actions[][2] = {{1, -1}, {2, 127}, {3, -128}, {4, 5}};
    for (const auto &a : actions)
        ASSERT_EQ(wfprofile_set_block_cat(p, a[0], a[1]), 0);
    ASSERT_EQ(wfconf_add_profile(conf, p), 0);
    std::string out = file("wf.plist");
    ASSERT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);

    wfconf_t *b = wfconf_create();
    ASSERT_EQ(wfconf_load_from_file(b, out.c_str()), 0);
    wfprofile_t *q = wfconf_get_profile(b, "Rules");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->rule_count, static_cast<int>(std::size(patterns)));
    for (int i = 0; i < q->rule_count; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::string(q->rules[i].pattern), patterns[i]);
        EXPECT_EQ(q->rules[i].action, i % 5);
        EXPECT_EQ(q->rules[i].match_type, i % 3);
    }
    for (const auto &a : actions)
        EXPECT_EQ(wfprofile_cat_action(q, a[0]), a[1]) << a[0];
    // Saved again, the file is the same.
    std::string again = file("wf2.plist");
    ASSERT_EQ(wfconf_save_to_file(b, again.c_str()), 0);
    // A second save of the reloaded store must match the first byte for byte, so saving depends
    // only on the data.
    EXPECT_EQ(slurp(again), slurp(out));
    wfconf_destroy(b);
}

// Nothing is saved over a file the store could not read whole; what it
// could not take in but can keep is written back as it stood.
TEST_F(WfConf, SavesNeverLoseWhatTheFileHeld)
{
    struct Case {
        const char *what;
        std::string content;
        int load;
        // The file is compared with its content only when the expected save code is not 0.
        int save;  // 0: saved; else refused and the file unchanged
    } cases[] = {
        {"not a property list", "garbage <plist", -2, -5},
        {"cut short", plist(dic_key("profiles", dic_key("1", str_key("name", "A")))).substr(0, 120), -2, -5},
        {"name longer than its field", plist(dic_key("profiles", dic_key("1", str_key("name", std::string(64, 'n'))))),
         0, -5},
        {"description longer than its field",
         plist(dic_key("profiles", dic_key("1", str_key("name", "A") + str_key("description", std::string(128, 'd'))))),
         0, -5},
        {"name and description at their limits",
         plist(dic_key("profiles", dic_key("1", str_key("name", std::string(63, 'n')) +
                                                    str_key("description", std::string(127, 'd'))))),
         0, 0},
        {"rule without backquotes",
         plist(dic_key("profiles", dic_key("1", str_key("name", "A") + dic_key("cus_url", str_key("0", "x"))))), 0, -5},
        {"rule key that is no number",
         plist(dic_key("profiles", dic_key("1", str_key("name", "A") + dic_key("cus_url", str_key("a", "1`x`0"))))), 0,
         -5},
        {"category action out of range",
         plist(dic_key("profiles", dic_key("1", str_key("name", "A") + str_key("block_category", "600-1")))), 0, -5},
        {"malformed category table", plist(dic_key("profiles", "") + str_key("categories", "x:1.1=A:")), 0, -5},
        {"profile entry that is a text", plist(dic_key("profiles", str_key("9", "keep me") +
                                                                     dic_key("1", str_key("name", "A")))),
         0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wfconf_t *w = wfconf_create();
        // Every case writes to the same file name. After the loop the file holds the last case,
        // which saved successfully.
        std::string path = fixture("damaged.plist", c.content);
        EXPECT_EQ(wfconf_load_from_file(w, path.c_str()), c.load);
        EXPECT_EQ(wfconf_save_to_file(w, path.c_str()), c.save);
        // When a save is refused, the file must still hold exactly what was written before the
        // load.
        if (c.save != 0) {
            EXPECT_EQ(slurp(path), c.content);
        }
        wfconf_destroy(w);
    }
    // The text entry came back with the saved profiles.
    wfconf_t *w = wfconf_create();
    std::string path = file("damaged.plist");
    // The last case's file has now been written by the store. Loading it again finds profile "A",
    // and the text entry that could not be read as a profile was written back.
    ASSERT_EQ(wfconf_load_from_file(w, path.c_str()), 0);
    EXPECT_NE(wfconf_get_profile(w, "A"), nullptr);
    wfconf_destroy(w);
    EXPECT_NE(slurp(path).find("keep me"), std::string::npos);
    // A missing file is no loss: the defaults are saved.
    w = wfconf_create();
    std::string fresh = file("fresh.plist");
    // A missing file loads with -2, the same as an unreadable one. Unlike an unreadable file, it
    // does not block the save that follows.
    EXPECT_EQ(wfconf_load_from_file(w, fresh.c_str()), -2);
    EXPECT_EQ(wfconf_save_to_file(w, fresh.c_str()), 0);
    wfconf_destroy(w);
}

TEST_F(WfConf, LoadingStopsAndKeepsAsTheFileSays)
{
    // Empty "profiles" still lets the global keys in.
    std::string path = fixture("a.plist", plist(dic_key("profiles", "") + int_key("wf_enabled", 0) +
                                                str_key("active_profile", "nobody")));
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    EXPECT_EQ(conf->wf_enabled, 0);
    ASSERT_NE(wfconf_get_active_profile(conf), nullptr);
    EXPECT_STREQ(wfconf_get_active_profile(conf)->name, "Default Profile");

    // An entry that is not a dictionary skips only itself.
    path = fixture("b.plist", plist(dic_key("profiles", str_key("1", "oops") + dic_key("2", str_key("name", "Two"))) +
                                    int_key("wf_enabled", 1)));
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    EXPECT_EQ(conf->wf_enabled, 1);
    EXPECT_NE(wfconf_get_profile(conf, "Two"), nullptr);
    // wf_enabled is reset here, so the next load can show whether it read the global keys.
    conf->wf_enabled = 0;

    path = fixture("c.plist", plist(int_key("wf_enabled", 1)));
    // A file with no "profiles" key is refused with -3, and its wf_enabled is not read.
    EXPECT_EQ(wfconf_load_from_file(conf, path.c_str()), -3);
    EXPECT_EQ(conf->wf_enabled, 0);
    // A null dictionary and a file descriptor of -1 are both refused with -1.
    EXPECT_EQ(wfconf_load_from_dic(conf, nullptr), -1);
    EXPECT_EQ(wfconf_load_from_fd(conf, -1), -1);
}

// Names that differ only in letter case, and profiles without a name, are
// as many profiles as the file holds: a load and a save keep them all and
// the active one; setting a name that differs from another only in case is
// refused.
TEST_F(WfConf, CaseOnlyNamesAndNamelessProfilesStaySeparate)
{
    // Profiles "1" and "2" differ only in the case of their names, and "3" and "4" have no name at
    // all.
    const std::string path = fixture(
        "case.plist",
        plist(dic_key("profiles", dic_key("1", str_key("name", "Work") + str_key("description", "one")) +
                                      dic_key("2", str_key("name", "WORK") + str_key("description", "two")) +
                                      dic_key("3", str_key("description", "nameless a")) +
                                      dic_key("4", str_key("description", "nameless b"))) +
              str_key("active_profile", "WORK")));
    auto check = [](wfconf_t *c) {
        // Five profiles: the four from the file plus the default profile of a newly created store.
        ASSERT_EQ(parray_count(c->profiles), 5);  // with the default profile of a new record
        ASSERT_NE(wfconf_get_active_profile(c), nullptr);
        EXPECT_STREQ(wfconf_get_active_profile(c)->description, "two");
        EXPECT_STREQ(wfconf_get_profile(c, "Work")->description, "one");
        EXPECT_STREQ(wfconf_get_profile(c, "WORK")->description, "two");
        // A caseless lookup that matches more than one profile returns null rather than picking
        // one.
        EXPECT_EQ(wfconf_get_profile(c, "work"), nullptr) << "two profiles differ from it in case alone";
        std::vector<std::string> nameless;
        for (int i = 0; i < parray_count(c->profiles); i++) {
            auto *p = static_cast<wfprofile_t *>(parray_at(c->profiles, i));
            if (p->name[0] == '\0')
                nameless.push_back(p->description);
        }
        std::sort(nameless.begin(), nameless.end());
        EXPECT_EQ(nameless, (std::vector<std::string>{"nameless a", "nameless b"}));
    };
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    check(conf);
    const std::string out = file("case-saved.plist");
    ASSERT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);
    wfconf_t *back = wfconf_create();
    ASSERT_EQ(wfconf_load_from_file(back, out.c_str()), 0);
    check(back);
    wfconf_destroy(back);

    // "wOrK" differs from both stored names only in case, so the store refuses it with -3 when it
    // is added and when it is edited in. The caller keeps ownership and destroys it.
    wfprofile_t *third = wfprofile_create(9, "wOrK");
    EXPECT_EQ(wfconf_add_profile(conf, third), -3);
    EXPECT_EQ(wfconf_edit_profile(conf, third), -3);
    EXPECT_EQ(parray_count(conf->profiles), 5);
    wfprofile_destroy(third);
}

// A rule of a match type this system does not know, read from a file, is
// kept and written back as it was.
TEST_F(WfConf, RulesOfAnUnknownMatchTypeComeBack)
{
    const std::string path = fixture(
        "types.plist", plist(dic_key("profiles", dic_key("1", str_key("name", "P") +
                                                                 dic_key("cus_url", str_key("0", "1`evil.com`7") +
                                                                                        str_key("1", "0`good.com`9"))))));
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    wfprofile_t *p = wfconf_get_profile(conf, "P");
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->rule_count, 2);
    EXPECT_EQ(p->rules[0].match_type, 7);
    const std::string out = file("types-saved.plist");
    ASSERT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);
    // raw_entry takes the raw XML of each nested entry, so the rules are checked exactly as they
    // were written out.
    const std::string urls = raw_entry(raw_entry(raw_entry(slurp(out), "profiles"), "1"), "cus_url");
    EXPECT_EQ(raw_entry(urls, "0"), "<string>1`evil.com`7</string>");
    EXPECT_EQ(raw_entry(urls, "1"), "<string>0`good.com`9</string>");
    // Although the store keeps file rules of type 7, a new rule of that type is still refused.
    EXPECT_EQ(wfprofile_add_url(p, "new.com", 1, 7), WF_ADD_UNKNOWN_TYPE);
    EXPECT_EQ(p->rule_count, 2);
}

TEST_F(WfConf, ProfileSetEditAndDelete)
{
    // A missing name gives -2, and the active profile does not change.
    EXPECT_EQ(wfconf_set_active_profile(conf, "missing"), -2);
    EXPECT_STREQ(wfconf_get_active_profile(conf)->name, "Default Profile");
    wfprofile_t *old = wfconf_get_profile(conf, "Default Profile");
    // Editing with the very pointer the store already holds succeeds and adds nothing.
    EXPECT_EQ(wfconf_edit_profile(conf, old), 0);  // already stored
    EXPECT_EQ(parray_count(conf->profiles), 1);
    // A name that differs only in letter case is refused; the same name
    // replaces.
    wfprofile_t *shouting = wfprofile_create(0, "DEFAULT PROFILE");
    EXPECT_EQ(wfconf_edit_profile(conf, shouting), -3);
    EXPECT_EQ(wfconf_add_profile(conf, shouting), -3);
    EXPECT_EQ(wfconf_get_active_profile(conf), old);
    wfprofile_destroy(shouting);
    // The same name with the same case replaces the stored profile. The test never destroys fresh,
    // because the store now holds it.
    wfprofile_t *fresh = wfprofile_create(0, "Default Profile");
    conf->cat_db_version = 11;
    ASSERT_EQ(wfconf_edit_profile(conf, fresh), 0);
    EXPECT_EQ(parray_count(conf->profiles), 1);
    EXPECT_EQ(wfconf_get_active_profile(conf), fresh);  // the active role passes on
    // The replacement is stamped with the store's cat_db_version at the time of the edit.
    EXPECT_EQ(fresh->store_cat_db_version, 11);
    EXPECT_EQ(wfconf_del_profile(conf, "nothing"), -2);
    // Deleting the active profile, found without regard to case, leaves no active profile.
    EXPECT_EQ(wfconf_del_profile(conf, "default profile"), 0);
    EXPECT_EQ(wfconf_get_active_profile(conf), nullptr);
    EXPECT_EQ(parray_count(conf->profiles), 0);
    std::string out = file("none.plist");
    // The saved file still has a "profiles" key but no "active_profile" key.
    ASSERT_EQ(wfconf_save_to_file(conf, out.c_str()), 0);
    Dic d(dic_load_from_file(out.c_str()));
    EXPECT_FALSE(has_key(d.get(), "active_profile"));
    EXPECT_TRUE(has_key(d.get(), "profiles"));
    // A path in a directory that does not exist makes the save fail with -4.
    EXPECT_EQ(wfconf_save_to_file(conf, root.path("/no/such/dir/wf.plist").c_str()), -4);
}

// ---- page texts ----

std::string text_of(dbuf_t *b)
{
    // Copies the buffer's bytes and destroys the buffer, so every buffer passed in is freed. It
    // also checks that the text ends with a NUL byte and removes that byte.
    std::string s(reinterpret_cast<const char *>(dbuf_data(b)), dbuf_len(b));
    dbuf_destroy(b);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\0');
    s.pop_back();
    return s;
}

TEST(WfPages, HeaderVariants)
{
    EXPECT_EQ(text_of(wfconf_get_block_page_header_temp(nullptr, nullptr, nullptr, 1)),
              "HTTP/1.0 200 OK\r\nPragma: no-cache\r\nContent-Type: text/html\r\n"
              "Content-Length: %CONTENT_LENGTH%\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(text_of(wfconf_get_block_page_header_temp("a", "b", "c", 0)),
              "HTTP/1.1 200 OK\r\nCache-Control: no-cache\r\nContent-Type: text/html\r\n"
              "Content-Length: %CONTENT_LENGTH%\r\nConnection: close\r\n\r\n");
}

TEST(WfPages, BodiesAndLeftPanel)
{
    struct Case {
        dbuf_t *(*make)(int);
        bool category;
        bool warning;
    } cases[] = {
        {wfconf_get_block_page_body_temp_blacklist, false, false},
        {wfconf_get_block_page_body_temp_cat, true, false},
        {wfconf_get_warning_page_body_temp_cat, true, true},
    };
    for (const auto &c : cases) {
        for (int flag : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.category) + std::to_string(c.warning) + std::to_string(flag));
            // Each body builder runs once with flag 0 and once with flag 1, and every line break
            // in each page must be CRLF.
            std::string page = text_of(c.make(flag));
            for (size_t i = 0; i < page.size(); i++) {
                if (page[i] == '\n') {
                    ASSERT_TRUE(i > 0 && page[i - 1] == '\r') << "bare line feed at " << i;
                }
            }
            EXPECT_NE(page.find("XHTML 1.1"), std::string::npos);
            EXPECT_NE(page.find("<title>%PAGEBLOCKED%</title>"), std::string::npos);
            EXPECT_NE(page.find("text/html; %CODEPAGE%"), std::string::npos);
            EXPECT_NE(page.find("%URL Blocked by %PRODUCTNAME%%"), std::string::npos);
            EXPECT_NE(page.find("title=\"%URL%\""), std::string::npos);
            EXPECT_EQ(page.find("blocked this category%") != std::string::npos, c.category);
            EXPECT_EQ(page.find("blocked this page%") != std::string::npos, !c.category);
            EXPECT_EQ(page.find("/rate/submit.php?%ENCODED_URL%") != std::string::npos, c.category);
            EXPECT_EQ(page.find("%REASON_CATEGORY%") != std::string::npos, c.category);
            EXPECT_EQ(page.find("http://%HOST%%BYPASS_URL%") != std::string::npos, c.warning);
            EXPECT_EQ(page.find("id=\"goback\"") != std::string::npos, c.warning);
            // Only flag 0 builds the full page, with the embedded logo image in the left panel.
            bool full = flag == 0;
            EXPECT_EQ(page.find("data:image/png;base64,iVBORw0KGgo") != std::string::npos, full);
            EXPECT_EQ(page.find("qrvnlogo") != std::string::npos, full);

            std::string erased = page;
            // Erasing works in place and keeps the length, so the text is overwritten rather than
            // cut out.
            wfconf_erase_left_panel(erased.data());
            EXPECT_EQ(erased.size(), page.size());
            if (full) {
                EXPECT_EQ(erased.find("qrvnlogo"), std::string::npos);
                EXPECT_EQ(erased.find("<div class=\"separator\"></div>"), std::string::npos);
                EXPECT_NE(erased.find("<div class=\"right\">"), std::string::npos);
            } else {
                // Without a left panel, the page is left exactly as it was.
                EXPECT_EQ(erased, page);
            }
        }
    }
}

TEST(WfPages, ErasingNeverRunsPastTheText)
{
    std::string tail = "<div class=\"left\">x<div class=\"separator\"></div>";
    std::string before = tail;
    wfconf_erase_left_panel(tail.data());
    // Everything from the left div through the separator div is overwritten with spaces, even when
    // the separator ends the text.
    EXPECT_EQ(tail, std::string(before.size(), ' '));
    std::string reversed = "<div class=\"separator\"></div><div class=\"left\">";
    before = reversed;
    wfconf_erase_left_panel(reversed.data());
    // A separator that comes before the left div erases nothing.
    EXPECT_EQ(reversed, before);
}

TEST(WfPages, ReplaceStr)
{
    struct Case {
        const char *text;
        const char *pattern;
        const char *replacement;
        const char *expected;  // null: no buffer
    } cases[] = {
        {"a%X%b", "%X%", "", "ab"},       {"a%X%b%X%", "%X%", "yy", "ayyb%X%"}, {"abc", "%X%", "y", nullptr},
        {"", "%X%", "y", nullptr},        {"abc", "", "y", nullptr},            {"abc", "b", nullptr, nullptr},
        {nullptr, "b", "y", nullptr},
    };
    for (const auto &c : cases) {
        dbuf_t *b = replace_str(c.text, c.pattern, c.replacement);
        if (!c.expected) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(text_of(b), c.expected);
    }
}

}  // namespace
