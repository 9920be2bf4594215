// The subproc program itself: refusals of hostile input, and (as root, in a
// namespace of its own) the backup, set-up and exact restore of routes and
// resolv.conf, pppd's start and the log file's preparation.
//
// Each test runs a private copy of subproc in a fresh root-owned directory
// with its own subproc.conf, state directory and name-server file.
#include "subproc_claim.h"
#include "support/command.h"
#include "support/netns.h"
#include "fd_passing.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using hvc::test::command_result;
using hvc::test::netns_pair;
using hvc::test::run_command;

namespace {

// The unprivileged real user the session tests run as.
constexpr uid_t nobody = 65534;
// nobody's own name for its engine log, which carries its number.
constexpr const char *nobody_log = "halvicordersslvpn-65534.log";

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, which
// checks such as the one on pppd.pid rely on.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Creates or truncates the file, then sets its mode with chmod, so the mode also applies to a file
// that already existed, whose permissions opening does not change. The temporary stream is closed
// at the end of its statement, before chmod runs.
void write_file(const std::string &path, const std::string &data, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

// The 8-byte host-order length and the data, as the engine sends them.
std::string framed(std::string_view data, std::uint64_t length)
{
    // The length is copied as its raw bytes, in this machine's byte order. Because the length is
    // given apart from the data, tests can send frames whose length disagrees with what follows.
    std::string out(reinterpret_cast<const char *>(&length), sizeof length);
    out.append(data);
    return out;
}
// Without arguments this is an empty frame of length 0, the input each command without data
// expects.
std::string framed(std::string_view data = {}) { return framed(data, data.size()); }

// Each instance owns a new directory made by mkdtemp with mode 0700. It holds a copy of subproc
// and a setting file that places the state folder and the name-server file inside that directory.
// The destructor deletes all of it.
class private_helper {
public:
    explicit private_helper(const std::string &extra_conf = "")
    {
        char tmpl[] = "/tmp/hvc-subproc-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // This is a copy of the built program, so the setting file next to it, and the tests'
        // changes to the folder, affect only this copy.
        fs::copy_file(std::string(HVC_HELPER_DIR) + "/subproc", program());
        chmod(program().c_str(), 0755);
        write_conf("state_dir = " + state() + "\npppd_dns_file = " + dns_file() + "\n" + extra_conf);
    }
    ~private_helper() { fs::remove_all(dir_); }
    // Copying is disabled because each copy's destructor would remove the same directory.
    private_helper(const private_helper &) = delete;
    private_helper &operator=(const private_helper &) = delete;

    void write_conf(const std::string &text) { write_file(dir_ + "/subproc.conf", text, 0644); }
    const std::string &dir() const { return dir_; }
    std::string program() const { return dir_ + "/subproc"; }
    std::string state() const { return dir_ + "/state"; }
    std::string dns_file() const { return dir_ + "/dns"; }
    // Puts this copy's path in front, giving a complete argv.
    std::vector<std::string> argv(std::vector<std::string> args) const
    {
        args.insert(args.begin(), program());
        return args;
    }

private:
    std::string dir_;
};

std::string describe(const command_result &r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\nstdout: " + r.out +
           "\nstderr: " + r.err;
}

}  // namespace

// ---------------------------------------------------------------------------
// Hostile input: refused before anything is looked at, by any caller.

TEST(SubprocProgram, HostileInputIsRefusedAndChangesNothing)
{
    private_helper h;
    std::string long_arg(300, 'a');
    struct hostile {
        std::vector<std::string> args;
        std::string input;
    };
    std::vector<hostile> cases = {
        {{}, framed()},
        {{"3"}, framed()},
        {{"-1"}, framed()},
        {{"x"}, framed()},
        {{"0", "extra"}, framed()},
        {{"2", "10.0.0.1; reboot"}, framed()},
        {{"2", "$(id)"}, framed()},
        {{"2", "../../etc/passwd"}, framed()},
        {{"2", "10.0.0.256"}, framed()},
        {{"2", long_arg}, framed()},
        {{"5", "7", "0"}, ""},
        {{"5", "0", "-1"}, ""},
        {{"1", "10.0.0.1", "0", "a/b"}, framed()},
        {{"1", "10.0.0.1", "0", "x`id`"}, framed()},
        {{"1", "10.0.0.1", "one", "0"}, framed()},
        // Lengths: missing, short, negative, too long, and data for commands without data.
        {{"0"}, ""},
        {{"0"}, std::string("\x01\x02\x03", 3)},
        {{"0"}, framed("xyz")},
        {{"6"}, framed("", static_cast<std::uint64_t>(-1))},
        {{"1", "10.0.0.1", "0", "0"}, framed("", static_cast<std::uint64_t>(-1))},
        {{"1", "10.0.0.1", "0", "0"}, framed("", static_cast<std::uint64_t>(-16384))},
        {{"1", "10.0.0.1", "0", "0"}, framed(std::string(16385, '1'))},
        {{"1", "10.0.0.1", "0", "0"}, framed("10.0.0.0/255.0.0.0", 100)},
        // Split lists that are not address/mask items.
        {{"1", "10.0.0.1", "0", "0"}, framed("10.0.0.0/24")},
        {{"1", "10.0.0.1", "0", "0"}, framed("10.0.0.0/255.0.255.0")},
        {{"1", "10.0.0.1", "0", "0"}, framed("10.0.0.0/255.0.0.0;reboot")},
        {{"1", "10.0.0.1", "0", "0"}, framed("10.0.0.0/255.0.0.0,")},
        {{"1", "10.0.0.1", "0", "0"}, framed(std::string("10.0.0.0/255.0.0.0\0", 19))},
        {{"1", "10.0.0.1", "0", "0"}, framed("abc/def")},
        {{"1", "10.0.0.1", "0", "0"}, framed("/etc/passwd")},
    };
    for (const auto &c : cases) {
        std::string shown;
        for (const auto &a : c.args)
            shown += "[" + a.substr(0, 40) + "]";
        // Each run gets 20 seconds.
        auto r = run_command(h.argv(c.args), c.input, 20000);
        // Status 2 means a refusal. The error must both say "refused" and say that nothing was
        // changed.
        EXPECT_EQ(r.status, 2) << shown << "\n" << describe(r);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << shown << "\n" << describe(r);
        EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << shown << "\n" << describe(r);
    }
    // No case may create the state folder or the user's log, which shows each refusal came before
    // any file was touched.
    EXPECT_FALSE(fs::exists(h.state())) << "a refusal made the state directory";
    EXPECT_FALSE(fs::exists(h.dir() + "/" + nobody_log));
}

// ---------------------------------------------------------------------------
// As root, in a client namespace of the test's own.

namespace {

// The main IPv4 routing table as ip prints it, and resolv.conf's bytes, compared whole.
struct snapshot {
    std::string routes;
    std::string resolv;
    bool operator==(const snapshot &) const = default;
};

class SubprocNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test is skipped rather than failed when not run as root.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: network namespaces and route changes";
        ns_ = std::make_unique<netns_pair>("sp");
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        helper_ = std::make_unique<private_helper>();
        // The baseline is taken once, before any command runs, and every restore is compared
        // against it.
        before_ = take();
        ASSERT_NE(before_.routes.find("default via 10.77.0.1 dev veth0"), std::string::npos) << before_.routes;
    }

