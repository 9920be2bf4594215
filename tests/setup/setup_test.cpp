// setup runs for real: as root, and as an ordinary user who gains root
// through sudo (a rule made for the test) or su (answered on a
// pseudo-terminal). Each run has a mount namespace of its own in which
// private bind mounts stand in for /etc/ppp, /etc/sudoers.d and /etc/shadow
// and hide programs, so the machine stays as it was. The package is a copy
// of the built setup, subproc and licence text, owned by an ordinary user
// as if just unpacked.
#include "support/command.h"

#include "digest.h"
#include "install.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// Runs are written with designated initializers that name only what differs
// from run_spec's defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using hvc::test::command_result;

// The user who unpacked the package and, in the non-root runs, runs setup.
constexpr uid_t user_uid = 65534;
constexpr gid_t user_gid = 65534;
constexpr int run_timeout_ms = 20000;

const char *const question = "Do you agree with this license ?[Yes/No]";
const char *const licence_start = "Halvicorder SSLVPN client for Linux - licence agreement";
const char *const root_password = "hvc-setup-root";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &content, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

struct stat lstat_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        st.st_mode = 0;
    return st;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct bind_mount {
    std::string from, to;
    bool read_only = false;
};

// How one run of setup is made.
struct run_spec {
    std::vector<std::string> args;       // after the program
    std::string program = "setup";       // its name in the package
    std::string input;                   // standard input (pipe runs)
    bool as_user = false;                // run by the package's user, not root
    std::vector<bind_mount> binds;       // in the run's own mount namespace
    std::string path_first;              // put before the usual PATH
};

// One question on the terminal and its answer.
struct exchange {
    std::string prompt;
    std::string answer;
    bool wait_echo_off = false; // a password prompt: type once echo is off
    std::function<void()> before_answer = {};
};

// The child's side of a run: a mount namespace of its own with the binds,
// then the user's ids. Everything it touches is made before the fork.
class run_child {
public:
    run_child(const std::vector<bind_mount> &binds, bool as_user) : binds_(binds), as_user_(as_user) {}

    void enter() const
    {
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            fail("namespace\n");
        for (const auto &b : binds_)
            if (mount(b.from.c_str(), b.to.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                (b.read_only &&
                 mount(nullptr, b.to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
                fail("bind mount\n");
        if (as_user_ && (setgroups(0, nullptr) != 0 || setresgid(user_gid, user_gid, user_gid) != 0 ||
                         setresuid(user_uid, user_uid, user_uid) != 0))
            fail("user ids\n");
    }

private:
    [[noreturn]] static void fail(const char *what)
    {
        ssize_t n = write(2, what, strlen(what));
        (void)n;
        _exit(120);
    }

    const std::vector<bind_mount> &binds_;
    bool as_user_;
};

// Runs argv on a new pseudo-terminal that becomes its controlling terminal,
// answering the prompts in order; the whole output is in out.
command_result run_on_terminal(const std::vector<std::string> &argv, char *const *env,
                               const std::function<void()> &before_exec, const std::vector<exchange> &talk)
{
    command_result res;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    winsize ws{};
    ws.ws_row = 50;
    ws.ws_col = 200;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return res;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        close(master);
        if (slave > 2)
            close(slave);
        before_exec();
        execve(args[0], args.data(), env);
        _exit(127);
    }
    close(slave);
    if (pid < 0) {
        close(master);
        return res;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_timeout_ms);
    auto left_ms = [&] {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    };
    size_t next = 0, searched = 0;
    for (;;) {
        if (left_ms() <= 0) {
            res.timed_out = true;
            break;
        }
        if (next < talk.size()) {
            size_t at = res.out.find(talk[next].prompt, searched);
            if (at != std::string::npos) {
                termios t {};
                if (talk[next].wait_echo_off && tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    continue;
                }
                if (talk[next].before_answer)
                    talk[next].before_answer();
                ssize_t n = write(master, talk[next].answer.data(), talk[next].answer.size());
                (void)n;
                searched = at + talk[next].prompt.size();
                ++next;
                continue;
            }
        }
        pollfd p = {master, POLLIN, 0};
        int ready = poll(&p, 1, next < talk.size() ? 20 : std::max(left_ms(), 1));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO: every holder of the terminal has gone
        res.out.append(buf, static_cast<size_t>(n));
    }
    close(master);
    int status = 0;
    while (!res.timed_out) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        if (left_ms() <= 0)
            res.timed_out = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (res.timed_out) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return res;
    }
    if (WIFEXITED(status))
        res.status = WEXITSTATUS(status);
    return res;
}

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: setup runs in mount namespaces and changes owners";
        std::string tmpl = "/tmp/hvc-setup-" + std::to_string(getpid()) + "-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        // The unprivileged runs reach their package through it.
        chmod(root_.c_str(), 0755);
        ppp_dir_ = root_ + "/ppp";
        fs::create_directory(ppp_dir_);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }

