// The library's gateway login and its two HTTPS clients against the test
// gateway: the CFNetwork client (through sslvpn_login) with the questions
// answered through the connection's callback, and the OpenSSL client.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "support/gateway_cert.h"
#include "support/mac_root.h"
#include "support/squid_proxy.h"
#include "support/test_gateway.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/https_apple.h"
#include "vpn/vpnctl/https_openssl.h"
#include "vpn/vpnctl/sslvpn_login.h"
#include "vpn/vpnctl/sslvpn_records.h"

namespace {

using namespace std::chrono_literals;
using hvc::test::TestGateway;

// Returns the whole file as a string; a file that cannot be opened gives the empty string.
std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// snprintf cuts the value to N-1 bytes and always terminates it: "abcdef" put into a char[4] field
// becomes "abc".
template <size_t N> void put(char (&field)[N], const std::string &value)
{
    snprintf(field, N, "%s", value.c_str());
}

// The caller's side of the questions: a connection record as cur_connection
// whose callback records each question and answers it from another thread.
class Caller {
public:
    // type is the message's msg_type; prompt is its "msg" string, or empty when the message has
    // none.
    struct question {
        uint32_t type;
        std::string prompt;
    };
    // Gives the answer text (token and new-password questions) or number
    // (certificate and limited-user questions) for the n-th question.
    std::function<std::string(const question &, int n)> answer = [](const question &, int) { return ""; };

    // The record is zeroed and given socket -1 before its mutex, condition and callback are set.
    // Making it cur_connection routes the library's questions to on_message, with this Caller as
    // user_data.
    Caller()
    {
        conn_ = std::make_unique<sslvpn_conn_t>();
        memset(conn_.get(), 0, sizeof *conn_);
        conn_->socket = -1;
        pthread_mutex_init(&conn_->mutex, nullptr);
        pthread_cond_init(&conn_->cond, nullptr);
        conn_->callback = &Caller::on_message;
        conn_->user_data = this;
        cur_connection = conn_.get();
    }
    // The answering threads hold the connection pointer, so they are joined before cur_connection
    // is cleared and the record's mutex and condition are destroyed.
    ~Caller()
    {
        for (auto &t : answering_)
            t.join();
        cur_connection = nullptr;
        pthread_cond_destroy(&conn_->cond);
        pthread_mutex_destroy(&conn_->mutex);
    }

    // Returns a copy taken under the lock, since on_message appends to the list.
    std::vector<question> questions() const
    {
        std::lock_guard lock(m_);
        return asked_;
    }

private:
    // The question is recorded and numbered under the lock, and the answer is worked out on the
    // calling thread. A new thread then delivers it, so the callback returns before the reply is
    // sent.
    static void on_message(sslvpn_conn_t *conn, gmsg_t *msg, void *user)
    {
        auto *self = static_cast<Caller *>(user);
        question q{msg->msg_type, gmsg_get_str(msg, "msg") ? gmsg_get_str(msg, "msg") : ""};
        int n;
        {
            std::lock_guard lock(self->m_);
            self->asked_.push_back(q);
            // n is the question's 0-based index: the third question gets 2, which
            // ClockDriftRefusesTheSameCodeTwice relies on.
            n = static_cast<int>(self->asked_.size()) - 1;
        }
        std::string a = self->answer(q, n);
        // Captures by value, since the thread outlives this frame. Token and new-password answers
        // go as text, and certificate and limited-user answers as the number atoi reads, so ""
        // gives 0. Other message types are only recorded.
        self->answering_.emplace_back([conn, q, a] {
            switch (q.type) {
            case VPN_SERVER_MSG_TOKEN_REQUEST: sslvpn_send_token(conn, a.c_str()); break;
            case VPN_SERVER_MSG_NEW_PASSWORD: sslvpn_send_new_password_answer(conn, a.c_str()); break;
            case VPN_SERVER_MSG_INVALID_CERT: sslvpn_send_invalid_peer_cert_answer(conn, atoi(a.c_str())); break;
            case VPN_SERVER_MSG_LIMITED_USER: sslvpn_send_limited_user_answer(conn, atoi(a.c_str())); break;
            default: break;
            }
        });
    }

    std::unique_ptr<sslvpn_conn_t> conn_;
    mutable std::mutex m_;
    std::vector<question> asked_;
    std::vector<std::thread> answering_;
};

class MacLogin : public ::testing::Test {
protected:
    hvc::test::MacRoot root;

    // Level 3 and begin_log(nullptr) put the engine's lines, debug ones included, in the MacRoot's
    // sslvpn.log. sslvpn_errno starts each test at 0. https_apple_forget_accepted runs here as it
    // does before each request in TrustSettingsVouchForTheIssuerInEachMode.
    void SetUp() override
    {
        hvcc_set_log_level(3);
        begin_log(nullptr);
        sslvpn_errno = 0;
        https_apple_forget_accepted();
    }

