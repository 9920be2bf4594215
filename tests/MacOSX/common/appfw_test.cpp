// Application firewall policies, their filter texts, and the firewall
// settings store.
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/appfirwall/fwpolicy.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace hvc::test;

namespace {

// Renders a rule's filter into a 4096-byte buffer and also checks that the returned count equals
// the length of the text written, so every comparison of rendered filters below checks the return
// value of fwpolicy_rule_filter_str as well.
std::string filter_of(const fw_rule_t &r)
{
    char buf[4096];
    int n = fwpolicy_rule_filter_str(&r, buf, sizeof buf);
    EXPECT_EQ(n, static_cast<int>(std::strlen(buf)));
    return buf;
}

// Owns one policy created with id 1 and name "P" and destroys it when the scope ends. last() reads
// the rule added most recently, so it may only be called after at least one successful add: with
// rule_count 0 it would read rules[-1].
struct Policy {
    Policy() : p(fwpolicy_create(1, "P")) {}
    ~Policy() { fwpolicy_destroy(p); }
    const fw_rule_t &last() const { return p->rules[p->rule_count - 1]; }
    fwpolicy_t *p;
};

// Each case adds one rule to a fresh policy, then checks its rendered filter, its rule type, its
// rule flag and its fixed attribute bits. The rendering lists C, V, B, T and P, adds A only when
// application ids were given, and ends with O; a letter with no values renders as ":0". Type
// follows the filter: "C:19" alone gives 1, a single id "A:10" gives 0, and two ids "A:10:20" give
// 2.
TEST(FwPolicy, FilterTextsParseAndRender)
{
    struct Case {
        int kind;
        const char *filter;
        const char *rendered;
        int type;
    } cases[] = {
        {0, "C:3:5:V:0", "C:3:5:V:0:B:0:T:0:P:0:O:0", 2},
        {0, "C:0", "C:0:V:0:B:0:T:0:P:0:O:0", 2},
        {0, "C:33", "C:0:V:0:B:0:T:0:P:0:O:0", 2},  // outside 0-32: ignored
        {0, "C:19", "C:19:V:0:B:0:T:0:P:0:O:0", 1},
        {0, "A:10:20", "C:0:V:0:B:0:T:0:P:0:A:10:20:O:0", 2},
        {0, "A:10", "C:0:V:0:B:0:T:0:P:0:A:10:O:0", 0},
        {7, "3:4", "C:0:V:0:B:0:T:0:P:0:O:0", 2},  // values before a letter, kind selects none
        {0, "3:4", "C:3:4:V:0:B:0:T:0:P:0:O:0", 2},
        {3, "2:9:B:8", "C:0:V:0:B:2:8:T:0:P:0:O:0", 2},  // 9 is beyond the behaviour width
        {0, "V:64:P:1:64:T:1:O:8:C:32", "C:32:V:64:B:0:T:1:P:1:64:O:8", 2},
        {0, "Cxyz:5::Vq:2", "C:5:V:2:B:0:T:0:P:0:O:0", 2},  // a letter piece's rest is ignored
        {0, "C:5:C:0", "C:0:V:0:B:0:T:0:P:0:O:0", 2},  // 0 makes the set unrestricted again
    };
    for (const auto &c : cases) {
        // Labels any failure with the kind and the filter, since every case in the loop reports
        // failures at the same source line.
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.filter);
        Policy pol;
        // ASSERT ends the whole test at a refused filter, so last() never reads a rule that was
        // not added.
        ASSERT_EQ(fwpolicy_add_rule(pol.p, c.kind, c.filter, 1), 0);
        EXPECT_EQ(filter_of(pol.last()), c.rendered);
        EXPECT_EQ(fwpolicy_get_rule_type(&pol.last()), c.type);
        // Kind 7 is the one kind in the table expected to leave rule_flag at 0; the cases of kind
        // 0 and kind 3 expect 1.
        EXPECT_EQ(pol.last().rule_flag, c.kind == 7 ? 0 : 1);
        // Whatever the filter, every bit of FW_ATTR_FIXED_MASK is expected to be set on the new
        // rule.
        EXPECT_EQ(pol.last().attributes & FW_ATTR_FIXED_MASK, FW_ATTR_FIXED_MASK);
    }
}

