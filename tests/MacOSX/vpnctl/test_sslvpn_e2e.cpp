// Whole SSL-VPN connections: sslvpn_connect logs in to the test gateway with
// a user and password, answers the gateway's questions through the callback
// from another thread, and hands the session to the VPN control daemon
// stand-in; failures reach the callback with their errcode, and a stop
// during the login ends it promptly.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/gmsg.h"
#include "common/log.h"
#include "support/mac_root.h"
#include "support/squid_proxy.h"
#include "support/test_gateway.h"
#include "vpn/vpnctl/libsslvpn.h"
#include "vpnctrld.h"

using hvc::test::MacRoot;
using hvc::test::TestGateway;
using hvc::test::VpnCtrld;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

struct seen_msg {
    uint32_t type;
    int errcode;
    std::string text;
};

// The caller's side: records every callback message and answers the
// questions from a thread of its own after the callback has returned. A
// question type without an entry in `answers` is never answered.
class Caller {
public:
    std::map<uint32_t, std::string> answers;

    ~Caller()
    {
        for (auto &t : answering_)
            t.join();
    }

    static void callback(sslvpn_conn_t *conn, gmsg_t *msg, void *user)
    {
        auto *self = static_cast<Caller *>(user);
        const char *text = gmsg_get_str(msg, "msg");
        std::lock_guard lock(self->m_);
        self->msgs_.push_back({msg->msg_type, gmsg_get_int(msg, "errcode"), text ? text : ""});
        self->cv_.notify_all();
        auto it = self->answers.find(msg->msg_type);
        if (it == self->answers.end())
            return;
        self->answering_.emplace_back([conn, type = msg->msg_type, a = it->second] {
            std::this_thread::sleep_for(20ms);
            switch (type) {
            case VPN_SERVER_MSG_TOKEN_REQUEST: sslvpn_send_token(conn, a.c_str()); break;
            case VPN_SERVER_MSG_NEW_PASSWORD: sslvpn_send_new_password_answer(conn, a.c_str()); break;
            case VPN_SERVER_MSG_INVALID_CERT: sslvpn_send_invalid_peer_cert_answer(conn, std::stoi(a)); break;
            case VPN_SERVER_MSG_LIMITED_USER: sslvpn_send_limited_user_answer(conn, std::stoi(a)); break;
            default: break;
            }
        });
    }

    // Waits until a message of `type` has arrived; a stop reported
    // instead ends the wait early (false).
    bool wait_type(uint32_t type, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock lock(m_);
        cv_.wait_for(lock, limit, [&] {
            for (const auto &s : msgs_)
                if (s.type == type || s.type == VPN_SERVER_MSG_DISCONNECTED)
                    return true;
            return false;
        });
        for (const auto &s : msgs_)
            if (s.type == type)
                return true;
        return false;
    }

    std::vector<seen_msg> msgs()
    {
        std::lock_guard lock(m_);
        return msgs_;
    }

