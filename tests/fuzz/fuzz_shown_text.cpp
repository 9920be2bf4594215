// Gateway text made safe to show: whatever the bytes, the result is UTF-8
// that a terminal cannot act on, and showing it again changes nothing.
#include "../../engine/shown_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// True when text is valid UTF-8 without a single escaped code point.
bool harmless(std::string_view text, bool dollar_escaped)
{
    for (size_t i = 0; i < text.size();) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        size_t len = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
        if (len == 0 || i + len > text.size())
            return false;
        char32_t c = len == 1 ? b : b & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            const unsigned char n = static_cast<unsigned char>(text[i + k]);
            if ((n & 0xc0) != 0x80)
                return false;
            c = (c << 6) | (n & 0x3f);
        }
        if (hvc::escaped_code_point(c) || (dollar_escaped && c == '$'))
            return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view raw(reinterpret_cast<const char *>(data), size);
    for (bool dollar : {false, true}) {
        for (bool replace : {false, true}) {
            const hvc::shown_rules rules{.escape_dollar = dollar, .replace_invalid = replace};
            const std::string out = hvc::shown_text(raw, rules);
            if (!harmless(out, dollar))
                __builtin_trap();
            if (size > 0 && out.empty())
                __builtin_trap();
            if (hvc::shown_text(out, rules) != out)
                __builtin_trap();
        }
    }
    return 0;
}
