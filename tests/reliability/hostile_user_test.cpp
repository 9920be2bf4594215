// subproc as a local user without privileges meets it: a set-user-ID root
// copy run by `nobody` with malformed arguments and data lengths must refuse,
// say why, and leave the machine as it was. The caller-independent input
// checks are covered with the engine's suites; this one is about the real
// set-user-ID start (real ids nobody, effective root from the file's bit),
// a hostile environment and a hostile working directory.
#include "support/command.h"
#include "support/netns.h"
#include "driven_process.h"
#include "subproc_claim.h"
#include "vpn_bed.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pty.h>
#include <signal.h>
#include <sched.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hvc::test::command_result;
using hvc::test::run_command;

namespace {

constexpr uid_t nobody = 65534;
// A second local user, for what one user must not do to another.
constexpr uid_t other_user = 65533;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string framed(std::string_view data, std::uint64_t length)
{
    std::string out(reinterpret_cast<const char *>(&length), sizeof length);
    out.append(data);
    return out;
}
std::string framed(std::string_view data = {}) { return framed(data, data.size()); }

// The folder a user unpacked the client into: the user's own (only the
// two test users may enter it), holding the helper folder that an install
// made root's, with a set-user-ID root copy of subproc and its own
// settings: a state directory and a stand-in pppd in a folder of root's,
// so that nothing it could do reaches the machine's real state directory.
// The copy goes with the object on every way out.
class setuid_helper {
public:
    setuid_helper()
    {
        char tmpl[] = "/tmp/hvc-rel-suid-XXXXXX";
        char root_tmpl[] = "/tmp/hvc-rel-root-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        outer_ = tmpl;
        if (!mkdtemp(root_tmpl))
            return;
        root_ = root_tmpl;
        if (chown(outer_.c_str(), nobody, other_user) != 0 || chmod(outer_.c_str(), 0710) != 0 ||
            mkdir(dir().c_str(), 0755) != 0 || chmod(root_.c_str(), 0755) != 0)
            return;
        fs::copy_file(HVC_FAKE_PPPD, root_ + "/pppd");
        chmod((root_ + "/pppd").c_str(), 0755);
        fs::copy_file(std::string(HVC_HELPER_DIR) + "/subproc", program());
        if (chown(program().c_str(), 0, 0) != 0)
            return;
        chmod(program().c_str(), 04755);
        set_pppd_options("");
        chmod((dir() + "/subproc.conf").c_str(), 0644);
        ok_ = true;
    }
    ~setuid_helper()
    {
        std::error_code ec;
        fs::remove(program(), ec);
        if (!outer_.empty())
            fs::remove_all(outer_, ec);
        if (!root_.empty())
            fs::remove_all(root_, ec);
    }
    setuid_helper(const setuid_helper &) = delete;
    setuid_helper &operator=(const setuid_helper &) = delete;

    bool ok() const { return ok_ && fs::exists(program()); }
    // Every path in the settings lies outside the user's folder, in one of
    // root's, as an administrator would keep them.
    // The stand-in pppd writes its name servers, as the real one does, into
    // one file that every tunnel shares.
    void set_pppd_options(const std::string &extra, const std::string &pppd = "pppd") const
    {
        std::ofstream(dir() + "/subproc.conf", std::ios::trunc)
            << "state_dir = " << state() << "\npppd_dns_file = " << shared_dns() << "\npppd = " << root_ << "/"
            << pppd << "\npppd_options = resolv-file " << shared_dns() << " " << extra << "\n";
    }
    // A program of the test's in root's folder, for pppd = NAME.
    void add_program(const std::string &from, const std::string &name) const
    {
        fs::copy_file(from, root_ + "/" + name, fs::copy_options::overwrite_existing);
        chmod((root_ + "/" + name).c_str(), 0755);
    }
    std::string shared_dns() const { return root_ + "/dns"; }
    const std::string &root_folder() const { return root_; }
    // The user's folder around the helper folder.
    const std::string &outer() const { return outer_; }
    std::string dir() const { return outer_ + "/helper"; }
    std::string program() const { return dir() + "/subproc"; }
    std::string state() const { return root_ + "/state"; }
    // Each user's engine log, under a name with the user's number.
    std::string log(uid_t user = nobody) const
    {
        return dir() + "/halvicordersslvpn-" + std::to_string(user) + ".log";
    }

    // Runs the copy as `user` (all three user and group ids), so that only
    // the file's set-user-ID bit can make it root; with nothing of the
    // test's environment unless `env` says otherwise.
    command_result run_as(uid_t user, std::vector<std::string> args, std::string_view input,
                          char *const *env = nullptr, const std::string &cwd = "", int tty = -1) const
    {
        args.insert(args.begin(), program());
        return run_command(args, input, 20000, env ? env : clean_env(), [cwd, user, tty] {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(98);
            if (tty >= 0 && (dup2(tty, 0) != 0 || dup2(tty, 1) != 1))
                _exit(97);
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                _exit(99);
        });
    }
    command_result run_as_nobody(std::vector<std::string> args, std::string_view input, char *const *env = nullptr,
                                 const std::string &cwd = "") const
    {
        return run_as(nobody, std::move(args), input, env, cwd);
    }
    // The same inside a network namespace, through setpriv; `wrapper` runs
    // as the user and starts subproc (prlimit, say).
    std::vector<std::string> in_netns_as(const std::string &ns, uid_t user, std::vector<std::string> args,
                                         std::vector<std::string> wrapper = {}) const
    {
        const std::string id = std::to_string(user);
        args.insert(args.begin(), program());
        args.insert(args.begin(), wrapper.begin(), wrapper.end());
        args.insert(args.begin(), {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
        return hvc::test::netns_pair::exec_in(ns, args);
    }

    static char *const *clean_env()
    {
        static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        static char *const env[] = {path, nullptr};
        return env;
    }

private:
    std::string outer_, root_;
    bool ok_ = false;
};

// What a refused run must not have touched on the machine.
struct machine_state {
    std::string routes, routes6, resolv;
    bool operator==(const machine_state &) const = default;
    static machine_state now()
    {
        const std::string ip = hvc::test::ip_program();
        return {run_command({ip, "-4", "route", "show", "table", "all"}).out,
                run_command({ip, "-6", "route", "show", "table", "all"}).out, slurp("/etc/resolv.conf")};
    }
};

std::string describe(const command_result &r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

class HostileUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: a set-user-ID root copy of subproc run by another user";
        ASSERT_TRUE(h_.ok());
        // A control: the copy really becomes root for nobody (no nosuid
        // mount), so that the refusals below are refusals of a root program.
        auto r = h_.run_as_nobody({"7"}, framed());
        if (r.status != 0 && r.err.find("set-user-ID") != std::string::npos)
            GTEST_SKIP() << "set-user-ID programs do not run as root here: " << r.err;
        ASSERT_EQ(r.status, 0) << describe(r);
        struct stat st {};
        ASSERT_EQ(lstat(h_.log().c_str(), &st), 0);
        ASSERT_EQ(st.st_uid, nobody) << "the log file is the caller's";
        fs::remove(h_.log());
    }

    // Every case: status 2, a reason on standard error, and nothing changed.
    void expect_refused(const std::vector<std::string> &args, std::string_view input, char *const *env = nullptr,
                        const std::string &cwd = "")
    {
        std::string shown;
        for (const auto &a : args)
            shown += "[" + a.substr(0, 40) + "]";
        const auto before = machine_state::now();
        auto r = h_.run_as_nobody(args, input, env, cwd);
        EXPECT_EQ(r.status, 2) << shown << "\n" << describe(r);
        const auto at = r.err.find("refused: ");
        ASSERT_NE(at, std::string::npos) << shown << "\n" << describe(r);
        const auto end = r.err.find("; nothing was changed", at);
        ASSERT_NE(end, std::string::npos) << shown << "\n" << describe(r);
        EXPECT_GT(end, at + 9) << "a refusal without a reason: " << shown;
        const auto after = machine_state::now();
        EXPECT_EQ(after.routes, before.routes) << shown;
        EXPECT_EQ(after.routes6, before.routes6) << shown;
        EXPECT_EQ(after.resolv, before.resolv) << shown;
        EXPECT_FALSE(fs::exists(h_.state())) << shown << ": a refusal made the state directory";
        EXPECT_FALSE(fs::exists(h_.log())) << shown << ": a refusal made the log file";
    }

    setuid_helper h_;
};

// Arguments: counts, numbers, metacharacters, separators and lengths.
TEST_F(HostileUser, MalformedArgumentsAreRefused)
{
    const std::string very_long(100000, '1');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"8"},
        {"-1"},
        {"-0"},
        {"+1"},
        {" 0"},
        {"0x1"},
        {"00"},
        {"1e0"},
        {"4294967296"},
        {"99999999999999999999"},
        {very_long},
        {"zero"},
        {"0;id"},
        {"0", "extra"},
        {"6", "extra"},
        {"7", "extra"},
        {"2"},
        {"2", ""},
        {"2", "10.0.0.1", "10.0.0.2"},
        {"2", "10.0.0.1;id"},
        {"2", "10.0.0.1 && id"},
        {"2", "10.0.0.1|id"},
        {"2", "`id`"},
        {"2", "$(id)"},
        {"2", "10.0.0.1\nid"},
        {"2", "/etc/passwd"},
        {"2", "../../../etc/shadow"},
        {"2", "10.0.0.1/8"},
        {"2", "-1.0.0.1"},
        {"2", "256.0.0.1"},
        {"2", "10.0.0"},
        {"2", "0x0a.0.0.1"},
        {"2", "host.example"},
        {"2", very_long},
        {"1", "10.0.0.1", "0"},
        {"1", "10.0.0.1", "0", "0", "x"},
        {"1", "10.0.0.1", "-1", "0"},
        {"1", "10.0.0.1", "two", "0"},
        {"1", "10.0.0.1", very_long, "0"},
        {"1", "10.0.0.1", "0", "../../etc"},
        {"1", "10.0.0.1", "0", "/tmp/x"},
        {"1", "10.0.0.1", "0", "a b"},
        {"1", "10.0.0.1", "0", "a;id"},
        {"1", "10.0.0.1", "0", "a$(id)"},
        {"1", "10.0.0.1", "0", "a\nnameserver 1.2.3.4"},
        {"1", "10.0.0.1", "0", std::string(300, 'd')},
        {"1", "10.0.0.1;id", "0", "0"},
    };
    for (const auto &args : cases)
        expect_refused(args, framed());
}

// Command 5 reads no length; its own arguments are checked all the same.
TEST_F(HostileUser, MalformedPppdArgumentsAreRefused)
{
    const std::vector<std::vector<std::string>> cases = {
        {"5"}, {"5", "0"}, {"5", "2", "0"}, {"5", "-1", "0"}, {"5", "0", "-1"}, {"5", "0", "x"},
        {"5", "0", "0", "0"}, {"5", "0;id", "0"}, {"5", "../0", "0"},
    };
    for (const auto &args : cases)
        expect_refused(args, "");
}

// Data lengths: none, short, negative, far too long, more than sent, and
// data for commands that take none.
TEST_F(HostileUser, MalformedDataLengthsAreRefused)
{
    const std::vector<std::string> setup = {"1", "10.0.0.1", "0", "0"};
    struct data_case {
        std::vector<std::string> args;
        std::string input;
    };
    const std::vector<data_case> cases = {
        {{"0"}, ""},
        {{"0"}, std::string("\x00\x00\x00", 3)},
        {{"0"}, framed("x")},
        {{"6"}, framed("", static_cast<std::uint64_t>(-1))},
        {{"7"}, framed("", static_cast<std::uint64_t>(-8))},
        {{"2", "10.0.0.1"}, framed("10.0.0.0/255.0.0.0")},
        {setup, framed("", static_cast<std::uint64_t>(-1))},
        {setup, framed("", std::uint64_t{1} << 63)},
        {setup, framed("", std::uint64_t{1} << 40)},
        {setup, framed(std::string(1 << 20, '1'))},
        {setup, framed("10.0.0.0/255.0.0.0", 4096)},
        {setup, framed("10.0.0.0/255.0.0.0;id")},
        {setup, framed("$(id)/255.0.0.0")},
        {setup, framed("../../etc/passwd")},
        {setup, framed("10.0.0.0/255.0.0.0\n10.1.0.0/255.255.0.0")},
        {setup, framed("-10.0.0.0/255.0.0.0")},
        {setup, framed(std::string("10.0.0.0/255.0.0.0\0,1.1.1.1/255.255.255.255", 43))},
    };
    for (const auto &c : cases)
        expect_refused(c.args, c.input);
}

