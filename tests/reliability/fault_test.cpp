// Faults at the worst moment, end to end (root): an engine process or the
// PPP peer killed, the gateway closing or stalling mid-conversation. After
// each the client has been told, routes, resolv.conf, ppp devices and
// processes are as before the connect, and the session connects again.
#include "private_helper.h"
#include "rel_bed.h"
#include "session.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace std::chrono_literals;
using hvc_rel::driven_session;
using hvc_test::vpn_bed;

// Connections the login makes to a proxy before the tunnel process opens
// its own: a timed probe, closed unused, and the CONNECT it logs in over.
constexpr int login_connections = 2;

const std::string tunnel_closed = "down:" + std::to_string(SSLVPN_DOWN_TUNNEL_CLOSED) + "\n";

class Fault : public ::testing::Test {
protected:
    // A bed and a ready session; false (with the test skipped or failed)
    // when there is none.
    // with_proxy, when given, starts a proxy in the bed's client namespace
    // and gives its host and port (empty when it failed).
    bool start(std::vector<std::string> gateway_args, bool trusted = true, std::vector<std::string> env = {},
               const std::function<std::vector<std::string>(vpn_bed &)> &with_proxy = {})
    {
        trusted_ = trusted;
        bed_ = std::make_unique<vpn_bed>("flt", std::move(gateway_args), trusted);
        if (!bed_->ok()) {
            skip_ = bed_->why();
            return false;
        }
        std::vector<std::string> proxy;
        if (with_proxy) {
            proxy = with_proxy(*bed_);
            if (proxy.empty()) {
                ADD_FAILURE() << "no proxy";
                return false;
            }
        }
        s_ = std::make_unique<driven_session>(*bed_, env, proxy, helper_dir_);
        EXPECT_TRUE(s_->ready()) << s_->driver().output();
        idle_ = hvc_rel::settled_pids(*bed_);
        EXPECT_EQ(idle_.size(), proxy_ ? 3u : 2u);
        return s_->ready();
    }

    // Waits for a process of the namespace to appear.
    pid_t wait_for(const std::function<pid_t()> &find, std::chrono::milliseconds limit = 30s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pid_t p = find();
            if (p > 0)
                return p;
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    // The machine is as before and the session works again, through a
    // whole connect / traffic / disconnect.
    void expect_recovered()
    {
        EXPECT_TRUE(hvc_rel::left_as_before(*bed_, idle_));
        ASSERT_TRUE(s_->connect(!trusted_));
        auto ping = bed_->ping(1);
        EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
        ASSERT_TRUE(s_->disconnect());
        EXPECT_TRUE(hvc_rel::left_as_before(*bed_, idle_));
        ASSERT_TRUE(s_->exit());
        std::set<pid_t> peers;
        if (proxy_)
            peers.insert(proxy_->pid());
        EXPECT_TRUE(hvc_rel::left_as_before(*bed_, peers));
    }

    // A proxy in the client namespace that closes connections skip+1 ..
    // skip+count right after its "200 Connection established" and relays
    // all others.
    std::function<std::vector<std::string>(vpn_bed &)> cutting_proxy(int skip, int count)
    {
        return [this, skip, count](vpn_bed &bed) -> std::vector<std::string> {
            proxy_ = std::make_unique<hvc_test::driven_process>(
                bed.in_client({HVC_FAULT_PROXY, "--listen", "127.0.0.1:0", "--skip", std::to_string(skip),
                               "--fault-count", std::to_string(count)}),
                hvc_test::driven_process::mode::pipes);
            if (!proxy_->expect("\n", 10s))
                return {};
            std::string out = proxy_->output();
            auto at = out.find("port ");
            if (at == std::string::npos)
                return {};
            return {"127.0.0.1", std::to_string(std::stoi(out.substr(at + 5)))};
        };
    }

    std::string helper_dir_ = HVC_HELPER_DIR;
    std::unique_ptr<hvc_test::driven_process> proxy_;
    std::unique_ptr<vpn_bed> bed_;
    std::unique_ptr<driven_session> s_;
    std::set<pid_t> idle_;
    std::string skip_;
    bool trusted_ = true;
};

#define START(...)                                                                                                   \
    do {                                                                                                             \
        if (!start(__VA_ARGS__)) {                                                                                   \
            if (!skip_.empty())                                                                                      \
                GTEST_SKIP() << skip_;                                                                               \
            FAIL() << "no session";                                                                                  \
        }                                                                                                            \
    } while (0)

// The login child killed while it waits for the answer to its question.
TEST_F(Fault, LoginChildKilledDuringTheLogin)
{
    START({}, false);
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect("prompt:Certificate:", 30s)) << s_->driver().output();
    pid_t login = bed_->login_child();
    ASSERT_GT(login, 0);
    ASSERT_EQ(kill(login, SIGKILL), 0);
    s_->driver().send_line("answer 1");
    ASSERT_TRUE(s_->driver().expect("down:2\n", 30s)) << s_->driver().output();
    expect_recovered();
}

