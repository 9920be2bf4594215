// CONNECT through a real squid (open, Basic, NTLM) to an echo server on
// loopback, and through a scripted peer for the answers squid never gives
// (a stall, a foreign scheme first, a short NTLM challenge).

#include "coding.h"
#include "io.h"
#include "log.h"
#include "ntlm.h"
#include "proxy.h"
#include "unique_fd.h"

#include "support/squid_proxy.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc::unique_fd;
using hvc::test::squid_proxy;
namespace proxy = hvc::proxy;

// A loopback TCP peer. It answers each request head with the next scripted
// step; once the steps run out it echoes whatever arrives. With no steps it
// is a plain echo server.
class tcp_peer {
public:
    // What the peer does with the connection after sending a step's answer: keep_open goes on to
    // the next step or to echoing, close returns and drops the connection, and stall sends nothing
    // and only swallows input until the client hangs up or the peer stops.
    enum class then { keep_open, close, stall };
    // One scripted reply. A step left at its default closes the connection after the answer, so a
    // script that forces the client onto a new connection needs no explicit flag.
    struct step {
        std::string answer;
        then after = then::close;
    };

    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back. Any failure leaves listener_ empty, which listening() reports, and no thread
    // is started.
    explicit tcp_peer(std::vector<step> steps = {}, int family = AF_INET) : steps_(std::move(steps))
    {
        listener_.reset(::socket(family, SOCK_STREAM, 0));
        if (!listener_)
            return;
        sockaddr_storage ss{};
        socklen_t len;
        if (family == AF_INET6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        }
        if (::bind(listener_.get(), reinterpret_cast<sockaddr *>(&ss), len) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
            listener_.reset();
            return;
        }
        port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        // The thread starts last, so run() only ever sees a fully set listener and port.
        thread_ = std::thread([this] { run(); });
    }

    // stop_ is polled by every wait in the peer thread at 100 ms intervals, so join returns soon
    // after, even mid-connection.
    ~tcp_peer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    bool listening() const { return static_cast<bool>(listener_); }
    std::string port_text() const { return std::to_string(port_); }
    // Counts accepted connections, not requests; a test reads it to tell a retry on a fresh
    // connection from one on the same socket.
    int connections() const { return connections_; }
    // Returns a copy under the lock, since the peer thread may still be appending.
    std::vector<std::string> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    // Readable within 100 ms; false when stopping.
    bool wait_readable(int fd)
    {
        // A zero-timeout or interrupted poll just loops, so only data, a hangup (which reads as
        // readable) or stop ends the wait.
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0)
                return true;
        }
        return false;
    }

    void run()
    {
        // Connections are served one at a time; a second one waits in the listen backlog until
        // serve() returns for the first.
        while (wait_readable(listener_.get())) {
            unique_fd conn(::accept(listener_.get(), nullptr, nullptr));
            if (!conn)
                continue;
            ++connections_;
            serve(conn.get());
        }
    }

    // The client may hang up while we write; that must not raise SIGPIPE.
    static bool send_all(int fd, std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            // Partial sends are resumed from where they stopped; a zero or negative return,
            // including a hangup, ends the write as a failure.
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads until a blank line or until 64 KiB has arrived, and returns true in both cases. Bytes
    // read past the blank line stay in head, so a head and its body sent in one segment are
    // recorded together.
    bool read_head(int fd, std::string &head)
    {
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            if (!wait_readable(fd))
                return false;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            head.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    void serve(int fd)
    {
        // next_ is shared by all connections, so the script carries on across reconnects: step 0
        // may answer on the first connection and step 1 on the second.
        while (next_ < steps_.size()) {
            std::string head;
            if (!read_head(fd, head))
                return;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(head);
            }
            const step &s = steps_[next_++];
            // A stalled step never answers, which lets a test measure the client's own read
            // timeout.
            if (s.after == then::stall) {
                char sink[4096];
                while (wait_readable(fd) && ::read(fd, sink, sizeof sink) > 0) {
                }
                return;
            }
            if (!send_all(fd, s.answer))
                return;
            if (s.after == then::close)
                return;
        }
        // Once the script is used up, the connection becomes an echo, so after a scripted 200 the
        // client's tunnel bytes come straight back.
        char buf[16384];
        while (wait_readable(fd)) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0 || !send_all(fd, std::string_view(buf, static_cast<std::size_t>(n))))
                return;
        }
    }

    // Read and advanced only by the peer thread, so no lock guards steps_ or next_.
    std::vector<step> steps_;
    std::size_t next_ = 0;
    unique_fd listener_;
    int port_ = 0;
    // Set by the destructor; each wait loop in the peer thread checks it.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    // Guards requests_ only; mutable so that the const requests() can lock it.
    mutable std::mutex mutex_;
    // Each request head as read, in arrival order across all connections.
    std::vector<std::string> requests_;
    std::thread thread_;
};

