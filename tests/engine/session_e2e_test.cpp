// The session interface end to end, as root: a driver program uses it in
// the client namespace against the test gateway in the gateway namespace,
// with subproc and the PPP stand-in doing the real work on routes, name
// servers and the ppp interface.
#include "driven_process.h"
#include "session.h"
#include "vpn_bed.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using hvc_test::driven_process;
using hvc_test::vpn_bed;

namespace {

// The driver's event lines, in order; a prompt is kept as its first word.
std::vector<std::string> events(const std::string &output)
{
    std::vector<std::string> out;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        for (const char *kind : {"status:", "button:", "down:", "notice:", "config:", "prompt:"}) {
            if (line.rfind(kind, 0) != 0)
                continue;
            if (line.rfind("prompt:", 0) == 0)
                line = line.substr(0, line.find(':', 7) + 1);
            out.push_back(line);
        }
    }
    return out;
}

// The events after the first `after`, up to and including the first `until`.
std::vector<std::string> slice(const std::vector<std::string> &all, const std::string &after, const std::string &until)
{
    std::vector<std::string> out;
    bool in = after.empty();
    for (const auto &e : all) {
        if (in)
            out.push_back(e);
        if (in && e == until)
            break;
        if (!in && e == after)
            in = true;
    }
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &e : v)
        s += "  " + e + "\n";
    return s;
}

class SessionEndToEnd : public ::testing::Test {
protected:
    std::unique_ptr<driven_process> start_driver(vpn_bed &bed)
    {
        auto d = std::make_unique<driven_process>(
            bed.in_client({HVC_SESSION_DRIVER, HVC_HELPER_DIR, vpn_bed::gateway_addr, bed.port(), "demo",
                           "demo-pass"}),
            driven_process::mode::pipes);
        EXPECT_TRUE(d->expect("ready\n", 10s)) << d->output();
        return d;
    }
};

TEST_F(SessionEndToEnd, ConnectTrafficDisconnectAndConnectAgain)
{
    vpn_bed bed("sess", {"--scenario", "xml-options", "--scenario", "xml-dns"});
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto d = start_driver(bed);

    d->send_line("connect");
    ASSERT_TRUE(d->expect("prompt:Certificate:", 30s)) << d->output();
    d->send_line("answer 1");
    ASSERT_TRUE(d->expect("button:1Disconnect\n", 60s)) << d->output();
    EXPECT_EQ(slice(events(d->output()), "", "button:1Disconnect"),
              (std::vector<std::string>{"status:Setting up the tunnel", "button:1Cancel", "status:Connecting...",
                                        "prompt:Certificate:", "status:Login succeed", "status:Starting PPPd",
                                        "status:Initializing tunnel", "status:Connecting to server",
                                        "status:Connected", "config:save-password:1,keep-alive:0,auto-connect:1",
                                        "status:Tunnel running", "button:1Disconnect"}))
        << d->output();

    ASSERT_TRUE(bed.tunnel_up()) << bed.ppp_address();
    auto ping = bed.ping();
    EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
    EXPECT_TRUE(bed.network_set_up()) << bed.resolv();
    EXPECT_NE(bed.routes(), bed.routes_before());

    d->send_line("stats");
    ASSERT_TRUE(d->expect("stats:", 5s));
    ASSERT_TRUE(d->expect("\n", 5s));
    {
        std::string out = d->output();
        std::istringstream st(out.substr(out.rfind("stats:") + 6));
        unsigned long long rx = 0, tx = 0;
        int link = 0;
        st >> rx >> tx >> link;
        EXPECT_GT(rx, 3u * 84u) << out;
        EXPECT_GT(tx, 3u * 84u) << out;
        EXPECT_EQ(link, 1) << out;
    }

    d->send_line("disconnect");
    ASSERT_TRUE(d->expect("status:Ready\n", 30s)) << d->output();
    EXPECT_EQ(slice(events(d->output()), "button:1Disconnect", "status:Ready"),
              (std::vector<std::string>{"button:0Disconnect", "status:Stopping tunnel", "button:1Connect",
                                        "status:Ready"}))
        << d->output();
    EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();

    // A second connection counts from zero.
    d->send_line("connect");
    ASSERT_TRUE(d->expect("status:Connecting...", 30s)) << d->output();
    d->send_line("stats");
    ASSERT_TRUE(d->expect("stats:0 0 0\n", 5s)) << d->output();
    ASSERT_TRUE(d->expect("prompt:Certificate:", 30s)) << d->output();
    d->send_line("answer 1");
    ASSERT_TRUE(d->expect("button:1Disconnect\n", 60s)) << d->output();
    ASSERT_TRUE(bed.tunnel_up());

    // Exit with the tunnel up: the session process stops it and restores.
    d->send_line("exit");
    EXPECT_EQ(d->wait_exit(10s), 0);
    EXPECT_TRUE(bed.restored()) << bed.routes() << "---\n" << bed.resolv();
    EXPECT_TRUE(bed.gateway().wait_for_log("path /remote/logout", 10s));
}

