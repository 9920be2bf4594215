// What subproc reads besides its arguments. The first byte picks the
// reader: the split list on standard input, the setting file, pppd's
// name-server file with the resolv.conf it leads to, or `ip` output.
#include "parse.h"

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
        auto ns = parse_nameservers(text);
        if (ns.size() > 3)
            __builtin_trap();
        std::string suffix = text.size() > 3 && valid_hostname(text.substr(0, 3)) ? std::string(text.substr(0, 3)) : "";
        tunnel_resolv_conf(text, ns, suffix);
        break;
    }
    default: {
        for (const auto &r : parse_route_table(text))
            if (r.tokens.empty() || r.key.empty())
                __builtin_trap();
        parse_route_get(text);
        break;
    }
    }
    return 0;
}