    // A fresh copy of the package: setup, subproc, the licence text and the
    // setuplaunch link, owned by the user as if just unpacked.
    std::string make_package(const std::string &name = "pkg")
    {
        const std::string pkg = root_ + "/" + name;
        const fs::path built = fs::path(HVC_SETUP).parent_path();
        fs::create_directory(pkg);
        fs::copy_file(HVC_SETUP, pkg + "/setup");
        fs::copy_file(HVC_SUBPROC, pkg + "/subproc");
        fs::copy_file(built / "License.txt", pkg + "/License.txt");
        fs::copy_symlink(built / "setuplaunch", pkg + "/setuplaunch");
        chmod((pkg + "/setup").c_str(), 0755);
        chmod((pkg + "/subproc").c_str(), 0755);
        chmod(pkg.c_str(), 0755);
        give_to_user(pkg);
        return pkg;
    }

    void give_to_user(const std::string &pkg)
    {
        for (const auto &e : fs::directory_iterator(pkg))
            lchown(e.path().c_str(), user_uid, user_gid);
        lchown(pkg.c_str(), user_uid, user_gid);
    }

    std::vector<std::string> environment(const run_spec &spec) const
    {
        std::string path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
        if (!spec.path_first.empty())
            path = spec.path_first + ":" + path;
        std::vector<std::string> env = {"PATH=" + path, "LANG=C", "TERM=dumb",
                                        spec.as_user ? "HOME=/" : "HOME=/root"};
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
            if (const char *v = getenv(name))
                env.push_back(std::string(name) + "=" + v);
        return env;
    }

    // What the child of a run needs, made before the fork.
    struct prepared_run {
        std::vector<std::string> argv;
        std::vector<std::string> env_text;
        std::vector<char *> env;
        std::vector<bind_mount> binds;

        char *const *envp()
        {
            env.clear();
            for (auto &e : env_text)
                env.push_back(e.data());
            env.push_back(nullptr);
            return env.data();
        }
    };
    prepared_run prepare(const std::string &pkg, const run_spec &spec) const
    {
        prepared_run p;
        p.argv = {pkg + "/" + spec.program};
        p.argv.insert(p.argv.end(), spec.args.begin(), spec.args.end());
        p.env_text = environment(spec);
        p.binds = {{ppp_dir_, "/etc/ppp"}};
        p.binds.insert(p.binds.end(), spec.binds.begin(), spec.binds.end());
        return p;
    }

    // Pipes for input and output.
    command_result run(const std::string &pkg, const run_spec &spec)
    {
        auto p = prepare(pkg, spec);
        run_child child(p.binds, spec.as_user);
        return hvc::test::run_command(p.argv, spec.input, run_timeout_ms, p.envp(), [&] { child.enter(); });
    }

    // On a terminal, answering the prompts.
    command_result run_talking(const std::string &pkg, const run_spec &spec, const std::vector<exchange> &talk)
    {
        auto p = prepare(pkg, spec);
        run_child child(p.binds, spec.as_user);
        return run_on_terminal(p.argv, p.envp(), [&] { child.enter(); }, talk);
    }

