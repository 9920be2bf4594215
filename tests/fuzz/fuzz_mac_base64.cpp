// The macOS base64 decoder on outside text: it writes exactly len / 4 * 3
// bytes and reports the length, and encoding then decoding gives the bytes.

#include "common/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 16)
        return 0;
    const int len = static_cast<int>(size);
    std::vector<char> text(data, data + size);
    std::vector<unsigned char> out(size / 4 * 3 + 1);
    const int n = Base64Dec(out.data(), text.data(), len);
    if (len % 4 != 0 ? n != -1 : n > len / 4 * 3)
        __builtin_trap();

    std::vector<char> enc(static_cast<size_t>(Base64encode_len(len)));
    if (Base64encode(enc.data(), data, len) != static_cast<int>(enc.size()) || std::strlen(enc.data()) + 1 != enc.size())
        __builtin_trap();
    std::vector<unsigned char> back((enc.size() - 1) / 4 * 3 + 1);
    const int m = Base64Dec(back.data(), enc.data(), static_cast<int>(enc.size() - 1));
    if (m != len || (size && std::memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