    std::vector<uint32_t> types()
    {
        std::vector<uint32_t> out;
        for (const auto &s : msgs())
            out.push_back(s.type);
        return out;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<seen_msg> msgs_;
    std::vector<std::thread> answering_;
};

// Stops a connection that a failed assertion left running, before the
// caller it calls back goes away (declare it after the Caller).
class Stopper {
public:
    explicit Stopper(sslvpn_conn_t *&conn) : conn_(conn) {}
    ~Stopper()
    {
        if (conn_ != nullptr)
            sslvpn_disconnect(conn_);
    }
    Stopper(const Stopper &) = delete;
    Stopper &operator=(const Stopper &) = delete;

private:
    sslvpn_conn_t *&conn_;
};

struct gmsg_deleter {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using gmsg_ptr = std::unique_ptr<gmsg_t, gmsg_deleter>;

gmsg_ptr parse(const std::string &frame)
{
    return gmsg_ptr(gmsg_parse_buffer(frame.data(), static_cast<int>(frame.size())));
}

std::string str(const gmsg_ptr &m, const char *name)
{
    const char *v = gmsg_get_str(m.get(), name);
    return v ? v : "(absent)";
}

std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// A connection of the test's own to a loopback port, beside the library's.
class OwnConnection {
public:
    explicit OwnConnection(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~OwnConnection()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OwnConnection(const OwnConnection &) = delete;
    OwnConnection &operator=(const OwnConnection &) = delete;

    bool connected() const { return connected_; }
    // Nobody shut it down: there is no end of stream to read, only nothing yet.
    bool still_open() const
    {
        char c;
        const ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class SslvpnE2E : public ::testing::Test {
protected:
    MacRoot root;

    void SetUp() override { sslvpn_errno = 0; }

    void TearDown() override
    {
        // Every test stops its connection; one left current would answer
        // the next test's questions.
        EXPECT_EQ(cur_connection, nullptr);
    }

    // The test CA among the system's anchors: the gateway's certificate is trusted.
    void trust_test_ca() const
    {
        root.write("/System/Library/Keychains/SystemRootCertificates.keychain", read_text(TestGateway::ca_path()));
    }

    static std::unique_ptr<sslvpn_conn_config_t> config_for(const TestGateway &gw, int cert_check_mode)
    {
        auto c = std::make_unique<sslvpn_conn_config_t>();
        std::memset(c.get(), 0, sizeof *c);
        std::strcpy(c->server, "localhost");
        c->port = gw.port();
        std::strcpy(c->user, "demo");
        std::strcpy(c->password, "demo-pass");
        std::strcpy(c->vpnname, "e2e");
        c->cert_check_mode = cert_check_mode;
        return c;
    }

    static std::string log_text() { return read_text(hvcc_get_log_file()); }
};

// The record's choice of no certificate check at all.
constexpr int kSkip = SSLVPN_CERT_CHECK_SKIP;

// What a case sets up: the gateway's options, whether its CA is an anchor,
// the record's certificate check mode and the caller's answers.
struct gateway_setup {
    const char *name;
    std::vector<std::string> args;
    bool trusted;
    int mode;
    std::map<uint32_t, std::string> answers;
};

// The gateway options that make it present one of the test certificates.
std::vector<std::string> certificate(const std::string &name)
{
    return {"--cert", TestGateway::cert_dir() + "/" + name + ".pem", "--key", TestGateway::cert_dir() + "/" + name + ".key"};
}

std::ostream &operator<<(std::ostream &os, const gateway_setup &c)
{
    return os << c.name;
}

template <class Case>
class SslvpnCase : public SslvpnE2E, public ::testing::WithParamInterface<Case> {
protected:
    Caller caller;
    std::unique_ptr<TestGateway> gw;
    std::unique_ptr<VpnCtrld> daemon;
    std::unique_ptr<sslvpn_conn_config_t> cfg;

    // The case's gateway (with `extra` options), the daemon with `script`,
    // the record and the answers.
    void start(const std::vector<std::string> &extra, const std::string &script)
    {
        const Case &k = this->GetParam();
        if (k.trusted)
            trust_test_ca();
        std::vector<std::string> args = k.args;
        args.insert(args.end(), extra.begin(), extra.end());
        gw = std::make_unique<TestGateway>(args);
        daemon = std::make_unique<VpnCtrld>(root, script);
        cfg = config_for(*gw, k.mode);
        caller.answers = k.answers;
    }
};

// --- logins that hand the session to the daemon ---------------------------------

struct login_case : gateway_setup {
    std::vector<uint32_t> questions; // in the order asked
    std::string last_post_part;      // in the last login post
    int exclusive;
};

class SslvpnLogin : public SslvpnCase<login_case> {};

TEST_P(SslvpnLogin, SessionReachesTheDaemonAndIsLoggedOutAtTheStop)
{
    const login_case &k = GetParam();
    const std::string cookie = std::string("E2E-") + k.name;
    const std::string tunnel_text = std::string("split-") + k.name;
    start({"--cookie", cookie, "--tunnel-text", tunnel_text, "--exclusive", std::to_string(k.exclusive)},
          "on 1:1 gmsg 2 state=up\n");

    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(caller.wait_type(VPN_SERVER_MSG_CONNECTED)) << log_text() << gw->log();

    std::vector<uint32_t> want = {VPN_SERVER_MSG_CONNECTING};
    want.insert(want.end(), k.questions.begin(), k.questions.end());
    want.push_back(VPN_SERVER_MSG_CONNECTED);
    EXPECT_EQ(caller.types(), want);
    for (const auto &m : caller.msgs()) {
        if (m.type == VPN_SERVER_MSG_TOKEN_REQUEST || m.type == VPN_SERVER_MSG_NEW_PASSWORD) {
            EXPECT_FALSE(m.text.empty()) << "a question without its prompt";
        }
    }
    if (!k.last_post_part.empty()) {
        auto posts = gw->requests("/remote/logincheck");
        ASSERT_FALSE(posts.empty());
        EXPECT_NE(posts.back().body.find(k.last_post_part), std::string::npos) << posts.back().body;
    }

    // The connect request carries the session the login found.
    auto msgs = daemon->wait_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    gmsg_ptr req = parse(msgs[0]);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->msg_type, static_cast<uint32_t>(VPNCTL_SSLVPN_CONNECT));
    EXPECT_EQ(str(req, "cookie"), cookie);
    EXPECT_EQ(str(req, "server"), "127.0.0.1");
    EXPECT_EQ(str(req, "ori_server"), "localhost");
    EXPECT_EQ(gmsg_get_int(req.get(), "port"), gw->port());
    EXPECT_EQ(str(req, "split_tunnel"), tunnel_text);
    EXPECT_EQ(str(req, "exlrt_enabled"), k.exclusive ? "1" : "(absent)");
    EXPECT_EQ(str(req, "user"), "demo");
    EXPECT_EQ(str(req, "vpnname"), "e2e");
    // The login's connections went to the resolved address.
    for (const auto &r : gw->requests()) {
        EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(gw->port())) << r.path;
    }

    // The stop tells the daemon and ends the gateway session in the background.
    EXPECT_TRUE(gw->requests("/remote/logout").empty());
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_TRUE(gw->wait_for_log("cookie=" + cookie + " session=known", 5s)) << gw->log();
    msgs = daemon->wait_messages(2);
    ASSERT_EQ(msgs.size(), 2u);
    gmsg_ptr bye = parse(msgs[1]);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->msg_type, static_cast<uint32_t>(VPNCTL_SSLVPN_DISCONNECT));
    EXPECT_EQ(conn->socket, -1);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SslvpnLogin,
    ::testing::Values(
        login_case{{"plain", {}, false, kSkip, {}}, {}, "username=demo&credential=demo-pass", 1},
        // The login reaches the gateway at its resolved address; the
        // certificate is checked against the name the user gave, which is
        // all that this certificate names.
        login_case{{"name_only_certificate_checked", certificate("name-only"), true, 2, {}}, {}, "", 0},
        login_case{{"trusted_certificate_checked", {}, true, 2, {}}, {}, "", 0},
        login_case{{"token",
                   {"--scenario", "token", "--token", "654321"},
                   false, kSkip, {{VPN_SERVER_MSG_TOKEN_REQUEST, "654321"}}}, {VPN_SERVER_MSG_TOKEN_REQUEST},
                   "&code=654321", 0},
        login_case{{"new_pin",
                   {"--scenario", "new-pin"},
                   false, kSkip, {{VPN_SERVER_MSG_TOKEN_REQUEST, "4321"}}}, {VPN_SERVER_MSG_TOKEN_REQUEST},
                   "&credential=4321", 1},
        login_case{{"password_change",
                   {"--scenario", "password-change"},
                   false, kSkip, {{VPN_SERVER_MSG_NEW_PASSWORD, "new-secret"}}}, {VPN_SERVER_MSG_NEW_PASSWORD},
                   "&credential2=new-secret", 0},
        login_case{{"certificate_accepted", {}, false, 1, {{VPN_SERVER_MSG_INVALID_CERT, "1"}}},
                   {VPN_SERVER_MSG_INVALID_CERT}, "", 1},
        // A zero-filled record never chose a mode: it warns, never accepts silently.
        login_case{{"mode_never_chosen_asks", {}, false, 0, {{VPN_SERVER_MSG_INVALID_CERT, "1"}}},
                   {VPN_SERVER_MSG_INVALID_CERT}, "", 0},
        login_case{{"certificate_accepted_then_token",
                   {"--scenario", "token"},
                   false, 1,
                   {{VPN_SERVER_MSG_INVALID_CERT, "1"}, {VPN_SERVER_MSG_TOKEN_REQUEST, "123456"}}},
                   {VPN_SERVER_MSG_INVALID_CERT, VPN_SERVER_MSG_TOKEN_REQUEST}, "&code=123456", 0},
        login_case{{"limited_user_accepted", {"--scenario", "limit-user"}, false, kSkip,
                    {{VPN_SERVER_MSG_LIMITED_USER, "1"}}},
                   {VPN_SERVER_MSG_LIMITED_USER}, "", 1}),
    [](const auto &info) { return std::string(info.param.name); });

// --- logins that fail --------------------------------------------------------------

struct failure_case : gateway_setup {
    std::vector<uint32_t> questions;
    int errcode;
    bool login_logs_out; // the login had a cookie and ended the session itself
};

class SslvpnLoginFailure : public SslvpnCase<failure_case> {};

TEST_P(SslvpnLoginFailure, ReportedWithItsCodeAndNothingReachesTheDaemon)
{
    const failure_case &k = GetParam();
    start({}, "");
    // A code left over from an earlier login must not stand for this one.
    sslvpn_errno = -126;

    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(caller.wait_type(VPN_SERVER_MSG_DISCONNECTED)) << log_text();
    std::this_thread::sleep_for(200ms);

    auto msgs = caller.msgs();
    std::vector<uint32_t> want = {VPN_SERVER_MSG_CONNECTING};
    want.insert(want.end(), k.questions.begin(), k.questions.end());
    want.push_back(VPN_SERVER_MSG_DISCONNECTED);
    EXPECT_EQ(caller.types(), want);
    EXPECT_EQ(msgs.back().errcode, k.errcode);
    EXPECT_NE(log_text().find("Failed to login to pellarock : " + std::to_string(k.errcode)), std::string::npos)
        << log_text();
    EXPECT_TRUE(daemon->messages().empty());
    EXPECT_EQ(conn->stopping, 0);
    EXPECT_EQ(cur_connection, conn);
    EXPECT_EQ(gw->requests("/remote/logout").size(), k.login_logs_out ? 1u : 0u);

    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gw->requests("/remote/logout").size(), k.login_logs_out ? 1u : 0u) << "a second logout";
    EXPECT_TRUE(daemon->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SslvpnLoginFailure,
    ::testing::Values(
        failure_case{{"refused_login", {"--password", "other"}, false, kSkip, {}}, {}, -112, false},
        failure_case{{"wrong_token",
                     {"--scenario", "token"},
                     false, kSkip, {{VPN_SERVER_MSG_TOKEN_REQUEST, "999999"}}}, {VPN_SERVER_MSG_TOKEN_REQUEST}, -112,
                     false},
        failure_case{{"too_many_attempts", {"--scenario", "too-many-attempts"}, false, kSkip, {}}, {}, -117, false},
        failure_case{{"no_tunnel_text", {"--scenario", "no-text6"}, false, kSkip, {}}, {}, -118, true},
        failure_case{{"certificate_declined", {}, false, 1, {{VPN_SERVER_MSG_INVALID_CERT, "0"}}},
                     {VPN_SERVER_MSG_INVALID_CERT}, -119, false},
        failure_case{{"certificate_refused_unasked", {}, false, 2, {}}, {}, -119, false},
        // Trusted, but it names only the address that the user's name resolves to.
        failure_case{{"address_only_certificate_refused_for_a_name", certificate("ip-only"), true, 2, {}}, {}, -119,
                     false},
        failure_case{{"dropped_login_post", {"--scenario", "drop"}, false, kSkip, {}}, {}, -111, false},
        failure_case{{"dropped_tunnel_page",
                     {"--scenario", "drop", "--fault-path", "/remote/zantisslvpn"},
                     false, kSkip, {}}, {}, -111, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SslvpnE2E, NoGatewayListening)
{
    int port;
    {
        TestGateway gw;
        port = gw.port();
    }
    VpnCtrld daemon(root, "");
    auto cfg = std::make_unique<sslvpn_conn_config_t>();
    std::memset(cfg.get(), 0, sizeof *cfg);
    std::strcpy(cfg->server, "127.0.0.1");
    cfg->port = port;
    std::strcpy(cfg->user, "demo");
    Caller caller;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(caller.wait_type(VPN_SERVER_MSG_DISCONNECTED));
    EXPECT_EQ(caller.types(), (std::vector<uint32_t>{VPN_SERVER_MSG_CONNECTING, VPN_SERVER_MSG_DISCONNECTED}));
    EXPECT_EQ(caller.msgs().back().errcode, -111);
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_TRUE(daemon.messages().empty());
}

// A newer connection replaces the process's login record; stopping the older
// one ends the older session only and leaves the newer one running.
TEST_F(SslvpnE2E, EachStopEndsItsOwnSession)
{
    TestGateway gw;
    VpnCtrld daemon(root, "on 1:1 gmsg 2\n");
    auto cfg = config_for(gw, kSkip);
    Caller first_caller, second_caller;
    sslvpn_conn_t *first = sslvpn_connect(cfg.get(), Caller::callback, &first_caller);
    Stopper first_stopper(first);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first_caller.wait_type(VPN_SERVER_MSG_CONNECTED)) << log_text();
    sslvpn_conn_t *second = sslvpn_connect(cfg.get(), Caller::callback, &second_caller);
    Stopper second_stopper(second);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second_caller.wait_type(VPN_SERVER_MSG_CONNECTED)) << log_text();

    auto msgs = daemon.wait_messages(2);
    ASSERT_EQ(msgs.size(), 2u);
    const std::string first_cookie = str(parse(msgs[0]), "cookie");
    const std::string second_cookie = str(parse(msgs[1]), "cookie");
    ASSERT_NE(first_cookie, second_cookie);

    EXPECT_EQ(sslvpn_disconnect(first), 0);
    EXPECT_TRUE(gw.wait_for_log("cookie=" + first_cookie + " session=known", 5s)) << gw.log();
    EXPECT_EQ(cur_connection, second);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(gw.log().find("cookie=" + second_cookie + " session="), std::string::npos)
        << "the newer session was ended";

    EXPECT_EQ(sslvpn_disconnect(second), 0);
    EXPECT_TRUE(gw.wait_for_log("cookie=" + second_cookie + " session=known", 5s)) << gw.log();
}

// --- the limited-user question -------------------------------------------------

TEST_F(SslvpnE2E, LimitedUserDeclinedLeavesTheLogoutToTheStop)
{
    TestGateway gw({"--scenario", "limit-user", "--cookie", "LIMITED"});
    VpnCtrld daemon(root, "on 1:1 gmsg 2\n");
    auto cfg = config_for(gw, kSkip);
    Caller caller;
    caller.answers = {{VPN_SERVER_MSG_LIMITED_USER, "0"}};
    sslvpn_errno = -119; // not this login's
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(caller.wait_type(VPN_SERVER_MSG_DISCONNECTED)) << log_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(caller.types(), (std::vector<uint32_t>{VPN_SERVER_MSG_CONNECTING, VPN_SERVER_MSG_LIMITED_USER,
                                                     VPN_SERVER_MSG_DISCONNECTED}));
    // Giving up is the user's choice, not a fault of the gateway.
    EXPECT_EQ(caller.msgs().back().errcode, 0);
    EXPECT_TRUE(daemon.messages().empty());
    // The session stays open until the caller stops the connection, which
    // ends it at the gateway.
    EXPECT_TRUE(gw.requests("/remote/logout").empty());
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_TRUE(gw.wait_for_log("cookie=LIMITED session=known", 5s)) << gw.log();
    EXPECT_TRUE(daemon.messages().empty());
}

// --- a stop while the login runs -------------------------------------------------

struct stop_case : gateway_setup {
    std::string gateway_event; // in the gateway's log once the login is held there
    uint32_t question;         // or the question the login waits on (0: none)
    bool session_ended;        // the login had a cookie: its own logout reaches the gateway
};

class SslvpnStopDuringLogin : public SslvpnCase<stop_case> {};

TEST_P(SslvpnStopDuringLogin, EndsPromptlyAndQuietly)
{
    const stop_case &k = GetParam();
    start({}, "");
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    if (k.question)
        ASSERT_TRUE(caller.wait_type(k.question));
    else
        ASSERT_TRUE(gw->wait_for_log(k.gateway_event, 10s)) << gw->log();
    std::this_thread::sleep_for(100ms); // the login is now blocked there
    OwnConnection own(gw->port());
    ASSERT_TRUE(own.connected());

    const auto start = Clock::now();
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    // The stop ends the library's connections to the gateway, not this one.
    EXPECT_TRUE(own.still_open());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 3s) << "the stop waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(conn->stopping, 1);
    EXPECT_EQ(cur_connection, nullptr);