    // The test CA among the system's anchors, so that the gateway's
    // certificate is trusted.
    void trust_test_ca() { root.write("/System/Library/Keychains/SystemRootCertificates.keychain", read_text(TestGateway::ca_path())); }

    // The user and password are the ones the gateway accepts by default, since the "--password
    // other" case fails with them. The mode defaults to 2, which refuses a certificate that does
    // not verify.
    sslvpn_login_conf_t conf_for(const TestGateway &gw, int mode = 2)
    {
        sslvpn_login_conf_t c{};
        put(c.server, "localhost");
        c.port = gw.port();
        put(c.user, "demo");
        put(c.password, "demo-pass");
        c.cert_check_mode = mode;
        return c;
    }

    std::string log() const { return read_text(root.path(std::string(root.support_dir) + "/Logs/sslvpn.log")); }
};

TEST_F(MacLogin, PlainLoginStoresTheResultsAndLogsOut)
{
    trust_test_ca();
    TestGateway gw({"--tunnel-text", "split-text", "--exclusive", "1"});
    Caller caller;
    sslvpn_login_conf_t c = conf_for(gw);
    // 7 is a value that the gateway's "--exclusive 1" must overwrite.
    c.exclusive_routing = 7;
    ASSERT_EQ(sslvpn_login(&c), 0) << log();
    // A certificate that verifies leaves cert_check_mode at 0.
    EXPECT_EQ(c.cert_check_mode, 0);
    EXPECT_EQ(c.plkversion, 1);
    EXPECT_STREQ(c.tunnel_text, "split-text");
    EXPECT_EQ(c.exclusive_routing, 1);
    ASSERT_NE(c.cookie[0], '\0');
    EXPECT_EQ(std::string(c.cookie_text), "SVPNCOOKIE=" + std::string(c.cookie));
    EXPECT_TRUE(caller.questions().empty());

    // The login GETs /remote/login, POSTs the form once to /remote/logincheck, then fetches
    // /remote/zantisslvpn with the cookie text as its Cookie header.
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, "username=demo&credential=demo-pass&redir=%2Fremote%2Findex&just_logged_in=1");
    EXPECT_EQ(posts[0].header("User-Agent"), APPLE_HTTPS_USER_AGENT);
    auto pages = gw.requests("/remote/zantisslvpn");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].header("Cookie"), c.cookie_text);
    EXPECT_EQ(gw.requests("/remote/login").at(0).path, "/remote/login");

    const std::string text = log();
    EXPECT_EQ(text.find(c.cookie), std::string::npos) << "the cookie reached the log";
    EXPECT_EQ(text.find("demo-pass"), std::string::npos) << "the password reached the log";

    // Logout runs on a copy with mode 2, so c keeps its values. The copy's mode also drops to 0,
    // and the gateway's "session=known" line shows that it recognised the cookie.
    sslvpn_login_conf_t copy = c;
    copy.cert_check_mode = 2;
    EXPECT_EQ(sslvpn_logout(&copy), 0);
    EXPECT_EQ(copy.cert_check_mode, 0);
    EXPECT_TRUE(gw.wait_for_log("session=known", 5s)) << gw.log();
    EXPECT_NE(log().find("sslvpn logout"), std::string::npos);
}

TEST_F(MacLogin, LogoutWithoutACookieSendsNothing)
{
    TestGateway gw;
    // conf_for leaves the cookie empty, so neither this record nor a null one sends a request.
    sslvpn_login_conf_t c = conf_for(gw);
    EXPECT_EQ(sslvpn_logout(&c), 0);
    EXPECT_EQ(sslvpn_logout(nullptr), 0);
    EXPECT_TRUE(gw.requests().empty());
}

TEST_F(MacLogin, RealmGoesIntoTheLoginPathAndTheBody)
{
    trust_test_ca();
    TestGateway gw({"--realm", "staff"});
    Caller caller;
    sslvpn_login_conf_t c = conf_for(gw);
    // The realm goes into the login page's query and into the form, between credential and redir.
    put(c.realm, "staff");
    ASSERT_EQ(sslvpn_login(&c), 0) << log();
    EXPECT_EQ(gw.requests("/remote/login").at(0).path, "/remote/login?realm=staff");
    EXPECT_EQ(gw.requests("/remote/logincheck").at(0).body,
              "username=demo&credential=demo-pass&realm=staff&redir=%2Fremote%2Findex&just_logged_in=1");
}