// Bytes written into the tunnel come back unchanged from the echo server.
void expect_tunnel_echoes(int fd)
{
    ASSERT_GE(fd, 0);
    // The receive timeout turns a broken tunnel into a failed readn instead of a hung test.
    timeval tv{10, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::string msg;
    // Builds at least 8000 bytes of numbered lines, so a reordered or truncated echo shows up in
    // the comparison.
    for (int i = 0; msg.size() < 8000; ++i)
        msg += "line " + std::to_string(i) + " through the proxy\n";
    // The whole message is written before anything is read back, which relies on the path
    // buffering these 8000 bytes.
    ASSERT_EQ(writen(fd, msg.data(), msg.size()), 0);
    std::string got(msg.size(), '\0');
    ASSERT_EQ(readn(fd, got.data(), got.size()), 0);
    EXPECT_EQ(got, msg);
}

// The buffer holds 4 output characters per started 3-byte group plus one; the returned count is
// treated as including a terminator, so one is dropped. For example, "bob:Open Sesame!" is 16
// bytes, giving 6 groups and 24 characters.
std::string b64(std::string_view s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = base64_encode(reinterpret_cast<const unsigned char *>(s.data()), out.data(),
                          static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

// Builds an NTLM type 2 message: signature at 0, type 2 at 8, flags little-endian at 20, and an
// 8-byte server challenge from offset 24 filled with 0x11 up to 0x88. A size of 31 writes the
// header but leaves the challenge one byte short.
std::string challenge_b64(std::uint16_t flags, std::size_t size = 40)
{
    std::string m(size, '\0');
    // Copies up to 8 bytes, so the signature's terminating NUL lands at offset 7.
    std::memcpy(m.data(), "NTLMSSP", std::min<std::size_t>(size, 8));
    if (size > 24) {
        m[8] = 2;
        m[20] = static_cast<char>(flags);
        m[21] = static_cast<char>(flags >> 8);
        for (int i = 0; i < 8 && 24 + i < static_cast<int>(size); ++i)
            m[24 + i] = static_cast<char>(0x11 * (i + 1));
    }
    return b64(m);
}

// Every test writes the log to a file of its own, at the most verbose level.
class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // As in the engine's processes: a peer that hangs up makes writes
        // fail, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        // The file name carries the process id, and any leftover file is removed first, so log()
        // sees only this test's output.
        log_path_ = (std::filesystem::temp_directory_path() /
                     ("hvc-proxy-test-" + std::to_string(::getpid()) + ".log"))
                        .string();
        std::filesystem::remove(log_path_);
        ASSERT_EQ(begin_log(log_path_.c_str()), 0);
        set_loglevel(8);
    }
    // Logging is pointed away from the file before the file is deleted.
    void TearDown() override
    {
        begin_log(nullptr);
        std::filesystem::remove(log_path_);
    }
    std::string log() const
    {
        std::ifstream in(log_path_);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string log_path_;
};

// -- answers and requests, as pure functions ----------------------------------

TEST(ProxyAnswer, Verdicts)
{
    using proxy::auth_state;
    using proxy::verdict;
    // The state column decides what a 407 means: the same Basic challenge is want_basic with no
    // credentials sent yet and denied after Basic was tried.
    struct {
        const char *head;
        auth_state state;
        verdict expect;
    } cases[] = {
        {"HTTP/1.0 200 Connection established", auth_state::none, verdict::connected},
        {"HTTP/1.1 200 OK\r\nVia: x", auth_state::basic, verdict::connected},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic realm=\"x\"", auth_state::none, verdict::want_basic},
        {"HTTP/1.1 407 Auth\r\nproxy-authenticate: bAsIc realm=\"x\"", auth_state::none, verdict::want_basic},
        {"HTTP/1.1 407 Auth\r\nX: y\r\nProxy-Authenticate: NTLM", auth_state::none, verdict::want_ntlm},
        // Only the first Proxy-Authenticate header counts.
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM",
         auth_state::none, verdict::no_auth_scheme},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: Basic",
         auth_state::none, verdict::want_ntlm},
        {"HTTP/1.1 407 Auth\r\nServer: squid", auth_state::none, verdict::no_auth_scheme},
        // Exactly one blank after the colon.
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate:Basic", auth_state::none, verdict::no_auth_scheme},
        // The status line itself is no header.
        {"HTTP/1.1 407 Proxy-Authenticate: Basic", auth_state::none, verdict::no_auth_scheme},
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Basic", auth_state::basic, verdict::denied},
        {"HTTP/1.1 403 Forbidden", auth_state::none, verdict::other_status},
        {"HTTP/1.0 502 Bad Gateway", auth_state::basic, verdict::other_status},
        {"HTTP/1.1 20", auth_state::none, verdict::other_status},
        {"HTTP/2 200", auth_state::none, verdict::no_http_version},
        {"SSH-2.0-OpenSSH", auth_state::none, verdict::no_http_version},
        {"", auth_state::none, verdict::no_http_version},
    };
    for (const auto &c : cases) {
        // The head is printed with any failure, so a broken row can be found in the table.
        SCOPED_TRACE(c.head);
        EXPECT_EQ(proxy::judge_answer(c.head, c.state), c.expect);
    }
}

