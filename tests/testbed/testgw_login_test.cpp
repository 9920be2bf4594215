// The test gateway's web side, checked with an independent TLS client: its
// certificates, every login scenario's pages and answers, the body framings
// and the faults. Every later login test relies on these pages being what
// a gateway sends.
#include "gateway_client.h"
#include "support/test_gateway.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using hvc::test::TestGateway;
using gwtest::between;
using gwtest::HttpReply;
using gwtest::lower;
using gwtest::TlsClient;
using namespace std::chrono_literals;

// Starts a TestGateway per test and talks to it with TlsClient. The tests check TLS and
// certificates, the login flows and the pages behind the session cookie, and the token, new-PIN
// and password-change forms. They also check how reply bodies are framed and cut across reads, the
// fault scenarios and the request log. Each gateway is set up by command-line words such as
// --scenario and read back with wait_for_log and requests. Most requests open a fresh connection
// through connect or post_login, while a few tests keep one connection to see its raw reads or how
// it ends; kRedir is the tail every login body carries.
const std::string kRedir = "&redir=%2Fremote%2Findex&just_logged_in=1";

// Builds a form-encoded login body without encoding its values, so callers pass already-encoded
// text; the defaults are the credentials a gateway started without --user or --password accepts.
std::string login_body(const std::string &user = "demo", const std::string &password = "demo-pass",
                       const std::string &realm = "")
{
    return "username=" + user + "&credential=" + password + "&realm=" + realm + kRedir;
}

// A client connected and handshaken to the gateway, trusting the test CA.
std::unique_ptr<TlsClient> connect(const TestGateway &gw)
{
    // A failed handshake is only an EXPECT, so a client is still returned and the test goes on to
    // fail later on its request.
    auto c = std::make_unique<TlsClient>(gw.port(), gwtest::trusting(TestGateway::ca_path()));
    EXPECT_TRUE(c->handshake()) << c->error();
    return c;
}

HttpReply post_login(const TestGateway &gw, const std::string &body)
{
    // Each call uses a new connection, held only by a temporary client that is dropped at the end
    // of the statement.
    return connect(gw)->request("POST", "/remote/logincheck", {}, body);
}

// True when `text` contains `marker`, compared without regard to case, as
// the client compares.
bool has_nocase(const std::string &text, const std::string &marker)
{
    return lower(text).find(lower(marker)) != std::string::npos;
}