TEST_F(MacLogin, FailuresGiveTheirCodes)
{
    trust_test_ca();
    // Each row gives the login's result, sslvpn_errno, the number of form posts and whether a
    // logout followed. too-many-attempts is refused before any post; no-text6 posts once and then
    // logs out.
    const struct {
        std::vector<std::string> args;
        int result;
        int error;
        size_t posts;
        bool logout;
    } cases[] = {
        {{"--scenario", "too-many-attempts"}, -4, -117, 0, false},
        {{"--scenario", "no-text6"}, -8, -118, 1, true},
        {{"--scenario", "token-ret1"}, -5, -112, 1, false},
        {{"--password", "other"}, -5, -112, 1, false},
    };
    for (const auto &k : cases) {
        TestGateway gw(k.args);
        Caller caller;
        // Every question gets a code, so the token scenario fails on the gateway's reply rather
        // than on an empty answer.
        caller.answer = [](const Caller::question &, int) { return "123456"; };
        // Reset for each case, since the fixture clears it only once per test.
        sslvpn_errno = 0;
        sslvpn_login_conf_t c = conf_for(gw);
        EXPECT_EQ(sslvpn_login(&c), k.result) << k.args.back();
        EXPECT_EQ(sslvpn_errno, k.error) << k.args.back();
        EXPECT_EQ(gw.requests("/remote/logincheck").size(), k.posts) << k.args.back();
        EXPECT_EQ(gw.requests("/remote/logout").size(), k.logout ? 1u : 0u) << k.args.back();
    }
    EXPECT_EQ(sslvpn_login(nullptr), -1);
}

TEST_F(MacLogin, FollowUpQuestionsGoToTheCaller)
{
    trust_test_ca();
    // Each scenario asks exactly one question. The second post carries the answer, as a code, as
    // the new PIN in credential, or as the new password in both credential fields, and it never
    // repeats the realm.
    const struct {
        const char *scenario;
        uint32_t type;
        std::string prompt_part;
        std::string answer;
        std::string body_part;
    } cases[] = {
        {"token", VPN_SERVER_MSG_TOKEN_REQUEST, "A Drelmicast code is required", "123456", "&code=123456&code2="},
        {"token-email", VPN_SERVER_MSG_TOKEN_REQUEST, "An email message containing a Token Code", "123456", "&code=123456"},
        {"new-pin", VPN_SERVER_MSG_TOKEN_REQUEST, "", "4321", "&credential=4321&redir="},
        {"password-change", VPN_SERVER_MSG_NEW_PASSWORD, "", "new-secret", "&credential=new-secret&credential2=new-secret"},
    };
    for (const auto &k : cases) {
        TestGateway gw({"--scenario", k.scenario});
        Caller caller;
        caller.answer = [&](const Caller::question &, int) { return k.answer; };
        sslvpn_login_conf_t c = conf_for(gw);
        ASSERT_EQ(sslvpn_login(&c), 0) << k.scenario << "\n" << log();
        auto asked = caller.questions();
        ASSERT_EQ(asked.size(), 1u) << k.scenario;
        EXPECT_EQ(asked[0].type, k.type) << k.scenario;
        EXPECT_NE(asked[0].prompt.find(k.prompt_part), std::string::npos) << asked[0].prompt;
        // Whatever the gateway's words, the window says whose question it is.
        EXPECT_TRUE(asked[0].prompt.starts_with("Gateway: ")) << asked[0].prompt;
        EXPECT_GT(asked[0].prompt.size(), std::string_view("Gateway: ").size()) << asked[0].prompt;
        auto posts = gw.requests("/remote/logincheck");
        ASSERT_EQ(posts.size(), 2u) << k.scenario;
        EXPECT_NE(posts[1].body.find(k.body_part), std::string::npos) << posts[1].body;
        EXPECT_EQ(posts[1].body.find("&realm="), std::string::npos) << posts[1].body;
    }
}