TEST(ProxyRequest, AuthorityBracketsIpv6AndRefusesLineBreaks)
{
    EXPECT_EQ(proxy::connect_authority("vpn.example.com", "443"), "vpn.example.com:443");
    EXPECT_EQ(proxy::connect_authority("10.0.0.1", "10443"), "10.0.0.1:10443");
    // A host with a colon is taken as an IPv6 literal and bracketed, and one already bracketed is
    // not bracketed twice.
    EXPECT_EQ(proxy::connect_authority("2001:db8::1", "443"), "[2001:db8::1]:443");
    EXPECT_EQ(proxy::connect_authority("[2001:db8::1]", "443"), "[2001:db8::1]:443");
    EXPECT_EQ(proxy::host_header_value("::1"), "[::1]");
    // A CR or LF in either host or port gives an empty result instead of an authority that could
    // split the request.
    EXPECT_FALSE(proxy::connect_authority("gw\r\nX-Injected: 1", "443"));
    EXPECT_FALSE(proxy::connect_authority("gw\n", "443"));
    EXPECT_FALSE(proxy::connect_authority("gw", "443\r"));
}

TEST(ProxyRequest, PlainAndBasicRequestsByteForByte)
{
    // With no credentials there is no Proxy-Authorization line. The second argument is already
    // encoded and is inserted verbatim, ahead of the other headers.
    EXPECT_EQ(proxy::connect_request("gw:443", {}),
              "CONNECT gw:443 HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (Mac OS X)\r\n"
              "X-Firewall-Tag: quorvane-sslvpn\r\n\r\n");
    EXPECT_EQ(proxy::connect_request("gw:443", "dTpw"),
              "CONNECT gw:443 HTTP/1.0\r\nProxy-Authorization: Basic dTpw\r\n"
              "User-Agent: Mozilla/5.0 (Mac OS X)\r\nX-Firewall-Tag: quorvane-sslvpn\r\n\r\n");
}

