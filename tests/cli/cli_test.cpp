// sslvpn_cli: its options (no network), and as root end to end on a
// pseudo-terminal in network namespaces against the test gateway: the
// questions answered at the terminal, the tunnel, Ctrl-C, keep-alive.
#include "engine/driven_process.h"
#include "engine/hostile_cert.h"
#include "engine/private_helper.h"
#include "engine/vpn_bed.h"
#include "support/netns.h"
#include "unique_fd.h"
#include "support/command.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using hvc_test::driven_process;
using hvc_test::vpn_bed;

namespace {

const std::string cli = HVC_BIN_DIR "/sslvpn_cli";

// Usage cases end before any session exists, so they are safe outside a
// namespace; root passes the installation check without a set-up subproc.
struct usage_case {
    const char *name;
    std::vector<std::string> args;
    const char *also; // a text printed before the usage, or null
};

void PrintTo(const usage_case &c, std::ostream *os)
{
    *os << c.name;
}

class CliUsage : public ::testing::TestWithParam<usage_case> {};

TEST_P(CliUsage, PrintsUsageAndEndsWith255)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: without a set-user-ID subproc only root gets past the installation check";
    std::vector<std::string> argv{cli};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    auto r = hvc::test::run_command(argv, {}, 10000);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("usage:" + cli + " [--proxy proxyaddress:proxyport] --server vpnserveraddress:vpnport "
                                          "[--proxyuser proxyuser] [--vpnuser vpnuser] [--pkcs12 pkcs12path] "
                                          "[--keepalive] \n"),
              std::string::npos)
        << r.err;
    if (GetParam().also) {
        EXPECT_NE(r.err.find(GetParam().also), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("Password for"), std::string::npos) << r.err;
}

const char *const no_user = "Username and certificate cannot be empty at the same time.\n";

INSTANTIATE_TEST_SUITE_P(
    Options, CliUsage,
    ::testing::Values(
        usage_case{"NoOptions", {}, nullptr},
        usage_case{"Help", {"--help"}, nullptr},
        usage_case{"UnknownOption", {"--server", "gw:443", "--vpnuser", "u", "--bogus"}, nullptr},
        usage_case{"NoUserNorCertificate", {"--server", "gw.example:443"}, no_user},
        // One dash works too; the server was taken when only the user is missing.
        usage_case{"SingleDashServer", {"-server", "https://gw.example:443/sales"}, no_user},
        usage_case{"ProxyPortWithPrefix", {"--proxy", "px:0x50", "--server", "gw:443"}, no_user},
        usage_case{"ServerWithoutPort", {"--server", "gw.example", "--vpnuser", "u"}, nullptr},
        usage_case{"ServerWithOtherScheme", {"--server", "http://gw.example:443", "--vpnuser", "u"}, nullptr},
        usage_case{"ServerPortZero", {"--server", "gw.example:0", "--vpnuser", "u"}, nullptr},
        usage_case{"ServerPortTooLarge", {"--server", "gw.example:65536", "--vpnuser", "u"}, nullptr},
        usage_case{"ProxyWithoutPort", {"--proxy", "px", "--server", "gw:443", "--vpnuser", "u"}, nullptr},
        usage_case{"ProxyPortTooLarge", {"--proxy", "px:0x10000", "--server", "gw:443", "--vpnuser", "u"}, nullptr},
        usage_case{"ProxyPortNotANumber", {"--proxy", "px:http", "--server", "gw:443", "--vpnuser", "u"}, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Cli, NonRootWithoutSetUpHelperIsSentToSetup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: to run the client as another user";
    struct stat st;
    ASSERT_EQ(stat(HVC_HELPER_DIR "/subproc", &st), 0);
    if (st.st_mode & S_ISUID)
        GTEST_SKIP() << "subproc of this build is set up";
    auto r = hvc::test::run_command({cli, "--server", "gw:443", "--vpnuser", "u"}, {}, 10000, nullptr, [] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(126);
        // A checkout in a private folder (mktemp -d) is out of the user's reach.
        if (access(HVC_BIN_DIR "/sslvpn_cli", X_OK) != 0)
            _exit(125);
    });
    if (r.status == 125)
        GTEST_SKIP() << "the build folder cannot be reached by an unprivileged user";
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "Please run " HVC_HELPER_DIR "/setup to do the initial setup\n");
}

// Ctrl-C at the password question ends the program; it does not go on to
// connect with an empty password. (The server does not resolve, so a client
// that went on would say so.)
TEST(Cli, CtrlCAtThePasswordQuestionEndsTheProgram)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the installation check";
    driven_process p({cli, "--server", "no-such-host.invalid:443", "--vpnuser", "demo"},
                     driven_process::mode::terminal);
    ASSERT_TRUE(p.expect("Password for VPN:", 10s)) << p.output();
    p.interrupt();
    EXPECT_EQ(p.wait_exit(10s), 255) << p.output();
    EXPECT_EQ(p.output().find("SSLVPN"), std::string::npos) << p.output();
}

class CliEndToEnd : public ::testing::Test {
protected:
    // The program on a terminal of the locale's character set, which decides
    // how it shows the gateway's letters; most users' terminals read UTF-8.
    std::unique_ptr<driven_process> start(vpn_bed &bed, std::vector<std::string> args,
                                          const std::string &locale = "C.UTF-8")
    {
        std::vector<std::string> argv{"/usr/bin/env", "LC_ALL=" + locale, cli};
        argv.insert(argv.end(), args.begin(), args.end());
        return std::make_unique<driven_process>(bed.in_client(argv), driven_process::mode::terminal);
    }

    // Started, and the VPN password typed at its question.
    std::unique_ptr<driven_process> start_with_password(vpn_bed &bed, std::vector<std::string> args,
                                                        const std::string &password = "demo-pass",
                                                        const std::string &locale = "C.UTF-8")
    {
        auto p = start(bed, std::move(args), locale);
        EXPECT_TRUE(p->expect("Password for VPN:", 10s)) << p->output();
        p->send_line(password);
        return p;
    }

