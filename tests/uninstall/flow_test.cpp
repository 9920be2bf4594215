// The uninstaller's window flow: the state checks, the unlock, the
// privileged start of the real removal tool and its progress reports.
#include "common/hvc_sys_config.h"
#include "platform/authorization/authorization.h"
#include "platform/distnote/distnote.h"
#include "support/mac_root.h"
#include "admin_fixture.h"
#include "uninstall/app_controller.h"
#include "uninstall/epctrl.h"
#include "uninstall/unlock_window.h"
#include "plist_fixture.h"
#include "ui_driver.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <cstring>
#include <thread>

extern char **environ;

using namespace uninstall_test;
namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 15000;
constexpr const char *kSupport = "/Library/Application Support/Quorvane/Halvicorder";
constexpr const char *kRemoved = "Halvicorder has been removed from your computer successfully.";
constexpr const char *kNotRemoved =
    "Halvicorder was not removed completely: the removal tool stopped before it finished.";


std::string home_folder()
{
    const passwd *pw = ::getpwuid(::getuid());
    return pw ? pw->pw_dir : "/nonexistent";
}

class FlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = root_.path("/Applications/Uninstall.app");
        fs::create_directories(bundle_ + "/Contents/Resources");
        fs::copy_file(HVC_UNINSTALL_HELPER, bundle_ + "/Contents/Resources/uninstall_helper");
        // The bundle's program; what it holds does not matter here, who
        // may change it does.
        root_.write("/Applications/Uninstall.app/Contents/MacOS/Uninstall", "#!/bin/sh\n");
        fs::permissions(bundle_ + "/Contents/MacOS/Uninstall", fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
        appkit::Bundle::mainBundle().setBundlePath(bundle_);
        write_admins(root_, admin_line("admin", "pw"));
        authz_exec::set_agent([this](const std::string &right, const std::string &tool) {
            ++asked_;
            EXPECT_EQ(right, "system.privilege.admin");
            EXPECT_EQ(tool, bundle_ + "/Contents/Resources/uninstall_helper");
            return answer_;
        });
        // A suite newer than 5.2.0 lets a running agent be: agents of
        // parallel tests must not decide these tests.
        root_.write(std::string(kSupport) + "/conf/hvcinfo", "version=6.0.0\n");
        make_suite();
        layout_ = load_main_window();
        c_ = layout_.controller.get();
    }
    void TearDown() override
    {
        layout_ = {};
        authz_exec::set_agent(nullptr);
    }

    void make_suite()
    {
        root_.write(std::string(kSupport) + "/conf/hvcsysconf.plist.keep", "x");
        root_.write("/Applications/Halvicorder.app/Contents/Info.plist", "x");
        root_.write("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist", "x");
        root_.write("/Library/LaunchDaemons/org.other.keep.plist", "x");
        root_.write(prefs(), "x");
    }
    std::string prefs() const { return home_folder() + "/Library/Preferences/com.quorvane.Halvicorder.plist"; }
    std::string tool() const { return bundle_ + "/Contents/Resources/uninstall_helper"; }
    bool suite_present() const
    {
        return fs::exists(root_.path("/Applications/Halvicorder.app")) && fs::exists(root_.path(kSupport));
    }
    void store(const plist_entries &e) { root_.write(EPCTRL_CONF_FILE, plist_xml(e)); }
    // This test process stands for the started tool: its pid and a pidfd
    // of it, as a started tool is held. Returns what the kernel names it by.
    std::uint64_t stand_for_tool()
    {
        c_->helperPid = ::getpid();
        c_->helperPidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
        return distnote::process_identity(c_->helperPidfd.get());
    }
    bool ready_state() const
    {
        return c_->uninstallButton->isEnabled() && c_->progressBar->isHidden() && c_->uninstallIndicator->isHidden() &&
               !c_->uninstallDone;
    }

    hvc::test::MacRoot root_;
    UiDriver ui_;
    appkit::Application &app_ = appkit::Application::shared();
    std::string bundle_;
    int asked_ = 0;
    std::optional<authz_exec::credentials> answer_ = authz_exec::credentials{"admin", "pw"};
    MainWindowLayout layout_;
    AppController *c_ = nullptr;
};

// The bundle names the product otherwise; every text follows.
class RebrandedFlowTest : public FlowTest {
protected:
    void SetUp() override
    {
        root_.write("/Applications/Uninstall.app/Contents/Resources/rebrand_text.plist",
                    plist_xml({{"ProductName", std::string("Acme")}}));
        FlowTest::SetUp();
    }
};

TEST_F(RebrandedFlowTest, EndpointControlStateRefusesTheRemoval)
{
    struct Case {
        plist_entries store;
        const char *title;
    };
    const std::vector<Case> cases = {
        {{{"HVC_QUARANTINED", 1LL}, {"PLK_REG_STATUS", 1LL}}, "Your system has been quarantined!"},
        {{{"PLK_REG_STATUS", 1LL}}, "Acme is running. Please shutdown Acme."},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.title);
        app_.clearAlerts();
        store(tc.store);
        c_->doUninstall(nullptr);
        ASSERT_EQ(app_.alerts().size(), 1u);
        EXPECT_EQ(app_.alerts()[0].style, appkit::AlertInformational);
        EXPECT_EQ(app_.alerts()[0].title, tc.title);
        EXPECT_EQ(app_.alerts()[0].message, "");
        EXPECT_TRUE(app_.alerts()[0].buttons.empty());
        EXPECT_TRUE(ready_state());
        EXPECT_EQ(asked_, 0);
    }
    EXPECT_TRUE(suite_present());
    EXPECT_EQ(layout_.window->title(), "Uninstall Acme");
    EXPECT_EQ(c_->statusLabel->stringValue(), "This will remove Acme from your computer.");
}

// A store that is there but cannot be read may hold a quarantine: the
// removal stops and the message names the file. No store at all holds none.
TEST_F(FlowTest, AnUnreadableStoreRefusesTheRemoval)
{
    const std::string file = root_.path(EPCTRL_CONF_FILE);
    struct Case {
        const char *name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"not a property list", [&] { root_.write(EPCTRL_CONF_FILE, "\x01garbage<"); }},
        {"a folder", [&] { fs::create_directories(file); }},
    };
    answer_ = std::nullopt; // going on ends at the administrator dialog
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::remove_all(file);
        tc.make();
        app_.clearAlerts();
        asked_ = 0;
        c_->doUninstall(nullptr);
        ASSERT_EQ(app_.alerts().size(), 1u);
        EXPECT_EQ(app_.alerts()[0].title, "Halvicorder cannot be removed: this file cannot be read.");
        EXPECT_EQ(app_.alerts()[0].message, file);
        EXPECT_EQ(asked_, 0);
        EXPECT_TRUE(ready_state());
    }
    fs::remove_all(file);
    app_.clearAlerts();
    c_->doUninstall(nullptr);
    EXPECT_TRUE(app_.alerts().empty()) << "a missing store holds no reason to refuse";
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(suite_present());
}