    // An empty file that nobody can run, to lay over a program.
    std::string not_a_program()
    {
        const std::string path = root_ + "/not-a-program";
        write_file(path, "", 0644);
        return path;
    }
    std::vector<bind_mount> hide_ip()
    {
        std::vector<bind_mount> binds;
        std::vector<std::string> seen;
        for (const char *p : {"/sbin/ip", "/bin/ip", "/usr/bin/ip", "/usr/sbin/ip"}) {
            std::error_code ec;
            auto real = fs::canonical(p, ec).string();
            if (ec || std::find(seen.begin(), seen.end(), real) != seen.end())
                continue;
            seen.push_back(real);
            binds.push_back({not_a_program(), real});
        }
        return binds;
    }
    std::vector<bind_mount> hide_pppd() { return {{not_a_program(), fs::canonical("/usr/sbin/pppd").string()}}; }

    // sudo as it is where it cannot give root rights.
    bind_mount failing_sudo()
    {
        const std::string path = root_ + "/failing-sudo";
        write_file(path, "#!/bin/sh\necho 'sudo: not allowed here' >&2\nexit 1\n", 0755);
        return {path, fs::canonical("/usr/bin/sudo").string()};
    }
    // A private sudoers.d that lets the user run setup's root stage.
    bind_mount sudo_rule(const std::string &pkg)
    {
        const std::string dir = root_ + "/sudoers.d";
        fs::create_directory(dir);
        chmod(dir.c_str(), 0755);
        write_file(dir + "/hvc-setup-test", "nobody ALL=(root) NOPASSWD: " + pkg + "/setup 3\n", 0440);
        return {dir, "/etc/sudoers.d"};
    }
    // A private /etc/shadow in which root has a known password.
    bind_mount root_with_password()
    {
        auto hash = hvc::test::run_command({"/usr/bin/openssl", "passwd", "-6", "-salt", "hvcsetup", root_password});
        EXPECT_EQ(hash.status, 0) << hash.err;
        while (!hash.out.empty() && hash.out.back() == '\n')
            hash.out.pop_back();
        std::istringstream in(read_file("/etc/shadow"));
        std::string line, text;
        while (std::getline(in, line)) {
            if (line.rfind("root:", 0) == 0) {
                auto second = line.find(':', 5);
                line = "root:" + hash.out + line.substr(second);
            }
            text += line + "\n";
        }
        const std::string path = root_ + "/shadow";
        write_file(path, text, 0640);
        struct stat st = lstat_of("/etc/shadow");
        chown(path.c_str(), 0, st.st_gid);
        return {path, "/etc/shadow"};
    }

    void expect_installed(const std::string &pkg)
    {
        struct stat helper = lstat_of(pkg + "/subproc");
        EXPECT_EQ(helper.st_uid, 0u);
        EXPECT_EQ(helper.st_gid, 0u);
        EXPECT_EQ(helper.st_mode & 07777, 04555u) << std::oct << (helper.st_mode & 07777);
        struct stat dir = lstat_of(pkg);
        EXPECT_EQ(dir.st_uid, 0u);
        EXPECT_EQ(dir.st_mode & 0777, 0555u) << std::oct << (dir.st_mode & 0777);
        // Later root runs start setup by name (setuplaunch too): root's alone.
        struct stat setup = lstat_of(pkg + "/setup");
        EXPECT_EQ(setup.st_uid, 0u);
        EXPECT_EQ(setup.st_mode & 07777, 0555u) << std::oct << (setup.st_mode & 07777);
        EXPECT_EQ(lstat_of(pkg + "/setuplaunch").st_uid, 0u);
        // Each user's engine log is subproc's to make, that user's alone, and
        // pppd's lines go into it: setup makes no log that every user could
        // write, and leaves none.
        for (const char *name : {"halvicordersslvpn.log", "halvicordersslvpn.log.old", "pppd.log", "pppd.log.old"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(pkg + "/" + name))) << name;
        EXPECT_TRUE(fs::exists(ppp_dir_ + "/options"));
    }

    void expect_untouched(const std::string &pkg)
    {
        struct stat helper = lstat_of(pkg + "/subproc");
        EXPECT_EQ(helper.st_uid, user_uid);
        EXPECT_EQ(helper.st_mode & 07777, 0755u) << std::oct << (helper.st_mode & 07777);
        struct stat dir = lstat_of(pkg);
        EXPECT_EQ(dir.st_uid, user_uid);
        EXPECT_EQ(dir.st_mode & 0777, 0755u) << std::oct << (dir.st_mode & 0777);
        EXPECT_EQ(lstat_of(pkg + "/setup").st_uid, user_uid);
        for (const char *name : {"halvicordersslvpn.log", "pppd.log", ".nolicense"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(pkg + "/" + name))) << name;
        EXPECT_FALSE(fs::exists(ppp_dir_ + "/options"));
    }

