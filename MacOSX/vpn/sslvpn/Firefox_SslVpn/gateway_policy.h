// What a portal page may ask of the plug-in: the tunnel request it wrote
// into the scripting object, checked as text, and the user's word on a
// gateway that is not among the VPN profiles. Any https site can load the
// plug-in; only a gateway the user chose gets a tunnel from it.
#pragma once

#include "engine/subproc/parse.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webtun {

using route = hvc::subproc::route_item;

// A page's tunnel request, every part checked.
struct tunnel_request {
    std::string host;          // lower case, no trailing dot
    int port = 0;              // 0: none given, the library's 443
    std::string cookie;
    std::string split_tunnel;  // as given: address/mask items joined by ","
    std::vector<route> routes; // the split list; empty: the default route
    bool exclusive = false;    // local networks go through the tunnel too

    // Everything goes through the gateway: no split list (the default
    // route), or an item that covers every address.
    bool all_traffic() const;
    // Shown to the user: "10.1.0.0/16, 192.168.2.0/24".
    std::string routes_text() const;
};

// The host as the gateway is named: lower case, without a trailing dot.
std::string normal_host(std::string_view host);

// The page's texts as webtun_connect takes them: the server (host, ":" and
// an optional port of 1 to 65535), the session cookie (RFC 6265 cookie
// octets), the split list (address/mask items, or empty) and the
// exclusive-routing flag. nullopt with the reason in `why` otherwise.
std::optional<tunnel_request> check_request(std::string_view server, std::string_view cookie,
                                            std::string_view split_tunnel, int32_t exclusive_routing,
                                            std::string &why);

// True when the host is the server of one of the suite's SSL-VPN profiles.
bool profile_gateway(const std::string &host);

// The user's word on a request to a gateway that no profile names: kept
// for this process (the browser runs as its user), per host and per
// request. A confirmed request allows every request it covers (the same
// routes or fewer, within them, not more traffic); a refused one refuses
// every request that covers it. Anything else is asked: an alert that
// names the page's host, the routes and whether all traffic goes through
// the gateway, with refusal as its default button. No answer refuses and
// is not kept.
enum class answer { allowed, refused, no_answer };
answer user_allows(const tunnel_request &request);

// A page's text as a log line may show it (control characters escaped, see
// engine/shown_text.h), at most `max` bytes of it.
std::string shown(std::string_view text, size_t max = 64);

// A refusal the page caused, written at every log level but bounded: a page
// that calls in a loop gets a few lines a second, then one with the count.
void log_refusal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace webtun
