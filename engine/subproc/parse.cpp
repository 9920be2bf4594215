/*
 * Checks and parses everything the helper takes from outside: the command line, the data length
 * and split list, subproc.conf, pppd's ip-up arguments and environment, and the output of `ip
 * route`. It also builds and strips the marked lines the tunnel adds to resolv.conf. Every parser
 * fills a local value and assigns its output only on success, so a refusal leaves the caller's
 * object as it was. On refusal, `why` gets a message that quotes the input through shown().
 * Addresses are held as 32-bit host-order numbers with the first octet in the top byte.
 */
#include "parse.h"

#include <algorithm>
#include <array>
#include <climits>
#include <optional>

namespace hvc::subproc {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Plain ASCII range tests, so the result never depends on the locale, as std::isalnum's would.
bool is_alnum(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// Only these four count as space; a vertical tab or form feed stays inside a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decimal as "%d" prints a non-negative int: no sign, no leading zero.
bool parse_decimal(std::string_view text, int &out)
{
    // At most ten digits, so the long long cannot overflow before the INT_MAX test. "0" passes and
    // "007" fails. "2147483648" has ten digits but is above INT_MAX, so it is refused.
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return false;
    long long v = 0;
    for (char c : text) {
        if (!is_digit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    if (v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits on runs of is_space and drops empty words, so "" or all-space input gives an empty
// vector. The views point into `s`, which must outlive them.
std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i]))
            ++i;
        std::size_t start = i;
        while (i < s.size() && !is_space(s[i]))
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Shown in refusals: printable, bounded, so a hostile argument cannot
// write terminal controls into the message.
std::string shown(std::string_view s)
{
    // Keeps at most 64 bytes and writes every byte outside 0x20..0x7e as \xHH; a newline becomes
    // "\x0a". Longer input ends in "...".
    std::string out;
    for (char c : s.substr(0, 64)) {
        auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    if (s.size() > 64)
        out += "...";
    return out;
}

// `text` is matched against argv[1] as a whole word, and `nargs` counts the arguments after it.
struct command_shape {
    const char *text;
    command cmd;
    int nargs;
};
// Any other first word is unknown to parse_args. pppd's ip-up report has no entry here: main tries
// it first, by argc 7 and root.
constexpr std::array<command_shape, 6> commands{{
    {"0", command::restore, 0},
    {"1", command::setup_network, 3},
    {"2", command::backup_route, 1},
    {"5", command::start_pppd, 2},
    {"6", command::backup_resolv, 0},
    {"7", command::session_start, 0},
}};

// Words that `ip route show` prints about a route's state and that
// `ip route add` does not take back.
constexpr std::array<std::string_view, 10> state_words{
    "linkdown", "dead", "offload", "trap", "rt_offload", "rt_trap",
    "rt_offload_failed", "notify", "unresolved", "\\"};

// The route type that can lead a line of `ip route`; parse_route_line and parse_route_get take it
// off before reading the destination.
constexpr std::array<std::string_view, 10> type_words{
    "unicast", "unreachable", "blackhole", "prohibit", "throw",
    "local", "broadcast", "anycast", "multicast", "nat"};

bool contains(auto const &list, std::string_view w)
{
    return std::find(list.begin(), list.end(), w) != list.end();
}

}  // namespace

bool parse_ipv4(std::string_view text, std::uint32_t &out)
{
    std::uint32_t addr = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned v = 0;
        while (i < text.size() && is_digit(text[i]) && i - start < 3)
            v = v * 10 + unsigned(text[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || v > 255 || (len > 1 && text[start] == '0'))
            return false;
        addr = addr << 8 | v;
        if (++parts < 4) {
            if (i >= text.size() || text[i] != '.')
                return false;
            ++i;
        }
    }
    if (i != text.size())
        return false;
    out = addr;
    return true;
}

std::string format_ipv4(std::uint32_t a)
{
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

int mask_prefix(std::uint32_t mask)
{
    std::uint32_t inverted = ~mask;
    if ((inverted & (inverted + 1)) != 0)  // ones must be contiguous from the top
        return -1;
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix)))
        ++prefix;
    return prefix;
}

// The destination as `ip route` writes it; parse_route_destination reads each of these three forms
// back.
std::string route_destination(std::uint32_t network, int prefix)
{
    if (prefix == 0)
        return "default";
    if (prefix == 32)
        return format_ipv4(network);
    return format_ipv4(network) + "/" + std::to_string(prefix);
}

// Each dot-separated label must be 1 to 63 letters, digits or hyphens, with no hyphen at either
// end. The whole name is at most 253 bytes. A trailing dot makes an empty last label, so it is
// refused, as is any underscore.
bool valid_hostname(std::string_view name)
{
    if (name.empty() || name.size() > 253)
        return false;
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find('.', start);
        std::string_view label = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-')
                return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool parse_args(int argc, const char *const *argv, request &out, std::string &why)
{
    // Every argument is checked for null and length before the command word is looked at, so no
    // later step reads an oversized string.
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        why = "missing command number";
        return false;
    }
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            why = "missing argument";
            return false;
        }
        if (std::string_view(argv[i]).size() > max_arg_length) {
            why = "argument " + std::to_string(i) + " is too long";
            return false;
        }
    }
    std::string_view word = argv[1];
    auto shape = std::find_if(commands.begin(), commands.end(),
                              [&](const command_shape &c) { return word == c.text; });
    if (shape == commands.end()) {
        why = "unknown command \"" + shown(word) + "\"";
        return false;
    }
    // The count must match the table exactly; missing and extra arguments are both refused.
    int nargs = argc - 2;
    if (nargs != shape->nargs) {
        why = "command " + std::string(shape->text) + " takes " + std::to_string(shape->nargs) +
              " argument(s), got " + std::to_string(nargs);
        return false;
    }
    request r;
    r.cmd = shape->cmd;
    switch (r.cmd) {
    case command::backup_route:
        if (!parse_ipv4(argv[2], r.server)) {
            why = "not an IPv4 address: \"" + shown(argv[2]) + "\"";
            return false;
        }
        break;
    case command::start_pppd:
        // Only versions 0 and 1 pass. The exclusive flag below takes any non-negative int, and
        // callers treat anything but 0 as on.
        if (!parse_decimal(argv[2], r.version) || r.version > 1) {
            why = "tunnel version must be 0 or 1, got \"" + shown(argv[2]) + "\"";
            return false;
        }
        if (!parse_decimal(argv[3], r.exclusive)) {
            why = "exclusive-routing flag is not a decimal number: \"" + shown(argv[3]) + "\"";
            return false;
        }
        break;
    case command::setup_network: {
        if (!parse_ipv4(argv[2], r.server)) {
            why = "not an IPv4 address: \"" + shown(argv[2]) + "\"";
            return false;
        }
        if (!parse_decimal(argv[3], r.exclusive)) {
            why = "exclusive-routing flag is not a decimal number: \"" + shown(argv[3]) + "\"";
            return false;
        }
        std::string_view suffix = argv[4];
        // "0" stands for no suffix and leaves dns_suffix empty, the value the resolv.conf code
        // reads as none.
        if (suffix != "0") {
            if (!valid_hostname(suffix)) {
                why = "DNS suffix is not a host name: \"" + shown(suffix) + "\"";
                return false;
            }
            r.dns_suffix = suffix;
        }
        break;
    }
    default:
        break;
    }
    out = std::move(r);
    return true;
}