// The gateway's words after the mark reach the window as text: no escape
// sequence that clears the screen or homes the cursor over the mark, no
// bidirectional override, no line break of the gateway's own, as the
// engine's login shows them to the other clients.
TEST_F(MacLogin, GatewayQuestionsReachTheWindowAsText)
{
    trust_test_ca();
    // Renders bytes below 0x20 and from 0x7f up as \xNN, so a failure message shows them.
    const auto visible = [](const std::string &t) {
        std::string out;
        for (unsigned char c : t) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += (c < 0x20 || c >= 0x7f) ? std::string(hex) : std::string(1, static_cast<char>(c));
        }
        return out;
    };
    const struct {
        const char *scenario;
        std::string answer;
    } cases[] = {
        {"new-pin", "4321"},
        {"password-change", "new-secret"},
        {"token-email", "123456"},
    };
    for (const auto &k : cases) {
        // Each question scenario is combined with hostile-text.
        TestGateway gw({"--scenario", k.scenario, "--scenario", "hostile-text"});
        Caller caller;
        caller.answer = [&](const Caller::question &, int) { return k.answer; };
        sslvpn_login_conf_t c = conf_for(gw);
        // The result is not checked; only the prompt matters here.
        sslvpn_login(&c);
        auto asked = caller.questions();
        ASSERT_FALSE(asked.empty()) << k.scenario << "\n" << log();
        const std::string &q = asked[0].prompt;
        EXPECT_TRUE(q.starts_with("Gateway: ")) << q;
        // ESC, BEL, the override bytes and any CR or LF must all be absent from the prompt.
        EXPECT_EQ(q.find('\x1b'), std::string::npos) << k.scenario << ": " << visible(q);
        EXPECT_EQ(q.find('\x07'), std::string::npos) << k.scenario << ": " << visible(q);
        EXPECT_EQ(q.find("\xe2\x80\xae"), std::string::npos) << k.scenario << ": " << visible(q);
        EXPECT_EQ(q.find_first_of("\r\n"), std::string::npos) << k.scenario << ": " << visible(q);
    }
}

TEST_F(MacLogin, ClockDriftRefusesTheSameCodeTwice)
{
    trust_test_ca();
    TestGateway gw({"--scenario", "token-drift", "--token", "111111", "--next-token", "222222"});
    Caller caller;
    // Questions 0 and 1 are answered 111111 and question 2 gets 222222. The second question
    // reports drift on the reused code, the third asks for the next one, and the last post carries
    // both codes.
    caller.answer = [](const Caller::question &, int n) { return n == 2 ? "222222" : "111111"; };
    sslvpn_login_conf_t c = conf_for(gw);
    ASSERT_EQ(sslvpn_login(&c), 0) << log();
    auto asked = caller.questions();
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_NE(asked[1].prompt.find("clock drift detected (code: 111111)"), std::string::npos) << asked[1].prompt;
    EXPECT_EQ(asked[2].prompt, "Gateway: Please wait for the next code andcontinue");
    EXPECT_NE(gw.requests("/remote/logincheck").back().body.find("&code=111111&code2=222222"), std::string::npos);
}

TEST_F(MacLogin, TheUnansweredQuestionEndsTheLogin)
{
    trust_test_ca();
    TestGateway gw({"--scenario", "token"});
    Caller caller; // answers with the empty text
    sslvpn_login_conf_t c = conf_for(gw);
    // The empty answer fails the login with -5 and sslvpn_errno -112 after the single post.
    EXPECT_EQ(sslvpn_login(&c), -5);
    EXPECT_EQ(sslvpn_errno, -112);
    EXPECT_EQ(caller.questions().size(), 1u);
    EXPECT_EQ(gw.requests("/remote/logincheck").size(), 1u);
}

TEST_F(MacLogin, LimitedUserAnswerDecides)
{
    trust_test_ca();
    for (const char *answer : {"0", "1"}) {
        TestGateway gw({"--scenario", "limit-user"});
        Caller caller;
        caller.answer = [&](const Caller::question &, int) { return answer; };
        sslvpn_login_conf_t c = conf_for(gw);
        // Answer 0 ends the login with -9, and 1 lets it succeed. Either way the cookie text is
        // already filled, so the question comes after the gateway issued a cookie.
        EXPECT_EQ(sslvpn_login(&c), answer[0] == '0' ? -9 : 0);
        ASSERT_EQ(caller.questions().size(), 1u);
        EXPECT_EQ(caller.questions()[0].type, static_cast<uint32_t>(VPN_SERVER_MSG_LIMITED_USER));
        EXPECT_NE(c.cookie_text[0], '\0');
    }
    EXPECT_NE(log().find("PLK enabled 'limit-user-logins'"), std::string::npos);
}

TEST_F(MacLogin, UntrustedCertificateRefusedBeforeAnythingIsSent)
{
    TestGateway gw; // its CA is not among the anchors
    Caller caller;
    sslvpn_login_conf_t c = conf_for(gw, 2);
    // In mode 2 the certificate that does not verify gives -3 and sslvpn_errno -119 before any
    // question or request.
    EXPECT_EQ(sslvpn_login(&c), -3);
    EXPECT_EQ(sslvpn_errno, -119);
    EXPECT_TRUE(caller.questions().empty());
    EXPECT_TRUE(gw.requests().empty()) << gw.log();
    EXPECT_NE(log().find("Peer's certificate is not valid"), std::string::npos);
}