// The value between a marker and the end marker after it, markers compared
// without regard to case.
std::string value_after(const std::string &text, const std::string &start, const std::string &end)
{
    // Finds the markers in a lowered copy but cuts the value from the original text, so the value
    // keeps its case; this relies on lowering keeping every byte in place. Example: text
    // "<B>Hi</b>" with start "<b>" and end "</b>" gives "Hi". Without the end marker the value
    // runs to the end of the text; without the start marker it is empty.
    std::string l = lower(text);
    auto a = l.find(lower(start));
    if (a == std::string::npos)
        return {};
    a += start.size();
    auto b = l.find(lower(end), a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

// --- certificates ---------------------------------------------------------

TEST(TestGatewayTls, ServerCertificateVerifiesForEveryGatewayName)
{
    TestGateway gw;
    EXPECT_TRUE(connect(gw));

    TlsClient::Options by_ip = gwtest::trusting(TestGateway::ca_path());
    by_ip.host = "127.0.0.1";
    TlsClient c(gw.port(), by_ip);
    EXPECT_TRUE(c.handshake()) << c.error();

    // The namespace address cannot be reached from here: check the
    // certificate itself.
    FILE *f = std::fopen(TestGateway::cert_path(TestGateway::Cert::server).c_str(), "r");
    ASSERT_NE(f, nullptr);
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(X509_check_ip_asc(cert, "10.77.0.1", 0), 1);
    EXPECT_EQ(X509_check_ip_asc(cert, "10.77.0.2", 0), 0);
    EXPECT_EQ(X509_check_host(cert, "wrong.example", 0, 0, nullptr), 0);
    X509_free(cert);
}

TEST(TestGatewayTls, WrongHostCertificateFailsOnlyTheNameCheck)
{
    // With the wrong_host certificate only the name differs: the default client fails with a
    // host-name mismatch, while a client expecting wrong.example completes, showing the chain
    // itself verifies.
    TestGateway gw({}, TestGateway::Cert::wrong_host);
    TlsClient c(gw.port(), gwtest::trusting(TestGateway::ca_path()));
    EXPECT_FALSE(c.handshake());
    EXPECT_EQ(c.verify_result(), X509_V_ERR_HOSTNAME_MISMATCH);

    TlsClient::Options right_name = gwtest::trusting(TestGateway::ca_path());
    right_name.host = "wrong.example";
    TlsClient d(gw.port(), right_name);
    EXPECT_TRUE(d.handshake()) << d.error();
}

TEST(TestGatewayTls, UntrustedCertificateFailsTheChain)
{
    // A self-signed server certificate fails at depth zero; with verification off the same server
    // completes the handshake, so nothing else is wrong.
    TestGateway gw({}, TestGateway::Cert::untrusted);
    TlsClient c(gw.port(), gwtest::trusting(TestGateway::ca_path()));
    EXPECT_FALSE(c.handshake());
    EXPECT_EQ(c.verify_result(), X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT);

    TlsClient::Options blind;
    blind.verify = false;
    TlsClient d(gw.port(), blind);
    EXPECT_TRUE(d.handshake()) << d.error();
}

TEST(TestGatewayTls, ClientCertificateIsLoggedWithItsCheck)
{
    // With --client-ca the gateway logs each connection's client certificate subject and check
    // result and still serves a client that has none.
    TestGateway gw({"--client-ca", TestGateway::ca_path()});
    TlsClient::Options o = gwtest::trusting(TestGateway::ca_path());
    o.cert = TestGateway::cert_dir() + "/zantisslclient.crt";
    o.key = TestGateway::cert_dir() + "/zantisslclient.key";
    TlsClient c(gw.port(), o);
    ASSERT_TRUE(c.handshake()) << c.error();
    EXPECT_TRUE(gw.wait_for_log("client-cert=\"/O=hvc testbed/CN=hvc test client\" verify=ok", 5s)) << gw.log();

    // The returned client is dropped at once; the handshake alone produces the log line.
    connect(gw); // without a certificate: still served
    EXPECT_TRUE(gw.wait_for_log("client-cert=none", 5s)) << gw.log();
}

// --- plain login and the pages after it -------------------------------------

TEST(TestGatewayLogin, PlainLoginGivesACookieThatOpensThePagesUntilLogout)
{
    TestGateway gw;
    auto c = connect(gw);
    // The login page before any login sets no cookie and lacks the code field that the token tests
    // look for.
    HttpReply page = c->request("GET", "/remote/login");
    EXPECT_EQ(page.status, 200);
    EXPECT_FALSE(page.cookie());
    EXPECT_FALSE(has_nocase(page.body, "name=\"code\" id=\"code\">"));

    // Same connection, as the client keeps it.
    HttpReply ok = c->request("POST", "/remote/logincheck", {}, login_body());
    ASSERT_TRUE(ok.cookie());
    std::string cookie = *ok.cookie();
    // Cookies the gateway makes are 32 characters long.
    EXPECT_EQ(cookie.size(), 32u);

    // The gateway records the body exactly as sent, with a Content-Length matching its size.
    auto posts = gw.requests("/remote/logincheck");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].method, "POST");
    EXPECT_EQ(posts[0].body, login_body());
    EXPECT_EQ(posts[0].header("Content-Length"), std::to_string(login_body().size()));
    // conn=1 is the only connection used so far, shared by the GET and the POST.
    EXPECT_TRUE(gw.wait_for_log("event login-ok conn=1 user=demo cookie=" + cookie + " via=password", 1s));

    EXPECT_EQ(c->request("GET", "/remote/index", cookie).status, 200);
    HttpReply params = c->request("GET", "/remote/zantisslvpn", cookie);
    // Without --tunnel-addr, text3 is the address and port the client reached, text6 is empty,
    // text7 is 0 and PLKversion is 1, the values the scenario test below varies.
    EXPECT_EQ(between(params.body, "name=\"text3\" value=\"", "\""), "127.0.0.1:" + std::to_string(gw.port()));
    EXPECT_NE(params.body.find("name=\"text6\" value=\"\">"), std::string::npos) << params.body;
    EXPECT_EQ(between(params.body, "name=\"text7\" value=\"", "\""), "0");
    EXPECT_EQ(between(params.body, "PLKversion = ", ";"), "1");

    HttpReply out = c->request("GET", "/remote/logout", cookie);
    EXPECT_EQ(out.status, 200);
    // session=known shows the cookie belonged to a live session; afterwards the same cookie gets
    // 403 and a parameter page without text6.
    EXPECT_TRUE(gw.wait_for_log("event logout conn=1 cookie=" + cookie + " session=known", 1s));
    EXPECT_EQ(c->request("GET", "/remote/index", cookie).status, 403);
    EXPECT_EQ(c->request("GET", "/remote/zantisslvpn", cookie).body.find("text6"), std::string::npos);

    // Logging out the dead cookie again, on a fresh connection, logs session=unknown.
    connect(gw)->request("GET", "/remote/logout", cookie);
    EXPECT_TRUE(gw.wait_for_log("cookie=" + cookie + " session=unknown", 1s));
}

