// Taking the gateway's login pages apart: the case-insensitive text searches,
// the cookie rule, the follow-up pages (new PIN, password change, token code),
// the tunnel-parameter page, the form bodies posted back, and the masking of
// secrets before request and response texts reach the log.
//
// Everything here is a pure function of its text arguments, so both logins
// (the Linux login child and the macOS library) and the fuzzers can call it.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// First place where pattern occurs in text, compared case-insensitively; null when none.
const char *find_nocase(const char *text, const char *pattern);

// Copies the text between the start marker (its first occurrence, or its last when
// `last` is set) and the next end marker (or the end of the text) into out, cut to
// size - 1 and NUL-terminated. Returns the full length found, not the copied one;
// 0 when the start marker does not occur (out is then left as it was). An empty start
// marker matches at the end of the text for the last-occurrence search and never for
// the first-occurrence search.
int get_xsubstr(const char *text, const char *start, const char *end, char *out, int size, int last);
int get_substr(const char *text, const char *start, const char *end, char *out, int size);
int get_rsubstr(const char *text, const char *start, const char *end, char *out, int size);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::login_pages {

// Buffer sizes (with their NUL) that values are cut to; the Linux login's by default.
struct page_limits {
    size_t message = 1024;
    size_t hidden_value = 128;
    size_t token_value = 256;
    size_t set_cookie = 512;
    size_t cookie = 512;
    size_t tunnel_text = 8192;
    size_t address = 64;
    size_t port = 32;
    size_t version = 4;
    size_t form_value = 256;
};

// Case-insensitive search; npos when absent. An empty pattern matches at 0
// (first) or at text.size() (last).
size_t find_nocase(std::string_view text, std::string_view pattern, bool last = false);

// The text between the start marker and the next end marker (or the end of the
// text); nullopt when the start marker does not occur.
std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end,
                                        bool last = false);

// The value between the markers cut to a buffer of `size` bytes; empty when absent.
std::string take(std::string_view text, std::string_view start, std::string_view end, size_t size,
                 bool last = false);

// The session cookie. The last Set-Cookie header seen is kept across responses:
// a response without one leaves the previous header in force.
class cookie_rule {
public:
    explicit cookie_rule(const page_limits &limits = {}) : limits_(limits) {}
    // The SVPNCOOKIE value after this response; empty when there is none.
    std::string apply(std::string_view response);

private:
    page_limits limits_;
    std::string header_;
};

// The login page asks for a token code in the same form.
bool login_form_wants_token(std::string_view page);

// Hidden values that the follow-up forms post back.
struct hidden_form {
    std::string message; // line breaks already turned into blanks
    std::string magic;
    std::string username;
    std::string reqid;
    std::string grpid;
    std::string idx; // new-PIN page only; empty when absent
};

std::optional<hidden_form> parse_new_pin_page(std::string_view page, const page_limits &limits = {});
std::optional<hidden_form> parse_change_password_page(std::string_view page, const page_limits &limits = {});

struct token_reply {
    std::string ret;       // the value after "ret=", uncut
    std::string tokeninfo; // empty when missing
    std::string reqid;     // empty: not found
    std::string polid;     // empty: not found
    std::string grp;       // empty when missing
};

token_reply parse_token_reply(std::string_view page, const page_limits &limits = {});

// The question for a one-character token state; nullopt for the states that end the
// login ('0', '1').
std::optional<std::string> token_question(char state, std::string_view tokeninfo, std::string_view previous_code);

inline constexpr std::string_view repeated_token_question = "Please wait for the next code andcontinue";

struct tunnel_params {
    std::string address;
    std::string port;
    std::string version;
    std::string tunnel_text;
    int exclusive_routing = 0;
};

// nullopt when the page has no usable "text6" field.
std::optional<tunnel_params> parse_tunnel_page(std::string_view page, const page_limits &limits = {});

// A urlencoded form. A value whose encoding does not fit its buffer goes out
// empty and its field name is listed in `dropped`.
struct form_body {
    std::string text;
    std::vector<std::string> dropped;
    size_t value_size = 256;

    // key carries its own separator: "username=", "&credential=".
    void add(std::string_view key, std::string_view value);
    void add_raw(std::string_view text_to_append) { text.append(text_to_append); }
};

inline constexpr std::string_view redirect_tail = "&redir=%2Fremote%2Findex&just_logged_in=1";

// realm_when_empty: the Linux login always posts "&realm=", the macOS one only with a realm.
form_body login_body(std::string_view user, std::string_view password, std::string_view realm, bool token_form,
                     bool realm_when_empty = true);
form_body new_pin_body(const hidden_form &form, std::string_view realm, std::string_view answer,
                       bool realm_when_empty = true);
form_body change_password_body(const hidden_form &form, std::string_view realm, std::string_view answer,
                               bool realm_when_empty = true);
form_body token_body(std::string_view user, std::string_view realm, const token_reply &reply,
                     std::string_view code, std::string_view code2, bool realm_when_empty = true);

// "[hidden, N bytes]"
std::string masked(std::string_view secret);

// A question fit for the log: the token code that the clock-drift question
// carries ("(code: ...)") is masked like every other secret.
std::string question_for_log(std::string_view question);

// A copy of a request, response or form text fit for the log: the values of cookie
// and authorization headers, of the credential and code fields and of SVPNCOOKIE
// are replaced by their length.
std::string redact_for_log(std::string_view text);

} // namespace hvc::login_pages
#endif