TEST(ProxyRequest, LogCopyHidesCredentialsButKeepsTheirLength)
{
    // The mask keeps the scheme word and replaces only the token after it with its length; here
    // the token is 16 characters.
    std::string masked = proxy::masked_for_log(
        "CONNECT gw:443 HTTP/1.0\r\nProxy-Authorization: Basic c2VjcmV0OnRleHQ=\r\nUser-Agent: a\r\n\r\n");
    EXPECT_EQ(masked, "CONNECT gw:443 HTTP/1.0\r\nProxy-Authorization: Basic <16 characters hidden>\r\n"
                      "User-Agent: a\r\n\r\n");
    // The header name matches without regard to case and without the Proxy- prefix.
    EXPECT_EQ(proxy::masked_for_log("GET / HTTP/1.0\r\nauthorization: NTLM TlRMTQ==\r\n\r\n"),
              "GET / HTTP/1.0\r\nauthorization: NTLM <8 characters hidden>\r\n\r\n");
}

// -- scripted peers -------------------------------------------------------------

TEST_F(ProxyTest, LineBreakInGatewayHostNeverReachesTheProxy)
{
    // The peer would accept the request if one came, so zero connections shows the bad host or
    // port is refused before any socket is opened.
    tcp_peer peer({{"HTTP/1.0 200 OK\r\n\r\n"}});
    ASSERT_TRUE(peer.listening());
    EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr,
                          "gw\r\nX-Injected: yes", "443"),
              -1);
    EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr, "gw", "443\n"), -1);
    // Gives the peer thread time to accept a connection that should not exist.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(peer.connections(), 0);
}

TEST_F(ProxyTest, BasicRetryOnNewConnectionWithExactRequests)
{
    // The 407 step uses the default close, so the credentials can only be sent on a second
    // connection.
    tcp_peer peer({
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"r\"\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"HTTP/1.1 200 Connection established\r\n\r\n", tcp_peer::then::keep_open},
    });
    ASSERT_TRUE(peer.listening());
    // The password contains a colon; only the first colon in "bob:s3cr:et" separates user and
    // password when the credentials are joined, and "::1" checks bracketing on the wire.
    unique_fd fd(proxy_begin("127.0.0.1", peer.port_text().c_str(), "bob", "s3cr:et", "::1", "10443"));
    expect_tunnel_echoes(fd.get());
    EXPECT_EQ(peer.connections(), 2);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0], "CONNECT [::1]:10443 HTTP/1.0\r\nUser-Agent: Mozilla/5.0 (Mac OS X)\r\n"
                       "X-Firewall-Tag: quorvane-sslvpn\r\n\r\n");
    EXPECT_EQ(reqs[1], "CONNECT [::1]:10443 HTTP/1.0\r\nProxy-Authorization: Basic " + b64("bob:s3cr:et") +
                           "\r\nUser-Agent: Mozilla/5.0 (Mac OS X)\r\nX-Firewall-Tag: quorvane-sslvpn\r\n\r\n");
    std::string text = log();
    EXPECT_NE(text.find("proxy want 'Basic' authentification"), std::string::npos);
    // The encoded credentials must not appear anywhere in the log, masked or not.
    EXPECT_EQ(text.find(b64("bob:s3cr:et")), std::string::npos) << text;
}