    snapshot take()
    {
        // Only IPv4 and the main table, the same view the baseline used.
        auto r = ns_->in_client({hvc::test::ip_program(), "-4", "route", "show", "table", "main"});
        EXPECT_EQ(r.status, 0) << describe(r);
        return {r.out, read_file(ns_->client_resolv())};
    }
    command_result run(std::vector<std::string> args, const std::string &input)
    {
        // Runs this folder's subproc inside the client namespace with the given standard input,
        // for at most 60 seconds.
        return ns_->in_client(helper_->argv(std::move(args)), input, 60000);
    }
    command_result ip(std::vector<std::string> args)
    {
        args.insert(args.begin(), hvc::test::ip_program());
        return ns_->in_client(args);
    }
    // Command 5 with the stand-in pppd on a terminal of its own, until
    // stop_tunnel(); returns once its interface has its address.
    void start_tunnel(const std::string &pppd_options = "")
    {
        // Only one tunnel runs at a time; a negative tunnel_ means none.
        ASSERT_LT(tunnel_, 0);
        std::string pppd = helper_->dir() + "/pppd";
        // The pppd program is copied once per folder and reused by later calls.
        if (!fs::exists(pppd)) {
            fs::copy_file(HVC_FAKE_PPPD, pppd);
            chmod(pppd.c_str(), 0755);
        }
        // The setting file is rewritten to name this pppd. Its resolv-file is the test's
        // name-server file, followed by any extra options.
        helper_->write_conf("state_dir = " + helper_->state() + "\npppd_dns_file = " + helper_->dns_file() +
                            "\npppd = " + pppd + "\npppd_options = resolv-file " + helper_->dns_file() + " " +
                            pppd_options + "\n");
        int slave = -1;
        ASSERT_EQ(openpty(&pty_, &slave, nullptr, nullptr, nullptr), 0);
        // exec_in wraps the command so that it runs inside the client namespace.
        auto argv = netns_pair::exec_in(ns_->client(), helper_->argv({"5", "0", "0"}));
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        tunnel_ = fork();
        if (tunnel_ == 0) {
            // The terminal becomes standard input and output, since command 5 refuses to start
            // without a terminal.
            dup2(slave, 0);
            dup2(slave, 1);
            execv(args[0], args.data());
            // If execv fails, the child leaves with _exit, so it runs none of the test process's
            // exit handlers.
            _exit(127);
        }
        // The parent keeps only the master end, which stop_tunnel closes.
        close(slave);
        // Polls up to 100 times at 50 ms, about 5 seconds in all, for ppp0 to be up with
        // 10.200.0.2.
        for (int i = 0; i < 100; ++i) {
            auto shown = ip({"-4", "addr", "show", "dev", "ppp0"}).out;
            if (shown.find(",UP") != std::string::npos && shown.find("inet 10.200.0.2") != std::string::npos)
                return;
            usleep(50000);
        }
        FAIL() << "the stand-in pppd made no ppp0";
    }
    void stop_tunnel()
    {
        // Sends SIGTERM and waits for the process, then closes the terminal. The fields are reset,
        // so a second call, such as the one from TearDown, does nothing.
        if (tunnel_ > 0) {
            kill(tunnel_, SIGTERM);
            waitpid(tunnel_, nullptr, 0);
        }
        tunnel_ = -1;
        if (pty_ >= 0)
            close(pty_);
        pty_ = -1;
    }
    void TearDown() override { stop_tunnel(); }
    void backup(const char *server = "198.51.100.7")
    {
        // Command 2 backs up the routes and adds the way to the server, then command 6 backs up
        // resolv.conf. Both get an empty frame.
        auto r = run({"2", server}, framed());
        ASSERT_EQ(r.status, 0) << describe(r);
        r = run({"6"}, framed());
        ASSERT_EQ(r.status, 0) << describe(r);
    }
    // routes_through_ppp: command 1 set routes through ppp0, so its
    // kernel route goes too while the device is still there.
    void restore_and_compare(bool routes_through_ppp = true)
    {
        auto r = run({"0"}, framed());
        EXPECT_EQ(r.status, 0) << describe(r);
        snapshot after = take();
        // When this is false, routes are checked only after pppd is gone, below.
        if (routes_through_ppp) {
            EXPECT_EQ(after.routes, before_.routes);
        }
        EXPECT_EQ(after.resolv, before_.resolv);
        // With pppd gone as well, nothing of the tunnel is left.
        stop_tunnel();
        after = take();
        EXPECT_EQ(after.routes, before_.routes);
        // Only the lock remains in the state directory.
        std::vector<std::string> left;
        // Only "lock" may be left in the state folder; every other file the commands made there
        // must be gone.
        for (const auto &e : fs::directory_iterator(helper_->state()))
            left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::string>{"lock"});
    }

    std::unique_ptr<netns_pair> ns_;
    std::unique_ptr<private_helper> helper_;
    snapshot before_;
    pid_t tunnel_ = -1;
    int pty_ = -1;
};

