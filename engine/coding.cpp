// base64 and percent-encoding of texts that travel in HTTP.
#include "coding.h"

#include <array>

namespace {

constexpr char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each alphabet character, -1 for every other byte.
constexpr std::array<signed char, 256> b64_values = [] {
    std::array<signed char, 256> t{};
    // Every byte starts out invalid, so "=", line breaks and the terminating NUL all read as -1,
    // which is what ends base64_decode's loop.
    t.fill(-1);
    for (int i = 0; i < 64; i++)
        t[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<signed char>(i);
    return t;
}();

// Only these bytes pass through url_encode unchanged.
constexpr bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

} // namespace

extern "C" {

int base64_encode(const unsigned char *in, char *out, int len)
{
    char *p = out;
    int i = 0;
    // Each whole group of three bytes becomes one 24-bit value, split into four 6-bit alphabet
    // indices.
    for (; i + 2 < len; i += 3) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        *p++ = b64_alphabet[(v >> 18) & 63];
        *p++ = b64_alphabet[(v >> 12) & 63];
        *p++ = b64_alphabet[(v >> 6) & 63];
        *p++ = b64_alphabet[v & 63];
    }
    // One or two bytes remain. With len 4, one full group is written, then the last byte gives two
    // characters and "==".
    if (i < len) {
        unsigned v = unsigned{in[i]} << 16;
        if (i + 1 < len)
            v |= unsigned{in[i + 1]} << 8;
        *p++ = b64_alphabet[(v >> 18) & 63];
        *p++ = b64_alphabet[(v >> 12) & 63];
        *p++ = i + 1 < len ? b64_alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    // With len 4 the eight characters plus the NUL give a return value of 9.
    return static_cast<int>(p - out) + 1;
}

int base64_decode(unsigned char *out, const char *in)
{
    const auto *s = reinterpret_cast<const unsigned char *>(in);
    unsigned char *p = out;
    unsigned v = 0;
    int group = 0;
    // The NUL maps to -1, so the loop never reads past the end of the text.
    for (; b64_values[*s] >= 0; s++) {
        // Each character adds six bits. Two leftover characters hold 12 bits, of which v >> 4
        // keeps the top eight; three hold 18 bits, giving v >> 10 and v >> 2.
        v = (v << 6) | static_cast<unsigned>(b64_values[*s]);
        if (++group == 4) {
            *p++ = static_cast<unsigned char>(v >> 16);
            *p++ = static_cast<unsigned char>(v >> 8);
            *p++ = static_cast<unsigned char>(v);
            v = 0;
            group = 0;
        }
    }
    // A final group of 2 or 3 characters carries 1 or 2 bytes; a single
    // leftover character carries less than one and gives none.
    if (group == 2) {
        *p++ = static_cast<unsigned char>(v >> 4);
    } else if (group == 3) {
        *p++ = static_cast<unsigned char>(v >> 10);
        *p++ = static_cast<unsigned char>(v >> 2);
    }
    return static_cast<int>(p - out);
}

int url_encode(const char *text, char *out, size_t size)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    // Starts at 1 for the NUL. The size is counted before anything is written, so a short buffer
    // is left untouched; "a b" needs 1 + 3 + 1 + 1 = 6.
    size_t needed = 1;
    for (const unsigned char *c = s; *c; c++)
        needed += is_unreserved(*c) ? 1 : 3;
    if (needed > size)
        return 0;
    char *p = out;
    for (; *s; s++) {
        if (is_unreserved(*s)) {
            *p++ = static_cast<char>(*s);
        } else {
            *p++ = '%';
            *p++ = hex[*s >> 4];
            *p++ = hex[*s & 15];
        }
    }
    *p = '\0';
    return static_cast<int>(needed);
}

int url_decode(const char *encoded, char *out, int count)
{
    const auto *s = reinterpret_cast<const unsigned char *>(encoded);
    int n = 0;
    // count limits output bytes, not input bytes: each %XX consumes three input characters for one
    // output byte.
    for (; n < count && *s; n++) {
        if (s[0] == '%' && s[1] && s[2]) {
            out[n] = static_cast<char>(16 * hex_digit_value(s[1]) + hex_digit_value(s[2]));
            s += 3;
        } else {
            out[n] = static_cast<char>(*s++);
        }
    }
    out[n] = '\0';
    return n;
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Lowercase letters: 'a' is 97, so c - 87 gives 10 for 'a' through 15 for 'f'.
    return c - 87;
}

} // extern "C"
