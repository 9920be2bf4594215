// The whole tunnel for real, as root, in a client and a gateway network
// namespace: the tunnel process (hvc_tunnel_driver around run_tunnel) in the
// client namespace starts the PPP peer through subproc, connects to the test
// gateway in the gateway namespace, and carries PPP to the gateway's PPP
// server and its TUN device. ppp0 comes up with the gateway's address,
// subproc 1 sets split routes and name servers, ping and TCP cross the
// tunnel; gateway frame faults end it with down code 6; afterwards subproc 0
// leaves routes and resolv.conf as they were.
#include "tunnel_support.h"

#include "support/netns.h"
#include "support/test_gateway.h"
#include "private_helper.h"
#include "session.h"
#include "temp_files.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <memory>

using hvc::test::netns_pair;
using hvc::test::TestGateway;
using namespace tunnel_test;

namespace {

// The same text goes to the gateway as --cookie in start() and to the tunnel driver on its command
// line, so both sides are handed one value.
const char *const cookie = "5e55100c00c1e5";
// Default home for the tunnel driver, and the folder whose subproc the fixture runs for the
// back-up and the restore.
const std::string helper_dir = HVC_HELPER_DIR;
const std::string split = "192.168.77.0/255.255.255.0,10.201.0.0/255.255.0.0";

// The helper's input for a command without data.
std::string no_data()
{
    return std::string(8, '\0');
}

std::string describe(const hvc::test::command_result &r)
{
    // Status, standard output and standard error of a command in one text, for assertion messages.
    return "status " + std::to_string(r.status) + "\n" + r.out + r.err;
}

// The tunnel process, with the client's end of its message socket read by
// a thread of its own.
class tunnel_process {
public:
    // host: the gateway's name or address (its address when empty); home:
    // the helper folder.
    tunnel_process(const netns_pair &ns, int port, int version, const std::string &log_path,
                   const std::string &host = "", const std::string &home = helper_dir)
    {
        // The test keeps sv[0]; the child gets sv[1] as descriptor 3. SOCK_CLOEXEC closes the
        // original descriptors at exec, while dup2 gives the new descriptor 3 no close-on-exec
        // flag, so only descriptor 3 survives into the driver.
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair");
        msg_ = sv[0];
        // client_exec wraps the command so it runs inside the client namespace; an empty host
        // falls back to the gateway namespace's address.
        std::vector<std::string> argv = ns.client_exec({HVC_TUNNEL_DRIVER, home, host.empty() ? ns.gateway_addr() : host,
                                                        std::to_string(port),
                          std::to_string(version), "0", cookie, server_fingerprint(), "3"});
        // The driver gets only these variables: a fixed PATH, the line-discipline shim preloaded,
        // and leak detection on.
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                        "LD_PRELOAD=" HVC_BIN_DIR "/libhvc_ldisc_shim.so",
                                        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
        // The pointer arrays are built before fork so the child only calls open, dup2 and execve;
        // they point into argv and env, which stay alive until execve.
        std::vector<char *> cargv, cenv;
        for (auto &a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto &e : env)
            cenv.push_back(e.data());
        cenv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Child: standard input from /dev/null, standard output and standard error into the
            // log file (truncated each run), message socket on descriptor 3.
            int out = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(out, 2);
            dup2(sv[1], 3);
            execve(cargv[0], cargv.data(), cenv.data());
            // Reached only when execve fails; _exit skips the copied parent's destructors, and
            // wait() then reports 127.
            _exit(127);
        }
        // The parent drops its copy of the child's end, so the child's exit closes the last copy
        // of sv[1].
        close(sv[1]);
        // Started last, once msg_ is set, since read_messages polls it.
        reader_ = std::thread([this] { read_messages(); });
    }
    ~tunnel_process()
    {
        // pid_ is -1 once wait() has reaped the child, so an ended process is not signalled or
        // waited for again.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        {
            // quit_ is seen by read_messages between its 100 ms polls, so the join waits about one
            // poll at most; msg_ is closed only after the join so the thread never polls a closed
            // descriptor.
            std::lock_guard l(m_);
            quit_ = true;
        }
        reader_.join();
        close(msg_);
    }

    // SIGINT is the orderly stop; the tests expect exit status 0 after it.
    void interrupt() { kill(pid_, SIGINT); }
    // Exit status once it has ended, -1 after the time-out.
    int wait(std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        int st = 0;
        // Reaps without blocking every 20 ms until the deadline.
        while (waitpid(pid_, &st, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        // A signal death maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    bool wait_for(int type, const std::string &text, std::chrono::milliseconds timeout)
    {
        std::unique_lock l(m_);
        // Looks at every message received so far, not only new ones, so a message that arrived
        // before the call still counts; false when none matches within the time-out.
        return cv_.wait_for(l, timeout, [&] {
            for (const auto &m : messages_)
                if (m.type == type && m.text == text)
                    return true;
            return false;
        });
    }
    std::vector<std::string> texts(int type)
    {
        std::lock_guard l(m_);
        std::vector<std::string> out;
        // Texts of the given type in arrival order.
        for (const auto &m : messages_)
            if (m.type == type)
                out.push_back(m.text);
        return out;
    }
    std::vector<int> down_codes()
    {
        std::lock_guard l(m_);
        std::vector<int> out;
        for (const auto &m : messages_)
            if (m.type == SSLVPN_MSG_DOWN)
                out.push_back(m.value);
        return out;
    }

private:
    void read_messages()
    {
        for (;;) {
            {
                std::lock_guard l(m_);
                if (quit_)
                    return;
            }
            // Waits at most 100 ms so quit_ is checked again soon; nothing or a short message just
            // starts the next round.
            auto m = next_message(msg_, 100ms);
            if (!m)
                continue;
            std::lock_guard l(m_);
            messages_.push_back(*m);
            cv_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int msg_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<message> messages_;
    bool quit_ = false;
};

// Runs fn on a thread that has entered the named network namespace.
template <class F>
auto in_namespace(const std::string &ns, F fn)
{
    // setns changes only the calling thread, so fn runs on the async thread after that thread
    // enters /var/run/netns/<ns>. If open or setns fails, fn is not run and a value-initialized
    // result comes back (a zero transfer, false). fn is copied but may hold references, so the
    // caller must keep them alive until the future is read.
    return std::async(std::launch::async, [ns, fn]() {
        int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
        return entered ? fn() : decltype(fn())();
    });
}

// Bytes a TCP connection carried across the tunnel, as the gateway side
// counted them, and the sum it computed over them.
struct transfer {
    uint64_t bytes = 0;
    // Polynomial hash with factor 31, modulo 2^64, over the bytes in order, e.g. bytes 1, 2 give
    // 1*31+2 = 33.
    uint64_t sum = 0;
    bool operator==(const transfer &) const = default;
};

// The gateway side listens on `to` with port 0, so the kernel picks the port, and passes it
// through a promise; the client side connects to to:port across the tunnel and sends `size` bytes.
// Both sides hash what they saw, and the result is the gateway's count only when byte count and
// hash agree on both sides, else a zero transfer.
transfer tcp_transfer(const netns_pair &ns, const std::string &to, size_t size)
{
    std::promise<int> port;
    auto port_ready = port.get_future();
    auto server = in_namespace(ns.gateway(), [&port, to]() {
        transfer t;
        int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        socklen_t len = sizeof a;
        if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            // Sets -1 on failure so the caller does not sit out its full 10 s wait for the port.
            port.set_value(-1);
            close(l);
            return t;
        }
        port.set_value(ntohs(a.sin_port));
        pollfd p{l, POLLIN, 0};
        // Waits up to 20 s for the one connection.
        int c = poll(&p, 1, 20000) > 0 ? accept(l, nullptr, nullptr) : -1;
        close(l);
        if (c < 0)
            return t;
        char buf[65536];
        for (;;) {
            pollfd q{c, POLLIN, 0};
            // Reads until end of stream, an error, or 20 s without data.
            if (poll(&q, 1, 20000) <= 0)
                break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i)
                t.sum = t.sum * 31 + static_cast<unsigned char>(buf[i]);
            t.bytes += static_cast<uint64_t>(n);
        }
        close(c);
        return t;
    });
    // No port within 10 s, or a failed listen, returns zero without starting the client; the
    // server future's destructor then waits for its thread to finish.
    int p = port_ready.wait_for(10s) == std::future_status::ready ? port_ready.get() : -1;
    if (p <= 0)
        return {};
    auto client = in_namespace(ns.client(), [p, to, size]() {
        transfer t;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval tv{20, 0};
        // A send time-out of 20 s makes a stalled tunnel end the send loop instead of hanging the
        // test.
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(p));
        inet_pton(AF_INET, to.c_str(), &a.sin_addr);
        if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return t;
        }
        std::vector<unsigned char> data(size);
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<unsigned char>((i * 7 + i / 251) & 0xff);
        size_t done = 0;
        while (done < size) {
            // MSG_NOSIGNAL, with SIGPIPE ignored in SetUp, turns a closed connection into an error
            // return.
            ssize_t n = send(s, data.data() + done, size - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Hashes only the bytes actually sent, so a partial send still compares like for like.
        for (size_t i = 0; i < done; ++i)
            t.sum = t.sum * 31 + data[i];
        t.bytes = done;
        // Closing sends end of stream, which ends the gateway side's read loop.
        close(s);
        return t;
    });
    transfer sent = client.get();
    transfer got = server.get();
    // A transfer that arrived whole but altered fails here, because the hashes differ.
    return sent == got ? got : transfer{};
}

class TunnelNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: network namespaces, TUN devices, routes";
        // Writes to sockets the other side has closed must fail with an error, not kill the test
        // process.
        signal(SIGPIPE, SIG_IGN);
        ns_ = std::make_unique<netns_pair>("tun");
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        // Snapshots taken before anything of the tunnel runs, which restore_and_compare checks
        // against.
        before_routes_ = routes();
        before_resolv_ = hvc_test::read_file(ns_->client_resolv());
        // The session process backs up the routes before the login.
        auto r = ns_->in_client({helper_dir + "/subproc", "2", ns_->gateway_addr()}, no_data());
        ASSERT_EQ(r.status, 0) << describe(r);
    }
    void TearDown() override
    {
        // Tunnel process first, then the gateway, then the namespaces both of them run in.
        tunnel_.reset();
        if (gw_) {
            gw_->stop();
            gw_.reset();
        }
        ns_.reset();
    }

    std::string routes()
    {
        // IPv4 main table, compared as exact text with the SetUp snapshot.
        auto r = ns_->in_client({hvc::test::ip_program(), "-4", "route", "show", "table", "main"});
        EXPECT_EQ(r.status, 0) << describe(r);
        return r.out;
    }
    std::string ppp0()
    {
        // Empty standard output once ppp0 no longer exists.
        return ns_->in_client({hvc::test::ip_program(), "-4", "addr", "show", "dev", "ppp0"}).out;
    }

    void start(int version, std::vector<std::string> extra = {}, const std::string &host = "",
               const std::string &home = helper_dir)
    {
        // Port 0 lets the kernel choose; the tunnel is started with gw_->port() afterwards. Extra
        // arguments go after these defaults.
        std::vector<std::string> args{"--listen", ns_->gateway_addr() + ":0", "--cookie", cookie,
                                      "--tunnel-version", std::to_string(version), "--tun", "hvcgw%d",
                                      "--scenario", "xml-options,xml-dns,xml-split", "--split", split};
        args.insert(args.end(), extra.begin(), extra.end());
        gw_ = std::make_unique<TestGateway>(args, TestGateway::Cert::server, netns_pair::exec_in(ns_->gateway(), {}));
        log_path_ = gw_->dir() + "/tunnel.log";
        tunnel_ = std::make_unique<tunnel_process>(*ns_, gw_->port(), version, log_path_, host, home);
    }
    std::string tunnel_log() { return hvc_test::read_file(log_path_); }

    // After the tunnel process has ended: pppd gone, then the session
    // process's restore, then nothing of the tunnel is left.
    void restore_and_compare()
    {
        // Polls every 100 ms, up to 15 s, for pppd's interface to go before running the restore.
        bool gone = eventually([&] { return ppp0().empty(); }, 15s, 100ms);
        EXPECT_TRUE(gone) << ppp0();
        auto r = ns_->in_client({helper_dir + "/subproc", "0"}, no_data());
        EXPECT_EQ(r.status, 0) << describe(r);
        EXPECT_EQ(routes(), before_routes_);
        EXPECT_EQ(hvc_test::read_file(ns_->client_resolv()), before_resolv_);
    }

    std::unique_ptr<netns_pair> ns_;
    std::unique_ptr<TestGateway> gw_;
    std::unique_ptr<tunnel_process> tunnel_;
    std::string log_path_;
    std::string before_routes_, before_resolv_;
};

