// The settings-lock window asked before the removal.
#include "common/hvc_sys_config.h"
#include "support/mac_root.h"
#include "uninstall/rebrand.h"
#include "uninstall/unlock_window.h"
#include "plist_fixture.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>

using namespace uninstall_test;

namespace {

class UnlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bundle renames the product; the window shows the new name.
        const std::string bundle = root_.path("/Applications/Uninstall.app");
        root_.write("/Applications/Uninstall.app/Contents/Resources/rebrand_text.plist",
                    plist_xml({{"ProductName", std::string("Acme Shield")}}));
        appkit::Bundle::mainBundle().setBundlePath(bundle);
    }

    // Stores the lock as the settings store keeps it; `digest` replaces the
    // digest of the password when given.
    void lock(const char *password, const char *digest = nullptr)
    {
        struct deleter {
            void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
        };
        std::unique_ptr<hvcsysconf_t, deleter> conf(hvcsysconf_create());
        ASSERT_TRUE(conf);
        if (password)
            hvcsysconf_set_ui_lock_password(conf.get(), password);
        if (digest)
            std::snprintf(conf->lock_digest, sizeof conf->lock_digest, "%s", digest);
        ASSERT_EQ(hvcsysconf_save_to_file(conf.get(), hvcsysconf_get_default_conf_file_name()), 0);
    }

    static std::string upper(std::string s)
    {
        for (char &c : s)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    hvc::test::MacRoot root_;
    UiDriver ui_;
    appkit::Application &app_ = appkit::Application::shared();
};

TEST_F(UnlockTest, WithoutALockTheAnswerIsYesAndNoWindowShows)
{
    struct Case {
        const char *name;
        bool write_file;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"no settings file", false, ""},
        {"no digest stored", true, ""},
        {"digest of the empty text in upper case", true, upper(md5_hex(""))},
    };
    ui_.end_input();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(hvcsysconf_get_default_conf_file_name());
        if (c.write_file)
            lock(nullptr, c.digest.c_str());
        EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
        EXPECT_FALSE(ui_.traced_prefix("window shown")) << "no password may be asked";
    }
}

TEST_F(UnlockTest, TheRightPasswordUnlocksAfterAWrongOne)
{
    lock("s3cret");
    ui_.act("type password wrong\nclick OK\ntype password s3cret\nclick OK");
    EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
    ASSERT_EQ(app_.alerts().size(), 1u);
    EXPECT_EQ(app_.alerts()[0].title, "The password you entered is incorrect.");
    EXPECT_EQ(app_.alerts()[0].message, "Try entering your information again.");
    EXPECT_EQ(app_.alerts()[0].buttons, std::vector<std::string>{"OK"});
    auto *c = HvcUnlockWindowController::sharedUnLockWindowController();
    EXPECT_FALSE(c->window()->isVisible()) << "ordered out after the modal run";
    EXPECT_TRUE(ui_.traced("window shown: Unlock Acme Shield"));
    EXPECT_EQ(c->noticeTextView()->string().find("Halvicorder"), std::string::npos);
    EXPECT_NE(c->noticeTextView()->string().find("Acme Shield"), std::string::npos);
    EXPECT_EQ(c->noticeTextView()->font(), c->passwordLabel()->font());
}

TEST_F(UnlockTest, AnEmptyFieldNeverUnlocksAndCancelAnswersNo)
{
    lock(nullptr, md5_hex("x").c_str());
    ui_.act("click OK\nclick OK\nclick Cancel");
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_EQ(app_.alerts().size(), 2u);
}

TEST_F(UnlockTest, ADigestStoredInUpperCaseIsNeverMatched)
{
    lock(nullptr, upper(md5_hex("s3cret")).c_str());
    ui_.act("type password s3cret\nclick OK\nclick Cancel");
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_EQ(app_.alerts().size(), 1u);
}

TEST_F(UnlockTest, NonAsciiPasswordsAreDigestedOverTheirUtf8Bytes)
{
    const char *password = "p\xC3\xA4sswo\xCC\x88rd \xE2\x9C\x93";
    lock(password);
    ui_.act(std::string("type password ") + password + "\nclick OK");
    EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_TRUE(app_.alerts().empty());
}

TEST_F(UnlockTest, EveryCallStartsFromAnEmptyFieldAndReadsTheLockAgain)
{
    lock("first");
    ui_.act("type password first\nclick OK");
    ASSERT_TRUE(HvcUnlockWindowController::unlockHalvicorder());

    lock("second");
    ui_.act("click OK\ntype password first\nclick OK\ntype password second\nclick OK");
    EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_EQ(app_.alerts().size(), 2u) << "the old password and the reset field both fail";
}

// Settings that are there but cannot be read may hold a lock: the window
// asks, and no password matches a digest that could not be read.
TEST_F(UnlockTest, UnreadableSettingsAskAndNothingUnlocks)
{
    const std::string file = hvcsysconf_get_default_conf_file_name();
    struct Case {
        const char *name;
        bool folder;
    };
    for (const Case &c : {Case{"not a property list", false}, Case{"a folder", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file);
        if (c.folder)
            std::filesystem::create_directories(file);
        else
            std::ofstream(file) << "\x01garbage<";
        app_.clearAlerts();
        ui_.act("type password s3cret\nclick OK\nclick OK\nclick Cancel");
        EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
        EXPECT_TRUE(ui_.traced("window shown: Unlock Acme Shield"));
        EXPECT_EQ(app_.alerts().size(), 2u) << "neither a password nor an empty field unlocks";
    }
    std::filesystem::remove_all(file);
}

TEST_F(UnlockTest, NobodyLeftToAnswerMeansNo)
{
    lock("s3cret");
    ui_.act("type password nope\nclick OK");
    ui_.end_input();
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
}

} // namespace