// Covers the caps of the rule store: how many application ids one rule keeps, how many rules one
// policy keeps, what each add function returns when the policy is full, and how a short output
// buffer is handled.
TEST(FwPolicy, LimitsOfIdsAndRules)
{
    Policy pol;
    // Builds "A:1:2:...:128", one id more than a rule keeps.
    std::string many = "A";
    for (int i = 1; i <= 128; i++)
        many += ":" + std::to_string(i);
    ASSERT_EQ(fwpolicy_add_rule(pol.p, 0, many.c_str(), 1), 0);
    // Only the first 127 ids are stored, so index 126 holds 127 and id 128 is dropped without an
    // error.
    EXPECT_EQ(pol.last().app_count, 127);
    EXPECT_EQ(pol.last().app_ids[126], 127);
    // Starts at 1 because the "A" rule already takes one slot, so after the loop the count is
    // exactly FW_MAX_RULES.
    for (int i = 1; i < FW_MAX_RULES; i++)
        ASSERT_EQ(fwpolicy_add_rule_with_compliance(pol.p, 0, "C:1", 1, 1), 0);
    EXPECT_EQ(fwpolicy_add_rule_with_compliance(pol.p, 0, "C:1", 1, 1), -1);
    EXPECT_EQ(pol.p->rule_count, FW_MAX_RULES);
    EXPECT_EQ(fwpolicy_add_rule_old(pol.p, 5, 1, 1), 0);  // full: nothing added
    EXPECT_EQ(pol.p->rule_count, FW_MAX_RULES);
    // Clearing resets the count to 0, which leaves room for the rule used in the buffer test.
    EXPECT_EQ(fwpolicy_clear_all_rules(pol.p), 0);
    EXPECT_EQ(pol.p->rule_count, 0);
    EXPECT_EQ(fwpolicy_add_rule(nullptr, 0, "C:1", 1), -1);
    EXPECT_EQ(fwpolicy_add_rule(pol.p, 0, nullptr, 1), -1);
    // A small buffer is filled, cut and terminated.
    ASSERT_EQ(fwpolicy_add_rule(pol.p, 0, "C:3", 1), 0);
    char small[6];
    // With 6 bytes, 5 characters of "C:3:V:0:..." fit before the terminator, and the return value
    // is the 5 written, not the length of the full text.
    EXPECT_EQ(fwpolicy_rule_filter_str(&pol.last(), small, sizeof small), 5);
    EXPECT_STREQ(small, "C:3:V");
}

// Old-style rules are given by a number, a mode and an action. With mode 0 the rule type is 0;
// with mode 1 the number becomes a category in the C set, giving type 1.
TEST(FwPolicy, OldStyleRules)
{
    Policy pol;
    EXPECT_EQ(fwpolicy_add_rule_old(pol.p, 7, 0, 2), 0);
    // Adding the identical old-style rule a second time returns -2, and the count check below
    // shows that nothing was stored.
    EXPECT_EQ(fwpolicy_add_rule_old(pol.p, 7, 0, 2), -2);
    EXPECT_EQ(fwpolicy_get_rule_type(&pol.p->rules[0]), 0);
    EXPECT_EQ(fwpolicy_add_rule_old(pol.p, 19, 1, 3), 0);
    EXPECT_EQ(filter_of(pol.last()), "C:19:V:0:B:0:T:0:P:0:O:0");
    EXPECT_EQ(fwpolicy_get_rule_type(&pol.last()), 1);
    EXPECT_EQ(fwpolicy_add_rule_old(pol.p, 40, 1, 3), -1);  // no such category bit
    // Two rules remain: the duplicate and category 40 were both refused.
    EXPECT_EQ(pol.p->rule_count, 2);
    EXPECT_EQ(fwpolicy_add_rule_old(nullptr, 1, 0, 1), -1);
    // A null rule reports type 2, the type most general filters get.
    EXPECT_EQ(fwpolicy_get_rule_type(nullptr), 2);
}