// Only command 1 carries data, up to max_data_length. Every other command must announce a length
// of exactly 0. main reads no length at all for commands 5 and ip-up.
bool check_data_length(command cmd, std::uint64_t length, std::string &why)
{
    if (cmd == command::setup_network) {
        if (length > max_data_length) {
            why = "data length " + std::to_string(length) + " is above " +
                  std::to_string(max_data_length);
            return false;
        }
        return true;
    }
    if (length != 0) {
        why = "this command takes no data, length " + std::to_string(length) + " announced";
        return false;
    }
    return true;
}

bool parse_split_list(std::string_view data, std::vector<route_item> &out, std::string &why)
{
    std::vector<route_item> items;
    if (data.size() > max_data_length) {
        why = "split list is too long";
        return false;
    }
    // No data gives an empty list, which command 1 turns into the default route.
    if (data.empty()) {
        out.clear();
        return true;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t end = data.find(',', start);
        std::string_view item = data.substr(start, end == std::string_view::npos ? end : end - start);
        std::size_t slash = item.find('/');
        std::uint32_t addr = 0, mask = 0;
        int prefix = -1;
        if (slash == std::string_view::npos || !parse_ipv4(item.substr(0, slash), addr) ||
            !parse_ipv4(item.substr(slash + 1), mask) || (prefix = mask_prefix(mask)) < 0) {
            why = "split-list item " + std::to_string(items.size() + 1) +
                  " is not address/mask: \"" + shown(item) + "\"";
            return false;
        }
        items.push_back({addr & mask, prefix});
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    out = std::move(items);
    return true;
}

bool valid_absolute_path(std::string_view path)
{
    // Refuses "/", paths of 4096 bytes or more, and any byte that is a space, a control byte or
    // outside ASCII.
    if (path.size() < 2 || path.size() >= 4096 || path.front() != '/')
        return false;
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f)
            return false;
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(start, end == std::string_view::npos ? end : end - start);
        // Refuses empty components, so "//x" and "/a/" fail, and also "." and "..", so the checked
        // text is the path that is used.
        if (part.empty() || part == "." || part == "..")
            return false;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

bool parse_config(std::string_view text, config &out, std::string &why)
{
    config c;
    // One flag per key, indexed by the slots below, so a key given twice is refused even when both
    // values agree.
    bool seen[4] = {false, false, false, false};
    int lineno = 0;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the file's own line.
        ++lineno;
        line = trim(line);
        if (line.empty() || line.front() == '#')
            continue;
        // The first '=' splits the line, so a value may itself contain '='.
        std::size_t eq = line.find('=');
        std::string at = "line " + std::to_string(lineno) + ": ";
        if (eq == std::string_view::npos) {
            why = at + "no \"=\"";
            return false;
        }
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        int slot;
        std::string *field = nullptr;
        if (key == "pppd") {
            slot = 0, field = &c.pppd;
        } else if (key == "state_dir") {
            slot = 1, field = &c.state_dir;
        } else if (key == "pppd_dns_file") {
            slot = 2, field = &c.pppd_dns_file;
        } else if (key == "pppd_options") {
            slot = 3;
        } else {
            why = at + "unknown key \"" + shown(key) + "\"";
            return false;
        }
        if (seen[slot]) {
            why = at + "\"" + std::string(key) + "\" given twice";
            return false;
        }
        seen[slot] = true;
        // pppd_options has no string field: its value is split into at most 32 words of printable
        // ASCII. An empty value adds none but still counts as given. Keys left out keep the
        // defaults of a fresh config.
        if (!field) {
            auto w = words(value);
            if (w.size() > 32) {
                why = at + "too many pppd options";
                return false;
            }
            for (auto word : w) {
                for (char ch : word)
                    if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e) {
                        why = at + "pppd options must be printable words";
                        return false;
                    }
                c.pppd_options.emplace_back(word);
            }
            continue;
        }
        if (!valid_absolute_path(value)) {
            why = at + "\"" + std::string(key) + "\" needs an absolute path";
            return false;
        }
        *field = value;
    }
    out = std::move(c);
    return true;
}