// The login child holds the gateway session; when it ends, the session
// process stops the tunnel and reports down code 1.
TEST_F(SessionEndToEnd, EndOfTheSessionTimerStopsTheTunnel)
{
    vpn_bed bed("timer", {}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto d = start_driver(bed);
    d->send_line("connect");
    ASSERT_TRUE(d->expect("button:1Disconnect\n", 60s)) << d->output();
    ASSERT_EQ(events(d->output()).at(3), "status:Login succeed") << "trusted gateway: no question";
    ASSERT_TRUE(bed.tunnel_up());

    pid_t login = bed.login_child();
    ASSERT_GT(login, 0);
    ASSERT_EQ(kill(login, SIGINT), 0);
    ASSERT_TRUE(d->expect("down:1\n", 30s)) << d->output();
    EXPECT_EQ(slice(events(d->output()), "button:1Disconnect", "down:1"),
              (std::vector<std::string>{"status:Session is killed, cleaning up... ", "button:0Disconnect",
                                        "button:1Connect", "status:Tunnel closed", "down:1"}))
        << d->output();
    EXPECT_TRUE(bed.restored()) << bed.routes();
    EXPECT_TRUE(bed.gateway().wait_for_log("path /remote/logout", 10s));
    d->send_line("exit");
    EXPECT_EQ(d->wait_exit(10s), 0);
}

// A disconnect sent while the login waits for an answer is handled once the
// login has ended: the tunnel it started is stopped at once.
TEST_F(SessionEndToEnd, DisconnectDuringAQuestionStopsTheNewTunnel)
{
    vpn_bed bed("quest");
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto d = start_driver(bed);
    d->send_line("connect");
    ASSERT_TRUE(d->expect("prompt:Certificate:", 30s)) << d->output();
    d->send_line("disconnect");
    std::this_thread::sleep_for(200ms);
    d->send_line("answer 1");
    ASSERT_TRUE(d->expect("status:Ready\n", 30s)) << d->output();
    auto all = events(d->output());
    EXPECT_EQ(std::count(all.begin(), all.end(), "status:Tunnel running"), 0) << joined(all);
    // The new tunnel process reports its first steps while the session
    // process already stops it: only the session process's own order counts.
    std::vector<std::string> session_only;
    for (const auto &e : all)
        if (e != "status:Login succeed" && e != "status:Starting PPPd" && e != "status:Initializing tunnel" &&
            e != "status:Connecting to server" && e != "status:Connected" && e.rfind("config:", 0) != 0)
            session_only.push_back(e);
    ASSERT_GE(session_only.size(), 4u) << joined(all);
    std::vector<std::string> tail(session_only.end() - 4, session_only.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"button:0Disconnect", "status:Stopping tunnel", "button:1Connect",
                                              "status:Ready"}))
        << joined(all);
    EXPECT_TRUE(bed.restored()) << bed.routes();
    d->send_line("exit");
    EXPECT_EQ(d->wait_exit(10s), 0);
}

// The gateway closes the tunnel: the tunnel process reports the TLS failure,
// the session process restores and always gives a down code of its own.
TEST_F(SessionEndToEnd, TunnelClosedByTheGatewayIsReported)
{
    vpn_bed bed("drop", {"--scenario", "tunnel-close", "--fault-delay-ms", "1500"}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    auto d = start_driver(bed);
    d->send_line("connect");
    const std::string closed_code = "down:" + std::to_string(SSLVPN_DOWN_TUNNEL_CLOSED) + "\n";
    ASSERT_TRUE(d->expect(closed_code, 60s)) << d->output();
    auto all = events(d->output());
    EXPECT_NE(std::find(all.begin(), all.end(), "down:6"), all.end()) << joined(all);
    std::vector<std::string> tail(all.end() - 3, all.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"status:Tunnel closed", "button:1Connect",
                                              "down:" + std::to_string(SSLVPN_DOWN_TUNNEL_CLOSED)}))
        << joined(all);
    EXPECT_TRUE(bed.restored()) << bed.routes();
    d->send_line("exit");
    EXPECT_EQ(d->wait_exit(10s), 0);
}

} // namespace
