/*
 * Encodes bytes to standard base64 text with a NUL, and decodes text in whole four-character
 * groups back to bytes, lowering the byte count by one for each trailing '='. Base64encode and
 * Base64encode_len wrap Base64Enc for callers that count the NUL.
 */
#include "common/base64.h"

#include <cstring>

#include "coding.h"

namespace {

constexpr char basis_64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

extern "C" {

int Base64Enc(char *out, const void *in, int count)
{
    // With no output buffer nothing can be written, not even the empty string.
    if (out == nullptr)
        return 0;
    if (count <= 0 || in == nullptr) {
        out[0] = '\0';
        return 0;
    }
    return base64_encode(static_cast<const unsigned char *>(in), out, count) - 1;
}

int GetBase64Value(char c)
{
    if (c == '\0')
        return 0;
    // Characters outside the alphabet, '=' included, decode as 0, so padding adds only zero bits.
    const char *p = std::strchr(basis_64, c);
    return p ? static_cast<int>(p - basis_64) : 0;
}

int Base64Dec(unsigned char *out, const char *text, int len)
{
    if (len < 0 || len % 4 != 0 || (len > 0 && (out == nullptr || text == nullptr)))
        return -1;
    for (int i = 0; i < len; i += 4) {
        const unsigned v = unsigned(GetBase64Value(text[i])) << 18 | unsigned(GetBase64Value(text[i + 1])) << 12 |
                           unsigned(GetBase64Value(text[i + 2])) << 6 | unsigned(GetBase64Value(text[i + 3]));
        *out++ = static_cast<unsigned char>(v >> 16);
        *out++ = static_cast<unsigned char>(v >> 8);
        *out++ = static_cast<unsigned char>(v);
    }
    // Example: "TWE=" gives 4 / 4 * 3 = 3 bytes written, then its one '=' lowers the count to 2.
    int result = len / 4 * 3;
    for (int i = len - 1; i >= 0 && text[i] == '='; --i)
        --result;
    return result;
}

int Base64encode_len(int count)
{
    return (count + 2) / 3 * 4 + 1;
}

int Base64encode(char *out, const void *in, int count)
{
    return Base64Enc(out, in, count) + 1;
}

} // extern "C"