// The login connects to the address its gateway's name resolved to; both
// clients check the certificate against the name the user gave (an address
// given by the user as an address) and announce that name in the handshake.
TEST_F(MacLogin, CertificateCheckedAgainstTheNameTheUserGave)
{
    trust_test_ca();
    const struct {
        const char *cert;
        const char *given;
        bool accepted;
        const char *announced;
    } cases[] = {
        {"name-only", "localhost", true, "sni=localhost"},
        {"name-only", "127.0.0.1", false, "sni=none"},
        {"ip-only", "127.0.0.1", true, "sni=none"},
        {"ip-only", "localhost", false, "sni=localhost"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.cert) + " given as " + k.given);
        const std::string dir = TestGateway::cert_dir() + "/";
        TestGateway gw({"--cert", dir + k.cert + ".pem", "--key", dir + k.cert + ".key"});
        Caller caller;
        sslvpn_login_conf_t c = conf_for(gw, 2);
        // The client always connects to 127.0.0.1. cert_host is the name the user gave: the
        // certificate is checked against it, and it is announced only when it is a name, so an
        // address shows "sni=none".
        put(c.server, "127.0.0.1");
        put(c.cert_host, k.given);
        sslvpn_errno = 0;
        const int rc = sslvpn_login(&c);
        // The gateway logs the announced name even when the certificate is then refused.
        EXPECT_TRUE(gw.wait_for_log(k.announced, 5s)) << gw.log();
        if (k.accepted) {
            EXPECT_EQ(rc, 0) << log();
            EXPECT_EQ(c.cert_check_mode, 0);
        } else {
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(sslvpn_errno, -119);
            EXPECT_TRUE(gw.requests().empty()) << gw.log();
        }

        // The OpenSSL client, with the test CA as its trusted file.
        sslvpn_login_conf_t o = conf_for(gw, 2);
        put(o.server, "127.0.0.1");
        put(o.cert_host, k.given);
        put(o.cafile, TestGateway::ca_path());
        // Counted first, so that only this client's GET is compared below.
        const size_t before = gw.requests().size();
        char buf[65536];
        const int n = openssl_https_get_url(&o, "/remote/login", o.server, std::to_string(gw.port()).c_str(), "", buf,
                                            sizeof buf);
        EXPECT_EQ(n > 0, k.accepted) << n;
        EXPECT_EQ(gw.requests().size(), before + (k.accepted ? 1 : 0));
    }
}

TEST_F(MacLogin, UntrustedCertificateAskedOnceThenFollowed)
{
    // The test CA is not trusted here, so the certificate never verifies and mode 1 asks. Answer 1
    // lets the token login finish with the mode at 0; answer 0 gives -3, sets the mode to 2 and
    // sends nothing. Over all of the login's requests, only one certificate question is asked.
    for (const char *answer : {"1", "0"}) {
        TestGateway gw({"--scenario", "token"});
        Caller caller;
        caller.answer = [&](const Caller::question &q, int) {
            return q.type == VPN_SERVER_MSG_INVALID_CERT ? std::string(answer) : std::string("123456");
        };
        sslvpn_login_conf_t c = conf_for(gw, 1);
        const int rc = sslvpn_login(&c);
        auto asked = caller.questions();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked[0].type, static_cast<uint32_t>(VPN_SERVER_MSG_INVALID_CERT));
        size_t cert_questions = 0;
        for (const auto &q : asked)
            cert_questions += q.type == VPN_SERVER_MSG_INVALID_CERT;
        EXPECT_EQ(cert_questions, 1u);
        if (answer[0] == '1') {
            EXPECT_EQ(rc, 0) << log();
            EXPECT_EQ(c.cert_check_mode, 0);
        } else {
            EXPECT_EQ(rc, -3);
            EXPECT_EQ(c.cert_check_mode, 2);
            EXPECT_TRUE(gw.requests().empty());
        }
    }
}

TEST_F(MacLogin, ALaterRequestMayNotSwitchCertificates)
{
    // The login settles on the first gateway's certificate; a request of the
    // same login that reaches another certificate at that address is refused.
    TestGateway first;
    Caller caller;
    // The single certificate question is answered 1, which accepts the first gateway's
    // certificate.
    caller.answer = [](const Caller::question &, int) { return "1"; };
    sslvpn_login_conf_t c = conf_for(first, 1);
    char buf[4096];
    ASSERT_GT(apple_https_get_url(&c, "/remote/login", &c, std::to_string(c.port).c_str(), "", buf, sizeof buf), 0);
    EXPECT_EQ(c.cert_check_mode, 0);
    first.stop();

    // The second gateway listens on the same address and port with a certificate for another host.
    // The request gives -3 and sends nothing, and no second question is asked.
    TestGateway second({"--listen", "127.0.0.1:" + std::to_string(c.port)}, TestGateway::Cert::wrong_host);
    EXPECT_EQ(apple_https_get_url(&c, "/remote/login", &c, std::to_string(c.port).c_str(), "", buf, sizeof buf), -3);
    EXPECT_TRUE(second.requests().empty());
    EXPECT_EQ(caller.questions().size(), 1u);
}