// Parameter is the tunnel version, 0 or 1.
class TunnelNetnsVersion : public TunnelNetns, public ::testing::WithParamInterface<int> {};

TEST_P(TunnelNetnsVersion, CarriesTrafficThenRestoresTheSystem)
{
    start(GetParam());
    // ASSERT, so nothing below runs without a running tunnel.
    ASSERT_TRUE(tunnel_->wait_for(SSLVPN_MSG_STATUS, "Tunnel running", 60s)) << tunnel_log() << gw_->log();
    EXPECT_TRUE(tunnel_->wait_for(SSLVPN_MSG_BUTTON, "1Disconnect", 1s));
    // Exact order and nothing else: the four statuses up to the running tunnel.
    EXPECT_EQ(tunnel_->texts(SSLVPN_MSG_STATUS),
              (std::vector<std::string>{"Initializing tunnel", "Connecting to server", "Connected", "Tunnel running"}));
    EXPECT_EQ(tunnel_->texts(SSLVPN_MSG_CONFIG),
              std::vector<std::string>{"save-password:1,keep-alive:0,auto-connect:1"});

    // The address the gateway gave, and the network set-up from the XML.
    EXPECT_NE(ppp0().find("inet 10.200.0.2 peer 10.200.0.1"), std::string::npos) << ppp0();
    // The routes come after ppp0 gets its address, so they are polled rather than read once.
    EXPECT_TRUE(eventually([&] { return routes().find("10.201.0.0/16 dev ppp0") != std::string::npos; }, 30s, 100ms))
        << routes() << tunnel_log();
    std::string up_routes = routes();
    EXPECT_NE(up_routes.find("192.168.77.0/24 dev ppp0"), std::string::npos) << up_routes;
    // The default route stays on veth0: only the split networks go through the tunnel.
    EXPECT_NE(up_routes.find("default via 10.77.0.1 dev veth0"), std::string::npos) << up_routes;
    EXPECT_TRUE(eventually(
        [&] {
            std::string r = hvc_test::read_file(ns_->client_resolv());
            return r.find("nameserver 10.200.0.53") != std::string::npos &&
                   r.find("search corp.example.test") != std::string::npos;
        },
        30s, 100ms))
        << hvc_test::read_file(ns_->client_resolv());

    auto ping = ns_->in_client({"/usr/bin/ping", "-c", "3", "-i", "0.2", "-W", "5", "10.200.0.1"}, {}, 30000);
    EXPECT_EQ(ping.status, 0) << describe(ping);

    // 2 << 20 is 2097152 bytes; 0 means the two sides disagreed or the connection failed.
    transfer t = tcp_transfer(*ns_, "10.200.0.1", 2 << 20);
    EXPECT_EQ(t.bytes, 2u << 20) << tunnel_log();

    tunnel_->interrupt();
    EXPECT_EQ(tunnel_->wait(20s), 0) << tunnel_log();
    std::string out = tunnel_log();
    // After the orderly stop the driver logs rc=0, up=1, and counters with neither rx nor tx at 0.
    EXPECT_NE(out.find("result rc=0"), std::string::npos) << out;
    EXPECT_NE(out.find(" up=1"), std::string::npos) << out;
    EXPECT_EQ(out.find(" rx=0 "), std::string::npos) << out;
    EXPECT_EQ(out.find(" tx=0 "), std::string::npos) << out;
    EXPECT_TRUE(tunnel_->wait_for(SSLVPN_MSG_STATUS, "Stopping tunnel", 1s));
    EXPECT_EQ(tunnel_->texts(SSLVPN_MSG_BUTTON), (std::vector<std::string>{"1Disconnect", "0Disconnect"}));
    // A stop by SIGINT sends no down message.
    EXPECT_EQ(tunnel_->down_codes(), std::vector<int>{});
    restore_and_compare();
}

