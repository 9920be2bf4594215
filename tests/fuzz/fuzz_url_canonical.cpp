// The web filter's canonical form of a URL from outside: whatever the
// input, the form is canonical (nothing left to lower-case, decode, strip,
// map or resolve), a host a browser loads is plain ASCII, writing the form
// out and reading it again gives it back, and a plain rule written as that
// form matches the URL it came from.

#include "common/serv_api/webfilter/wfmatch.h"
#include "common/serv_api/webfilter/wfprofile.h"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

using hvc::wf::canonical_url;

bool has_upper(const std::string &s)
{
    for (char c : s)
        if (c >= 'A' && c <= 'Z')
            return true;
    return false;
}

// Whether a "%" and two hex digits of an unreserved character remain.
bool has_encoded_unreserved(const std::string &s)
{
    auto hex = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; };
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        if (s[i] != '%' || hex(s[i + 1]) < 0 || hex(s[i + 2]) < 0)
            continue;
        int v = hex(s[i + 1]) * 16 + hex(s[i + 2]);
        if ((v >= 'a' && v <= 'z') || (v >= 'A' && v <= 'Z') || (v >= '0' && v <= '9') || v == '-' || v == '.' ||
            v == '_' || v == '~')
            return true;
    }
    return false;
}

bool has_dot_segment(const std::string &path)
{
    for (size_t at = 0; (at = path.find("/.", at)) != std::string::npos; ++at) {
        size_t end = path.find('/', at + 1);
        std::string seg = path.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        if (seg == "." || seg == "..")
            return true;
    }
    return false;
}

// What no loaded host holds: the forbidden domain code points and
// anything beyond ASCII.
bool outside_domain(char c)
{
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7f || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

// A host that reads back as itself from the written form: one that
// decoding made into something no URL can carry as its host cannot.
bool plain_host(const canonical_url &u)
{
    const std::string &h = u.host;
    if (h.empty())
        return false;
    if (h.front() == '[')
        return !u.host_refused;
    return std::none_of(h.begin(), h.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b <= 0x20 || std::strchr(":/?#@\\[]%", c) != nullptr;
    });
}

// The written form drops the scheme's own port, so ports compare as the
// ones the URLs go to.
bool same(const canonical_url &a, const canonical_url &b)
{
    return a.scheme.value_or("http") == b.scheme.value_or("http") && a.host == b.host &&
           a.host_refused == b.host_refused && a.effective_port() == b.effective_port() && a.path == b.path &&
           a.query == b.query;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.c_str();  // the interfaces take C texts

    const canonical_url u = hvc::wf::canonicalize_url(text);
    if (has_upper(u.host) || has_upper(u.path) || (u.scheme && has_upper(*u.scheme)) ||
        (u.query && has_upper(*u.query)))
        abort();
    if (u.path.empty() || u.path[0] != '/' || has_dot_segment(u.path) || has_encoded_unreserved(u.path))
        abort();
    if (u.path.find_first_of("?#\\") != std::string::npos)
        abort();
    if (!u.host.empty() && u.host.back() == '.')
        abort();
    if (!u.host_refused && !u.host.starts_with('[') && std::any_of(u.host.begin(), u.host.end(), outside_domain))
        abort();
    if (!u.host_refused && u.host.starts_with('[') &&
        (u.host.back() != ']' || u.host.find_first_not_of("[]:0123456789abcdef") != std::string::npos ||
         (u.host.starts_with("[::ffff:") && std::count(u.host.begin(), u.host.end(), ':') == 4)))
        abort();
    if (u.port && (u.port->empty() || ((*u.port)[0] == '0' && u.port->size() > 1 &&
                                       u.port->find_first_not_of("0123456789") == std::string::npos)))
        abort();
    // Canonical: once more changes nothing (unless the written form ends in
    // a blank or control, which a reader strips: "http://h/a #f" has the
    // path "/a ").
    const std::string written = hvc::wf::canonical_text(u);
    const bool readable = plain_host(u) && static_cast<unsigned char>(written.back()) > 0x20;
    if (readable && !same(hvc::wf::canonicalize_url(written), u))
        abort();

    char *scheme = nullptr, *host = nullptr, *path = nullptr;
    if (su_get_url_components(text.c_str(), &scheme, &host, &path) != 0 || !host || !path ||
        host != u.host || path != u.path_and_query() || (scheme ? u.scheme != scheme : u.scheme.has_value()))
        abort();
    free(scheme);
    free(host);
    free(path);

    // Every spelling reaches the rule written in the canonical form, and
    // the wildcard rule of its host.
    if (readable) {
        const std::string &rule = written;
        if (wf_match_url(rule.c_str(), text.c_str(), 0, WF_MATCH_PLAIN) != 0)
            abort();
        if (u.host.find_first_of("*?") == std::string::npos &&
            wf_match_url(u.host.c_str(), text.c_str(), 0, WF_MATCH_WILDCARD) != 0)
            abort();
    }
    return 0;
}