// The login child, now the session timer, killed with the tunnel up: no
// logout, but the tunnel is stopped and the client told.
TEST_F(Fault, SessionTimerKilledWhileTheTunnelRuns)
{
    START({});
    ASSERT_TRUE(s_->connect(false));
    pid_t login = bed_->login_child();
    ASSERT_GT(login, 0);
    ASSERT_EQ(kill(login, SIGKILL), 0);
    ASSERT_TRUE(s_->driver().expect("down:1\n", 30s)) << s_->driver().output();
    expect_recovered();
}

// The tunnel process killed as soon as it exists (while it logs in again
// and starts pppd), and once more while the tunnel runs.
TEST_F(Fault, TunnelProcessKilled)
{
    START({});
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect("status:Login succeed", 30s)) << s_->driver().output();
    pid_t tunnel = wait_for([&] { return s_->tunnel_pid(); });
    ASSERT_GT(tunnel, 0);
    ASSERT_EQ(kill(tunnel, SIGKILL), 0);
    ASSERT_TRUE(s_->driver().expect("status:Tunnel closed\n", 30s)) << s_->driver().output();
    ASSERT_TRUE(s_->driver().expect(tunnel_closed, 10s)) << s_->driver().output();
    EXPECT_TRUE(hvc_rel::left_as_before(*bed_, idle_));

    ASSERT_TRUE(s_->connect(false));
    tunnel = s_->tunnel_pid();
    ASSERT_GT(tunnel, 0);
    ASSERT_EQ(kill(tunnel, SIGKILL), 0);
    ASSERT_TRUE(s_->driver().expect(tunnel_closed, 30s)) << s_->driver().output();
    expect_recovered();
}

// The PPP peer (pppd's stand-in) killed with the tunnel up.
TEST_F(Fault, PppPeerKilled)
{
    START({});
    ASSERT_TRUE(s_->connect(false));
    pid_t pppd = s_->find("hvc_pppd");
    ASSERT_GT(pppd, 0);
    ASSERT_EQ(kill(pppd, SIGKILL), 0);
    ASSERT_TRUE(s_->driver().expect(tunnel_closed, 30s)) << s_->driver().output();
    expect_recovered();
}

// The network set-up beside the tunnel killed as soon as it runs: its
// report of the tunnel's interface never comes, so the tunnel is never
// called running; the set-up deadline (10 s in this installation's key
// file, room for the connect that follows on a busy machine) ends it, and
// routes and resolv.conf come back.
TEST_F(Fault, NetworkSetUpKilled)
{
    hvc_test::private_helper install("tunnel_setup_timeout=10\n");
    if (!install.ok())
        GTEST_SKIP() << install.why();
    helper_dir_ = install.dir();
    START({"--scenario", "xml-dns"});
    s_->driver().send_line("connect");
    pid_t setup = wait_for([&] { return s_->find("subproc", "1"); }, 60s);
    ASSERT_GT(setup, 0) << s_->driver().output();
    ASSERT_EQ(kill(setup, SIGKILL), 0);
    ASSERT_TRUE(s_->driver().expect("down:" + std::to_string(SSLVPN_DOWN_SETUP_TIMEOUT) + "\n", 30s))
        << s_->driver().output();
    EXPECT_EQ(s_->driver().count("notice:The tunnel did not come up within 10 seconds."), 1u)
        << s_->driver().output();
    EXPECT_EQ(s_->driver().count("status:Tunnel running"), 0u) << s_->driver().output();
    expect_recovered();
}

