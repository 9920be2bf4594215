// The library's response calls over the engine's reader, and the two text
// helpers of the macOS engine module.
#include "vpn/vpnctl/http_parse_utils.h"

#include <string.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "login_pages.h"

namespace hvc::mac_http {

response read_response(byte_source &source, std::size_t limit, no_length_body rule)
{
    // The limit may be large (megabytes) while most responses are small: the
    // room is left untouched and only what arrived is copied.
    auto room = std::make_unique_for_overwrite<char[]>(limit + 1);
    const hvc::http::response_extent r = hvc::http::read_response(source, room.get(), limit, rule);
    response out;
    out.text.assign(room.get(), r.size);
    out.head_size = r.head_size;
    out.truncated = r.truncated;
    out.timed_out = r.timed_out;
    return out;
}

int read_response_into(byte_source &source, char *buf, int size, bool *timed_out)
{
    if (timed_out)
        *timed_out = false;
    if (!buf || size <= 0)
        return 0;
    const hvc::http::response_extent r =
        hvc::http::read_response(source, buf, static_cast<std::size_t>(size) - 1, no_length_body::ignore);
    if (timed_out)
        *timed_out = r.timed_out;
    return static_cast<int>(r.size);
}

} // namespace hvc::mac_http

extern "C" {

const char *strrstr(const char *text, const char *pattern)
{
    if (!text || !pattern || !*text)
        return nullptr;
    std::string_view t(text);
    std::size_t pos = hvc::login_pages::find_nocase(t, pattern, true);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

int strtonum(const char *text, int count)
{
    uint32_t value = 0;
    for (int i = 0; text && i < count && text[i]; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit >= 0)
            value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<int>(value);
}

} // extern "C"
