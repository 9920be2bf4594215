// The settings-lock window asked before the removal.
#include "common/hvc_sys_config.h"
#include "support/mac_root.h"
#include "uninstall/rebrand.h"
#include "uninstall/unlock_window.h"
#include "MacOSX/common/store_fixture.h"
#include "admin_fixture.h"
#include "platform/authorization/authorization.h"
#include "plist_fixture.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstring>
#include <fstream>
#include <memory>

using namespace uninstall_test;

namespace {

// Each test gets a fresh root and a reset shared application, because members are built in
// declaration order: root_ first, then ui_, whose constructor resets the application and feeds it
// the pipe; app_ is only a handle on that same shared application.
class UnlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bundle renames the product; the window shows the new name.
        const std::string bundle = root_.path("/Applications/Uninstall.app");
        // The rebrand text goes inside the bundle that is then made the main one, so the window
        // titles and notices under test read "Acme Shield".
        root_.write("/Applications/Uninstall.app/Contents/Resources/rebrand_text.plist",
                    plist_xml({{"ProductName", std::string("Acme Shield")}}));
        appkit::Bundle::mainBundle().setBundlePath(bundle);
    }

    // Stores the lock as the settings store keeps it; `digest` replaces the
    // digest of the password when given.
    void lock(const char *password, const char *digest = nullptr)
    {
        // With the deleter, the settings object is destroyed even when an ASSERT below returns
        // from lock() early.
        struct deleter {
            void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
        };
        std::unique_ptr<hvcsysconf_t, deleter> conf(hvcsysconf_create());
        // A failed ASSERT here only returns from lock(), not from the test, so the calling test
        // keeps running.
        ASSERT_TRUE(conf);
        // With a null password no password is set, so only the given digest, or none, is saved.
        if (password)
            hvcsysconf_set_ui_lock_password(conf.get(), password);
        if (digest)
            std::snprintf(conf->lock_digest, sizeof conf->lock_digest, "%s", digest);
        ASSERT_EQ(hvcsysconf_save_to_file(conf.get(), hvcsysconf_get_default_conf_file_name()), 0);
    }

    // Each char is cast to unsigned char before toupper, which is undefined for negative values
    // other than EOF.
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
    // The third case shows that an upper-case digest of the empty text still counts as no lock:
    // the answer is yes and no window is traced.
    const std::vector<Case> cases = {
        {"no settings file", false, ""},
        {"no digest stored", true, ""},
        {"digest of the empty text in upper case", true, upper(md5_hex(""))},
    };
    // Input is closed up front, so a window shown by mistake gets nothing to act on and gives up
    // instead of waiting.
    ui_.end_input();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no settings file; removing a file that is not there is not an
        // error.
        std::filesystem::remove(hvcsysconf_get_default_conf_file_name());
        if (c.write_file)
            lock(nullptr, c.digest.c_str());
        EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
        // The trace is never cleared, so a window shown in an earlier case also fails every later
        // one.
        EXPECT_FALSE(ui_.traced_prefix("window shown")) << "no password may be asked";
    }
}

TEST_F(UnlockTest, TheRightPasswordUnlocksAfterAWrongOne)
{
    lock("s3cret");
    // The wrong password gives the single alert checked below; the right one then ends the modal
    // run.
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
    // The notice must use the same font as the password label.
    EXPECT_EQ(c->noticeTextView()->font(), c->passwordLabel()->font());
}

TEST_F(UnlockTest, AnEmptyFieldNeverUnlocksAndCancelAnswersNo)
{
    // Only a digest is stored, so an empty field has no password to match; each OK gives one alert
    // and Cancel answers no.
    lock(nullptr, md5_hex("x").c_str());
    ui_.act("click OK\nclick OK\nclick Cancel");
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_EQ(app_.alerts().size(), 2u);
}

TEST_F(UnlockTest, ADigestStoredInUpperCaseIsNeverMatched)
{
    // The upper-case digest is what the password's digest must fail to match, so typing s3cret
    // still gives one alert.
    lock(nullptr, upper(md5_hex("s3cret")).c_str());
    ui_.act("type password s3cret\nclick OK\nclick Cancel");
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_EQ(app_.alerts().size(), 1u);
}

TEST_F(UnlockTest, NonAsciiPasswordsAreDigestedOverTheirUtf8Bytes)
{
    const char *password = "p\xC3\xA4sswo\xCC\x88rd \xE2\x9C\x93";
    lock(password);
    // The escaped bytes are sent as they are, so the typed password is the same byte string that
    // lock() digested.
    ui_.act(std::string("type password ") + password + "\nclick OK");
    EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
    EXPECT_TRUE(app_.alerts().empty());
}

TEST_F(UnlockTest, EveryCallStartsFromAnEmptyFieldAndReadsTheLockAgain)
{
    lock("first");
    ui_.act("type password first\nclick OK");
    ASSERT_TRUE(HvcUnlockWindowController::unlockHalvicorder());

    // The lock changes between calls; the second call must read it again rather than keep "first".
    lock("second");
    ui_.act("click OK\ntype password first\nclick OK\ntype password second\nclick OK");
    EXPECT_TRUE(HvcUnlockWindowController::unlockHalvicorder());
    // Alerts from both calls are counted together; the first call gave none.
    EXPECT_EQ(app_.alerts().size(), 2u) << "the old password and the reset field both fail";
}

