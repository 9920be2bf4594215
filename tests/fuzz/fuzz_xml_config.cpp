// The gateway's XML client configuration through the scraper. Every field
// must come out NUL-terminated inside its own size.
#include "log.h"
#include "xmlconf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool quiet = (begin_log("/dev/null"), true);
    (void)quiet;
    std::string text(reinterpret_cast<const char *>(data), size);
    auto s = std::make_unique<xml_settings>();
    std::memset(s.get(), 0x5a, sizeof *s);
    parse_xml_settings(text.c_str(), s.get());
    if (strnlen(s->dns_suffix, sizeof s->dns_suffix) == sizeof s->dns_suffix ||
        strnlen(s->split_tunnel, sizeof s->split_tunnel) == sizeof s->split_tunnel)
        __builtin_trap();
    for (int v : {s->save_password, s->keep_alive, s->auto_connect})
        if (v < -1 || v > 1)
            __builtin_trap();

    // The markers themselves from the input: the text up to the first NUL,
    // then two markers.
    const char *start = text.c_str();
    const char *m1 = start + std::strlen(start);
    if (m1 < text.c_str() + text.size()) {
        ++m1;
        const char *m2 = m1 + std::strlen(m1);
        if (m2 < text.c_str() + text.size()) {
            ++m2;
            char out[16];
            int n = get_between(start, m1, m2, out, sizeof out);
            if (n < 0 || n >= static_cast<int>(sizeof out) || std::strlen(out) != static_cast<std::size_t>(n))
                __builtin_trap();
        }
    }
    return 0;
}
