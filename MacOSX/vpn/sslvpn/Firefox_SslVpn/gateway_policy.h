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

    // The gateway's port: the one given, else the library's 443.
    int gateway_port() const { return port != 0 ? port : 443; }
    // Everything goes through the gateway: the routes together cover every
    // public unicast address (however they are split, whatever else they
    // leave out), as the default route does.
    bool all_traffic() const;
    // The share of the public unicast addresses the routes cover, in
    // hundredths of a percent, rounded down (10000 only for all_traffic).
    int public_share() const;
    // Shown to the user: "10.1.0.0/16, 192.168.2.0/24"; a long list by its
    // count.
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

// Whether one of the suite's SSL-VPN profiles names the gateway: on its
// host and port (a profile without a port has 443), or on its host with
// another port, given in `profile_port`.
enum class profile_match { none, other_port, same };
profile_match profile_gateway(const std::string &host, int port, int &profile_port);

// The user's word on a request to a gateway that no profile names (or on
// another port than its profile's), for the page of `origin` ("https://"
// host and port): kept for this process (the browser runs as its user), by
// origin and gateway. An allowed request allows every request whose
// addresses it contains (not more traffic); a refused one refuses every
// request whose addresses contain its own. Anything else is asked: an alert
// that names the page, the gateway's port (and the profile's, when it
// differs), what the routes cover, with refusal as its default button.
// A refusal, or a question left unanswered, makes the origin ask no more
// (origin_refused) until the process ends. An allowed answer is kept only
// by keep_allowed, once the tunnel it allowed has started.
// `profile_port`: the profile's port when only the port differs, else 0.
enum class answer { allowed, refused, no_answer, nobody_to_ask };
answer user_allows(const std::string &origin, const tunnel_request &request, int profile_port);
void keep_allowed(const std::string &origin, const tunnel_request &request);
bool origin_refused(const std::string &origin);

// A page's text as a log line may show it (control characters escaped, see
// engine/shown_text.h), at most `max` bytes of it.
std::string shown(std::string_view text, size_t max = 64);

// A refusal the page caused, written at every log level but bounded: a page
// that calls in a loop gets a few lines a second, then one with the count.
void log_refusal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace webtun