// resolv.conf as root's tunnel leaves it over the namespace's own
// "nameserver 10.77.0.1": its name servers first, its search line last,
// each after its mark.
std::string tunnel_resolv(bool with_suffix)
{
    // The tests run as root, so the marks name user 0.
    const std::string mark = "# hvcsslvpn: the next line is for the tunnel of user 0\n";
    return mark + "nameserver 10.200.0.53\n" + mark + "nameserver 10.200.0.54\nnameserver 10.77.0.1\n" +
           (with_suffix ? mark + "search corp.example\n" : "");
}

// A scenario gives the split list, the exclusive and suffix arguments as text, the route texts
// that must and must not appear, and the exact resolv.conf.
struct scenario {
    const char *name;
    std::string split;
    const char *exclusive;
    const char *suffix;
    std::vector<std::string> routes_present;
    std::vector<std::string> routes_absent;
    std::string resolv;
};

void PrintTo(const scenario &s, std::ostream *os) { *os << s.name; }

class SubprocRoundTrip : public SubprocNetns, public ::testing::WithParamInterface<scenario> {};

}  // namespace

TEST_P(SubprocRoundTrip, SetsUpThenRestoresExactly)
{
    const scenario &s = GetParam();
    backup();
    snapshot backed = take();
    // Command 2 adds a host route to the server through the current gateway.
    EXPECT_NE(backed.routes.find("198.51.100.7 via 10.77.0.1 dev veth0"), std::string::npos) << backed.routes;
    // Command 6 only records resolv.conf and leaves the file as it was.
    EXPECT_EQ(backed.resolv, before_.resolv);

    start_tunnel();
    // Command 1 sets up the routes and resolv.conf, with the split list as its data.
    auto r = run({"1", "198.51.100.7", s.exclusive, s.suffix}, framed(s.split));
    ASSERT_EQ(r.status, 0) << describe(r);
    snapshot up = take();
    for (const auto &want : s.routes_present)
        EXPECT_NE(up.routes.find(want), std::string::npos) << "missing " << want << " in\n" << up.routes;
    for (const auto &unwanted : s.routes_absent)
        EXPECT_EQ(up.routes.find(unwanted), std::string::npos) << "unexpected " << unwanted << " in\n" << up.routes;
    EXPECT_EQ(up.resolv, s.resolv);
    // The way to the VPN server stays outside the tunnel.
    auto way = ip({"route", "get", "198.51.100.7"});
    // Command 1's routes must leave the way to the VPN server on veth0, or the tunnel would carry
    // its own traffic.
    EXPECT_NE(way.out.find("via 10.77.0.1 dev veth0"), std::string::npos) << way.out;

    restore_and_compare();
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SubprocRoundTrip,
    ::testing::Values(
        scenario{"split",
                 "10.10.0.0/255.255.0.0,172.16.5.9/255.255.255.0",
                 "0",
                 "corp.example",
                 {"10.10.0.0/16 dev ppp0", "172.16.5.0/24 dev ppp0", "default via 10.77.0.1 dev veth0",
                  "10.77.0.0/24 dev veth0 proto kernel"},
                 {"default dev ppp0"},
                 tunnel_resolv(true)},
        scenario{"split_exclusive",
                 "10.10.0.0/255.255.0.0",
                 "1",
                 "0",
                 {"10.10.0.0/16 dev ppp0", "default via 10.77.0.1 dev veth0", "10.77.0.0/24 dev veth0 proto kernel"},
                 {"default dev ppp0"},
                 tunnel_resolv(false)},
        scenario{"full",
                 "",
                 "0",
                 "0",
                 {"default dev ppp0", "10.77.0.0/24 dev veth0 proto kernel"},
                 {"default via 10.77.0.1"},
                 tunnel_resolv(false)},
        scenario{"full_exclusive",
                 "",
                 "1",
                 "corp.example",
                 {"default dev ppp0", "10.77.0.0/24 dev ppp0", "10.77.0.1 dev veth0 scope link"},
                 {"default via 10.77.0.1", "10.77.0.0/24 dev veth0"},
                 tunnel_resolv(true)}),
    [](const ::testing::TestParamInfo<scenario> &i) { return std::string(i.param.name); });

