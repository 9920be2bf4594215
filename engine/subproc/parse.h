// Everything subproc reads from outside, checked without side effects:
// its arguments, the data behind the length on standard input, its setting
// file, what pppd reports when the link is up, resolv.conf, and the output
// of `ip`. Nothing in here touches the system, so the fuzz targets and tests
// drive it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::subproc {

enum class command : int {
    restore = 0,
    setup_network = 1,
    backup_route = 2,
    start_pppd = 5,
    backup_resolv = 6,
    session_start = 7,
    // Not a number a caller can give: pppd's ip-up run (parse_link_report).
    link_up = -1,
};

// The split list is at most the engine's 16383-byte tunnel text; a little
// slack, and nothing larger is ever read.
inline constexpr std::uint64_t max_data_length = 16384;
inline constexpr std::size_t max_arg_length = 255;

struct request {
    command cmd = command::restore;
    std::uint32_t server = 0;   // host order; commands 1 and 2
    int version = 0;            // command 5
    int exclusive = 0;          // commands 1 and 5
    std::string dns_suffix;     // command 1; empty for "0"
};

struct route_item {
    std::uint32_t network = 0;  // host order, host bits cleared
    int prefix = 0;
    bool operator==(const route_item &) const = default;
};

// Each returns false with a one-line reason in `why`.
bool parse_args(int argc, const char *const *argv, request &out, std::string &why);
bool check_data_length(command cmd, std::uint64_t length, std::string &why);
bool parse_split_list(std::string_view data, std::vector<route_item> &out, std::string &why);

// pppd runs us as its ip-up script once IPCP is up, as root, with
//   IFNAME TTY SPEED LOCAL REMOTE IPPARAM
// and IFNAME, DNS1 and DNS2 in its environment. IPPARAM is what command 5
// gave pppd: whose tunnel this is, and the pppd that runs it.
struct link_report {
    std::string ifname;
    unsigned user = 0;
    int pppd = 0;
    std::vector<std::uint32_t> nameservers;
};
std::string link_ipparam(unsigned user, int pppd);
// env_* are the environment's values, null when unset.
bool parse_link_report(int argc, const char *const *argv, const char *env_ifname, const char *env_dns1,
                       const char *env_dns2, link_report &out, std::string &why);
// A network interface's name as the kernel allows it.
bool valid_ifname(std::string_view name);

// Dotted quad, four decimal parts 0..255 without leading zeros.
bool parse_ipv4(std::string_view text, std::uint32_t &out);
std::string format_ipv4(std::uint32_t addr);
// Prefix length of a contiguous mask, or -1.
int mask_prefix(std::uint32_t mask);
// "a.b.c.d", "default" or "a.b.c.d/n", the way `ip route` names a destination.
std::string route_destination(std::uint32_t network, int prefix);
// Letters, digits and inner hyphens in dot-separated labels of 1 to 63,
// 253 characters at most.
bool valid_hostname(std::string_view name);

struct config {
    std::string pppd = "/usr/sbin/pppd";
    std::string state_dir = "/var/lib/hvcsslvpn";
    // Accepted for older setting files and not read: every tunnel's name
    // servers come with pppd's report of its own link.
    std::string pppd_dns_file = "/etc/ppp/resolv.conf";
    std::vector<std::string> pppd_options;  // appended to ours
};
// "key = value" lines, '#' comments; every key at most once; path values
// are absolute without "." or ".." parts; pppd_options is words of
// printable characters.
bool parse_config(std::string_view text, config &out, std::string &why);
bool valid_absolute_path(std::string_view path);

// resolv.conf is edited, never rebuilt: a tunnel adds its name servers
// first and one search line last, each after a comment line of its own
// that names the user, and removes exactly those lines again.
std::string resolv_mark(unsigned user);
// `now` with the tunnel's lines added; `added` gets them (without marks).
// No search line without a suffix; the search line holds the suffix and
// the names of the search or domain line in effect now.
std::string resolv_with_tunnel(std::string_view now, unsigned user, const std::vector<std::uint32_t> &nameservers,
                               std::string_view suffix, std::vector<std::string> &added);
// `now` without the user's marks and, after each, the line when it is one
// of `added`; a line someone changed since stays. *kept_changed tells of such a line.
std::string resolv_without_tunnel(std::string_view now, unsigned user, const std::vector<std::string> &added,
                                  bool *kept_changed = nullptr);
// The users whose marks are in the text.
std::vector<unsigned> resolv_mark_users(std::string_view text);

// One line of `ip -4 -o route show`.
struct route_line {
    std::vector<std::string> tokens;  // as `ip route add` takes them back
    std::string key;                  // tokens joined: identity of the route
    std::string dest;
    std::vector<std::string> devs;
    bool has_gateway = false;         // "via" or "nexthop"
    bool plain = true;                // no type word, or "unicast"
    bool link_scope = false;
    bool operator==(const route_line &o) const { return key == o.key; }
};
std::optional<route_line> parse_route_line(std::string_view line);
std::vector<route_line> parse_route_table(std::string_view text);

// The first line of `ip -4 -o route get ADDR`.
struct route_lookup {
    bool local = false;  // the address is one of ours (or broadcast/multicast)
    std::string via;     // empty when on-link
    std::string dev;
};
std::optional<route_lookup> parse_route_get(std::string_view text);

// A route's destination as `ip route` names it ("default", "a.b.c.d",
// "a.b.c.d/n"), as a network.
struct ipv4_net {
    std::uint32_t network = 0;
    int prefix = 0;
};
std::optional<ipv4_net> parse_route_destination(std::string_view dest);
// Whether some address lies in both (a default route overlaps everything).
bool networks_overlap(ipv4_net a, ipv4_net b);

// Safe as one word of an `ip -batch` line: no quoting, comment or escape
// characters can reach the batch tokenizer.
bool batch_safe(std::string_view token);

}  // namespace hvc::subproc
