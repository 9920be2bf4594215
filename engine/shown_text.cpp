#include "shown_text.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstdint>

namespace hvc {

namespace {

// The code points of general category Cc, Zl, Zp and Cf of Unicode 14.0.0,
// less U+200C and U+200D (the joiners that Persian, Indic scripts and emoji
// sequences need). Every bidirectional control (Bidi_Control) is of Cf.
// Generated once from that version's UnicodeData.txt; sorted, not touching.
struct code_range {
    char32_t first;
    char32_t last;
};

constexpr code_range escaped_ranges[] = {
    {0x0, 0x1f},         {0x7f, 0x9f},         {0xad, 0xad},         {0x600, 0x605},     {0x61c, 0x61c},
    {0x6dd, 0x6dd},      {0x70f, 0x70f},       {0x890, 0x891},       {0x8e2, 0x8e2},     {0x180e, 0x180e},
    {0x200b, 0x200b},    {0x200e, 0x200f},     {0x2028, 0x202e},     {0x2060, 0x2064},   {0x2066, 0x206f},
    {0xfeff, 0xfeff},    {0xfff9, 0xfffb},     {0x110bd, 0x110bd},   {0x110cd, 0x110cd}, {0x13430, 0x13438},
    {0x1bca0, 0x1bca3},  {0x1d173, 0x1d17a},   {0xe0001, 0xe0001},   {0xe0020, 0xe007f},
};

template <size_t N>
bool in_ranges(const code_range (&ranges)[N], char32_t c)
{
    const auto *it = std::lower_bound(std::begin(ranges), std::end(ranges), c,
                                      [](const code_range &r, char32_t v) { return r.last < v; });
    return it != std::end(ranges) && c >= it->first && c <= it->last;
}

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
    return c != '\t' && in_ranges(escaped_ranges, c);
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
            else if (c <= 0xffff)
                append_hex(out, 'u', static_cast<unsigned>(c), 4);
            else
                append_hex(out, 'U', static_cast<unsigned>(c), 8);
        } else {
            out.append(raw.substr(0, len));
        }
        raw.remove_prefix(len);
    }
    return out;
}

std::string shown_text_cut(std::string_view raw, size_t max, shown_rules rules)
{
    std::string out = shown_text(raw.substr(0, max), rules);
    if (raw.size() > max)
        out += "...";
    return out;
}

} // namespace hvc