namespace {

constexpr std::string_view mark_prefix = "# hvcsslvpn: the next line is for the tunnel of user ";

// The user a mark names, or nothing when the line is no mark.
std::optional<unsigned> mark_user(std::string_view line)
{
    if (!line.starts_with(mark_prefix))
        return std::nullopt;
    int user;
    if (!parse_decimal(trim(line.substr(mark_prefix.size())), user))
        return std::nullopt;
    return static_cast<unsigned>(user);
}

// A final newline adds no empty line, while "\n\n" gives two empty lines.
std::vector<std::string_view> lines_of(std::string_view text)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        out.push_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

} // namespace

std::string resolv_mark(unsigned user)
{
    return std::string(mark_prefix) + std::to_string(user);
}

// Each name server line is written after its own mark and ahead of the file's current text.
// `added` records the exact lines written, which resolv_without_tunnel later matches. With no name
// servers and no suffix, `now` comes back unchanged.
std::string resolv_with_tunnel(std::string_view now, unsigned user, const std::vector<std::uint32_t> &nameservers,
                               std::string_view suffix, std::vector<std::string> &added)
{
    added.clear();
    const std::string mark = resolv_mark(user) + "\n";
    std::string out;
    for (auto ns : nameservers) {
        added.push_back("nameserver " + format_ipv4(ns));
        out += mark + added.back() + "\n";
    }
    out += now;
    if (suffix.empty())
        return out;
    // The resolver takes the last search or domain line: ours comes last and
    // carries the names in effect now behind the suffix.
    std::vector<std::string_view> names;
    // Names are taken from the last search or domain line only. With "search corp.example lan" and
    // suffix vpn.example, the line written is "search vpn.example corp.example lan", and a copy of
    // the suffix already in the list is dropped.
    for (auto line : lines_of(now)) {
        auto w = words(line);
        if (!w.empty() && (w[0] == "search" || w[0] == "domain"))
            names.assign(w.begin() + 1, w.end());
    }
    std::string search = "search " + std::string(suffix);
    for (auto n : names)
        if (n != suffix)
            search += " " + std::string(n);
    added.push_back(search);
    // Keeps the appended mark on a line of its own when the file did not end in a newline.
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    out += mark + search + "\n";
    return out;
}

