// The library's gateway login: the login page, the login post, the answers to
// the gateway's follow-up pages, the tunnel parameters; every request through
// the CFNetwork client, every question through the connection's callback.
#include "vpn/vpnctl/sslvpn_login.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "coding.h"
#include "login_common.h"
#include "login_pages.h"
#include "message.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/https_apple.h"
#include "vpn/vpnctl/sslvpn_records.h"

// Zero-filled as a global until the SSL-VPN connection fills it; sslvpn_login writes its results
// back into the same record.
sslvpn_login_conf_t conf_in_daemon;

namespace {

namespace pages = hvc::login_pages;

// Size of each response buffer; response() reads at most buf.size() - 1 bytes, so a longer page is
// seen cut at 65535 bytes.
constexpr int response_size = 65536;
// Answer buffer sizes with their NUL: a new PIN keeps at most 127 characters, any other answer at
// most 255, the same limit sslvpn_send_new_password_answer applies.
constexpr size_t new_pin_answer_size = 128;
constexpr size_t question_answer_size = 256;

// The token code last given, as long as the process lives; the clock-drift
// question shows it and a repeated answer is refused.
std::mutex previous_code_mutex;
// Read and passed on only while previous_code_mutex is held, across a whole token exchange.
std::string previous_token_code;

// The last success line, its cookie masked, for the log.
std::string last_success_line;

// Built once, on first use; the cookie and tunnel-text limits are tied to the sizes of the
// login-record fields those values are stored in.
const pages::page_limits &limits()
{
    static const pages::page_limits l = [] {
        pages::page_limits p;
        p.hidden_value = 256;
        p.set_cookie = 32768;
        p.cookie = sizeof(sslvpn_login_conf_t::cookie);
        p.tunnel_text = sizeof(sslvpn_login_conf_t::tunnel_text);
        return p;
    }();
    return l;
}

// Copies at most N - 1 bytes and always terminates. For example, a 1030-byte cookie stored into
// cookie[1024] keeps its first 1023 bytes.
template <size_t N> void store(char (&field)[N], const std::string &value)
{
    size_t n = std::min(value.size(), N - 1);
    memcpy(field, value.data(), n);
    field[n] = '\0';
}

// The state of one sslvpn_login call: the caller's record, which receives the results, the port as
// text, the realm, one response buffer reused by every request, the cookie rule and the cookie it
// found, and the byte count of the last request.
struct login_run {
    explicit login_run(sslvpn_login_conf_t &c) : conf(c), port(std::to_string(c.port)), realm(c.realm) {}

    sslvpn_login_conf_t &conf;
    std::string port;
    std::string realm;
    std::vector<char> buf = std::vector<char>(response_size);
    pages::cookie_rule cookies{limits()};
    std::string cookie;
    int last = 0;

    std::string_view response() const
    {
        // A negative or zero result gives an empty view. Otherwise the view stops at the first NUL
        // within `last` bytes. For example, last = 100 on a page without a NUL gives 100 bytes.
        return {buf.data(), strnlen(buf.data(), last > 0 ? std::min<size_t>(last, buf.size() - 1) : 0)};
    }

    int get(const std::string &path, const std::string &cookie_text)
    {
        // Emptied first, so a failed request never leaves the previous page visible through
        // response().
        buf[0] = '\0';
        last = apple_https_get_url(&conf, path.c_str(), &conf, port.c_str(), cookie_text.c_str(), buf.data(),
                                   static_cast<int>(buf.size()));
        return last;
    }

    int post(const pages::form_body &body)
    {
        // Only the names of the dropped fields are logged, never their values.
        for (const std::string &field : body.dropped)
            err_msg("the value of %s does not fit the form, sent empty", field.c_str());
        buf[0] = '\0';
        // Every post goes to the login-check path with no cookie; any session cookie comes back in
        // its response.
        last = apple_https_post_url(&conf, "/remote/logincheck", &conf, port.c_str(), "", body.text.data(),
                                    static_cast<int>(body.text.size()), buf.data(), static_cast<int>(buf.size()));
        return last;
    }

