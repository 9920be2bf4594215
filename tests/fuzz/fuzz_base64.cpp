// base64 from the outside (NTLM challenges, proxy answers) and round trips.

#include "coding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Decoding arbitrary text into exactly the documented room.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const size_t count = strspn(text.c_str(), alphabet);
    std::vector<unsigned char> decoded(3 * ((count + 3) / 4));
    const int n = base64_decode(decoded.data(), text.c_str());
    if (n < 0 || static_cast<size_t>(n) > decoded.size() || static_cast<size_t>(n) > count * 3 / 4)
        __builtin_trap();

    // Encoding arbitrary bytes and reading them back.
    std::vector<char> encoded(4 * ((size + 2) / 3) + 1);
    const int len = base64_encode(data, encoded.data(), static_cast<int>(size));
    if (static_cast<size_t>(len) != encoded.size() || strlen(encoded.data()) + 1 != encoded.size())
        __builtin_trap();
    std::vector<unsigned char> back(3 * ((encoded.size() - 1 + 3) / 4));
    const int m = base64_decode(back.data(), encoded.data());
    if (static_cast<size_t>(m) != size || (size && memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    return 0;
}
