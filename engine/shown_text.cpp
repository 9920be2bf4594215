#include "shown_text.h"

#include <cstddef>
#include <cstdint>

namespace hvc {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex(std::string &out, char prefix, unsigned value, int digits)
{
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(hex_digits[(value >> shift) & 0xf]);
}

// The length of the valid UTF-8 sequence at the start of `in` and its code
// point; 0 when the first byte does not start one. Overlong forms,
// surrogates and values above U+10FFFF are not valid.
size_t decode_one(std::string_view in, char32_t &out)
{
    const auto b = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
    const unsigned char first = b(0);
    size_t len;
    char32_t c;
    char32_t lowest;
    if (first < 0x80) {
        out = first;
        return 1;
    } else if (first >= 0xc2 && first <= 0xdf) {
        len = 2;
        c = first & 0x1f;
        lowest = 0x80;
    } else if (first >= 0xe0 && first <= 0xef) {
        len = 3;
        c = first & 0x0f;
        lowest = 0x800;
    } else if (first >= 0xf0 && first <= 0xf4) {
        len = 4;
        c = first & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (in.size() < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xc0) != 0x80)
            return 0;
        c = (c << 6) | (b(i) & 0x3f);
    }
    if (c < lowest || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return 0;
    out = c;
    return len;
}

} // namespace

bool escaped_code_point(char32_t c)
{
    return (c < 0x20 && c != '\t') || (c >= 0x7f && c <= 0x9f) || c == 0x200e || c == 0x200f ||
           (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string shown_text(std::string_view raw, shown_rules rules)
{
    std::string out;
    out.reserve(raw.size());
    while (!raw.empty()) {
        char32_t c = 0;
        const size_t len = decode_one(raw, c);
        if (len == 0) {
            if (rules.replace_invalid)
                out.append("\xef\xbf\xbd");
            else
                append_hex(out, 'x', static_cast<unsigned char>(raw[0]), 2);
            raw.remove_prefix(1);
            continue;
        }
        if (escaped_code_point(c) || (c == '$' && rules.escape_dollar)) {
            if (c <= 0xff)
                append_hex(out, 'x', static_cast<unsigned>(c), 2);
            else
                append_hex(out, 'u', static_cast<unsigned>(c), 4);
        } else {
            out.append(raw.substr(0, len));
        }
        raw.remove_prefix(len);
    }
    return out;
}

} // namespace hvc