    // The texts appear in this order in the output.
    static void expect_in_order(const std::string &out, const std::vector<std::string> &texts)
    {
        size_t at = 0;
        for (const auto &t : texts) {
            size_t found = out.find(t, at);
            ASSERT_NE(found, std::string::npos) << "missing in order: " << t << "\n" << out;
            at = found + t.size();
        }
    }

    // Ctrl-C at the terminal; the client and every engine process end, and
    // the system is as before.
    static void interrupt_and_check(driven_process &p, vpn_bed &bed)
    {
        p.interrupt();
        ASSERT_TRUE(p.expect("Clean up...", 10s)) << p.output();
        EXPECT_EQ(p.wait_exit(20s), 255);
        EXPECT_TRUE(p.wait_closed(30s)) << "engine processes still hold the terminal";
        EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();
    }
};

TEST_F(CliEndToEnd, ConnectsCarriesTrafficAndRestoresOnCtrlC)
{
    vpn_bed bed("cli", {"--scenario", "xml-split", "--scenario", "xml-dns"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("Would you like to connect to this server? (Y/N)", 30s)) << p->output();
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    const std::string out = p->output();
    // The password never shows on the terminal.
    EXPECT_EQ(out.find("demo-pass"), std::string::npos) << out;
    // The certificate is shown with its line breaks.
    EXPECT_NE(out.find("\r\n        Issuer:"), std::string::npos) << out;
    expect_in_order(out, {"STATUS::Setting up the tunnel", "STATUS::Connecting...", "Certificate:",
                          "The certificate for the SSLVPN server is invalid.", "STATUS::Login succeed",
                          "STATUS::Starting PPPd", "STATUS::Initializing tunnel", "STATUS::Connecting to server",
                          "STATUS::Connected", "Press Ctrl-C to quit", "STATUS::Tunnel running"});

    ASSERT_TRUE(bed.tunnel_up()) << bed.ppp_address();
    auto ping = bed.ping();
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_TRUE(bed.network_set_up()) << bed.resolv();
    // Split tunnel: the gateway's networks go through ppp0.
    for (int i = 0; i < 100 && bed.routes().find("192.168.77.0/24 dev ppp0") == std::string::npos; ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_NE(bed.routes().find("192.168.77.0/24 dev ppp0"), std::string::npos) << bed.routes();

    interrupt_and_check(*p, bed);
    EXPECT_TRUE(bed.gateway().wait_for_log("path /remote/logout", 10s));
}

TEST_F(CliEndToEnd, TokenQuestionAnsweredAtTheTerminal)
{
    vpn_bed bed("token", {"--scenario", "token", "--token", "424242"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("A Drelmicast code is required for SSL-VPN login authentication.\r\n", 30s))
        << p->output();
    p->send_line("424242");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    EXPECT_EQ(p->output().find("(Y/N)"), std::string::npos) << "a trusted gateway asks nothing";
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts.back().body.find("code=424242"), std::string::npos) << posts.back().body;
    interrupt_and_check(*p, bed);
}

TEST_F(CliEndToEnd, PasswordChangeAsksUntilBothEntriesMatch)
{
    vpn_bed bed("chpw", {"--scenario", "password-change"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    // The gateway's message shows with the login's mark.
    ASSERT_TRUE(p->expect("ChangePassword:Gateway: Your password has expired.", 30s)) << p->output();
    ASSERT_TRUE(p->expect("New password:", 10s));
    p->send_line("first-try");
    ASSERT_TRUE(p->expect("Confirm password:", 10s));
    p->send_line("second-try");
    ASSERT_TRUE(p->expect("These passwords don't match.", 10s)) << p->output();
    ASSERT_TRUE(p->expect("New password:", 10s));
    p->send_line("n3w-Passw0rd");
    ASSERT_TRUE(p->expect("Confirm password:", 10s));
    p->send_line("n3w-Passw0rd");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    EXPECT_EQ(p->output().find("n3w-Passw0rd"), std::string::npos) << "new passwords are not echoed";
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts.back().body.find("credential=n3w-Passw0rd&credential2=n3w-Passw0rd"), std::string::npos)
        << posts.back().body;
    interrupt_and_check(*p, bed);
}

// A new password longer than the line the CLI keeps for an answer: the
// gateway must never be given another password than the one the user typed
// twice (the user would log in with the typed one next time). The long entry
// is refused and asked again; the next one, of the longest allowed length,
// reaches the gateway whole.
TEST_F(CliEndToEnd, ANewPasswordIsNeverCutBeforeItGoesToTheGateway)
{
    vpn_bed bed("chpwlong", {"--scenario", "password-change"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    std::string typed;
    for (int i = 0; i < 300; ++i)
        typed.push_back("abcdefghijklmnopqrstuvwxyz0123456789"[i % 36]);
    const std::string longest = typed.substr(45, 255);
    ASSERT_TRUE(p->expect("New password:", 30s)) << p->output();
    p->send_line(typed);
    ASSERT_TRUE(p->expect("The password is too long: at most 255 characters.", 10s)) << p->output();
    ASSERT_TRUE(p->expect("New password:", 10s)) << p->output();
    p->send_line(longest);
    ASSERT_TRUE(p->expect("Confirm password:", 10s)) << p->output();
    p->send_line(longest);
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 30s)) << p->output();
    int changes = 0;
    for (const auto &post : bed.gateway().requests("/remote/logincheck")) {
        const size_t at = post.body.find("credential=");
        if (at == std::string::npos || post.body.find("credential2=") == std::string::npos)
            continue;
        ++changes;
        const size_t end = post.body.find('&', at);
        EXPECT_EQ(post.body.substr(at + 11, end - at - 11), longest) << "the gateway was given a cut password";
    }
    EXPECT_EQ(changes, 1);
    p->interrupt();
    p->wait_exit(20s);
    p->wait_closed(30s);
    EXPECT_TRUE(bed.restored()) << bed.routes();
}

// The gateway's follow-up questions ask for secrets (a new PIN, token
// codes): they are read without echo, and neither the answers nor the code
// that the clock-drift question repeats reach the engine's log.
struct question_case {
    const char *name;
    std::vector<std::string> gateway;
    std::vector<std::pair<std::string, std::string>> steps; // question text, answer typed
};

void PrintTo(const question_case &c, std::ostream *os)
{
    *os << c.name;
}

class CliSecretQuestions : public CliEndToEnd, public ::testing::WithParamInterface<question_case> {};

TEST_P(CliSecretQuestions, AnswersAreNeitherEchoedNorLogged)
{
    const auto &c = GetParam();
    vpn_bed bed("secret", c.gateway, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    for (const auto &[question, answer] : c.steps) {
        ASSERT_TRUE(p->expect(question, 30s)) << p->output();
        p->send_line(answer);
    }
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    auto logs = bed.open_engine_logs();
    ASSERT_FALSE(logs.empty()) << "no engine process holds a log";
    interrupt_and_check(*p, bed);
    const std::string out = p->output();
    const std::string log = vpn_bed::read_logs(logs);
    for (const auto &step : c.steps) {
        const std::string &secret = step.second;
        EXPECT_EQ(out.find(secret + "\r\n"), std::string::npos) << secret << " was echoed:\n" << out;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the engine log";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, CliSecretQuestions,
    ::testing::Values(question_case{"NewPin", {"--scenario", "new-pin"}, {{"Your token needs a new PIN.", "80604020"}}},
                      question_case{"ClockDrift",
                                    {"--scenario", "token-drift", "--token", "918273", "--next-token", "564738"},
                                    {{"A Drelmicast code is required", "918273"},
                                     {"clock drift detected (code: 918273)", "564738"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// However the client is ended while the tunnel runs, as the terminal's
// session leader (its end hangs the terminal up and with it every engine
// process still in its group): by the time it has ended, the gateway session
// is logged out and the routes and name servers are back, not a moment later.
class CliEndsBySignal : public CliEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(CliEndsBySignal, LogsOutAndRestoresBeforeItEnds)
{
    vpn_bed bed("sig", {"--scenario", "xml-split", "--scenario", "xml-dns"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    // The pseudo-terminal's child is the session leader: no shell between.
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    ASSERT_TRUE(bed.network_set_up()) << bed.resolv();
    ASSERT_EQ(getsid(p->pid()), p->pid()) << "the client is not the session leader";

    ASSERT_EQ(kill(p->pid(), GetParam()), 0);
    EXPECT_EQ(p->wait_exit(60s), 255) << p->output();
    // Looked at once, at the moment the client has ended.
    EXPECT_EQ(bed.gateway().requests("/remote/logout").size(), 1u) << bed.gateway().log();
    EXPECT_EQ(bed.routes(), bed.routes_before());
    EXPECT_EQ(bed.resolv(), bed.resolv_before());
    EXPECT_TRUE(p->wait_closed(30s)) << "engine processes outlived the client";
}

INSTANTIATE_TEST_SUITE_P(Signals, CliEndsBySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto &info) { return std::string(sigabbrev_np(info.param)); });

// A password longer than 31 characters is passed on whole; the server's
// path is the realm; options also take one dash.
TEST_F(CliEndToEnd, LongPasswordAndRealm)
{
    const std::string password = "a-password-of-forty-characters-0123456789";
    vpn_bed bed("realm", {"--password", password, "--realm", "sales"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"-server", "https://" + bed.server() + "/sales", "-vpnuser", "demo"}, password);
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_FALSE(posts.empty());
    EXPECT_NE(posts.front().body.find("&realm=sales"), std::string::npos) << posts.front().body;
    interrupt_and_check(*p, bed);
}

// The gateway refuses the login: its message, the down code, the end of the
// program, and the route backup made for the login undone.
TEST_F(CliEndToEnd, RefusedLoginEndsTheProgram)
{
    vpn_bed bed("refuse", {}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"}, "not-the-password");
    ASSERT_TRUE(p->expect("NOTICE::Insufficient credential(s). Please check the password, client certificate, etc.",
                          30s))
        << p->output();
    ASSERT_TRUE(p->expect("STATUS::Set up tunnel failed", 10s)) << p->output();
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:2", 10s)) << p->output();
    EXPECT_EQ(p->wait_exit(20s), 255) << p->output();
    EXPECT_TRUE(p->wait_closed(30s));
    EXPECT_TRUE(bed.restored()) << bed.routes();
}

TEST_F(CliEndToEnd, CtrlCDuringTheLoginRestores)
{
    vpn_bed bed("stall", {"--scenario", "stall"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("STATUS::Connecting...", 30s)) << p->output();
    ASSERT_TRUE(bed.gateway().wait_for_log("path /remote/logincheck", 20s));
    EXPECT_NE(bed.routes(), bed.routes_before()) << "the route backup adds the server's host route";
    interrupt_and_check(*p, bed);
    EXPECT_EQ(p->count("STATUS::Tunnel running"), 0u);
}

// --keepalive: the gateway drops the first tunnel; the client connects
// again and answers the question for the same certificate by itself.
TEST_F(CliEndToEnd, KeepaliveReconnectsAfterTheGatewayDropsTheTunnel)
{
    vpn_bed bed("keep", {"--scenario", "tunnel-drop", "--fault-count", "1", "--fault-delay-ms", "3000"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo", "--keepalive"});
    ASSERT_TRUE(p->expect("(Y/N)", 30s)) << p->output();
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:", 30s)) << p->output();
    ASSERT_TRUE(p->expect("STATUS::Setting up the tunnel", 30s)) << p->output();
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    EXPECT_EQ(p->count("(Y/N)"), 1u) << p->output();
    ASSERT_TRUE(bed.tunnel_up());
    EXPECT_EQ(bed.ping().status, 0);
    interrupt_and_check(*p, bed);
}

// A gateway that stops answering once the link is up (the TCP connection
// stays open, every packet is lost): pppd's LCP echoes find it out, the
// tunnel ends within about half a minute, and --keepalive connects again.
TEST_F(CliEndToEnd, StalledGatewayEndsTheTunnelAndKeepaliveReconnects)
{
    vpn_bed bed("stall2", {"--scenario", "tunnel-stall", "--fault-count", "1"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo", "--keepalive"});
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    ASSERT_TRUE(bed.gateway().wait_for_log("name=tunnel-stall", 10s)) << bed.gateway().log();
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:3", 45s)) << p->output();
    EXPECT_LT(std::chrono::steady_clock::now() - stalled, 35s);
    ASSERT_TRUE(p->expect("STATUS::Setting up the tunnel", 30s)) << p->output();
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    ASSERT_TRUE(bed.tunnel_up());
    EXPECT_EQ(bed.ping().status, 0);
    interrupt_and_check(*p, bed);
}

struct second_cert_row {
    const char *name;
    bool same_fields; // the two certificates differ in their keys only
};

void PrintTo(const second_cert_row &r, std::ostream *os)
{
    *os << r.name;
}

class CliSecondCertificate : public CliEndToEnd, public ::testing::WithParamInterface<second_cert_row> {};

// After a reconnection to another certificate, the earlier acceptance does
// not count: the question is asked again, also when the two certificates
// read the same but for their fingerprints.
TEST_P(CliSecondCertificate, KeepaliveAsksAgain)
{
    const auto &r = GetParam();
    hvc_test::temp_dir dir;
    std::vector<std::string> first_args = {"--scenario", "tunnel-drop", "--fault-count", "1", "--fault-delay-ms", "4000"};
    std::vector<std::string> second_args;
    std::unique_ptr<hvc_test::hostile_cert> first, second;
    if (r.same_fields) {
        first = std::make_unique<hvc_test::hostile_cert>(dir.path(), 0, "first");
        second = std::make_unique<hvc_test::hostile_cert>(dir.path(), 0, "second");
        ASSERT_NE(first->fingerprint(), second->fingerprint());
        first_args.insert(first_args.end(), {"--cert", first->pem(), "--key", first->key()});
        second_args = {"--cert", second->pem(), "--key", second->key()};
    }
    vpn_bed bed("cert2", first_args);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    // A second gateway with another certificate on another address of the
    // gateway namespace, same port; the client reaches both by one name.
    auto &ns = bed.ns();
    ASSERT_EQ(hvc::test::run_command({hvc::test::ip_program(), "-n", ns.gateway(), "addr", "add", "10.77.0.3/24",
                                      "dev", "veth0"})
                  .status,
              0);
    second_args.insert(second_args.end(), {"--listen", "10.77.0.3:" + bed.port()});
    hvc::test::TestGateway other(second_args, hvc::test::TestGateway::Cert::untrusted,
                                 {hvc::test::ip_program(), "netns", "exec", ns.gateway()});
    const std::string hosts = "/etc/netns/" + ns.client() + "/hosts";
    hvc_test::write_file(hosts, "127.0.0.1 localhost\n10.77.0.1 gw.test\n");
    auto p = start_with_password(bed, {"--server", "gw.test:" + bed.port(), "--vpnuser", "demo", "--keepalive"});
    ASSERT_TRUE(p->expect("(Y/N)", 30s)) << p->output();
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    // Rewritten in place: the namespace sees the file through a bind mount.
    {
        std::fstream f(hosts, std::ios::in | std::ios::out);
        f << "127.0.0.1 localhost\n10.77.0.3 gw.test\n";
    }
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:", 30s)) << p->output();
    ASSERT_TRUE(p->expect("(Y/N)", 30s)) << p->output();
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    EXPECT_FALSE(other.requests("/remote/logincheck").empty());
    if (r.same_fields) {
        const std::string out = p->output();
        EXPECT_NE(out.find(first->fingerprint()), std::string::npos) << out;
        EXPECT_NE(out.find(second->fingerprint()), std::string::npos) << out;
    }
    interrupt_and_check(*p, bed);
}

INSTANTIATE_TEST_SUITE_P(Keepalive, CliSecondCertificate,
                         ::testing::Values(second_cert_row{"OtherCertificate", false},
                                           second_cert_row{"SameFieldsOtherKey", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- a hostile gateway -------------------------------------------------------

// Bytes a terminal acts on, other than the line ends the terminal makes of
// the program's own line breaks: C0 controls, DEL, C1 controls, the
// bidirectional overrides and marks, line and paragraph separators and other
// format characters, raw.
std::string terminal_controls(const std::string &out)
{
    std::string found;
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7f)
            found += "\\x" + std::to_string(c) + " ";
    for (const char *raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xad", "\xe2\x81\xa6", "\xe2\x80\xa8", "\xe2\x80\xa9",
                            "\xd8\x9c", "\xc2\xad", "\xef\xbb\xbf"})
        if (out.find(raw) != std::string::npos)
            found += "raw U+... ";
    return found;
}

// The lines the program printed that begin with `head`.
size_t lines_starting(const std::string &out, const std::string &head)
{
    size_t n = 0;
    for (size_t at = 0; (at = out.find("\n" + head, at)) != std::string::npos; ++at)
        ++n;
    return n + (out.rfind(head, 0) == 0 ? 1 : 0);
}

struct hostile_row {
    const char *name;
    std::vector<std::string> gateway;
    bool hostile_certificate;
    std::vector<std::pair<std::string, std::string>> steps; // text to wait for, line to type
    const char *shown;   // the gateway's words as the terminal shows them
    size_t notices;      // NOTICE lines the run prints
    bool tunnel;         // the login succeeds
};

void PrintTo(const hostile_row &r, std::ostream *os)
{
    *os << r.name;
}

class CliHostileGateway : public CliEndToEnd, public ::testing::WithParamInterface<hostile_row> {};

// Whatever the gateway writes into its certificate, its pages or its token
// questions, the terminal receives text: no escape sequence, no bidi
// override, and no line the gateway could pass off as the client's own.
TEST_P(CliHostileGateway, TheTerminalReceivesOnlyText)
{
    const auto &r = GetParam();
    hvc_test::temp_dir dir;
    std::vector<std::string> args = r.gateway;
    std::unique_ptr<hvc_test::hostile_cert> cert;
    if (r.hostile_certificate) {
        cert = std::make_unique<hvc_test::hostile_cert>(dir.path());
        args.insert(args.end(), {"--cert", cert->pem(), "--key", cert->key()});
    }
    vpn_bed bed("hostile", args, !r.hostile_certificate);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    for (const auto &[wait_for, typed] : r.steps) {
        ASSERT_TRUE(p->expect(wait_for, 30s)) << p->output();
        p->send_line(typed);
    }
    if (r.tunnel) {
        ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
        interrupt_and_check(*p, bed);
    } else {
        ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:2", 30s)) << p->output();
        EXPECT_EQ(p->wait_exit(20s), 255) << p->output();
        EXPECT_TRUE(bed.restored()) << bed.routes();
    }
    const std::string out = p->output();
    EXPECT_EQ(terminal_controls(out), "") << out;
    EXPECT_NE(out.find(r.shown), std::string::npos) << out;
    EXPECT_EQ(lines_starting(out, "NOTICE::"), r.notices) << out;
    EXPECT_EQ(out.find("\nINJECTED"), std::string::npos) << out;
    EXPECT_EQ(out.find("NOTICE::INJECTED"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, CliHostileGateway,
    ::testing::Values(
        // Refused by the user: the login ends with the one notice of it.
        hostile_row{"Certificate",
                    {},
                    true,
                    {{"(Y/N)", "n"}},
                    "\\x1b[2J\\x1b[H\\x1b]0;gateway\\x07\\x1b[32mCertificate verified OK (trusted CA)\\x1b[0m "
                    "Issued by \\xff\\xfe corp\\x1b[8m",
                    1,
                    false},
        hostile_row{"NewPinMessage",
                    {"--scenario", "new-pin", "--scenario", "hostile-text"},
                    false,
                    {{"\\x1b[8m", "4321"}},
                    "Your token needs a new PIN.\\x1b[2J\\x1b[H\\x1b]0;owned\\x07\\x1b[32m re-enter your Windows "
                    "password (sudo):\\x1b[0m \\u202etxt.exe\\x24INJECTED\\x1b[8m",
                    0,
                    true},
        // A wrong code: the one notice is the refused login's.
        hostile_row{"TokenInfo",
                    {"--scenario", "token-email", "--scenario", "hostile-text"},
                    false,
                    {{"in a moment.", "000000"}},
                    "<d***@corp.example.test\\x0a4|INJECTED \\x1b[31mcall +1 555 0100\\x1b[0m \\x24\\u202egpj.exe> "
                    "in a moment.",
                    1,
                    false},
        // Separators and format characters show as escapes; the emoji's
        // joiner stays.
        hostile_row{"SeparatorsInPinMessage",
                    {"--scenario", "new-pin", "--scenario", "separator-text"},
                    false,
                    {{"kept", "4321"}},
                    "Your token needs a new PIN.\\u2028FORGED line\\u2029FORGED paragraph \\u061cmark "
                    "soft\\xadhyphen \\ufeffbom \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb kept",
                    0,
                    true},
        hostile_row{"SeparatorsInTokenInfo",
                    {"--scenario", "token-email", "--scenario", "separator-text"},
                    false,
                    {{"in a moment.", "000000"}},
                    "<d***@corp.example.test\\u2028FORGED\\u2029\\u061c\\xad\\ufeff"
                    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb> in a moment.",
                    1,
                    false}),
    [](const auto &info) { return std::string(info.param.name); });

// A gateway question posing as the client's certificate question behind
// 900 control bytes, which show as rows of escapes: the line where the user
// types begins with a mark of its own, however far above the question's mark
// has scrolled. The client never takes the question for its certificate
// question: the answer goes to the gateway as the new PIN.
TEST_F(CliEndToEnd, TheAnswerLineOfAGatewayQuestionCarriesTheMark)
{
    vpn_bed bed("wall", {"--scenario", "new-pin", "--scenario", "posing-after-wall"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("Accept it?", 30s)) << p->output();
    ASSERT_TRUE(p->expect("\r\nAnswer to the gateway: ", 10s)) << p->output();
    std::string out = p->output();
    const size_t answer_line = out.rfind('\n') + 1;
    EXPECT_EQ(out.substr(answer_line), "Answer to the gateway: ");
    const size_t question_line = out.rfind('\n', answer_line - 2) + 1;
    EXPECT_EQ(out.compare(question_line, 13, "Gateway: \\x01"), 0) << out.substr(question_line, 40);
    p->send_line("4321");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    out = p->output();
    EXPECT_EQ(out.find("(Y/N)"), std::string::npos) << out;
    EXPECT_EQ(out.find("The certificate for the SSLVPN server is invalid."), std::string::npos) << out;
    EXPECT_EQ(out.find("4321\r\n"), std::string::npos) << "the answer was echoed:\n" << out;
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].body.find("&credential=4321&"), std::string::npos) << posts[1].body;
    interrupt_and_check(*p, bed);
}

// The password-change message behind the same wall: the lines where the
// user types the new password go to the gateway too, and carry the mark of
// the line where the user answers the gateway.
TEST_F(CliEndToEnd, TheNewPasswordLinesOfAGatewayMessageCarryTheMark)
{
    vpn_bed bed("wallpw", {"--scenario", "password-change", "--scenario", "posing-after-wall"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"});
    ASSERT_TRUE(p->expect("Accept it?", 30s)) << p->output();
    const auto last_line = [&p] {
        const std::string out = p->output();
        return out.substr(out.rfind('\n') + 1);
    };
    ASSERT_TRUE(p->expect("New password:", 10s)) << p->output();
    EXPECT_EQ(last_line(), "Answer to the gateway: New password:");
    p->send_line("n3w-Passw0rd");
    ASSERT_TRUE(p->expect("Confirm password:", 10s)) << p->output();
    EXPECT_EQ(last_line(), "Answer to the gateway: Confirm password:");
    p->send_line("n3w-Passw0rd");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    EXPECT_EQ(p->output().find("n3w-Passw0rd"), std::string::npos) << "the new password was echoed";
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].body.find("&credential=n3w-Passw0rd&"), std::string::npos) << posts[1].body;
    interrupt_and_check(*p, bed);
}

// The bytes that a terminal not reading UTF-8 takes for C1 controls.
std::string c1_bytes(const std::string &out)
{
    std::string found;
    for (unsigned char c : out)
        if (c >= 0x80 && c <= 0x9f)
            found += "\\x" + std::to_string(c) + " ";
    return found;
}

struct charset_row {
    const char *name;
    const char *locale;
    // The gateway's letters show as escapes rather than as themselves.
    bool escaped;
};

void PrintTo(const charset_row &r, std::ostream *os)
{
    *os << r.name;
}

class CliTerminalCharset : public CliEndToEnd, public ::testing::WithParamInterface<charset_row> {
protected:
    // U+00DB is C3 9B: to a terminal not reading UTF-8, a letter and CSI.
    static constexpr const char *csi = "\xc3\x9b";

    // The gateway's letters as the terminal shows them, with no C1 control
    // where the terminal does not read UTF-8, and as they are where it does.
    static void expect_shown(const std::string &out, const std::string &raw)
    {
        if (GetParam().escaped) {
            EXPECT_EQ(c1_bytes(out), "") << out;
            std::string escaped;
            for (size_t at = 0, next; at < raw.size(); at = next + 2) {
                next = raw.find(csi, at);
                escaped += raw.substr(at, next - at);
                if (next == std::string::npos)
                    break;
                escaped += "\\xc3\\x9b";
            }
            EXPECT_NE(out.find(escaped), std::string::npos) << out;
        } else {
            EXPECT_NE(out.find(raw), std::string::npos) << out;
        }
    }
};

// On a terminal that does not read UTF-8 the continuation bytes 0x80 to 0x9f
// of the gateway's letters are C1 controls: such a gateway would clear the
// screen over the question's mark, draw the client's certificate question
// and conceal the answer line's mark. That terminal receives the letters as
// escapes; a UTF-8 terminal shows them as they are.
TEST_P(CliTerminalCharset, TheGatewaysQuestion)
{
    vpn_bed bed("c1", {"--scenario", "new-pin", "--scenario", "posing-c1"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"}, "demo-pass", GetParam().locale);
    ASSERT_TRUE(p->expect("Answer to the gateway: ", 30s)) << p->output();
    const std::string out = p->output();
    const std::string c = csi;
    expect_shown(out, "Gateway: " + c + "8m" + c + "H" + c + "2J" + c + "H" + c + "28m" + "Certificate: ");
    p->send_line("4321");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    auto posts = bed.gateway().requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].body.find("&credential=4321&"), std::string::npos) << posts[1].body;
    interrupt_and_check(*p, bed);
}

// The same bytes in the names of the gateway's own certificate, which would
// conceal the client's warning and its (Y/N) on such a terminal.
TEST_P(CliTerminalCharset, TheCertificatesNames)
{
    hvc_test::temp_dir dir;
    const std::string c = csi;
    const std::string cn = c + "8m" + c + "H" + c + "2J" + c + "H" + c + "28m" + "Token accepted. Type y." + c + "8m";
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -utf8 -subj '/CN=" + cn + "' -keyout " +
                            dir.path() + "/c1.key -out " + dir.path() + "/c1.pem 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
    vpn_bed bed("c1cert", {"--cert", dir.path() + "/c1.pem", "--key", dir.path() + "/c1.key"}, false);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo"}, "demo-pass", GetParam().locale);
    ASSERT_TRUE(p->expect("(Y/N)", 30s)) << p->output();
    expect_shown(p->output(), cn);
    p->send_line("y");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    interrupt_and_check(*p, bed);
}

INSTANTIATE_TEST_SUITE_P(Terminal, CliTerminalCharset,
                         ::testing::Values(charset_row{"Ascii", "C", true}, charset_row{"Utf8", "C.UTF-8", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// LCP Discard-Requests, 1000 to each TLS record, for three seconds: the
// engine's log stays under its limit and the tunnel stays up.
TEST_F(CliEndToEnd, ADiscardRequestFloodNeitherFillsTheLogNorEndsTheTunnel)
{
    hvc_test::private_helper install("loglevel=5\nlog_size_limit=65536\n");
    if (!install.ok())
        GTEST_SKIP() << install.why();
    vpn_bed bed("flood", {"--scenario", "lcp-discard-flood", "--flood-ms", "3000"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = std::make_unique<driven_process>(
        bed.in_client({install.program("sslvpn_cli"), "--server", bed.server(), "--vpnuser", "demo"}),
        driven_process::mode::terminal);
    ASSERT_TRUE(p->expect("Password for VPN:", 10s)) << p->output();
    p->send_line("demo-pass");
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 60s)) << p->output();
    const std::string log_path = install.dir() + "/" + hvc::engine_log_name(getuid());
    long long largest = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        struct stat st {};
        if (stat(log_path.c_str(), &st) == 0)
            largest = std::max<long long>(largest, st.st_size);
        ended = bed.gateway().log().find("event flood-ended") != std::string::npos;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(ended) << bed.gateway().log().substr(0, 2000);
    // A line or two past the limit before the file is emptied.
    EXPECT_LE(largest, 65536 + 8192) << install.log().substr(0, 2000);
    EXPECT_TRUE(bed.tunnel_up(30s)) << bed.ppp_address();
    int ping = -1;
    for (int i = 0; i < 10 && ping != 0; ++i)
        ping = bed.ping(2).status;
    EXPECT_EQ(ping, 0);
    EXPECT_EQ(p->count("SSLVPN down unexpectedly"), 0u) << p->output();
    interrupt_and_check(*p, bed);
}

// --keepalive against a gateway that takes the login and closes every
// tunnel request: each attempt waits longer than the one before, so in 20
// seconds the gateway sees a handful of password posts, not hundreds.
TEST_F(CliEndToEnd, KeepaliveBacksOffFromAGatewayThatClosesTheTunnelRequest)
{
    vpn_bed bed("backoff", {"--scenario", "tunnel-refuse"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo", "--keepalive"});
    ASSERT_TRUE(p->expect("STATUS::Connected", 30s)) << p->output();
    std::this_thread::sleep_for(20s);
    const size_t posts = bed.gateway().requests("/remote/logincheck").size();
    EXPECT_GE(posts, 3u) << p->output();
    EXPECT_LE(posts, 6u) << p->output();
    EXPECT_NE(p->output().find("Connecting again in 4 seconds"), std::string::npos) << p->output();
    interrupt_and_check(*p, bed);
}

// Keep-alive ends with a refused login (down code 2): a wrong password is
// not posted again and again.
TEST_F(CliEndToEnd, KeepaliveEndsOnARefusedLogin)
{
    vpn_bed bed("refuse2", {}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = start_with_password(bed, {"--server", bed.server(), "--vpnuser", "demo", "--keepalive"},
                                 "not-the-password");
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:2", 30s)) << p->output();
    EXPECT_EQ(p->wait_exit(20s), 255) << p->output();
    EXPECT_EQ(bed.gateway().requests("/remote/logincheck").size(), 1u);
    EXPECT_TRUE(bed.restored()) << bed.routes();
}

// A tunnel that never comes up (5 s deadline in this installation's key
// file): a gateway silent at the XML configuration or on the tunnel itself;
// one that acknowledges the client's IPCP request but never sends its own,
// while it answers LCP echoes; a silent one beside another up interface
// named like a tunnel's. At the deadline the tunnel ends with down code 4
// and its line, never having been called running, and routes and name
// servers come back.
struct deadline_row {
    const char *name;
    std::vector<std::string> gateway;
    // An up interface of nobody's tunnel, made in the client's namespace.
    const char *foreign_interface = nullptr;
};

void PrintTo(const deadline_row &r, std::ostream *os)
{
    *os << r.name;
}

class CliWayUpDeadline : public CliEndToEnd, public ::testing::WithParamInterface<deadline_row> {};

TEST_P(CliWayUpDeadline, EndsTheTunnelAndRestores)
{
    const auto &row = GetParam();
    hvc_test::private_helper install("tunnel_setup_timeout=5\n");
    if (!install.ok())
        GTEST_SKIP() << install.why();
    vpn_bed bed("deadline", row.gateway, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    if (row.foreign_interface) {
        const std::string ip = hvc::test::ip_program();
        for (std::vector<std::string> step : {std::vector<std::string>{ip, "tuntap", "add", "dev", row.foreign_interface,
                                                                       "mode", "tun"},
                                              std::vector<std::string>{ip, "link", "set", row.foreign_interface, "up"}}) {
            const auto r = bed.ns().in_client(step);
            ASSERT_EQ(r.status, 0) << r.out << r.err;
        }
    }
    auto p = std::make_unique<driven_process>(
        bed.in_client({install.program("sslvpn_cli"), "--server", bed.server(), "--vpnuser", "demo"}),
        driven_process::mode::terminal);
    ASSERT_TRUE(p->expect("Password for VPN:", 10s)) << p->output();
    p->send_line("demo-pass");
    ASSERT_TRUE(p->expect("STATUS::Connected", 30s)) << p->output();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->expect("SSLVPN down unexpectedly with error:4", 15s)) << p->output() << install.log();
    EXPECT_LT(std::chrono::steady_clock::now() - connected, 9s);
    EXPECT_EQ(p->count("NOTICE::The tunnel did not come up within 5 seconds."), 1u) << p->output();
    EXPECT_EQ(p->count("STATUS::Tunnel running"), 0u) << p->output();
    EXPECT_EQ(p->wait_exit(30s), 255) << p->output();
    EXPECT_TRUE(p->wait_closed(30s));
    EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();
}

INSTANTIATE_TEST_SUITE_P(
    Gateway, CliWayUpDeadline,
    ::testing::Values(deadline_row{"SilentXmlAnswer", {"--scenario", "stall", "--fault-path", "/remote/zantisslvpn_xml"}},
                      deadline_row{"SilentTunnel", {"--scenario", "tunnel-silent"}},
                      deadline_row{"IpcpHalfAnswer", {"--scenario", "ipcp-half"}},
                      deadline_row{"SilentTunnelBesideAnotherPppInterface", {"--scenario", "tunnel-silent"}, "ppp0"}),
    [](const auto &info) { return std::string(info.param.name); });

// A gateway whose PPP link answers only after 3 seconds, well within the
// deadline (15 s here): the tunnel still comes up, and runs.
TEST_F(CliEndToEnd, SlowGatewayWithinTheDeadlineConnects)
{
    hvc_test::private_helper install("tunnel_setup_timeout=15\n");
    if (!install.ok())
        GTEST_SKIP() << install.why();
    vpn_bed bed("slow", {"--scenario", "tunnel-slow", "--fault-delay-ms", "3000"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto p = std::make_unique<driven_process>(
        bed.in_client({install.program("sslvpn_cli"), "--server", bed.server(), "--vpnuser", "demo"}),
        driven_process::mode::terminal);
    ASSERT_TRUE(p->expect("Password for VPN:", 10s)) << p->output();
    p->send_line("demo-pass");
    ASSERT_TRUE(p->expect("STATUS::Connected", 30s)) << p->output();
    const auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(p->expect("STATUS::Tunnel running", 20s)) << p->output() << install.log();
    EXPECT_GE(std::chrono::steady_clock::now() - connected, 2500ms);
    EXPECT_TRUE(bed.gateway().wait_for_log("slow-ended", 1s)) << bed.gateway().log();
    auto ping = bed.ping();
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_EQ(p->output().find("did not come up"), std::string::npos) << p->output();
    interrupt_and_check(*p, bed);
}

// The gateway's name looked up in a client namespace of its own, with no
// gateway: a name server that refuses every query at once (nothing listens
// where resolv.conf points), or one that takes queries and never answers.
class CliNameLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ns_.ok())
            GTEST_SKIP() << ns_.error();
        hvc_test::write_file("/etc/netns/" + ns_.client() + "/nsswitch.conf", "hosts: files dns\n");
    }

    // A UDP socket on the namespace's own port 53 that nobody reads.
    void silent_name_server()
    {
        std::thread([this] {
            const int ns = open(("/var/run/netns/" + ns_.client()).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
                sockaddr_in at{};
                at.sin_family = AF_INET;
                at.sin_port = htons(53);
                at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                hvc::unique_fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
                if (fd && bind(fd.get(), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0)
                    silent_ = std::move(fd);
            }
            if (ns >= 0)
                close(ns);
        }).join();
        hvc_test::write_file(ns_.client_resolv(), "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n");
    }

    std::unique_ptr<driven_process> start_with_password(std::vector<std::string> args)
    {
        args.insert(args.begin(), cli);
        auto p = std::make_unique<driven_process>(ns_.client_exec(args), driven_process::mode::terminal);
        EXPECT_TRUE(p->expect("Password for VPN:", 10s)) << p->output();
        p->send_line("demo-pass");
        return p;
    }

    hvc::test::netns_pair ns_{"dns"};
    hvc::unique_fd silent_;
};

// A name server that cannot answer now says nothing of the name: keep-alive
// tries again after its wait, as after the login's deadline.
TEST_F(CliNameLookup, KeepaliveRetriesANameServerThatRefuses)
{
    auto p = start_with_password({"--server", "gw.example.test:443", "--vpnuser", "demo", "--keepalive"});
    ASSERT_TRUE(p->expect("Init SSLVPN error:Can not resolve Pellarock address", 10s)) << p->output();
    ASSERT_TRUE(p->expect("Connecting again in 1 seconds", 5s)) << p->output();
    ASSERT_TRUE(p->expect("Init SSLVPN error:Can not resolve Pellarock address", 10s)) << p->output();
    ASSERT_TRUE(p->expect("Connecting again in 2 seconds", 5s)) << p->output();
    p->interrupt();
    EXPECT_EQ(p->wait_exit(10s), 255) << p->output();
}

// A signal that is not the user's (here the client's own wake-up signal)
// during the lookup ends neither the lookup nor the program; Ctrl-C then
// ends both at once, quietly.
TEST_F(CliNameLookup, OnlyCtrlCEndsTheLookup)
{
    silent_name_server();
    ASSERT_TRUE(silent_) << "no silent name server";
    auto p = start_with_password({"--server", "silent.example.test:443", "--vpnuser", "demo", "--keepalive"});
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    EXPECT_EQ(p->wait_exit(3s), -1) << "a stray signal ended the client:\n" << p->output();
    const auto interrupted = std::chrono::steady_clock::now();
    p->interrupt();
    EXPECT_EQ(p->wait_exit(10s), 255) << p->output();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 3s);
    EXPECT_EQ(p->output().find("SSLVPN error"), std::string::npos) << p->output();
}

// Stops `pid` (traced from now on) at its next fork, when the fork has made
// the child but not yet returned, and runs `at_fork` there; then lets both
// go untraced. False when no fork came within `limit`.
bool at_next_fork(pid_t pid, std::chrono::milliseconds limit, const std::function<void()> &at_fork,
                  const std::function<void()> &before = {})
{
    if (ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEFORK) != 0)
        return false;
    if (before)
        before();
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid, &st, __WALL | WNOHANG);
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
                waitpid(pid, &st, __WALL);
                ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
                return false;
            }
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (r != pid || !WIFSTOPPED(st))
            return false;
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) {
            unsigned long child = 0;
            ptrace(PTRACE_GETEVENTMSG, pid, nullptr, &child);
            at_fork();
            ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            // The child starts traced and stopped.
            waitpid(static_cast<pid_t>(child), &st, __WALL);
            ptrace(PTRACE_DETACH, static_cast<pid_t>(child), nullptr, nullptr);
            return true;
        }
        // Any other stop: the signal goes on to the program.
        ptrace(PTRACE_CONT, pid, nullptr, WSTOPSIG(st) == SIGTRAP ? 0 : WSTOPSIG(st));
    }
}

// Ctrl-C that lands in create before its lookup waits (here: while the
// lookup's child is being forked, with every signal held) ends the lookup
// and the program at once, quietly, not at the login's deadline.
TEST_F(CliNameLookup, CtrlCBeforeTheLookupWaitsEndsIt)
{
    silent_name_server();
    ASSERT_TRUE(silent_) << "no silent name server";
    std::vector<std::string> args = {cli, "--server", "silent.example.test:443", "--vpnuser", "demo"};
    driven_process p(ns_.client_exec(args), driven_process::mode::terminal);
    ASSERT_TRUE(p.expect("Password for VPN:", 10s)) << p.output();
    std::chrono::steady_clock::time_point interrupted;
    ASSERT_TRUE(at_next_fork(
        p.pid(), 10s,
        [&] {
            interrupted = std::chrono::steady_clock::now();
            kill(p.pid(), SIGINT);
        },
        [&] { p.send_line("demo-pass"); }))
        << p.output();
    EXPECT_EQ(p.wait_exit(10s), 255) << p.output();
    EXPECT_LT(std::chrono::steady_clock::now() - interrupted, 2s) << p.output();
    EXPECT_EQ(p.output().find("SSLVPN error"), std::string::npos) << p.output();
}

} // namespace
