// URL matching of the web filter profiles.
//
// A browser reaches the same site through many spellings of its URL: a user
// part before the host, a trailing dot, a port, an IPv4 address as one
// number, percent-encoding, dot-segments, a backslash for "/", control
// characters it drops, a host in Unicode or in one of the many forms IDNA
// maps to the same name, an IPv6 address written long. Every URL is
// therefore put in one canonical form before any rule sees it, and plain and
// wildcard patterns in the same form, read as a browser reads them (the
// WHATWG URL Standard, with ICU's UTS #46 mapping for hosts). Plain rules
// compare the canonical parts; wildcard rules match the host at a label
// boundary and the path as a leading part, both through POSIX extended
// expressions in which only "*" and "?" are special; regular-expression
// rules are PCRE2 expressions compiled as written (caseless) and run, under
// match and depth limits, on the canonical host, path and query. Each rule
// is compiled once, when it is added.
#include "common/serv_api/webfilter/wfmatch.h"

#include "common/serv_api/webfilter/wfprofile.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <arpa/inet.h>
#include <pcre2.h>
#include <regex.h>
#include <unicode/uidna.h>

#include "common/log.h"
#include "engine/shown_text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace hvc::wf {

namespace {

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int hex_value(char c)
{
    if (is_digit(c))
        return c - '0';
    c = ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool c0_or_space(char c)
{
    return static_cast<unsigned char>(c) <= 0x20;
}

bool tab_or_newline(char c)
{
    return c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string_view strip_outer(std::string_view text)
{
    while (!text.empty() && c0_or_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && c0_or_space(text.back()))
        text.remove_suffix(1);
    return text;
}

// A browser reads "ht<TAB>tp://ev<LF>il.com" as "http://evil.com", so the
// filter must too: whatever it drops cannot hide a host from a rule.
std::string url_input(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : strip_outer(text))
        if (!tab_or_newline(c))
            out.push_back(ascii_lower(c));
    return out;
}

namespace {

// The value of a "%" and two hex digits at `at`, or -1.
int escaped_at(std::string_view text, size_t at)
{
    if (text.size() < 3 || at > text.size() - 3 || text[at] != '%')
        return -1;
    int hi = hex_value(text[at + 1]), lo = hex_value(text[at + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A host is decoded until nothing encoded is left ("%2541" is "a" too): no
// valid host holds a "%", so decoding can only bring a spelling back to the
// host it names. Control characters stay encoded.
std::string decode_host(std::string_view host)
{
    std::string out;
    out.reserve(host.size());
    for (char c : host) {
        out.push_back(c);
        while (out.size() >= 3) {
            int v = escaped_at(out, out.size() - 3);
            if (v < 0x20 || v == 0x7f)
                break;
            out.resize(out.size() - 3);
            out.push_back(ascii_lower(static_cast<char>(v)));
        }
    }
    return out;
}

bool unreserved(int c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encoded unreserved characters mean the characters themselves;
// everything else encoded keeps its meaning and stays encoded. A "%" that
// begins no escape is a "%" itself and is written "%25", so that what the
// decoding puts next to it ("%2%65" gives "%2e") cannot read as an escape.
std::string decode_unreserved(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int v = escaped_at(text, i);
        if (v >= 0 && unreserved(v)) {
            out.push_back(ascii_lower(static_cast<char>(v)));
            i += 2;
        } else if (v < 0 && text[i] == '%') {
            out.append("%25");
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// "/a/./b/../c" is "/a/c"; the path begins with "/".
std::string without_dot_segments(std::string_view path)
{
    std::vector<std::string_view> kept;
    bool ends_in_dots = false;
    size_t at = 1;
    for (;;) {
        size_t slash = path.find('/', at);
        std::string_view seg = path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
        ends_in_dots = seg == "." || seg == "..";
        if (seg == "..") {
            if (!kept.empty())
                kept.pop_back();
        } else if (seg != ".") {
            kept.push_back(seg);
        }
        if (slash == std::string_view::npos)
            break;
        at = slash + 1;
    }
    std::string out;
    out.reserve(path.size());
    for (std::string_view seg : kept)
        out.append("/").append(seg);
    if (out.empty() || ends_in_dots)
        out += '/';
    return out;
}

// The dotted form of a host that is an IPv4 address written as one to four
// numbers, each decimal, octal (a leading 0) or hexadecimal ("0x"), the last
// filling the remaining bytes: "2130706433", "0x7f.1" and "0177.0.0.01" are
// all "127.0.0.1". None for any other host.
std::optional<std::string> ipv4_dotted(std::string_view host)
{
    uint64_t parts[4];
    size_t n = 0;
    size_t at = 0;
    for (;;) {
        if (n == 4)
            return std::nullopt;
        size_t dot = host.find('.', at);
        std::string_view p = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
        if (p.empty())
            return std::nullopt;
        int base = 10;
        if (p.size() >= 2 && p[0] == '0' && p[1] == 'x') {
            base = 16;
            p.remove_prefix(2);
        } else if (p.size() > 1 && p[0] == '0') {
            base = 8;
            p.remove_prefix(1);
        }
        uint64_t v = 0;
        for (char c : p) {
            int d = base == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
            if (d < 0 || d >= base)
                return std::nullopt;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            if (v > 0xffffffffu)
                return std::nullopt;
        }
        parts[n++] = v;
        if (dot == std::string_view::npos)
            break;
        at = dot + 1;
    }
    uint64_t addr = parts[n - 1];
    if (addr >= (uint64_t{1} << (8 * (5 - n))))
        return std::nullopt;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 255)
            return std::nullopt;
        addr += parts[i] << (8 * (3 - i));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(addr >> 24), unsigned((addr >> 16) & 255),
                  unsigned((addr >> 8) & 255), unsigned(addr & 255));
    return std::string(text);
}

// The host a URL names and whether a browser would load it at all.
struct host_reading {
    std::string host;
    bool refused = false;
    std::vector<std::string> spellings;
};

// "[::1]", "[0:0::1]" and "[0000::0001]" are one address, written as the URL
// Standard writes it: lower-case hex, the first longest run of two or more
// zero pieces as "::". An IPv4-mapped address is the IPv4 host it reaches.
std::optional<std::string> ipv6_host(std::string_view inside)
{
    std::array<unsigned char, 16> bytes{};
    if (inside.find('\0') != std::string_view::npos || inet_pton(AF_INET6, std::string(inside).c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<unsigned, 8> piece{};
    for (size_t i = 0; i < 8; ++i)
        piece[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    if (std::all_of(piece.begin(), piece.begin() + 5, [](unsigned p) { return p == 0; }) && piece[5] == 0xffff) {
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
        return std::string(text);
    }
    size_t run_at = 8, run_len = 1;
    for (size_t i = 0; i < 8;) {
        size_t j = i;
        while (j < 8 && piece[j] == 0)
            ++j;
        if (j - i > run_len) {
            run_at = i;
            run_len = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (i == run_at) {
            out += i == 0 ? "::" : ":";
            i += run_len - 1;
            continue;
        }
        char text[8];
        std::snprintf(text, sizeof text, "%x", piece[i]);
        out += text;
        if (i != 7)
            out += ':';
    }
    return out + "]";
}

struct idna_release {
    void operator()(UIDNA *idna) const { uidna_close(idna); }
};

// UTS #46 as the URL Standard sets it: non-transitional, CheckBidi and
// CheckJoiners on, STD3 rules off. Made once; ICU's object is immutable
// and may be shared by every thread.
const UIDNA *url_idna()
{
    static const std::unique_ptr<UIDNA, idna_release> idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        std::unique_ptr<UIDNA, idna_release> made(uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
            &err));
        if (U_FAILURE(err))
            made.reset();
        return made;
    }();
    return idna.get();
}

// What ICU reports but the URL Standard does not check (CheckHyphens and
// VerifyDnsLength are off): browsers load "r4---sn-x.example.com" and
// hosts with empty or long labels.
constexpr uint32_t kUncheckedIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                          UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                          UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

using idna_conversion = int32_t (*)(const UIDNA *, const char *, int32_t, char *, int32_t, UIDNAInfo *, UErrorCode *);

// The host as ICU converts it (to ASCII or to Unicode), or none when UTS #46
// refuses it.
std::optional<std::string> idna_convert(idna_conversion convert, const std::string &host)
{
    const UIDNA *idna = url_idna();
    if (!idna || host.size() > INT32_MAX / 8)
        return std::nullopt;
    std::string out(host.size() * 2 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = convert(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                            static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && n > 0) {
            out.assign(static_cast<size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err) || (info.errors & ~kUncheckedIdnaErrors) != 0 || n <= 0)
            return std::nullopt;
        out.resize(static_cast<size_t>(n));
        return out;
    }
    return std::nullopt;
}

void strip_trailing_dots(std::string &host)
{
    while (!host.empty() && host.back() == '.')
        host.pop_back();
}

// Hosts that need the mapping: one with a byte beyond ASCII or a label in
// the "xn--" form, whose encoding must be checked. Every other ASCII host
// maps to itself lower-cased.
bool needs_idna(std::string_view host)
{
    if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return true;
    for (size_t at = 0;; ++at) {
        if (host.substr(at).starts_with("xn--"))
            return true;
        at = host.find('.', at);
        if (at == std::string_view::npos)
            return false;
    }
}

// The URL Standard's forbidden domain code points; in a wildcard pattern
// "?" is the wildcard.
bool forbidden_in_domain(char c, bool wildcard_pattern)
{
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
        return true;
    if (c == '?')
        return !wildcard_pattern;
    return std::strchr("#%/:<>@[\\]^|", c) != nullptr;
}

host_reading canonical_host(std::string_view host, bool wildcard_pattern)
{
    host_reading out;
    if (host.starts_with('[')) {
        if (host.size() >= 2 && host.back() == ']')
            if (auto address = ipv6_host(host.substr(1, host.size() - 2)))
                return {*address, false, {}};
        out = {std::string(host), true, {}};
    } else {
        out.host = decode_host(host);
    }
    if (!out.refused && needs_idna(out.host)) {
        if (auto ascii = idna_convert(uidna_nameToASCII_UTF8, out.host)) {
            std::string written = std::exchange(out.host, *ascii);
            strip_trailing_dots(written);
            out.spellings.push_back(std::move(written));
            if (auto unicode = idna_convert(uidna_nameToUnicodeUTF8, out.host)) {
                strip_trailing_dots(*unicode);
                out.spellings.push_back(std::move(*unicode));
            }
        } else {
            out.refused = true;
        }
    }
    if (!out.refused)
        out.refused = std::any_of(out.host.begin(), out.host.end(),
                                  [&](char c) { return forbidden_in_domain(c, wildcard_pattern); });
    strip_trailing_dots(out.host);
    if (!out.refused)
        if (auto dotted = ipv4_dotted(out.host))
            out.host = *dotted;
    std::erase(out.spellings, out.host);
    if (out.spellings.size() == 2 && out.spellings[0] == out.spellings[1])
        out.spellings.pop_back();
    return out;
}

std::optional<std::string> canonical_port(std::string_view port)
{
    if (port.empty())
        return std::nullopt;
    if (port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::string(port);
    size_t first = port.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(port.substr(first));
}

// The schemes whose URLs always name a host, so that a browser reads
// "http:evil.com" as "http://evil.com/".
bool special_scheme(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Where the scheme ends (at its ":"), or npos. A scheme is a letter, then
// letters, digits, "+" and "-", then ":" and, unless it is one of the
// schemes above, at least one "/" ("host:8080" is a host and its port).
size_t scheme_end(std::string_view t)
{
    if (t.empty() || !is_alpha(t[0]))
        return std::string_view::npos;
    size_t i = 1;
    while (i < t.size() && (is_alpha(t[i]) || is_digit(t[i]) || t[i] == '+' || t[i] == '-'))
        ++i;
    if (i == t.size() || t[i] != ':')
        return std::string_view::npos;
    if (special_scheme(t.substr(0, i)))
        return i;
    return i + 1 < t.size() && t[i + 1] == '/' ? i : std::string_view::npos;
}

} // namespace

namespace {

// The port a scheme's URLs go to when they name none.
std::optional<std::string> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return "80";
    if (scheme == "https" || scheme == "wss")
        return "443";
    if (scheme == "ftp")
        return "21";
    return std::nullopt;
}

// A partial rule's text as a URL's canonical text would hold it: unreserved
// characters decoded, and the port dropped where it is the scheme's own
// (the rule's scheme, else any scheme's, since a rule without scheme may be
// meant for any of them). The first is the text with only the decoding.
std::vector<std::string> partial_texts(std::string_view rule)
{
    std::vector<std::string> out{decode_unreserved(rule)};
    const std::string &text = out.front();
    std::string_view rest = text;
    std::optional<std::string> scheme;
    if (size_t end = scheme_end(rest); end != std::string_view::npos) {
        scheme = std::string(rest.substr(0, end));
        rest.remove_prefix(end + 1);
    }
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.substr(colon).find(']') != std::string_view::npos)
        return out;
    const std::optional<std::string> port = canonical_port(authority.substr(colon + 1));
    if (!port || port->find_first_not_of("0123456789") != std::string::npos)
        return out;
    const bool own = scheme ? default_port(*scheme) == port : (*port == "80" || *port == "443" || *port == "21");
    if (!own)
        return out;
    const size_t at = static_cast<size_t>(authority.data() - text.data()) + colon;
    std::string dropped = text.substr(0, at) + text.substr(at + authority.size() - colon);
    if (scheme)
        out.front() = std::move(dropped);
    else
        out.push_back(std::move(dropped));
    return out;
}

} // namespace

std::optional<std::string> canonical_url::effective_port() const
{
    if (port)
        return port;
    return default_port(scheme.value_or("http"));
}

std::string canonical_url::path_and_query() const
{
    return query ? path + "?" + *query : path;
}

canonical_url canonicalize_url(std::string_view text, bool wildcard_pattern)
{
    std::string t = url_input(text);
    canonical_url out;
    if (size_t hash = t.find('#'); hash != std::string::npos)
        t.resize(hash);
    if (!wildcard_pattern) {
        if (size_t q = t.find('?'); q != std::string::npos) {
            out.query = decode_unreserved(std::string_view(t).substr(q + 1));
            t.resize(q);
        }
    }
    for (char &c : t)
        if (c == '\\')
            c = '/';

    std::string_view rest = t;
    if (size_t end = scheme_end(rest); end != std::string_view::npos) {
        out.scheme = std::string(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of('/')));
    }

    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    std::string_view host = authority;
    std::string_view port;
    if (authority.starts_with('[')) {
        // Anything but a port after the "]" leaves the whole a host no
        // address parses from.
        size_t close = authority.find(']');
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
            host = authority.substr(0, close + 1);
            port = authority.substr(close + 2);
        }
    } else if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    host_reading h = canonical_host(host, wildcard_pattern);
    out.host = std::move(h.host);
    out.host_refused = h.refused;
    out.host_spellings = std::move(h.spellings);
    out.port = canonical_port(port);
    out.path = without_dot_segments(decode_unreserved(path));
    return out;
}

std::string canonical_text(const canonical_url &url)
{
    const std::string scheme = url.scheme.value_or("http");
    std::string out = scheme + "://" + url.host;
    // A browser drops the scheme's own port: ":80" and ":0080" on http are
    // no port at all.
    if (url.port && url.port != default_port(scheme))
        out.append(":").append(*url.port);
    return out + url.path_and_query();
}

prepared_url::prepared_url(std::string_view url)
    : empty(url.empty()), parts(canonicalize_url(url)), text(canonical_text(parts)),
      path_and_query(parts.path_and_query()), subject(parts.host + path_and_query), port(parts.effective_port())
{
    canonical_url spelled = parts;
    for (const std::string &host : parts.host_spellings) {
        spelled.host = host;
        other_texts.push_back(canonical_text(spelled));
        other_subjects.push_back(host + path_and_query);
    }
}

// Room for a long url's host and a good part of its path, with the rest of
// the line after it.
constexpr size_t kLoggedLength = 256;

std::string logged(std::string_view text)
{
    return hvc::shown_text_cut(text, kLoggedLength);
}

} // namespace hvc::wf

using hvc::wf::logged;
using hvc::wf::canonical_url;
using hvc::wf::prepared_url;
using hvc::wf::verdict;

namespace {

// Far above what any sane URL rule needs (the longest of them run a few
// thousand steps), far below what makes one check take visible time.
constexpr uint32_t kRegexMatchLimit = 200000;
constexpr uint32_t kRegexDepthLimit = 2000;

struct pcre_code_release {
    void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};
struct pcre_data_release {
    void operator()(pcre2_match_data *d) const { pcre2_match_data_free(d); }
};
struct pcre_context_release {
    void operator()(pcre2_match_context *c) const { pcre2_match_context_free(c); }
};

// Shared by every check; only read once made.
pcre2_match_context *limited_context()
{
    static const std::unique_ptr<pcre2_match_context, pcre_context_release> ctx = [] {
        std::unique_ptr<pcre2_match_context, pcre_context_release> c(pcre2_match_context_create(nullptr));
        if (c) {
            pcre2_set_match_limit(c.get(), kRegexMatchLimit);
            pcre2_set_depth_limit(c.get(), kRegexDepthLimit);
        }
        return c;
    }();
    return ctx.get();
}

bool is_limit_error(int rc)
{
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_NOMEMORY;
}

// One wildcard piece as an extended expression: "*" and "?" stand for any
// characters, everything else stands for itself.
std::string wildcard_expression(std::string_view piece)
{
    std::string expr;
    for (char c : piece) {
        switch (c) {
        case '*':
            expr += ".*";
            break;
        case '?':
            expr += '.';
            break;
        // The characters special in an extended expression; "]" and "}"
        // are plain once what opens them is escaped.
        case '.': case '[': case '{': case '(': case ')': case '\\': case '^': case '$': case '|': case '+':
            expr += '\\';
            expr += c;
            break;
        default:
            expr += c;
        }
    }
    return expr;
}

// A compiled extended expression, or none when it does not compile.
class posix_expression {
public:
    explicit posix_expression(const std::string &expr)
        : ok_(regcomp(&re_, expr.c_str(), REG_EXTENDED | REG_NOSUB) == 0)
    {
    }
    ~posix_expression()
    {
        if (ok_)
            regfree(&re_);
    }
    posix_expression(const posix_expression &) = delete;
    posix_expression &operator=(const posix_expression &) = delete;
    bool ok() const { return ok_; }
    bool found_in(const std::string &text) const { return ok_ && regexec(&re_, text.c_str(), 0, nullptr, 0) == 0; }

private:
    regex_t re_{};
    bool ok_;
};

bool known_type(int type)
{
    return type == WF_MATCH_PLAIN || type == WF_MATCH_WILDCARD || type == WF_MATCH_REGEX;
}

} // namespace

struct wf_rule_matcher::compiled {
    std::string source;  // stripped, as written: what a regular expression is compiled from
    std::string text;    // read as a url is (url_input)
    std::vector<std::string> partials;  // partial_texts(text): what a partial match looks for
    int type = WF_MATCH_PLAIN;
    canonical_url parts;
    // Wildcard rules: the host at a label boundary, the port when the
    // pattern names one, the path as a leading part.
    std::unique_ptr<posix_expression> host, port, path;
    std::unique_ptr<pcre2_code, pcre_code_release> pcre;

    bool expression_ok() const
    {
        if (type == WF_MATCH_WILDCARD)
            return host->ok() && (!port || port->ok()) && path->ok();
        if (type == WF_MATCH_REGEX)
            return pcre != nullptr;
        return true;
    }

    bool plain_match(const prepared_url &u, int partial) const
    {
        if (partial)
            return std::any_of(partials.begin(), partials.end(), [&](const std::string &p) {
                return u.text.find(p) != std::string::npos ||
                       std::any_of(u.other_texts.begin(), u.other_texts.end(),
                                   [&](const std::string &t) { return t.find(p) != std::string::npos; });
            });
        const canonical_url &p = u.parts;
        return same_scheme(p) && parts.host == p.host && parts.path == p.path && (!parts.port || parts.port == u.port) &&
               (!parts.query || parts.query == p.query);
    }

    bool same_scheme(const canonical_url &u) const { return !parts.scheme || *parts.scheme == u.scheme.value_or("http"); }

    bool wildcard_match(const prepared_url &u) const
    {
        if (!same_scheme(u.parts) || !host->found_in(u.parts.host))
            return false;
        if (port && (!u.port || !port->found_in(*u.port)))
            return false;
        return path->found_in(u.path_and_query);
    }

    verdict regex_match(const prepared_url &u) const
    {
        if (!same_scheme(u.parts))
            return verdict::no_match;
        std::unique_ptr<pcre2_match_data, pcre_data_release> data(
            pcre2_match_data_create_from_pattern(pcre.get(), nullptr));
        pcre2_match_context *ctx = limited_context();
        if (!data || !ctx)
            return verdict::undecided;
        // A rule written with the host in Unicode, or as the url spelt it,
        // is found there.
        bool limited = false;
        for (size_t i = 0; i <= u.other_subjects.size(); ++i) {
            const std::string &subject = i == 0 ? u.subject : u.other_subjects[i - 1];
            int rc = pcre2_match(pcre.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                 data.get(), ctx);
            if (rc >= 0)
                return verdict::match;
            limited = limited || is_limit_error(rc);
        }
        return limited ? verdict::undecided : verdict::no_match;
    }
};

wf_rule_matcher::wf_rule_matcher(const char *pattern, int match_type) : c_(std::make_unique<compiled>())
{
    c_->source = hvc::wf::strip_outer(pattern ? pattern : "");
    c_->text = hvc::wf::url_input(c_->source);
    c_->partials = hvc::wf::partial_texts(c_->text);
    c_->type = match_type;
    if (c_->text.empty())
        return;
    switch (match_type) {
    case WF_MATCH_WILDCARD: {
        c_->parts = hvc::wf::canonicalize_url(c_->text, true);
        c_->host = std::make_unique<posix_expression>("^(.*\\.)?" + wildcard_expression(c_->parts.host) + "$");
        if (c_->parts.port)
            c_->port = std::make_unique<posix_expression>("^" + wildcard_expression(*c_->parts.port) + "$");
        // A path ends where a segment or the path itself ends: "/docs" is
        // not "/docsearch".
        const std::string &p = c_->parts.path;
        c_->path = std::make_unique<posix_expression>("^" + wildcard_expression(p) + (p.back() == '/' ? "" : "([/?]|$)"));
        break;
    }
    case WF_MATCH_REGEX: {
        c_->parts.scheme = hvc::wf::canonicalize_url(c_->text).scheme;
        int err = 0;
        PCRE2_SIZE err_at = 0;
        c_->pcre.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c_->source.data()), c_->source.size(),
                                     PCRE2_CASELESS, &err, &err_at, nullptr));
        break;
    }
    default:
        // Plain, and unknown types, which are judged as plain where they
        // block or warn.
        c_->parts = hvc::wf::canonicalize_url(c_->text);
        break;
    }
}

wf_rule_matcher::~wf_rule_matcher() = default;

const char *wf_rule_matcher::fault() const
{
    if (c_->text.empty())
        return "is empty: it never matches";
    if (!known_type(c_->type))
        return "has an unknown match type: it is judged as a plain rule where it blocks or warns and never matches "
               "where it allows";
    if (!c_->expression_ok())
        return "does not compile: it never matches";
    if (c_->parts.host_refused)
        return "names a host no browser loads: it matches only urls written with that same host";
    return nullptr;
}

verdict wf_rule_matcher::judge(const prepared_url &u, int partial) const
{
    if (u.empty)
        return verdict::empty_url;
    if (c_->text.empty())
        return verdict::empty_pattern;
    verdict v = judge_as_written(u, partial);
    // Where a browser refuses the host, how it would have read the url is
    // unknown; only a rule written for that very host can say.
    if (u.parts.host_refused && !(v == verdict::match && c_->parts.host_refused))
        return verdict::host_refused;
    return v;
}

verdict wf_rule_matcher::judge_as_written(const prepared_url &u, int partial) const
{
    switch (c_->type) {
    case WF_MATCH_PLAIN:
        return c_->plain_match(u, partial) ? verdict::match : verdict::no_match;
    case WF_MATCH_WILDCARD:
        return c_->expression_ok() && c_->wildcard_match(u) ? verdict::match : verdict::no_match;
    case WF_MATCH_REGEX:
        return c_->expression_ok() ? c_->regex_match(u) : verdict::no_match;
    default:
        return c_->plain_match(u, partial) ? verdict::unknown_type_match : verdict::no_match;
    }
}

namespace {

char *dup_text(const std::string &s)
{
    return strndup(s.data(), s.size());
}

} // namespace

extern "C" {

int wfprofile_url_action(const wfprofile_t *profile, const char *url)
{
    if (!profile || !url || profile->rule_count == 0)
        return WF_URL_NO_DECISION;
    std::optional<prepared_url> prepared;
    try {
        prepared.emplace(url);
    } catch (const std::bad_alloc &) {
    }
    if (prepared && prepared->parts.host_refused)
        HVCC_LOG("wfprofile", HVCC_LOG_DEBUG,
                 "url %s has a host no browser loads: blocking and warning rules take it as a match, allowing "
                 "rules as none",
                 logged(url).c_str());
    for (int i = 0; i < profile->rule_count; i++) {
        const wf_url_rule_t &rule = profile->rules[i];
        verdict v = verdict::undecided;  // also when memory runs out
        try {
            if (prepared)
                v = rule.matcher ? rule.matcher->judge(*prepared, profile->allow_partial_match)
                                 : wf_rule_matcher(rule.pattern, rule.match_type)
                                       .judge(*prepared, profile->allow_partial_match);
        } catch (const std::bad_alloc &) {
        }
        if (v == verdict::undecided)
            HVCC_LOG("wfprofile", HVCC_LOG_WARN,
                     "url %s could not be judged against pattern %s (match limit): taken as %s", logged(url).c_str(),
                     logged(rule.pattern).c_str(),
                     rule.action == 1 || rule.action == 3 ? "a match" : "no match");
        // A rule that cannot be judged must not let a url through, and one
        // of unknown meaning must not let one in: all count as a match
        // where they block or warn and as none where they allow.
        if (v == verdict::undecided || v == verdict::unknown_type_match || v == verdict::host_refused) {
            if (rule.action == 1 || rule.action == 3)
                return rule.action;
            continue;
        }
        if (v != verdict::match)
            continue;
        HVCC_LOG("wfprofile", HVCC_LOG_DEBUG, "url %s matched patten: %s with type %d", logged(url).c_str(),
                 logged(rule.pattern).c_str(),
                 rule.match_type);
        switch (rule.action) {
        case 0:
        case 4:
            return 0;
        case 1:
            return 1;
        case 3:
            return 3;
        default:
            break;
        }
    }
    return WF_URL_NO_DECISION;
}

int su_get_url_components(const char *text, char **scheme, char **host, char **path)
{
    if (!text || !scheme || !host || !path)
        return -1;
    try {
        canonical_url parts = hvc::wf::canonicalize_url(text);
        *scheme = parts.scheme ? dup_text(*parts.scheme) : nullptr;
        *host = dup_text(parts.host);
        *path = dup_text(parts.path_and_query());
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

int wf_match_url(const char *pattern, const char *url, int partial, int match_type)
{
    if (!pattern || !url)
        return -1;
    try {
        switch (wf_rule_matcher(pattern, match_type).judge(prepared_url(url), partial)) {
        case verdict::match:
            return 0;
        case verdict::no_match:
            return 1;
        case verdict::empty_url:
            return -2;
        case verdict::empty_pattern:
            return -3;
        case verdict::undecided:
        case verdict::unknown_type_match:
        case verdict::host_refused:
            break;
        }
    } catch (const std::bad_alloc &) {
    }
    return WF_MATCH_UNDECIDED;
}

} // extern "C"