// Test names end in v0 and v1.
INSTANTIATE_TEST_SUITE_P(Versions, TunnelNetnsVersion, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

// name: the test name suffix; version: the tunnel version; scenario: the gateway scenario appended
// to its defaults.
struct netns_fault {
    const char *name;
    int version;
    const char *scenario;
};

// gtest prints the case by name instead of its raw bytes.
void PrintTo(const netns_fault &f, std::ostream *os) { *os << f.name; }

class TunnelNetnsFault : public TunnelNetns, public ::testing::WithParamInterface<netns_fault> {};

TEST_P(TunnelNetnsFault, EndsWithDownCode6AndRestores)
{
    const netns_fault &f = GetParam();
    start(f.version, {"--scenario", f.scenario, "--fault-delay-ms", "1500"});
    // The driver ends on its own, with status 0, after the gateway's fault.
    EXPECT_EQ(tunnel_->wait(60s), 0) << tunnel_log() << gw_->log();
    EXPECT_TRUE(gw_->wait_for_log(std::string("event fault ") , 1s)) << gw_->log();
    EXPECT_TRUE(tunnel_->wait_for(SSLVPN_MSG_STATUS, "Stopping tunnel", 2s)) << tunnel_log();
    // Exactly one down message, with SSLVPN_DOWN_TLS_FAILED.
    EXPECT_EQ(tunnel_->down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED}) << tunnel_log();
    restore_and_compare();
}