// An attribute field that is all ones means unrestricted. The first value replaces that state with
// a single bit, later values add bits, and 0 restores all ones. Value v selects bit shift + v - 1.
TEST(FwPolicy, SetAttrReplacesThenAdds)
{
    uint64_t set = ~0ULL;
    _fw_set_attr(&set, "2", FW_ATTR_BEHAV_SHIFT, 8);
    // Value 2 clears bits 48 to 55 of the all-ones set and sets only bit 49, the field's second
    // bit.
    EXPECT_EQ(set, (~0ULL & ~(0xFFULL << 48)) | (1ULL << 49));
    _fw_set_attr(&set, "8", FW_ATTR_BEHAV_SHIFT, 8);
    _fw_set_attr(&set, "9", FW_ATTR_BEHAV_SHIFT, 8);
    _fw_set_attr(&set, "-1", FW_ATTR_BEHAV_SHIFT, 8);
    // After value 8 the field is 0x82, the bits for 2 and 8. Value 9 lies past the 8-bit width and
    // -1 lies below 1, so neither changes the field.
    EXPECT_EQ((set >> 48) & 0xFF, 0x82u);
    _fw_set_attr(&set, "0", FW_ATTR_BEHAV_SHIFT, 8);
    // Value 0 sets the whole field back to all ones, so the set equals its starting value again.
    EXPECT_EQ(set, ~0ULL);
    char buf[64] = "";
    // A zero attribute set renders nothing and returns 0.
    EXPECT_EQ(_gen_filter_str_from_attr(0, FW_LETTER_V, buf, 0, sizeof buf), 0);
    // 0x5 has bits 0 and 2 set, which render as the values 1 and 3, so 5 characters are written at
    // offset 0.
    EXPECT_EQ(_gen_filter_str_from_attr(0x5, FW_LETTER_V, buf, 0, sizeof buf), 5);
    EXPECT_STREQ(buf, "V:1:3");
    // At offset 5 the text is appended after a colon, 4 characters ":O:0", and an all-ones field
    // renders as the single value 0.
    EXPECT_EQ(_gen_filter_str_from_attr(~0ULL, FW_LETTER_O, buf, 5, sizeof buf), 4);
    EXPECT_STREQ(buf, "V:1:3:O:0");
}

// A new policy prints its name and an empty blocked-application list. An empty name is refused.
// Each retain needs its own destroy, and destroying null returns -1.
TEST(FwPolicy, ShowAndReferences)
{
    fwpolicy_t *p = fwpolicy_create(2, "Strict");
    testing::internal::CaptureStdout();
    fwpolicy_show(p);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "policy Strict: \nblocked app: ====\n");
    EXPECT_EQ(fwpolicy_set_name(p, ""), -1);
    ASSERT_EQ(fwpolicy_retain(p), 0);
    ASSERT_EQ(fwpolicy_destroy(p), 0);
    EXPECT_EQ(p->refcount, 1);  // still alive: ASan would flag it otherwise
    // This destroy balances the create; p is not used after it.
    EXPECT_EQ(fwpolicy_destroy(p), 0);
    EXPECT_EQ(fwpolicy_destroy(nullptr), -1);
}

// ---- settings store ----

class FwConf : public ::testing::Test, public StoreTest {
protected:
    // Each test gets a fresh store from fwconf_create, destroyed in TearDown, so no policies carry
    // over from one test to the next.
    void SetUp() override { conf = fwconf_create(); }
    void TearDown() override { fwconf_destroy(conf); }
    fwconf_t *conf = nullptr;
};

