/*
 * Checks a web page's request to start an SSL VPN tunnel (host:port, cookie, split-tunnel list,
 * exclusive flag), matches its gateway against the user's SSL profiles and asks the user through
 * an alert panel. Requests are compared as sets of IPv4 address spans: a kept refusal answers any
 * request asking at least as much, a kept allowance any request asking no more, both keyed by page
 * origin and gateway. The kept answers and the refused origins are shared across threads under one
 * mutex. Refusal log lines are rate-limited.
 */
#include "gateway_policy.h"

#include "common/log.h"
#include "common/parray.h"
#include "engine/shown_text.h"
#include "platform/appkit/appkit.h"
#include "vpn/vpnctl/libvpn.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace webtun {

namespace {

constexpr size_t kMaxCookie = 4095;      // the connect record's field
constexpr size_t kMaxSplitTunnel = 16383;
// How long the browser's thread waits for the user's answer.
constexpr int kAnswerTimeoutMs = 2 * 60 * 1000;
// Answers kept; the oldest goes first.
constexpr size_t kMaxKept = 64;
// Longer route lists are shown by their count.
constexpr size_t kRoutesListed = 8;

// RFC 6265: cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool cookie_octet(unsigned char c)
{
    // Leaves out controls, space, the double quote (0x22), comma (0x2C), semicolon (0x3B),
    // backslash (0x5C) and every byte from 0x7F up.
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E);
}