INSTANTIATE_TEST_SUITE_P(Faults, TunnelNetnsFault,
                         ::testing::Values(netns_fault{"v1_bad_magic", 1, "frame-bad-magic"},
                                           netns_fault{"v0_total_below_header", 0, "frame-short"},
                                           netns_fault{"v1_total_16385", 1, "frame-oversize"},
                                           netns_fault{"v1_tls_close", 1, "tunnel-close"},
                                           netns_fault{"v0_drop", 0, "tunnel-drop"}),
                         [](const ::testing::TestParamInfo<netns_fault> &i) { return std::string(i.param.name); });

// An empty frame is skipped; the tunnel carries on.
TEST_F(TunnelNetns, EmptyFrameFromTheGatewayIsHarmless)
{
    start(1, {"--scenario", "frame-empty", "--fault-delay-ms", "500"});
    ASSERT_TRUE(tunnel_->wait_for(SSLVPN_MSG_STATUS, "Tunnel running", 60s)) << tunnel_log();
    // The gateway logs the fault; a ping afterwards shows the tunnel still carries packets.
    EXPECT_TRUE(gw_->wait_for_log("event fault", 10s)) << gw_->log();
    auto ping = ns_->in_client({"/usr/bin/ping", "-c", "2", "-i", "0.2", "-W", "5", "10.200.0.1"}, {}, 30000);
    EXPECT_EQ(ping.status, 0) << describe(ping) << tunnel_log();
    tunnel_->interrupt();
    EXPECT_EQ(tunnel_->wait(20s), 0) << tunnel_log();
    EXPECT_EQ(tunnel_->down_codes(), std::vector<int>{});
    restore_and_compare();
}