    bool found_cookie()
    {
        // An empty result from the cookie rule means this response carried no usable session
        // cookie; run.cookie is overwritten on each call.
        cookie = cookies.apply(response());
        return !cookie.empty();
    }
};

int no_cookie()
{
    err_msg("no SVPNCOOKIE found");
    // The connection reports this sslvpn_errno value when the login fails.
    sslvpn_errno = -112;
    return -5;
}

// A token or PIN question; an empty answer means the user gave none. It
// carries the gateway's words, so the window is told whose question it is
// (those words may read like the client's own certificate question), and
// gets them as text, as the other clients do.
std::string ask_token(login_run &run, const std::string &gateway_text, size_t size)
{
    const std::string question = hvc::msg::gateway_question(gateway_text);
    dbg_msg(1, "show user:%s\n", pages::question_for_log(question).c_str());
    // The buffer is zero-filled, so an answer the callback never writes reads as empty. strnlen
    // bounds the read when all `size` bytes are filled without a NUL. The buffer is wiped because
    // it held a secret.
    std::vector<char> answer(size, '\0');
    get_token_from_gui(&run.conf, question.c_str(), answer.data(), answer.size());
    std::string text(answer.data(), strnlen(answer.data(), answer.size()));
    OPENSSL_cleanse(answer.data(), answer.size());
    return text;
}

// One token exchange; false when the login cannot go on.
bool answer_token_page(login_run &run)
{
    dbg_msg(1, "try zanti-token page");
    const pages::token_reply reply = pages::parse_token_reply(run.response(), limits());
    // The state must be exactly one character; any other reply ends the token exchange.
    if (reply.ret.size() != 1)
        return false;
    const char state = reply.ret[0];
    // The lock is held while the user is asked. A token exchange of another thread waits until
    // this one has posted.
    std::lock_guard lock(previous_code_mutex);
    auto question = pages::token_question(state, reply.tokeninfo, previous_token_code);
    if (!question || reply.reqid.empty() || reply.polid.empty())
        return false;
    // An empty answer means the user gave none.
    auto code2 = hvc::login_common::token_codes(
        state, *question, previous_token_code,
        [&run](const std::string &q) -> std::optional<std::string> {
            std::string answer = ask_token(run, q, question_answer_size);
            if (answer.empty())
                return std::nullopt;
            return answer;
        },
        127);
    if (!code2)
        return false;
    auto body = pages::token_body(run.conf.user, run.realm, reply, previous_token_code, *code2, false);
    dbg_msg(1, "post zanti-token page");
    // The post's result is not checked here; follow_up's next round reads run.last and stops when
    // it is below 1.
    run.post(body);
    return true;
}

// Answers the follow-up pages until a response carries the cookie; false when
// none comes.
bool follow_up(login_run &run, bool token_form)
{
    // Each round classifies the latest response in a fixed order: cookie, new-PIN form,
    // change-password form, then token page. The cookie is tried first, so a page that already
    // carries the session is never answered as a form.
    for (;;) {
        dbg_msg(3, "RESPONSE[%d]:\n%s", run.last, pages::redact_for_log(run.response()).c_str());
        if (run.last < 1)
            return false;
        if (run.found_cookie())
            return true;

        dbg_msg(1, "try rsa new pin page");
        if (auto form = pages::parse_new_pin_page(run.response(), limits())) {
            std::string answer = ask_token(run, form->message, new_pin_answer_size);
            if (answer.empty())
                return false;
            dbg_msg(1, "get password:%s", pages::masked(answer).c_str());
            auto body = pages::new_pin_body(*form, run.realm, answer, false);
            dbg_msg(1, "post rsa new pin page");
            run.post(body);
            continue;
        }

        dbg_msg(1, "try change password page");
        if (auto form = pages::parse_change_password_page(run.response(), limits())) {
            std::vector<char> answer(question_answer_size, '\0');
            const std::string message = hvc::msg::gateway_question(form->message);
            int rc = get_new_password_answer_from_gui(&run.conf, message.c_str(), answer.data(), answer.size());
            std::string text(answer.data(), strnlen(answer.data(), answer.size()));
            OPENSSL_cleanse(answer.data(), answer.size());
            // A refused or empty new password does not end the loop here. It falls through to the
            // token-page check, which ends the login when token_form is false.
            if (rc >= 0 && !text.empty()) {
                dbg_msg(1, "change password:%s", pages::masked(text).c_str());
                auto body = pages::change_password_body(*form, run.realm, text, false);
                dbg_msg(1, "post change password page");
                run.post(body);
                continue;
            }
        }

        if (!token_form || !answer_token_page(run))
            return false;
    }
}

void logout_with(login_run &run, const std::string &cookie_text)
{
    run.get("/remote/logout", cookie_text);
}

// The exclusive-routing value of the page; -1 when the field or its value is
// missing or the value is negative.
int exclusive_routing(std::string_view page)
{
    // The value must start with a digit, and only its first 31 characters are parsed. For example,
    // value="1" gives 1, value="x" gives -1, and a value above INT32_MAX gives -1.
    auto field = pages::between(page, "name=\"text7\"", ">");
    if (!field)
        return -1;
    auto value = pages::between(*field, "value=\"", "\"");
    if (!value || value->empty() || (*value)[0] < '0' || (*value)[0] > '9')
        return -1;
    long n = strtol(std::string(value->substr(0, 31)).c_str(), nullptr, 10);
    return n >= 0 && n <= INT32_MAX ? static_cast<int>(n) : -1;
}

int tunnel_parameters(login_run &run)
{
    const std::string cookie_text = "SVPNCOOKIE=" + run.cookie;
    dbg_msg(1, "cookie: %s", pages::masked(run.cookie).c_str());

    // The index page only has to avoid failing; an empty answer is accepted. The tunnel page must
    // return at least one byte. Each failure after the cookie was found logs out, so the gateway
    // session does not stay open.
    if (run.get("/remote/index", cookie_text) < 0) {
        err_msg("1|Get page 1 SSL read error.");
        logout_with(run, cookie_text);
        return -6;
    }
    if (run.get("/remote/zantisslvpn", cookie_text) < 1) {
        err_msg("get /remote/zantisslvpn error");
        logout_with(run, cookie_text);
        return -7;
    }
    const std::string page(run.response());
    auto params = pages::parse_tunnel_page(page, limits());
    if (!params) {
        err_msg("parse /remote/zantisslvpn error");
        sslvpn_errno = -118;
        logout_with(run, cookie_text);
        return -8;
    }
    // A missing or invalid field leaves the record's exclusive_routing as it was.
    if (int routing = exclusive_routing(page); routing >= 0)
        run.conf.exclusive_routing = routing;

    last_success_line = hvc::login_common::success_head(*params) + pages::masked(run.cookie) + "|" +
                        pages::masked(cookie_text);
    // Cuts the log line to 32767 characters.
    if (last_success_line.size() > 32767)
        last_success_line.resize(32767);
    dbg_msg(1, "%s", last_success_line.c_str());

    store(run.conf.cookie, run.cookie);
    store(run.conf.tunnel_text, params->tunnel_text);
    // atoi gives 0 for a version that is not a number.
    run.conf.plkversion = atoi(params->version.c_str());
    store(run.conf.cookie_text, cookie_text);

    // The cookie and tunnel text are already stored when the user is asked. An answer of 0 gives
    // -9, and any other answer gives success.
    if (pages::find_nocase(page, "<!--plk limit user-->") != std::string_view::npos) {
        err_msg("PLK enabled 'limit-user-logins'");
        int32_t answer = 0;
        get_limited_user_answer_from_gui(&run.conf, &answer);
        return answer == 0 ? -9 : 0;
    }
    return 0;
}

} // namespace