TEST_F(SubprocNetns, RestoreWithoutBackupChangesNothing)
{
    // With no backup to apply, command 0 succeeds and changes neither routes nor resolv.conf.
    auto r = run({"0"}, framed());
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(take(), before_);
}

TEST_F(SubprocNetns, RefusedSetupChangesNothing)
{
    backup();
    start_tunnel();
    snapshot backed = take();
    // Both lists are refused while the data is checked: the first has a mask that is not
    // contiguous, and the second has an item that is not an address.
    for (std::string bad : {std::string("10.10.0.0/255.0.255.0"), std::string("10.10.0.0/255.255.0.0,x")}) {
        auto r = run({"1", "198.51.100.7", "1", "corp.example"}, framed(bad));
        EXPECT_EQ(r.status, 2) << describe(r);
        // The refused command must leave routes and resolv.conf as the backup left them.
        EXPECT_EQ(take(), backed) << bad;
    }
    // Command 1 never routed anything through ppp0, so routes are compared only after pppd is
    // gone.
    restore_and_compare(false);
}

TEST_F(SubprocNetns, SetupWithoutRouteBackupLeavesRoutesAlone)
{
    // This makes the claim command 2 would leave, without the host route command 2 adds, so only
    // resolv.conf gets backed up.
    ASSERT_TRUE(hvc_test::seed_subproc_claim(helper_->state(), 0));
    auto r = run({"6"}, framed());
    ASSERT_EQ(r.status, 0) << describe(r);
    start_tunnel();
    snapshot with_ppp = take();
    r = run({"1", "198.51.100.7", "0", "0"}, framed());
    // Status 1 is a failure after the checks, not a refusal. The error names the missing route
    // backup, and the routes are left as they were.
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("no route backup"), std::string::npos) << describe(r);
    EXPECT_EQ(take().routes, with_ppp.routes);
    restore_and_compare(false);
}

TEST_F(SubprocNetns, NewBackupFirstUndoesAnUnrestoredTunnel)
{
    // A session killed while its tunnel ran never sent command 0.
    backup();
    start_tunnel();
    auto r = run({"1", "198.51.100.7", "1", "corp.example"}, framed());
    ASSERT_EQ(r.status, 0) << describe(r);
    // The tunnel stays configured, and no command 0 is ever sent.
    stop_tunnel();

    // A new backup with another server must first undo the old tunnel: resolv.conf is back to the
    // baseline, and the old server's host route is gone.
    backup("203.0.113.9");
    snapshot again = take();
    EXPECT_EQ(again.resolv, before_.resolv);
    EXPECT_NE(again.routes.find("203.0.113.9 via 10.77.0.1 dev veth0"), std::string::npos) << again.routes;
    EXPECT_EQ(again.routes.find("198.51.100.7"), std::string::npos) << again.routes;
    restore_and_compare();
}

TEST_F(SubprocNetns, RestoreUndoesAHalfDoneOrAlteredSetup)
{
    backup();
    start_tunnel();
    auto r = run({"1", "198.51.100.7", "1", "0"}, framed());
    ASSERT_EQ(r.status, 0) << describe(r);
    // As if command 1 had been killed before its last route, and something
    // else had used the tunnel's device meanwhile.
    ASSERT_EQ(ip({"route", "del", "default", "dev", "ppp0"}).status, 0);
    // A route this tunnel never added now uses ppp0 as well.
    ASSERT_EQ(ip({"route", "add", "10.11.0.0/16", "dev", "ppp0"}).status, 0);
    restore_and_compare();
}

TEST_F(SubprocNetns, KilledSetupIsRestoredExactly)
{
    // Command 1 is killed at several points during its work, each time after a fresh backup and
    // tunnel.
    for (int delay_ms : {20, 60, 120, 250}) {
        backup();
        start_tunnel();
        std::string input = framed("10.10.0.0/255.255.0.0,10.20.0.0/255.255.0.0");
        auto argv = netns_pair::exec_in(ns_->client(), helper_->argv({"1", "198.51.100.7", "1", "corp.example"}));
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        // A plain pipe is used here so that the test holds the process id and can kill the process
        // while it runs.
        int in[2];
        ASSERT_EQ(pipe(in), 0);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        // The whole frame is written, then the pipe is closed so subproc sees the end of its
        // input. The frame is small enough to fit in the pipe without blocking.
        ASSERT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        close(in[1]);
        usleep(delay_ms * 1000);
        // SIGKILL gives subproc no chance to clean up, so the restore below must undo whatever
        // part was done.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);

        auto r = run({"0"}, framed());
        EXPECT_EQ(r.status, 0) << "killed after " << delay_ms << " ms\n" << describe(r);
        stop_tunnel();
        snapshot after = take();
        EXPECT_EQ(after.routes, before_.routes) << "killed after " << delay_ms << " ms";
        EXPECT_EQ(after.resolv, before_.resolv) << "killed after " << delay_ms << " ms";
    }
}

TEST_F(SubprocNetns, OnLinkServerGetsLinkRoute)
{
    backup("10.77.0.1");
    EXPECT_NE(take().routes.find("10.77.0.1 dev veth0 scope link"), std::string::npos);
    restore_and_compare();
}