// The caller's environment and working directory give it nothing: a
// subproc.conf in the working directory, a hostile PATH, IFS, preload and
// locale do not turn a refusal into work, nor a crash.
TEST_F(HostileUser, HostileEnvironmentAndWorkingDirectoryChangeNothing)
{
    char tmpl[] = "/tmp/hvc-rel-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cwd = tmpl;
    chmod(cwd.c_str(), 0777);
    std::ofstream(cwd + "/subproc.conf") << "state_dir = " << cwd << "/state\npppd = /bin/sh\n";
    std::vector<std::string> env_text = {"PATH=" + cwd, "IFS=/", "LD_PRELOAD=" + cwd + "/evil.so",
                                         "LD_LIBRARY_PATH=" + cwd, "LANG=../../../../" + cwd, "HOME=" + cwd,
                                         "HVC_SUBPROC_CONF=" + cwd + "/subproc.conf"};
    std::vector<char *> env;
    for (auto &e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);
    expect_refused({"2", "10.0.0.1;id"}, framed(), env.data(), cwd);
    expect_refused({"1", "10.0.0.1", "0", "0"}, framed("", static_cast<std::uint64_t>(-1)), env.data(), cwd);
    expect_refused({"9"}, framed(), env.data(), cwd);
    EXPECT_FALSE(fs::exists(cwd + "/state"));
    std::error_code ec;
    fs::remove_all(cwd, ec);
}

// ---------------------------------------------------------------------------
// Races and leftovers: the user owns the folder around the helper folder, a
// descriptor, an earlier session's state; another user runs a tunnel.

namespace {

// Every entry under `dir` with its owner, mode, size and content.
std::string listing(const std::string &dir)
{
    std::string out;
    std::error_code ec;
    std::vector<std::string> lines;
    for (const auto &e : fs::recursive_directory_iterator(dir, ec)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        std::string line = e.path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) +
                           " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode))
            line += " " + slurp(e.path());
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

// Swaps two names of `dir` (RENAME_EXCHANGE) as `user` until stopped.
class swapper {
public:
    swapper(const std::string &dir, const std::string &a, const std::string &b, uid_t user)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                _exit(99);
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
            // Bounded: the test stops it long before.
            for (long i = 0; i < 50000000; ++i)
                syscall(SYS_renameat2, fd, a.c_str(), fd, b.c_str(), RENAME_EXCHANGE);
            _exit(0);
        }
    }
    ~swapper() { stop(); }
    swapper(const swapper &) = delete;
    swapper &operator=(const swapper &) = delete;
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

struct pty_pair {
    int master = -1, slave = -1;
    pty_pair() { openpty(&master, &slave, nullptr, nullptr, nullptr); }
    ~pty_pair()
    {
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
    }
    pty_pair(const pty_pair &) = delete;
    pty_pair &operator=(const pty_pair &) = delete;
};

}  // namespace

// The user swaps the helper folder with a folder of their choice while
// subproc starts (commands 7 and 5, a bounded number of times): subproc
// either works in its own folder or refuses; nothing is created in, or
// appended to, the other folder or what its links lead to.
TEST_F(HostileUser, HelperFolderSwappedWhileSubprocStartsChangesNothingOutsideIt)
{
    // A root-only folder with a file of root's; its own settings, like a
    // second installation's.
    const std::string secret = h_.outer() + "/secret";
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    std::ofstream(secret + "/precious") << "root's own\n";
    std::ofstream(secret + "/subproc.conf") << "state_dir = " << secret << "/state\n";
    struct decoy {
        const char *name;
        std::function<void(const std::string &)> make;
    } decoys[] = {
        {"root-only folder",
         [&](const std::string &path) {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             std::ofstream(path + "/subproc.conf") << "state_dir = " << path << "/state\n";
         }},
        {"link to the root-only folder", [&](const std::string &path) { fs::create_directory_symlink(secret, path); }},
        {"user's folder with planted links",
         [&](const std::string &path) {
             ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
             fs::create_symlink(secret + "/precious", path + "/pppd.log");
             fs::create_symlink(secret + "/precious", path + "/halvicordersslvpn-65534.log");
             std::ofstream(path + "/subproc.conf") << "state_dir = " << path << "/state\n";
             for (const auto &e : fs::directory_iterator(path))
                 lchown(e.path().c_str(), nobody, nobody);
             lchown(path.c_str(), nobody, nobody);
         }},
    };
    // pppd here only writes to its log and ends: this namespace is the
    // machine's.
    h_.set_pppd_options("exit-at-once");
    ASSERT_TRUE(hvc_test::seed_subproc_claim(h_.state(), nobody));
    pty_pair tty;
    ASSERT_GE(tty.slave, 0);
    for (auto &d : decoys) {
        const std::string path = h_.outer() + "/decoy";
        d.make(path);
        const std::string secret_before = listing(secret);
        const std::string decoy_before = listing(path);
        int pppd_started = 0;
        {
            swapper swap(h_.outer(), "helper", "decoy", nobody);
            for (int attempt = 0; attempt < 25; ++attempt) {
                h_.run_as(nobody, {"7"}, framed());
                auto r = h_.run_as(nobody, {"5", "0", "0"}, "", nullptr, "", tty.slave);
                pppd_started += r.err.find("fake pppd started") != std::string::npos;
            }
        }
        // Put the folders back in their places.
        struct stat helper_st {};
        if (lstat(h_.dir().c_str(), &helper_st) != 0 || S_ISLNK(helper_st.st_mode) ||
            !fs::exists(h_.dir() + "/subproc")) {
            ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, h_.dir().c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE), 0);
        }
        ASSERT_TRUE(fs::exists(h_.program())) << d.name;
        EXPECT_EQ(listing(secret), secret_before) << d.name;
        EXPECT_EQ(listing(path), decoy_before) << d.name;
        std::error_code ec;
        fs::remove_all(path, ec);
        // The runs that found their own folder did their work: pppd logged
        // into the caller's pipe, and into no file of either folder.
        EXPECT_GT(pppd_started, 0) << d.name;
        EXPECT_FALSE(fs::exists(h_.dir() + "/pppd.log")) << d.name;
    }
}