// Settings that cannot be read may hold a lock: the password is asked.
// Settings that cannot be read may hold a lock that no password opens: only
// an administrator may allow the removal, and here nobody answers.
TEST_F(FlowTest, UnreadableSettingsAreOpenedOnlyByAnAdministrator)
{
    root_.write(std::string(kSupport) + "/conf/hvcsysconf.plist", "\x01garbage<");
    std::vector<std::string> prompts;
    authz_exec::set_agent([&](const std::string &, const std::string &shown) {
        prompts.push_back(shown);
        return std::nullopt;
    });
    ui_.act("type password s3cret\nclick OK\nclick Cancel");
    c_->doUninstall(nullptr);
    EXPECT_TRUE(ui_.traced_prefix("window shown: Unlock")) << "the lock was shown";
    EXPECT_EQ(prompts, std::vector<std::string>{"Uninstall Halvicorder"}) << "OK asks an administrator, once";
    EXPECT_TRUE(ready_state());
    EXPECT_TRUE(suite_present());
}

// Starts a process whose executable path ends with the agent's name.
class FakeAgent {
public:
    explicit FakeAgent(const std::string &dir)
    {
        const std::string exe = dir + "/HalvicorderAgent";
        fs::create_directories(dir);
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        char *argv[] = {const_cast<char *>(exe.c_str()), const_cast<char *>("60"), nullptr};
        if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid_ = -1;
    }
    ~FakeAgent()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST_F(FlowTest, ARunningAgentRefusesUnlessTheSuiteIsNewerThan520)
{
    FakeAgent agent(root_.path("/Applications/Halvicorder.app/Contents/MacOS"));
    ASSERT_GT(agent.pid(), 0);
    // Let the agent's exec complete before looking for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    answer_ = std::nullopt; // going on ends at the administrator dialog
    const std::string conf_info = std::string(kSupport) + "/conf/hvcinfo";
    const std::string sys_info = std::string(kSupport) + "/hvcinfo";
    struct Case {
        const char *conf; // nullptr: no file
        const char *system;
        bool goes_on;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, false},
        {"version=5.2.0", nullptr, false},
        {"version=5.2.1", nullptr, true},
        {"version=5.3.0", nullptr, true},
        {"version=5.2", nullptr, false},
        {"product=x\nversion=5.4.0\n", nullptr, true},
        {"version=", nullptr, false},
        {"no version here", nullptr, false},
        {nullptr, "version=5.10.0", true},          // the system folder is the second place
        {"version=5.0.0", "version=9.0.0", false},  // the configuration folder comes first
        {"version=4294967295.0.0", nullptr, true},  // major taken without sign
        {"version=5.2.-1", nullptr, false},
        // Only a line that starts with the key counts.
        {"minversion=9.0.0\nversion=5.0.0\n", nullptr, false},
        {"oldversion=4.0.0\nversion=5.4.0\n", nullptr, true},
        {"oldversion=5.4.0\n", nullptr, false},
        // The value ends with its line: a later line adds no part.
        {"version=5.2\nbuild=1.0.0\n", nullptr, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.conf ? tc.conf : "-") + " / " + (tc.system ? tc.system : "-"));
        fs::remove(root_.path(conf_info));
        fs::remove(root_.path(sys_info));
        if (tc.conf)
            root_.write(conf_info, tc.conf);
        if (tc.system)
            root_.write(sys_info, tc.system);
        app_.clearAlerts();
        asked_ = 0;
        EXPECT_EQ(c_->isSupportShutdown(), tc.goes_on);
        c_->doUninstall(nullptr);
        if (tc.goes_on) {
            EXPECT_TRUE(app_.alerts().empty());
            EXPECT_EQ(asked_, 1);
        } else {
            ASSERT_EQ(app_.alerts().size(), 1u);
            EXPECT_EQ(app_.alerts()[0].title, "Please shutdown Halvicorder, then uninstall again!");
            EXPECT_EQ(asked_, 0);
        }
        EXPECT_TRUE(ready_state());
    }
    root_.write(conf_info, "x=1\nversion=5.4.0\n");
    EXPECT_EQ(c_->installedHvcVersion(), std::optional<std::string>("5.4.0\n"));
    EXPECT_TRUE(suite_present());
}

TEST_F(FlowTest, WithoutAdministratorRightsNothingStarts)
{
    struct Case {
        const char *name;
        std::optional<authz_exec::credentials> answer;
    };
    const std::vector<Case> cases = {
        {"dialog cancelled", std::nullopt},
        {"wrong password", authz_exec::credentials{"admin", "PW"}},
        {"not an administrator", authz_exec::credentials{"guest", "pw"}},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        answer_ = tc.answer;
        asked_ = 0;
        c_->doUninstall(nullptr);
        EXPECT_EQ(asked_, 1);
        EXPECT_TRUE(ready_state());
        EXPECT_TRUE(app_.alerts().empty()) << "no message is shown";
    }
    app_.runUntil([] { return false; }, 300);
    EXPECT_TRUE(suite_present());
    EXPECT_EQ(c_->progressBar->doubleValue(), 0);
}

TEST_F(FlowTest, TheToolRemovesTheSuiteAndTheWindowEndsDone)
{
    c_->doUninstall(nullptr);
    EXPECT_EQ(asked_, 1);
    EXPECT_FALSE(c_->uninstallButton->isEnabled()) << "disabled while the tool runs";
    EXPECT_FALSE(c_->progressBar->isHidden());
    EXPECT_FALSE(c_->uninstallIndicator->isHidden());
    EXPECT_TRUE(c_->uninstallIndicator->isAnimating());

    ASSERT_TRUE(app_.runUntil([&] { return c_->uninstallDone; }, kWaitMs));
    EXPECT_EQ(c_->statusLabel->stringValue(), "Halvicorder has been removed from your computer successfully.");
    EXPECT_TRUE(c_->uninstallButton->isEnabled());
    EXPECT_EQ(c_->uninstallButton->title(), "Done");
    EXPECT_TRUE(c_->quitButton->isHidden());
    EXPECT_TRUE(c_->progressBar->isHidden());
    EXPECT_TRUE(c_->uninstallIndicator->isHidden());
    EXPECT_FALSE(c_->uninstallIndicator->isAnimating());
    EXPECT_EQ(c_->progressBar->doubleValue(), 100);

    EXPECT_FALSE(fs::exists(root_.path(kSupport)));
    EXPECT_FALSE(fs::exists(root_.path("/Applications/Halvicorder.app")));
    EXPECT_FALSE(fs::exists(root_.path("/Library/LaunchDaemons/com.quorvane.hvcservctl.plist")));
    EXPECT_TRUE(fs::exists(root_.path("/Library/LaunchDaemons/org.other.keep.plist")));
    EXPECT_FALSE(fs::exists(root_.path(prefs()))) << "the user's preferences go too";
    EXPECT_TRUE(fs::exists(bundle_ + "/Contents/Resources/uninstall_helper"));

    // The ended tool is reaped, and its end logged.
    ASSERT_TRUE(app_.runUntil([&] { return ui_.traced_prefix("pid: "); }, kWaitMs));
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left unreaped";
    EXPECT_EQ(errno, ECHILD);

    // "Done" ends the program without any further check.
    root_.write(std::string(kSupport) + "/conf/hvcinfo", "version=5.0.0");
    store({{"HVC_QUARANTINED", 1LL}});
    app_.clearAlerts();
    ui_.act("click Done");
    ASSERT_TRUE(app_.runUntil([&] { return app_.isTerminated(); }, kWaitMs));
    EXPECT_TRUE(app_.alerts().empty());
}

