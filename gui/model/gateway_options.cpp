/*
 * Splits the engine's option text into comma-separated key:value pairs and reads each value as -1,
 * 0 or 1. It then turns the result into the two profile-store changes those options imply. Reading
 * stops at the first pair with no colon or with an empty value, and the pairs before it still
 * count.
 */
#include "gateway_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace hvc::gui {

namespace {

constexpr size_t options_size = 256;

int read_value(std::string_view value)
{
    const std::string copy(value);
    errno = 0;
    // Trailing non-digits are ignored, so "1x" reads as 1, and a value with no digits reads as 0;
    // 2 marks anything out of range.
    const long v = std::strtol(copy.c_str(), nullptr, 10);
    // Only -1, 0 and 1 mean anything; a huge value must not wrap into one.
    if (errno == ERANGE || v < -1 || v > 1)
        return 2;
    return static_cast<int>(v);
}

} // namespace

GatewayOptions ParseGatewayOptions(const char *text)
{
    GatewayOptions out;
    if (!text)
        return out;
    const std::string_view all(text, strnlen(text, options_size - 1));

    size_t pos = 0;
    while (pos < all.size()) {
        const size_t colon = all.find(':', pos);
        if (colon == std::string_view::npos) {
            out.format_error = true;
            break;
        }
        // A last pair with no comma runs to the text's end, e.g. "keep-alive:1" gives value "1"
        // and pos 13, which ends the loop.
        const size_t comma = std::min(all.find(',', colon + 1), all.size());
        const std::string_view key = all.substr(pos, colon - pos);
        const std::string_view value = all.substr(colon + 1, comma - colon - 1);
        if (value.empty()) {
            out.format_error = true;
            break;
        }
        if (key == "save-password")
            out.save_password = read_value(value);
        else if (key == "keep-alive")
            out.keep_alive = read_value(value);
        else if (key == "auto-connect")
            out.auto_connect = read_value(value);
        pos = comma + 1;
    }
    return out;
}

GatewayOptionChanges DecideGatewayOptionChanges(const GatewayOptions &options)
{
    GatewayOptionChanges out;
    // An unsent (-1) or invalid (2) option changes nothing.
    out.clear_saved_password = options.save_password == 0;
    out.enable_keepalive = options.keep_alive == 1;
    return out;
}

} // namespace hvc::gui