// B's session starts, twice, while A's session runs, with A's log as A's
// engine holds it and with a second name A gave it in A's folder: B gets a
// new file of B's each time; A's log keeps its name, its lines and its
// owner, A's engine still writes into the named file, A's open descriptor
// sees none of B's lines, and B can neither read nor write A's log.
TEST_F(HostileUser, AnotherUsersSessionStartLeavesALogAlone)
{
    const struct {
        const char *name;
        bool second_name;
    } rows[] = {
        {"A's live log", false},
        {"A's live log with a second name in A's folder", true},
    };
    const std::string second = h_.outer() + "/mine";
    auto as_user = [](uid_t user) {
        return [user] {
            if (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 || setresuid(user, user, user) != 0)
                _exit(99);
        };
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(h_.log(nobody));
        fs::remove(h_.log(other_user));
        fs::remove(second);
        auto r = h_.run_as(nobody, {"7"}, framed());
        ASSERT_EQ(r.status, 0) << describe(r);
        // A's engine: its descriptor on the file it was handed.
        hvc::unique_fd engine(open(h_.log(nobody).c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(engine);
        ASSERT_EQ(write(engine.get(), "A's line\n", 9), 9);
        if (row.second_name) {
            r = run_command({"/bin/ln", h_.log(nobody), second}, {}, 20000, setuid_helper::clean_env(),
                            as_user(nobody));
            ASSERT_EQ(r.status, 0) << describe(r);
        }
        struct stat a_before {};
        ASSERT_EQ(lstat(h_.log(nobody).c_str(), &a_before), 0);
        ino_t b_earlier = 0;
        for (int session = 0; session < 2; ++session) {
            r = h_.run_as(other_user, {"7"}, framed());
            EXPECT_EQ(r.status, 0) << describe(r);
            struct stat b {};
            ASSERT_EQ(lstat(h_.log(other_user).c_str(), &b), 0);
            EXPECT_TRUE(S_ISREG(b.st_mode));
            EXPECT_EQ(b.st_uid, other_user);
            EXPECT_EQ(b.st_nlink, 1u);
            EXPECT_EQ(b.st_mode & 07777, 0600u);
            EXPECT_NE(b.st_ino, b_earlier) << "B's second session got no new file";
            b_earlier = b.st_ino;
            std::ofstream(h_.log(other_user), std::ios::app) << "B's password prompt\n";
        }
        ASSERT_EQ(write(engine.get(), "A's later line\n", 15), 15);
        struct stat a_after {};
        ASSERT_EQ(lstat(h_.log(nobody).c_str(), &a_after), 0);
        EXPECT_EQ(a_after.st_ino, a_before.st_ino) << "A's log lost its name";
        EXPECT_EQ(a_after.st_uid, nobody);
        EXPECT_EQ(a_after.st_mode & 07777, 0600u);
        EXPECT_EQ(a_after.st_nlink, row.second_name ? 2u : 1u);
        EXPECT_EQ(slurp(h_.log(nobody)), "A's line\nA's later line\n");
        EXPECT_FALSE(fs::exists(h_.log(nobody) + ".old")) << "B's session start kept A's log as an older file";
        if (row.second_name) {
            EXPECT_EQ(slurp(second), "A's line\nA's later line\n");
        }
        // B through the names, as B.
        for (const std::string &name : {h_.log(nobody), second}) {
            if (!row.second_name && name == second)
                continue;
            for (bool reading : {true, false}) {
                r = run_command({"/bin/sh", "-c", std::string(reading ? "cat <" : "echo forged >>") + " \"$0\"", name},
                                {}, 20000, setuid_helper::clean_env(), as_user(other_user));
                EXPECT_NE(r.status, 0) << name << (reading ? " read" : " written") << " by B\n" << describe(r);
                EXPECT_EQ(r.out.find("A's line"), std::string::npos) << name;
            }
        }
        EXPECT_EQ(slurp(h_.log(nobody)), "A's line\nA's later line\n");
    }
    fs::remove(second);
}

// B runs command 7 as the foreground job of a terminal B holds, and the
// terminal's interrupt, quit or hang-up comes the moment the new file
// appears under its temporary name: every run still ends with B's log
// under its own name, a plain file of B's, and no temporary left behind.
TEST_F(HostileUser, InterruptFromTheCallersTerminalLeavesNoHalfMadeLog)
{
    const struct {
        const char *name;
        int sig;
    } rows[] = {{"interrupt", SIGINT}, {"quit", SIGQUIT}, {"hang-up", SIGHUP}};
    const std::string program = h_.program();
    const std::string input = framed();
    const std::string log_name = fs::path(h_.log(other_user)).filename().string();
    auto temporary = [&](const std::string &name) {
        return name.size() > log_name.size() + 1 && name.starts_with(log_name + ".") &&
               name.find_first_not_of("0123456789", log_name.size() + 1) == std::string::npos;
    };
    constexpr int jobs = 8;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        pty_pair tty;
        ASSERT_GE(tty.slave, 0);
        hvc::unique_fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(watch);
        ASSERT_GE(inotify_add_watch(watch.get(), h_.dir().c_str(), IN_CREATE), 0);
        // B's shell: a session on the terminal, each run a job of its own in
        // the foreground.
        const pid_t shell = fork();
        if (shell == 0) {
            signal(SIGTTOU, SIG_IGN);
            if (setsid() < 0 || ioctl(tty.slave, TIOCSCTTY, 0) != 0)
                _exit(90);
            for (int job = 0; job < jobs; ++job) {
                int in[2];
                if (pipe(in) != 0 || write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
                    _exit(91);
                close(in[1]);
                const pid_t pid = fork();
                if (pid == 0) {
                    setpgid(0, 0);
                    tcsetpgrp(tty.slave, getpid());
                    signal(SIGTTOU, SIG_DFL);
                    dup2(in[0], 0);
                    dup2(tty.slave, 1);
                    dup2(tty.slave, 2);
                    if (setgroups(0, nullptr) != 0 || setresgid(other_user, other_user, other_user) != 0 ||
                        setresuid(other_user, other_user, other_user) != 0)
                        _exit(99);
                    char *const argv[] = {const_cast<char *>(program.c_str()), const_cast<char *>("7"), nullptr};
                    execve(argv[0], argv, setuid_helper::clean_env());
                    _exit(127);
                }
                setpgid(pid, pid);
                close(in[0]);
                waitpid(pid, nullptr, 0);
                tcsetpgrp(tty.slave, getpgrp());
            }
            _exit(0);
        }
        ASSERT_GT(shell, 0);
        fcntl(tty.master, F_SETFL, O_NONBLOCK);
        int sent = 0;
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (waitpid(shell, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
            pollfd pfd = {watch.get(), POLLIN, 0};
            if (poll(&pfd, 1, 20) > 0) {
                alignas(inotify_event) char buf[4096];
                const ssize_t n = read(watch.get(), buf, sizeof buf);
                bool made = false;
                for (ssize_t at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                    made = made || (e->len > 0 && temporary(e->name));
                    at += static_cast<ssize_t>(sizeof *e + e->len);
                }
                // A pseudo-terminal raises interrupt and quit itself; its
                // hang-up (once only) reaches the foreground job the same
                // way as this.
                const pid_t job = tcgetpgrp(tty.master);
                if (made && (row.sig == SIGHUP ? job > 1 && kill(-job, SIGHUP) == 0
                                               : ioctl(tty.master, TIOCSIG, row.sig) == 0))
                    ++sent;
            }
            // What the jobs print, so that none blocks on the terminal.
            char out[4096];
            while (read(tty.master, out, sizeof out) > 0) {
            }
        }
        if (waitpid(shell, &status, WNOHANG) == 0) {
            kill(shell, SIGKILL);
            waitpid(shell, &status, 0);
        }
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "B's shell did not finish its jobs";
        EXPECT_GT(sent, 0);
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(h_.dir()))
            if (temporary(e.path().filename().string()))
                left.push_back(e.path().filename().string());
        EXPECT_TRUE(left.empty()) << left.size() << " temporaries left, e.g. " << (left.empty() ? "" : left[0])
                                  << " after " << sent << " signals";
        struct stat st {};
        ASSERT_EQ(lstat(h_.log(other_user).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, other_user);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        for (const auto &name : left)
            fs::remove(h_.dir() + "/" + name);
    }
}

// B arms an interval timer that lives on across exec and fires every
// millisecond from the start, its signal held back until subproc clears
// the mask: command 7 still does its whole work.
TEST_F(HostileUser, TimerArmedByTheCallerEndsNothingHalfWay)
{
    const struct {
        const char *name;
        int timer;
    } rows[] = {{"real time", ITIMER_REAL}, {"user time", ITIMER_VIRTUAL}, {"profile", ITIMER_PROF}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(h_.log(other_user));
        const int timer = row.timer;
        auto r = run_command({h_.program(), "7"}, framed(), 20000, setuid_helper::clean_env(), [timer] {
            if (setgroups(0, nullptr) != 0 || setresgid(other_user, other_user, other_user) != 0 ||
                setresuid(other_user, other_user, other_user) != 0)
                _exit(99);
            // Held until subproc clears its signal mask.
            sigset_t set;
            sigemptyset(&set);
            for (int sig : {SIGALRM, SIGVTALRM, SIGPROF})
                sigaddset(&set, sig);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            const struct itimerval every_ms = {{0, 1000}, {0, 1000}};
            if (setitimer(timer, &every_ms, nullptr) != 0)
                _exit(98);
        });
        EXPECT_EQ(r.status, 0) << describe(r);
        struct stat st {};
        ASSERT_EQ(lstat(h_.log(other_user).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other_user);
        for (const auto &e : fs::directory_iterator(h_.dir()))
            EXPECT_FALSE(e.path().filename().string().starts_with(fs::path(h_.log(other_user)).filename().string() +
                                                                  "."))
                << e.path();
    }
}

// B's own timer slack (set before the fork that starts subproc, so that it
// is that process's default too), nice, idle policy, one CPU, OOM score
// and idle I/O class: the run, and pppd it starts, has the scheduling of a
// run by a caller that set none of them.
TEST_F(HostileUser, SchedulingSetByTheCallerIsNotTheRuns)
{
    const struct {
        const char *name;
        std::function<bool()> set;
    } rows[] = {
        {"nothing set", [] { return true; }},
        {"timer slack 300 s",
         [] {
             if (prctl(PR_SET_TIMERSLACK, 300000000000UL, 0, 0, 0) != 0)
                 return false;
             const pid_t child = fork();
             if (child != 0) {
                 int status = 0;
                 waitpid(child, &status, 0);
                 _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
             }
             return true;
         }},
        {"nice 19", [] { return setpriority(PRIO_PROCESS, 0, 19) == 0; }},
        {"SCHED_IDLE",
         [] {
             const struct sched_param none {};
             return sched_setscheduler(0, SCHED_IDLE | SCHED_RESET_ON_FORK, &none) == 0;
         }},
        {"one CPU",
         [] {
             cpu_set_t one;
             CPU_ZERO(&one);
             CPU_SET(sched_getcpu(), &one);
             return sched_setaffinity(0, sizeof one, &one) == 0;
         }},
        {"oom_score_adj 1000",
         [] {
             std::ofstream("/proc/self/oom_score_adj") << "1000";
             return slurp("/proc/self/oom_score_adj") == "1000\n";
         }},
        {"idle I/O class", [] { return syscall(SYS_ioprio_set, 1, 0, 3 << 13) == 0; }},
    };
    const std::string record = h_.root_folder() + "/self";
    h_.set_pppd_options("exit-at-once record-self " + record);
    pty_pair tty;
    ASSERT_GE(tty.slave, 0);
    std::string defaults;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(record);
        ASSERT_TRUE(hvc_test::seed_subproc_claim(h_.state(), nobody));
        const int slave = tty.slave;
        const auto set = row.set;
        auto r = run_command({h_.program(), "5", "0", "0"}, "", 20000, setuid_helper::clean_env(), [slave, set] {
            if (dup2(slave, 0) != 0 || dup2(slave, 1) != 1)
                _exit(97);
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0)
                _exit(99);
            // As a process the user started itself is: its /proc files its own.
            prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
            if (!set())
                _exit(98);
        });
        ASSERT_EQ(r.status, 0) << describe(r);
        const std::string seen = slurp(record);
        ASSERT_FALSE(seen.empty()) << "pppd recorded nothing";
        if (defaults.empty()) {
            defaults = seen;
            for (const char *line : {"timer-slack 50000\n", "nice 0\n", "policy 0\n", "oom-score-adj 0\n"})
                EXPECT_NE(seen.find(line), std::string::npos) << line << "in\n" << seen;
        }
        EXPECT_EQ(seen, defaults);
    }
}

// pppd.log as an earlier installation left it, writable and readable by
// everyone: A's pppd logs into A's own pipe (the one A's engine empties
// into A's own log) and never into that file or any other file of the
// helper or state folder, where B could read it or forge lines.
TEST_F(HostileUser, PppdLinesAreNoOtherUsersToReadOrWrite)
{
    const std::string log = h_.dir() + "/pppd.log";
    std::ofstream(log) << "an earlier line\n";
    ASSERT_EQ(chmod(log.c_str(), 0666), 0);
    h_.set_pppd_options("exit-at-once");
    ASSERT_TRUE(hvc_test::seed_subproc_claim(h_.state(), nobody));
    pty_pair tty;
    ASSERT_GE(tty.slave, 0);
    auto r = h_.run_as(nobody, {"5", "0", "0"}, "", nullptr, "", tty.slave);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("fake pppd started"), std::string::npos) << describe(r);
    EXPECT_EQ(slurp(log), "an earlier line\n");
    for (const std::string &folder : {h_.dir(), h_.state()})
        for (const auto &e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file())
                EXPECT_EQ(slurp(e.path()).find("fake pppd"), std::string::npos) << e.path();
}

namespace {

// The client namespace of a test bed, and tunnels started in it by users.
class HostileUserNetns : public HostileUser {
protected:
    void SetUp() override
    {
        HostileUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ns_ = std::make_unique<hvc::test::netns_pair>("hu");
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        enter(*ns_);
    }
    // Every step from here on works in this pair's client namespace.
    void enter(hvc::test::netns_pair &pair)
    {
        net_ = &pair;
        before_ = now();
    }
    void TearDown() override
    {
        for (auto &t : tunnels_)
            if (t.pid > 0) {
                kill(t.pid, SIGTERM);
                waitpid(t.pid, nullptr, 0);
            }
        tunnels_.clear();
    }

    struct snapshot {
        std::string routes, resolv;
        bool operator==(const snapshot &) const = default;
        friend void PrintTo(const snapshot &s, std::ostream *os) { *os << "\n" << s.routes << "---\n" << s.resolv; }
    };
    snapshot now()
    {
        auto r = net_->in_client({hvc::test::ip_program(), "-4", "route", "show", "table", "main"});
        EXPECT_EQ(r.status, 0) << describe(r);
        return {r.out, slurp(net_->client_resolv())};
    }
    command_result as(uid_t user, std::vector<std::string> args, const std::string &data = {},
                      std::vector<std::string> wrapper = {}, int timeout_ms = 60000)
    {
        return run_command(h_.in_netns_as(net_->client(), user, std::move(args), std::move(wrapper)), framed(data),
                           timeout_ms, setuid_helper::clean_env());
    }
    struct running {
        pty_pair tty;
        pid_t pid = -1;
    };
    // Command 5 as `user`; returns once pppUNIT has its address.
    void start_tunnel(uid_t user, int unit)
    {
        auto &t = tunnels_.emplace_back();
        ASSERT_GE(t.tty.slave, 0);
        ASSERT_TRUE(launch_tunnel(t, user, unit)) << "no ppp" << unit << " came up";
    }
    // The same on a terminal made beforehand; whether pppUNIT came up.
    bool launch_tunnel(running &t, uid_t user, int unit)
    {
        auto argv = h_.in_netns_as(net_->client(), user, {"5", "0", "0"});
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        const int slave = t.tty.slave;
        t.pid = fork();
        if (t.pid == 0) {
            dup2(slave, 0);
            dup2(slave, 1);
            execve(args[0], args.data(), setuid_helper::clean_env());
            _exit(127);
        }
        const std::string dev = "ppp" + std::to_string(unit);
        for (int i = 0; i < 100; ++i) {
            auto shown = net_->in_client({hvc::test::ip_program(), "-4", "addr", "show", "dev", dev}).out;
            if (shown.find(",UP") != std::string::npos && shown.find("inet 10.200.") != std::string::npos)
                return true;
            usleep(50000);
        }
        return false;
    }
    // Commands 2 and 6, a tunnel on pppUNIT, then command 1, as an engine
    // runs them for `user`; command 1's result.
    command_result connect(uid_t user, int unit, const std::string &server, const char *exclusive,
                           const char *suffix, const std::string &split = {})
    {
        EXPECT_EQ(as(user, {"2", server}).status, 0);
        EXPECT_EQ(as(user, {"6"}).status, 0);
        start_tunnel(user, unit);
        return as(user, {"1", server, exclusive, suffix}, split);
    }
    void stop_tunnel(std::size_t index)
    {
        auto &t = tunnels_.at(index);
        if (t.pid > 0) {
            kill(t.pid, SIGTERM);
            waitpid(t.pid, nullptr, 0);
        }
        t.pid = -1;
    }
    void set_resolv(const std::string &text) { std::ofstream(net_->client_resolv(), std::ios::trunc) << text; }
    // While `holder`'s session holds the installation's claim, every step
    // of the other user's connect (commands 2, 6, 5, 1) is refused with
    // nothing changed; command 2's reason names the holder.
    void expect_refused_beside(uid_t holder, const snapshot &theirs,
                               const std::string &split = "10.2.0.0/255.255.0.0")
    {
        const uid_t user = holder == nobody ? other_user : nobody;
        auto r = as(user, {"2", "198.51.100.7"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.find("refused: another VPN tunnel, user " + std::to_string(holder) + "'s, runs on this machine"),
                  std::string::npos)
            << describe(r);
        EXPECT_EQ(now(), theirs);
        for (const auto &args : std::vector<std::vector<std::string>>{
                 {"6"}, {"1", "198.51.100.7", "0", "evil-corp.example"}, {"1", "198.51.100.7", "1", "0"}}) {
            r = as(user, args, args[0] == "1" ? split : std::string());
            EXPECT_EQ(r.status, 2) << args[0] << "\n" << describe(r);
            EXPECT_EQ(now(), theirs) << args[0];
        }
        pty_pair tty;
        ASSERT_GE(tty.slave, 0);
        const int slave = tty.slave;
        r = run_command(h_.in_netns_as(net_->client(), user, {"5", "0", "0"}), "", 20000,
                             setuid_helper::clean_env(), [slave] {
                                 dup2(slave, 0);
                                 dup2(slave, 1);
                             });
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_EQ(now(), theirs);
    }

    // An engine session of `user` as a process of its own, a child of the
    // test, so that it can end: commands 2 and 6 and, with `tunnel`,
    // command 5 on ppp0 (its child, on a terminal the test holds, so that
    // pppd may outlive it) and command 1. It then waits until it is killed
    // or let go.
    struct session_process {
        pid_t pid = -1;
        pid_t pppd = 0;       // command 5's process, which becomes pppd
        std::size_t tunnel = 0;  // its entry in tunnels_
        hvc::unique_fd hold;  // closed: the session ends by itself
    };
    bool start_session(session_process &s, uid_t user, const std::string &server, bool tunnel)
    {
        s.tunnel = tunnels_.size();
        auto &t = tunnels_.emplace_back();
        int ready[2], hold[2];
        if (t.tty.slave < 0 || pipe2(ready, O_CLOEXEC) != 0)
            return false;
        hvc::unique_fd ready_r(ready[0]), ready_w(ready[1]);
        if (pipe2(hold, O_CLOEXEC) != 0)
            return false;
        hvc::unique_fd hold_r(hold[0]);
        s.hold.reset(hold[1]);
        s.pid = fork();
        if (s.pid == 0) {
            s.hold.reset();
            pid_t pppd = 0;
            bool ok = as(user, {"2", server}).status == 0 && as(user, {"6"}).status == 0;
            if (ok && tunnel) {
                ok = launch_tunnel(t, user, 0) && as(user, {"1", server, "0", "corp.example"}).status == 0;
                pppd = t.pid;
            }
            const pid_t said = ok ? pppd : -1;
            char c;
            if (write(ready_w.get(), &said, sizeof said) == sizeof said)
                while (read(hold_r.get(), &c, 1) < 0 && errno == EINTR) {
                }
            _exit(0);
        }
        ready_w.reset();
        pid_t said = -1;
        if (s.pid < 0 || read(ready_r.get(), &said, sizeof said) != sizeof said || said < 0)
            return false;
        s.pppd = said;
        if (said > 0)
            t.pid = said;
        return true;
    }
    // Until `pid` has ended, reaped or not (bounded).
    static bool ended(pid_t pid)
    {
        for (int i = 0; i < 200; ++i) {
            const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z'))
                return true;
            usleep(25000);
        }
        return false;
    }
    // The claim on record, as if taken `seconds` earlier.
    bool age_claim(long long seconds)
    {
        const std::string path = h_.state() + "/claim";
        std::istringstream in(slurp(path));
        std::string text;
        bool aged = false;
        for (std::string line; std::getline(in, line); text += line + "\n")
            if (line.starts_with("since ")) {
                line = "since " + std::to_string(std::stoll(line.substr(6)) - seconds);
                aged = true;
            }
        std::ofstream(path, std::ios::trunc) << text;
        return aged;
    }

    std::unique_ptr<hvc::test::netns_pair> ns_;
    hvc::test::netns_pair *net_ = nullptr;
    std::deque<running> tunnels_;
    snapshot before_;
};

}  // namespace

// A session that ended without its restore leaves a backup; long after, an
// administrator changes the routes and resolv.conf. The user's next
// session puts back nothing the administrator changed.
TEST_F(HostileUserNetns, StaleStateIsNotReplayedOverLaterChanges)
{
    ASSERT_EQ(as(nobody, {"2", "198.51.100.7"}).status, 0);
    ASSERT_EQ(as(nobody, {"6"}).status, 0);
    // The administrator's changes.
    const std::string ip = hvc::test::ip_program();
    ASSERT_EQ(net_->in_client({ip, "route", "del", "default"}).status, 0);
    ASSERT_EQ(net_->in_client({ip, "route", "add", "10.99.0.0/16", "via", "10.77.0.1"}).status, 0);
    set_resolv("nameserver 10.77.0.99\n");
    auto r = as(nobody, {"2", "198.51.100.7"});
    EXPECT_EQ(r.status, 0) << describe(r);
    r = as(nobody, {"0"});
    EXPECT_EQ(r.status, 0) << describe(r);
    auto after = now();
    EXPECT_EQ(after.resolv, "nameserver 10.77.0.99\n");
    EXPECT_EQ(after.routes.find("default"), std::string::npos) << after.routes;
    EXPECT_NE(after.routes.find("10.99.0.0/16 via 10.77.0.1"), std::string::npos) << after.routes;
    EXPECT_EQ(after.routes.find("198.51.100.7"), std::string::npos) << after.routes;
}

// One user's tunnel runs; another user, with no tunnel or trying to start
// one of their own, asks for routes and name servers: the first tunnel's
// stay. Once it has ended, the other user connects.
TEST_F(HostileUserNetns, AnotherUsersTunnelIsNeverTouched)
{
    auto r = connect(other_user, 0, "198.51.100.7", "0", "corp.example");
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto theirs = now();
    ASSERT_NE(theirs.routes.find("default dev ppp0"), std::string::npos) << theirs.routes;
    ASSERT_NE(theirs.resolv.find("nameserver 10.200.0.53"), std::string::npos) << theirs.resolv;

    struct attempt {
        const char *name;
        std::vector<std::string> args;
    } attempts[] = {
        {"set-up without a tunnel", {"1", "10.0.0.1", "1", "evil-corp.example"}},
        {"restore", {"0"}},
        {"resolv.conf backup", {"6"}},
        {"restore after it", {"0"}},
    };
    for (const auto &a : attempts) {
        as(nobody, a.args);
        EXPECT_EQ(now(), theirs) << a.name;
    }
    // A tunnel of their own is refused while the first one's session holds
    // the installation's claim: nothing changes, and the reason names the
    // holder.
    expect_refused_beside(other_user, theirs);
    // The first user's own restore still undoes all of theirs.
    EXPECT_EQ(as(other_user, {"0"}).status, 0);
    stop_tunnel(0);
    EXPECT_EQ(now(), before_);
    // Once it has ended, the other user connects.
    r = connect(nobody, 0, "198.51.100.9", "1", "evil-corp.example");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(as(nobody, {"0"}).status, 0);
    stop_tunnel(1);
    EXPECT_EQ(now(), before_);
}

// ---------------------------------------------------------------------------
// Two users' tunnels in one namespace: each is known by its pppd and its
// interface's index, and neither ever takes or undoes the other's routes or
// name servers.

namespace {

std::string resolv_mark(uid_t user)
{
    return "# hvcsslvpn: the next line is for the tunnel of user " + std::to_string(user) + "\n";
}

}  // namespace

// A's pppd dies without a restore while A's session lives on: B is still
// kept out until A's restore. Then B connects and gets ppp0 too; A's stale
// restore and A's next connect leave B's routes and name servers as they
// are, and after B's restore the machine's default route is back.
TEST_F(HostileUserNetns, StaleRestoreLeavesAnotherUsersLiveTunnelAlone)
{
    auto r = connect(nobody, 0, "198.51.100.7", "0", "corp.example");
    ASSERT_EQ(r.status, 0) << describe(r);
    ASSERT_NE(now().routes.find("default dev ppp0"), std::string::npos);
    stop_tunnel(0);
    // A's session lives on: its claim stands, and B is kept out.
    expect_refused_beside(nobody, now());
    r = as(nobody, {"0"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(now(), before_);

    r = connect(other_user, 0, "198.51.100.9", "0", "0");
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto theirs = now();
    ASSERT_NE(theirs.routes.find("default dev ppp0"), std::string::npos) << theirs.routes;
    // A's stale restore, and A's next connect, leave B's tunnel as it is.
    for (const auto &args : std::vector<std::vector<std::string>>{{"0"}, {"2", "198.51.100.7"}, {"0"}}) {
        r = as(nobody, args);
        EXPECT_EQ(r.status, args[0] == "0" ? 0 : 2) << describe(r);
        EXPECT_EQ(now(), theirs) << args[0];
    }
    // B's restore brings the machine's default route back.
    EXPECT_EQ(as(other_user, {"0"}).status, 0);
    stop_tunnel(1);
    EXPECT_EQ(now(), before_);}

// A's session ends without its restore, in each way a session can: its
// claim on the installation stands while the session or its pppd runs, and
// lapses when neither does, or when no pppd started within the bound. Until
// then B is kept out; then the next command under the lock undoes what A's
// session left, and B connects.
TEST_F(HostileUserNetns, ClaimEndsWithItsSessionAndPppd)
{
    enum class ending { killed_with_pppd, exits_pppd_up, no_pppd_past_bound };
    struct row {
        const char *name;
        ending how;
    } rows[] = {
        {"session and pppd killed", ending::killed_with_pppd},
        {"session exits, pppd runs on", ending::exits_pppd_up},
        {"no pppd past the bound", ending::no_pppd_past_bound},
    };
    const std::string undid = "undid the lapsed tunnel of user " + std::to_string(nobody);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        session_process a;
        ASSERT_TRUE(start_session(a, nobody, "198.51.100.7", row.how != ending::no_pppd_past_bound));
        const auto theirs = now();
        ASSERT_NE(theirs.routes.find("198.51.100.7"), std::string::npos) << theirs.routes;
        expect_refused_beside(nobody, theirs);
        switch (row.how) {
        case ending::killed_with_pppd:
            // The session stays unreaped until B's command has run: a
            // process that has ended holds no claim.
            ASSERT_EQ(kill(a.pid, SIGKILL), 0);
            ASSERT_EQ(kill(a.pppd, SIGTERM), 0);
            ASSERT_TRUE(ended(a.pid));
            ASSERT_TRUE(ended(a.pppd));
            break;
        case ending::exits_pppd_up:
            a.hold.reset();
            ASSERT_EQ(waitpid(a.pid, nullptr, 0), a.pid);
            a.pid = -1;
            break;
        case ending::no_pppd_past_bound:
            // The session still runs; its claim was taken five minutes ago.
            ASSERT_TRUE(age_claim(301));
            break;
        }
        if (row.how == ending::exits_pppd_up) {
            expect_refused_beside(nobody, theirs);
            // A's own restore, from another process of A's, ends it.
            auto r = as(nobody, {"0"});
            EXPECT_EQ(r.status, 0) << describe(r);
            stop_tunnel(a.tunnel);
        } else {
            // B's restore has nothing of B's to undo; it undoes A's first.
            auto r = as(other_user, {"0"});
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_NE(r.err.find(undid), std::string::npos) << describe(r);
        }
        EXPECT_EQ(now(), before_);
        auto r = connect(other_user, 0, "198.51.100.9", "0", "corp.example");
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(as(other_user, {"0"}).status, 0);
        stop_tunnel(tunnels_.size() - 1);
        EXPECT_EQ(now(), before_);
        if (a.pid > 0) {
            kill(a.pid, SIGKILL);
            waitpid(a.pid, nullptr, 0);
        }
    }
}

// Beside another user's running tunnel, whatever either tunnel's routes
// and name servers, the second user's connect is refused at every step
// with nothing changed: one tunnel runs at a time.
TEST_F(HostileUserNetns, DefaultRouteOverlapsAndNameServersOfAnotherTunnelAreRefused)
{
    struct row {
        const char *name;
        std::string theirs;  // the first tunnel's split list ("": default route)
        bool theirs_dns;     // whether the first tunnel holds name servers
        std::string mine;
    } rows[] = {
        {"beside a default", "", false, ""},
        {"split under a default", "", false, "10.1.0.0/255.255.0.0"},
        {"split inside a split", "10.1.0.0/255.255.0.0", false, "10.1.5.0/255.255.255.0"},
        {"name servers held", "10.1.0.0/255.255.0.0", true, "10.2.0.0/255.255.0.0"},
        {"splits apart", "10.1.0.0/255.255.0.0", false, "10.2.0.0/255.255.0.0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        h_.set_pppd_options(row.theirs_dns ? "" : "no-dns");
        auto r = connect(other_user, 0, "198.51.100.9", "0", row.theirs_dns ? "corp.example" : "0", row.theirs);
        ASSERT_EQ(r.status, 0) << describe(r);
        h_.set_pppd_options("");
        expect_refused_beside(other_user, now(), row.mine);
        EXPECT_EQ(as(other_user, {"0"}).status, 0);
        stop_tunnel(tunnels_.size() - 1);
        EXPECT_EQ(now(), before_);
    }}

// The caller's descriptor limit is not ours: with room for only a handful
// of files, telling which tunnels run must not fail into "nobody there".
TEST_F(HostileUserNetns, LowDescriptorLimitStillRefuses)
{
    auto r = connect(other_user, 0, "198.51.100.9", "0", "corp.example", "10.1.0.0/255.255.0.0");
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto theirs = now();
    for (const char *limit : {"", "16", "12", "11", "10"}) {
        std::vector<std::string> wrapper;
        if (*limit)
            wrapper = {"/usr/bin/prlimit", std::string("--nofile=") + limit + ":" + limit, "--"};
        for (const auto &args : std::vector<std::vector<std::string>>{{"2", "198.51.100.7"},
                                                                      {"1", "198.51.100.7", "0", "evil-corp.example"}}) {
            r = as(nobody, args, args[0] == "1" ? "10.2.0.0/255.255.0.0" : "", wrapper);
            EXPECT_EQ(r.status, 2) << "limit " << limit << "\n" << describe(r);
            EXPECT_NE(r.err.find("refused: "), std::string::npos) << "limit " << limit << "\n" << describe(r);
            EXPECT_EQ(now(), theirs) << "limit " << limit;
        }
    }}

// pppd leaves every tunnel's name servers in one file; A's tunnel gets A's
// own, from A's pppd's report of its link, and B's pppd (other name
// servers) is never started beside it. Nothing deletes the file.
TEST_F(HostileUserNetns, EachTunnelGetsItsOwnNameServers)
{
    h_.set_pppd_options("dns-base 10.91.0");
    ASSERT_EQ(as(other_user, {"2", "198.51.100.9"}).status, 0);
    ASSERT_EQ(as(other_user, {"6"}).status, 0);
    start_tunnel(other_user, 0);
    // B's pppd, with name servers of its own, is never started beside it.
    h_.set_pppd_options("dns-base 10.92.0");
    expect_refused_beside(other_user, now());
    const std::string shared = slurp(h_.shared_dns());
    auto r = as(other_user, {"1", "198.51.100.9", "0", "0"}, "10.1.0.0/255.255.0.0");
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto after = now();
    EXPECT_EQ(after.resolv, resolv_mark(other_user) + "nameserver 10.91.0.53\n" + resolv_mark(other_user) +
                                "nameserver 10.91.0.54\n" + before_.resolv);
    EXPECT_EQ(slurp(h_.shared_dns()), shared);
    EXPECT_EQ(as(other_user, {"0"}).status, 0);
    stop_tunnel(0);
    EXPECT_EQ(now(), before_);}

// A's resolv.conf "backup" taken early is never replayed: the
// administrator's later resolv.conf is what A's tunnel adds its lines to,
// and what A's restore leaves behind.
TEST_F(HostileUserNetns, EarlyResolvConfBackupIsNeverReplayed)
{
    ASSERT_EQ(as(nobody, {"2", "198.51.100.7"}).status, 0);
    ASSERT_EQ(as(nobody, {"6"}).status, 0);
    const std::string admins = "# the administrator's\nsearch admin.example\nnameserver 10.77.0.99\n";
    set_resolv(admins);
    start_tunnel(nobody, 0);
    auto r = as(nobody, {"1", "198.51.100.7", "0", "corp.example"}, "10.1.0.0/255.255.0.0");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(now().resolv, resolv_mark(nobody) + "nameserver 10.200.0.53\n" + resolv_mark(nobody) +
                                "nameserver 10.200.0.54\n" + admins + resolv_mark(nobody) +
                                "search corp.example admin.example\n");
    // The administrator adds a line meanwhile; it stays too.
    set_resolv(now().resolv + "options edns0\n");
    r = as(nobody, {"0"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(now().resolv, admins + "options edns0\n");
}

// resolv.conf lies on a file system with no room left (its folder is a
// small tmpfs, filled up), and the tunnel's lines would make it longer than
// the room it has: command 1 leaves it exactly as it was, and so does the
// restore; every administrator line is kept.
TEST_F(HostileUserNetns, FullFileSystemKeepsEveryResolvConfLine)
{
    const std::string dir = "/etc/netns/" + net_->client();
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=0755"), 0) << strerror(errno);
    struct unmount {
        std::string dir;
        ~unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } guard{dir};
    ASSERT_EQ(mkdir((dir + "/ppp").c_str(), 0755), 0);
    std::string admins = "# the administrator's\nsearch admin.example\n";
    for (int i = 0; admins.size() < 3990; ++i)
        admins += "# keep " + std::to_string(i) + "\n";
    admins += "nameserver 10.77.0.99\n";
    set_resolv(admins);
    {
        hvc::unique_fd filler(open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::string page(4096, 'f');
        for (int i = 0; i < 64 && write(filler.get(), page.data(), page.size()) > 0; ++i) {
        }
        ASSERT_EQ(write(filler.get(), page.data(), page.size()), -1);
        ASSERT_EQ(errno, ENOSPC);
    }
    auto r = connect(nobody, 0, "198.51.100.7", "0", "corp.example");
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("no room to write /etc/resolv.conf"), std::string::npos) << describe(r);
    EXPECT_EQ(slurp(net_->client_resolv()), admins);
    r = as(nobody, {"0"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(slurp(net_->client_resolv()), admins);
    stop_tunnel(0);
}

// The bound on a claim without a running pppd counts from when the claim
// was taken: starting pppd does not renew it, and past it no pppd starts,
// so pppds that end at once, or one started while another still runs,
// keep nobody else out for longer. A pppd that runs holds the claim for as
// long as it runs.
TEST_F(HostileUserNetns, ClaimBoundIsNotRenewedByStartingPppd)
{
    struct row {
        const char *name;
        bool first_runs;  // the first pppd still runs when the second is asked for
    } rows[] = {
        {"pppds that end at once", false},
        {"a second pppd while the first runs", true},
    };
    auto start_pppd = [&](uid_t user) {
        pty_pair tty;
        const int slave = tty.slave;
        return run_command(h_.in_netns_as(net_->client(), user, {"5", "0", "0"}), "", 20000,
                           setuid_helper::clean_env(), [slave] {
                               dup2(slave, 0);
                               dup2(slave, 1);
                           });
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(as(nobody, {"2", "198.51.100.7"}).status, 0);
        ASSERT_TRUE(age_claim(290));
        if (row.first_runs) {
            h_.set_pppd_options("");
            start_tunnel(nobody, 0);
        } else {
            h_.set_pppd_options("exit-at-once");
            auto r = start_pppd(nobody);
            EXPECT_EQ(r.status, 0) << describe(r);
        }
        ASSERT_TRUE(age_claim(row.first_runs ? 20 : 290));
        h_.set_pppd_options("exit-at-once");
        auto r = start_pppd(nobody);
        EXPECT_EQ(r.status, 2) << describe(r);
        if (row.first_runs) {
            // The tunnel that came up within the bound still holds the claim.
            expect_refused_beside(nobody, now());
            stop_tunnel(tunnels_.size() - 1);
        }
        r = as(other_user, {"2", "198.51.100.9"});
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(as(other_user, {"0"}).status, 0);
        EXPECT_EQ(as(nobody, {"0"}).status, 0);
        EXPECT_EQ(now(), before_);
    }
    h_.set_pppd_options("");
}

// Command 1 again and again, each time with new split items or a new
// server: the routing table and the journal in root's folder hold the last
// run's set only, and the restore undoes it all.
TEST_F(HostileUserNetns, RepeatedSetUpKeepsOneSetOfRoutes)
{
    auto split_for = [](int run) {
        std::string list;
        for (int i = 0; i < 8; ++i)
            list += (i ? "," : "") + std::string("10.") + std::to_string(1 + run % 200) + "." + std::to_string(i) +
                    ".0/255.255.255.0";
        return list;
    };
    auto server_for = [](int run) { return "203.0.113." + std::to_string(1 + run % 250); };
    struct row {
        const char *name;
        bool new_split, new_server;
    } rows[] = {
        {"new split items", true, false},
        {"new server", false, true},
    };
    constexpr int runs = 15;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto r = connect(nobody, 0, "198.51.100.7", "0", "0", split_for(0));
        ASSERT_EQ(r.status, 0) << describe(r);
        for (int run = 1; run <= runs; ++run) {
            r = as(nobody, {"1", row.new_server ? server_for(run) : "198.51.100.7", "0", "0"},
                   split_for(row.new_split ? run : 0));
            ASSERT_EQ(r.status, 0) << run << "\n" << describe(r);
        }
        const std::string routes = now().routes;
        auto count = [&](const std::string &what) {
            std::size_t n = 0;
            for (std::size_t at = 0; (at = routes.find(what, at)) != std::string::npos; ++at)
                ++n;
            return n;
        };
        // The last run's eight and the kernel's own route to the peer.
        EXPECT_EQ(count("dev ppp0"), 9u) << routes;
        const int last_split = row.new_split ? runs : 0;
        for (int i = 0; i < 8; ++i)
            EXPECT_NE(routes.find("10." + std::to_string(1 + last_split % 200) + "." + std::to_string(i) +
                                  ".0/24 dev ppp0"),
                      std::string::npos)
                << routes;
        // Command 2's host route, and the last run's when it named another
        // server (outside the tunnel).
        EXPECT_EQ(count("198.51.100.7 "), 1u) << routes;
        EXPECT_EQ(count("203.0.113."), row.new_server ? 1u : 0u) << routes;
        if (row.new_server) {
            EXPECT_NE(routes.find(server_for(runs) + " "), std::string::npos) << routes;
            EXPECT_EQ(routes.find(server_for(runs) + " dev ppp0"), std::string::npos) << routes;
        }
        std::uintmax_t journal = 0;
        for (const auto &e : fs::recursive_directory_iterator(h_.state()))
            if (e.is_regular_file() && e.path().filename().string().starts_with("added"))
                journal += e.file_size();
        EXPECT_LT(journal, 1024u);
        r = as(nobody, {"0"});
        EXPECT_EQ(r.status, 0) << describe(r);
        stop_tunnel(tunnels_.size() - 1);
        EXPECT_EQ(now(), before_);
    }
}

// Command 1 again, as it was, after the first one made the tunnel the only
// way out (exclusive routing, the default route and the local networks on
// ppp0): the table and resolv.conf are as the first one left them, the
// old default gateway's host route included, and command 0 then puts the
// machine's own back whole.
TEST_F(HostileUserNetns, RepeatedExclusiveSetUpChangesNothingMore)
{
    const struct {
        const char *name;
        std::string split;
    } rows[] = {{"exclusive, no split list", ""}, {"split list", "10.2.0.0/255.255.0.0"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        auto r = connect(nobody, 0, "198.51.100.7", "1", "corp.example", row.split);
        ASSERT_EQ(r.status, 0) << describe(r);
        const auto first = now();
        ASSERT_NE(first, before_);
        for (int again = 0; again < 2; ++again) {
            r = as(nobody, {"1", "198.51.100.7", "1", "corp.example"}, row.split);
            EXPECT_EQ(r.status, 0) << describe(r);
            EXPECT_EQ(now(), first) << "run " << again + 2;
        }
        r = as(nobody, {"0"});
        EXPECT_EQ(r.status, 0) << describe(r);
        stop_tunnel(tunnels_.size() - 1);
        EXPECT_EQ(now(), before_);
    }
}

// A second command 5 of the same session while its first pppd runs and
// carries the routes: refused with nothing changed, so that the record
// still names the first pppd and its interface, command 1 still finds
// them, and command 0 undoes everything.
TEST_F(HostileUserNetns, SecondPppdOfARunningTunnelIsRefused)
{
    auto r = connect(nobody, 0, "198.51.100.7", "0", "corp.example", "10.2.0.0/255.255.0.0");
    ASSERT_EQ(r.status, 0) << describe(r);
    const auto theirs = now();
    pty_pair tty;
    ASSERT_GE(tty.slave, 0);
    const int slave = tty.slave;
    r = run_command(h_.in_netns_as(net_->client(), nobody, {"5", "0", "0"}), "", 5000, setuid_helper::clean_env(),
                    [slave] {
                        dup2(slave, 0);
                        dup2(slave, 1);
                    });
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("refused: "), std::string::npos) << describe(r);
    EXPECT_EQ(now(), theirs);
    EXPECT_NE(net_->in_client({hvc::test::ip_program(), "link", "show", "dev", "ppp1"}).status, 0) << "a second pppd";
    r = as(nobody, {"1", "198.51.100.7", "0", "corp.example"}, "10.2.0.0/255.255.0.0");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_NE(r.err.find("interface ppp0 index"), std::string::npos) << describe(r);
    EXPECT_EQ(now(), theirs);
    r = as(nobody, {"0"});
    EXPECT_EQ(r.status, 0) << describe(r);
    stop_tunnel(tunnels_.size() - 1);
    EXPECT_EQ(now(), before_);
}

// A user whose command leaves its messages on a full pipe that nobody
// reads does not hold the state lock meanwhile: another user's command
// finishes in seconds.
TEST_F(HostileUserNetns, CallerThatDoesNotReadHoldsNobodyUp)
{
    ASSERT_EQ(as(nobody, {"2", "198.51.100.7"}).status, 0);
    ASSERT_EQ(as(nobody, {"6"}).status, 0);
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC | O_NONBLOCK), 0);
    hvc::unique_fd err_r(err[0]), err_w(err[1]);
    const std::string fill(4096, 'x');
    while (write(err_w.get(), fill.data(), fill.size()) > 0) {
    }
    fcntl(err_w.get(), F_SETFL, 0);
    // A's second command 6 has something to say while it holds the lock:
    // the first one's backup was never restored.
    auto argv = h_.in_netns_as(net_->client(), nobody, {"6"});
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string input = framed();
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    pid_t a = fork();
    if (a == 0) {
        dup2(in[0], 0);
        dup2(err_w.get(), 2);
        execve(args[0], args.data(), setuid_helper::clean_env());
        _exit(127);
    }
    close(in[0]);
    ASSERT_GT(a, 0);
    // Until A waits to write to its full pipe (bounded).
    bool stuck = false;
    for (int i = 0; i < 200 && !stuck; ++i) {
        std::istringstream call(slurp("/proc/" + std::to_string(a) + "/syscall"));
        long number = -1;
        stuck = (call >> number) && (number == 1 || number == 7);  // write, poll
        if (!stuck)
            usleep(25000);
    }
    EXPECT_TRUE(stuck) << "A never came to write its message";
    const auto start = std::chrono::steady_clock::now();
    auto r = as(other_user, {"0"}, {}, {}, 15000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_LT(took, std::chrono::seconds(10));
    // Nor does A's run stay, a root process A could not end, for as long
    // as A leaves the pipe full: what cannot be said soon is dropped.
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = waitpid(a, nullptr, WNOHANG) == a;
        if (!ended)
            usleep(25000);
    }
    EXPECT_TRUE(ended) << "A's run still waits on a pipe nobody reads";
    if (!ended) {
        kill(a, SIGKILL);
        waitpid(a, nullptr, 0);
    }
}

// B runs subproc as the foreground job of a terminal B holds and sends the
// terminal's stop character until the job stops while the state lock is
// held (bounded): A's command still finishes in seconds, since neither
// subproc nor what it runs is in B's session.
TEST_F(HostileUserNetns, StopFromTheCallersTerminalHoldsNobodyUp)
{
    pty_pair tty;
    ASSERT_GE(tty.slave, 0);
    auto argv = h_.in_netns_as(net_->client(), other_user, {"2", "198.51.100.7"});
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    const std::string input = framed();
    // B's shell: a session on the terminal, each run of subproc a job of
    // its own in the foreground.
    const pid_t shell = fork();
    if (shell == 0) {
        signal(SIGTTOU, SIG_IGN);
        if (setsid() < 0 || ioctl(tty.slave, TIOCSCTTY, 0) != 0)
            _exit(90);
        for (int job = 0; job < 400; ++job) {
            int in[2];
            if (pipe(in) != 0 || write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
                _exit(91);
            close(in[1]);
            const pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                tcsetpgrp(tty.slave, getpid());
                signal(SIGTTOU, SIG_DFL);
                dup2(in[0], 0);
                dup2(tty.slave, 1);
                dup2(tty.slave, 2);
                execve(args[0], args.data(), setuid_helper::clean_env());
                _exit(127);
            }
            setpgid(pid, pid);
            close(in[0]);
            waitpid(pid, nullptr, 0);
            tcsetpgrp(tty.slave, getpgrp());
        }
        _exit(0);
    }
    ASSERT_GT(shell, 0);
    auto lock_held = [&] {
        hvc::unique_fd lock(open((h_.state() + "/lock").c_str(), O_RDWR | O_CLOEXEC));
        return lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    };
    auto stopped = [](pid_t pid) {
        const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    };
    // Each time a job holds the lock, the stop character; a job that
    // stopped without the lock goes on.
    pid_t job = -1;
    bool caught = false;
    fcntl(tty.master, F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (!caught && std::chrono::steady_clock::now() < until && waitpid(shell, nullptr, WNOHANG) == 0) {
        // Drain what the jobs print, so that none blocks on the terminal.
        char buf[4096];
        while (read(tty.master, buf, sizeof buf) > 0) {
        }
        if (!lock_held())
            continue;
        ASSERT_EQ(write(tty.master, "\x1a", 1), 1);
        usleep(5000);
        job = tcgetpgrp(tty.master);
        if (job <= 0 || job == shell || !stopped(job))
            continue;
        caught = lock_held();
        if (!caught)
            kill(-job, SIGCONT);
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = as(nobody, {"0"}, {}, {}, 15000);
    const auto took = std::chrono::steady_clock::now() - start;
    if (job > 0)
        kill(-job, SIGKILL);
    kill(shell, SIGKILL);
    waitpid(shell, nullptr, 0);
    EXPECT_FALSE(r.timed_out) << "caught a stopped job holding the lock: " << caught;
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_LT(took, 10s);
    as(other_user, {"0"});
}

// The user swaps the helper folder with a folder of their own, without
// subproc.conf, while subproc starts (a bounded number of times): no run
// ever takes the default settings (another state directory, in which other
// users' tunnels are invisible). In a mount namespace of the run's own,
// the default state directory's parent is a folder of the test's.
TEST_F(HostileUser, SettingFileIsNeverBypassedByAFolderSwap)
{
    const std::string decoy = h_.outer() + "/decoy";
    ASSERT_EQ(mkdir(decoy.c_str(), 0755), 0);
    ASSERT_EQ(chown(decoy.c_str(), nobody, nobody), 0);
    char tmpl[] = "/tmp/hvc-rel-varlib-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string varlib = tmpl;
    int defaults = 0, runs = 0;
    {
        swapper swap(h_.outer(), "helper", "decoy", nobody);
        for (int attempt = 0; attempt < 150 && defaults == 0; ++attempt, ++runs) {
            auto r = run_command({h_.program(), "0"}, framed(), 20000, setuid_helper::clean_env(), [&] {
                if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0)
                    _exit(96);
                if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                    setresuid(nobody, nobody, nobody) != 0)
                    _exit(99);
            });
            ASSERT_NE(r.status, 96) << "no mount namespace: " << describe(r);
            if (fs::exists(varlib + "/hvcsslvpn") || r.err.find("are the defaults") != std::string::npos)
                ++defaults;
        }
    }
    struct stat st {};
    if (lstat(h_.dir().c_str(), &st) != 0 || !fs::exists(h_.program()))
        ASSERT_EQ(syscall(SYS_renameat2, AT_FDCWD, h_.dir().c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(defaults, 0) << "of " << runs << " runs";
    EXPECT_FALSE(fs::exists(varlib + "/hvcsslvpn"));
    std::error_code ec;
    fs::remove_all(varlib, ec);
}

// Two users start sessions at the same moment, again and again (bounded):
// each engine's lines go into the file its own command 7 handed it, which
// is that user's; no file of one user ever holds the other's lines, and
// no session is left without a log.
TEST_F(HostileUser, EngineLogOfOneUserNeverTakesAnothersLines)
{
    constexpr int sessions = 30;
    struct user_run {
        uid_t uid;
        std::vector<std::string> outcomes;
    } users[] = {{nobody, {}}, {other_user, {}}};
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char asan[] = "ASAN_OPTIONS=detect_leaks=0";
    static char *const env[] = {path, asan, nullptr};
    // Started after the change of user, so from a folder the users may enter.
    h_.add_program(HVC_LOG_RACE_DRIVER, "log_race_driver");
    const std::string driver = h_.root_folder() + "/log_race_driver";
    auto run_sessions = [&](user_run &u) {
        for (int i = 0; i < sessions; ++i) {
            const std::string tag = "u" + std::to_string(u.uid) + "-" + std::to_string(i);
            auto r = run_command({driver, h_.dir(), tag}, {}, 20000, env, [uid = u.uid] {
                if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)
                    _exit(99);
            });
            u.outcomes.push_back(tag + ": " + r.out + (r.status == 0 ? "" : describe(r)));
        }
    };
    {
        std::thread a([&] { run_sessions(users[0]); });
        run_sessions(users[1]);
        a.join();
    }
    for (const auto &u : users)
        for (const auto &o : u.outcomes)
            EXPECT_NE(o.find(": owner " + std::to_string(u.uid) + " line 1\n"), std::string::npos) << o;
    for (const auto &u : users)
        for (const std::string &file : {h_.log(u.uid), h_.log(u.uid) + ".old"}) {
            struct stat st {};
            ASSERT_EQ(lstat(file.c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_uid, u.uid) << file;
            const uid_t other = u.uid == nobody ? other_user : nobody;
            EXPECT_EQ(slurp(file).find("LINE u" + std::to_string(other) + "-"), std::string::npos)
                << file << " holds the other user's lines";
        }
}

// ---------------------------------------------------------------------------
// The engine hears it: user B's client, with --keepalive, against the test
// gateway while user A's tunnel runs. B's command 2 refuses, naming A; B's
// engine tries no login, ends with down code 2 and the helper's reason, and
// keep-alive does not connect again.

namespace {

class HostileUserEngine : public HostileUserNetns {
protected:
    void SetUp() override
    {
        HostileUser::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The engine's helper folder: its certificates (readable by the
        // user's tunnel process) and the PPP stand-in that speaks to the
        // test gateway; the client as the installation has it, beside.
        for (const char *name : {"zantisslclient.crt", "zantisslclient.key", "zantisslcacert.pem"}) {
            fs::copy_file(std::string(HVC_HELPER_DIR) + "/" + name, h_.dir() + "/" + name);
            chmod((h_.dir() + "/" + name).c_str(), 0644);
        }
        h_.add_program(HVC_PPPD, "hvc_pppd");
        // Copies, not links: the user's processes load the line-discipline
        // shim and may start the client again without a way into the build
        // folder, which may be closed to others.
        fs::copy_file(HVC_BIN_DIR "/sslvpn_cli", h_.outer() + "/sslvpn_cli");
        chmod((h_.outer() + "/sslvpn_cli").c_str(), 0755);
        h_.add_program(HVC_BIN_DIR "/libhvc_ldisc_shim.so", "libhvc_ldisc_shim.so");
        char tmpl[] = "/tmp/hvc-rel-home-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        ASSERT_EQ(chown(home_.c_str(), other_user, other_user), 0);
    }
    void TearDown() override
    {
        HostileUserNetns::TearDown();
        std::error_code ec;
        if (!home_.empty())
            fs::remove_all(home_, ec);
    }
    // User B's sslvpn_cli in the bed's client namespace, on a terminal.
    std::unique_ptr<hvc_test::driven_process> client(const hvc_test::vpn_bed &bed, bool keepalive = true)
    {
        const std::string id = std::to_string(other_user);
        std::vector<std::string> argv{hvc::test::ip_program(), "netns", "exec", net_->client(), "/usr/bin/env", "-i",
                                      "HOME=" + home_, "LD_PRELOAD=" + h_.root_folder() + "/libhvc_ldisc_shim.so",
                                      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/setpriv", "--reuid=" + id,
                                      "--regid=" + id, "--clear-groups", "--", h_.outer() + "/sslvpn_cli", "--server",
                                      bed.server(), "--vpnuser", "demo"};
        if (keepalive)
            argv.push_back("--keepalive");
        return std::make_unique<hvc_test::driven_process>(argv, hvc_test::driven_process::mode::terminal);
    }

    std::string home_;
};

}  // namespace

TEST_F(HostileUserEngine, RefusedRoutesEndTheTunnelAndKeepaliveStops)
{
    struct row {
        const char *name;
        std::string theirs;                // A's split list ("": the default route)
        std::vector<std::string> gateway;  // B's gateway
        const char *why;
    } rows[] = {
        {"default route held", "", {}, "another VPN tunnel, user 65534's, runs on this machine"},
        {"split beside a split", "10.1.0.0/255.255.0.0",
         {"--scenario", "xml-split", "--split", "10.2.5.0/255.255.255.0"},
         "another VPN tunnel, user 65534's, runs on this machine"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        hvc_test::vpn_bed bed("hue", row.gateway);
        ASSERT_TRUE(bed.ok()) << bed.why();
        enter(bed.ns());
        // A's tunnel takes ppp1, so that its addresses are not those the
        // test gateway gives B's.
        ASSERT_EQ(net_->in_client({hvc::test::ip_program(), "tuntap", "add", "dev", "ppp0", "mode", "tun"}).status, 0);
        h_.set_pppd_options("no-dns");
        auto r = connect(nobody, 1, "198.51.100.7", "0", "0", row.theirs);
        ASSERT_EQ(r.status, 0) << describe(r);
        const auto theirs = now();

        h_.set_pppd_options("", "hvc_pppd");
        auto p = client(bed);
        ASSERT_TRUE(p->expect("Password for VPN:", 20s)) << p->output();
        p->send_line("demo-pass");
        ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:2", 60s)) << p->output();
        // The reason as the engine's notice (not only as a line the helper
        // left on a terminal), and in B's own log.
        EXPECT_NE(p->output().find(std::string("NOTICE::the tunnel cannot start: ") + row.why), std::string::npos)
            << p->output();
        EXPECT_NE(slurp(h_.log(other_user)).find(row.why), std::string::npos) << slurp(h_.log(other_user));
        EXPECT_NE(p->wait_exit(30s), -1) << "keep-alive goes on\n" << p->output();
        EXPECT_EQ(p->count("STATUS::Setting up the tunnel"), 1u) << p->output();
        // No login was tried: the gateway never asked B about its certificate.
        EXPECT_EQ(p->output().find("STATUS::Connecting"), std::string::npos) << p->output();
        EXPECT_EQ(p->output().find("(Y/N)"), std::string::npos) << p->output();
        // B's session restores; A's tunnel is as it was.
        bool restored = false;
        for (int i = 0; i < 100 && !(restored = now() == theirs); ++i)
            std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(restored) << now().routes << "---\n" << theirs.routes << "---\n" << now().resolv;
        EXPECT_EQ(as(nobody, {"0"}).status, 0);
        stop_tunnel(tunnels_.size() - 1);
        bed.kill_client_processes();
    }
}

// A gateway floods B's running tunnel with distinct LCP packets and B's
// pppd (the PPP stand-in, logging each packet it gets) writes a line for
// every one: its lines reach B's own log through B's engine, which stays
// within its limit; no file of root's takes them; A can neither read nor
// write B's log.
TEST_F(HostileUserEngine, PppdFloodStaysWithinTheUsersOwnLog)
{
    constexpr long long limit = 65536;
    std::ofstream(h_.dir() + "/config") << "log_size_limit=" << limit << "\n";
    ASSERT_EQ(chmod((h_.dir() + "/config").c_str(), 0644), 0);
    hvc_test::vpn_bed bed("huf", {"--scenario", "lcp-discard-flood-distinct", "--flood-ms", "3000"});
    ASSERT_TRUE(bed.ok()) << bed.why();
    enter(bed.ns());
    h_.set_pppd_options("debug", "hvc_pppd");
    auto p = client(bed, false);
    ASSERT_TRUE(p->expect("Password for VPN:", 20s)) << p->output();
    p->send_line("demo-pass");
    ASSERT_TRUE(p->expect("(Y/N)", 30s)) << p->output();
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    const std::string log = h_.log(other_user);
    long long largest = 0;
    bool ended = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s; !ended && std::chrono::steady_clock::now() < until;) {
        struct stat st {};
        if (stat(log.c_str(), &st) == 0)
            largest = std::max<long long>(largest, st.st_size);
        ended = bed.gateway().log().find("event flood-ended") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ended) << bed.gateway().log().substr(0, 2000);
    // pppd's lines, read while the tunnel runs.
    std::string text;
    for (int i = 0; i < 100 && (text = slurp(log)).find("pppd: ") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(text.find("pppd: "), std::string::npos) << text.substr(0, 4000);
    EXPECT_NE(text.find("DiscReq"), std::string::npos) << text.substr(0, 4000);
    // The flood was larger than the log: the limit emptied it at least once,
    // and it never grew more than a line or two past it.
    EXPECT_NE(text.find("the log reached its limit"), std::string::npos) << text.substr(0, 4000);
    EXPECT_LE(largest, limit + 8192);
    for (const std::string &folder : {h_.dir(), h_.state()})
        for (const char *name : {"pppd.log", "pppd.log.old"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder + "/" + name))) << folder << "/" << name;
    struct stat st {};
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other_user);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
    for (bool reading : {true, false}) {
        auto r = run_command({"/bin/sh", "-c", std::string(reading ? "cat <" : "echo forged >>") + " \"$0\"", log}, {},
                             20000, setuid_helper::clean_env(), [] {
                                 if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                                     setresuid(nobody, nobody, nobody) != 0)
                                     _exit(99);
                             });
        EXPECT_NE(r.status, 0) << (reading ? "read" : "written") << " by A\n" << describe(r);
        EXPECT_EQ(r.out.find("pppd"), std::string::npos);
    }
    EXPECT_EQ(slurp(log).find("forged"), std::string::npos);
    p->interrupt();
    EXPECT_NE(p->wait_exit(30s), -1) << p->output();
    bed.kill_client_processes();
}

// A cgroup of the test's in a hierarchy that can freeze (cgroup v2, or the
// v1 freezer), made under the hierarchy's root as an administrator or
// systemd would for a user: with `user` set, the folder and its files that
// freeze, kill and take processes are that user's (delegation); without, root's.
// Found through /proc/self/mountinfo, as subproc finds it. Anything left in
// it is thawed and ended when it goes.
class test_cgroup {
public:
    enum kind { v2, v1_freezer, v1_cpu, v1_memory, v1_pids };
    // The v1 controller, and its files that a user with the cgroup delegated
    // writes to stop or end what is in it.
    static const char *controller(kind k)
    {
        static const char *const names[] = {"", "freezer", "cpu", "memory", "pids"};
        return names[k];
    }
    test_cgroup(kind k, std::optional<uid_t> user) : kind_(k)
    {
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::vector<std::string> w;
            for (std::string s; f >> s;)
                w.push_back(s);
            const auto dash = std::find(w.begin(), w.end(), "-");
            if (w.size() < 5 || w.end() - dash < 4 || w[3] != "/")
                continue;
            const std::string &type = dash[1], &options = dash[3];
            if ((k == v2 && type == "cgroup2") ||
                (k != v2 && type == "cgroup" &&
                 ("," + options + ",").find(std::string(",") + controller(k) + ",") != std::string::npos)) {
                mount_ = w[4];
                break;
            }
        }
        if (mount_.empty())
            return;
        static int counter = 0;
        path_ = mount_ + "/hvc-hu-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        if (mkdir(path_.c_str(), 0755) != 0) {
            path_.clear();
            return;
        }
        if (user) {
            static const std::vector<std::string> files[] = {
                {"cgroup.procs", "cgroup.threads", "cgroup.subtree_control", "cgroup.freeze", "cgroup.kill"},
                {"cgroup.procs", "tasks", "freezer.state"},
                {"cgroup.procs", "tasks", "cpu.cfs_quota_us", "cpu.cfs_period_us"},
                {"cgroup.procs", "tasks", "memory.limit_in_bytes", "memory.oom_control"},
                {"cgroup.procs", "tasks", "pids.max"},
            };
            if (chown(path_.c_str(), *user, *user) != 0)
                return;
            for (const auto &f : files[k])
                if (chown((path_ + "/" + f).c_str(), *user, *user) != 0)
                    return;
        }
        ok_ = true;
    }
    ~test_cgroup()
    {
        if (path_.empty())
            return;
        freeze(false);
        for (int i = 0; i < 200; ++i) {
            std::istringstream procs(slurp(path_ + "/cgroup.procs"));
            bool any = false;
            for (pid_t pid; procs >> pid; any = true)
                kill(pid, SIGKILL);
            if (!any && rmdir(path_.c_str()) == 0)
                return;
            usleep(10000);
        }
    }
    test_cgroup(const test_cgroup &) = delete;
    test_cgroup &operator=(const test_cgroup &) = delete;

    bool ok() const { return ok_; }
    const std::string &mount() const { return mount_; }
    const std::string &path() const { return path_; }
    const char *name() const { return kind_ == v2 ? "cgroup v2" : controller(kind_); }
    // As the user would (the files are the user's); whether it took effect.
    bool freeze(bool on) const
    {
        if (kind_ != v2 && kind_ != v1_freezer)
            return !on;
        std::ofstream(path_ + (kind_ == v2 ? "/cgroup.freeze" : "/freezer.state"))
            << (kind_ == v2 ? (on ? "1" : "0") : (on ? "FROZEN" : "THAWED"));
        for (int i = 0; i < 200; ++i) {
            const bool frozen = kind_ == v2 ? slurp(path_ + "/cgroup.events").find("frozen 1") != std::string::npos
                                            : slurp(path_ + "/freezer.state").starts_with("FROZEN");
            if (frozen == on)
                return true;
            usleep(5000);
        }
        return false;
    }
    void kill_all() const { std::ofstream(path_ + "/cgroup.kill") << "1"; }
    // As the user would: the v1 limit that holds what is in the cgroup
    // where it is now, a CPU quota of 1 ms a second, memory or processes
    // capped at what they are; whether it took.
    bool hold_where_it_is() const
    {
        auto put = [this](const char *file, const std::string &value) {
            std::ofstream out(path_ + "/" + file);
            out << value;
            out.flush();
            return out.good();
        };
        switch (kind_) {
        case v1_cpu:
            return put("cpu.cfs_period_us", "1000000") && put("cpu.cfs_quota_us", "1000");
        case v1_memory:
            return put("memory.limit_in_bytes", slurp(path_ + "/memory.usage_in_bytes"));
        case v1_pids:
            return put("pids.max", slurp(path_ + "/pids.current"));
        default:
            return false;
        }
    }
    // In the child of a fork, before exec: into this cgroup (as root).
    bool join() const
    {
        const int fd = open((path_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        const std::string pid = std::to_string(getpid());
        const bool ok = fd >= 0 && write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
        if (fd >= 0)
            close(fd);
        return ok;
    }

private:
    kind kind_;
    std::string mount_, path_;
    bool ok_ = false;
};

// Runs of subproc from inside the user's cgroups: in the client namespace's
// network but, unlike `ip netns exec`, with the machine's cgroup mounts in
// view (only resolv.conf is the namespace's), as a user's own run is.
class HostileUserCgroup : public HostileUserNetns,
                          public ::testing::WithParamInterface<test_cgroup::kind> {
protected:
    void SetUp() override
    {
        HostileUserNetns::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        cg_ = std::make_unique<test_cgroup>(GetParam(), other_user);
        if (cg_->mount().empty())
            GTEST_SKIP() << "no " << cg_->name() << " hierarchy is mounted here";
        ASSERT_TRUE(cg_->ok()) << "cannot make a cgroup under " << cg_->mount();
        char tmpl[] = "/tmp/hvc-cgns-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        ns_mount_ = tmpl;
    }
    void TearDown() override
    {
        // A v1 freezer holds even SIGKILL back from what it froze.
        if (cg_)
            cg_->freeze(false);
        for (pid_t pid : runs_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        runs_.clear();
        cg_.reset();
        if (!ns_mount_.empty())
            rmdir(ns_mount_.c_str());
        as(other_user, {"0"});
        HostileUserNetns::TearDown();
    }
    // `cgroupns`: in a cgroup namespace of its own, whose root is the
    // cgroup the run starts in, with the hierarchy mounted as it sees it.
    std::vector<std::string> in_view_as(uid_t user, const std::vector<std::string> &args, bool cgroupns = false) const
    {
        const std::string id = std::to_string(user);
        const std::string own_mount =
            !cgroupns ? ""
            : GetParam() == test_cgroup::v2
                ? "mount -t cgroup2 none '" + ns_mount_ + "' || exit 126; "
                : "mount -t cgroup -o " + std::string(test_cgroup::controller(GetParam())) + " none '" + ns_mount_ +
                      "' || exit 126; ";
        std::vector<std::string> all{"/usr/bin/unshare", "--mount", "--propagation", "slave"};
        if (cgroupns)
            all.push_back("--cgroup");
        all.insert(all.end(), {"--", "/bin/sh", "-c",
                                     own_mount + "mount --bind \"$1\" /etc/resolv.conf || exit 127; shift; exec \"$@\"",
                                     "hvc-cg", net_->client_resolv(), "/usr/bin/nsenter",
                                     "--net=/run/netns/" + net_->client(), "--", "/usr/bin/setpriv",
                                     "--reuid=" + id, "--regid=" + id, "--clear-groups", "--", h_.program()});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // B's run of `args` started in `groups`, in the background.
    pid_t spawn_in(const std::vector<const test_cgroup *> &groups, const std::vector<std::string> &args,
                   bool cgroupns = false)
    {
        auto argv = in_view_as(other_user, args, cgroupns);
        std::vector<char *> ptrs;
        for (auto &a : argv)
            ptrs.push_back(a.data());
        ptrs.push_back(nullptr);
        const std::string input = framed();
        int in[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return -1;
        if (write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
            return -1;
        close(in[1]);
        const pid_t pid = fork();
        if (pid == 0) {
            for (const auto *g : groups)
                if (!g->join())
                    _exit(96);
            dup2(in[0], 0);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execve(ptrs[0], ptrs.data(), setuid_helper::clean_env());
            _exit(127);
        }
        close(in[0]);
        if (pid > 0)
            runs_.push_back(pid);
        return pid;
    }
    // The run's status, once it has ended (bounded); -1 when it has not.
    int reap(pid_t pid, std::chrono::milliseconds bound = 10s)
    {
        const auto until = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > until)
                return -1;
            usleep(2000);
        }
        std::erase(runs_, pid);
        return status;
    }
    bool lock_held() const
    {
        hvc::unique_fd lock(open((h_.state() + "/lock").c_str(), O_RDWR | O_CLOEXEC));
        return lock && flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    }
    // Until B's run holds the state lock (true), or has ended (reaped).
    bool wait_for_lock(pid_t pid)
    {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (lock_held())
                return true;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                std::erase(runs_, pid);
                return false;
            }
        }
        reap(pid);
        return false;
    }
    bool host_route(const std::string &server)
    {
        return net_->in_client({hvc::test::ip_program(), "-4", "route", "show", server}).out.find(server) !=
               std::string::npos;
    }

    std::unique_ptr<test_cgroup> cg_;
    std::string ns_mount_;  // where a run in a cgroup namespace of its own mounts the hierarchy
    std::vector<pid_t> runs_;
};

// B freezes its own cgroup each time one of its runs holds the state lock,
// until a frozen run holds it (bounded): A's command still finishes in
// seconds, and B's run finishes even while its cgroup stays frozen.
TEST_P(HostileUserCgroup, FreezingTheUsersCgroupHoldsNobodyUp)
{
    if (GetParam() != test_cgroup::v2 && GetParam() != test_cgroup::v1_freezer)
        GTEST_SKIP() << "only v2 and the v1 freezer freeze";
    bool caught = false;
    pid_t last = -1;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (!caught && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(cg_->freeze(false));
        last = spawn_in({cg_.get()}, {"2", "198.51.100.7"});
        ASSERT_GT(last, 0);
        if (!wait_for_lock(last)) {
            last = -1;
            continue;
        }
        ASSERT_TRUE(cg_->freeze(true)) << cg_->name() << " never froze";
        caught = lock_held();
        if (!caught) {
            EXPECT_GE(reap(last), 0) << "B's run never ended";
            last = -1;
        }
    }
    // Still frozen.
    const auto start = std::chrono::steady_clock::now();
    auto r = as(nobody, {"0"}, {}, {}, 15000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.timed_out) << "a frozen run of B's held the lock: " << caught;
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_LT(took, 10s);
    if (last > 0) {
        const int status = reap(last, 5s);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "B's run in its frozen cgroup: " << status;
    }
}

// B kills everything in its cgroup each time one of its runs holds the
// state lock: no run ends part-way; each finishes its command 2, the host
// route to the server included.
TEST_P(HostileUserCgroup, KillingTheUsersCgroupEndsNoRunHalfWay)
{
    if (GetParam() != test_cgroup::v2)
        GTEST_SKIP() << "no v1 hierarchy kills at once";
    int killed_under_lock = 0;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (killed_under_lock < 5 && std::chrono::steady_clock::now() < until) {
        const pid_t pid = spawn_in({cg_.get()}, {"2", "198.51.100.7"});
        ASSERT_GT(pid, 0);
        if (!wait_for_lock(pid))
            continue;
        cg_->kill_all();
        ++killed_under_lock;
        const int status = reap(pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "B's run, killed through its cgroup while it held the lock: " << status;
        EXPECT_TRUE(host_route("198.51.100.7")) << now().routes;
        // Undone by B, so that the next command 2 adds the route anew.
        ASSERT_EQ(reap(spawn_in({cg_.get()}, {"0"})), 0);
        EXPECT_FALSE(host_route("198.51.100.7")) << now().routes;
    }
    EXPECT_GT(killed_under_lock, 0) << "no run of B's was seen holding the lock";
}

// B's run holds the state lock; B then caps its own v1 cgroup where it
// stands (CPU quota, memory, processes): A's command still finishes in
// seconds, and B's run does its whole command 2, the host route included.
TEST_P(HostileUserCgroup, LimitOfTheUsersCgroupAtTheLockHoldsNobodyUp)
{
    if (GetParam() == test_cgroup::v2 || GetParam() == test_cgroup::v1_freezer)
        GTEST_SKIP() << "no limit of this hierarchy's is set here";
    pid_t held = -1;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (held < 0 && std::chrono::steady_clock::now() < until) {
        const pid_t pid = spawn_in({cg_.get()}, {"2", "198.51.100.7"});
        ASSERT_GT(pid, 0);
        if (wait_for_lock(pid))
            held = pid;
    }
    ASSERT_GT(held, 0) << "no run of B's was seen holding the lock";
    ASSERT_TRUE(cg_->hold_where_it_is()) << cg_->name();
    const auto start = std::chrono::steady_clock::now();
    auto r = as(nobody, {"0"}, {}, {}, 15000);
    EXPECT_FALSE(r.timed_out) << "a run of B's held the lock";
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const int status = reap(held, 10s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "B's run, capped while it held the lock: " << status;
    EXPECT_TRUE(host_route("198.51.100.7")) << now().routes;
}

// Control: a run from a cgroup that is root's alone (no delegation) does
// its work as before.
TEST_P(HostileUserCgroup, RunFromACgroupOfRootsWorks)
{
    test_cgroup roots(GetParam(), std::nullopt);
    ASSERT_TRUE(roots.ok());
    ASSERT_EQ(reap(spawn_in({&roots}, {"2", "198.51.100.7"})), 0);
    EXPECT_TRUE(host_route("198.51.100.7")) << now().routes;
    ASSERT_EQ(reap(spawn_in({&roots}, {"0"})), 0);
    EXPECT_EQ(now(), before_);
}

// Where no cgroup of root's can be reached, nothing is done: in a cgroup
// namespace whose root is B's delegated cgroup, the run refuses and changes
// nothing.
TEST_P(HostileUserCgroup, CgroupNamespaceRootedInTheUsersCgroupIsRefused)
{
    const int status = reap(spawn_in({cg_.get()}, {"2", "198.51.100.7"}, true));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 126) << "cannot mount the hierarchy in a cgroup namespace";
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(now(), before_);
    EXPECT_FALSE(fs::exists(h_.state() + "/claim"));
}

INSTANTIATE_TEST_SUITE_P(Hierarchies, HostileUserCgroup,
                         ::testing::Values(test_cgroup::v2, test_cgroup::v1_freezer, test_cgroup::v1_cpu,
                                           test_cgroup::v1_memory, test_cgroup::v1_pids),
                         [](const auto &info) {
                             return info.param == test_cgroup::v2 ? std::string("v2")
                                                                  : std::string("v1") + test_cgroup::controller(info.param);
                         });

} // namespace