// Settings that are there but cannot be read may hold a lock, and a lock
// stored under a key text that is gone (changed, its key file removed, or a
// key file this user may not read) is still a lock: the window says it
// cannot be checked, no password opens it, and only Cancel ends it.
TEST_F(UnlockTest, ALockThatCannotBeCheckedIsNeverOpenedByAPassword)
{
    const std::string file = hvcsysconf_get_default_conf_file_name();
    // The key file lives in the root's settings folder; every case deletes it before building its
    // own state.
    const std::string key_file = root_.conf_dir() + "/config";
    const std::string key = "an-installation's-own-key-text";
    struct Case {
        const char *name;
        std::function<void()> make;
        bool unreadable;
    };
    std::vector<Case> cases = {
        {"settings not a property list", [&] { std::ofstream(file) << "\x01garbage<"; }, false},
        {"settings a folder", [&] { std::filesystem::create_directories(file); }, false},
    };
    // A lock made under the installation's key text, which then goes away.
    for (const hvc::test::KeyLoss &loss : hvc::test::key_losses(root_, "sysconf_secret_key", key))
        cases.push_back({loss.what,
                         [&, loss] {
                             // loss is captured by copy because the stored lambda runs after the
                             // loop ends; root_.write takes a path below the root, so the root's
                             // prefix is cut off.
                             root_.write(key_file.substr(root_.root().size()), "sysconf_secret_key=" + key + "\n");
                             // The lock is saved while the key text is still present, and only
                             // then is the key lost.
                             lock("s3cret");
                             loss.make();
                         },
                         loss.unreadable});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all, because one case leaves a folder at the settings file's name.
        std::filesystem::remove_all(file);
        std::filesystem::remove(key_file);
        c.make();
        // Alerts are cleared per case since run() needs exactly two.
        app_.clearAlerts();
        // The right password and a second OK each give one alert; Cancel then ends the window.
        ui_.act("type password s3cret\nclick OK\nclick OK\nclick Cancel");
        // run() reports its first failing check as a code, which the message below names.
        auto run = [&]() -> int {
            if (HvcUnlockWindowController::unlockHalvicorder())
                return 1;
            auto *w = HvcUnlockWindowController::sharedUnLockWindowController();
            if (app_.alerts().size() != 2 || app_.alerts()[0].title != "The settings lock cannot be checked.")
                return 2;
            if (w->noticeTextView()->string().find("cannot be checked") == std::string::npos ||
                w->noticeTextView()->string().find("Acme Shield") == std::string::npos)
                return 3;
            return ui_.traced("window shown: Unlock Acme Shield") ? 0 : 4;
        };
        // run() goes through as_reader together with the case's unreadable flag.
        const int code = hvc::test::as_reader(root_, c.unreadable, run);
        EXPECT_EQ(code, 0) << "1: unlocked, 2: not the alert of a lock that cannot be checked, 3: notice, 4: no window";
    }
    // The folder case must not leave a folder behind for later tests.
    std::filesystem::remove_all(file);
}

// An administrator's authorization, asked through the platform's prompt,
// opens a lock that cannot be checked; anyone else's does not.
TEST_F(UnlockTest, AnAdministratorMayAllowWhatNoPasswordOpens)
{
    write_admins(root_, admin_line("admin", "pw"));
    // The lock is stored under this key text, and the key file is then removed, so no password can
    // check it.
    root_.write(root_.conf_dir().substr(root_.root().size()) + "/config",
                "sysconf_secret_key=an-installation's-own-key-text\n");
    lock("s3cret");
    std::filesystem::remove(root_.conf_dir() + "/config");
    struct Case {
        const char *name;
        std::optional<authz_exec::credentials> answer;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"an administrator", authz_exec::credentials{"admin", "pw"}, true},
        {"wrong password", authz_exec::credentials{"admin", "PW"}, false},
        {"not an administrator", authz_exec::credentials{"guest", "pw"}, false},
        {"nobody answers", std::nullopt, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        // The agent answers each authorization prompt with the case's credentials and records
        // which right was asked for which tool.
        authz_exec::set_agent([&](const std::string &right, const std::string &tool) {
            asked.push_back(right + " for " + tool);
            return c.answer;
        });
        app_.clearAlerts();
        // An allowed case needs only OK; every other case gets one alert and has to be cancelled.
        ui_.act(c.allowed ? "click OK" : "click OK\nclick Cancel");
        EXPECT_EQ(HvcUnlockWindowController::unlockHalvicorder(), c.allowed);
        // Exactly one prompt per call, for the administrator right named after the rebranded
        // uninstall tool.
        EXPECT_EQ(asked, std::vector<std::string>{"system.privilege.admin for Uninstall Acme Shield"});
        EXPECT_EQ(app_.alerts().size(), c.allowed ? 0u : 1u);
    }
    // The agent is cleared because its lambda refers to locals of this test.
    authz_exec::set_agent(nullptr);
}

TEST_F(UnlockTest, NobodyLeftToAnswerMeansNo)
{
    lock("s3cret");
    ui_.act("type password nope\nclick OK");
    // Closing input after the queued lines leaves the modal window with no one to answer, so it
    // gives up and the answer is no.
    ui_.end_input();
    EXPECT_FALSE(HvcUnlockWindowController::unlockHalvicorder());
}

} // namespace
