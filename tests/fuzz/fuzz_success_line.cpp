// The login's success line as the session process splits it: its fields
// come from the gateway's pages.

#include "session_proc.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view line(reinterpret_cast<const char *>(data), size);
    const auto fields = hvc::session::parse_success_line(line);
    // Every field is a piece of the line between bars; the flag is never negative.
    for (const auto *f : {&fields.address, &fields.port, &fields.version_text, &fields.tunnel_text, &fields.cookie}) {
        if (f->find('|') != std::string::npos || (!f->empty() && line.find(*f) == std::string_view::npos))
            __builtin_trap();
    }
    if (fields.exclusive_routing < 0)
        __builtin_trap();
    return 0;
}