// The tunnel process looks the gateway's name up again, and the name server
// takes the question and never answers (the resolver would wait minutes):
// the set-up deadline (5 s in this installation's key file) still ends the
// tunnel with its line and down code 4, and the process ends soon after.
TEST_F(TunnelNetns, NameLookupThatNeverAnswersEndsAtTheDeadline)
{
    hvc_test::private_helper install("tunnel_setup_timeout=5\n");
    if (!install.ok())
        GTEST_SKIP() << install.why();
    // A name server on the gateway's address that reads every question.
    std::atomic<bool> quit{false};
    std::atomic<int> questions{0};
    std::promise<bool> bound;
    auto ready = bound.get_future();
    auto silent = in_namespace(ns_->gateway(), [&]() {
        hvc::unique_fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        inet_pton(AF_INET, ns_->gateway_addr().c_str(), &a.sin_addr);
        // The result is set only after bind, so resolv.conf is pointed at this server only once it
        // is listening.
        const bool ok = udp && bind(udp.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        bound.set_value(ok);
        char buf[1500];
        while (ok && !quit.load()) {
            pollfd p{udp.get(), POLLIN, 0};
            // Counts each question and never answers; the 100 ms poll lets quit end the loop soon
            // after it is set.
            if (poll(&p, 1, 100) > 0 && recv(udp.get(), buf, sizeof buf, 0) > 0)
                ++questions;
        }
        return ok;
    });
    ASSERT_EQ(ready.wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(ready.get());
    // 30 s per try and 5 attempts: the resolver alone could wait 150 s.
    hvc_test::write_file(ns_->client_resolv(),
                         "nameserver " + ns_->gateway_addr() + "\noptions timeout:30 attempts:5\n");
    // The restore is compared with this file, not the one from SetUp.
    before_resolv_ = hvc_test::read_file(ns_->client_resolv());

    // A name instead of the address makes the driver look it up; the installed home holds the 5 s
    // key file.
    start(1, {}, "gateway.hvc.test", install.dir());
    const auto begin = std::chrono::steady_clock::now();
    const int status = tunnel_->wait(60s);
    const auto took = std::chrono::steady_clock::now() - begin;
    quit.store(true);
    EXPECT_TRUE(silent.get());
    // -1 would mean the driver was still running after 60 s.
    EXPECT_NE(status, -1) << tunnel_log();
    EXPECT_GE(questions.load(), 1);
    // The resolver alone would wait minutes.
    EXPECT_LT(took, 30s) << tunnel_log();
    EXPECT_EQ(tunnel_->texts(SSLVPN_MSG_NOTICE), std::vector<std::string>{"The tunnel did not come up within 5 seconds."})
        << tunnel_log();
    EXPECT_EQ(tunnel_->down_codes(), std::vector<int>{SSLVPN_DOWN_SETUP_TIMEOUT});
    // Statuses stop at "Connecting to server": the lookup never finished.
    EXPECT_EQ(tunnel_->texts(SSLVPN_MSG_STATUS),
              (std::vector<std::string>{"Initializing tunnel", "Connecting to server"}));
    // The gateway never saw a tunnel open.
    EXPECT_FALSE(gw_->wait_for_log("tunnel-open", 100ms)) << gw_->log();
    restore_and_compare();
}

} // namespace