    std::string install_log(const std::string &pkg) const { return read_file(pkg + "/halvicordersslvpn.install.log"); }

    std::string root_;
    std::string ppp_dir_;
};

TEST_F(SetupTest, GoodDigestMakesSubprocSetuidRoot)
{
    const auto pkg = make_package();
    write_file(pkg + "/waitppp.sh", "#!/bin/sh\n", 0775);
    lchown((pkg + "/waitppp.sh").c_str(), user_uid, user_gid);

    auto r = run(pkg, {.input = "yes\n"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(pkg);
    struct stat wait_script = lstat_of(pkg + "/waitppp.sh");
    EXPECT_EQ(wait_script.st_uid, 0u);
    EXPECT_EQ(wait_script.st_mode & 07777, 0555u) << std::oct << (wait_script.st_mode & 07777);

    // The licence text comes before the question.
    auto text = r.out.find(licence_start);
    ASSERT_NE(text, std::string::npos) << r.out;
    EXPECT_LT(text, r.out.find(question));
    EXPECT_EQ(install_log(pkg), "begin setup at " + pkg + "/\n"
                                "Checking if pppd is installed...OK\n"
                                "Checking if iproute package is installed...OK\n"
                                "Create /etc/ppp/options\n"
                                "Setup " + pkg + "/subproc\n" +
                                pkg + "/waitppp.sh\n");
}

TEST_F(SetupTest, ChangedByteChangesNothing)
{
    for (bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "as the user" : "as root");
        const auto pkg = make_package(as_user ? "user" : "root");
        {
            std::fstream helper(pkg + "/subproc", std::ios::in | std::ios::out | std::ios::binary);
            helper.seekg(4096);
            char c = static_cast<char>(helper.get());
            helper.seekp(4096);
            helper.put(static_cast<char>(c ^ 0x01));
        }
        auto r = run(pkg, {.input = "yes\n", .as_user = as_user});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        expect_untouched(pkg);
        EXPECT_EQ(r.out, "");
        // One line, left empty after it by the message's own line feed.
        const auto log = install_log(pkg);
        EXPECT_TRUE(contains(log, "] \"subproc\" checksum is incorrect!\n\n")) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    }
}

TEST_F(SetupTest, OnlyYesAgreesToTheLicence)
{
    const struct {
        const char *input;
        bool agrees;
    } answers[] = {
        {"Yes\n", true}, {"y\n", true},  {"yEs\n", true}, {"no\n", false},
        {"\n", false},   {"", false},     {"yess\n", false},
    };
    int n = 0;
    for (const auto &a : answers) {
        SCOPED_TRACE(std::string("answer ") + a.input);
        fs::remove(ppp_dir_ + "/options");
        const auto pkg = make_package("pkg" + std::to_string(n++));
        auto r = run(pkg, {.input = a.input});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, question)) << r.out;
        if (a.agrees) {
            expect_installed(pkg);
            continue;
        }
        EXPECT_TRUE(contains(r.out, "Do not agree with this license, aborting...")) << r.out;
        struct stat marker = lstat_of(pkg + "/.nolicense");
        EXPECT_TRUE(S_ISREG(marker.st_mode));
        EXPECT_EQ(marker.st_mode & 0222, 0222u);
        fs::remove(pkg + "/.nolicense");
        expect_untouched(pkg);
    }
}

TEST_F(SetupTest, RootIsAskedInEveryStageButTheTerminalRun)
{
    const struct {
        std::vector<std::string> args;
        bool asked;
    } stages[] = {
        {{}, true}, {{"0"}, true}, {{"3"}, true}, {{"4"}, true}, {{"1", "2"}, true}, {{"2"}, false},
    };
    int n = 0;
    for (const auto &s : stages) {
        std::string name;
        for (const auto &a : s.args)
            name += a + " ";
        SCOPED_TRACE("arguments: " + name);
        fs::remove(ppp_dir_ + "/options");
        const auto pkg = make_package("pkg" + std::to_string(n++));
        // Asked: decline, which leaves the marker and nothing else.
        auto r = run(pkg, {.args = s.args, .input = s.asked ? "no\n" : ""});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(contains(r.out, question), s.asked) << r.out;
        EXPECT_EQ(fs::exists(pkg + "/.nolicense"), s.asked);
        if (!s.asked)
            expect_installed(pkg);
    }
}