    // A stopped login reports nothing more, asks nothing more and never
    // reaches the daemon->
    std::this_thread::sleep_for(300ms);
    std::vector<uint32_t> want = {VPN_SERVER_MSG_CONNECTING};
    if (k.question)
        want.push_back(k.question);
    EXPECT_EQ(caller.types(), want);
    EXPECT_TRUE(daemon->messages().empty());
    if (k.session_ended) {
        EXPECT_TRUE(gw->wait_for_log("session=known", 5s)) << gw->log();
    } else {
        EXPECT_TRUE(gw->requests("/remote/logout").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Places, SslvpnStopDuringLogin,
    ::testing::Values(
        stop_case{{"stalled_login_post", {"--scenario", "stall"}, false, kSkip, {}}, "name=stall path=/remote/logincheck",
                  0, false},
        // The session cookie is known by then: the stop lets the login end it.
        stop_case{{"stalled_index_body",
                  {"--scenario", "stall-body", "--fault-path", "/remote/index", "--fault-count", "1"},
                  false, kSkip, {}}, "name=stall-body path=/remote/index", 0, true},
        stop_case{{"stalled_handshake", {"--scenario", "stall-handshake"}, false, kSkip, {}}, "name=stall-handshake", 0,
                  false},
        stop_case{{"unanswered_token", {"--scenario", "token"}, false, kSkip, {}}, "", VPN_SERVER_MSG_TOKEN_REQUEST, false},
        stop_case{{"unanswered_certificate", {}, false, 1, {}}, "", VPN_SERVER_MSG_INVALID_CERT, false},
        stop_case{{"unanswered_new_password", {"--scenario", "password-change"}, false, kSkip, {}}, "",
                  VPN_SERVER_MSG_NEW_PASSWORD, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Through a proxy the login's connection goes to the proxy, and a stop ends
// it there.
TEST_F(SslvpnE2E, StopDuringALoginThroughAProxy)
{
    hvc::test::squid_proxy proxy(hvc::test::squid_proxy::auth::none);
    if (!proxy.running())
        GTEST_SKIP() << "squid did not start: " << proxy.failure();
    TestGateway gw({"--scenario", "stall"});
    VpnCtrld daemon(root, "");
    auto cfg = config_for(gw, kSkip);
    std::strcpy(cfg->proxy_server, "localhost");
    cfg->proxy_port = proxy.port();
    Caller caller;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), Caller::callback, &caller);
    Stopper stopper(conn);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(gw.wait_for_log("name=stall path=/remote/logincheck", 10s)) << gw.log();
    std::this_thread::sleep_for(100ms);
    OwnConnection own(proxy.port());
    ASSERT_TRUE(own.connected());
    const auto start = Clock::now();
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_TRUE(own.still_open()) << "the stop ended a connection to the proxy that was not the library's";
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 3s) << "the stop waited "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(caller.types(), std::vector<uint32_t>{VPN_SERVER_MSG_CONNECTING});
    EXPECT_TRUE(daemon.messages().empty());
}

} // namespace