TEST_F(ProxyTest, OnlyTheFirstProxyAuthenticateHeaderCounts)
{
    tcp_peer peer({{"HTTP/1.1 407 Auth\r\nProxy-Authenticate: Negotiate\r\n"
                    "Proxy-Authenticate: NTLM\r\n\r\n"}});
    ASSERT_TRUE(peer.listening());
    // Negotiate comes first and is not handled, so the later NTLM header is ignored and no second
    // connection is made.
    EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), "u", "p", "gw", "443"), -1);
    EXPECT_NE(log().find("No valid proxy auth scheme"), std::string::npos);
    EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ProxyTest, AnswerFailures)
{
    struct {
        const char *answer;
        // -2 marks a well-formed HTTP answer with a non-success status; the other failures give
        // -1.
        int result;
        const char *logged;
    } cases[] = {
        {"SSH-2.0-OpenSSH_9.2\r\n\r\n", -1, "proxy_hook -> no HTTP version"},
        {"HTTP/1.1 200 OK\r\n", -1, "proxy_hook -> read_timeout"}, // ends before the blank line
        {"HTTP/1.1 502 Bad Gateway\r\n\r\n", -2, "Error in proxy answer"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        tcp_peer peer({{c.answer}});
        ASSERT_TRUE(peer.listening());
        EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr, "gw", "443"),
                  c.result);
        EXPECT_NE(log().find(c.logged), std::string::npos);
    }
}

TEST_F(ProxyTest, HeadWithoutBlankLineWithinBufferIsRefused)
{
    // About 20000 bytes with no blank line, and the connection stays open, so the refusal has to
    // come from the client's buffer filling, not from an end of stream.
    std::string endless = "HTTP/1.1 200 OK\r\n" + std::string(20000, 'x');
    tcp_peer peer({{endless, tcp_peer::then::keep_open}});
    ASSERT_TRUE(peer.listening());
    EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr, "gw", "443"), -1);
    EXPECT_NE(log().find("proxy_hook -> no cariage return"), std::string::npos);
}

TEST_F(ProxyTest, StalledProxyTimesOut)
{
    tcp_peer peer({{"", tcp_peer::then::stall}});
    ASSERT_TRUE(peer.listening());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), nullptr, nullptr, "gw", "443"), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // The stall never ends by itself, so the client's own timeout must cut it off, somewhere
    // between 9 and 30 seconds.
    EXPECT_GE(waited, std::chrono::seconds(9));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_NE(log().find("proxy timeout"), std::string::npos);
}

