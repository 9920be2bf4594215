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

// RFC 6265: cookie-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool cookie_octet(unsigned char c)
{
    return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
           (c >= 0x5D && c <= 0x7E);
}

// Decimal digits only, 1 to 65535; the empty text is no port.
bool parse_port(std::string_view text, int &port)
{
    if (text.empty()) {
        port = 0;
        return true;
    }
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
    return prefix <= 0 ? 0 : ~uint32_t{0} << (32 - prefix);
}

// The routes a request sends through the tunnel; no split list is the
// default route.
std::vector<route> effective_routes(const tunnel_request &r)
{
    return r.routes.empty() ? std::vector<route>{{0, 0}} : r.routes;
}

bool route_within(const route &inner, const route &outer)
{
    return outer.prefix <= inner.prefix && (inner.network & prefix_mask(outer.prefix)) == outer.network;
}

// Whether `wide` asks for at least everything `narrow` asks for.
bool covers(const tunnel_request &wide, const tunnel_request &narrow)
{
    if (narrow.exclusive && !wide.exclusive)
        return false;
    const auto outer = effective_routes(wide);
    for (const route &r : effective_routes(narrow))
        if (std::none_of(outer.begin(), outer.end(), [&](const route &o) { return route_within(r, o); }))
            return false;
    return true;
}

struct kept_answer {
    tunnel_request request;
    bool allowed;
};

std::mutex kept_lock;
std::vector<kept_answer> kept;

std::optional<bool> kept_word(const tunnel_request &request)
{
    std::lock_guard lock(kept_lock);
    for (const auto &k : kept)
        if (k.allowed && k.request.host == request.host && covers(k.request, request))
            return true;
    for (const auto &k : kept)
        if (!k.allowed && k.request.host == request.host && covers(request, k.request))
            return false;
    return std::nullopt;
}

void keep(const tunnel_request &request, bool allowed)
{
    std::lock_guard lock(kept_lock);
    if (kept.size() >= kMaxKept)
        kept.erase(kept.begin());
    kept.push_back({request, allowed});
}

answer ask(const tunnel_request &request)
{
    const std::string title = "Allow a VPN tunnel to " + request.host + "?";
    std::string message = "A web page of https://" + request.host +
                          " asks to start a VPN tunnel to this gateway, which is not among your VPN connections. "
                          "Routes through the tunnel: " +
                          request.routes_text() + ". ";
    message += request.all_traffic() ? "All traffic of this computer goes through this gateway."
                                     : "Only these networks go through this gateway.";
    if (request.exclusive)
        message += " Local networks are reached through it too.";
    const long pressed = appkit::Application::shared().askAlertPanel(
        appkit::AlertWarning, title, message, "Don't Connect", "Connect", "", kAnswerTimeoutMs);
    if (pressed == appkit::AlertAlternateReturn)
        return answer::allowed;
    if (pressed == appkit::AlertDefaultReturn)
        return answer::refused;
    return answer::no_answer;
}

} // namespace

std::string shown(std::string_view text, size_t max)
{
    std::string out = hvc::shown_text(text.substr(0, max));
    if (text.size() > max)
        out += "...";
    return out;
}

bool tunnel_request::all_traffic() const
{
    return routes.empty() || std::any_of(routes.begin(), routes.end(), [](const route &r) { return r.prefix == 0; });
}

std::string tunnel_request::routes_text() const
{
    if (routes.empty())
        return "the default route (all traffic)";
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
    if (split_tunnel.size() > kMaxSplitTunnel || !hvc::subproc::parse_split_list(split_tunnel, r.routes, split_why)) {
        why = "the split-tunnel list is not address/mask items: " +
              (split_why.empty() ? "too long" : shown(split_why));
        return std::nullopt;
    }
    r.split_tunnel = split_tunnel;
    r.exclusive = exclusive_routing != 0;
    return r;
}

bool profile_gateway(const std::string &host)
{
    std::unique_ptr<vpnconf_t, int (*)(vpnconf_t *)> conf(vpnconf_get_config(), vpnconf_destroy);
    if (!conf || conf->profiles == nullptr)
        return false;
    for (int i = 0; i < parray_count(conf->profiles); ++i) {
        const auto *p = static_cast<const vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p == nullptr || p->vpn_type != VPN_TYPE_SSL)
            continue;
        const auto &server = p->settings.ssl.server;
        const std::string name(server, strnlen(server, sizeof server));
        if (!name.empty() && normal_host(name) == host)
            return true;
    }
    return false;
}

answer user_allows(const tunnel_request &request)
{
    if (const auto word = kept_word(request))
        return *word ? answer::allowed : answer::refused;
    const answer given = ask(request);
    if (given != answer::no_answer)
        keep(request, given == answer::allowed);
    return given;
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
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);

    unsigned long skipped = 0;
    {
        std::lock_guard guard(lock);
        const auto now = std::chrono::steady_clock::now();
        if (now - window >= kWindow) {
            window = now;
            in_window = 0;
        }
        if (in_window >= kLinesPerWindow) {
            ++left_out;
            return;
        }
        ++in_window;
        skipped = std::exchange(left_out, 0);
    }
    if (skipped > 0)
        HVCC_LOG("webtun_plugin", HVCC_LOG_ERROR, "%s (%lu more refusals not logged)", text, skipped);
    else
        HVCC_LOG("webtun_plugin", HVCC_LOG_ERROR, "%s", text);
}

} // namespace webtun