TEST_F(SetupTest, MissingProgramGivesItsMessage)
{
    const struct {
        const char *name;
        std::vector<bind_mount> hide;
        const char *said;
        const char *logged;
    } cases[] = {
        {"pppd", hide_pppd(), "Please install pppd, it is required by Halvicorder SSLVPN!\n",
         "Checking if pppd is installed...pppd is not installed\n"},
        {"ip", hide_ip(), "Please install the iproutes utility, it is required by Halvicorder SSLVPN\n",
         "Checking if pppd is installed...OK\nChecking if iproute package is installed...iproutes utility is not "
         "installed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto pkg = make_package(c.name);
        auto r = run(pkg, {.input = "yes\n", .binds = c.hide});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.said)) << r.out;
        EXPECT_TRUE(contains(install_log(pkg), c.logged)) << install_log(pkg);
        expect_untouched(pkg);
    }
}

TEST_F(SetupTest, PlantedLinksAreNeitherFollowedNorChanged)
{
    const struct {
        const char *name;
        bool hard;
        const char *answer;
    } plants[] = {
        {"halvicordersslvpn.install.log", false, "yes\n"},
        {"halvicordersslvpn.install.log", true, "yes\n"},
        {"halvicordersslvpn.log", false, "yes\n"},
        {"halvicordersslvpn.log", true, "yes\n"},
        {"halvicordersslvpn.log.old", true, "yes\n"},
        {"pppd.log", false, "yes\n"},
        {"pppd.log", true, "yes\n"},
        {"pppd.log.old", true, "yes\n"},
        {".nolicense", false, "no\n"},
    };
    const std::string victim = root_ + "/victim";
    int n = 0;
    for (const auto &p : plants) {
        SCOPED_TRACE(std::string(p.name) + (p.hard ? " (hard link)" : " (symbolic link)"));
        fs::remove(ppp_dir_ + "/options");
        write_file(victim, "victim\n", 0600);
        const auto pkg = make_package("pkg" + std::to_string(n++));
        const std::string planted = pkg + "/" + p.name;
        if (p.hard)
            fs::create_hard_link(victim, planted);
        else
            fs::create_symlink(victim, planted);

        auto r = run(pkg, {.input = p.answer});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(read_file(victim), "victim\n");
        struct stat v = lstat_of(victim);
        EXPECT_EQ(v.st_mode & 07777, 0600u) << std::oct << (v.st_mode & 07777);
        if (std::string(p.name) != "halvicordersslvpn.install.log" && std::string(p.name) != ".nolicense") {
            // The logs are subproc's to make: setup only takes the name away.
            EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
        } else {
            struct stat now = lstat_of(planted);
            EXPECT_TRUE(S_ISREG(now.st_mode));
            EXPECT_EQ(now.st_nlink, 1u);
        }
        fs::remove(victim);
    }
}