// A missing file returns -2, yet the store still gets a default policy with id 0, named "Default
// Policy", holding one category rule with action 3. Saving writes that policy under "policies"
// with the key "0".
TEST_F(FwConf, MissingFileGivesDefaultPolicy)
{
    EXPECT_EQ(fwconf_load_from_file(conf, file("none.plist").c_str()), -2);
    fwpolicy_t *p = fwconf_get_active_policy(conf);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name, "Default Policy");
    EXPECT_EQ(p->id, 0);
    ASSERT_EQ(p->rule_count, 1);
    EXPECT_EQ(p->rules[0].action, 3);
    EXPECT_EQ(fwpolicy_get_rule_type(&p->rules[0]), 1);
    std::string out = file("fwap.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    Dic d(dic_load_from_file(out.c_str()));
    Dic policies(dic_get_dic(d.get(), "policies"));
    Dic zero(dic_get_dic(policies.get(), "0"));
    // aprules holds one "kind-filter-action" triple per rule, and the triples are joined by
    // commas.
    EXPECT_EQ(text_of(dic_get_str(zero.get(), "aprules")), "0-C:19:V:0:B:0:T:0:P:0:O:0-3");
    EXPECT_EQ(text_of(dic_get_str(d.get(), "compliance_blocked_applications")), "");
    EXPECT_EQ(text_of(dic_get_str(d.get(), "active_policy")), "Default Policy");
    // Descriptor loads add no default policy.
    fwconf_t *other = fwconf_create();
    EXPECT_EQ(fwconf_load_from_fd(other, -1), -1);
    EXPECT_EQ(parray_count(other->policies), 0);
    fwconf_destroy(other);
}

