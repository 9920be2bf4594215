// Everything subproc reads from outside, checked without side effects:
// its arguments, the data behind the length on standard input, its setting
// file, the name-server file pppd leaves, and the output of `ip`. Nothing in
// here touches the system, so the fuzz targets and tests drive it directly.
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
    std::string pppd_dns_file = "/etc/ppp/resolv.conf";
    std::vector<std::string> pppd_options;  // appended to ours
};
// "key = value" lines, '#' comments; every key at most once; path values
// are absolute without "." or ".." parts; pppd_options is words of
// printable characters.
bool parse_config(std::string_view text, config &out, std::string &why);
bool valid_absolute_path(std::string_view path);

// "nameserver a.b.c.d" lines; at most three, others ignored.
std::vector<std::uint32_t> parse_nameservers(std::string_view text);

// /etc/resolv.conf as it is while the tunnel runs: the tunnel's name
// servers first, the suffix ahead of the system's search domains, and the
// system's other lines after.
std::string tunnel_resolv_conf(std::string_view original,
                               const std::vector<std::uint32_t> &nameservers,
                               std::string_view suffix);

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

// Safe as one word of an `ip -batch` line: no quoting, comment or escape
// characters can reach the batch tokenizer.
bool batch_safe(std::string_view token);

}  // namespace hvc::subproc