// Decimal digits only, 1 to 65535; the empty text is no port.
bool parse_port(std::string_view text, int &port)
{
    // "host:" passes with port 0, since check_request only requires that a colon be present.
    if (text.empty()) {
        port = 0;
        return true;
    }
    // At most five digits, so the sum below cannot overflow: "65536" passes this check but is
    // refused by the range test, "0" is refused there too, and "00080" gives 80.
    if (text.size() > 5 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    int value = 0;
    for (char c : text)
        value = value * 10 + (c - '0');
    if (value < 1 || value > 65535)
        return false;
    port = value;
    return true;
}

uint32_t prefix_mask(int prefix)
{
    // Prefix 0 is taken apart because shifting a 32-bit value by 32 is undefined; prefix 24 gives
    // 0xFFFFFF00.
    return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// Address ranges [first, end), sorted, apart from one another.
using span = std::pair<uint64_t, uint64_t>;
using spans = std::vector<span>;
// One past the last address, so the whole range [0, 2^32) fits in a 64-bit end.
constexpr uint64_t kAllAddresses = uint64_t{1} << 32;

span span_of(uint32_t network, int prefix)
{
    // The span holds 2^(32-prefix) addresses from network, which must already be aligned:
    // 0x0A000000/8 gives [0x0A000000, 0x0B000000). addresses() masks the network first.
    return {network, uint64_t{network} + (uint64_t{1} << (32 - prefix))};
}

spans merged(spans in)
{
    std::sort(in.begin(), in.end());
    spans out;
    for (const span &s : in) {
        // Overlapping or touching spans are joined: after sorting, [0,10) and [10,20) become
        // [0,20).
        if (!out.empty() && s.first <= out.back().second)
            out.back().second = std::max(out.back().second, s.second);
        else
            out.push_back(s);
    }
    return out;
}

// The addresses that are not public unicast: this network, private,
// shared, loopback, link-local, protocol and documentation ranges,
// benchmarking, the relay anycast, multicast and the reserved block with
// the broadcast address.
const spans &not_public()
{
    // Built once on first use. Merging joins adjacent blocks: 0xE0000000/4 ends where 0xF0000000/4
    // begins, so together they become [0xE0000000, 2^32).
    static const spans ranges = merged({
        span_of(0x00000000, 8), span_of(0x0A000000, 8), span_of(0x64400000, 10), span_of(0x7F000000, 8),
        span_of(0xA9FE0000, 16), span_of(0xAC100000, 12), span_of(0xC0000000, 24), span_of(0xC0000200, 24),
        span_of(0xC0586300, 24), span_of(0xC0A80000, 16), span_of(0xC6120000, 15), span_of(0xC6336400, 24),
        span_of(0xCB007100, 24), span_of(0xE0000000, 4), span_of(0xF0000000, 4),
    });
    return ranges;
}

uint64_t size_of(const spans &s)
{
    uint64_t n = 0;
    for (const span &x : s)
        n += x.second - x.first;
    return n;
}

uint64_t public_total()
{
    static const uint64_t total = kAllAddresses - size_of(not_public());
    return total;
}

uint64_t public_in(const spans &s)
{
    // Both lists are disjoint after merging, so each overlap is subtracted exactly once; the
    // caller must pass merged spans.
    uint64_t outside = 0;
    for (const span &x : s)
        for (const span &np : not_public())
            if (np.first < x.second && x.first < np.second)
                outside += std::min(x.second, np.second) - std::max(x.first, np.first);
    return size_of(s) - outside;
}

// The addresses a request sends through the tunnel; one that takes every
// public address counts as the default route, which it outranks.
spans addresses(const tunnel_request &r)
{
    // No routes means the default route: every address.
    if (r.routes.empty())
        return {{0, kAllAddresses}};
    spans all;
    all.reserve(r.routes.size());
    for (const route &x : r.routes)
        all.push_back(span_of(x.network & prefix_mask(x.prefix), x.prefix));
    spans out = merged(std::move(all));
    // For example a list leaving out only non-public blocks reaches public_total and is widened to
    // the whole range here, so all_traffic() reports it as all traffic.
    if (public_in(out) == public_total())
        return {{0, kAllAddresses}};
    return out;
}

bool contains(const spans &outer, const spans &inner)
{
    // Each inner span must lie wholly inside a single outer span; this holds because outer is
    // merged, so no contiguous range straddles two outer spans.
    return std::all_of(inner.begin(), inner.end(), [&](const span &i) {
        return std::any_of(outer.begin(), outer.end(),
                           [&](const span &o) { return o.first <= i.first && i.second <= o.second; });
    });
}

// Whether `wide` asks for at least everything `narrow` asks for.
bool covers(const tunnel_request &wide, const tunnel_request &narrow)
{
    // An exclusive request also routes local networks, so it asks for more than any non-exclusive
    // one.
    if (narrow.exclusive && !wide.exclusive)
        return false;
    return contains(addresses(wide), addresses(narrow));
}

std::string gateway_of(const tunnel_request &r)
{
    return r.host + ":" + std::to_string(r.gateway_port());
}

struct kept_answer {
    std::string origin;
    std::string gateway;
    tunnel_request request;
    bool allowed;
};

// Guards both kept and refused_origins.
std::mutex kept_lock;
std::vector<kept_answer> kept;
// Pages that were refused, or left a question unanswered: they ask no
// more. Bounded; the oldest goes first.
constexpr size_t kMaxRefusedOrigins = 256;
std::vector<std::string> refused_origins;

std::optional<bool> kept_word(const std::string &origin, const tunnel_request &request)
{
    std::lock_guard lock(kept_lock);
    const std::string gateway = gateway_of(request);
    auto same = [&](const kept_answer &k) { return k.origin == origin && k.gateway == gateway; };
    // Refusals are checked first, so a refusal wins over an allowance for the same origin and
    // gateway.
    for (const auto &k : kept)
        if (!k.allowed && same(k) && covers(request, k.request))
            return false;
    for (const auto &k : kept)
        if (k.allowed && same(k) && covers(k.request, request))
            return true;
    return std::nullopt;
}

void keep(const std::string &origin, const tunnel_request &request, bool allowed)
{
    std::lock_guard lock(kept_lock);
    // The oldest answer is dropped from the front; with at most 64 entries the shift is cheap.
    if (kept.size() >= kMaxKept)
        kept.erase(kept.begin());
    kept.push_back({origin, gateway_of(request), request, allowed});
}

void refuse_origin(const std::string &origin)
{
    std::lock_guard lock(kept_lock);
    // Duplicates are not added, so the bound counts distinct origins.
    if (std::find(refused_origins.begin(), refused_origins.end(), origin) != refused_origins.end())
        return;
    if (refused_origins.size() >= kMaxRefusedOrigins)
        refused_origins.erase(refused_origins.begin());
    refused_origins.push_back(origin);
}

std::string share_text(const tunnel_request &r)
{
    const int hundredths = r.public_share();
    // The share is truncated; below one hundredth this tells none at all from a sliver. A single
    // public /24 gives 256*10000/public_total, which is 0, so it reads "less than 0.01%".
    if (hundredths <= 0)
        return public_in(addresses(r)) == 0 ? "0%" : "less than 0.01%";
    char text[32];
    // Hundredths of a percent: 1234 gives "12.34%".
    std::snprintf(text, sizeof text, "%d.%02d%%", hundredths / 100, hundredths % 100);
    return text;
}

answer ask(const std::string &origin, const tunnel_request &request, int profile_port)
{
    auto &app = appkit::Application::shared();
    // With no user session to show the panel in, nothing is asked, kept or refused.
    if (!app.attachSessionFromEnvironment())
        return answer::nobody_to_ask;
    const std::string title = "Allow a VPN tunnel to " + request.host + "?";
    std::string message = "A web page of " + origin + " asks to start a VPN tunnel to this gateway";
    if (profile_port != 0)
        message += ". Your VPN connection to " + request.host + " uses port " + std::to_string(profile_port) +
                   "; this page asks for port " + std::to_string(request.gateway_port()) + ". ";
    else
        message += ", which is not among your VPN connections. ";
    if (request.all_traffic()) {
        message += "All traffic of this computer goes through this gateway.";
    } else {
        message += "Only these networks go through this gateway. They cover " + share_text(request) +
                   " of the public Internet addresses.";
    }
    if (request.exclusive)
        message += " Local networks are reached through it too.";
    message += " Routes through the tunnel: " + request.routes_text() + ".";
    // "Don't Connect" is the default button and refuses, "Connect" allows; a timeout or any other
    // return is no_answer.
    const long pressed =
        app.askAlertPanel(appkit::AlertWarning, title, message, "Don't Connect", "Connect", "", kAnswerTimeoutMs);
    if (pressed == appkit::AlertAlternateReturn)
        return answer::allowed;
    if (pressed == appkit::AlertDefaultReturn)
        return answer::refused;
    return answer::no_answer;
}

} // namespace

std::string shown(std::string_view text, size_t max)
{
    return hvc::shown_text_cut(text, max);
}

bool tunnel_request::all_traffic() const
{
    const spans a = addresses(*this);
    return a.size() == 1 && a[0] == span{0, kAllAddresses};
}

int tunnel_request::public_share() const
{
    // 10000 hundredths is 100.00%.
    if (all_traffic())
        return 10000;
    // The product stays below 2^46, so it cannot overflow; capped at 9999 so only a request that
    // is all traffic shows 100%.
    const uint64_t share = public_in(addresses(*this)) * 10000 / public_total();
    return static_cast<int>(std::min<uint64_t>(share, 9999));
}

std::string tunnel_request::routes_text() const
{
    if (routes.empty())
        return "the default route (all traffic)";
    if (routes.size() > kRoutesListed)
        return std::to_string(routes.size()) + " routes";
    std::string out;
    for (const route &r : routes) {
        if (!out.empty())
            out += ", ";
        out += hvc::subproc::format_ipv4(r.network) + "/" + std::to_string(r.prefix);
    }
    return out;
}

std::string normal_host(std::string_view host)
{
    std::string out(host);
    // Lowercased, with one trailing dot dropped, so "GW.Host." compares equal to "gw.host".
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!out.empty() && out.back() == '.')
        out.pop_back();
    return out;
}

