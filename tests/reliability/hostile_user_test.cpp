// subproc as a local user without privileges meets it: a set-user-ID root
// copy run by `nobody` with malformed arguments and data lengths must refuse,
// say why, and leave the machine as it was. The caller-independent input
// checks are covered with the engine's suites; this one is about the real
// set-user-ID start (real ids nobody, effective root from the file's bit),
// a hostile environment and a hostile working directory.
#include "support/command.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using hvc::test::command_result;
using hvc::test::run_command;

namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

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

// A root-owned directory, readable by all, with a set-user-ID root copy of
// subproc and its own settings, so that nothing it could do reaches the
// machine's real state directory.
class setuid_helper {
public:
    setuid_helper()
    {
        char tmpl[] = "/tmp/hvc-rel-suid-XXXXXX";
        if (!mkdtemp(tmpl))
            return;
        dir_ = tmpl;
        chmod(dir_.c_str(), 0755);
        fs::copy_file(std::string(HVC_HELPER_DIR) + "/subproc", program());
        if (chown(program().c_str(), 0, 0) != 0)
            return;
        chmod(program().c_str(), 04755);
        std::ofstream(dir_ + "/subproc.conf") << "state_dir = " << state() << "\npppd_dns_file = " << dir_
                                              << "/dns\npppd = /bin/false\n";
        chmod((dir_ + "/subproc.conf").c_str(), 0644);
    }
    ~setuid_helper()
    {
        std::error_code ec;
        if (!dir_.empty())
            fs::remove_all(dir_, ec);
    }
    setuid_helper(const setuid_helper &) = delete;
    setuid_helper &operator=(const setuid_helper &) = delete;

    bool ok() const { return !dir_.empty() && fs::exists(program()); }
    const std::string &dir() const { return dir_; }
    std::string program() const { return dir_ + "/subproc"; }
    std::string state() const { return dir_ + "/state"; }
    std::string log() const { return dir_ + "/halvicordersslvpn.log"; }

    // Runs the copy as nobody (all three user and group ids), so that only
    // the file's set-user-ID bit can make it root.
    command_result run_as_nobody(std::vector<std::string> args, std::string_view input, char *const *env = nullptr,
                                 const std::string &cwd = "") const
    {
        args.insert(args.begin(), program());
        return run_command(args, input, 20000, env, [cwd] {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(98);
            if (setgroups(0, nullptr) != 0 || setresgid(nogroup, nogroup, nogroup) != 0 ||
                setresuid(nobody, nobody, nobody) != 0)
                _exit(99);
        });
    }

private:
    std::string dir_;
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
        EXPECT_TRUE(machine_state::now() == before) << shown;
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

} // namespace
