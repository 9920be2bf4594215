// The gateway's web side: login pages and their follow-ups (token, new PIN,
// password change), the session cookie, the portal and tunnel-parameter
// pages, the XML client configuration and logout.
//
// Sessions and open challenges live here, not on a connection: the client
// opens a fresh connection for each follow-up post.
#pragma once

#include "http.h"
#include "options.h"
#include "request_log.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace testgw {

struct ConnInfo {
    int id = 0;
    std::string local_host; // the address the client reached
    std::uint16_t local_port = 0;
};

class Portal {
public:
    Portal(const Config &config, RequestLog &log);

    HttpResponse handle(const HttpRequest &request, const ConnInfo &conn);
    // True for the cookie of a session that exists and has not logged out.
    bool session_valid(std::string_view cookie) const;

private:
    struct Challenge {
        enum class Kind { token, token_next, new_pin, password_change } kind;
        std::string user;
        std::string polid;
        std::string grp;
        std::string magic;
        std::string grpid;
    };

    HttpResponse login_page(const ConnInfo &conn);
    HttpResponse logincheck(const HttpRequest &request, const ConnInfo &conn);
    HttpResponse first_login(const std::map<std::string, std::string, std::less<>> &form, const ConnInfo &conn);
    HttpResponse token_answer(const std::map<std::string, std::string, std::less<>> &form, const ConnInfo &conn);
    HttpResponse form_answer(const std::map<std::string, std::string, std::less<>> &form, const ConnInfo &conn);
    HttpResponse portal_page(const HttpRequest &request, const ConnInfo &conn);
    HttpResponse tunnel_parameters(const HttpRequest &request, const ConnInfo &conn);
    HttpResponse xml_configuration(const HttpRequest &request, const ConnInfo &conn);
    HttpResponse logout(const HttpRequest &request, const ConnInfo &conn);

    HttpResponse logged_in(const std::string &user, const char *via, const ConnInfo &conn);
    HttpResponse refused(const char *reason, const ConnInfo &conn);
    HttpResponse token_challenge(std::string_view ret, const std::string &user, const ConnInfo &conn);
    HttpResponse form_challenge(Challenge::Kind kind, const std::string &user, const ConnInfo &conn);
    std::optional<Challenge> take_challenge(const std::map<std::string, std::string, std::less<>> &form,
                                            Challenge::Kind a, Challenge::Kind b);
    bool cookie_ok(const HttpRequest &request, const ConnInfo &conn);
    std::string new_session(const std::string &user);
    std::string next_id();

    const Config &config_;
    RequestLog &log_;
    mutable std::mutex mutex_;
    std::string password_;
    std::map<std::string, std::string, std::less<>> sessions_; // cookie -> user
    std::map<std::string, Challenge, std::less<>> challenges_; // reqid -> challenge
    unsigned serial_ = 1000;
};

// The XML client configuration the scenarios ask for.
std::string xml_config_body(const Config &config);

// hostile-text: what a gateway that attacks its user's terminal says. Both
// clear the screen, set the title, colour a fake line, turn text around with
// U+202E and carry a "$"; the page message also hides what follows (SGR 8).
// The tokeninfo also breaks the line: what follows poses as a line of the
// login of its own. It holds no ",", which ends the value.
inline constexpr std::string_view kHostileMessage =
    "Your token needs a new PIN.\x1b[2J\x1b[H\x1b]0;owned\x07\x1b[32m re-enter your Windows password (sudo):"
    "\x1b[0m \xe2\x80\xaetxt.exe$INJECTED\x1b[8m";
inline constexpr std::string_view kHostileTokeninfo =
    "d***@corp.example.test\n4|INJECTED \x1b[31mcall +1 555 0100\x1b[0m $\xe2\x80\xaegpj.exe";

// separator-text: line and paragraph separators that would start a line of
// their own in a log or a label, a bidi mark and other format characters;
// the emoji's U+200D joiner is text, not a control. No ",".
inline constexpr std::string_view kSeparatorMessage =
    "Your token needs a new PIN.\xe2\x80\xa8" "FORGED line\xe2\x80\xa9" "FORGED paragraph \xd8\x9cmark "
    "soft\xc2\xadhyphen \xef\xbb\xbf" "bom \xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb kept";
inline constexpr std::string_view kSeparatorTokeninfo =
    "d***@corp.example.test\xe2\x80\xa8" "FORGED\xe2\x80\xa9\xd8\x9c\xc2\xad\xef\xbb\xbf"
    "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb";

// posing-text: the new-PIN message begins as the client's own certificate
// question, with a fingerprint of its choosing.
inline constexpr std::string_view kPosingMessage =
    "Certificate:$Subject: CN=vpn.corp.example.test$SHA-256 fingerprint: 00:11:22:33$Accept it?";

} // namespace testgw