std::optional<tunnel_request> check_request(std::string_view server, std::string_view cookie,
                                            std::string_view split_tunnel, int32_t exclusive_routing,
                                            std::string &why)
{
    tunnel_request r;
    // The host is the text before the first colon and the port everything after it.
    const size_t colon = server.find(':');
    if (colon == std::string_view::npos) {
        why = "the server \"" + shown(server) + "\" names no port";
        return std::nullopt;
    }
    r.host = normal_host(server.substr(0, colon));
    if (!hvc::subproc::valid_hostname(r.host)) {
        why = "the server \"" + shown(server.substr(0, colon)) + "\" is not a host name";
        return std::nullopt;
    }
    if (!parse_port(server.substr(colon + 1), r.port)) {
        why = "the port \"" + shown(server.substr(colon + 1)) + "\" is not 1 to 65535";
        return std::nullopt;
    }
    if (cookie.size() > kMaxCookie ||
        !std::all_of(cookie.begin(), cookie.end(), [](char c) { return cookie_octet(static_cast<unsigned char>(c)); })) {
        why = "the cookie is not made of cookie characters (" + std::to_string(cookie.size()) + " bytes)";
        return std::nullopt;
    }
    r.cookie = cookie;
    std::string split_why;
    // split_why stays empty only when the size check failed, hence "too long".
    if (split_tunnel.size() > kMaxSplitTunnel || !hvc::subproc::parse_split_list(split_tunnel, r.routes, split_why)) {
        why = "the split-tunnel list is not address/mask items: " +
              (split_why.empty() ? "too long" : shown(split_why));
        return std::nullopt;
    }
    r.split_tunnel = split_tunnel;
    r.exclusive = exclusive_routing != 0;
    return r;
}