// An earlier installation made the one engine log, and pppd's, writable for
// every user: any user could read, forge or rename away another's lines.
// They go; a user's own log, made by subproc, stays that user's.
TEST_F(SetupTest, SharedLogsOfAnEarlierInstallationGo)
{
    const auto pkg = make_package();
    for (const char *name : {"halvicordersslvpn.log", "halvicordersslvpn.log.old", "pppd.log", "pppd.log.old"})
        write_file(pkg + "/" + name, "someone's lines\n", 0666);
    const std::string own = pkg + "/halvicordersslvpn-" + std::to_string(user_uid) + ".log";
    write_file(own, "the user's lines\n", 0600);
    ASSERT_EQ(lchown(own.c_str(), user_uid, user_gid), 0);

    auto r = run(pkg, {.input = "yes\n"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_installed(pkg);
    struct stat st = lstat_of(own);
    EXPECT_EQ(st.st_uid, user_uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(own), "the user's lines\n");
}

TEST_F(SetupTest, LicenceThatIsALinkIsNotShown)
{
    const auto pkg = make_package();
    write_file(root_ + "/secret", "SECRET-hvc-setup\n", 0600);
    fs::remove(pkg + "/License.txt");
    fs::create_symlink(root_ + "/secret", pkg + "/License.txt");

    auto r = run(pkg, {.input = "yes\n"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "SECRET")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "The installation package is broken, give up!")) << r.out;
    expect_untouched(pkg);
}

// Someone who kept subproc open for writing could change it after the
// digest check; the run refuses and puts back what it had changed.
TEST_F(SetupTest, SubprocOpenForWritingIsRefused)
{
    const auto pkg = make_package();
    const std::string helper = pkg + "/subproc";
    hvc::test::command_result probe;
    {
        // Leases tell of writers only where the filesystem supports them.
        int writer = open(helper.c_str(), O_WRONLY);
        int reader = open(helper.c_str(), O_RDONLY);
        ASSERT_GE(writer, 0);
        ASSERT_GE(reader, 0);
        bool told = fcntl(reader, F_SETLEASE, F_RDLCK) != 0 && errno == EAGAIN;
        fcntl(reader, F_SETLEASE, F_UNLCK);
        close(reader);
        close(writer);
        if (!told)
            GTEST_SKIP() << "the filesystem of " << root_ << " has no file leases";
    }
    int writer = open(helper.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    auto r = run(pkg, {.input = "yes\n"});
    close(writer);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "open for writing")) << r.err;
    struct stat h = lstat_of(helper);
    EXPECT_EQ(h.st_uid, user_uid);
    EXPECT_EQ(h.st_mode & 07777, 0755u) << std::oct << (h.st_mode & 07777);
    struct stat dir = lstat_of(pkg);
    EXPECT_EQ(dir.st_uid, user_uid);
    EXPECT_EQ(dir.st_mode & 0777, 0755u) << std::oct << (dir.st_mode & 0777);
}

TEST_F(SetupTest, UserGainsRootThroughSudo)
{
    const struct {
        const char *name;
        const char *answer;
        bool hide_pppd;
        int status;
        bool installed;
        std::vector<std::string> said;
    } cases[] = {
        {"agrees", "yes\n", false, 0, true, {"Need root privilege to continue the setup, trying sodu...", question}},
        {"declines", "no\n", false, 0, false, {"Do not agree with this license, aborting..."}},
        // The root run says what failed; the user is not asked for root's password.
        {"root run fails", "yes\n", true, 255, false, {"Please install pppd, it is required by Halvicorder SSLVPN!",
                                                        "Setup failed, see "}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ppp_dir_ + "/options");
        const auto pkg = make_package(c.name[0] == 'a' ? "agrees" : c.name[0] == 'd' ? "declines" : "fails");
        run_spec spec{.input = c.answer, .as_user = true, .binds = {sudo_rule(pkg)}};
        if (c.hide_pppd)
            spec.binds.push_back(hide_pppd().front());
        auto r = run(pkg, spec);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const auto &text : c.said)
            EXPECT_TRUE(contains(r.out, text)) << text << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "try to use 'su'")) << r.out;
        EXPECT_FALSE(contains(install_log(pkg), "sudo failed")) << install_log(pkg);
        if (c.installed) {
            expect_installed(pkg);
        } else {
            fs::remove(pkg + "/.nolicense");
            expect_untouched(pkg);
        }
    }
}

TEST_F(SetupTest, UserGainsRootThroughSuWhenSudoFails)
{
    const struct {
        const char *name;
        const char *password;
        int status;
        bool installed;
        const char *logged;
    } cases[] = {
        {"right password", root_password, 0, true, "sudo failed, use su instead...\n"},
        {"wrong password", "not-the-password", 255, false, "sudo failed, use su instead...\nauth failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(ppp_dir_ + "/options");
        // su gets the path as an argument: no quoting of it can go wrong.
        const auto pkg = make_package(c.installed ? "su pkg's $(right)" : "su pkg's $(wrong)");
        run_spec spec{.as_user = true, .binds = {failing_sudo(), root_with_password()}};
        std::vector<exchange> talk = {{"Password:", std::string(c.password) + "\n", true}};
        if (c.installed)
            talk.push_back({question, "yes\n"});
        auto r = run_talking(pkg, spec, talk);
        ASSERT_FALSE(r.timed_out) << r.out;
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, "it seems that 'sudo' does not work here, try to use 'su'")) << r.out;
        EXPECT_TRUE(contains(install_log(pkg), c.logged)) << install_log(pkg);
        EXPECT_FALSE(contains(r.out, root_password)) << "the password was echoed";
        if (c.installed)
            expect_installed(pkg);
        else
            expect_untouched(pkg);
    }
}