TEST_F(SubprocNetns, NameServersArriveLate)
{
    backup();
    // The option given to pppd makes its name servers come after command 1 has started, and
    // command 1 must still end with them in resolv.conf.
    start_tunnel("dns-delay 700");
    auto r = run({"1", "198.51.100.7", "0", "0"}, framed());
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(take().resolv, tunnel_resolv(false));
    restore_and_compare();
}

// ---------------------------------------------------------------------------
// The setting file: only root's word counts.

TEST(SubprocConfig, UntrustedSettingsAreRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files owned by root and by another user";
    // Each variant makes one change to a fresh helper folder. Every change must lead command 0 to
    // refuse.
    struct variant {
        const char *name;
        std::function<void(private_helper &)> spoil;
    } variants[] = {
        {"conf writable by all", [](private_helper &h) { chmod((h.dir() + "/subproc.conf").c_str(), 0666); }},
        {"conf writable by group", [](private_helper &h) { chmod((h.dir() + "/subproc.conf").c_str(), 0664); }},
        {"conf owned by a user",
         [](private_helper &h) { ASSERT_EQ(chown((h.dir() + "/subproc.conf").c_str(), nobody, nobody), 0); }},
        {"conf a link",
         [](private_helper &h) {
             fs::rename(h.dir() + "/subproc.conf", h.dir() + "/real.conf");
             fs::create_symlink(h.dir() + "/real.conf", h.dir() + "/subproc.conf");
         }},
        {"directory writable by all", [](private_helper &h) { chmod(h.dir().c_str(), 0777); }},
        {"unknown key", [](private_helper &h) { h.write_conf("pppd_path = /usr/sbin/pppd\n"); }},
        {"relative state directory", [](private_helper &h) { h.write_conf("state_dir = state\n"); }},
        {"state directory owned by a user",
         [](private_helper &h) {
             fs::create_directory(h.state());
             ASSERT_EQ(chown(h.state().c_str(), nobody, nobody), 0);
         }},
        {"state directory a link",
         [](private_helper &h) {
             fs::create_directory(h.dir() + "/elsewhere");
             chmod((h.dir() + "/elsewhere").c_str(), 0700);
             fs::create_directory_symlink(h.dir() + "/elsewhere", h.state());
         }},
    };
    for (auto &v : variants) {
        private_helper h;
        v.spoil(h);
        // Command 0 is used because it needs nothing else to be set up.
        auto r = run_command(h.argv({"0"}), framed(), 20000);
        EXPECT_EQ(r.status, 2) << v.name << "\n" << describe(r);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << v.name << "\n" << describe(r);
        // A lock made through the linked state folder would show up in "elsewhere", so its absence
        // shows nothing was done there.
        EXPECT_FALSE(fs::exists(h.dir() + "/elsewhere/lock")) << v.name;
    }
}

// ---------------------------------------------------------------------------
// Command 5: pppd on the caller's terminal, with our options only.

namespace {

// `errors`, when given, becomes subproc's standard error instead of the
// pipe the test reads.
command_result start_pppd_on_pty(const private_helper &h, std::vector<std::string> args, bool with_tty,
                                 int errors = -1)
{
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return {};
    // Whatever the caller's environment holds must not reach pppd.
    static char evil_path[] = "PATH=/tmp/evil";
    // The strings are static because the environment must be an array of mutable char pointers
    // that outlives the call. PATH=/tmp/evil and HVC_EVIL are there to show that none of it
    // reaches pppd.
    static char evil_var[] = "HVC_EVIL=1";
    static char *const env[] = {evil_path, evil_var, nullptr};
    // With a terminal, standard input and output are the pty's slave end. Without one, standard
    // input is a pipe given "x", which is not a terminal.
    auto r = run_command(h.argv(std::move(args)), with_tty ? "" : "x", 20000, env, [&] {
        if (with_tty) {
            dup2(slave, 0);
            dup2(slave, 1);
        }
        // A descriptor given as errors replaces standard error in the child only.
        if (errors >= 0)
            dup2(errors, 2);
    });
    // Both pty ends are closed once the run is over, whether or not a terminal was used.
    close(master);
    close(slave);
    return r;
}

}  // namespace

