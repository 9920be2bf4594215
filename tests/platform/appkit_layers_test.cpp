// The stand-ins for the platform calls of the uninstaller: host UUID,
// administrator rights with a privileged start, distributed notifications,
// and the application's modal runs.
#include "platform/appkit/appkit.h"
#include "platform/authorization/authorization.h"
#include "platform/distnote/distnote.h"
#include "platform/hostuuid/hostuuid.h"
#include "support/mac_root.h"
#include "uninstall/admin_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

using namespace uninstall_test;

namespace {

TEST(PlatformHostUuid, ParsesTheUsualFormsOnly)
{
    struct Case {
        const char *text;
        const char *upper; // nullptr: rejected
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789ABCDEF", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"01234567-89ab-cdef-0123-456789abcdef", "01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"0123456789abcdef0123456789abcde", nullptr},   // 31 digits
        {"0123456789abcdef0123456789abcdef0", nullptr}, // 33 digits
        {"0123-456789abcdef0123456789abcdef", nullptr}, // hyphen out of place
        {"0123456789abcdef0123456789abcdeg", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto u = hostuuid::parse(c.text);
        if (!c.upper) {
            EXPECT_FALSE(u);
            continue;
        }
        ASSERT_TRUE(u);
        EXPECT_EQ(hostuuid::unparse_upper(*u), c.upper);
    }
}


TEST(PlatformAuthorization, TheRightComesOnlyFromAnAdministratorsAnswer)
{
    using namespace authz_exec;
    hvc::test::MacRoot root;
    write_admins(root, admin_line("adm", "pw") + admin_line("admin2", "other"));
    std::optional<credentials> answer;
    int asked = 0;
    set_agent([&](const std::string &, const std::string &) {
        ++asked;
        return answer;
    });
    const std::vector<item> admin = {{"system.privilege.admin", "/bin/cat", 0}};
    const uint32_t ask = flag_interaction_allowed | flag_extend_rights;
    struct Case {
        const char *name;
        std::optional<credentials> answer;
        uint32_t flags;
        status want;
    };
    const std::vector<Case> cases = {
        {"cancelled", std::nullopt, ask, canceled},
        {"no interaction", credentials{"adm", "pw"}, flag_extend_rights, interaction_not_allowed},
        {"wrong password", credentials{"adm", "p"}, ask, denied},
        {"another account's password", credentials{"adm", "other"}, ask, denied},
        {"name prefix", credentials{"ad", "pw"}, ask, denied},
        {"granted", credentials{"adm", "pw"}, ask, success},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ref = reference::create();
        answer = c.answer;
        EXPECT_EQ(ref->copy_rights(admin, c.flags), c.want);
        EXPECT_EQ(ref->has_right("system.privilege.admin"), c.want == success);
        FILE *pipe = nullptr;
        if (c.want != success) {
            EXPECT_EQ(ref->execute_with_privileges("/bin/cat", 0, nullptr, &pipe), denied);
        }
    }
    set_agent(nullptr);
}

TEST(PlatformAuthorization, AnAccountsFileOthersCanChangeOrLinkCountsForNothing)
{
    using namespace authz_exec;
    hvc::test::MacRoot root;
    const std::vector<item> admin = {{"system.privilege.admin", "/bin/cat", 0}};
    set_agent([](const std::string &, const std::string &) { return std::optional<credentials>({"adm", "pw"}); });
    struct Case {
        const char *name;
        void (*spoil)(const std::string &file);
    };
    const Case cases[] = {
        {"writable by everybody", [](const std::string &f) { chmod(f.c_str(), 0666); }},
        {"writable by its group", [](const std::string &f) { chmod(f.c_str(), 0664); }},
        {"a link to a file", [](const std::string &f) {
             std::filesystem::rename(f, f + ".real");
             std::filesystem::create_symlink(f + ".real", f);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(accounts_file());
        std::filesystem::remove(accounts_file() + ".real");
        write_admins(root, admin_line("adm", "pw"));
        chmod(accounts_file().c_str(), 0644);
        auto ref = reference::create();
        EXPECT_EQ(ref->copy_rights(admin, flag_interaction_allowed | flag_extend_rights), success);
        c.spoil(accounts_file());
        auto spoiled = reference::create();
        EXPECT_EQ(spoiled->copy_rights(admin, flag_interaction_allowed | flag_extend_rights), denied);
    }
    set_agent(nullptr);
}

TEST(PlatformAuthorization, ThePrivilegedStartIsARealChildOnThePipe)
{
    using namespace authz_exec;
    hvc::test::MacRoot root;
    write_admins(root, admin_line("adm", "pw"));
    set_agent([](const std::string &, const std::string &) { return std::optional<credentials>({"adm", "pw"}); });
    auto ref = reference::create();
    ASSERT_EQ(ref->copy_rights({{"system.privilege.admin", "/bin/cat", 0}}, flag_interaction_allowed | flag_extend_rights),
              success);
    FILE *pipe = nullptr;
    char upper[] = "-u";
    char *args[] = {upper, nullptr};
    ASSERT_EQ(ref->execute_with_privileges("/bin/cat", 0, args, &pipe), success);
    ASSERT_NE(pipe, nullptr);
    std::fputs("through the pipe\n", pipe);
    std::fflush(pipe);
    ::shutdown(fileno(pipe), SHUT_WR);
    char line[64] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    EXPECT_STREQ(line, "through the pipe\n");
    std::fclose(pipe);
    int st = 0;
    EXPECT_EQ(::waitpid(ref->last_child(), &st, 0), ref->last_child());

    EXPECT_EQ(ref->execute_with_privileges(root.path("/missing").c_str(), 0, nullptr, nullptr), tool_execute_failure);
    ref->free(flag_destroy_rights);
    EXPECT_FALSE(ref->has_right("system.privilege.admin"));
    set_agent(nullptr);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST(PlatformDistNote, DeliversByNameAndDropsDeadObservers)
{
    hvc::test::MacRoot root;
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::string> got;
    obs.add("A", [&](const std::string &n, const std::string &o, pid_t sender, uid_t uid) {
        got.push_back(n + "=" + o);
        EXPECT_EQ(sender, ::getpid()) << "the sender as the kernel saw it";
        EXPECT_EQ(uid, ::getuid());
    });

    // A socket left behind by an observer that is gone.
    const std::string stale = distnote::folder() + "/99999999-0.sock";
    {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", stale.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ::close(s);
    }
    EXPECT_EQ(distnote::post("A", "1"), 1);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_EQ(distnote::post("B", "2"), 1);
    EXPECT_EQ(distnote::post("A", std::string(5000, 'x')), 0) << "too long for one notification";
    EXPECT_EQ(distnote::post("A", ""), 1);
    EXPECT_EQ(obs.dispatch(), 2);
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "A="}));
}

// A delivery names the very process that sent it: a post read after its
// sender ended is never taken for whoever holds a pid later, and this
// process's own post carries what its pidfd names.
TEST(PlatformDistNote, EachDeliveryNamesItsSenderItself)
{
    hvc::test::MacRoot root;
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::pair<std::string, std::uint64_t>> got;
    obs.add("I", distnote::observer::identified_callback(
                     [&](const std::string &, const std::string &o, pid_t, uid_t, std::uint64_t identity) {
                         got.emplace_back(o, identity);
                     }));
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(distnote::post("I", "ended") == 1 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(distnote::post("I", "self"), 1);
    EXPECT_EQ(obs.dispatch(), 2);

    const int self_fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0));
    ASSERT_GE(self_fd, 0);
    const std::uint64_t self = distnote::process_identity(self_fd);
    ::close(self_fd);
    ASSERT_NE(self, 0u) << "pidfds name processes on this kernel";
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, "ended");
    EXPECT_NE(got[0].second, self);
    EXPECT_EQ(got[1].first, "self");
    EXPECT_EQ(got[1].second, self);
    EXPECT_EQ(distnote::process_identity(-1), 0u);
    EXPECT_EQ(distnote::process_identity(obs.fd()), 0u) << "not a pidfd";
}

