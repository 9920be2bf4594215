// What subproc reads besides its arguments. The first byte picks the
// reader: the split list on standard input, the setting file, resolv.conf
// with a tunnel's lines, or `ip` output.
#include "parse.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace hvc::subproc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string why;
    switch (data[0] % 4) {
    case 0: {
        std::vector<route_item> items;
        if (parse_split_list(text, items, why)) {
            for (const auto &i : items) {
                std::string d = route_destination(i.network, i.prefix);
                // Every accepted item becomes words that are safe in a batch line.
                if (i.prefix < 0 || i.prefix > 32 || !batch_safe(d))
                    __builtin_trap();
            }
        }
        break;
    }
    case 1: {
        config c;
        if (parse_config(text, c, why) &&
            (!valid_absolute_path(c.pppd) || !valid_absolute_path(c.state_dir)))
            __builtin_trap();
        break;
    }
    case 2: {
        // resolv.conf: a tunnel's lines come out exactly as they went in,
        // and every line that was there stays.
        constexpr unsigned user = 4242;
        const std::vector<std::uint32_t> ns{0x0a000035};
        std::string suffix = text.size() > 3 && valid_hostname(text.substr(0, 3)) ? std::string(text.substr(0, 3)) : "";
        const auto users = resolv_mark_users(text);
        std::vector<std::string> added;
        const std::string with = resolv_with_tunnel(text, user, ns, suffix, added);
        const std::string back = resolv_without_tunnel(with, user, added);
        std::string expected(text);
        if (!suffix.empty() && !expected.empty() && expected.back() != '\n')
            expected += '\n';
        if (std::find(users.begin(), users.end(), user) == users.end() && back != expected)
            __builtin_trap();
        if (resolv_without_tunnel(text, user, added).size() > text.size())
            __builtin_trap();
        break;
    }
    default: {
        for (const auto &r : parse_route_table(text)) {
            if (r.tokens.empty() || r.key.empty())
                __builtin_trap();
            if (auto n = parse_route_destination(r.dest); n && (n->prefix > 32 || !networks_overlap(*n, *n)))
                __builtin_trap();
        }
        parse_route_get(text);
        break;
    }
    }
    return 0;
}