// A self-signed gateway certificate for `san`, valid from `from` to `until`
// seconds from now, written with its key to dir/name.pem and dir/name.key.
void write_gateway_cert(const std::string &dir, const std::string &name, const char *san, long from, long until)
{
    // A P-256 key signs the certificate; both are written as PEM, the key without a passphrase.
    EVP_PKEY *key = EVP_EC_gen("P-256");
    hvc::test::x509_ptr x = hvc::test::self_signed_server_cert(key, "gateway", san, from, until);
    FILE *f = fopen((dir + "/" + name + ".pem").c_str(), "w");
    PEM_write_X509(f, x.get());
    fclose(f);
    f = fopen((dir + "/" + name + ".key").c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    EVP_PKEY_free(key);
}

// A certificate in the user's trust settings vouches for its issuer, never
// for the name or the dates: it is taken without a question only for the
// name (or address) the user gave and within its dates; otherwise the check
// mode decides as for any certificate that does not verify (0 goes on, 1
// asks, 2 refuses). The OpenSSL client, given the certificate as its
// trusted file, decides alike.
TEST_F(MacLogin, TrustSettingsVouchForTheIssuerInEachMode)
{
    const std::string dir = root.path("/gwcerts");
    std::filesystem::create_directories(dir);
    const long day = 86400;
    const struct {
        const char *name;
        const char *san;
        long from, until;
        const char *given;  // the gateway as the user gave it
        bool good;
    } rows[] = {
        {"right-name", "DNS:gw.example.test", -day, day, "gw.example.test", true},
        {"wrong-name", "DNS:other.example.test", -day, day, "gw.example.test", false},
        {"address", "DNS:gw.example.test", -day, day, "127.0.0.1", false},
        {"expired", "DNS:gw.example.test", -2 * day, -day, "gw.example.test", false},
    };
    // Only right-name matches the given name within its dates. wrong-name names another host.
    // address is given as an IP that its DNS-only name does not cover. expired ended a day ago.
    for (const auto &r : rows) {
        write_gateway_cert(dir, r.name, r.san, r.from, r.until);
        const std::string cert = dir + "/" + r.name + ".pem";
        // The trust settings file is rewritten to hold this row's certificate, and the same file
        // is each client's cafile below.
        root.write("/Library/Keychains/TrustSettings.pem", read_text(cert));
        TestGateway gw({"--cert", cert, "--key", dir + "/" + r.name + ".key"});
        const std::string port = std::to_string(gw.port());
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(std::string(r.name) + ", mode " + std::to_string(mode));
            // Trace wrong-name in mode 1: the question is asked and answered "0", so nothing is
            // taken. The CFNetwork client returns -3, the mode becomes 2 and no request reaches
            // the gateway. In mode 0 the same row is taken without a question.
            const bool asked = !r.good && mode == 1;
            const bool taken = r.good || mode == 0;  // the question is answered "no"
            for (bool cfnetwork : {true, false}) {
                SCOPED_TRACE(cfnetwork ? "CFNetwork client" : "OpenSSL client");
                // Called before every request, as in SetUp, so each request starts from the same
                // state.
                https_apple_forget_accepted();
                Caller caller;
                caller.answer = [](const Caller::question &, int) { return "0"; };
                sslvpn_login_conf_t c = conf_for(gw, mode);
                put(c.server, "127.0.0.1");
                put(c.cert_host, r.given);
                put(c.cafile, cert);
                const size_t before = gw.requests().size();
                char buf[65536];
                const int n = cfnetwork ? apple_https_get_url(&c, "/remote/login", &c, port.c_str(), "", buf, sizeof buf)
                                        : openssl_https_get_url(&c, "/remote/login", c.server, port.c_str(), "", buf,
                                                                sizeof buf);
                EXPECT_EQ(n > 0, taken) << n;
                EXPECT_EQ(gw.requests().size(), before + (taken ? 1 : 0));
                EXPECT_EQ(caller.questions().size(), asked ? 1u : 0u);
                if (cfnetwork) {
                    EXPECT_EQ(c.cert_check_mode, taken ? 0 : 2);
                    EXPECT_TRUE(taken || n == -3) << n;
                }
            }
        }
    }
}

