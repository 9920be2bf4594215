// TCP connect with a time-out, against real loopback peers.
//
// This suite is linked with --wrap=poll: __wrap_poll below can hold the
// connect wait until the peer's first bytes have arrived, which no timing on
// a real machine makes certain.

#include "log.h"
#include "net.h"
#include "unique_fd.h"

#include "interrupted_call.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);

namespace {

std::atomic<bool> hold_for_input{false};
std::atomic<int> held_waits{0};

} // namespace

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    if (hold_for_input && nfds == 1 && (fds[0].events & POLLOUT)) {
        pollfd in{fds[0].fd, POLLIN, 0};
        if (__real_poll(&in, 1, 5000) == 1 && (in.revents & POLLIN))
            held_waits++;
    }
    return __real_poll(fds, nfds, timeout);
}

namespace {

using hvc::unique_fd;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

sockaddr_storage loopback(int family, const char *text, int port)
{
    sockaddr_storage ss{};
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &sin->sin_addr);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &sin6->sin6_addr);
    }
    return ss;
}

socklen_t addr_len(const sockaddr_storage &ss)
{
    return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

int port_of(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len);
    return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in &>(ss).sin_port
                                         : reinterpret_cast<sockaddr_in6 &>(ss).sin6_port);
}

// A socket bound to the address; it listens when backlog >= 0, else it only
// holds the port, and connections to it are refused.
unique_fd bound_socket(const sockaddr_storage &addr, int backlog)
{
    unique_fd fd(socket(addr.ss_family, SOCK_STREAM, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<const sockaddr *>(&addr), addr_len(addr)) != 0)
        return {};
    if (backlog >= 0 && listen(fd.get(), backlog) != 0)
        return {};
    return fd;
}

int getsockopt_int(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    getsockopt(fd, level, name, &v, &len);
    return v;
}

class NetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_path = dir.file("test.log");
        ASSERT_EQ(begin_log(log_path.c_str()), 0);
    }
    void TearDown() override
    {
        begin_log(nullptr);
        set_loglevel(1);
        hold_for_input = false;
    }
    std::string log() const { return hvc_test::read_file(log_path); }

    hvc_test::temp_dir dir;
    std::string log_path;
};

