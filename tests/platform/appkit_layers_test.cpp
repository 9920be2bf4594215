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

#include <fcntl.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <cstddef>
#include <cstring>
#include "engine/fd_passing.h"
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/mount.h>
#include <poll.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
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

// A bound datagram socket at `path`, or -1.
int bound_socket(const std::string &path)
{
    const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
        return s;
    if (s >= 0)
        ::close(s);
    return -1;
}

// Fills a socket's queue from a sender that then goes away.
void fill_queue(const std::string &path)
{
    const int w = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    while (::sendto(w, "x", 1, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 1) {
    }
    ::close(w);
}

// Runs fn as uid/gid 65534 in a child; its exit code.
int as_nobody(const std::function<int()> &fn)
{
    const pid_t c = ::fork();
    if (c == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        ::_exit(fn());
    }
    int st = -1;
    ::waitpid(c, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 98;
}

std::vector<std::string> folder_names()
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(distnote::folder()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a root poster (the removal tool) reaches is only what was bound in
// the folder, once, with the rights of whoever bound it: another user's
// names there lead it nowhere else and cannot hold it up. Each row leaves
// the folder as it was and its target untouched.
TEST(PlatformDistNote, ARootPostReachesOnlyTheSocketsBoundInTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the poster is root, the names another user's";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::string> got;
    obs.add("P", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back(o); });
    const std::string dir = distnote::folder();
    const std::string private_dir = root.path("/rootonly");
    std::filesystem::create_directories(private_dir);
    ::chmod(private_dir.c_str(), 0700);
    const std::string private_sock = private_dir + "/daemon.sock";
    const int daemon = bound_socket(private_sock);
    ASSERT_GE(daemon, 0);
    const std::string full_sock = root.path("/full.sock");
    // A folder of the user's own, where a root daemon may still keep a
    // socket only root may write to.
    const std::string user_dir = root.path("/users-own");
    std::filesystem::create_directories(user_dir);
    ASSERT_EQ(::chown(user_dir.c_str(), 65534, 65534), 0);
    const std::string moved_root_sock = user_dir + "/daemon.sock";
    const int moved_root = bound_socket(moved_root_sock);
    ASSERT_GE(moved_root, 0);
    ASSERT_EQ(::chmod(moved_root_sock.c_str(), 0600), 0);
    // Root's posts go to sockets named as an observer's own: one of root's
    // own daemons moved in under such a name would take root's post as
    // root's own word.
    const std::string moved_root_own_sock = user_dir + "/daemon3.sock";
    const int moved_root_own = bound_socket(moved_root_own_sock);
    ASSERT_GE(moved_root_own, 0);
    ASSERT_EQ(::chmod(moved_root_own_sock.c_str(), 0600), 0);
    const std::string swapped_root_sock = user_dir + "/daemon2.sock";
    const int swapped_root = bound_socket(swapped_root_sock);
    ASSERT_GE(swapped_root, 0);
    ASSERT_EQ(::chmod(swapped_root_sock.c_str(), 0600), 0);
    // The user's own socket, bound outside the folder.
    const std::string moved_own_sock = user_dir + "/own.sock";
    const int moved_own = bound_socket(moved_own_sock);
    ASSERT_GE(moved_own, 0);
    ASSERT_EQ(::chown(moved_own_sock.c_str(), 65534, 65534), 0);

    struct Case {
        const char *name;
        std::function<void()> plant;
        int target; // the socket that must hear nothing; -1: none
    };
    std::vector<int> held; // sockets; a child holding one as -pid
    const std::vector<Case> cases = {
        {"a link to a root-only socket",
         [&] { ASSERT_EQ(as_nobody([&] { return ::symlink(private_sock.c_str(), (dir + "/evil.sock").c_str()); }), 0); },
         daemon},
        // What a system without protected hard links would let a user make.
        {"a second name of a root-only socket",
         [&] { ASSERT_EQ(::link(private_sock.c_str(), (dir + "/second.sock").c_str()), 0); }, daemon},
        {"another user's socket its owner may not write to",
         [&] {
             const std::string at = dir + "/readonly.sock";
             const pid_t c = ::fork();
             if (c == 0) {
                 // The child keeps the socket bound until it is ended.
                 if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                     ::_exit(99);
                 const int s = bound_socket(at);
                 if (s < 0 || ::chmod(at.c_str(), 0444) != 0)
                     ::_exit(1);
                 ::pause();
                 ::_exit(0);
             }
             held.push_back(-c);
             for (int i = 0; i < 200 && !std::filesystem::exists(at); ++i)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             std::this_thread::sleep_for(std::chrono::milliseconds(20));
         },
         -1}, // root sending with its own rights would count it reached
        // It keeps its one name: only where it was bound tells it apart.
        {"a root-only socket bound elsewhere, moved into the folder",
         [&] {
             ASSERT_EQ(as_nobody([&] { return ::rename(moved_root_sock.c_str(), (dir + "/moved.sock").c_str()); }),
                       0);
         },
         moved_root},
        {"a root-only socket bound elsewhere, moved in under an own socket's name",
         [&] {
             ASSERT_EQ(as_nobody([&] {
                           return ::rename(moved_root_own_sock.c_str(), (dir + "/moved.own.sock").c_str());
                       }),
                       0);
         },
         moved_root_own},
        {"a root-only socket moved in at the name a live socket of the user was bound at",
         [&] {
             int ready[2];
             ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
             const pid_t c = ::fork();
             if (c == 0) {
                 if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                     ::_exit(99);
                 const std::string at = dir + "/taken.sock";
                 if (bound_socket(at) < 0 || ::rename(at.c_str(), (user_dir + "/away.sock").c_str()) != 0 ||
                     ::rename(swapped_root_sock.c_str(), at.c_str()) != 0 || ::write(ready[1], "r", 1) != 1)
                     ::_exit(1);
                 ::pause();
                 ::_exit(0);
             }
             held.push_back(-c);
             ::close(ready[1]);
             char r = 0;
             ASSERT_EQ(::read(ready[0], &r, 1), 1);
             ::close(ready[0]);
         },
         swapped_root},
        {"the user's own socket bound outside, moved into the folder",
         [&] {
             ASSERT_EQ(as_nobody([&] { return ::rename(moved_own_sock.c_str(), (dir + "/own.sock").c_str()); }), 0);
         },
         moved_own},
        {"links to one full socket",
         [&] {
             const int s = bound_socket(full_sock);
             ASSERT_GE(s, 0);
             ::chmod(full_sock.c_str(), 0666);
             fill_queue(full_sock);
             held.push_back(s);
             for (int i = 0; i < 8; ++i)
                 ASSERT_EQ(as_nobody([&, i] {
                               return ::symlink(full_sock.c_str(), (dir + "/zz-" + std::to_string(i) + ".sock").c_str());
                           }),
                           0);
         },
         -1},
        {"full sockets that never read, bound in the folder",
         [&] {
             for (int i = 0; i < 8; ++i) {
                 const std::string at = dir + "/full-" + std::to_string(i) + ".sock";
                 const int s = bound_socket(at);
                 ASSERT_GE(s, 0);
                 ::chmod(at.c_str(), 0666);
                 fill_queue(at);
                 held.push_back(s);
             }
         },
         -1},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        tc.plant();
        const auto names = folder_names();
        got.clear();
        const auto t0 = std::chrono::steady_clock::now();
        const int reached = distnote::post("P", "42");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(reached, 1) << "only the observer bound here";
        // Before, each link or full socket held it a second.
        EXPECT_LT(ms, 1000) << "one short bound for the whole post";
        obs.dispatch();
        EXPECT_EQ(got, std::vector<std::string>{"42"});
        if (tc.target >= 0) {
            char buf[64];
            EXPECT_LT(::recv(tc.target, buf, sizeof buf, MSG_DONTWAIT), 0) << "root wrote to a socket not bound in the folder";
        }
        EXPECT_EQ(folder_names(), names) << "nothing in the folder changed";
    }
    for (int h : held) {
        if (h < 0) {
            ::kill(-h, SIGKILL);
            ::waitpid(-h, nullptr, 0);
        } else {
            ::close(h);
        }
    }
    ::close(daemon);
    ::close(moved_root);
    ::close(moved_root_own);
    ::close(swapped_root);
    ::close(moved_own);
}

// Another user may put as many names in the folder as they like: a root
// post (the removal tool's progress) still reaches every observer bound
// there, made before those names or after them, and reaches only a bounded
// number of that user's own sockets. What the user put there stays.
TEST(PlatformDistNote, ARootPostReachesEveryObserverWhateverAnotherUserPutsInTheFolder)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the poster is root, the names another user's";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    // Twice what a walk of the folder once looked at: whatever order the
    // file system lists names in, some observers come after most of them.
    constexpr int flood = 8192;
    constexpr int live = distnote::max_observers_per_user + 36;

    struct Case {
        const char *name;
        std::function<pid_t()> plant; // a child that keeps what it planted, or 0
        int others;                   // how many of the user's sockets hear the post
    };
    const std::vector<Case> cases = {
        {"files named like sockets",
         [&] {
             EXPECT_EQ(as_nobody([&] {
                           for (int i = 0; i < flood; ++i) {
                               const int fd = ::open((dir + "/f" + std::to_string(i) + ".sock").c_str(),
                                                     O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                               if (fd < 0)
                                   return 1;
                               ::close(fd);
                           }
                           return 0;
                       }),
                       0);
             return pid_t{0};
         },
         0},
        {"more live sockets of the user than a post reaches",
         [&] {
             int ready[2];
             EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
             const pid_t c = ::fork();
             if (c == 0) {
                 if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                     ::_exit(99);
                 // Of the kind root's posts go to: the user's own.
                 for (int i = 0; i < live; ++i) {
                     const std::string at = dir + "/s" + std::to_string(i) + ".own.sock";
                     if (bound_socket(at) < 0 || ::chmod(at.c_str(), 0600) != 0)
                         ::_exit(1);
                 }
                 if (::write(ready[1], "r", 1) != 1)
                     ::_exit(2);
                 ::pause();
                 ::_exit(0);
             }
             ::close(ready[1]);
             char r = 0;
             EXPECT_EQ(::read(ready[0], &r, 1), 1);
             ::close(ready[0]);
             return c;
         },
         distnote::max_observers_per_user},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::vector<std::unique_ptr<distnote::observer>> windows;
        std::vector<std::vector<std::string>> got(16);
        auto open_window = [&] {
            windows.push_back(std::make_unique<distnote::observer>());
            ASSERT_TRUE(windows.back()->ok());
            windows.back()->add("P", [&got, i = windows.size() - 1](const std::string &, const std::string &o, pid_t,
                                                                    uid_t) { got[i].push_back(o); });
        };
        for (int i = 0; i < 8; ++i)
            open_window();
        const pid_t keeper = tc.plant();
        for (int i = 0; i < 8; ++i)
            open_window();
        const auto names = folder_names();
        const auto t0 = std::chrono::steady_clock::now();
        const int reached = distnote::post("P", "42");
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(reached, 16 + tc.others);
        EXPECT_LT(ms, 1000);
        for (size_t i = 0; i < windows.size(); ++i) {
            windows[i]->dispatch();
            EXPECT_EQ(got[i], std::vector<std::string>{"42"}) << "observer " << i << (i < 8 ? ", before" : ", after");
        }
        EXPECT_EQ(folder_names(), names) << "nothing in the folder changed";
        windows.clear();
        if (keeper > 0) {
            ::kill(keeper, SIGKILL);
            ::waitpid(keeper, nullptr, 0);
        }
        for (const auto &e : std::filesystem::directory_iterator(dir))
            std::filesystem::remove_all(e.path());
    }
}

// However many names another user puts in the folder that lead nowhere
// (sockets nobody may write to, second names of one socket, files), a root
// post still reaches the observer there and costs little more than a look
// at each name: its owner's names stop being tried after a few failed.
TEST(PlatformDistNote, AnotherUsersDeadNamesCostARootPostLittle)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the poster is root, the names another user's";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    constexpr int many = 30000;
    // A socket of mode 0 bound at `at` and closed: no one may connect to
    // it, so it is never taken for a stale one and removed.
    auto dead_socket = [](const std::string &at) {
        const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", at.c_str());
        const bool ok = s >= 0 && ::fchmod(s, 0) == 0 && ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (s >= 0)
            ::close(s);
        return ok;
    };
    struct Case {
        const char *name;
        std::function<int()> plant; // run as the other user; 0 when all was planted
    };
    const std::vector<Case> cases = {
        {"sockets of mode 0",
         [&] {
             for (int i = 0; i < many; ++i)
                 if (!dead_socket(dir + "/d" + std::to_string(i) + ".own.sock"))
                     return 1;
             return 0;
         }},
        {"second names of one socket",
         [&] {
             const std::string base = dir + "/base.own.sock";
             if (bound_socket(base) < 0 || ::chmod(base.c_str(), 0600) != 0)
                 return 1;
             for (int i = 0; i < many; ++i)
                 if (::link(base.c_str(), (dir + "/l" + std::to_string(i) + ".own.sock").c_str()) != 0)
                     return 2;
             return 0;
         }},
        {"second names of a socket of mode 0",
         [&] {
             const std::string base = dir + "/base.own.sock";
             if (!dead_socket(base))
                 return 1;
             for (int i = 0; i < many; ++i)
                 if (::link(base.c_str(), (dir + "/l" + std::to_string(i) + ".own.sock").c_str()) != 0)
                     return 2;
             return 0;
         }},
        {"files named like sockets",
         [&] {
             for (int i = 0; i < many; ++i) {
                 const int fd = ::open((dir + "/f" + std::to_string(i) + ".own.sock").c_str(),
                                       O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
                 if (fd < 0)
                     return 1;
                 ::close(fd);
             }
             return 0;
         }},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        for (const auto &e : std::filesystem::directory_iterator(dir))
            std::filesystem::remove(e.path());
        distnote::observer before;
        ASSERT_TRUE(before.ok());
        ASSERT_EQ(as_nobody(tc.plant), 0);
        distnote::observer after;
        ASSERT_TRUE(after.ok());
        std::vector<std::string> got;
        for (auto *obs : {&before, &after})
            obs->add("P", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back(o); });
        // The cheapest of several: a busy machine may stop any one post.
        long long best = -1;
        for (int round = 0; round < 3; ++round) {
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(distnote::post("P", std::to_string(round)), 2);
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            best = best < 0 ? ms : std::min<long long>(best, ms);
            // A few of the other user's names in each of the post's two
            // reads of the folder (root's own names are not counted).
            EXPECT_LE(distnote::names_tried_by_last_post(), 2 * 8)
                << "each of another user's names is tried, not only looked at";
        }
        // A look at each name costs a few microseconds, even under the
        // sanitizers; trying one (open, connect) cost tens.
        EXPECT_LT(best, 500) << "another user's names cost a root post " << best << " ms";
        before.dispatch();
        after.dispatch();
        EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "0", "1", "2"}));
    }
}