TEST_F(MacLogin, AnswerIsCutToTheBufferAndItsLengthReturned)
{
    trust_test_ca();
    TestGateway gw;
    sslvpn_login_conf_t c = conf_for(gw);
    const std::string port = std::to_string(c.port);
    char big[65536];
    const int full = apple_https_get_url(&c, "/remote/login", &c, port.c_str(), "", big, sizeof big);
    ASSERT_GT(full, 100);
    // The full answer begins with the status line and contains the end of the head.
    EXPECT_EQ(std::string(big).rfind("HTTP/1.1 200", 0), 0u) << big;
    EXPECT_NE(std::string(big).find("\r\n\r\n"), std::string::npos);
    char small[64];
    memset(small, 'x', sizeof small);
    // With a 64-byte buffer the call still returns the full length, while the buffer holds the
    // first 63 bytes and the NUL.
    EXPECT_EQ(apple_https_get_url(&c, "/remote/login", &c, port.c_str(), "", small, sizeof small), full);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string(big, sizeof small - 1));

    // A null record or a null path gives -1.
    EXPECT_EQ(apple_https_get_url(nullptr, "/", &c, port.c_str(), "", small, sizeof small), -1);
    EXPECT_EQ(apple_https_get_url(&c, nullptr, &c, port.c_str(), "", small, sizeof small), -1);
}

TEST_F(MacLogin, MissingKeychainIdentitySendsNothing)
{
    TestGateway gw;
    sslvpn_login_conf_t c = conf_for(gw);
    // With a keychain identity that is not found, the GET fails with -1 and the POST with -2
    // before anything is sent. getSSLCerts gives null for an empty or null reference.
    put(c.cert_ref, "KEYCHAIN:IDV:1*%*nobody/none*%*/no/such.keychain");
    char buf[1024];
    const std::string port = std::to_string(c.port);
    EXPECT_EQ(apple_https_get_url(&c, "/remote/login", &c, port.c_str(), "", buf, sizeof buf), -1);
    EXPECT_EQ(apple_https_post_url(&c, "/remote/logincheck", &c, port.c_str(), "", "a=b", 3, buf, sizeof buf), -2);
    EXPECT_TRUE(gw.requests().empty());
    EXPECT_EQ(getSSLCerts(""), nullptr);
    EXPECT_EQ(getSSLCerts(nullptr), nullptr);
}

TEST_F(MacLogin, NoGatewayGivesTheProbeFailure)
{
    TestGateway gw;
    const int port = gw.port();
    // The port is read and then the gateway is stopped, so nothing listens there. httpGetUrl gives
    // -12, leaves answer null and sets sslvpn_errno to -111.
    gw.stop();
    int mode = 0;
    char *answer = nullptr;
    EXPECT_EQ(httpGetUrl("GET", nullptr, &mode, "", "127.0.0.1", port, "/", nullptr, 0, nullptr, nullptr, nullptr, 0,
                         &answer),
              -12);
    EXPECT_EQ(answer, nullptr);
    EXPECT_EQ(sslvpn_errno, -111);
}

TEST_F(MacLogin, ThroughSquid)
{
    hvc::test::squid_proxy proxy(hvc::test::squid_proxy::auth::none);
    // The test is skipped, not failed, when squid cannot start.
    if (!proxy.running())
        GTEST_SKIP() << "squid did not start: " << proxy.failure();
    trust_test_ca();
    TestGateway gw({"--scenario", "token"});
    Caller caller;
    caller.answer = [](const Caller::question &, int) { return "123456"; };
    sslvpn_login_conf_t c = conf_for(gw);
    put(c.proxy_server, "127.0.0.1");
    c.proxy_port = proxy.port();
    ASSERT_EQ(sslvpn_login(&c), 0) << log();
    proxy.stop();
    // The proxy is asked to CONNECT to the name localhost with the gateway's port, not to a
    // resolved address.
    EXPECT_NE(proxy.access_log().find("CONNECT localhost:" + std::to_string(gw.port())), std::string::npos)
        << proxy.access_log();
}

// --- the OpenSSL client ---------------------------------------------------------

TEST_F(MacLogin, OpenSslClientFollowsTheCheckMode)
{
    TestGateway gw;
    const std::string port = std::to_string(gw.port());
    const struct {
        int mode;
        bool cafile;
        bool works;
    } cases[] = {{0, false, true}, {2, false, false}, {2, true, true}, {0, true, true}};
    // Without a CA file, mode 0 goes on, and mode 2 gives 0 with sslvpn_errno -112. With the test
    // CA both modes succeed, so three of the four GETs reach the gateway.
    for (const auto &k : cases) {
        sslvpn_login_conf_t c = conf_for(gw, k.mode);
        if (k.cafile)
            put(c.cafile, TestGateway::ca_path());
        sslvpn_errno = 0;
        char buf[65536];
        int n = openssl_https_get_url(&c, "/remote/login", c.server, port.c_str(), "", buf, sizeof buf);
        if (k.works) {
            ASSERT_GT(n, 0) << k.mode << " " << k.cafile;
            EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("HTTP/1.1 200", 0), 0u);
        } else {
            EXPECT_EQ(n, 0);
            EXPECT_EQ(sslvpn_errno, -112);
        }
    }
    auto gets = gw.requests("/remote/login");
    ASSERT_EQ(gets.size(), 3u);
    EXPECT_EQ(gets[0].header("User-Agent"), "Mozilla/5.0 SV1 [SV{v=01.01;}]");
    // The Host header carries the server name as configured, with the port.
    EXPECT_EQ(gets[0].header("Host"), "localhost:" + port);
}