TEST_F(NetTest, ConnectsToAListeningServerWithTheEngineOptions)
{
    auto server = bound_socket(loopback(AF_INET, "127.0.0.1", 0), 8);
    ASSERT_TRUE(server);
    const std::string port = std::to_string(port_of(server.get()));
    set_loglevel(4);

    unique_fd fd(tcp_connect_timeo("127.0.0.1", port.c_str(), 5));
    ASSERT_TRUE(fd) << strerror(errno);
    EXPECT_NE(log().find("] tcp connect 127.0.0.1:" + port + " timeout 5\n"), std::string::npos) << log();

    EXPECT_EQ(fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0) << "left in non-blocking mode";
    EXPECT_EQ(getsockopt_int(fd.get(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(getsockopt_int(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(getsockopt_int(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 20000);
    EXPECT_EQ(getsockopt_int(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 10000);
    EXPECT_EQ(getsockopt_int(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 8);
    // Linux reports twice the size asked for.
    EXPECT_EQ(getsockopt_int(fd.get(), SOL_SOCKET, SO_RCVBUF), 2 * 32768);
    EXPECT_EQ(getsockopt_int(fd.get(), SOL_SOCKET, SO_SNDBUF), 2 * 32768);

    unique_fd peer(accept(server.get(), nullptr, nullptr));
    ASSERT_TRUE(peer);
    ASSERT_EQ(write(fd.get(), "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(read(peer.get(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");

    unique_fd unlimited(tcp_connect("127.0.0.1", port.c_str()));
    EXPECT_TRUE(unlimited);
}

// A gateway that greets first makes the socket readable before we look at
// it; that is a connected socket, not a reset.
TEST_F(NetTest, PeerThatSpeaksFirstIsAConnection)
{
    auto server = bound_socket(loopback(AF_INET, "127.0.0.1", 0), 8);
    ASSERT_TRUE(server);
    const std::string port = std::to_string(port_of(server.get()));
    std::thread greeter([&] {
        pollfd p{server.get(), POLLIN, 0};
        if (__real_poll(&p, 1, 10000) != 1)
            return;
        unique_fd peer(accept(server.get(), nullptr, nullptr));
        if (peer && write(peer.get(), "hello", 5) == 5) {
            pollfd q{peer.get(), POLLIN, 0};
            __real_poll(&q, 1, 10000); // until the client closes
        }
    });

    held_waits = 0;
    hold_for_input = true;
    unique_fd fd(tcp_connect_timeo("127.0.0.1", port.c_str(), 10));
    hold_for_input = false;
    const int error = errno;
    char buf[8] = {};
    ssize_t n = fd ? read(fd.get(), buf, sizeof buf) : -1;
    fd.reset();
    greeter.join();

    ASSERT_EQ(held_waits, 1) << "the connect did not wait, or the greeting never came";
    ASSERT_GE(n, 0) << strerror(error);
    EXPECT_EQ(std::string(buf, n), "hello");
}

TEST_F(NetTest, RefusedPortFailsAtOnce)
{
    auto holder = bound_socket(loopback(AF_INET, "127.0.0.1", 0), -1);
    ASSERT_TRUE(holder);
    const std::string port = std::to_string(port_of(holder.get()));
    auto start = clock_type::now();
    errno = 0;
    EXPECT_EQ(tcp_connect_timeo("127.0.0.1", port.c_str(), 10), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_LT(seconds_since(start), 5);
}

// A listener whose accept queue is full drops further handshakes, so a
// connect to it stays pending: a loopback peer that never answers.
class SilentPeer {
public:
    SilentPeer()
    {
        server_ = bound_socket(loopback(AF_INET, "127.0.0.1", 0), 0);
        if (!server_)
            return;
        auto addr = loopback(AF_INET, "127.0.0.1", port_of(server_.get()));
        for (int i = 0; i < 3; i++) {
            unique_fd c(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            connect(c.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in));
            fillers_.push_back(std::move(c));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        unique_fd probe(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
        connect(probe.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(sockaddr_in));
        pollfd p{probe.get(), POLLOUT, 0};
        silent_ = __real_poll(&p, 1, 300) == 0;
    }
    bool silent() const { return silent_; }
    std::string port() const { return std::to_string(port_of(server_.get())); }

private:
    unique_fd server_;
    std::vector<unique_fd> fillers_;
    bool silent_ = false;
};

TEST_F(NetTest, TimeOutEndsTheAttempt)
{
    SilentPeer peer;
    if (!peer.silent())
        GTEST_SKIP() << "a full accept queue does not hold connects back on this system";

    struct row {
        int seconds;
        double at_least, below;
    } rows[] = {{0, 0, 0.5}, {1, 0.9, 4}};
    for (const auto &r : rows) {
        auto start = clock_type::now();
        errno = 0;
        EXPECT_EQ(tcp_connect_timeo("127.0.0.1", peer.port().c_str(), r.seconds), -1);
        EXPECT_EQ(errno, ETIMEDOUT) << r.seconds;
        EXPECT_GE(seconds_since(start), r.at_least) << r.seconds;
        EXPECT_LT(seconds_since(start), r.below) << r.seconds;
    }
}

// Signals shorten a limited wait, also one shorter than four seconds, and
// end a wait without a limit.
TEST_F(NetTest, SignalsEndTheWait)
{
    SilentPeer peer;
    if (!peer.silent())
        GTEST_SKIP() << "a full accept queue does not hold connects back on this system";
    for (int seconds : {3, -1}) {
        auto r = hvc_test::run_interrupted([&] { return tcp_connect_timeo("127.0.0.1", peer.port().c_str(), seconds); });
        EXPECT_EQ(r.value, -1) << seconds;
        EXPECT_EQ(r.error, EINTR) << seconds;
        EXPECT_LT(r.seconds, seconds < 0 ? 2 : 2.5) << seconds;
    }
}

// The URL parser keeps the brackets of an IPv6 literal. The resolver does not
// take them: the connect fails before any socket is made, and says so in the
// log. Callers strip the brackets first.
TEST_F(NetTest, BracketedIpv6LiteralDoesNotResolve)
{
    errno = 0;
    EXPECT_EQ(tcp_connect("[::1]", "443"), -1);
    EXPECT_NE(log().find("] getaddrinfo error for [::1], 443: "), std::string::npos) << log();

    auto server = bound_socket(loopback(AF_INET6, "::1", 0), 8);
    if (!server)
        GTEST_SKIP() << "no IPv6 loopback";
    const std::string port = std::to_string(port_of(server.get()));
    unique_fd fd(tcp_connect_timeo("::1", port.c_str(), 5));
    EXPECT_TRUE(fd) << "the same address without brackets: " << strerror(errno);
}

// Child side of the next test: 0 connected to the second address, 77 no name
// with two addresses, other values name the failing step.
int connect_past_a_refusing_address(const std::string &hosts_file, const std::string &name)
{
    std::string host = "localhost";
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount(hosts_file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0)
        host = name;

    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return 77;
    std::vector<sockaddr_storage> addrs;
    for (addrinfo *ai = found; ai; ai = ai->ai_next) {
        sockaddr_storage ss{};
        memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
        addrs.push_back(ss);
    }
    freeaddrinfo(found);
    if (addrs.size() < 2)
        return 77;

    // The first address holds the port without listening, so it refuses.
    unique_fd holder = bound_socket(addrs[0], -1);
    if (!holder)
        return 2;
    const int port = port_of(holder.get());
    auto set_port = [port](sockaddr_storage &ss) {
        if (ss.ss_family == AF_INET)
            reinterpret_cast<sockaddr_in &>(ss).sin_port = htons(static_cast<uint16_t>(port));
        else
            reinterpret_cast<sockaddr_in6 &>(ss).sin6_port = htons(static_cast<uint16_t>(port));
    };
    set_port(addrs[1]);
    unique_fd server = bound_socket(addrs[1], 8);
    if (!server)
        return 3;

    unique_fd fd(tcp_connect_timeo(host.c_str(), std::to_string(port).c_str(), 5));
    if (!fd)
        return 4;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd.get(), reinterpret_cast<sockaddr *>(&peer), &len) != 0)
        return 5;
    set_port(peer);
    if (peer.ss_family != addrs[1].ss_family || memcmp(&peer, &addrs[1], addr_len(peer)) != 0)
        return 6;
    return 0;
}

// A name with two addresses where the first refuses: the connect moves on to
// the second. As root the name comes from a hosts file seen only by a child
// in its own mount namespace; otherwise "localhost" serves when it has two.
TEST_F(NetTest, RefusingAddressMovesOnToTheNext)
{
    const std::string name = "hvc-two-" + std::to_string(getpid());
    const std::string hosts = dir.file("hosts");
    hvc_test::write_file(hosts, "127.0.0.1 " + name + "\n127.0.0.2 " + name + "\n");

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(connect_past_a_refusing_address(hosts, name));
    int status = 0;
    bool finished = false;
    for (int i = 0; i < 200 && !finished; i++) {
        finished = waitpid(child, &status, WNOHANG) == child;
        if (!finished)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!finished) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the connecting child did not finish";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "needs root for a private hosts file, or a localhost with two addresses";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failing step " << WEXITSTATUS(status) << "; log: " << log();
}

} // namespace
