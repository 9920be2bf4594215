// Gateway URLs as a user may type them.

#include "url.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    url_parts *u = parse_url(text.c_str());
    if (u) {
        // Every part is a piece of the input; host and scheme always exist.
        if (!u->scheme || !u->host || !*u->host)
            __builtin_trap();
        for (const char *f : {u->host, u->port, u->path, u->query, u->fragment, u->user, u->password}) {
            if (f && !strstr(text.c_str(), f))
                __builtin_trap();
        }
    }
    free_url(u);
    return 0;
}