profile_match profile_gateway(const std::string &host, int port, int &profile_port)
{
    profile_port = 0;
    // The configuration is destroyed on every return path.
    std::unique_ptr<vpnconf_t, int (*)(vpnconf_t *)> conf(vpnconf_get_config(), vpnconf_destroy);
    if (!conf || conf->profiles == nullptr)
        return profile_match::none;
    profile_match found = profile_match::none;
    for (int i = 0; i < parray_count(conf->profiles); ++i) {
        const auto *p = static_cast<const vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p == nullptr || p->vpn_type != VPN_TYPE_SSL)
            continue;
        const auto &server = p->settings.ssl.server;
        const std::string name(server, strnlen(server, sizeof server));
        if (name.empty() || normal_host(name) != host)
            continue;
        // A profile without a positive port stands for 443.
        const int their_port = p->settings.ssl.port > 0 ? p->settings.ssl.port : 443;
        // An exact host and port match returns at once; otherwise profile_port holds the port of
        // the last same-host profile seen.
        if (their_port == port)
            return profile_match::same;
        found = profile_match::other_port;
        profile_port = their_port;
    }
    return found;
}

answer user_allows(const std::string &origin, const tunnel_request &request, int profile_port)
{
    // A kept answer comes first, then a refused origin, and only then the user is asked.
    // Allowances are not kept here; keep_allowed records them.
    if (const auto word = kept_word(origin, request))
        return *word ? answer::allowed : answer::refused;
    if (origin_refused(origin))
        return answer::refused;
    const answer given = ask(origin, request, profile_port);
    if (given == answer::refused)
        keep(origin, request, false);
    // An unanswered question blocks the origin just as a refusal does; nobody_to_ask blocks
    // nothing.
    if (given == answer::refused || given == answer::no_answer)
        refuse_origin(origin);
    return given;
}

void keep_allowed(const std::string &origin, const tunnel_request &request)
{
    keep(origin, request, true);
}

bool origin_refused(const std::string &origin)
{
    std::lock_guard lock(kept_lock);
    return std::find(refused_origins.begin(), refused_origins.end(), origin) != refused_origins.end();
}

void log_refusal(const char *fmt, ...)
{
    // A few lines a second on average; what is left out is counted into the
    // next line that is written.
    constexpr int kLinesPerWindow = 32;
    constexpr auto kWindow = std::chrono::seconds(10);
    static std::mutex lock;
    static std::chrono::steady_clock::time_point window;
    static int in_window = 0;
    static unsigned long left_out = 0;

    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Formatted outside the lock; longer lines are cut to 511 characters.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    unsigned long skipped = 0;
    {
        std::lock_guard guard(lock);
        const auto now = std::chrono::steady_clock::now();
        // Fixed windows of ten seconds; window starts at the clock's epoch, so the first call
        // always opens a new one.
        if (now - window >= kWindow) {
            window = now;
            in_window = 0;
        }
        if (in_window >= kLinesPerWindow) {
            ++left_out;
            return;
        }
        ++in_window;
        // The skipped count is taken and reset together, so it is reported once, on this line.
        skipped = std::exchange(left_out, 0);
    }
    if (skipped > 0)
        HVCC_LOG("webtun_plugin", HVCC_LOG_ERROR, "%s (%lu more refusals not logged)", text, skipped);
    else
        HVCC_LOG("webtun_plugin", HVCC_LOG_ERROR, "%s", text);
}

} // namespace webtun