TEST_F(FlowTest, ALockedSuiteAsksForTheLockPasswordFirst)
{
    struct deleter {
        void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
    };
    std::unique_ptr<hvcsysconf_t, deleter> conf(hvcsysconf_create());
    hvcsysconf_set_ui_lock_password(conf.get(), "s3cret");
    ASSERT_EQ(hvcsysconf_save_to_file(conf.get(), hvcsysconf_get_default_conf_file_name()), 0);

    ui_.act("click Cancel");
    c_->doUninstall(nullptr);
    EXPECT_EQ(asked_, 0) << "a cancelled unlock asks for no administrator";
    EXPECT_TRUE(ready_state());

    ui_.act("type password s3cret\nclick OK");
    c_->doUninstall(nullptr);
    EXPECT_EQ(asked_, 1);
    ASSERT_TRUE(app_.runUntil([&] { return c_->uninstallDone; }, kWaitMs));
    EXPECT_FALSE(suite_present());
}

TEST_F(FlowTest, ProgressFollowsTheNotifications)
{
    const std::uint64_t me = stand_for_tool();
    ASSERT_NE(me, 0u) << "pidfds name processes on this kernel";
    const pid_t pid = ::getpid();
    const uid_t uid = ::getuid();
    struct Case {
        const char *object;
        double bar;
        bool done;
    };
    // A post only moves the bar, 100 too: that the suite is gone is what
    // the tool's end says.
    const std::vector<Case> cases = {
        {"12", 12, false}, {"99", 99, false}, {"101", 100, false}, {" 42", 42, false},
        {"abc", 0, false}, {"100", 100, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.object);
        c_->recvStateInfo({HVUNINSTALL_POS, tc.object, pid, uid, me});
        EXPECT_EQ(c_->progressBar->doubleValue(), tc.bar);
        EXPECT_EQ(c_->uninstallDone, tc.done);
    }
}

// The tool's pid alone is not the tool: a post counts only when the kernel
// names the very process the window holds a pidfd of.
TEST_F(FlowTest, APostCountsOnlyFromTheProcessTheWindowHolds)
{
    const std::uint64_t me = stand_for_tool();
    ASSERT_NE(me, 0u);
    const pid_t pid = ::getpid();
    // Another process, ended: what a queued post of an earlier holder of a
    // pid is named by.
    const pid_t other = ::fork();
    if (other == 0)
        ::_exit(0);
    const int other_fd = static_cast<int>(::syscall(SYS_pidfd_open, other, 0));
    ASSERT_GE(other_fd, 0);
    const std::uint64_t someone_else = distnote::process_identity(other_fd);
    ::waitpid(other, nullptr, 0);
    ::close(other_fd);
    ASSERT_NE(someone_else, 0u);
    ASSERT_NE(someone_else, me);
    struct Case {
        const char *name;
        pid_t sender;
        std::uint64_t identity;
        bool held; // the window holds a pidfd of the tool
    };
    const std::vector<Case> cases = {
        {"the tool's pid from another process", pid, someone_else, true},
        {"the tool's pid, the sender unknown", pid, 0, true},
        {"no pidfd held", pid, me, false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (!tc.held)
            c_->helperPidfd.reset();
        c_->recvStateInfo({HVUNINSTALL_POS, "100", tc.sender, ::getuid(), tc.identity});
        EXPECT_FALSE(c_->uninstallDone);
        EXPECT_EQ(c_->progressBar->doubleValue(), 0);
        EXPECT_EQ(c_->statusLabel->stringValue(), "This will remove Halvicorder from your computer.");
        EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the user's preferences stay";
    }
}

// Any process may post the name; only the tool the uninstaller started
// moves the window. The sender is the one the kernel saw.
TEST_F(FlowTest, ProgressFromAnyOtherProcessIsIgnored)
{
    // uid >= 0: the poster runs as that user, as any local account could.
    auto post_from_child = [](const char *object, uid_t uid) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0))
                ::_exit(1);
            ::_exit(distnote::post(HVUNINSTALL_POS, object) >= 1 ? 0 : 2);
        }
        int status = -1;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the forged message went out";
        return pid;
    };
    // Any account reaches the observers, as on the platform.
    fs::permissions(root_.root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    struct Case {
        const char *name;
        pid_t helper; // 0: this test process stands for the started tool
        uid_t uid;
    };
    const uid_t nobody = 65534, same = static_cast<uid_t>(-1);
    std::vector<Case> cases = {{"no tool started", -1, same}, {"another process than the tool", 0, same}};
    if (::geteuid() == 0)
        cases.push_back({"an unprivileged account", 0, nobody});
    else
        std::printf("not root: the row of an unprivileged poster is skipped\n");
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (tc.helper == 0) {
            stand_for_tool();
        } else {
            c_->helperPid = tc.helper;
            c_->helperPidfd.reset();
        }
        const pid_t forger = post_from_child("100", tc.uid);
        const std::string ignored = HVUNINSTALL_POS " from pid " + std::to_string(forger) + " ignored: not the removal tool";
        ASSERT_TRUE(app_.runUntil([&] { return ui_.traced(ignored); }, kWaitMs));
        EXPECT_FALSE(c_->uninstallDone);
        EXPECT_EQ(c_->progressBar->doubleValue(), 0);
        EXPECT_EQ(c_->statusLabel->stringValue(), "This will remove Halvicorder from your computer.");
        EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the preferences stay";
    }

    // The tool's own reports count (this process stands for it).
    stand_for_tool();
    ASSERT_GE(distnote::post("SOMETHING_ELSE", "77"), 1);
    ASSERT_GE(distnote::post(HVUNINSTALL_POS, "55"), 1);
    ASSERT_TRUE(app_.runUntil([&] { return c_->progressBar->doubleValue() == 55; }, kWaitMs));
    app_.runUntil([] { return false; }, 200);
    EXPECT_EQ(c_->progressBar->doubleValue(), 55) << "other names are not observed";
    EXPECT_TRUE(suite_present());

    // Once the controller is gone nothing is delivered to it.
    layout_ = {};
    distnote::post(HVUNINSTALL_POS, "100");
    app_.runUntil([] { return false; }, 200);
    EXPECT_FALSE(appkit::DistributedNotificationCenter::defaultCenter().isObserving(c_));
    c_ = nullptr;
}

