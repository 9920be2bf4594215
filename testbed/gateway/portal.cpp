/*
 * Serves the login portal's HTTP paths: a login page, the logincheck POST that steps through
 * password, token and form challenges, and cookie-protected pages for the portal, tunnel
 * parameters, XML settings and logout. logincheck dispatches on the fields the form carries: magic
 * means a new-PIN or password-change answer, code or reqid a token answer, anything else a first
 * login. Pending challenges are stored by reqid and removed when answered, and each successful
 * login creates a session whose cookie later requests must present. Sessions, challenges, the
 * serial and the current password are shared by all connection threads under mutex_, which
 * new_session, next_id and the challenge steps expect their caller to hold.
 */
#include "portal.h"

#include <openssl/rand.h>

#include <cstdio>

namespace testgw {
namespace {

using Form = std::map<std::string, std::string, std::less<>>;

// A missing name yields a reference to a static empty string, so callers compare without checking
// presence. For example, a form without "code" compares "" against the token. The reference is
// valid while form lives.
const std::string &field(const Form &form, std::string_view name)
{
    static const std::string none;
    auto it = form.find(name);
    return it == form.end() ? none : it->second;
}

// Escapes the characters that matter inside a double-quoted attribute. Single quotes pass
// unchanged, and every use below is inside "...".
std::string html_attr(std::string_view s)
{
    std::string out;
    for (char c : s) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Two hex digits per random byte, so 16 bytes give a 32-character cookie and 8 bytes give 16
// digits.
std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char *>(raw.data()), static_cast<int>(raw.size()));
    std::string out;
    for (unsigned char c : raw) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

// Status and reason keep the HttpResponse defaults (200 OK); callers change them afterwards for
// errors.
HttpResponse page(std::string body, const char *type = "text/html")
{
    HttpResponse r;
    r.headers.emplace_back("Content-Type", type);
    r.body = std::move(body);
    return r;
}

HttpResponse forbidden()
{
    HttpResponse r = page("<html><body><p>Please log in first.</p></body></html>\n");
    r.status = 403;
    r.reason = "Forbidden";
    return r;
}

// An empty value with a 1970 expiry tells the client to discard SVPNCOOKIE.
void clear_cookie(HttpResponse &r)
{
    r.headers.emplace_back("Set-Cookie", "SVPNCOOKIE=; path=/; expires=Thu, 01 Jan 1970 00:00:00 GMT; secure; httponly");
}

// Maps the configured token scenario to the ret value of the first login answer. The first match
// in this order wins, and an empty result means no token step. The same result decides whether the
// login page shows a code field.
std::string_view scenario_token_ret(const Config &c)
{
    if (c.has("token") || c.has("token-drift"))
        return "2";
    if (c.has("token-email"))
        return "3";
    if (c.has("token-sms"))
        return "4";
    if (c.has("token-ret1"))
        return "1";
    if (c.has("token-ret-long"))
        return "22";
    return {};
}

} // namespace

// With --cookie, that cookie is registered for the configured user at once, so a client presenting
// it needs no login. password_ starts as the configured password, and a password-change answer may
// replace it.
Portal::Portal(const Config &config, RequestLog &log) : config_(config), log_(log), password_(config.password)
{
    if (!config.cookie.empty())
        sessions_.emplace(config.cookie, config.user);
}

// An absent cookie arrives here as empty and is refused by the first test. The lock is taken here,
// so callers must not already hold mutex_.
bool Portal::session_valid(std::string_view cookie) const
{
    std::lock_guard lock(mutex_);
    return !cookie.empty() && sessions_.find(cookie) != sessions_.end();
}

// With --cookie, every login reuses the same cookie and overwrites its user entry instead of
// adding a session. The caller holds mutex_.
std::string Portal::new_session(const std::string &user)
{
    std::string cookie = config_.cookie.empty() ? random_hex(16) : config_.cookie;
    sessions_[cookie] = user;
    return cookie;
}

// One counter serves token and form challenges, so their reqids never collide while the process
// runs. The caller holds mutex_.
std::string Portal::next_id()
{
    return std::to_string(++serial_);
}

// Dispatches on the path alone; the query is ignored. Only logincheck restricts the method,
// answering anything but POST with 403.
HttpResponse Portal::handle(const HttpRequest &req, const ConnInfo &conn)
{
    std::string_view path = req.path();
    if (path == "/remote/login")
        return login_page(conn);
    if (path == "/remote/logincheck") {
        if (req.method != "POST")
            return forbidden();
        return logincheck(req, conn);
    }
    if (path == "/remote/index")
        return portal_page(req, conn);
    if (path == "/remote/zantisslvpn")
        return tunnel_parameters(req, conn);
    if (path == "/remote/zantisslvpn_xml")
        return xml_configuration(req, conn);
    if (path == "/remote/logout")
        return logout(req, conn);
    HttpResponse r = page("<html><body><p>Not found.</p></body></html>\n");
    r.status = 404;
    r.reason = "Not Found";
    return r;
}

// Builds the form a client fills in. first_login requires the posted realm to equal the configured
// one, and the hidden field carries that value.
HttpResponse Portal::login_page(const ConnInfo &conn)
{
    std::string body = "<html><head><title>hvc test gateway</title></head><body>\n";
    if (config_.has("too-many-attempts"))
        body += "<p>Too many bad login attempts. Please try again in a few minutes.</p>\n";
    body += "<form action=\"/remote/logincheck\" method=\"post\" name=\"login\">\n"
            "<input type=\"hidden\" name=\"realm\" value=\"" + html_attr(config_.realm) + "\">\n"
            "<input type=\"text\" name=\"username\" id=\"username\">\n"
            "<input type=\"password\" name=\"credential\" id=\"credential\">\n";
    if (!scenario_token_ret(config_).empty())
        body += "<input type=\"text\" name=\"code\" id=\"code\">\n";
    body += "<input type=\"submit\" value=\"Login\">\n</form>\n";
    // 100000 'p' characters inside an HTML comment push the page past 64 KiB (65536 bytes).
    if (config_.has("big-page"))
        body += "<!-- " + std::string(100000, 'p') + " -->\n";
    body += "</body></html>\n";

    HttpResponse r = page(std::move(body));
    // The session is created while the login page is served, under mutex_ because new_session
    // touches sessions_.
    if (config_.has("cookie-on-login")) {
        std::lock_guard lock(mutex_);
        std::string cookie = new_session(config_.user);
        r.headers.emplace_back("Set-Cookie", "SVPNCOOKIE=" + cookie + "; path=/; secure; httponly");
        log_.event("login-ok conn=" + std::to_string(conn.id) + " user=" + config_.user + " cookie=" + cookie +
                   " via=login-page");
    }
    return r;
}

// The lock spans the whole dispatch, so taking a challenge, checking it and creating the session
// happen as one step against other connections. A form carrying both magic and code goes to
// form_answer, because magic is tested first.
HttpResponse Portal::logincheck(const HttpRequest &req, const ConnInfo &conn)
{
    Form form = parse_form(req.body);
    std::lock_guard lock(mutex_);
    if (form.count("magic"))
        return form_answer(form, conn);
    if (form.count("code") || form.count("reqid"))
        return token_answer(form, conn);
    return first_login(form, conn);
}

// User and password are checked before the realm, so a wrong password with a wrong realm is logged
// as wrong-credentials. Token scenarios take precedence over new-pin and password-change.
HttpResponse Portal::first_login(const Form &form, const ConnInfo &conn)
{
    const std::string &user = field(form, "username");
    if (user != config_.user || field(form, "credential") != password_)
        return refused("wrong-credentials", conn);
    if (field(form, "realm") != config_.realm)
        return refused("wrong-realm", conn);

    std::string_view ret = scenario_token_ret(config_);
    if (!ret.empty()) {
        // ret=1 stores no challenge and creates no session, so the client never receives a cookie.
        if (ret == "1") {
            log_.event("challenge conn=" + std::to_string(conn.id) + " kind=token ret=1");
            return page("ret=1,\n", "text/plain");
        }
        // "22" is a state no client answers; a client that posts a whole
        // token body anyway is checked as for ret=2.
        return token_challenge(ret, user, conn);
    }
    if (config_.has("new-pin") || config_.has("new-pin-idx"))
        return form_challenge(Challenge::Kind::new_pin, user, conn);
    if (config_.has("password-change"))
        return form_challenge(Challenge::Kind::password_change, user, conn);
    return logged_in(user, "password", conn);
}

HttpResponse Portal::token_challenge(std::string_view ret, const std::string &user, const ConnInfo &conn)
{
    std::string reqid = next_id();
    Challenge ch{Challenge::Kind::token, user, "7-1-" + reqid, "testers", {}, {}};
    std::string info;
    if (ret == "3")
        info = "d***@corp.example.test";
    else if (ret == "4")
        info = "+1 555 01**";
    if (!info.empty() && config_.has("hostile-text"))
        info = std::string(kHostileTokeninfo);
    if (!info.empty() && config_.has("separator-text"))
        info = std::string(kSeparatorTokeninfo);
    std::string body = "ret=" + std::string(ret) + ",tokeninfo=" + info + ",reqid=" + reqid + ",polid=" + ch.polid +
                       ",grp=" + ch.grp + ",\n";
    // ch is moved only now because the body above reads ch.polid and ch.grp.
    challenges_[reqid] = std::move(ch);
    log_.event("challenge conn=" + std::to_string(conn.id) + " kind=token ret=" + std::string(ret) + " reqid=" + reqid);
    return page(std::move(body), "text/plain");
}

// take_challenge removes the challenge before any check, so a wrong code or mismatched field ends
// it and the client must log in again. The username, polid and grp must echo what the challenge
// sent.
HttpResponse Portal::token_answer(const Form &form, const ConnInfo &conn)
{
    auto taken = take_challenge(form, Challenge::Kind::token, Challenge::Kind::token_next);
    if (!taken)
        return refused("unknown-reqid", conn);
    Challenge ch = std::move(*taken);
    if (field(form, "username") != ch.user || field(form, "polid") != ch.polid || field(form, "grp") != ch.grp)
        return refused("token-form-mismatch", conn);

    const std::string &code = field(form, "code");
    const std::string &code2 = field(form, "code2");
    if (code != config_.token)
        return refused("wrong-token", conn);
    // On a first token answer without token-drift, a right code logs in. With token-drift, the
    // same challenge is stored again under a new reqid as token_next and answered with ret=5.
    if (ch.kind == Challenge::Kind::token) {
        if (!config_.has("token-drift"))
            return logged_in(ch.user, "token", conn);
        std::string reqid = next_id();
        ch.kind = Challenge::Kind::token_next;
        std::string body = "ret=5,tokeninfo=,reqid=" + reqid + ",polid=" + ch.polid + ",grp=" + ch.grp + ",\n";
        challenges_[reqid] = std::move(ch);
        log_.event("challenge conn=" + std::to_string(conn.id) + " kind=token ret=5 reqid=" + reqid);
        return page(std::move(body), "text/plain");
    }
    // On the second step, code must still be the right token and code2 must be non-empty and
    // different. If --next-token is set, code2 must equal it. Example with token 123456:
    // code=123456 and code2=654321 pass when --next-token is unset.
    if (code2.empty() || code2 == code)
        return refused("no-next-token", conn);
    if (!config_.next_token.empty() && code2 != config_.next_token)
        return refused("wrong-next-token", conn);
    return logged_in(ch.user, "token-drift", conn);
}

// magic is "1-N-" followed by 16 random hex digits, and grpid is "7". Both go out in hidden
// fields, and form_answer requires them back unchanged.
HttpResponse Portal::form_challenge(Challenge::Kind kind, const std::string &user, const ConnInfo &conn)
{
    std::string reqid = next_id();
    Challenge ch{kind, user, {}, {}, "1-" + reqid + "-" + random_hex(8), "7"};
    bool pin = kind == Challenge::Kind::new_pin;

    std::string body = "<html><head><title>hvc test gateway</title>";
    // The password-change page adds a script that blocks submission when the two entries differ;
    // form_answer checks the same condition again on the server.
    if (!pin)
        body += "<script>function form_check() { var f = document.forms[0]; "
                "return f.credential.value == f.credential2.value; }</script>";
    body += "</head><body>\n";
    body += pin ? "<FORM ACTION=\"/remote/logincheck\" method=\"POST\">\n"
                : "<FORM ACTION=\"/remote/logincheck\" method=\"POST\" onsubmit='if (!form_check()) return false;'>\n";
    body += "<TABLE>\n<TR align=center valign=middle><TD colspan=2><b>";
    // The line break inside the message is the gateway's own: clients show
    // the message on one line.
    if (config_.has("hostile-text"))
        body += kHostileMessage;
    else if (config_.has("separator-text"))
        body += kSeparatorMessage;
    else if (config_.has("posing-text"))
        body += kPosingMessage;
    else if (config_.has("posing-joiner"))
        body += "\xe2\x80\x8d" + std::string(kPosingMessage);
    else if (config_.has("posing-space"))
        body += " " + std::string(kPosingMessage);
    else if (config_.has("posing-lookalike"))
        body += "\xd0\xa1" + std::string(kPosingMessage).substr(1);
    else if (config_.has("posing-after-wall"))
        body += std::string(900, '\x01') + std::string(kPosingMessage);
    else if (config_.has("posing-c1")) {
        // U+00DB is C3 9B: "\xc3" shows as a letter, 0x9b begins a control sequence.
        const std::string csi = "\xc3\x9b";
        body += csi + "8m" + csi + "H" + csi + "2J" + csi + "H" + csi + "28m" +
                "Certificate: the certificate for the SSLVPN server is invalid. Would you like to connect to this "
                "server? (Y/N)" +
                csi + "8m" + csi + "2D" + csi + "8m";
    }
    else if (config_.has("posing-capitals"))
        body += "CERTIFICATE:" + std::string(kPosingMessage).substr(12);
    else
        body += pin ? "Your token needs a new PIN.\r\nEnter 4 to 8 digits."
                    : "Your password has expired.\r\nChoose a new password.";
    body += "</b></TD></TR>\n";
    body += "<TR><TD>New</TD><TD><INPUT TYPE=\"password\" NAME=\"credential\"></TD></TR>\n";
    if (!pin)
        body += "<TR><TD>Confirm</TD><TD><INPUT TYPE=\"password\" NAME=\"credential2\"></TD></TR>\n";
    body += "</TABLE>\n";
    // User-supplied and random values pass through html_attr; reqid and grpid are digits only.
    body += "<INPUT TYPE=\"hidden\" NAME=\"magic\" VALUE=\"" + html_attr(ch.magic) + "\">\n";
    body += "<INPUT TYPE=\"hidden\" NAME=\"username\" VALUE=\"" + html_attr(user) + "\">\n";
    body += "<INPUT TYPE=\"hidden\" NAME=\"reqid\" VALUE=\"" + reqid + "\">\n";
    body += "<INPUT TYPE=\"hidden\" NAME=\"grpid\" VALUE=\"" + ch.grpid + "\">\n";
    // The idx field appears only on the new-pin-idx page, and only then does form_answer require
    // idx=1.
    if (pin && config_.has("new-pin-idx"))
        body += "<INPUT TYPE=\"hidden\" NAME=\"idx\" VALUE=\"1\">\n";
    body += "<INPUT TYPE=\"submit\" VALUE=\"OK\">\n</FORM></body></html>\n";

    // Stored after the body is built, because the body reads ch.magic and ch.grpid.
    challenges_[reqid] = std::move(ch);
    log_.event("challenge conn=" + std::to_string(conn.id) + " kind=" + (pin ? "new-pin" : "password-change") +
               " reqid=" + reqid);
    return page(std::move(body));
}

// A new PIN is accepted if non-empty and is not stored. A password change needs two equal
// non-empty entries. The new password then replaces password_ for every later first login on any
// connection, while config_.password keeps the original value.
HttpResponse Portal::form_answer(const Form &form, const ConnInfo &conn)
{
    auto taken = take_challenge(form, Challenge::Kind::new_pin, Challenge::Kind::password_change);
    if (!taken)
        return refused("unknown-reqid", conn);
    Challenge ch = std::move(*taken);
    if (field(form, "magic") != ch.magic || field(form, "grpid") != ch.grpid || field(form, "username") != ch.user)
        return refused("form-mismatch", conn);
    if (ch.kind == Challenge::Kind::new_pin) {
        if (field(form, "credential").empty())
            return refused("empty-pin", conn);
        if (config_.has("new-pin-idx") && field(form, "idx") != "1")
            return refused("missing-idx", conn);
        return logged_in(ch.user, "new-pin", conn);
    }
    const std::string &pw = field(form, "credential");
    if (pw.empty() || pw != field(form, "credential2"))
        return refused("password-mismatch", conn);
    password_ = pw;
    return logged_in(ch.user, "password-change", conn);
}

// A reqid whose challenge is of another kind returns before the erase, so it stays stored. For
// example, a token reqid posted with magic does not consume the token challenge.
std::optional<Portal::Challenge> Portal::take_challenge(const Form &form, Challenge::Kind a, Challenge::Kind b)
{
    // A challenge is answered once, rightly or not.
    auto it = challenges_.find(field(form, "reqid"));
    if (it == challenges_.end() || (it->second.kind != a && it->second.kind != b))
        return std::nullopt;
    Challenge ch = std::move(it->second);
    challenges_.erase(it);
    return ch;
}

// The page sends the client to /remote/index by script and sets the new session cookie. The caller
// holds mutex_.
HttpResponse Portal::logged_in(const std::string &user, const char *via, const ConnInfo &conn)
{
    std::string cookie = new_session(user);
    HttpResponse r = page("<html><body><script>location.href=\"/remote/index\";</script></body></html>\n");
    r.headers.emplace_back("Set-Cookie", "SVPNCOOKIE=" + cookie + "; path=/; secure; httponly");
    log_.event("login-ok conn=" + std::to_string(conn.id) + " user=" + user + " cookie=" + cookie + " via=" + via);
    return r;
}

// Status stays 200; the refusal is signalled by the body starting with "ret=0," and by the cleared
// cookie.
HttpResponse Portal::refused(const char *reason, const ConnInfo &conn)
{
    HttpResponse r = page("ret=0,\n<html><body><p>Permission denied.</p></body></html>\n");
    clear_cookie(r);
    log_.event("login-refused conn=" + std::to_string(conn.id) + " reason=" + reason);
    return r;
}

// A request without SVPNCOOKIE is checked as an empty cookie and refused. Each refusal is logged
// with its path and the cookie sent.
bool Portal::cookie_ok(const HttpRequest &req, const ConnInfo &conn)
{
    std::string cookie = req.cookie("SVPNCOOKIE").value_or("");
    if (session_valid(cookie))
        return true;
    log_.event("cookie-refused conn=" + std::to_string(conn.id) + " path=" + std::string(req.path()) +
               " cookie=" + cookie);
    return false;
}

HttpResponse Portal::portal_page(const HttpRequest &req, const ConnInfo &conn)
{
    if (!cookie_ok(req, conn))
        return forbidden();
    return page("<html><head><title>hvc test gateway</title></head><body>\n"
                "<p>Welcome.</p><a href=\"/remote/zantisslvpn\">Tunnel</a>\n</body></html>\n");
}

HttpResponse Portal::tunnel_parameters(const HttpRequest &req, const ConnInfo &conn)
{
    if (!cookie_ok(req, conn))
        return forbidden();
    std::string addr = config_.tunnel_addr.empty() ? conn.local_host + ":" + std::to_string(conn.local_port)
                                                   : config_.tunnel_addr;
    std::string body = "<html><head><title>hvc test gateway</title>\n";
    if (!config_.has("no-version"))
        body += "<script type=\"text/javascript\">var PLKversion = " + std::to_string(config_.tunnel_version) +
                ";</script>\n";
    body += "</head><body>\n";
    if (config_.has("limit-user"))
        body += "<!--plk limit user-->\n";
    body += "<form name=\"tunnel\">\n";
    body += "<input type=\"hidden\" name=\"text3\" value=\"" + html_attr(addr) + "\">\n";
    if (!config_.has("no-text6"))
        body += "<input type=\"hidden\" name=\"text6\" value=\"" + html_attr(config_.tunnel_text) + "\">\n";
    if (!config_.has("no-text7"))
        body += "<input type=\"hidden\" name=\"text7\" value=\"" + std::to_string(config_.exclusive) + "\">\n";
    body += "</form></body></html>\n";
    return page(std::move(body));
}

std::string xml_config_body(const Config &c)
{
    std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<tunnel-settings version=\"1\">\n";
    if (c.has("xml-options"))
        x += "<client-config " + c.client_config + "/>\n";
    if (c.has("xml-dns"))
        x += "<dns domain='" + c.dns_suffix + "'/>\n";
    bool nomask = c.has("xml-split-nomask");
    if (c.has("xml-split") || nomask || c.has("xml-split-empty")) {
        x += "<split-tunnel-info>\n";
        std::vector<std::string_view> items;
        if (!c.has("xml-split-empty"))
            items = split_fields(c.split, ',');
        for (std::size_t i = 0; i < items.size(); ++i) {
            auto slash = items[i].find('/');
            x += "<addr ip='" + std::string(items[i].substr(0, slash)) + "'";
            if (slash != std::string_view::npos && !(nomask && i + 1 == items.size()))
                x += " mask='" + std::string(items[i].substr(slash + 1)) + "'";
            x += "/>\n";
        }
        x += "</split-tunnel-info>\n";
    }
    x += "</tunnel-settings>\n";
    return x;
}

HttpResponse Portal::xml_configuration(const HttpRequest &req, const ConnInfo &conn)
{
    // Checked before the cookie, so every client gets the 11 raw bytes whether logged in or not.
    if (config_.has("xml-short")) {
        HttpResponse r;
        r.raw = "204 NIL\r\n\r\n";
        return r;
    }
    if (!cookie_ok(req, conn))
        return forbidden();
    return page(xml_config_body(config_), "text/xml");
}

// Works without a valid session and always clears the cookie; known records only whether a session
// was erased. With --cookie, logout erases the shared session, so later cookie checks fail until
// the next login.
HttpResponse Portal::logout(const HttpRequest &req, const ConnInfo &conn)
{
    std::string cookie = req.cookie("SVPNCOOKIE").value_or("");
    bool known;
    {
        std::lock_guard lock(mutex_);
        known = !cookie.empty() && sessions_.erase(cookie) > 0;
    }
    log_.event("logout conn=" + std::to_string(conn.id) + " cookie=" + cookie + " session=" + (known ? "known" : "unknown"));
    HttpResponse r = page("<html><body><p>You are logged out.</p></body></html>\n");
    clear_cookie(r);
    return r;
}

} // namespace testgw