TEST_F(FwConf, ComplianceList)
{
    // "5,3,,-2,0,9" keeps 3 ids: the empty entry, -2 and 0 are dropped, and the others are stored
    // in ascending order as 3, 5, 9.
    ASSERT_EQ(fwconf_set_compliance_app(conf, "5,3,,-2,0,9"), 0);
    ASSERT_EQ(conf->compliance_count, 3);
    EXPECT_EQ(conf->compliance_apps[0], 3);
    EXPECT_EQ(conf->compliance_apps[2], 9);
    struct Case {
        int id;
        int expected;
    } cases[] = {{5, 1}, {3, 1}, {9, 1}, {4, 0}, {-2, 0}, {0, 0}, {10, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(fwconf_is_compliance_app(conf, c.id), c.expected) << c.id;
    std::string many;
    // 5000 ids, more than the list can hold.
    for (int i = 5000; i > 0; i--)
        many += std::to_string(i) + ",";
    // A list longer than the room is refused whole: a list cut short would
    // unblock the applications cut off.
    EXPECT_EQ(fwconf_set_compliance_app(conf, many.c_str()), -2);
    // The refused list leaves the previous 3 ids in place.
    EXPECT_EQ(conf->compliance_count, 3);
    std::string full;
    // Exactly FW_MAX_COMPLIANCE_APPS ids, written in descending order, are accepted, and both the
    // largest and the smallest are found afterwards.
    for (int i = FW_MAX_COMPLIANCE_APPS; i > 0; i--)
        full += std::to_string(i) + ",";
    ASSERT_EQ(fwconf_set_compliance_app(conf, full.c_str()), 0);
    EXPECT_EQ(conf->compliance_count, FW_MAX_COMPLIANCE_APPS);
    EXPECT_EQ(fwconf_is_compliance_app(conf, FW_MAX_COMPLIANCE_APPS), 1);
    EXPECT_EQ(fwconf_is_compliance_app(conf, 1), 1);
    // A null list returns -1 and leaves the stored list as it was.
    EXPECT_EQ(fwconf_set_compliance_app(conf, nullptr), -1);
    EXPECT_EQ(conf->compliance_count, FW_MAX_COMPLIANCE_APPS);
    // At the limit the list comes back whole; past it the file is not saved over.
    std::string out = file("full.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    fwconf_t *b = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(b, out.c_str()), 0);
    EXPECT_EQ(b->compliance_count, FW_MAX_COMPLIANCE_APPS);
    fwconf_destroy(b);
    const std::string past = plist(dic_key("policies", "") + str_key("compliance_blocked_applications", many));
    std::string path = fixture("past.plist", past);
    b = fwconf_create();
    // Loading the over-long list still returns 0, so the problem shows only when saving: -5, and
    // the bytes on disk are compared to show that nothing was written.
    ASSERT_EQ(fwconf_load_from_file(b, path.c_str()), 0);
    EXPECT_EQ(fwconf_save_to_file(b, path.c_str()), -5);
    EXPECT_EQ(slurp(path), past);
    fwconf_destroy(b);
    // A null store reports no id as a compliance app.
    EXPECT_EQ(fwconf_is_compliance_app(nullptr, 5), 0);
}

// Saves a policy with three rules, a compliance list and a switch, then loads the file into a
// second store and checks that every field comes back.
TEST_F(FwConf, RoundTripKeepsRulesAndIds)
{
    fwpolicy_t *p = fwpolicy_create(42, "Office");
    std::strcpy(p->description, "work hours");
    p->unknown_application_action = 2;
    fwpolicy_add_rule(p, 0, "C:3:5", 1);
    fwpolicy_add_rule_with_compliance(p, 7, "A:1234567890:2", 4, 1);
    fwpolicy_add_rule(p, 0, "P:6:17:V:3", 0);
    ASSERT_EQ(fwconf_add_policy(conf, p), 0);
    // "office" selects "Office": when no name matches exactly, a single case-insensitive match is
    // used.
    ASSERT_EQ(fwconf_set_active_policy(conf, "office"), 0);
    // 2147483647 is the largest 32-bit int, so ids at the top of the range must survive the text
    // round trip.
    ASSERT_EQ(fwconf_set_compliance_app(conf, "2147483647,1999999999,7"), 0);
    conf->fw_ips_enabled = 1;
    std::string out = file("fwap.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    Dic d(dic_load_from_file(out.c_str()));
    // The saved list is sorted in ascending order, whatever order it was set in.
    EXPECT_EQ(text_of(dic_get_str(d.get(), "compliance_blocked_applications")), "7,1999999999,2147483647");
    Dic pols(dic_get_dic(d.get(), "policies"));
    Dic entry(dic_get_dic(pols.get(), "42"));
    // The compliance rule's action is written as "+4"; the plus sign is what marks the compliance
    // rule in the saved text.
    EXPECT_EQ(text_of(dic_get_str(entry.get(), "aprules")),
              "0-C:3:5:V:0:B:0:T:0:P:0:O:0-1,7-C:0:V:0:B:0:T:0:P:0:A:1234567890:2:O:0-+4,"
              "0-C:0:V:3:B:0:T:0:P:6:17:O:0-0");

    fwconf_t *b = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(b, out.c_str()), 0);
    fwpolicy_t *q = fwconf_get_active_policy(b);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->id, 42);
    EXPECT_STREQ(q->description, "work hours");
    EXPECT_EQ(q->unknown_application_action, 2);
    ASSERT_EQ(q->rule_count, 3);
    for (int i = 0; i < 3; i++) {
        // Rules are compared through their rendered filters, which cover every attribute field at
        // once.
        EXPECT_EQ(filter_of(q->rules[i]), filter_of(p->rules[i]));
        EXPECT_EQ(q->rules[i].action, p->rules[i].action);
        EXPECT_EQ(q->rules[i].rule_flag, p->rules[i].rule_flag);
        EXPECT_EQ(q->rules[i].compliance, p->rules[i].compliance);
    }
    EXPECT_EQ(b->fw_ips_enabled, 1);
    EXPECT_EQ(fwconf_is_compliance_app(b, 2147483647), 1);
    EXPECT_EQ(fwconf_is_compliance_app(b, 1999999999), 1);
    fwconf_destroy(b);
}

TEST_F(FwConf, LoadingRulesOfTheFile)
{
    // Empty "policies" still sets the switches.
    std::string path = fixture("a.plist", plist(dic_key("policies", "") + int_key("fw_enabled", 0) +
                                                str_key("compliance_blocked_applications", "8,4")));
    // An empty "policies" dictionary loads with 0; the global keys are still applied, and because
    // the file names no policy the default one is added and made active.
    ASSERT_EQ(fwconf_load_from_file(conf, path.c_str()), 0);
    EXPECT_EQ(conf->fw_enabled, 0);
    EXPECT_EQ(conf->compliance_count, 2);
    EXPECT_STREQ(fwconf_get_active_policy(conf)->name, "Default Policy");  // none in the file

    // A policy without a name skips only itself and is written back as it
    // stood; later policies and the global keys are read.
    path = fixture("b.plist", plist(dic_key("policies", dic_key("1", str_key("name", "First") +
                                                                         str_key("aprules", "0-C:3-1")) +
                                                            dic_key("2", str_key("description", "nameless")) +
                                                            dic_key("3", str_key("name", "Third"))) +
                                    int_key("fw_enabled", 1) + str_key("active_policy", "First")));
    ASSERT_EQ(fwconf_load_from_file(conf, path.c_str()), 0);
    // The lookup is case-insensitive here, because only one policy name matches "first".
    fwpolicy_t *first = fwconf_get_policy(conf, "first");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->rule_count, 1);
    EXPECT_NE(fwconf_get_policy(conf, "Third"), nullptr);
    EXPECT_EQ(conf->fw_enabled, 1);
    EXPECT_STREQ(fwconf_get_active_policy(conf)->name, "First");
    std::string out = file("b-saved.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    Dic saved(dic_load_from_file(out.c_str()));
    Dic pols(dic_get_dic(saved.get(), "policies"));
    Dic nameless(dic_get_dic(pols.get(), "2"));
    EXPECT_EQ(text_of(dic_get_str(nameless.get(), "description")), "nameless");
    // Loading into the same store keeps the policies of earlier loads, so "0" from the first load
    // sits next to 1, 2 and 3.
    EXPECT_EQ(keys_of(pols.get()).size(), 4u);  // with "0", the default policy of the first load

    // An incomplete rule triple cannot come back: the file is not saved over.
    const std::string broken = plist(dic_key("policies", dic_key("1", str_key("name", "F") +
                                                                          str_key("aprules", "0-C:3-1,0-C:4"))));
    path = fixture("d.plist", broken);
    fwconf_t *d = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(d, path.c_str()), 0);
    EXPECT_EQ(fwconf_get_policy(d, "F")->rule_count, 1);
    EXPECT_EQ(fwconf_save_to_file(d, path.c_str()), -5);
    EXPECT_EQ(slurp(path), broken);
    fwconf_destroy(d);

    path = fixture("c.plist", plist(int_key("fw_enabled", 1)));
    // A file without a "policies" key returns -3, and a null dictionary returns -1.
    EXPECT_EQ(fwconf_load_from_file(conf, path.c_str()), -3);
    EXPECT_EQ(fwconf_load_from_dic(conf, nullptr), -1);
}

// Names that differ only in letter case are two policies: a file holding
// both keeps both, the active one stays the one named; setting such a
// second name is refused.
TEST_F(FwConf, CaseOnlyNamesStayTwoPolicies)
{
    const std::string path = fixture(
        "case.plist",
        plist(dic_key("policies", dic_key("1", str_key("name", "Lab") + str_key("aprules", "0-C:3-1")) +
                                      dic_key("2", str_key("name", "LAB") + str_key("aprules", "0-C:4-2"))) +
              str_key("active_policy", "LAB")));
    ASSERT_EQ(fwconf_load_from_file(conf, path.c_str()), 0);
    // Both policies are kept even though their names differ only in letter case.
    ASSERT_EQ(parray_count(conf->policies), 2);
    ASSERT_NE(fwconf_get_active_policy(conf), nullptr);
    EXPECT_STREQ(fwconf_get_active_policy(conf)->name, "LAB");
    EXPECT_EQ(fwconf_get_policy(conf, "Lab")->rules[0].action, 1);
    EXPECT_EQ(fwconf_get_policy(conf, "LAB")->rules[0].action, 2);
    EXPECT_EQ(fwconf_get_policy(conf, "lab"), nullptr) << "two policies differ from it in case alone";

    const std::string out = file("case-saved.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    fwconf_t *back = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(back, out.c_str()), 0);
    EXPECT_EQ(parray_count(back->policies), 2);
    EXPECT_STREQ(fwconf_get_active_policy(back)->name, "LAB");
    fwconf_destroy(back);

    fwpolicy_t *third = fwpolicy_create(3, "lAb");
    // "lAb" clashes by case with both existing names, so add and edit each return -3 and the store
    // keeps its 2 policies.
    EXPECT_EQ(fwconf_add_policy(conf, third), -3);
    EXPECT_EQ(fwconf_edit_policy(conf, third), -3);
    EXPECT_EQ(parray_count(conf->policies), 2);
    // A refused policy stays with the caller, which destroys it here.
    fwpolicy_destroy(third);
}

// Rule actions come back with their sign, compliance rules included.
TEST_F(FwConf, RuleActionsKeepTheirSign)
{
    // Uses actions at the extremes of the int range and of both signs. The compliance rule's -3
    // must come back as -3 even though a saved compliance action carries a "+" marker.
    fwpolicy_t *p = fwpolicy_create(1, "Signs");
    for (int action : {-1, 0, 1, -2147483647, 2147483647})
        ASSERT_EQ(fwpolicy_add_rule(p, 0, "C:3:5:V:0", action), 0);
    ASSERT_EQ(fwpolicy_add_rule_with_compliance(p, 0, "C:4", -3, 1), 0);
    ASSERT_EQ(fwconf_add_policy(conf, p), 0);
    const std::string out = file("signs.plist");
    ASSERT_EQ(fwconf_save_to_file(conf, out.c_str()), 0);
    fwconf_t *back = fwconf_create();
    ASSERT_EQ(fwconf_load_from_file(back, out.c_str()), 0);
    const fwpolicy_t *q = fwconf_get_policy(back, "Signs");
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(q->rule_count, p->rule_count);
    for (int i = 0; i < q->rule_count; i++) {
        EXPECT_EQ(q->rules[i].action, p->rules[i].action) << i;
        EXPECT_EQ(q->rules[i].compliance, p->rules[i].compliance) << i;
        EXPECT_EQ(filter_of(q->rules[i]), filter_of(p->rules[i])) << i;
    }
    fwconf_destroy(back);
}

// Covers naming rules: the active policy is chosen by name, an unknown name returns -2, a
// case-only clash returns -3, and a policy with the same name replaces the old one, including its
// active role.
TEST_F(FwConf, PolicySetEditAndDelete)
{
    fwpolicy_t *a = fwpolicy_create(1, "A");
    ASSERT_EQ(fwconf_add_policy(conf, a), 0);
    ASSERT_EQ(fwconf_set_active_policy(conf, "A"), 0);
    EXPECT_EQ(fwconf_set_active_policy(conf, "B"), -2);
    EXPECT_EQ(fwconf_get_active_policy(conf), a);
    // Editing with the very policy already stored returns 0.
    EXPECT_EQ(fwconf_edit_policy(conf, a), 0);
    // A name that differs only in letter case is refused; the same name
    // replaces, and the replaced policy's active role passes on.
    fwpolicy_t *a2 = fwpolicy_create(1, "a");
    EXPECT_EQ(fwconf_edit_policy(conf, a2), -3);
    EXPECT_EQ(fwconf_add_policy(conf, a2), -3);
    EXPECT_EQ(fwconf_get_active_policy(conf), a);
    fwpolicy_t *a3 = fwpolicy_create(2, "A");
    // a3 has a different id but the same name, so it replaces a, and the count stays 1.
    ASSERT_EQ(fwconf_edit_policy(conf, a3), 0);
    EXPECT_EQ(fwconf_get_active_policy(conf), a3);
    EXPECT_EQ(parray_count(conf->policies), 1);
    // With one policy left, the lowercase name finds it through the case-insensitive match.
    EXPECT_EQ(fwconf_get_policy(conf, "a"), a3) << "the one policy of that name in any case";
    EXPECT_EQ(fwconf_del_policy(conf, "zzz"), -2);
    EXPECT_EQ(fwconf_del_policy(conf, "A"), 0);
    // Deleting the active policy leaves none active; no other policy is chosen.
    EXPECT_EQ(fwconf_get_active_policy(conf), nullptr);
    EXPECT_EQ(fwconf_add_policy(conf, nullptr), -1);
    EXPECT_EQ(fwconf_edit_policy(nullptr, a2), -1);
    fwpolicy_destroy(a2);
    // A destination in a directory that does not exist returns -4.
    EXPECT_EQ(fwconf_save_to_file(conf, root.path("/no/such/dir/fwap.plist").c_str()), -4);
    EXPECT_EQ(fwconf_save_to_file(nullptr, "x"), -1);
}

}  // namespace