TEST(SubprocPppd, ExecsPppdWithTunnelOptionsAndCleanEnvironment)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the program subproc starts must be owned by root";
    // Versions 0 and 1 must give the same pppd command line.
    for (const char *version : {"0", "1"}) {
        private_helper h;
        std::string pppd = h.dir() + "/pppd";
        // The program copied as pppd records its arguments, process id, open descriptors 2 to 4,
        // environment and terminal into files named after itself.
        fs::copy_file(HVC_RECORD_ARGS, pppd);
        chmod(pppd.c_str(), 0755);
        h.write_conf("state_dir = " + h.state() + "\npppd_dns_file = " + h.dns_file() + "\npppd = " + pppd +
                     "\npppd_options = resolv-file /etc/ppp/resolv.conf lcp-echo-interval 2\n");
        // The name-server file is filled beforehand, to show that command 5 neither reads nor
        // deletes it.
        write_file(h.dns_file(), "nameserver 6.6.6.6\n");
        // This seeds the claim command 2 would have made, without touching routes.
        ASSERT_TRUE(hvc_test::seed_subproc_claim(h.state(), 0));

        auto r = start_pppd_on_pty(h, {"5", version, "1"}, true);
        ASSERT_EQ(r.status, 0) << describe(r);
        std::string argv = read_file(pppd + ".argv");
        // pppd's ip-up program is subproc itself through a descriptor pppd
        // holds, and ipparam names the caller's tunnel: its own process id.
        const std::string pid = read_file(pppd + ".pid");
        ASSERT_FALSE(pid.empty());
        std::string expected;
        // The arguments are stored with a NUL after each, so the expected text is built the same
        // way.
        for (std::string a : {pppd, std::string("nodetach"), std::string("local"), std::string("nocrtscts"),
                              std::string("noauth"), std::string("refuse-pap"), std::string("refuse-chap"),
                              std::string("refuse-mschap"), std::string("refuse-mschap-v2"), std::string("refuse-eap"),
                              std::string("noipdefault"), std::string("usepeerdns"), std::string("nodefaultroute"),
                              std::string("noproxyarp"), std::string("noccp"), std::string("novj"),
                              std::string("ip-up-script"), "/proc/" + pid + "/fd/4", std::string("ip-down-script"),
                              std::string("/bin/true"), std::string("ipparam"), "hvcsslvpn:0:" + pid,
                              std::string("lcp-echo-interval"), std::string("5"), std::string("lcp-echo-failure"),
                              std::string("4"), std::string("unit"), std::string("0"), std::string("logfd"),
                              std::string("3"), std::string("resolv-file"), std::string("/etc/ppp/resolv.conf"),
                              // the setting file's words come last: pppd takes the last value given
                              std::string("lcp-echo-interval"), std::string("2")})
            expected.append(a).push_back('\0');
        EXPECT_EQ(argv, expected) << "version " << version;
        // The log is the caller's pipe, handed over open, never a name pppd
        // would look up; so is subproc for ip-up, and standard error goes
        // into the log.
        const std::string log = read_file(pppd + ".fd3");
        // Descriptor 3 must lead to a pipe, not to a file by name.
        EXPECT_TRUE(log.starts_with("pipe:[")) << log << " version " << version;
        // Descriptor 4 is the same subproc program; pppd reaches it through /proc for ip-up.
        EXPECT_EQ(read_file(pppd + ".fd4"), fs::canonical(h.program()).string()) << "version " << version;
        EXPECT_EQ(read_file(pppd + ".fd2"), log) << "version " << version;
        EXPECT_FALSE(fs::exists(h.dir() + "/pppd.log")) << "version " << version;
        // Only these two variables are passed. "PATH=/usr/sbin:/usr/bin:/sbin:/bin" is 34 bytes,
        // plus a NUL is 35, and "LC_ALL=C" with its NUL makes 44.
        EXPECT_EQ(read_file(pppd + ".env"), std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin\0LC_ALL=C\0", 44));
        EXPECT_TRUE(fs::exists(pppd + ".tty")) << "pppd did not get the terminal";
        // The file real pppd leaves its name servers in is every tunnel's:
        // nothing reads it, nothing deletes it.
        EXPECT_EQ(read_file(h.dns_file()), "nameserver 6.6.6.6\n");
    }
}

TEST(SubprocPppd, RefusesWithoutTerminalOrTrustedProgram)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the program subproc starts must be owned by root";
    private_helper h;
    std::string pppd = h.dir() + "/pppd";
    fs::copy_file(HVC_RECORD_ARGS, pppd);
    chmod(pppd.c_str(), 0755);
    // This setting file names this pppd but no name-server file.
    h.write_conf("state_dir = " + h.state() + "\npppd = " + pppd + "\n");

    // Standard input is a pipe holding "x", so command 5 refuses because it is not a terminal.
    auto r = start_pppd_on_pty(h, {"5", "0", "0"}, false);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("not a terminal"), std::string::npos) << describe(r);

    // A pppd writable by all is refused, and no .argv file shows that it was never run.
    chmod(pppd.c_str(), 0777);
    r = start_pppd_on_pty(h, {"5", "0", "0"}, true);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_FALSE(fs::exists(pppd + ".argv")) << "an untrusted pppd was started";
}