// The tool runs as root only as it was shipped, and only the file that was
// checked runs: otherwise a message, and the window is as it was.
TEST_F(FlowTest, OnlyTheShippedToolRunsAsRoot)
{
    const std::string marker = root_.path("/planted-ran");
    const std::string planted = "#!/bin/sh\ntouch '" + marker + "'\n";
    auto write_tool = [&](const std::string &content) {
        const std::string tmp = tool() + ".new";
        std::ofstream(tmp, std::ios::binary | std::ios::trunc) << content;
        fs::permissions(tmp, fs::perms::owner_all);
        fs::rename(tmp, tool());
    };
    std::string shipped;
    {
        std::ifstream in(tool(), std::ios::binary);
        shipped.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(shipped.empty());

    struct Case {
        const char *name;
        std::function<void()> before;           // changes the bundle first
        std::function<void()> during_dialog;    // while the administrator is asked
        int asked;
        const char *alert; // nullptr: the tool starts
    };
    std::string one_byte = shipped;
    one_byte[one_byte.size() / 2] = static_cast<char>(one_byte[one_byte.size() / 2] ^ 0x01);
    std::string planted_program;
    {
        std::ifstream in(HVC_PLANTED_TOOL, std::ios::binary);
        planted_program.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(planted_program.empty());
    // Into the same file, as a second process of a user who may write it
    // would: no new name, no new inode.
    auto rewrite_in_place = [&](const std::string &content) {
        struct stat before {}, after {};
        ASSERT_EQ(::stat(tool().c_str(), &before), 0);
        std::ofstream(tool(), std::ios::binary | std::ios::trunc) << content;
        ASSERT_EQ(::stat(tool().c_str(), &after), 0);
        ASSERT_EQ(before.st_ino, after.st_ino);
    };
    const std::vector<Case> cases = {
        {"one changed byte", [&] { write_tool(one_byte); }, nullptr, 0,
         "The removal tool is not the one shipped with this program; it was not started."},
        {"a planted script", [&] { write_tool(planted); }, nullptr, 0,
         "The removal tool is not the one shipped with this program; it was not started."},
        {"a link to another program", [&] { fs::remove(tool()); fs::create_symlink("/bin/true", tool()); }, nullptr,
         0, "The removal tool is not the one shipped with this program; it was not started."},
        {"a folder in its place", [&] { fs::remove(tool()); fs::create_directory(tool()); }, nullptr, 0,
         "The removal tool cannot be read."},
        {"cannot be started", [&] { fs::permissions(tool(), fs::perms::owner_read | fs::perms::owner_write); },
         nullptr, 1, "The removal tool could not be started."},
        {"swapped after the check", nullptr, [&] { write_tool(planted); }, 1, nullptr},
        {"rewritten in place during the dialog", nullptr, [&] { rewrite_in_place(planted_program); }, 1, nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        if (c_->uninstallDone) { // the row before ran the tool: a new suite and window
            layout_ = {};
            root_.write(std::string(kSupport) + "/conf/hvcinfo", "version=6.0.0\n");
            make_suite();
            layout_ = load_main_window();
            c_ = layout_.controller.get();
        }
        fs::remove_all(tool());
        write_tool(shipped);
        app_.clearAlerts();
        asked_ = 0;
        if (tc.before)
            tc.before();
        authz_exec::set_agent([&](const std::string &, const std::string &shown) {
            ++asked_;
            EXPECT_EQ(shown, tool()) << "the administrator is shown the tool's own path";
            if (tc.during_dialog)
                tc.during_dialog();
            return answer_;
        });
        c_->doUninstall(nullptr);
        EXPECT_EQ(asked_, tc.asked);
        if (tc.alert) {
            ASSERT_EQ(app_.alerts().size(), 1u);
            EXPECT_EQ(app_.alerts()[0].title, tc.alert);
            EXPECT_EQ(app_.alerts()[0].message, tool()) << "the message names the file";
            EXPECT_TRUE(ready_state());
            EXPECT_EQ(c_->helperPid, -1);
            app_.runUntil([] { return false; }, 200);
            EXPECT_TRUE(suite_present());
            continue;
        }
        EXPECT_TRUE(app_.alerts().empty());
        ASSERT_TRUE(app_.runUntil([&] { return c_->uninstallDone; }, kWaitMs)) << "the checked tool ran";
        EXPECT_FALSE(suite_present());
    }
    EXPECT_FALSE(fs::exists(marker)) << "no planted tool ever ran";
    EXPECT_FALSE(fs::exists(root_.path("/planted-ran"))) << "no planted program ever ran";
}

// The privileged step is offered only from a copy of the program that only
// the administrator can change: its program, the tool and every folder up
// to "/" root's and writable by nobody else (a sticky folder counts). A
// user's copy (a drag-installed bundle) says which file others can change
// (in itself or in a folder on its way) and asks for nothing.
TEST_F(FlowTest, OnlyAnAdministratorsCopyOffersThePrivilegedStep)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the bundle is handed to another user";
    const uid_t user = 65534;
    const std::string exe = bundle_ + "/Contents/MacOS/Uninstall";
    const std::string resources = bundle_ + "/Contents/Resources";
    const std::string applications = root_.path("/Applications");
    auto own = [](const std::string &path, uid_t uid) { ASSERT_EQ(::lchown(path.c_str(), uid, -1), 0) << path; };
    auto mode = [](const std::string &path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0) << path; };
    struct Case {
        const char *name;
        std::function<void()> change, undo;
        std::string named; // "": the step is offered
    };
    const std::vector<Case> cases = {
        {"the bundle is the user's", [&] { own(bundle_, user); }, [&] { own(bundle_, 0); }, exe},
        {"a drag-installed copy: all of it the user's",
         [&] {
             for (const auto &p : {bundle_, bundle_ + "/Contents", resources, tool(), exe, bundle_ + "/Contents/MacOS"})
                 own(p, user);
         },
         [&] {
             for (const auto &p : {bundle_, bundle_ + "/Contents", resources, tool(), exe, bundle_ + "/Contents/MacOS"})
                 own(p, 0);
         },
         exe},
        {"the program is the user's", [&] { own(exe, user); }, [&] { own(exe, 0); }, exe},
        {"the program is writable by its group", [&] { mode(exe, 0775); }, [&] { mode(exe, 0755); }, exe},
        {"the tool is the user's", [&] { own(tool(), user); }, [&] { own(tool(), 0); }, tool()},
        {"the tool is writable by everybody", [&] { mode(tool(), 0757); }, [&] { mode(tool(), 0755); }, tool()},
        {"the resources are writable by their group", [&] { mode(resources, 0775); }, [&] { mode(resources, 0755); },
         tool()},
        {"a folder above is writable by everybody", [&] { mode(applications, 0777); },
         [&] { mode(applications, 0755); }, exe},
        {"a folder above is the user's", [&] { own(applications, user); }, [&] { own(applications, 0); }, exe},
        {"a sticky folder above is the administrator's", [&] { mode(applications, 01777); },
         [&] { mode(applications, 0755); }, ""},
    };
    answer_ = std::nullopt; // going on ends at the administrator dialog
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        app_.clearAlerts();
        asked_ = 0;
        tc.change();
        c_->doUninstall(nullptr);
        tc.undo();
        if (tc.named.empty()) {
            EXPECT_TRUE(app_.alerts().empty());
            EXPECT_EQ(asked_, 1);
        } else {
            ASSERT_EQ(app_.alerts().size(), 1u);
            EXPECT_EQ(app_.alerts()[0].title, "This copy of Uninstall can be changed by users other than the system "
                                              "administrator, so it does not start the removal tool.");
            EXPECT_EQ(app_.alerts()[0].message, tc.named) << "the message names the file others can change";
            EXPECT_EQ(asked_, 0) << "no administrator is asked";
        }
        EXPECT_TRUE(ready_state());
        EXPECT_EQ(c_->helperPid, -1);
    }
    app_.runUntil([] { return false; }, 200);
    EXPECT_TRUE(suite_present());
    EXPECT_TRUE(fs::exists(root_.path(prefs())));
}