TEST(PlatformDistNote, ABurstLargerThanTheQueueIsNotLost)
{
    hvc::test::MacRoot root;
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::string> got;
    obs.add("P", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back(o); });
    std::thread poster([] {
        for (int i = 1; i <= 40; ++i)
            distnote::post("P", std::to_string(i));
    });
    for (int i = 0; i < 400 && got.size() < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        obs.dispatch();
    }
    poster.join();
    obs.dispatch();
    ASSERT_EQ(got.size(), 40u);
    EXPECT_EQ(got.back(), "40");
}

TEST(PlatformAppkit, ModalRunsTakeTheirLinesAndGiveUpAtTheEndOfInput)
{
    auto &app = appkit::Application::shared();
    app.reset();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    app.setInput(fds[0]);
    appkit::Window main_window("Main"), dialog("Dialog");
    app.setMainWindow(&main_window);
    auto *field = dialog.add(std::make_unique<appkit::TextField>(appkit::Rect{}, "name"));
    auto *ok = dialog.add(std::make_unique<appkit::Button>(appkit::Rect{}, "ok", "OK"));
    std::string seen;
    field->setOnEdit([&](const std::string &t) { seen = t; });
    ok->setAction([&](appkit::Button *) { app.stopModalWithCode(7); });
    auto *open = main_window.add(std::make_unique<appkit::Button>(appkit::Rect{}, "open", "Open"));
    long inner = 0;
    open->setAction([&](appkit::Button *) { inner = app.runModalForWindow(dialog); });

    const std::string lines = "click Open\ntype name two words\nclick OK\nclick Open\n";
    ASSERT_EQ(::write(fds[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    ::close(fds[1]);
    EXPECT_EQ(app.run(), 0) << "ends with the input";
    EXPECT_EQ(seen, "two words");
    EXPECT_EQ(inner, appkit::ModalResponseAbort) << "the second dialog had nobody to answer it";
    EXPECT_TRUE(app.isTerminated());
    ::close(fds[0]);
    app.reset();
}

} // namespace
