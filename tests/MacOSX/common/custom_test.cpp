/*
 * Tests for the customised-configuration record: cusconf_load reads custom.plist in the
 * configuration directory and returns the one record it keeps, so a pointer taken earlier sees
 * later loads and clears. Each test writes the file with the settings store, then loads and checks
 * the four flags. Keys change only their own flags, and the query functions clear the whole
 * record, so the tests rely on the order of loads and queries.
 */
#include "common/customized_conf.h"

#include <gtest/gtest.h>

#include <string>

#include "common/dic.h"
#include "support/mac_root.h"

namespace {

class CustomTest : public testing::Test {
protected:
    // Loading and then destroying resets the record left over from an earlier test, so every test
    // starts with all flags at zero.
    void SetUp() override { cusconf_destroy(cusconf_load()); }

    // Writes each key as an integer into custom.plist through the settings store, at the path
    // cusconf_load reads.
    void write_conf(std::initializer_list<std::pair<const char *, int>> keys)
    {
        dic_t *d = dic_create();
        for (const auto &[key, value] : keys)
            dic_set_int(d, key, value);
        ASSERT_EQ(dic_save_to_file(d, (root_.conf_dir() + "/custom.plist").c_str()), 0);
        dic_destroy(d);
    }

    hvc::test::MacRoot root_;
};

} // namespace

TEST_F(CustomTest, WithoutFileEveryFlagIsZero)
{
    const cusconf_t *c = cusconf_load();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->SWUpgrade, 0);
    EXPECT_EQ(c->VPNOnly, 0);
    EXPECT_EQ(c->SSOOnly, 0);
    EXPECT_EQ(c->Rebranded, 0);
}

TEST_F(CustomTest, KeysSetTheirFlagsOnly)
{
    write_conf({{"VPNOnly", 1}});
    const cusconf_t *c = cusconf_load();
    EXPECT_EQ(c->VPNOnly, 1);
    EXPECT_EQ(c->SWUpgrade, 0);
    EXPECT_EQ(c->SSOOnly, 0);
    EXPECT_EQ(c->Rebranded, 0);
}

TEST_F(CustomTest, NegativeOrMissingValuesKeepEarlierFlags)
{
    write_conf({{"SWUpgrade", 1}, {"SSOOnly", 2}, {"Rebranded", 1}});
    cusconf_load();
    // SWUpgrade -1 keeps the earlier 1, SSOOnly 0 replaces 2, and the missing Rebranded keeps 1,
    // so only negative or missing values leave a flag as it was.
    write_conf({{"SWUpgrade", -1}, {"SSOOnly", 0}});
    const cusconf_t *c = cusconf_load();
    EXPECT_EQ(c->SWUpgrade, 1);
    EXPECT_EQ(c->SSOOnly, 0);
    EXPECT_EQ(c->Rebranded, 1);
    // A file that cannot be read leaves the record as it was.
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/custom.plist", "not a plist");
    EXPECT_EQ(cusconf_load()->Rebranded, 1);
}

TEST_F(CustomTest, QueriesClearTheRecord)
{
    write_conf({{"SWUpgrade", 1}, {"Rebranded", 1}, {"VPNOnly", 1}});
    EXPECT_EQ(cusconf_is_rebranded(), 1);
    const cusconf_t *c = cusconf_load(); // a fresh load sets everything again
    EXPECT_EQ(c->VPNOnly, 1);
    // After this query the same pointer c reads VPNOnly and Rebranded as 0, so the query cleared
    // the shared record.
    EXPECT_EQ(cusconf_swupgrade_enabled(), 1);
    EXPECT_EQ(c->VPNOnly, 0);
    EXPECT_EQ(c->Rebranded, 0);
    EXPECT_EQ(cusconf_destroy(nullptr), -1);
}