// A tool that stopped part way is reaped and its pid forgotten: whatever
// process gets that pid later and posts "100" moves nothing.
TEST_F(FlowTest, ThePidOfAnEndedToolIsForgotten)
{
    ::setenv("HVC_UNINSTALL_HELPER_STOP_AT", "30", 1);
    c_->doUninstall(nullptr);
    ::unsetenv("HVC_UNINSTALL_HELPER_STOP_AT");
    const pid_t tool_pid = c_->helperPid;
    ASSERT_GT(tool_pid, 0);
    const std::string reaped = "pid: " + std::to_string(tool_pid) + " terminate";
    ASSERT_TRUE(app_.runUntil([&] { return ui_.traced(reaped); }, kWaitMs));
    EXPECT_GE(c_->progressBar->doubleValue(), 30) << "what it posted before it ended counts";
    EXPECT_EQ(c_->helperPid, -1);

    // The kernel names the sender by its pid; one that reuses the tool's
    // pid looks exactly like this.
    const double bar = c_->progressBar->doubleValue();
    c_->recvStateInfo({HVUNINSTALL_POS, "100", tool_pid});
    EXPECT_FALSE(c_->uninstallDone);
    EXPECT_EQ(c_->progressBar->doubleValue(), bar);
    EXPECT_EQ(c_->statusLabel->stringValue(), kNotRemoved);
    EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the user's preferences stay";
    EXPECT_TRUE(fs::exists(root_.path(std::string(kSupport) + "/conf"))) << "the tool stopped before the conf folder";
}

// Another user's process that posts "100" under the pid the tool has or had
// must not make the window say the suite is gone while the tool stopped part
// way. In a pid namespace the next pid can be chosen, so every row makes the
// attempt land: the kernel names a queued post's sender by the number of its
// pid, which the tool may hold when the post is read.
TEST_F(FlowTest, AnotherUsersPostUnderTheToolsPidNeverEndsTheRemoval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: a pid namespace and a second account";
    fs::permissions(root_.root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    // Exit codes of the namespace's first process.
    enum { kHeld = 0, kSaidRemoved = 10, kNoTool = 11, kNoForger = 12, kToolNeverEnded = 13, kNotReaped = 14,
           kMissed = 15 };
    auto next_pid_is = [](pid_t pid) {
        if (FILE *f = std::fopen("/proc/sys/kernel/ns_last_pid", "w")) {
            std::fprintf(f, "%d", pid - 1);
            std::fclose(f);
        }
    };
    // Another account posts "100" and ends; it is reaped at once.
    auto forge = [&](pid_t at) -> pid_t {
        next_pid_is(at);
        const pid_t forger = ::fork();
        if (forger == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            ::_exit(distnote::post(HVUNINSTALL_POS, "100") >= 1 ? 0 : 2);
        }
        int status = -1;
        if (forger < 0 || ::waitpid(forger, &status, 0) != forger || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return -1;
        return forger;
    };
    auto start_tool = [&]() -> pid_t {
        ::setenv("HVC_UNINSTALL_HELPER_STOP_AT", "37", 1);
        c_->doUninstall(nullptr);
        return c_->helperPid;
    };
    // What the window says once the tool has ended and been reaped.
    auto outcome = [&]() -> int {
        app_.runUntil([&] { return c_->helperPid == -1; }, kWaitMs);
        app_.runUntil([] { return false; }, 200);
        if (c_->helperPid != -1)
            return kNotReaped;
        return c_->uninstallDone || c_->statusLabel->stringValue() == kRemoved ? kSaidRemoved : kHeld;
    };
    struct Case {
        const char *name;
        std::function<int()> in_namespace;
    };
    const std::vector<Case> cases = {
        {"posted after the tool ended, under its freed pid",
         [&]() -> int {
             const pid_t tool = start_tool();
             if (tool <= 0)
                 return kNoTool;
             // The tool ends; this process runs no loop meanwhile, so only
             // a signal handler could reap it now.
             const int watch = static_cast<int>(::syscall(SYS_pidfd_open, tool, 0));
             pollfd p{watch, POLLIN, 0};
             if (watch < 0 || ::poll(&p, 1, kWaitMs) != 1)
                 return kToolNeverEnded;
             ::usleep(50 * 1000); // the SIGCHLD has been handled
             // The forger gets the tool's pid only if something freed it.
             if (forge(tool) < 0)
                 return kNoForger;
             return outcome();
         }},
        {"posted before the tool started, queued under its future pid",
         [&]() -> int {
             // Posts wait in the window's queue, unread while the removal is
             // asked for; their senders end and free their pids.
             constexpr pid_t first = 500, forgers = 8;
             for (pid_t at = first; at < first + forgers; ++at)
                 if (forge(at) != at)
                     return kNoForger;
             next_pid_is(first);
             const pid_t tool = start_tool();
             if (tool <= 0)
                 return kNoTool;
             if (tool < first || tool >= first + forgers)
                 return kMissed;
             return outcome();
         }},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        make_suite();
        const pid_t outer = ::fork();
        ASSERT_GE(outer, 0);
        if (outer == 0) {
            if (::unshare(CLONE_NEWPID) != 0)
                ::_exit(20);
            const pid_t first = ::fork();
            if (first == 0)
                ::_exit(tc.in_namespace());
            int status = -1;
            ::waitpid(first, &status, 0);
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 21);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(outer, &status, 0), outer);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kHeld) << "10: the window said removed; other codes: see the enum";
        EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the user's preferences stay";
        EXPECT_TRUE(fs::exists(root_.path(std::string(kSupport) + "/conf"))) << "the tool stopped before the conf folder";
    }
}

// Posts the tool did not send are logged, but never more than a few lines a
// second per user, with a count of the rest.
TEST_F(FlowTest, IgnoredPostsAreLoggedAFewASecond)
{
    c_->helperPid = 4242;
    const uid_t flooder = 54321;
    const std::string ignored_prefix = HVUNINSTALL_POS " from pid ";
    auto lines = [&](const std::string &prefix) {
        return std::count_if(ui_.trace().begin(), ui_.trace().end(),
                             [&](const std::string &l) { return l.rfind(prefix, 0) == 0; });
    };
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i)
        c_->recvStateInfo({HVUNINSTALL_POS, "100", 5000 + i % 1000, flooder});
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 2;
    const long written = lines(ignored_prefix);
    EXPECT_GE(written, 1);
    EXPECT_LE(written, 5 * seconds) << "at most five a second";
    EXPECT_FALSE(c_->uninstallDone);

    // The next second's first line comes after the count of the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    c_->recvStateInfo({HVUNINSTALL_POS, "100", 77, flooder});
    // Every post is either written or counted.
    const std::string count_suffix = " more lines caused by uid 54321 were not written";
    long counted = 0;
    for (const auto &l : ui_.trace())
        if (l.size() > count_suffix.size() && l.compare(l.size() - count_suffix.size(), count_suffix.size(), count_suffix) == 0)
            counted += std::stol(l);
    EXPECT_EQ(written + counted, 20000) << "the count of the lines not written";
    EXPECT_EQ(lines(ignored_prefix), written + 1);
    EXPECT_EQ(ui_.trace().back(), HVUNINSTALL_POS " from pid 77 ignored: not the removal tool");
}