// The session process killed with the tunnel up: its tunnel, timer and
// helpers must not live on, and the system is put back.
TEST_F(Fault, SessionProcessKilled)
{
    START({});
    ASSERT_TRUE(s_->connect(false));
    pid_t session = s_->session_pid();
    ASSERT_GT(session, 0);
    ASSERT_EQ(kill(session, SIGKILL), 0);
    // Only the client itself may remain.
    EXPECT_TRUE(hvc_rel::left_as_before(*bed_, {s_->client_pid()}, 30s));
    ASSERT_TRUE(s_->exit());
    // A new session of a new client works.
    s_ = std::make_unique<driven_session>(*bed_);
    ASSERT_TRUE(s_->ready()) << s_->driver().output();
    idle_ = hvc_rel::settled_pids(*bed_);
    expect_recovered();
}

// The wall clock jumps by 200 s with the tunnel up (as after a suspend):
// the session timer ends, the tunnel is stopped and the client told. Only
// the engine's processes see the jump (a preloaded gettimeofday).
TEST_F(Fault, WallClockJump)
{
    hvc_test::temp_dir dir;
    const std::string shift = dir.file("shift");
    START({}, true, {"LD_PRELOAD=" HVC_CLOCK_SHIM, "HVC_CLOCK_SHIFT_FILE=" + shift});
    ASSERT_TRUE(s_->connect(false));
    hvc_test::write_file(shift, "200");
    ASSERT_TRUE(s_->driver().expect("down:1\n", 30s)) << s_->driver().output();
    std::filesystem::remove(shift);
    expect_recovered();
}

// The gateway faults, each once; the second attempt finds it well.
struct gateway_fault {
    const char *name;
    std::vector<std::string> args;
    std::string told; // what the client sees
    const char *count = "1"; // how often the fault comes (a request is tried 3 times)
};

void PrintTo(const gateway_fault &f, std::ostream *os) { *os << f.name; }

class GatewayFault : public Fault, public ::testing::WithParamInterface<gateway_fault> {};

TEST_P(GatewayFault, ClientIsToldAndConnectsAgain)
{
    auto args = GetParam().args;
    args.insert(args.end(), {"--fault-count", GetParam().count});
    START(args);
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect(GetParam().told, 90s)) << s_->driver().output();
    EXPECT_EQ(s_->driver().count("status:Tunnel running"), 0u) << s_->driver().output();
    expect_recovered();
}

INSTANTIATE_TEST_SUITE_P(
    Reliability, GatewayFault,
    ::testing::Values(
        gateway_fault{"CloseMidLogin", {"--scenario", "drop", "--fault-path", "/remote/logincheck"}, "down:2\n", "3"},
        gateway_fault{"CloseMidXml",
                      {"--scenario", "drop-body", "--fault-path", "/remote/zantisslvpn_xml"},
                      tunnel_closed},
        gateway_fault{"StallMidLogin", {"--scenario", "stall", "--fault-path", "/remote/logincheck"}, "down:2\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The proxy closes the login's connection right after answering CONNECT:
// the login fails cleanly, and the next connect through the same proxy
// works.
TEST_F(Fault, ProxyClosesTheLoginAfterConnect)
{
    START({}, true, {}, cutting_proxy(login_connections - 1, 1));
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect("down:2\n", 60s)) << s_->driver().output();
    EXPECT_EQ(s_->driver().count("status:Tunnel running"), 0u) << s_->driver().output();
    EXPECT_NE(proxy_->output().find("cut "), std::string::npos) << proxy_->output();
    expect_recovered();
}

// The proxy lets the login through and closes the tunnel's own
// connection after CONNECT: the tunnel ends, the client is told, and the
// system is put back.
TEST_F(Fault, ProxyClosesTheTunnelAfterConnect)
{
    START({}, true, {}, cutting_proxy(login_connections, 1));
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect("status:Login succeed", 60s)) << s_->driver().output();
    ASSERT_TRUE(s_->driver().expect(tunnel_closed, 60s)) << s_->driver().output() << proxy_->output();
    EXPECT_EQ(s_->driver().count("status:Tunnel running"), 0u) << s_->driver().output();
    expect_recovered();
}

// The gateway drops the tunnel in the middle of its frames.
TEST_F(Fault, GatewayDropsTheTunnelMidFrame)
{
    START({"--scenario", "tunnel-drop", "--fault-delay-ms", "1500", "--fault-count", "1"});
    s_->driver().send_line("connect");
    ASSERT_TRUE(s_->driver().expect(tunnel_closed, 60s)) << s_->driver().output();
    expect_recovered();
}

} // namespace