// The NTLM path: the first 407 names NTLM, then the handshake runs on a new
// connection. The challenge answer carries a body that must be drained by
// its decimal length, or the final answer would be read out of it.
TEST_F(ProxyTest, NtlmHandshakeDrainsChallengeBodyByDecimalLength)
{
    const std::string body(100, 'b'); // "0100" read as octal would be 64
    // Three steps over two connections: the first 407 closes connection one; on connection two the
    // challenge, with its body, and then the 200 share one socket that then carries the tunnel.
    tcp_peer peer({
        {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nConnection: close\r\n\r\n"},
        {"HTTP/1.1 407 Auth\r\nContent-Length: 0100\r\nProxy-Authenticate: NTLM " + challenge_b64(0x8201) +
             "\r\n\r\n" + body,
         tcp_peer::then::keep_open},
        {"HTTP/1.1 200 Connection established\r\n\r\n", tcp_peer::then::keep_open},
    });
    ASSERT_TRUE(peer.listening());
    unique_fd fd(proxy_begin("127.0.0.1", peer.port_text().c_str(), "CORP\\alice", "Password", "gw", "443"));
    expect_tunnel_echoes(fd.get());

    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (std::size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(reqs[i]);
        // Both NTLM requests put Keep-Alive and Host ahead of the authorization, since the
        // handshake must stay on one connection.
        EXPECT_TRUE(reqs[i].starts_with("CONNECT gw:443 HTTP/1.0\r\nConnection: Keep-Alive\r\nHost: gw\r\n"
                                        "Proxy-Authorization: NTLM "));
        EXPECT_TRUE(reqs[i].ends_with("\r\nUser-Agent: Mozilla/5.0 (Mac OS X)\r\n\r\n"));
        EXPECT_EQ(reqs[i].find("X-Firewall-Tag"), std::string::npos);
    }
    // The tag is sent only in the first, plain request.
    EXPECT_NE(reqs[0].find("X-Firewall-Tag: quorvane-sslvpn"), std::string::npos);
    // The log shows the handshake but none of the messages.
    std::string text = log();
    EXPECT_NE(text.find("Proxy-Authorization: NTLM <"), std::string::npos);
    for (std::size_t i = 1; i < 3; ++i) {
        // Cuts out the base64 message between "NTLM " and the end of its line, so the log can be
        // searched for it.
        auto at = reqs[i].find("NTLM ") + 5;
        std::string message = reqs[i].substr(at, reqs[i].find("\r\n", at) - at);
        EXPECT_EQ(text.find(message), std::string::npos);
    }
}

// Each malformed challenge must stop the handshake before a third request; the third step is there
// so that a client sending one would get an answer.
TEST_F(ProxyTest, NtlmChallengeRefusals)
{
    struct {
        std::string challenge;
        const char *logged;
    } cases[] = {
        {challenge_b64(0x0201, 31), "Short NTLM challenge"},
        {b64("NTLMSSX" + std::string(33, '\0')), "Bad NTLM challenge"},
        {"", "No valid NTLM challenge"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        // An empty challenge gives a bare NTLM header with no token.
        std::string header = c.challenge.empty() ? "Proxy-Authenticate: NTLM\r\n"
                                                 : "Proxy-Authenticate: NTLM " + c.challenge + "\r\n";
        tcp_peer peer({
            {"HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n"},
            {"HTTP/1.1 407 Auth\r\n" + header + "\r\n", tcp_peer::then::keep_open},
            {"HTTP/1.1 200 Connection established\r\n\r\n", tcp_peer::then::keep_open},
        });
        ASSERT_TRUE(peer.listening());
        EXPECT_EQ(proxy_begin("127.0.0.1", peer.port_text().c_str(), "alice", "pw", "gw", "443"), -1);
        EXPECT_NE(log().find(c.logged), std::string::npos);
        EXPECT_EQ(peer.requests().size(), 2u); // no authenticate message went out
    }
}

// -- a real squid -----------------------------------------------------------------

#define START_SQUID(var, ...)                                                                      \
    squid_proxy var(__VA_ARGS__);                                                                  \
    ASSERT_TRUE(var.running()) << var.failure()

TEST_F(ProxyTest, SquidWithoutAuthenticationCarriesBytesEndToEnd)
{
    START_SQUID(squid, squid_proxy::auth::none);
    tcp_peer echo;
    ASSERT_TRUE(echo.listening());
    // Credentials are passed, but squid never asks for them, so no Proxy-Authorization line may
    // reach the log.
    unique_fd fd(proxy_begin("127.0.0.1", squid.port_text().c_str(), "u", "never-sent", "127.0.0.1",
                             echo.port_text().c_str()));
    expect_tunnel_echoes(fd.get());
    std::string text = log();
    EXPECT_NE(text.find("Proxy connection successful"), std::string::npos);
    EXPECT_EQ(text.find("Proxy-Authorization"), std::string::npos);
}

TEST_F(ProxyTest, SquidReachesAnIpv6Gateway)
{
    // The echo server is made first so that the test skips before starting squid on a host without
    // IPv6 loopback.
    tcp_peer echo({}, AF_INET6);
    if (!echo.listening())
        GTEST_SKIP() << "no IPv6 loopback here";
    START_SQUID(squid, squid_proxy::auth::none);
    unique_fd fd(proxy_begin("127.0.0.1", squid.port_text().c_str(), nullptr, nullptr, "::1",
                             echo.port_text().c_str()));
    expect_tunnel_echoes(fd.get());
}

TEST_F(ProxyTest, SquidBasicAccepted)
{
    START_SQUID(squid, squid_proxy::auth::basic, "bob", "Open Sesame!");
    tcp_peer echo;
    ASSERT_TRUE(echo.listening());
    unique_fd fd(proxy_begin("127.0.0.1", squid.port_text().c_str(), "bob", "Open Sesame!", "127.0.0.1",
                             echo.port_text().c_str()));
    expect_tunnel_echoes(fd.get());
    std::string text = log();
    EXPECT_NE(text.find("proxy want 'Basic' authentification"), std::string::npos);
    // "bob:Open Sesame!" is 16 bytes, which encodes to 24 base64 characters, so the mask reports
    // 24.
    EXPECT_NE(text.find("Proxy-Authorization: Basic <24 characters hidden>"), std::string::npos) << text;
    EXPECT_EQ(text.find("Open Sesame!"), std::string::npos);
    EXPECT_EQ(text.find(b64("bob:Open Sesame!")), std::string::npos);
}

TEST_F(ProxyTest, SquidBasicRefusedEndsWithoutThirdAttempt)
{
    START_SQUID(squid, squid_proxy::auth::basic, "bob", "right");
    tcp_peer echo;
    ASSERT_TRUE(echo.listening());
    EXPECT_EQ(proxy_begin("127.0.0.1", squid.port_text().c_str(), "bob", "wrong", "127.0.0.1",
                          echo.port_text().c_str()),
              -1);
    EXPECT_NE(log().find("Proxy denies authorization"), std::string::npos);
    // A refused tunnel never reaches the echo server.
    EXPECT_EQ(echo.connections(), 0);
}

TEST_F(ProxyTest, SquidForbiddenPortGivesMinusTwo)
{
    START_SQUID(squid, squid_proxy::auth::none);
    // The test expects squid to refuse CONNECT to port 25 with 403, which proxy_begin reports as
    // -2.
    EXPECT_EQ(proxy_begin("127.0.0.1", squid.port_text().c_str(), nullptr, nullptr, "127.0.0.1", "25"), -2);
    std::string text = log();
    EXPECT_NE(text.find("403"), std::string::npos);
    EXPECT_NE(text.find("Error in proxy answer"), std::string::npos);
}

TEST_F(ProxyTest, SquidNtlmHandshake)
{
    START_SQUID(squid, squid_proxy::auth::ntlm);
    tcp_peer echo;
    ASSERT_TRUE(echo.listening());
    unique_fd fd(proxy_begin("127.0.0.1", squid.port_text().c_str(), "CORP\\alice", "Hidden-Pw", "127.0.0.1",
                             echo.port_text().c_str()));
    expect_tunnel_echoes(fd.get());
    // The tunnel is closed and squid stopped before the access log is read, since the tunnel's
    // entry is only expected once it has ended.
    fd.reset();
    std::string text = log();
    EXPECT_NE(text.find("proxy want 'NTLM' authentification"), std::string::npos);
    EXPECT_EQ(text.find("Hidden-Pw"), std::string::npos);
    // squid logs the tunnel with the user the helper read out of our
    // authenticate message.
    squid.stop();
    std::string access = squid.access_log();
    // Only the user part after the domain is checked for.
    EXPECT_NE(access.find("alice"), std::string::npos) << access;
}

TEST_F(ProxyTest, UnreachableProxyFails)
{
    // A bound socket that does not listen refuses connections to its port.
    unique_fd bound(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose; the socket stays bound until the test ends, so no other
    // listener can take the port meanwhile.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    std::string port = std::to_string(ntohs(a.sin_port));
    // The refused TCP connect itself gives -1.
    EXPECT_EQ(proxy_begin("127.0.0.1", port.c_str(), nullptr, nullptr, "gw", "443"), -1);
}

} // namespace