// A tool that stops part way leaves the removal state: the window says the
// suite was not removed and offers Uninstall again.
TEST_F(FlowTest, AToolThatStopsHalfWayIsReportedAsNotRemoved)
{
    ::setenv("HVC_UNINSTALL_HELPER_STOP_AT", "50", 1);
    c_->doUninstall(nullptr);
    ::unsetenv("HVC_UNINSTALL_HELPER_STOP_AT");
    ASSERT_TRUE(app_.runUntil([&] { return c_->helperPid == -1; }, kWaitMs));
    EXPECT_GE(c_->progressBar->doubleValue(), 50);
    EXPECT_FALSE(c_->uninstallDone);
    EXPECT_EQ(c_->statusLabel->stringValue(), kNotRemoved);
    EXPECT_TRUE(ui_.traced("The removal tool ended with status 1"));
    EXPECT_TRUE(c_->uninstallButton->isEnabled());
    EXPECT_EQ(c_->uninstallButton->title(), "Uninstall");
    EXPECT_FALSE(c_->progressBar->isHidden());
    EXPECT_FALSE(c_->quitButton->isHidden());
    EXPECT_FALSE(c_->uninstallIndicator->isAnimating());
    EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the user's preferences stay";
}

// The window's done or not-done is the tool's exit as the kernel tells it,
// whatever the tool posted: a last "100" that never arrived, or a "100"
// from a tool that then failed, say nothing. This process's child stands
// for the started tool.
TEST_F(FlowTest, TheToolsExitSaysWhetherTheSuiteWasRemoved)
{
    fs::permissions(root_.root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    struct Case {
        const char *name;
        const char *posts; // nullptr: none
        int end;           // exit status; negative: killed by that signal
        bool done;
        const char *traced; // nullptr: nothing
    };
    const std::vector<Case> cases = {
        {"finished without a word", nullptr, 0, true, nullptr},
        {"finished after 100", "100", 0, true, nullptr},
        {"failed after posting 100", "100", 3, false, "The removal tool ended with status 3"},
        {"killed part way", "40", -SIGKILL, false, "The removal tool was ended by signal 9"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        layout_ = {};
        make_suite();
        layout_ = load_main_window();
        c_ = layout_.controller.get();
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t tool = ::fork();
        if (tool == 0) {
            char one;
            if (::read(go[0], &one, 1) != 1)
                ::_exit(120);
            if (tc.posts)
                distnote::post(HVUNINSTALL_POS, tc.posts);
            if (tc.end < 0)
                ::raise(-tc.end);
            ::_exit(tc.end);
        }
        ::close(go[0]);
        c_->helperPid = tool;
        c_->helperPidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, tool, 0)));
        ASSERT_TRUE(c_->helperPidfd);
        app_.addSource(c_->helperPidfd.get(), [this] { c_->removalToolEnded(); });
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        ASSERT_TRUE(app_.runUntil([&] { return c_->helperPid == -1; }, kWaitMs));
        EXPECT_EQ(c_->uninstallDone, tc.done);
        EXPECT_EQ(c_->statusLabel->stringValue(), tc.done ? kRemoved : kNotRemoved);
        EXPECT_EQ(fs::exists(root_.path(prefs())), !tc.done) << "the preferences go only with the suite";
        EXPECT_TRUE(c_->uninstallButton->isEnabled());
        EXPECT_EQ(c_->uninstallButton->title(), tc.done ? "Done" : "Uninstall");
        if (tc.traced) {
            EXPECT_TRUE(ui_.traced(tc.traced));
        }
        errno = 0;
        EXPECT_EQ(::waitpid(tool, nullptr, WNOHANG), -1) << "the tool was reaped by the window";
    }
}

// A tool that could not remove everything says so by its exit, and the
// window does not call the suite removed nor take the user's preferences.
// An immutable file stands for whatever root cannot remove.
TEST_F(FlowTest, AToolThatCouldNotRemoveEverythingSaysNotRemoved)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: only root makes a file immutable";
    make_suite();
    const std::string keep = root_.path("/Applications/Halvicorder.app/Contents/Info.plist");
    const int fd = ::open(keep.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0 || (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags)) != 0) {
        ::close(fd);
        GTEST_SKIP() << "this file system keeps no immutable flag";
    }
    c_->doUninstall(nullptr);
    const bool started = c_->helperPid > 0;
    const bool ended = started && app_.runUntil([&] { return c_->helperPid == -1; }, kWaitMs);
    flags &= ~FS_IMMUTABLE_FL;
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::close(fd);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_FALSE(c_->uninstallDone);
    EXPECT_EQ(c_->statusLabel->stringValue(), kNotRemoved);
    EXPECT_TRUE(fs::exists(root_.path(prefs()))) << "the user's preferences stay while the suite does";
}