// A change that fails is reported, and what the run had changed before it
// is put back: here the wait script cannot be changed.
TEST_F(SetupTest, FailedChangeIsReportedAndUndone)
{
    const auto pkg = make_package();
    const std::string wait_script = pkg + "/waitppp.sh";
    write_file(wait_script, "#!/bin/sh\n", 0775);
    lchown(wait_script.c_str(), user_uid, user_gid);

    auto r = run(pkg, {.input = "yes\n", .binds = {{wait_script, wait_script, true}}});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "Can not change the owner of " + wait_script + ": Read-only file system")) << r.err;
    EXPECT_TRUE(contains(install_log(pkg), "Can not change the owner of " + wait_script)) << install_log(pkg);
    fs::remove(ppp_dir_ + "/options");
    expect_untouched(pkg);
}

// The digest is taken of the very file whose owner and mode are changed,
// once nobody else can replace it: a file that does not match is put back.
TEST_F(SetupTest, InstallChecksTheFileItChanges)
{
    const auto pkg = make_package();
    char other[SHA256_HEX_SIZE];
    ASSERT_EQ(sha256_file(HVC_SETUP, other), 0);
    hvc::unique_fd self(open((pkg + "/setup").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(self);
    hvc::unique_fd dir(open(pkg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    testing::internal::CaptureStderr();
    EXPECT_EQ(install_helper(dir.get(), pkg.c_str(), other, self.get()), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(said, "\"subproc\" checksum is incorrect!")) << said;
    expect_untouched(pkg);

    char right[SHA256_HEX_SIZE];
    ASSERT_EQ(sha256_file(HVC_SUBPROC, right), 0);
    EXPECT_EQ(install_helper(dir.get(), pkg.c_str(), right, self.get()), 0);
    write_file(ppp_dir_ + "/options", "", 0644);
    expect_installed(pkg);
}

// The graphical client starts setuplaunch with "1"; setup then runs itself
// in a terminal window, here a stand-in first on PATH that runs what it is
// given and ends with a status of its own.
TEST_F(SetupTest, StageOneRunsItselfInATerminalWindow)
{
    const auto pkg = make_package();
    const std::string bin = root_ + "/bin";
    fs::create_directory(bin);
    write_file(bin + "/xterm",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" >\"" + bin + "/xterm.args\"\n"
               "[ \"$1\" = -e ] && shift\n"
               "\"$@\"\n"
               "echo $? >\"" + bin + "/inner.status\"\n"
               "exit 42\n",
               0755);

    auto r = run(pkg, {.args = {"1"}, .program = "setuplaunch", .path_first = bin});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 42) << r.out << r.err;
    // Root starts setup again only through the file it was started from.
    EXPECT_EQ(read_file(bin + "/xterm.args"), "-e\n/proc/self/fd/4\n2\n");
    EXPECT_EQ(read_file(bin + "/inner.status"), "0\n");
    // Root in the window is not asked again.
    EXPECT_FALSE(contains(r.out, question)) << r.out;
    expect_installed(pkg);
    EXPECT_EQ(install_log(pkg).rfind("run myself in xterm...\n", 0), 0u) << install_log(pkg);
}

// The user who unpacked the package replaces setup while root reads the
// licence: root never runs the replacement, and the install, finding
// another file under setup's name, refuses and puts back what it changed.
// Also setup's own file is checked: a replacement after the install would
// otherwise be started by the next root run.
TEST_F(SetupTest, SetupReplacedWhileRootReadsTheLicenceNeverRunsAsRoot)
{
    const auto pkg = make_package();
    const std::string marker = root_ + "/replacement.ran";
    auto replace_setup = [&] {
        const std::string evil = pkg + "/setup.new";
        write_file(evil, "#!/bin/sh\nid -u >>" + marker + "\nexit 0\n", 0755);
        lchown(evil.c_str(), user_uid, user_gid);
        fs::rename(evil, pkg + "/setup");
    };
    auto r = run_talking(pkg, {}, {{question, "yes\n", false, replace_setup}});
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_FALSE(fs::exists(marker)) << "the replaced setup ran: " << read_file(marker);
    EXPECT_TRUE(contains(install_log(pkg), "Not the program that runs this setup: " + pkg + "/setup"))
        << install_log(pkg);
    fs::remove(ppp_dir_ + "/options");
    expect_untouched(pkg);
}

// The user who unpacked the package moves setup, with a copy of subproc,
// into a folder everyone shares (sticky and writable by all, like /tmp, on
// the same file system) while root reads the licence: the install works
// only in the folder it started in, which no longer holds setup, so it
// refuses; the shared folder and everything in it stay as they were.
TEST_F(SetupTest, SetupMovedIntoASharedFolderWhileRootReadsTheLicenceInstallsNothing)
{
    const auto pkg = make_package();
    const std::string shared = root_ + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    chmod(shared.c_str(), 01777);
    auto listing = [&] {
        std::string out;
        std::vector<std::string> lines;
        for (const auto &e : fs::directory_iterator(shared)) {
            struct stat st = lstat_of(e.path());
            lines.push_back(e.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                            std::to_string(st.st_mode));
        }
        std::sort(lines.begin(), lines.end());
        struct stat dir = lstat_of(shared);
        out = std::to_string(dir.st_uid) + " " + std::to_string(dir.st_mode) + "\n";
        for (const auto &l : lines)
            out += l + "\n";
        return out;
    };
    std::string before;
    auto move_away = [&] {
        fs::copy_file(pkg + "/subproc", shared + "/subproc");
        lchown((shared + "/subproc").c_str(), user_uid, user_gid);
        fs::rename(pkg + "/setup", shared + "/setup");
        before = listing();
    };
    auto r = run_talking(pkg, {}, {{question, "yes\n", false, move_away}});
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_EQ(listing(), before);
    struct stat dir = lstat_of(shared);
    EXPECT_EQ(dir.st_uid, 0u);
    EXPECT_EQ(dir.st_mode & 07777, 01777u) << std::oct << (dir.st_mode & 07777);
    EXPECT_EQ(lstat_of(shared + "/subproc").st_mode & 07777, 0755u);
    EXPECT_TRUE(contains(install_log(pkg), "Not the program that runs this setup: " + pkg + "/setup"))
        << install_log(pkg);
    fs::remove(ppp_dir_ + "/options");
    struct stat p = lstat_of(pkg);
    EXPECT_EQ(p.st_uid, user_uid);
    EXPECT_EQ(p.st_mode & 0777, 0755u) << std::oct << (p.st_mode & 0777);
    EXPECT_EQ(lstat_of(pkg + "/subproc").st_uid, user_uid);
}

// setup installs only in a folder of its own: one that others can write
// into, or that is sticky, is refused before anything is written there.
TEST_F(SetupTest, FolderOthersCanWriteIntoIsRefused)
{
    int n = 0;
    for (mode_t mode : {0775, 0757, 01755, 01777}) {
        SCOPED_TRACE(std::to_string(mode));
        const auto pkg = make_package("shared" + std::to_string(n++));
        chmod(pkg.c_str(), mode);
        for (bool as_user : {false, true}) {
            auto r = run(pkg, {.input = "yes\n", .as_user = as_user});
            ASSERT_FALSE(r.timed_out);
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_TRUE(contains(r.err, "setup installs only in a folder of its own")) << r.err;
            struct stat dir = lstat_of(pkg);
            EXPECT_EQ(dir.st_uid, user_uid);
            EXPECT_EQ(dir.st_mode & 07777, mode) << std::oct << (dir.st_mode & 07777);
            EXPECT_EQ(lstat_of(pkg + "/subproc").st_uid, user_uid);
            EXPECT_FALSE(fs::exists(pkg + "/halvicordersslvpn.install.log"));
        }
    }
}

} // namespace