// pppd logs only into a pipe the caller gave as standard error (the
// engine's, which it empties into the user's own log): root writes into no
// other kind of descriptor of the caller's, and into no file of its own.
TEST(SubprocPppd, LogsOnlyIntoTheCallersPipe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the program subproc starts must be owned by root";
    // open_errors gives the descriptor for standard error. -1 keeps the test's own pipe, and -2
    // reports that setting up the descriptor failed.
    struct row {
        const char *name;
        std::function<int(const std::string &)> open_errors;  // the descriptor, or -1: the test's pipe
        bool logs;
    } rows[] = {
        {"a pipe", [](const std::string &) { return -1; }, true},
        {"a file of the caller's",
         [](const std::string &dir) { return open((dir + "/mine").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); },
         false},
        {"a socket",
         [](const std::string &) {
             int sv[2];
             // Only one end of the pair is used, and -2 makes the test fail below if the pair
             // could not be made.
             return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0 ? sv[0] : -2;
         },
         false},
        {"/dev/null", [](const std::string &) { return open("/dev/null", O_WRONLY | O_CLOEXEC); }, false},
        {"a pipe's reading end",
         [](const std::string &) {
             int p[2];
             return pipe2(p, O_CLOEXEC) == 0 ? p[0] : -2;
         },
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        private_helper h;
        std::string pppd = h.dir() + "/pppd";
        fs::copy_file(HVC_RECORD_ARGS, pppd);
        chmod(pppd.c_str(), 0755);
        h.write_conf("state_dir = " + h.state() + "\npppd = " + pppd + "\n");
        ASSERT_TRUE(hvc_test::seed_subproc_claim(h.state(), 0));
        const int errors = row.open_errors(h.dir());
        ASSERT_NE(errors, -2);
        auto r = start_pppd_on_pty(h, {"5", "0", "0"}, true, errors);
        // The parent's copy is closed after the run; the child got its own with dup2.
        if (errors >= 0)
            close(errors);
        ASSERT_EQ(r.status, 0) << describe(r);
        const std::string argv = read_file(pppd + ".argv");
        // logfd is passed only when standard error is the writing end of a pipe.
        EXPECT_EQ(argv.find(std::string("\0logfd\0", 7)) != std::string::npos, row.logs);
        const std::string fd2 = read_file(pppd + ".fd2");
        if (row.logs) {
            EXPECT_TRUE(fd2.starts_with("pipe:[")) << fd2;
            EXPECT_EQ(read_file(pppd + ".fd3"), fd2);
        } else {
            // Otherwise pppd's standard error is /dev/null and it gets no descriptor 3.
            EXPECT_EQ(fd2, "/dev/null");
            EXPECT_FALSE(fs::exists(pppd + ".fd3"));
        }
        // No pppd log file may appear in the helper folder or the state folder, in any case.
        for (const std::string &folder : {h.dir(), h.state()})
            for (const char *name : {"pppd.log", "pppd.log.old"})
                EXPECT_FALSE(fs::exists(folder + "/" + name)) << folder << "/" << name;
    }
}

// A helper folder that cannot be trusted (here writable by all) and holds
// no setting file: the defaults hold, and pppd logs into no folder. In a
// mount namespace of its own, where the default places (/usr/sbin for
// pppd, /var/lib for the state, /etc/ppp for the name-server file) are the
// test's folders.
TEST(SubprocPppd, RefusedHelperFolderLogsIntoNoFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: mount namespaces and root-owned programs";
    if (!fs::exists("/usr/sbin/pppd"))
        GTEST_SKIP() << "no /usr/sbin/pppd here to lay the stand-in over";
    private_helper h;
    // With no setting file, the built-in defaults apply.
    fs::remove(h.dir() + "/subproc.conf");
    const std::string sbin = h.dir() + "/sbin", varlib = h.dir() + "/varlib", etcppp = h.dir() + "/etcppp";
    for (const auto &d : {sbin, varlib, etcppp})
        fs::create_directory(d);
    fs::copy_file(HVC_RECORD_ARGS, sbin + "/pppd");
    chmod((sbin + "/pppd").c_str(), 0755);
    // Writable by all, the helper folder cannot be trusted.
    chmod(h.dir().c_str(), 0777);
    // After the bind below, this folder appears as /var/lib/hvcsslvpn.
    ASSERT_TRUE(hvc_test::seed_subproc_claim(varlib + "/hvcsslvpn", 0));
    // /etc/ppp is bound only if it exists, since a bind mount needs an existing target.
    const bool has_etc_ppp = fs::is_directory("/etc/ppp");
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto r = run_command(h.argv({"5", "0", "0"}), "", 20000, nullptr, [&] {
        // In the child, a new mount namespace is made and every mount is set private, so the binds
        // stay out of the test's own namespace. The test's folders are then laid over the default
        // places. Exit 96 marks a failed setup.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND, nullptr) != 0 ||
            mount(varlib.c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0 ||
            (has_etc_ppp && mount(etcppp.c_str(), "/etc/ppp", nullptr, MS_BIND, nullptr) != 0))
            _exit(96);
        dup2(slave, 0);
        dup2(slave, 1);
    });
    close(master);
    close(slave);
    // The folder is writable by all only for the length of the run.
    chmod(h.dir().c_str(), 0700);
    ASSERT_EQ(r.status, 0) << describe(r);
    // pppd's log is still the caller's pipe.
    EXPECT_TRUE(read_file(sbin + "/pppd.fd3").starts_with("pipe:[")) << read_file(sbin + "/pppd.fd3");
    EXPECT_FALSE(fs::exists(varlib + "/hvcsslvpn/pppd.log")) << "pppd logged into the state folder";
    EXPECT_FALSE(fs::exists(h.dir() + "/pppd.log")) << "pppd logged into the refused folder";
}

// ---------------------------------------------------------------------------
// Command 7: the engine's log file, for the user who runs the engine.

namespace {

command_result session_start_as_nobody(const private_helper &h)
{
    // In the child, supplementary groups are dropped, then the group and user ids are set, with
    // setresgid before setresuid while still privileged. Exit 99 marks a failed change.
    return run_command(h.argv({"7"}), framed(), 20000, nullptr, [] {
        // Real ids of a user, effective root: how a set-user-ID run starts.
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, 0, 0) != 0 || setresuid(nobody, 0, 0) != 0)
            _exit(99);
    });
}

}  // namespace

