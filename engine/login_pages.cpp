/*
 * Reads the gateway's login pages and builds the form bodies sent back to it. Every parser rests
 * on the case-insensitive search in find_nocase, between and take, which find text between two
 * markers and cut it to a size bound. The page parsers turn new-PIN, change-password, token-reply
 * and tunnel pages into structs, and the body builders URL-encode each value through
 * form_body::add, which records in `dropped` any field that fails to encode. masked,
 * question_for_log and redact_for_log replace secrets in log text with their lengths, and the C
 * wrappers at the end give C callers the same search and substring extraction.
 */
#include "login_pages.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "coding.h"

namespace hvc::login_pages {

namespace {

// Only ASCII A-Z are folded; bytes above 127 compare unchanged, so matching ignores case for ASCII
// letters only.
unsigned char lower(char c)
{
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

bool equal_nocase_at(std::string_view text, size_t pos, std::string_view pattern)
{
    // The first test rejects a start past the end; the second is written as a subtraction so that
    // pos + pattern.size() cannot overflow.
    if (pos > text.size() || text.size() - pos < pattern.size())
        return false;
    for (size_t k = 0; k < pattern.size(); ++k)
        if (lower(text[pos + k]) != lower(pattern[k]))
            return false;
    return true;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return equal_nocase_at(text, 0, prefix);
}

// Size counts a terminating byte, as a C buffer would, so at most size - 1 characters are kept:
// cut("abcdef", 4) gives "abc", and size 0 gives an empty text.
std::string cut(std::string_view text, size_t size)
{
    if (size == 0)
        return {};
    return std::string(text.substr(0, std::min(text.size(), size - 1)));
}

std::string blank_line_breaks(std::string text)
{
    for (char &c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// The text after the first occurrence of the marker, to the end; nullopt when absent.
std::optional<std::string_view> after(std::string_view text, std::string_view marker)
{
    // An empty marker would match at 0 and hand back the whole text, so it is refused instead.
    if (marker.empty())
        return std::nullopt;
    size_t pos = find_nocase(text, marker);
    if (pos == std::string_view::npos)
        return std::nullopt;
    return text.substr(pos + marker.size());
}

constexpr std::string_view message_start = "<TR align=center valign=middle><TD colspan=2><b>";
constexpr std::string_view message_end = "</b></TD></TR>";
constexpr std::string_view hidden_end = "\">";

// Only this exact attribute order and quoting is found; the value runs to the next `">`, and a tag
// written any other way gives an empty value.
std::string hidden_value(std::string_view page, std::string_view name, size_t size)
{
    std::string start = "<INPUT TYPE=\"hidden\" NAME=\"";
    start.append(name);
    start.append("\" VALUE=\"");
    return take(page, start, hidden_end, size);
}

// The message and the four hidden values that both follow-up forms need, all non-empty.
std::optional<hidden_form> parse_hidden_form(std::string_view page, const page_limits &limits)
{
    // Each field is taken from its first occurrence in the page; a missing marker yields an empty
    // field, which the check below turns into nullopt.
    hidden_form form;
    form.message = blank_line_breaks(take(page, message_start, message_end, limits.message));
    form.magic = hidden_value(page, "magic", limits.hidden_value);
    form.username = hidden_value(page, "username", limits.hidden_value);
    form.reqid = hidden_value(page, "reqid", limits.hidden_value);
    form.grpid = hidden_value(page, "grpid", limits.hidden_value);
    if (form.message.empty() || form.magic.empty() || form.username.empty() || form.reqid.empty() ||
        form.grpid.empty())
        return std::nullopt;
    return form;
}

// Strips the leading '&' and trailing '=' from the key, so "&credential=" is recorded as
// "credential".
std::string field_name(std::string_view key)
{
    while (!key.empty() && key.front() == '&')
        key.remove_prefix(1);
    while (!key.empty() && key.back() == '=')
        key.remove_suffix(1);
    return std::string(key);
}

void add_realm(form_body &body, std::string_view realm, bool realm_when_empty)
{
    if (realm_when_empty || !realm.empty())
        body.add("&realm=", realm);
}

// Header lines whose whole value is a secret.
constexpr std::string_view secret_headers[] = {"cookie:", "set-cookie:", "proxy-authorization:", "authorization:"};
// Form fields whose value is a secret; matched at the start of a line or after '&' or '?'.
constexpr std::string_view secret_fields[] = {"credential=", "credential2=", "code=", "code2="};
constexpr std::string_view cookie_key = "svpncookie=";

bool ends_cookie_value(char c)
{
    return std::strchr(";&\"' |<>\t\r\n", c) != nullptr || c == '\0';
}

// The line ending is split off first so that masking stops before it and the ending is copied back
// unchanged. For a secret header, the header name and the blanks after it are kept and the rest is
// masked: "Cookie: a=b\r\n" becomes "Cookie: [hidden, 3 bytes]\r\n".
void redact_line(std::string_view line, std::string &out)
{
    std::string_view ending;
    std::string_view content = line;
    if (content.ends_with("\r\n"))
        ending = content.substr(content.size() - 2), content.remove_suffix(2);
    else if (content.ends_with('\n'))
        ending = content.substr(content.size() - 1), content.remove_suffix(1);

    for (std::string_view header : secret_headers) {
        if (starts_with_nocase(content, header)) {
            std::string_view value = content.substr(header.size());
            size_t lead = value.find_first_not_of(" \t");
            value = lead == std::string_view::npos ? std::string_view{} : value.substr(lead);
            out.append(content.substr(0, content.size() - value.size()));
            if (!value.empty())
                out.append(masked(value));
            out.append(ending);
            return;
        }
    }

    // Other lines are scanned byte by byte. A secret form field counts only at the line start or
    // after '&' or '?', and its value runs to the next '&'. The cookie key matches anywhere, and
    // its value ends at the first byte accepted by ends_cookie_value. "user=a&code=1234&x=1"
    // becomes "user=a&code=[hidden, 4 bytes]&x=1".
    size_t j = 0;
    while (j < content.size()) {
        bool field_start = j == 0 || content[j - 1] == '&' || content[j - 1] == '?';
        std::string_view key;
        bool form_field = false;
        if (field_start) {
            for (std::string_view f : secret_fields)
                if (equal_nocase_at(content, j, f)) {
                    key = f;
                    form_field = true;
                    break;
                }
        }
        if (key.empty() && equal_nocase_at(content, j, cookie_key))
            key = cookie_key;
        if (key.empty()) {
            out.push_back(content[j++]);
            continue;
        }
        out.append(content.substr(j, key.size()));
        j += key.size();
        size_t end = j;
        while (end < content.size() && (form_field ? content[end] != '&' : !ends_cookie_value(content[end])))
            ++end;
        // A key followed directly by its terminator has an empty value, which is left as it is.
        if (end > j)
            out.append(masked(content.substr(j, end - j)));
        j = end;
    }
    out.append(ending);
}

} // namespace

// An empty pattern matches where an empty match sits first or last: at 0, or at text.size(). The
// backward loop counts i from span down to 0, written as i-- > 0 so that the unsigned index never
// wraps. The forward loop compares the first byte before doing the full comparison.
size_t find_nocase(std::string_view text, std::string_view pattern, bool last)
{
    if (pattern.size() > text.size())
        return std::string_view::npos;
    if (pattern.empty())
        return last ? text.size() : 0;
    size_t span = text.size() - pattern.size();
    if (last) {
        for (size_t i = span + 1; i-- > 0;)
            if (equal_nocase_at(text, i, pattern))
                return i;
        return std::string_view::npos;
    }
    unsigned char first = lower(pattern[0]);
    for (size_t i = 0; i <= span; ++i)
        if (lower(text[i]) == first && equal_nocase_at(text, i, pattern))
            return i;
    return std::string_view::npos;
}

std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end,
                                        bool last)
{
    // A missing end leaves the rest of the text, so between("a=1;b=2", "b=", ";") gives "2". An
    // empty end matches at once and gives an empty view. An empty start is accepted only with
    // last, where it matches at the end of the text.
    if (start.empty() && !last)
        return std::nullopt;
    size_t pos = find_nocase(text, start, last);
    if (pos == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(pos + start.size());
    size_t stop = find_nocase(rest, end);
    return stop == std::string_view::npos ? rest : rest.substr(0, stop);
}

// A missing start and an empty value both come back as an empty string, so callers cannot tell
// them apart.
std::string take(std::string_view text, std::string_view start, std::string_view end, size_t size, bool last)
{
    auto found = between(text, start, end, last);
    return found ? cut(*found, size) : std::string{};
}

// The last Set-Cookie header of the response replaces header_. A response without one therefore
// reuses the header kept from an earlier call. The cookie is the last SVPNCOOKIE= in that header,
// up to ';' or the end.
std::string cookie_rule::apply(std::string_view response)
{
    if (auto header = between(response, "Set-Cookie:", "\r\n", true))
        header_ = cut(*header, limits_.set_cookie);
    return take(header_, "SVPNCOOKIE=", ";", limits_.cookie, true);
}

// Checks both spellings of the code input, with unquoted and with quoted attributes.
bool login_form_wants_token(std::string_view page)
{
    return find_nocase(page, "name=code id=code>") != std::string_view::npos ||
           find_nocase(page, "name=\"code\" id=\"code\">") != std::string_view::npos;
}

std::optional<hidden_form> parse_new_pin_page(std::string_view page, const page_limits &limits)
{
    // The page is recognised by its form tag alone. idx is optional and is filled in only once the
    // other hidden fields were all found.
    if (find_nocase(page, "<FORM ACTION=\"/remote/logincheck\" method=\"POST\">") == std::string_view::npos)
        return std::nullopt;
    auto form = parse_hidden_form(page, limits);
    if (form)
        form->idx = hidden_value(page, "idx", limits.hidden_value);
    return form;
}

std::optional<hidden_form> parse_change_password_page(std::string_view page, const page_limits &limits)
{
    // All three markers must be present; any one missing means this is not the change-password
    // page.
    constexpr std::string_view markers[] = {
        "<FORM ACTION=\"/remote/logincheck\" method=\"POST\" onsubmit='if (!form_check()) return false;'>",
        "<INPUT TYPE=\"password\" NAME=\"credential\">",
        "<INPUT TYPE=\"password\" NAME=\"credential2\">",
    };
    for (std::string_view m : markers)
        if (find_nocase(page, m) == std::string_view::npos)
            return std::nullopt;
    return parse_hidden_form(page, limits);
}

token_reply parse_token_reply(std::string_view page, const page_limits &limits)
{
    token_reply reply;
    // ret is taken in full, without the token_value bound, and keeps its default when "ret=" is
    // absent.
    if (auto ret = between(page, "ret=", ","))
        reply.ret = std::string(*ret);
    reply.tokeninfo = take(page, ",tokeninfo=", ",", limits.token_value);
    reply.reqid = take(page, ",reqid=", ",", limits.token_value);
    reply.polid = take(page, ",polid=", ",", limits.token_value);
    reply.grp = take(page, ",grp=", ",", limits.token_value);
    return reply;
}

// States '0' and '1' produce no question. State '5' puts the previous code into the text, which
// question_for_log later masks.
std::optional<std::string> token_question(char state, std::string_view tokeninfo, std::string_view previous_code)
{
    switch (state) {
    case '0':
    case '1':
        return std::nullopt;
    case '2':
        return std::string("A Drelmicast code is required for SSL-VPN login authentication.");
    case '3':
        return "An email message containing a Token Code will be sent to <" + std::string(tokeninfo) +
               "> in a moment.";
    case '4':
        return "A SMS message containing a Token Code will be sent to <" + std::string(tokeninfo) +
               "> in a moment.";
    case '5':
        return "Drelmicast clock drift detected (code: " + std::string(previous_code) +
               "). Please input the next code and continue.";
    default:
        // A state this client does not know still asks for a code, in plain words.
        return std::string("A token code is required for SSL-VPN login authentication.");
    }
}

std::optional<tunnel_params> parse_tunnel_page(std::string_view page, const page_limits &limits)
{
    // The page counts as a tunnel page only when the text between name="text6" and the next '>' is
    // non-empty.
    auto text6 = between(page, "name=\"text6\"", ">");
    if (!text6 || text6->empty())
        return std::nullopt;

    tunnel_params params;
    params.tunnel_text = take(*text6, "value=\"", "\"", limits.tunnel_text);

    if (auto text3 = between(page, "name=\"text3\"", ">")) {
        if (auto value = after(*text3, "value=")) {
            params.address = take(*value, "\"", ":", limits.address);
            params.port = take(*value, ":", "\"", limits.port);
        }
    }

    if (auto text7 = between(page, "name=\"text7\"", ">")) {
        if (auto value = after(*text7, "value=\"")) {
            // The copy supplies the terminator that strtol needs. Only values from 1 to INT_MAX
            // are stored; zero, negative numbers and overflow leave the default.
            std::string digits(*value);
            errno = 0;
            long flag = std::strtol(digits.c_str(), nullptr, 10);
            if (errno == 0 && flag > 0 && flag <= INT_MAX)
                params.exclusive_routing = static_cast<int>(flag);
        }
    }

    // A page without a version line reports version "0".
    params.version = take(page, "PLKversion = ", ";", limits.version);
    if (params.version.empty())
        params.version = "0";
    return params;
}

// The value is copied into a terminated string and encoded into a buffer of value_size bytes. The
// result n counts a terminator, so n - 1 bytes are appended. A non-positive result leaves the key
// already in text with no value and records the field name in dropped.
void form_body::add(std::string_view key, std::string_view value)
{
    text.append(key);
    std::string plain(value);
    std::string encoded(value_size, '\0');
    int n = url_encode(plain.c_str(), encoded.data(), encoded.size());
    if (n <= 0) {
        dropped.push_back(field_name(key));
        return;
    }
    text.append(encoded.data(), static_cast<size_t>(n - 1));
}

// The fields go in the order username, credential, realm, the ajax flag (only for the token form),
// and then redirect_tail.
form_body login_body(std::string_view user, std::string_view password, std::string_view realm, bool token_form,
                     bool realm_when_empty)
{
    form_body body;
    body.add("username=", user);
    body.add("&credential=", password);
    add_realm(body, realm, realm_when_empty);
    if (token_form)
        body.add_raw("&ajax=1");
    body.add_raw(redirect_tail);
    return body;
}

// idx is sent only when the new-PIN page carried one.
form_body new_pin_body(const hidden_form &form, std::string_view realm, std::string_view answer,
                       bool realm_when_empty)
{
    form_body body;
    body.add("magic=", form.magic);
    body.add("&username=", form.username);
    add_realm(body, realm, realm_when_empty);
    body.add("&reqid=", form.reqid);
    body.add("&grpid=", form.grpid);
    if (!form.idx.empty())
        body.add("&idx=", form.idx);
    body.add("&credential=", answer);
    body.add_raw(redirect_tail);
    return body;
}

// The same answer fills both credential fields. Unlike the other bodies, this one ends without
// redirect_tail.
form_body change_password_body(const hidden_form &form, std::string_view realm, std::string_view answer,
                               bool realm_when_empty)
{
    form_body body;
    body.add("magic=", form.magic);
    body.add("&username=", form.username);
    add_realm(body, realm, realm_when_empty);
    body.add("&reqid=", form.reqid);
    body.add("&grpid=", form.grpid);
    body.add("&credential=", answer);
    body.add("&credential2=", answer);
    return body;
}

form_body token_body(std::string_view user, std::string_view realm, const token_reply &reply,
                     std::string_view code, std::string_view code2, bool realm_when_empty)
{
    form_body body;
    body.add("username=", user);
    add_realm(body, realm, realm_when_empty);
    body.add("&reqid=", reply.reqid);
    body.add("&polid=", reply.polid);
    body.add("&grp=", reply.grp);
    body.add("&code=", code);
    body.add("&code2=", code2);
    body.add_raw(redirect_tail);
    return body;
}

// Only the length is revealed: masked("1234") gives "[hidden, 4 bytes]".
std::string masked(std::string_view secret)
{
    return "[hidden, " + std::to_string(secret.size()) + " bytes]";
}

// Each case-sensitive "(code: " keeps the text up to the marker and masks everything up to the
// next ')' or the end. "...(code: 123456). Please" becomes "...(code: [hidden, 6 bytes]). Please".
std::string question_for_log(std::string_view question)
{
    constexpr std::string_view code_open = "(code: ";
    std::string out;
    size_t i = 0;
    for (size_t at; (at = question.find(code_open, i)) != std::string_view::npos;) {
        const size_t start = at + code_open.size();
        const size_t close = question.find(')', start);
        const size_t end = close == std::string_view::npos ? question.size() : close;
        out.append(question.substr(i, start - i));
        out.append(masked(question.substr(start, end - start)));
        i = end;
    }
    out.append(question.substr(i));
    return out;
}

// The text is split after each '\n', which stays with its line; a last line without a line feed is
// redacted too.
std::string redact_for_log(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        size_t eol = text.find('\n', i);
        size_t line_end = eol == std::string_view::npos ? text.size() : eol + 1;
        redact_line(text.substr(i, line_end - i), out);
        i = line_end;
    }
    return out;
}

} // namespace hvc::login_pages

using hvc::login_pages::between;

// A null argument gives null; otherwise the result points into text at the first match.
extern "C" const char *find_nocase(const char *text, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
    size_t pos = hvc::login_pages::find_nocase(text, pattern);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

// Returns the full match length even when out is null or too small, so a caller can detect
// truncation; the copy holds at most size - 1 bytes and is terminated. 0 means either not found or
// an empty match. The length is capped at INT_MAX.
extern "C" int get_xsubstr(const char *text, const char *start, const char *end, char *out, int size, int last)
{
    if (!text || !start || !end)
        return 0;
    auto found = between(text, start, end, last != 0);
    if (!found)
        return 0;
    if (out && size > 0) {
        size_t n = std::min(found->size(), static_cast<size_t>(size) - 1);
        std::memcpy(out, found->data(), n);
        out[n] = '\0';
    }
    return found->size() > INT_MAX ? INT_MAX : static_cast<int>(found->size());
}

// Uses the first occurrence of start.
extern "C" int get_substr(const char *text, const char *start, const char *end, char *out, int size)
{
    return get_xsubstr(text, start, end, out, size, 0);
}

// Uses the last occurrence of start.
extern "C" int get_rsubstr(const char *text, const char *start, const char *end, char *out, int size)
{
    return get_xsubstr(text, start, end, out, size, 1);
}