TEST_F(MacLogin, OpenSslClientPostsAndAsksOnce)
{
    TestGateway gw;
    Caller caller;
    // Without a cafile the OpenSSL client does not verify the gateway, so mode 1 asks once; answer
    // 1 lets the post go through.
    caller.answer = [](const Caller::question &, int) { return "1"; };
    sslvpn_login_conf_t c = conf_for(gw, 1);
    const std::string port = std::to_string(gw.port());
    const std::string body = "username=demo&credential=demo-pass&redir=%2Fremote%2Findex&just_logged_in=1";
    char buf[65536];
    int n = openssl_https_post_url(&c, "/remote/logincheck", c.server, port.c_str(), "ignored", body.data(),
                                   static_cast<int>(body.size()), buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_NE(std::string(buf).find("SVPNCOOKIE="), std::string::npos);
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, body);
    // The "ignored" argument reaches the gateway as no Cookie value.
    EXPECT_EQ(posts[0].header("Cookie"), "");
    EXPECT_EQ(caller.questions().size(), 1u);
    EXPECT_EQ(log().find("demo-pass"), std::string::npos);
}

TEST_F(MacLogin, OpenSslClientRenegotiationSetting)
{
    TestGateway gw;
    const std::string port = std::to_string(gw.port());
    for (int disable : {1, 0}) {
        sslvpn_login_conf_t c = conf_for(gw, 0);
        c.disable_renegotiation = disable;
        // The log is removed and reopened in each round, so the check sees only that round's
        // lines. disable_openssl_renegotiation follows the setting, and "enable renegotiation" is
        // logged only when it is 0.
        std::remove(root.path(std::string(root.support_dir) + "/Logs/sslvpn.log").c_str());
        begin_log(nullptr);
        char buf[65536];
        ASSERT_GT(openssl_https_get_url(&c, "/remote/login", c.server, port.c_str(), "", buf, sizeof buf), 0);
        EXPECT_EQ(disable_openssl_renegotiation, disable);
        EXPECT_EQ(log().find("enable renegotiation") != std::string::npos, disable == 0) << log();
    }
}

TEST_F(MacLogin, OpenSslClientPkcs12)
{
    // The gateway asks for a client certificate signed by the test CA.
    TestGateway gw({"--client-ca", TestGateway::ca_path()});
    const std::string port = std::to_string(gw.port());
    sslvpn_login_conf_t c = conf_for(gw, 0);
    put(c.cert_ref, TestGateway::cert_dir() + "/client.p12");
    put(c.p12password, "wrong");
    // A wrong PKCS#12 password gives null and sslvpn_errno -116, and the password failure is
    // logged before the context failure.
    EXPECT_EQ(openssl_ssl_connect(&c), nullptr);
    EXPECT_EQ(sslvpn_errno, -116);
    const std::string text = log();
    const size_t bad = text.find("1|Invalid password for PKCS#12.");
    ASSERT_NE(bad, std::string::npos) << text;
    EXPECT_NE(text.find("1|Failed to create SSL context.", bad), std::string::npos);

    put(c.p12password, "p12-pass");
    // With the right password the connection is made and the gateway verifies the client
    // certificate; disconnecting null is accepted.
    openssl_conn_t *conn = openssl_ssl_connect(&c);
    ASSERT_NE(conn, nullptr) << log();
    openssl_ssl_disconnect(conn);
    openssl_ssl_disconnect(nullptr);
    EXPECT_TRUE(gw.wait_for_log("verify=ok", 5s)) << gw.log();
}

TEST_F(MacLogin, OpenSslClientWithoutGateway)
{
    TestGateway gw;
    sslvpn_login_conf_t c = conf_for(gw, 0);
    // The gateway is stopped after conf_for took its port, so nothing listens there. The result is
    // null, sslvpn_errno -111, and the connect failure appears in the log.
    gw.stop();
    EXPECT_EQ(openssl_ssl_connect(&c), nullptr);
    EXPECT_EQ(sslvpn_errno, -111);
    EXPECT_NE(log().find("1|Can not connect to Pellarock."), std::string::npos);
}

} // namespace