TEST(TestGatewayLogin, PagesAfterLoginRefuseAMissingOrUnknownCookie)
{
    TestGateway gw;
    // Each path is tried once with no cookie and once with an unknown one, each on a new
    // connection, so connection 2 is the unknown-cookie try on /remote/index, the first path.
    for (const char *path : {"/remote/index", "/remote/zantisslvpn", "/remote/zantisslvpn_xml"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(connect(gw)->request("GET", path).status, 403);
        EXPECT_EQ(connect(gw)->request("GET", path, "0123456789abcdef").status, 403);
    }
    EXPECT_TRUE(gw.wait_for_log("event cookie-refused conn=2 path=/remote/index cookie=0123456789abcdef", 1s))
        << gw.log();
}

TEST(TestGatewayLogin, FixedCookieIsValidFromTheStart)
{
    // A --cookie value is valid before any login and is also what a login hands out.
    TestGateway gw({"--cookie", "feedc0de"});
    EXPECT_EQ(connect(gw)->request("GET", "/remote/index", "feedc0de").status, 200);
    EXPECT_EQ(post_login(gw, login_body()).cookie(), "feedc0de");
}

TEST(TestGatewayLogin, TunnelParameterPageFollowsTheOptionsAndScenarios)
{
    // Each case gives the gateway's words, the expected text3, text6, text7 and PLKversion, and
    // whether the limit comment appears; an empty text3 stands for the reached address.
    struct Case {
        std::vector<std::string> args;
        std::string text3, text6, text7, version; // "-" = must be absent
        bool limit_mark;
    };
    const Case cases[] = {
        {{"--tunnel-text", "10.1.0.0/255.255.0.0,10.2.0.0/255.255.0.0", "--exclusive", "1", "--tunnel-version",
          "0", "--tunnel-addr", "10.77.0.1:10443"},
         "10.77.0.1:10443", "10.1.0.0/255.255.0.0,10.2.0.0/255.255.0.0", "1", "0", false},
        {{"--scenario", "no-text6"}, "", "-", "0", "1", false},
        {{"--scenario", "no-text7"}, "", "", "-", "1", false},
        {{"--scenario", "no-version,limit-user"}, "", "", "0", "-", true},
    };
    for (const Case &k : cases) {
        // Each case is traced by its last word.
        SCOPED_TRACE(k.args.back());
        TestGateway gw(k.args);
        HttpReply ok = post_login(gw, login_body());
        ASSERT_TRUE(ok.cookie());
        std::string page = connect(gw)->request("GET", "/remote/zantisslvpn", *ok.cookie()).body;
        std::string text3 = k.text3.empty() ? "127.0.0.1:" + std::to_string(gw.port()) : k.text3;
        EXPECT_EQ(between(page, "name=\"text3\" value=\"", "\""), text3);
        // "-" requires the marker to be absent; otherwise the marker, the wanted value and the
        // closing text must appear together, so a value that is only a prefix of the real one
        // fails.
        auto check = [&](const std::string &marker, const std::string &end, const std::string &want) {
            if (want == "-")
                EXPECT_EQ(page.find(marker), std::string::npos) << page;
            else
                EXPECT_NE(page.find(marker + want + end), std::string::npos) << marker << "\n" << page;
        };
        check("name=\"text6\" value=\"", "\">", k.text6);
        check("name=\"text7\" value=\"", "\">", k.text7);
        check("PLKversion = ", ";", k.version);
        // Only the case with limit-user expects the limit comment on the page.
        EXPECT_EQ(page.find("<!--plk limit user-->") != std::string::npos, k.limit_mark);
    }
}

TEST(TestGatewayLogin, WrongCredentialsAreRefusedWithAnEmptyCookie)
{
    // A wrong password, a wrong user, a wrong realm and a body without a credential field must
    // each be refused.
    TestGateway gw({"--user", "alice", "--password", "s3cret", "--realm", "staff"});
    struct Case {
        std::string body, reason;
    };
    const Case cases[] = {
        {login_body("alice", "wrong", "staff"), "wrong-credentials"},
        {login_body("bob", "s3cret", "staff"), "wrong-credentials"},
        {login_body("alice", "s3cret", ""), "wrong-realm"},
        {"username=alice&realm=staff", "wrong-credentials"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.body);
        HttpReply r = post_login(gw, k.body);
        EXPECT_EQ(r.status, 200);
        // value_or("unset") tells an absent cookie from an empty one: a refusal carries a cookie,
        // but an empty one.
        EXPECT_EQ(r.cookie().value_or("unset"), "");
        // rfind at position 0 checks that the body begins with ret=0,.
        EXPECT_EQ(r.body.rfind("ret=0,", 0), 0u);
        EXPECT_TRUE(gw.wait_for_log("reason=" + k.reason, 1s));
    }
    // After all four refusals no successful login was logged, yet the right credentials and realm
    // then get a cookie.
    EXPECT_EQ(gw.log().find("login-ok"), std::string::npos);
    EXPECT_TRUE(post_login(gw, login_body("alice", "s3cret", "staff")).cookie().value_or("").size() > 0);
    // URL-encoded values are decoded before they are compared.
    TestGateway enc({"--password", "p&ss w%rd"});
    // p%26ss+w%25rd decodes to p&ss w%rd: %26 is &, + is a space and %25 is %.
    EXPECT_FALSE(post_login(enc, login_body("demo", "p%26ss+w%25rd")).cookie().value_or("").empty());
}

TEST(TestGatewayLogin, CookieOnTheLoginPage)
{
    // cookie-on-login sets a usable session cookie already on the login page, logged as
    // via=login-page.
    TestGateway gw({"--scenario", "cookie-on-login"});
    HttpReply page = connect(gw)->request("GET", "/remote/login");
    ASSERT_TRUE(page.cookie());
    EXPECT_FALSE(page.cookie()->empty());
    EXPECT_EQ(connect(gw)->request("GET", "/remote/index", *page.cookie()).status, 200);
    EXPECT_TRUE(gw.wait_for_log("via=login-page", 1s));
}

TEST(TestGatewayLogin, LoginPageScenarios)
{
    {
        TestGateway gw({"--scenario", "too-many-attempts"});
        EXPECT_TRUE(has_nocase(connect(gw)->request("GET", "/remote/login").body, "Too many bad login attempts"));
    }
    {
        // big-page gives a login page over 64 KiB that still reads complete and keeps the
        // credential field; the recorded path keeps its query string.
        TestGateway gw({"--scenario", "big-page"});
        HttpReply page = connect(gw)->request("GET", "/remote/login?realm=x");
        EXPECT_TRUE(page.complete);
        EXPECT_GT(page.body.size(), 65536u);
        EXPECT_NE(page.body.find("name=\"credential\""), std::string::npos);
        EXPECT_EQ(gw.requests("/remote/login").at(0).path, "/remote/login?realm=x");
    }
}

// --- token -----------------------------------------------------------------

struct TokenAsk {
    // The fields of a token challenge reply, each cut from between its marker and the next comma.
    std::string ret, tokeninfo, reqid, polid, grp;
};

TokenAsk parse_token(const std::string &body)
{
    return {between(body, "ret=", ","), between(body, ",tokeninfo=", ","), between(body, ",reqid=", ","),
            between(body, ",polid=", ","), between(body, ",grp=", ",")};
}

// Echoes the challenge's reqid, polid and grp together with code, plus code2 for the drift answer;
// values are not URL-encoded.
std::string token_body(const TokenAsk &t, const std::string &code, const std::string &code2 = "")
{
    return "username=demo&realm=&reqid=" + t.reqid + "&polid=" + t.polid + "&grp=" + t.grp + "&code=" + code +
           "&code2=" + code2 + kRedir;
}

// The first post of every token flow; unlike login_body it carries ajax=1.
const std::string kTokenLogin = "username=demo&credential=demo-pass&realm=&ajax=1" + kRedir;

TEST(TestGatewayToken, EachTokenKindAsksAndTakesTheRightCode)
{
    struct Case {
        const char *scenario, *ret;
        bool has_info;
    };
    // ret is 2 for the plain token kind, and 3 and 4 for the email and SMS kinds, which also carry
    // tokeninfo.
    for (const Case &k : {Case{"token", "2", false}, Case{"token-email", "3", true}, Case{"token-sms", "4", true}}) {
        SCOPED_TRACE(k.scenario);
        TestGateway gw({"--scenario", k.scenario, "--token", "424242"});
        // Token scenarios show the code field on the login page.
        EXPECT_TRUE(has_nocase(connect(gw)->request("GET", "/remote/login").body, "name=\"code\" id=\"code\">"));

        HttpReply ask = post_login(gw, kTokenLogin);
        // A challenge sets no cookie at all, unlike a refusal, which sets an empty one.
        EXPECT_EQ(ask.cookie(), std::nullopt);
        TokenAsk t = parse_token(ask.body);
        EXPECT_EQ(t.ret, k.ret);
        EXPECT_EQ(!t.tokeninfo.empty(), k.has_info);
        EXPECT_FALSE(t.reqid.empty());
        EXPECT_FALSE(t.polid.empty());
        EXPECT_FALSE(t.grp.empty());

        HttpReply ok = post_login(gw, token_body(t, "424242"));
        ASSERT_TRUE(ok.cookie());
        EXPECT_FALSE(ok.cookie()->empty());

        // A fresh challenge answered with a wrong code gets ret 0 and an empty cookie; that
        // challenge is then spent.
        TokenAsk again = parse_token(post_login(gw, kTokenLogin).body);
        HttpReply bad = post_login(gw, token_body(again, "111111"));
        EXPECT_EQ(bad.cookie().value_or(""), "");
        EXPECT_EQ(parse_token(bad.body).ret, "0");
        // A challenge is answered once.
        EXPECT_EQ(post_login(gw, token_body(again, "424242")).cookie().value_or(""), "");
    }
}

TEST(TestGatewayToken, DriftWantsTheSameCodeAndThenANewOne)
{
    // With token-drift, the first right code gets a second challenge with ret 5 and a new reqid.
    // Its answer must repeat that code in code and carry the --next-token value in code2.
    TestGateway gw({"--scenario", "token-drift", "--token", "424242", "--next-token", "535353"});
    // Each call runs a new challenge up to the second step, so every answer below has its own
    // reqid.
    auto drift = [&] {
        TokenAsk first = parse_token(post_login(gw, kTokenLogin).body);
        EXPECT_EQ(first.ret, "2");
        TokenAsk next = parse_token(post_login(gw, token_body(first, "424242")).body);
        EXPECT_EQ(next.ret, "5");
        EXPECT_NE(next.reqid, first.reqid);
        return next;
    };
    // Three wrong pairs fail: code2 repeating the first code, a wrong code2, and a wrong code;
    // only 424242 with 535353 gets a cookie.
    EXPECT_EQ(post_login(gw, token_body(drift(), "424242", "424242")).cookie().value_or(""), "");
    EXPECT_EQ(post_login(gw, token_body(drift(), "424242", "999999")).cookie().value_or(""), "");
    EXPECT_EQ(post_login(gw, token_body(drift(), "111111", "535353")).cookie().value_or(""), "");
    EXPECT_FALSE(post_login(gw, token_body(drift(), "424242", "535353")).cookie().value_or("").empty());
    EXPECT_TRUE(gw.wait_for_log("via=token-drift", 1s));
}

TEST(TestGatewayToken, StatesWithoutAnAnswerGiveNoCookie)
{
    // These two scenarios answer the token login with ret 1 and ret 22 and set no cookie at all.
    for (const char *s : {"token-ret1", "token-ret-long"}) {
        SCOPED_TRACE(s);
        TestGateway gw({"--scenario", s});
        HttpReply r = post_login(gw, kTokenLogin);
        EXPECT_EQ(r.cookie(), std::nullopt);
        EXPECT_EQ(parse_token(r.body).ret, std::string(s) == "token-ret1" ? "1" : "22");
    }
}

// --- new PIN and password change ------------------------------------------

struct FormPage {
    std::string message, magic, username, reqid, grpid, idx;
};

// Takes the page apart with the markers a client uses.
FormPage parse_form_page(const std::string &page)
{
    // Each hidden field's value is cut between its INPUT tag prefix and the closing ">, ignoring
    // case, so a field missing from the page comes back empty.
    auto hidden = [&](const char *name) {
        return value_after(page, std::string("<INPUT TYPE=\"hidden\" NAME=\"") + name + "\" VALUE=\"", "\">");
    };
    // The message is the bold text in the form's first table row.
    return {value_after(page, "<TR align=center valign=middle><TD colspan=2><b>", "</b></TD></TR>"),
            hidden("magic"), hidden("username"), hidden("reqid"), hidden("grpid"), hidden("idx")};
}

// The new-PIN form tag ends right after method="POST", while the password-change tag goes on with
// onsubmit, so neither contains the other and each test can require one and exclude the other.
const char kPinForm[] = "<FORM ACTION=\"/remote/logincheck\" method=\"POST\">";
const char kChangeForm[] =
    "<FORM ACTION=\"/remote/logincheck\" method=\"POST\" onsubmit='if (!form_check()) return false;'>";

TEST(TestGatewayForms, NewPinPageCarriesWhatTheClientLooksFor)
{
    // new-pin-idx adds a hidden idx field with value 1, which the answer must send back; new-pin
    // has none, so idx parses empty.
    for (bool with_idx : {false, true}) {
        SCOPED_TRACE(with_idx);
        TestGateway gw({"--scenario", with_idx ? "new-pin-idx" : "new-pin"});
        HttpReply r = post_login(gw, login_body());
        EXPECT_EQ(r.cookie(), std::nullopt);
        EXPECT_TRUE(has_nocase(r.body, kPinForm));
        EXPECT_FALSE(has_nocase(r.body, kChangeForm));
        FormPage p = parse_form_page(r.body);
        EXPECT_NE(p.message.find("\r\n"), std::string::npos) << "the message has a line break to flatten";
        EXPECT_FALSE(p.magic.empty());
        EXPECT_EQ(p.username, "demo");
        EXPECT_FALSE(p.reqid.empty());
        EXPECT_FALSE(p.grpid.empty());
        EXPECT_EQ(p.idx, with_idx ? "1" : "");

        // Echoes reqid and grpid from page q with the given magic and PIN; magic is a separate
        // argument so a wrong one can be tried.
        auto pin_body = [&](const FormPage &q, const std::string &magic, const std::string &pin) {
            return "magic=" + magic + "&username=demo&realm=&reqid=" + q.reqid + "&grpid=" + q.grpid +
                   (with_idx ? "&idx=1" : "") + "&credential=" + pin + kRedir;
        };
        EXPECT_FALSE(post_login(gw, pin_body(p, p.magic, "1234")).cookie().value_or("").empty());
        EXPECT_EQ(post_login(gw, pin_body(p, p.magic, "1234")).cookie().value_or(""), "") << "answered once only";

        // Each new login starts a new PIN challenge with its own reqid, one per failure case: a
        // changed magic fails, and so does an empty PIN.
        FormPage q = parse_form_page(post_login(gw, login_body()).body);
        EXPECT_NE(q.reqid, p.reqid);
        EXPECT_EQ(post_login(gw, pin_body(q, "x" + q.magic, "1234")).cookie().value_or(""), "");
        q = parse_form_page(post_login(gw, login_body()).body);
        EXPECT_EQ(post_login(gw, pin_body(q, q.magic, "")).cookie().value_or(""), "");
        EXPECT_TRUE(gw.wait_for_log("via=new-pin", 1s));
    }
}

TEST(TestGatewayForms, PasswordChangeReplacesThePassword)
{
    // password-change answers the login with a change form holding two password fields.
    TestGateway gw({"--scenario", "password-change"});
    HttpReply r = post_login(gw, login_body());
    EXPECT_TRUE(has_nocase(r.body, kChangeForm));
    EXPECT_FALSE(has_nocase(r.body, kPinForm));
    EXPECT_TRUE(has_nocase(r.body, "<INPUT TYPE=\"password\" NAME=\"credential\">"));
    EXPECT_TRUE(has_nocase(r.body, "<INPUT TYPE=\"password\" NAME=\"credential2\">"));

    // Every call starts a fresh login with demo-pass and answers that form; the two fields must
    // match and be non-empty.
    auto answer = [&](const std::string &a, const std::string &b) {
        FormPage p = parse_form_page(post_login(gw, login_body()).body);
        EXPECT_FALSE(p.message.empty());
        return post_login(gw, "magic=" + p.magic + "&username=demo&realm=&reqid=" + p.reqid + "&grpid=" + p.grpid +
                                  "&credential=" + a + "&credential2=" + b);
    };
    // The two failing answers come before the successful one, because answer logs in with
    // demo-pass and the success replaces it.
    EXPECT_EQ(answer("new-pass", "other").cookie().value_or(""), "");
    EXPECT_EQ(answer("", "").cookie().value_or(""), "");
    EXPECT_FALSE(answer("new-pass", "new-pass").cookie().value_or("").empty());

    // Afterwards the old password is refused, and the new one leads to the change form again.
    EXPECT_EQ(post_login(gw, login_body()).cookie().value_or(""), "") << "the old password is gone";
    EXPECT_TRUE(has_nocase(post_login(gw, login_body("demo", "new-pass")).body, kChangeForm));
}

// --- body framing ----------------------------------------------------------

TEST(TestGatewayFraming, ChunkedBodyIsTheSameBodyInChunks)
{
    // Two gateways, one plain and one chunked, serve the same login page, so their bodies can be
    // compared.
    TestGateway plain;
    TestGateway chunked({"--scenario", "chunked"});
    HttpReply a = connect(plain)->request("GET", "/remote/login");
    auto c = connect(chunked);
    HttpReply b = c->request("GET", "/remote/login");
    // The plain reply's Content-Length equals its body size; the chunked reply has none, says
    // chunked, and decodes to the same body.
    EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
    EXPECT_EQ(b.header("content-length"), "");
    EXPECT_EQ(b.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(b.complete);
    EXPECT_EQ(a.body, b.body);
    // The raw reads, joined, must show the head's end, then a 5-byte chunk with its CRLF, then the
    // size line of a 1-byte chunk.
    std::string raw;
    for (const auto &r : c->reads())
        raw += r;
    EXPECT_NE(raw.find("\r\n\r\n5\r\n" + a.body.substr(0, 5) + "\r\n1\r\n"), std::string::npos)
        << "a five-byte chunk first, then a one-byte chunk";
}

TEST(TestGatewayFraming, SplitHeadCutsTheHeadEndBetweenReads)
{
    struct Case {
        const char *scenario, *before, *after;
    };
    // The head's blank line \r\n\r\n is cut after three, two and one of its bytes; before and
    // after are the two halves.
    for (const Case &k : {Case{"split-head", "\r\n\r", "\n"}, Case{"split-head-2", "\r\n", "\r\n"},
                          Case{"split-head-1", "\r", "\n\r\n"}}) {
        SCOPED_TRACE(k.scenario);
        TestGateway gw({"--scenario", k.scenario});
        auto c = connect(gw);
        HttpReply r = c->request("GET", "/remote/login");
        ASSERT_TRUE(r.complete);
        const auto &reads = c->reads();
        ASSERT_GE(reads.size(), 3u);
        // The first read is a strict prefix of the head, so the head spanned several reads.
        EXPECT_TRUE(r.head.rfind(reads[0], 0) == 0 && reads[0].size() < r.head.size()) << "the head comes in pieces";
        bool found = false;
        for (std::size_t i = 0; i + 1 < reads.size(); ++i) {
            std::string_view a = reads[i], b = reads[i + 1];
            // A pair of neighbouring reads counts when one ends with the first half and the next
            // starts with the second. The first \r\n\r\n in the joined pair must start exactly at
            // the cut; for split-head that is three bytes before the end of the first read. The
            // last matching pair decides found.
            if (a.ends_with(k.before) && b.starts_with(k.after)) {
                std::string joined = std::string(a) + std::string(b);
                found = joined.find("\r\n\r\n") == a.size() - std::string_view(k.before).size();
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(TestGatewayFraming, SplitChunkedBodyPutsEachChunkEndInALaterRead)
{
    TestGateway gw({"--scenario", "chunked,split-head"});
    auto c = connect(gw);
    HttpReply r = c->request("GET", "/remote/login");
    ASSERT_TRUE(r.complete);
    const auto &reads = c->reads();
    std::size_t data_then_crlf = 0;
    // Counts reads that start with \n, carry more after it and are followed by a read starting
    // with \r\n, that is, chunk data whose closing CRLF comes in the next read; at least three
    // must be seen.
    for (std::size_t i = 0; i + 1 < reads.size(); ++i)
        if (reads[i].starts_with("\n") && reads[i].size() > 1 && reads[i + 1].starts_with("\r\n"))
            ++data_then_crlf;
    EXPECT_GE(data_then_crlf, 3u) << "chunk data and its CRLF arrive apart";
    // One read is exactly \n followed by the body's first five bytes, the first chunk's data.
    EXPECT_NE(std::find(reads.begin(), reads.end(), std::string("\n") + r.body.substr(0, 5)), reads.end());
}

TEST(TestGatewayFraming, NoLengthBodyEndsWithTheConnection)
{
    // no-length sends neither Content-Length nor chunked encoding, so the body ends only with the
    // connection, closed with a TLS close.
    TestGateway gw({"--scenario", "no-length"});
    auto c = connect(gw);
    HttpReply r = c->request("GET", "/remote/login");
    EXPECT_EQ(r.header("content-length"), "");
    EXPECT_EQ(r.header("transfer-encoding"), "");
    EXPECT_NE(r.body.find("</html>"), std::string::npos);
    EXPECT_EQ(c->end(), TlsClient::End::tls_close);
}

// --- faults ----------------------------------------------------------------

TEST(TestGatewayFaults, StallAnswersOtherPathsButNotTheFaultPath)
{
    // stall hangs on the fault path, the login post unless --fault-path says otherwise, while
    // other paths still answer on the same connection.
    TestGateway gw({"--scenario", "stall"});
    auto c = connect(gw);
    EXPECT_EQ(c->request("GET", "/remote/login").status, 200);
    // A hand-made request whose three-byte body matches its Content-Length, so the gateway has the
    // whole request and the silence comes from the fault.
    ASSERT_TRUE(c->send("POST /remote/logincheck HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na=b"));
    // No bytes within 500 ms and the connection still open: the gateway stalls instead of closing.
    EXPECT_EQ(c->read_some(500ms), "");
    EXPECT_EQ(c->end(), TlsClient::End::open);
    EXPECT_TRUE(gw.wait_for_log("event fault conn=1 name=stall path=/remote/logincheck", 1s));
}

TEST(TestGatewayFaults, FaultPathChoosesWhereItStrikes)
{
    // --fault-path moves the stall to /remote/index, so the login post works and a request for the
    // index with the new cookie gets no answer.
    TestGateway gw({"--scenario", "stall", "--fault-path", "/remote/index"});
    HttpReply ok = post_login(gw, login_body());
    ASSERT_TRUE(ok.cookie());
    auto c = connect(gw);
    // The raw request carries the session cookie in a Cookie header under the name SVPNCOOKIE.
    ASSERT_TRUE(c->send("GET /remote/index HTTP/1.1\r\nCookie: SVPNCOOKIE=" + *ok.cookie() + "\r\n\r\n"));
    EXPECT_EQ(c->read_some(500ms), "");
}

TEST(TestGatewayFaults, StallHandshakeNeverAnswers)
{
    TestGateway gw({"--scenario", "stall-handshake"});
    TlsClient c(gw.port(), gwtest::trusting(TestGateway::ca_path()));
    auto start = std::chrono::steady_clock::now();
    // The handshake gets 400 ms and at least 350 ms must pass, so it failed by timing out rather
    // than by a quick refusal, with 50 ms slack for timers.
    EXPECT_FALSE(c.handshake(400ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
}

TEST(TestGatewayFaults, DropClosesWithoutATlsClose)
{
    // drop closes the connection on the fault path without a TLS close and before any reply byte.
    TestGateway gw({"--scenario", "drop"});
    auto c = connect(gw);
    ASSERT_TRUE(c->send("POST /remote/logincheck HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(c->wait_end(), TlsClient::End::eof);
    EXPECT_EQ(c->buffer(), "");
}

TEST(TestGatewayFaults, BodyFaultsSendTheHeadAndHalfTheBody)
{
    struct Case {
        const char *scenario;
        TlsClient::End end;
    };
    // drop-body ends in end of file, while stall-body is still open after 800 ms; both send the
    // whole head but only part of the body.
    for (const Case &k : {Case{"drop-body", TlsClient::End::eof}, Case{"stall-body", TlsClient::End::open}}) {
        SCOPED_TRACE(k.scenario);
        TestGateway gw({"--scenario", k.scenario});
        auto c = connect(gw);
        ASSERT_TRUE(c->send("POST /remote/logincheck HTTP/1.1\r\nContent-Length: " +
                            std::to_string(login_body().size()) + "\r\n\r\n" + login_body()));
        EXPECT_EQ(c->wait_end(800ms), k.end);
        std::string got = c->buffer();
        // Body bytes are counted after the head's four-byte blank line and compared with the
        // head's Content-Length: more than zero, fewer than announced.
        auto head_end = got.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << got;
        std::size_t length = std::stoul(between(got, "Content-Length: ", "\r\n"));
        std::size_t body = got.size() - head_end - 4;
        EXPECT_GT(body, 0u);
        EXPECT_LT(body, length);
    }
}

TEST(TestGatewayFaults, FaultCountLetsLaterTriesThrough)
{
    // --fault-count 1 lets the fault strike once: the first login post is dropped and the next, on
    // a new connection, gets a cookie.
    TestGateway gw({"--scenario", "drop", "--fault-count", "1"});
    auto c = connect(gw);
    ASSERT_TRUE(c->send("POST /remote/logincheck HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(c->wait_end(), TlsClient::End::eof);
    EXPECT_TRUE(post_login(gw, login_body()).cookie().has_value());
}

// --- the log and the command line ---------------------------------------------

TEST(TestGatewayLog, RecordsKeepEveryByteOfTheRequest)
{
    TestGateway gw;
    // The NUL is appended as a char so it survives where a C string would end. The body also
    // carries CR, LF, a backslash sequence, a tab, a percent escape and the bytes 0x01 and 0xff,
    // and the record must keep all of them unchanged and undecoded.
    const std::string body = std::string("a=1\r\nb=\\x41\t%0D") + '\0' + "\x01\xff end";
    auto c = connect(gw);
    ASSERT_TRUE(c->send("POST /remote/nowhere?q=1 HTTP/1.1\r\nX-Odd: a\\b\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    // An unknown path gets 404 but is still recorded with its query string, header and body as
    // sent.
    EXPECT_EQ(c->read_reply().status, 404);
    auto reqs = gw.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].conn, 1);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].path, "/remote/nowhere?q=1");
    EXPECT_EQ(reqs[0].header("X-Odd"), "a\\b");
    EXPECT_EQ(reqs[0].body, body);
    // Filtering by /remote/nowhere still finds the request whose recorded path carries ?q=1.
    EXPECT_EQ(gw.requests("/remote/nowhere").size(), 1u);
    EXPECT_EQ(gw.requests("/remote/login").size(), 0u);
}

TEST(TestGatewayLog, UnknownScenarioIsRefusedAtStart)
{
    // A scenario list with one unknown word must make the constructor throw a runtime_error naming
    // that word; if the gateway starts, the test fails.
    try {
        TestGateway gw({"--scenario", "plain,no-such-thing"});
        ADD_FAILURE() << "the gateway started";
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("unknown scenario: no-such-thing"), std::string::npos) << e.what();
    }
}

} // namespace