// Sockets another user binds in the folder and closes at once are stale
// the moment they are made: every root post removes what it finds of them,
// and the other user makes them again before the next. A post still costs
// little more than a look at each of them.
TEST(PlatformDistNote, AnotherUsersStaleSocketsCostARootPostLittle)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the poster is root, the names another user's";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    constexpr int many = 4096;
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::string> got;
    obs.add("P", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back(o); });
    long long best = -1;
    int tried = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(as_nobody([&] {
                      for (int i = 0; i < many; ++i) {
                          const std::string at = dir + "/s" + std::to_string(round) + "-" + std::to_string(i) +
                                                 (i % 2 ? ".own.sock" : ".sock");
                          const int s = bound_socket(at);
                          if (s < 0)
                              return 1;
                          ::close(s);
                      }
                      return 0;
                  }),
                  0);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(distnote::post("P", std::to_string(round)), 1);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        best = best < 0 ? ms : std::min<long long>(best, ms);
        tried = std::max(tried, distnote::names_tried_by_last_post());
    }
    std::printf("[attack] %d stale sockets of another user before each post: a root post costs %lld ms, %d names "
                "tried\n",
                many, best, tried);
    // A few of the other user's stale sockets go with each post.
    EXPECT_LE(tried, 2 * 8) << "each of another user's stale sockets is tried, not only looked at";
    EXPECT_LT(best, 100) << "another user's stale sockets cost a root post " << best << " ms";
    obs.dispatch();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2"}));
}