// Copies every line byte for byte, newline included, except this user's marks. Other users' marks
// and their lines stay.
std::string resolv_without_tunnel(std::string_view now, unsigned user, const std::vector<std::string> &added,
                                  bool *kept_changed)
{
    if (kept_changed)
        *kept_changed = false;
    std::string out;
    std::size_t at = 0;
    while (at < now.size()) {
        std::size_t nl = now.find('\n', at);
        std::size_t next = nl == std::string_view::npos ? now.size() : nl + 1;
        std::string_view line = now.substr(at, (nl == std::string_view::npos ? now.size() : nl) - at);
        // A line that is no mark gives nullopt, which never equals `user`, so it is copied.
        if (mark_user(line) != user) {
            out.append(now.substr(at, next - at));
            at = next;
            continue;
        }
        // The mark goes; the line after it only when it is still ours.
        at = next;
        if (at >= now.size())
            break;
        nl = now.find('\n', at);
        next = nl == std::string_view::npos ? now.size() : nl + 1;
        line = now.substr(at, (nl == std::string_view::npos ? now.size() : nl) - at);
        // The line after our mark is itself a mark. It is not consumed, so the next round copies
        // it or, when it is ours, removes it.
        if (mark_user(line))
            continue;  // a mark of its own: looked at in the next round
        if (std::find(added.begin(), added.end(), line) != added.end()) {
            at = next;
            continue;
        }
        // Someone changed the marked line. It is kept, because `at` still points at it and the
        // next round copies it. A mark as the file's last line is simply dropped.
        if (kept_changed)
            *kept_changed = true;
    }
    return out;
}

// Each user once, in the order of their first mark.
std::vector<unsigned> resolv_mark_users(std::string_view text)
{
    std::vector<unsigned> out;
    for (auto line : lines_of(text))
        if (auto u = mark_user(line); u && std::find(out.begin(), out.end(), *u) == out.end())
            out.push_back(*u);
    return out;
}

std::optional<ipv4_net> parse_route_destination(std::string_view dest)
{
    if (dest == "default")
        return ipv4_net{0, 0};
    ipv4_net n;
    std::size_t slash = dest.find('/');
    // A destination without a slash is a single host, /32. Host bits are not cleared here;
    // networks_overlap masks them.
    int prefix = 32;
    if (slash != std::string_view::npos && (!parse_decimal(dest.substr(slash + 1), prefix) || prefix > 32))
        return std::nullopt;
    if (!parse_ipv4(dest.substr(0, slash), n.network))
        return std::nullopt;
    n.prefix = prefix;
    return n;
}

bool networks_overlap(ipv4_net a, ipv4_net b)
{
    int shorter = std::min(a.prefix, b.prefix);
    std::uint32_t mask = shorter == 0 ? 0 : ~std::uint32_t(0) << (32 - shorter);
    return (a.network & mask) == (b.network & mask);
}

bool valid_ifname(std::string_view name)
{
    // At most 15 characters: Linux interface names fit 16 bytes with their terminating NUL.
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (!is_alnum(c) && c != '_' && c != '-' && c != '.')
            return false;
    return true;
}

// parse_link_report reads this back from pppd's sixth ip-up argument.
std::string link_ipparam(unsigned user, int pppd)
{
    return "hvcsslvpn:" + std::to_string(user) + ":" + std::to_string(pppd);
}

bool parse_link_report(int argc, const char *const *argv, const char *env_ifname, const char *env_dns1,
                       const char *env_dns2, link_report &out, std::string &why)
{
    if (argc != 7 || !argv) {
        why = "not a report of pppd's ip-up";
        return false;
    }
    for (int i = 1; i < argc; ++i)
        if (!argv[i] || std::string_view(argv[i]).size() > max_arg_length) {
            why = "ip-up argument " + std::to_string(i) + " is missing or too long";
            return false;
        }
    link_report r;
    r.ifname = argv[1];
    // argv[1] must also equal the IFNAME that pppd puts in the environment. The tty and speed
    // arguments are only checked for length.
    if (!valid_ifname(r.ifname) || !env_ifname || r.ifname != env_ifname) {
        why = "interface name \"" + shown(argv[1]) + "\" is not pppd's";
        return false;
    }
    std::uint32_t ignored;
    if (!parse_ipv4(argv[4], ignored) || !parse_ipv4(argv[5], ignored)) {
        why = "link addresses are not IPv4 addresses";
        return false;
    }
    std::string_view param = argv[6];
    std::string_view prefix = "hvcsslvpn:";
    // The last colon splits the two numbers: "hvcsslvpn:1000:4321" gives user 1000 and pppd 4321.
    // In "hvcsslvpn:" the last colon falls inside the prefix, so it is refused. pppd ids 0 and 1
    // are refused.
    std::size_t colon = param.rfind(':');
    int user = -1, pppd = 0;
    if (!param.starts_with(prefix) || colon < prefix.size() ||
        !parse_decimal(param.substr(prefix.size(), colon - prefix.size()), user) ||
        !parse_decimal(param.substr(colon + 1), pppd) || pppd <= 1) {
        why = "ipparam \"" + shown(param) + "\" names no tunnel of ours";
        return false;
    }
    r.user = static_cast<unsigned>(user);
    r.pppd = pppd;
    // An unset or empty DNS1 or DNS2 is skipped, and a second copy of the same address is folded.
    for (const char *dns : {env_dns1, env_dns2}) {
        std::uint32_t addr;
        if (!dns || !*dns)
            continue;
        if (!parse_ipv4(dns, addr)) {
            why = "name server \"" + shown(dns) + "\" is not an IPv4 address";
            return false;
        }
        if (std::find(r.nameservers.begin(), r.nameservers.end(), addr) == r.nameservers.end())
            r.nameservers.push_back(addr);
    }
    out = std::move(r);
    return true;
}