TEST(SubprocSessionStart, PreparesLogFileForTheRealUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files given to another user";
    // Every session starts a new file of the user's; the one before is
    // kept once, as the older file, whoever's it was. Another user's log
    // and its older file, live or not, are never touched.
    struct {
        const char *name;
        std::function<void(const std::string &)> prepare;
        std::string older;
    } cases[] = {
        {"no file yet", [](const std::string &) {}, ""},
        {"another user's file", [](const std::string &log) { write_file(log, "root's lines\n", 0644); },
         "root's lines\n"},
        {"the user's own file, the user's alone",
         [](const std::string &log) {
             write_file(log, "mine\n", 0600);
             ASSERT_EQ(chown(log.c_str(), nobody, nobody), 0);
         },
         "mine\n"},
    };
    for (auto &c : cases) {
        private_helper h;
        std::string log = h.dir() + "/" + nobody_log;
        // An older file exists before every case, to show when it is replaced and when it is kept.
        write_file(log + ".old", "oldest\n", 0600);
        c.prepare(log);
        // Another user's log and its older file, owned by 65533, must come through every case
        // unchanged.
        const std::string others = h.dir() + "/halvicordersslvpn-65533.log";
        write_file(others, "theirs\n", 0600);
        write_file(others + ".old", "their older\n", 0600);
        ASSERT_EQ(chown(others.c_str(), 65533, 65533), 0);
        // The inode is recorded so that a replaced file would show, even with the same content.
        struct stat others_before {};
        ASSERT_EQ(lstat(others.c_str(), &others_before), 0);
        auto r = session_start_as_nobody(h);
        ASSERT_EQ(r.status, 0) << c.name << "\n" << describe(r);
        struct stat st;
        // lstat does not follow a link, so the log itself must be a regular file.
        ASSERT_EQ(lstat(log.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_uid, nobody) << c.name;
        EXPECT_EQ(st.st_gid, nobody) << c.name;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
        EXPECT_EQ(read_file(log), "") << c.name;
        // When no log existed, nothing moves, so the older file keeps "oldest". Otherwise the
        // previous log becomes the older file, whoever owned it.
        EXPECT_EQ(read_file(log + ".old"), c.older.empty() ? "oldest\n" : c.older) << c.name;
        struct stat others_after {};
        ASSERT_EQ(lstat(others.c_str(), &others_after), 0) << c.name;
        EXPECT_EQ(others_after.st_ino, others_before.st_ino) << c.name;
        EXPECT_EQ(others_after.st_uid, 65533u) << c.name;
        EXPECT_EQ(read_file(others), "theirs\n") << c.name;
        EXPECT_EQ(read_file(others + ".old"), "their older\n") << c.name;
    }
}

// The engine gives command 7 a socket as standard input and gets the new
// file back on it, open for appending: it never opens by name a file that
// someone else may have replaced meanwhile.
TEST(SubprocSessionStart, HandsTheNewFileOverOnItsSocket)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files given to another user";
    private_helper h;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Eight zero bytes are an empty frame. They are written into the socket before the run, so
    // subproc finds them on its standard input.
    const std::string length(8, '\0');
    ASSERT_EQ(write(sv[0], length.data(), length.size()), 8);
    auto r = run_command(h.argv({"7"}), "", 20000, nullptr, [&] {
        // The socket becomes standard input before the ids change, so subproc gets it already
        // open.
        dup2(sv[1], 0);
        if (setgroups(0, nullptr) != 0 || setresgid(nobody, 0, 0) != 0 || setresuid(nobody, 0, 0) != 0)
            _exit(99);
    });
    // Closing the test's copy of the child's end lets the test read the socket end to end after
    // the run.
    close(sv[1]);
    ASSERT_EQ(r.status, 0) << describe(r);
    // This is the descriptor subproc sent back over the socket.
    const int fd = hvc::receive_descriptor(sv[0]);
    close(sv[0]);
    ASSERT_GE(fd, 0);
    struct stat given {}, named {};
    ASSERT_EQ(fstat(fd, &given), 0);
    ASSERT_EQ(lstat((h.dir() + "/" + nobody_log).c_str(), &named), 0);
    // The descriptor received and the file at the log's name must be the same inode.
    EXPECT_EQ(given.st_ino, named.st_ino);
    EXPECT_EQ(given.st_uid, nobody);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    close(fd);
}

TEST(SubprocSessionStart, RefusesAFolderOthersCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files given to another user";
    private_helper h;
    // The folder is writable by all only during this run.
    chmod(h.dir().c_str(), 0777);
    auto r = session_start_as_nobody(h);
    chmod(h.dir().c_str(), 0700);
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_NE(r.err.find("must be owned by root and writable by nobody else; nothing was changed"),
              std::string::npos)
        << describe(r);
    EXPECT_FALSE(fs::exists(h.dir() + "/" + nobody_log));
}

// A name that is a link, or a file with a second name, is removed and made
// anew; what it led to is never touched.
TEST(SubprocSessionStart, ReplacesLinksWithANewFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: files given to another user";
    // Both a symbolic link and a hard link to the target are tried.
    for (bool symbolic : {true, false}) {
        private_helper h;
        std::string log = h.dir() + "/" + nobody_log;
        std::string target = h.dir() + "/precious";
        write_file(target, "precious\n", 0640);
        if (symbolic)
            fs::create_symlink(target, log);
        else
            fs::create_hard_link(target, log);
        auto r = session_start_as_nobody(h);
        EXPECT_EQ(r.status, 0) << describe(r);
        struct stat st;
        // stat follows the path to the target, which must keep root as owner, mode 0640, its
        // content and a single link, since the hard link name was removed.
        ASSERT_EQ(stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_file(target), "precious\n");
        // The log's name is now a new regular file with one link, owned by nobody and mode 0600.
        ASSERT_EQ(lstat(log.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}