extern "C" {

int sslvpn_login(sslvpn_login_conf_t *conf)
{
    if (!conf) {
        err_msg("1|Invalid arguments.");
        return -1;
    }
    https_apple_forget_accepted();
    login_run run(*conf);

    // The realm travels in the query, so it is percent-encoded there.
    std::string path = "/remote/login";
    if (!run.realm.empty()) {
        // Percent-encoding turns each byte into at most three characters, plus one for the NUL.
        std::vector<char> encoded(run.realm.size() * 3 + 1);
        url_encode(run.realm.c_str(), encoded.data(), encoded.size());
        path += "?realm=" + std::string(encoded.data());
    }
    // Below 1 covers both a failed request and an empty page.
    if (run.get(path, "") < 1) {
        err_msg("ssl get login page error");
        return -3;
    }
    if (pages::find_nocase(run.response(), "Too many bad login attempts") != std::string_view::npos) {
        err_msg("Too many bad login attempts");
        sslvpn_errno = -117;
        return -4;
    }
    // A cookie on the login page itself, as for a certificate-only user, skips the post and the
    // follow-up pages.
    const bool have_cookie = run.found_cookie();
    dbg_msg(1, "try to get cookie for the first time: %d : %s", run.last, pages::masked(run.cookie).c_str());
    if (have_cookie) {
        dbg_msg(1, "Got the cookie by a cert only user");
    } else {
        const bool token_form = pages::login_form_wants_token(run.response());
        dbg_msg(1, "post to login");
        if (!run.realm.empty())
            dbg_msg(1, "Realm is enabled: %s", run.realm.c_str());
        auto body = pages::login_body(conf->user, conf->password, run.realm, token_form, false);
        int n = run.post(body);
        // The body carries the password, so it is wiped right after the post, before the result is
        // checked, and therefore on every path.
        OPENSSL_cleanse(body.text.data(), body.text.size());
        if (n < 1) {
            err_msg("1|Login error.");
            return -4;
        }
        if (!follow_up(run, token_form))
            return no_cookie();
    }
    return tunnel_parameters(run);
}

int sslvpn_logout(sslvpn_login_conf_t *conf)
{
    if (!conf || !conf->cookie_text[0])
        return 0;
    // Mode 0 means no certificate check, so the logout request never stops to ask about the
    // certificate. The response is read and discarded.
    conf->cert_check_mode = 0;
    std::vector<char> buf(response_size);
    const std::string port = std::to_string(conf->port);
    apple_https_get_url(conf, "/remote/logout", conf, port.c_str(), conf->cookie_text, buf.data(),
                        static_cast<int>(buf.size()));
    err_msg("sslvpn logout");
    return 0;
}

} // extern "C"