bool batch_safe(std::string_view token)
{
    // Accepts only a non-empty run of ASCII letters, digits and . _ - : / @ + = , %, so no space,
    // quote, backslash or newline.
    if (token.empty())
        return false;
    for (char c : token)
        if (!is_alnum(c) && c != '.' && c != '_' && c != '-' && c != ':' && c != '/' &&
            c != '@' && c != '+' && c != '=' && c != ',' && c != '%')
            return false;
    return true;
}

std::optional<route_line> parse_route_line(std::string_view line)
{
    route_line r;
    // State words are dropped wherever they stand, so `key`, built below from the words that are
    // left, names the route whatever state `ip route show` reported.
    for (auto w : words(line))
        if (!contains(state_words, w))
            r.tokens.emplace_back(w);
    if (r.tokens.empty())
        return std::nullopt;
    std::size_t at = 0;
    // A type word, if present, comes first and is taken off. `plain` is set only when that word is
    // "unicast"; a line without a type word keeps its default. A line that is only a type word
    // gives nothing.
    if (contains(type_words, r.tokens[0])) {
        r.plain = r.tokens[0] == "unicast";
        at = 1;
    }
    if (at >= r.tokens.size())
        return std::nullopt;
    r.dest = r.tokens[at];
    for (std::size_t i = at + 1; i < r.tokens.size(); ++i) {
        const std::string &t = r.tokens[i];
        // Each "dev" adds a device, so a multipath route lists all of them. `link_scope` is set
        // only by "scope link".
        if (t == "via" || t == "nexthop")
            r.has_gateway = true;
        else if (t == "dev" && i + 1 < r.tokens.size())
            r.devs.push_back(r.tokens[i + 1]);
        else if (t == "scope" && i + 1 < r.tokens.size() && r.tokens[i + 1] == "link")
            r.link_scope = true;
    }
    for (const auto &t : r.tokens) {
        if (!r.key.empty())
            r.key += ' ';
        r.key += t;
    }
    return r;
}

std::vector<route_line> parse_route_table(std::string_view text)
{
    std::vector<route_line> out;
    // Blank lines and lines that give no route are skipped.
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (auto r = parse_route_line(text.substr(0, nl)))
            out.push_back(std::move(*r));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
}

std::optional<route_lookup> parse_route_get(std::string_view text)
{
    auto w = words(text.substr(0, text.find('\n')));
    if (w.empty())
        return std::nullopt;
    route_lookup r;
    std::size_t at = 0;
    if (contains(type_words, w[0])) {
        // A local, broadcast or multicast address leaves the host on no route, so only `local` is
        // set.
        if (w[0] == "local" || w[0] == "broadcast" || w[0] == "multicast") {
            r.local = true;
            return r;
        }
        if (w[0] != "unicast")
            return std::nullopt;  // unreachable, prohibit...: no way to the address
        at = 1;
    }
    // Starts after the destination word. The last via or dev pair wins, and a trailing word with
    // no value is ignored. A result needs a device, and a gateway only when it is a valid IPv4
    // address.
    for (std::size_t i = at + 1; i + 1 < w.size(); ++i) {
        if (w[i] == "via")
            r.via = w[i + 1];
        else if (w[i] == "dev")
            r.dev = w[i + 1];
    }
    std::uint32_t ignored;
    if (r.dev.empty() || (!r.via.empty() && !parse_ipv4(r.via, ignored)))
        return std::nullopt;
    return r;
}

}  // namespace hvc::subproc