// A window whose user's other windows were killed since (their sockets
// left behind) still gets root's posts: a root post finds those sockets
// stale, and they go, before they cost the window anything.
TEST(PlatformDistNote, AUsersKilledWindowsNeverMakeItsLiveWindowMissARootPost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the window, the other user and the poster are three users";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    constexpr int killed_windows = 8;
    constexpr int posts = 10;
    {
        int result[2];
        ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
        const pid_t scene = ::fork();
        if (scene == 0) {
            // A folder on the file system of /run, which lists the names
            // newest first.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=01777") != 0)
                ::_exit(90);
            auto as_window_user = [](const std::function<int()> &fn) {
                const pid_t c = ::fork();
                if (c == 0) {
                    if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)
                        ::_exit(99);
                    ::_exit(fn());
                }
                return c;
            };
            int got_pipe[2], ready[2];
            if (::pipe(got_pipe) != 0 || ::pipe(ready) != 0)
                ::_exit(92);
            // The window that stays, counting root's posts.
            const pid_t window = as_window_user([&] {
                distnote::observer obs;
                if (!obs.ok())
                    return 2;
                int from_root = 0;
                obs.add("P", [&](const std::string &, const std::string &, pid_t, uid_t uid) { from_root += uid == 0; });
                if (::write(ready[1], "r", 1) != 1)
                    return 3;
                static volatile sig_atomic_t stop = 0;
                ::signal(SIGTERM, [](int) { stop = 1; });
                while (!stop) {
                    pollfd p{obs.fd(), POLLIN, 0};
                    ::poll(&p, 1, 5);
                    obs.dispatch();
                }
                obs.dispatch();
                return ::write(got_pipe[1], &from_root, sizeof from_root) == sizeof from_root ? 0 : 4;
            });
            char c;
            if (::read(ready[0], &c, 1) != 1)
                ::_exit(93);
            // Other windows of the user, killed one after another.
            for (int k = 0; k < killed_windows; ++k) {
                const pid_t w = as_window_user([] {
                    distnote::observer obs;
                    ::kill(::getpid(), SIGKILL);
                    return 0;
                });
                ::waitpid(w, nullptr, 0);
            }
            for (int i = 0; i < posts; ++i)
                distnote::post("P", std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::kill(window, SIGTERM);
            int got = -1;
            if (::read(got_pipe[0], &got, sizeof got) != sizeof got)
                got = -1;
            ::waitpid(window, nullptr, 0);
            ::_exit(::write(result[1], &got, sizeof got) == sizeof got ? 0 : 95);
        }
        ::close(result[1]);
        int got = -1;
        EXPECT_EQ(::read(result[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
        ::close(result[0]);
        int st = -1;
        ::waitpid(scene, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        std::printf("[attack] %d killed windows of the user: its live window got %d of root's %d posts\n",
                    killed_windows, got, posts);
        EXPECT_EQ(got, posts) << "root's posts the window got";
    }
}

// Where the kernel cannot refuse descriptors, another user passes a window
// whatever it likes through the window's shared socket. Their closes never
// hold the window, and what waits for the closer stays within its bound:
// the window keeps descriptors for its own work, and its run loop sleeps
// while nothing is delivered.
TEST(PlatformDistNote, AnotherUsersPassedDescriptorsStayBoundedWhereTheKernelCannotRefuseThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the window and the other user are two users";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    int to_test[2], go[2], done[2], hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(to_test, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const pid_t window = ::fork();
    if (window == 0) {
        ::close(hold[1]);
        // A kernel without the refusal: the option is unknown to it.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 83, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            ::_exit(80);
        // A window's usual allowance of descriptors.
        rlimit usual{1024, 1024};
        if (::setrlimit(RLIMIT_NOFILE, &usual) != 0)
            ::_exit(81);
        distnote::observer obs;
        if (!obs.ok())
            ::_exit(82);
        obs.add("P", [](const std::string &, const std::string &, pid_t, uid_t) {});
        // Every descriptor the window may have, when it has none left to
        // count them with.
        auto open_fds = [&] {
            DIR *d = ::opendir("/proc/self/fd");
            if (d == nullptr)
                return static_cast<int>(usual.rlim_cur);
            int n = 0;
            while (::readdir(d) != nullptr)
                ++n;
            ::closedir(d);
            return n - 3;
        };
        const int before = open_fds();
        char c;
        if (::write(to_test[1], "r", 1) != 1 || ::read(go[0], &c, 1) != 1)
            ::_exit(83);
        // The run loop: it wakes when the observer is readable and
        // dispatches, for half a second.
        int wakes = 0, most = 0, refused = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{obs.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                ++wakes;
                const int delivered = obs.dispatch();
                (void)delivered;
                most = std::max(most, open_fds() - before);
                // What the window opens for its own work.
                const int own_work = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (own_work < 0)
                    ++refused;
                else
                    ::close(own_work);
            }
        }
        const int report[3] = {most, wakes, refused};
        ::_exit(::write(to_test[1], report, sizeof report) == sizeof report ? 0 : 84);
    }
    ::close(to_test[1]);
    char c;
    ASSERT_EQ(::read(to_test[0], &c, 1), 1);
    std::string shared;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (const auto n = e.path().filename().string(); n.ends_with(".sock") && !n.ends_with(".own.sock"))
            shared = e.path().string();
    ASSERT_FALSE(shared.empty());
    // The other user: a connection that lingers an hour over bytes its
    // peer never reads, inside a socket passed first; then messages of as
    // many descriptors as one carries, until the window's queue is full.
    const pid_t other = ::fork();
    if (other == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || ::listen(l, 4) != 0 ||
            ::getsockname(l, reinterpret_cast<sockaddr *>(&at), &len) != 0)
            ::_exit(1);
        const int t = ::socket(AF_INET, SOCK_STREAM, 0);
        ::setsockopt(t, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (::connect(t, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            ::_exit(2);
        const linger lg{1, 3600};
        ::setsockopt(t, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        static char junk[65536];
        while (::send(t, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        int carrier[2];
        if (::socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier) != 0 || !hvc::send_descriptor(carrier[1], t))
            ::_exit(3);
        ::close(t);
        ::close(carrier[1]);
        const int to = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", shared.c_str());
        if (::connect(to, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ::_exit(4);
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            ::_exit(5);
        auto send_fds = [&](int fd, int count) {
            char msg[] = "X\0x";
            iovec iov{msg, sizeof msg};
            alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))] = {};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = CMSG_SPACE(count * sizeof(int));
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(count * sizeof(int));
            for (int i = 0; i < count; ++i)
                std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &fd, sizeof fd);
            return ::sendmsg(to, &mh, MSG_DONTWAIT) > 0;
        };
        if (!send_fds(carrier[0], 1))
            ::_exit(6);
        ::close(carrier[0]);
        int sent = 0;
        while (send_fds(pipe_ends[0], 253))
            ++sent;
        std::fprintf(stderr, "[attack] the other user passed the window %d messages of 253 descriptors\n", sent);
        if (::write(done[1], "d", 1) != 1)
            ::_exit(7);
        // Then an ordinary post, once the window has read the rest.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char plain[] = "X\0y";
        ::send(to, plain, sizeof plain, MSG_DONTWAIT);
        // Holds on until the test is over: the lingering connection's peer
        // stays.
        ::close(hold[1]);
        (void)::read(hold[0], junk, 1);
        ::_exit(0);
    }
    ASSERT_EQ(::read(done[0], &c, 1), 1);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    int report[3] = {-1, -1, -1};
    // A window forked from a process whose closer had started closes what
    // it is passed itself: the lingering connection holds it until the
    // other user goes.
    pollfd reported{to_test[0], POLLIN, 0};
    if (::poll(&reported, 1, 5000) != 1) {
        ADD_FAILURE() << "the window was held by a close";
        ::close(hold[1]);
        hold[1] = -1;
    }
    EXPECT_EQ(::read(to_test[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    int st = -1;
    ::waitpid(window, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    ::close(go[1]);
    if (hold[1] >= 0)
        ::close(hold[1]);
    ::waitpid(other, nullptr, 0);
    std::printf("[attack] the window held up to %d more descriptors, its run loop woke %d times in 500 ms, and %d "
                "times it could not open a socket of its own\n",
                report[0], report[1], report[2]);
    EXPECT_EQ(report[2], 0) << "the window was left no descriptors of its own";
    EXPECT_LE(report[0], 300) << "descriptors another user passed pile up in the window";
    EXPECT_LE(report[1], 50) << "the window's run loop spins on a socket it leaves unread";
    for (int fd : {to_test[0], go[0], done[0], done[1], hold[0]})
        ::close(fd);
}

// Every user may post to every window, but the queue another user fills
// is not the one root's posts take: a window whose shared queue another
// user keeps full still gets every post root makes, and the window's own
// queue is nobody else's to connect to, whatever the window's umask.
TEST(PlatformDistNote, AnotherUsersFloodLeavesAWindowEveryRootPost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the window, the flooder and the poster are three users";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    constexpr int posts = 20;

    // The window: uid 65533, umask 0; writes how many of root's posts it
    // got once it has them all or 10 s have passed.
    int ready[2], result[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t window = ::fork();
    if (window == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)
            ::_exit(99);
        ::umask(0);
        distnote::observer obs;
        if (!obs.ok())
            ::_exit(1);
        int from_root = 0, from_flooder = 0;
        obs.add("P", [&](const std::string &, const std::string &, pid_t, uid_t uid) {
            if (uid == 0)
                ++from_root;
            else if (uid == 65534)
                ++from_flooder;
        });
        if (::write(ready[1], "r", 1) != 1)
            ::_exit(2);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (from_root < posts && std::chrono::steady_clock::now() < end) {
            pollfd p{obs.fd(), POLLIN, 0};
            ::poll(&p, 1, 50);
            obs.dispatch();
        }
        const int counts[2] = {from_root, from_flooder};
        ::_exit(::write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 3);
    }
    ::close(ready[1]);
    ::close(result[1]);
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    ::close(ready[0]);

    std::string shared, own;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        (e.path().string().ends_with(".own.sock") ? own : shared) = e.path().string();
    ASSERT_FALSE(shared.empty());
    ASSERT_FALSE(own.empty());

    // The flooder: uid 65534 sends 1-byte datagrams to every socket it may
    // reach until it is ended; it says first whether the window's own socket
    // let it connect.
    int told[2];
    ASSERT_EQ(::pipe2(told, O_CLOEXEC), 0);
    const pid_t flooder = ::fork();
    if (flooder == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(99);
        auto connected = [](const std::string &path) {
            const int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
            if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
                return s;
            const char e = errno == EACCES ? 'a' : 'e';
            ::close(s);
            return -static_cast<int>(e);
        };
        const int to_own = connected(own);
        const int to_shared = connected(shared);
        const char verdict = to_own >= 0 ? 'c' : static_cast<char>(-to_own);
        if (::write(told[1], &verdict, 1) != 1 || to_shared < 0)
            ::_exit(2);
        for (;;) {
            if (to_own >= 0)
                [[maybe_unused]] auto n = ::send(to_own, "x", 1, MSG_DONTWAIT);
            [[maybe_unused]] auto n = ::send(to_shared, "x", 1, MSG_DONTWAIT);
        }
    }
    ::close(told[1]);
    char verdict = 0;
    ASSERT_EQ(::read(told[0], &verdict, 1), 1);
    ::close(told[0]);
    EXPECT_EQ(verdict, 'a') << "another user may not connect to a window's own socket";

    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the shared queue is full by now
    for (int i = 0; i < posts; ++i) {
        distnote::post("P", std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int counts[2] = {-1, -1};
    EXPECT_EQ(::read(result[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    ::close(result[0]);
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
    int st = -1;
    ::waitpid(window, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(counts[0], posts) << "every post of root's reached the window";

    // Another user's post still reaches a window: through the shared queue,
    // once there is room in it.
    distnote::observer mine;
    ASSERT_TRUE(mine.ok());
    int from_nobody = 0;
    mine.add("N", [&](const std::string &, const std::string &, pid_t, uid_t uid) { from_nobody += uid == 65534; });
    EXPECT_EQ(as_nobody([] { return distnote::post("N", "hi") == 1 ? 0 : 1; }), 0);
    mine.dispatch();
    EXPECT_EQ(from_nobody, 1);
}

// Another user may open and close as many sockets as they like while root
// posts: a window there all along still gets every post. The sockets share
// the hash slot of the window's own socket (its inode, which anyone may
// stat) and close newest first, a few at a time: a reader of the kernel's
// list of sockets that resumes by a count within that slot would pass over
// the window's socket whenever a close came between two of its reads.
TEST(PlatformDistNote, AnotherUsersClosesNeverMakeAWindowMissARootPost)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the window, the other user and the poster are three users";
    hvc::test::MacRoot root;
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    const std::string stock_dir = root.path("/other");
    std::filesystem::create_directories(stock_dir);
    ASSERT_EQ(::chown(stock_dir.c_str(), 65534, 65534), 0);
    constexpr size_t stock = 600;
    constexpr int rounds = 3;

    // All of it in a network namespace of its own, where nothing else
    // opens or closes sockets; it writes the posts made and those the
    // window got.
    int result[2];
    ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
    const pid_t scene = ::fork();
    if (scene == 0) {
        // The stock on a file system that numbers its files in turn (one
        // that gives a freed number again would never reach the slot).
        if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", stock_dir.c_str(), "tmpfs", 0, "mode=0755,uid=65534,gid=65534") != 0)
            ::_exit(90);
        int told[2], got_pipe[2];
        if (::pipe(told) != 0 || ::pipe(got_pipe) != 0)
            ::_exit(91);
        // The window: another user's, counting the posts root made.
        const pid_t window = ::fork();
        if (window == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65533) != 0 || ::setuid(65533) != 0)
                ::_exit(99);
            distnote::observer obs;
            if (!obs.ok())
                ::_exit(2);
            int from_root = 0;
            obs.add("P", [&](const std::string &, const std::string &, pid_t, uid_t uid) { from_root += uid == 0; });
            ino_t own = 0;
            for (const auto &e : std::filesystem::directory_iterator(dir)) {
                struct stat st;
                if (e.path().string().ends_with(".own.sock") && ::stat(e.path().c_str(), &st) == 0)
                    own = st.st_ino;
            }
            if (::write(told[1], &own, sizeof own) != sizeof own)
                ::_exit(3);
            static volatile sig_atomic_t stop = 0;
            ::signal(SIGTERM, [](int) { stop = 1; });
            while (!stop) {
                pollfd p{obs.fd(), POLLIN, 0};
                ::poll(&p, 1, 5);
                obs.dispatch();
            }
            obs.dispatch();
            ::_exit(::write(got_pipe[1], &from_root, sizeof from_root) == sizeof from_root ? 0 : 4);
        }
        ino_t own = 0;
        if (::read(told[0], &own, sizeof own) != sizeof own)
            ::_exit(92);
        // The other user, a few times over: its stock of sockets in the
        // window's slot, made after the window's (so listed before it),
        // closed newest first in one burst while root posts.
        int posts = 0;
        for (int round = 0; round < rounds; ++round) {
            int ready[2], go[2];
            if (::pipe(ready) != 0 || ::pipe(go) != 0)
                ::_exit(93);
            const pid_t other = ::fork();
            if (other == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(99);
                std::vector<int> keep;
                const std::string base = stock_dir + "/" + std::string(60, 'x') + "-";
                for (size_t n = 0; keep.size() < stock && n < 4000 * stock; ++n) {
                    const std::string at = base + std::to_string(n);
                    const int s = bound_socket(at);
                    struct stat st;
                    const bool in_slot = s >= 0 && ::stat(at.c_str(), &st) == 0 && (st.st_ino & 255) == (own & 255);
                    ::unlink(at.c_str());
                    if (in_slot)
                        keep.push_back(s);
                    else if (s >= 0)
                        ::close(s);
                }
                char c = 'r';
                if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1)
                    ::_exit(1);
                for (auto it = keep.rbegin(); it != keep.rend(); ++it)
                    ::close(*it);
                ::_exit(::write(ready[1], &c, 1) == 1 ? 0 : 2);
            }
            char c;
            if (::read(ready[0], &c, 1) != 1 || ::write(go[1], "g", 1) != 1)
                ::_exit(94);
            // Root posts all the while the burst goes on, and a little after.
            for (int after = 0; after < 10;) {
                pollfd p{ready[0], POLLIN, 0};
                if (::poll(&p, 1, 0) == 1 || after > 0)
                    ++after;
                distnote::post("P", std::to_string(posts++));
            }
            ::waitpid(other, nullptr, 0);
            for (int fd : {ready[0], ready[1], go[0], go[1]})
                ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(window, SIGTERM);
        int got = -1;
        if (::read(got_pipe[0], &got, sizeof got) != sizeof got)
            got = -1;
        ::waitpid(window, nullptr, 0);
        const int counts[2] = {posts, got};
        ::_exit(::write(result[1], counts, sizeof counts) == sizeof counts ? 0 : 95);
    }
    ::close(result[1]);
    int counts[2] = {-1, -1};
    EXPECT_EQ(::read(result[0], counts, sizeof counts), static_cast<ssize_t>(sizeof counts));
    ::close(result[0]);
    int st = -1;
    ::waitpid(scene, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_GT(counts[0], 20);
    EXPECT_EQ(counts[1], counts[0]) << "root's posts the window got, of those root made";
}

// Another user can see and take any free name in the folder: the names an
// observer would once have had (its pid and a count) are taken, and still
// every observer binds one of its own, unlike any other; what the squatter
// put there stays.
TEST(PlatformDistNote, ObserverNamesCannotBeSquatted)
{
    hvc::test::MacRoot root;
    const std::string dir = distnote::folder();
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 01777);
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    auto squat = [&] {
        for (int n = 0; n < 200; ++n)
            std::filesystem::create_directory(dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(n) +
                                              ".sock");
        return 0;
    };
    if (::geteuid() == 0)
        ASSERT_EQ(as_nobody(squat), 0);
    else
        squat();
    const auto squatted = folder_names();
    distnote::observer a, b;
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    std::vector<std::string> got;
    a.add("S", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back("a" + o); });
    b.add("S", [&](const std::string &, const std::string &o, pid_t, uid_t) { got.push_back("b" + o); });
    EXPECT_EQ(distnote::post("S", "1"), 2);
    a.dispatch();
    b.dispatch();
    EXPECT_EQ(got, (std::vector<std::string>{"a1", "b1"}));
    auto now = folder_names();
    EXPECT_EQ(now.size(), squatted.size() + 4) << "two sockets of each observer's own";
    for (const auto &n : squatted)
        EXPECT_TRUE(std::binary_search(now.begin(), now.end(), n)) << n << " was the squatter's and stays";
}

// A datagram longer than a notification arrives cut short; none of it is
// taken, nor anything that is not "name\0object".
TEST(PlatformDistNote, ACutOrMalformedDatagramIsDropped)
{
    hvc::test::MacRoot root;
    distnote::observer obs;
    ASSERT_TRUE(obs.ok());
    std::vector<std::string> got;
    obs.add({}, [&](const std::string &n, const std::string &o, pid_t, uid_t) { got.push_back(n + "=" + o); });
    std::string path;
    for (const auto &e : std::filesystem::directory_iterator(distnote::folder()))
        if (!e.path().string().ends_with(".own.sock"))
            path = e.path().string();
    const int s = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    const std::vector<std::string> sent = {
        std::string("A\0", 2) + std::string(distnote::max_datagram, 'x'), // cut at the buffer's end
        "no separator",
        std::string("\0object", 7),
        "",
    };
    for (const auto &d : sent)
        ASSERT_EQ(::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a),
                  static_cast<ssize_t>(d.size()));
    ::close(s);
    ASSERT_EQ(distnote::post("A", std::string(distnote::max_datagram - 2, 'y')), 1) << "the largest that fits";
    EXPECT_EQ(obs.dispatch(), 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "A=" + std::string(distnote::max_datagram - 2, 'y'));
    EXPECT_FALSE(distnote::parse_datagram(std::string("A\0", 2) + std::string(distnote::max_datagram, 'x')));
    EXPECT_EQ(distnote::parse_datagram(std::string("N\0o\0b", 5)),
              std::make_optional(std::make_pair(std::string("N"), std::string("o\0b", 3))));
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