// Other users may squat the window's socket names, flood it, or fill the
// folder with observers that never read and links to them: the tool is
// never held up for long, and the window says what the tool did, removed,
// however little of its progress got through. What the others put there
// stays as it was.
TEST_F(FlowTest, OthersCannotHideOrStallTheRemoval)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the others are another account";
    fs::permissions(root_.root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const std::string dir = distnote::folder();
    std::vector<pid_t> others;
    auto as_nobody = [&](std::function<int()> fn, bool wait) {
        const pid_t c = ::fork();
        if (c == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(99);
            ::_exit(fn());
        }
        if (!wait) {
            others.push_back(c);
            return 0;
        }
        int st = -1;
        ::waitpid(c, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
    };
    auto sock_addr = [](const std::string &path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    };
    auto folder_entries = [&] {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    struct Case {
        const char *name;
        std::function<void()> before_window; // nullptr: nothing
        std::function<void()> before_start;  // nullptr: nothing
        const char *traced;                  // nullptr: nothing
    };
    const std::vector<Case> cases = {
        {"the names a window once took are another user's folders",
         [&] {
             ASSERT_EQ(as_nobody(
                           [&] {
                               for (int n = 0; n < 200; ++n)
                                   ::mkdir((dir + "/" + std::to_string(::getppid()) + "-" + std::to_string(n) + ".sock")
                                               .c_str(),
                                           0755);
                               return 0;
                           },
                           true),
                       0);
         },
         nullptr, nullptr},
        {"no socket can be made for the window",
         [&] {
             fs::remove_all(dir);
             root_.write("/var/run/distnote", "not a folder");
         },
         nullptr, "The removal tool's progress cannot be shown: no notification can be received."},
        {"another user floods the window's socket", nullptr,
         [&] {
             for (int i = 0; i < 4; ++i)
                 as_nobody(
                     [&] {
                         const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                         while (std::chrono::steady_clock::now() < end)
                             for (const auto &e : fs::directory_iterator(dir)) {
                                 const sockaddr_un a = sock_addr(e.path().string());
                                 for (int k = 0; k < 64; ++k)
                                     ::sendto(s, "x", 1, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
                             }
                         return 0;
                     },
                     false);
             ::usleep(200 * 1000);
         },
         nullptr},
        {"another user's observers never read, and links lead to them", nullptr,
         [&] {
             int ready[2];
             ASSERT_EQ(::pipe(ready), 0);
             as_nobody(
                 [&] {
                     std::vector<int> held;
                     auto full = [&](const std::string &path) {
                         const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
                         const sockaddr_un a = sock_addr(path);
                         if (::bind(s, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
                             return false;
                         ::chmod(path.c_str(), 0666);
                         const int w = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                         while (::sendto(w, "x", 1, 0, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 1) {
                         }
                         ::close(w);
                         held.push_back(s);
                         return true;
                     };
                     const std::string outside = "/tmp/hvc-flow-full-" + std::to_string(::getpid()) + ".sock";
                     if (!full(outside))
                         return 1;
                     for (int i = 0; i < 8; ++i)
                         if (!full(dir + "/never-reads-" + std::to_string(i) + ".sock") ||
                             ::symlink(outside.c_str(), (dir + "/zz-" + std::to_string(i) + ".sock").c_str()) != 0)
                             return 1;
                     char one = 1;
                     if (::write(ready[1], &one, 1) != 1)
                         return 1;
                     ::pause();
                     ::unlink(outside.c_str());
                     return 0;
                 },
                 false);
             ::close(ready[1]);
             char one;
             ASSERT_EQ(::read(ready[0], &one, 1), 1);
             ::close(ready[0]);
         },
         nullptr},
        {"another user passes the window descriptors whose close lingers", nullptr,
         [&] {
             int ready[2];
             ASSERT_EQ(::pipe(ready), 0);
             as_nobody(
                 [&] {
                     // TCP sockets whose peer never reads: closing one waits
                     // out its linger; the window would hold the last copy.
                     // The kernel must refuse each with the datagram.
                     const int l = ::socket(AF_INET, SOCK_STREAM, 0);
                     int small = 4096;
                     ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                     sockaddr_in at{};
                     at.sin_family = AF_INET;
                     at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                     socklen_t len = sizeof at;
                     if (::bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(l, 8) != 0 ||
                         ::getsockname(l, reinterpret_cast<sockaddr *>(&at), &len) != 0)
                         return 1;
                     std::string shared;
                     for (const auto &e : fs::directory_iterator(dir))
                         if (!e.path().string().ends_with(".own.sock"))
                             shared = e.path().string();
                     const sockaddr_un to = sock_addr(shared);
                     const int u = ::socket(AF_UNIX, SOCK_DGRAM, 0);
                     std::vector<int> peers;
                     char passed = 0;
                     for (int i = 0; i < 4; ++i) {
                         const int c = ::socket(AF_INET, SOCK_STREAM, 0);
                         ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
                         if (::connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
                             return 1;
                         peers.push_back(::accept(l, nullptr, nullptr));
                         const linger lg{1, 5};
                         ::setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                         static char junk[65536];
                         while (::send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
                         }
                         char note[] = "HVUNINSTALL_POS\0" "50";
                         iovec iov{note, sizeof note - 1};
                         alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
                         msghdr m{};
                         m.msg_name = const_cast<sockaddr_un *>(&to);
                         m.msg_namelen = sizeof to;
                         m.msg_iov = &iov;
                         m.msg_iovlen = 1;
                         m.msg_control = ctl;
                         m.msg_controllen = sizeof ctl;
                         cmsghdr *cm = CMSG_FIRSTHDR(&m);
                         cm->cmsg_level = SOL_SOCKET;
                         cm->cmsg_type = SCM_RIGHTS;
                         cm->cmsg_len = CMSG_LEN(sizeof(int));
                         std::memcpy(CMSG_DATA(cm), &c, sizeof c);
                         // A refused one stays here: its close would wait
                         // out the linger in this child alone.
                         if (::sendmsg(u, &m, 0) == static_cast<ssize_t>(iov.iov_len)) {
                             ++passed;
                             ::close(c);
                         } else {
                             peers.push_back(c);
                         }
                     }
                     if (::write(ready[1], &passed, 1) != 1)
                         return 1;
                     ::sleep(20); // holds the peers, then ends of itself
                     return 0;
                 },
                 false);
             ::close(ready[1]);
             char passed = -1;
             ASSERT_EQ(::read(ready[0], &passed, 1), 1);
             ::close(ready[0]);
             EXPECT_EQ(passed, 0) << "descriptors another user sent reached the window";
         },
         nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        layout_ = {};
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::chmod(dir.c_str(), 01777);
        make_suite();
        if (tc.before_window)
            tc.before_window();
        layout_ = load_main_window();
        c_ = layout_.controller.get();
        if (tc.before_start)
            tc.before_start();
        const auto planted = fs::is_directory(dir) ? folder_entries() : std::vector<std::string>{};
        const auto t0 = std::chrono::steady_clock::now();
        c_->doUninstall(nullptr);
        ASSERT_GT(c_->helperPid, 0);
        ASSERT_TRUE(app_.runUntil([&] { return c_->helperPid == -1; }, kWaitMs));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(ms, 3000) << "the root tool waited on others' sockets";
        EXPECT_FALSE(suite_present());
        EXPECT_TRUE(c_->uninstallDone) << "the suite is gone and the window says so";
        EXPECT_EQ(c_->statusLabel->stringValue(), kRemoved);
        if (tc.traced) {
            EXPECT_TRUE(ui_.traced(tc.traced));
        }
        if (!planted.empty()) {
            // What the others put there is as it was; the window's own
            // socket is the only name that may have gone.
            auto now = folder_entries();
            for (const auto &n : planted) {
                if (n.find('-') != std::string::npos) {
                    EXPECT_TRUE(std::binary_search(now.begin(), now.end(), n)) << n;
                }
            }
        }
        for (pid_t o : others) {
            ::kill(o, SIGKILL);
            ::waitpid(o, nullptr, 0);
            fs::remove("/tmp/hvc-flow-full-" + std::to_string(o) + ".sock");
        }
        others.clear();
        fs::remove_all(dir);
    }
}

TEST_F(FlowTest, AMissingToolStartsNothing)
{
    fs::remove(bundle_ + "/Contents/Resources/uninstall_helper");
    c_->doUninstall(nullptr);
    EXPECT_TRUE(ready_state());
    EXPECT_TRUE(suite_present());
    // Without its folder either, it is still a missing tool.
    fs::remove_all(bundle_ + "/Contents/Resources");
    app_.clearAlerts();
    c_->doUninstall(nullptr);
    ASSERT_EQ(app_.alerts().size(), 1u);
    EXPECT_EQ(app_.alerts()[0].title, "The removal tool cannot be read.");
    EXPECT_EQ(app_.alerts()[0].message, tool());
    EXPECT_EQ(asked_, 0);
    EXPECT_TRUE(ready_state());
    EXPECT_TRUE(suite_present());
}

TEST_F(FlowTest, ClosingTheWindowEndsTheProgram)
{
    EXPECT_TRUE(c_->applicationShouldTerminateAfterLastWindowClosed());
    ui_.act("close");
    ASSERT_TRUE(app_.runUntil([&] { return app_.isTerminated(); }, kWaitMs));
}

TEST(ExecCmdWithRoot, GrantsOnlyWithTheRightAndRunsARealChild)
{
    hvc::test::MacRoot root;
    write_admins(root, admin_line("admin", "pw"));
    const std::string marker = root.path("/ran");
    const std::string script = root.path("/tool.sh");
    root.write("/tool.sh", "#!/bin/sh\necho \"$#:$1\" > '" + marker + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    char arg[] = "one";
    char *args[] = {arg, nullptr};

    authz_exec::set_agent([](const std::string &, const std::string &) { return std::nullopt; });
    EXPECT_EQ(execCmdWithRoot(script.c_str(), args), -1);
    authz_exec::set_agent([](const std::string &, const std::string &) {
        return std::optional<authz_exec::credentials>({"admin", "pw"});
    });
    EXPECT_EQ(execCmdWithRoot(script.c_str(), args), 0);
    for (int i = 0; i < 200 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(root.read("/ran"), std::optional<std::string>("1:one\n"));
    // A granted right whose program cannot start says so.
    EXPECT_EQ(execCmdWithRoot(root.path("/no/such/tool").c_str(), nullptr), EXEC_ROOT_START_FAILED);
    root.write("/not-executable", "#!/bin/sh\n");
    EXPECT_EQ(execCmdWithRoot(root.path("/not-executable").c_str(), nullptr), EXEC_ROOT_START_FAILED);
    authz_exec::set_agent(nullptr);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

// The privileged tool starts with a fixed environment: PATH and a plain
// LANG, nothing else of the caller's (no LD_*, no root folder of its
// choosing). The variables tests steer programs with (HVC_*) reach it only
// from a root caller, who could give them to a root program anyway.
TEST(ExecCmdWithRoot, TheToolStartsWithAFixedEnvironment)
{
    hvc::test::MacRoot root;
    write_admins(root, admin_line("admin", "pw"));
    // An unprivileged caller reaches the accounts, the tool and its output.
    fs::permissions(root.root(), fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    const std::string out_dir = root.path("/out");
    fs::create_directories(out_dir);
    fs::permissions(out_dir, fs::perms::all);
    root.write("/tool.sh", "#!/bin/sh\nenv > \"$1.part\" && mv \"$1.part\" \"$1\"\n");
    fs::permissions(root.path("/tool.sh"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                               fs::perms::others_read | fs::perms::others_exec);
    authz_exec::set_agent([](const std::string &, const std::string &) {
        return std::optional<authz_exec::credentials>({"admin", "pw"});
    });
    const std::vector<std::pair<const char *, const char *>> hostile = {
        {"LD_PRELOAD", "/nonexistent/hvc-planted.so"},
        {"LD_LIBRARY_PATH", "/nonexistent"},
        {"FROM_THE_CALLER", "1"},
        {"HVC_UNINSTALL_HELPER_STOP_AT", "7"},
    };
    for (const auto &[name, value] : hostile)
        ::setenv(name, value, 1);
    const char *saved_lang = std::getenv("LANG");
    const std::string kept_lang = saved_lang ? saved_lang : "";

    struct Case {
        const char *name;
        const char *lang;
        const char *seen_lang;
        uid_t caller; // 0: this process as it is
    };
    std::vector<Case> cases = {
        {"a root caller", "en_US.UTF-8", "en_US.UTF-8", 0},
        {"a locale that is a path", "../../tmp/hvc-planted", "C", 0},
    };
    if (::geteuid() == 0)
        cases.push_back({"an unprivileged caller", "C.UTF-8", "C.UTF-8", 65534});
    else
        std::printf("not root: the row of an unprivileged caller is skipped\n");
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        ::setenv("LANG", tc.lang, 1);
        const std::string out = out_dir + "/" + std::to_string(&tc - cases.data());
        char out_arg[256];
        std::snprintf(out_arg, sizeof out_arg, "%s", out.c_str());
        char *args[] = {out_arg, nullptr};
        const pid_t caller = ::fork();
        if (caller == 0) {
            if (tc.caller != 0 && (::setgid(tc.caller) != 0 || ::setuid(tc.caller) != 0))
                ::_exit(2);
            ::_exit(execCmdWithRoot(root.path("/tool.sh").c_str(), args) == 0 ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(::waitpid(caller, &status, 0), caller);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the tool was started";
        for (int i = 0; i < 400 && !fs::exists(out); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(out);
        ASSERT_TRUE(in) << "the tool wrote what it saw";
        std::map<std::string, std::string> seen;
        for (std::string line; std::getline(in, line);)
            seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
        EXPECT_EQ(seen["PATH"], "/usr/bin:/bin:/usr/sbin:/sbin");
        EXPECT_EQ(seen["LANG"], tc.seen_lang);
        const bool root_caller = tc.caller == 0 && ::geteuid() == 0;
        EXPECT_EQ(seen.count("HVC_MACOS_ROOT"), root_caller ? 1u : 0u);
        EXPECT_EQ(seen.count("HVC_UNINSTALL_HELPER_STOP_AT"), root_caller ? 1u : 0u);
        for (const auto &[name, value] : seen) {
            // What the shell adds on its own.
            if (name == "PATH" || name == "LANG" || name == "PWD" || name == "SHLVL" || name == "_" ||
                (root_caller && name.rfind("HVC_", 0) == 0))
                continue;
            ADD_FAILURE() << "the tool saw " << name << "=" << value;
        }
    }
    for (const auto &[name, value] : hostile)
        ::unsetenv(name);
    if (saved_lang)
        ::setenv("LANG", kept_lang.c_str(), 1);
    else
        ::unsetenv("LANG");
    authz_exec::set_agent(nullptr);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The program itself, driven through its text front end.
TEST(UninstallProgram, RemovesTheSuiteWhenDrivenFromItsInput)
{
    hvc::test::MacRoot root;
    write_admins(root, admin_line("admin", "pw"));
    root.write("/Applications/Halvicorder.app/Contents/Info.plist", "x");
    root.write(std::string(kSupport) + "/conf/hvcinfo", "version=6.0.0\n");
    // Installed as an administrator installs it, wherever the build lies.
    const std::string bundle = root.path("/Applications/Uninstall.app");
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_directories(bundle + "/Contents/Resources");
    fs::copy_file(HVC_UNINSTALL_PROGRAM, bundle + "/Contents/MacOS/Uninstall");
    fs::copy_file(HVC_UNINSTALL_HELPER, bundle + "/Contents/Resources/uninstall_helper");
    const std::string program = bundle + "/Contents/MacOS/Uninstall";

    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);

    auto send = [&](const std::string &s) { ASSERT_EQ(::write(in[1], s.data(), s.size()), (ssize_t)s.size()); };
    std::string output;
    auto wait_for = [&](const std::string &line) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (output.find(line) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[4096];
                const ssize_t n = ::read(out[0], buf, sizeof buf);
                if (n <= 0)
                    break;
                output.append(buf, static_cast<size_t>(n));
            }
        }
        return output.find(line) != std::string::npos;
    };
    EXPECT_TRUE(wait_for("window shown: Uninstall Halvicorder\n"));
    send("click Uninstall\n");
    EXPECT_TRUE(wait_for("Administrator name"));
    send("admin\npw\n");
    EXPECT_TRUE(wait_for("uninstall title: Done\n")) << output;
    send("click Done\n");
    EXPECT_TRUE(wait_for("terminate\n")) << output;
    ::close(in[1]);
    int status = -1;
    for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!WIFEXITED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_FALSE(fs::exists(root.path("/Applications/Halvicorder.app")));
    EXPECT_FALSE(fs::exists(root.path(kSupport)));
}

} // namespace
