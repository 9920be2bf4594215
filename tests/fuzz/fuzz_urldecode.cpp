// Percent-decoding with any count over any text, and encoding round trips.

#include "coding.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes are the count, negative ones included.
    const int count = static_cast<int16_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;

    // Exactly the text's size, so that a read past it is seen.
    auto text = std::make_unique<char[]>(size + 1);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    const size_t text_len = strlen(text.get());

    auto out = std::make_unique<char[]>(count > 0 ? count + 1 : 1);
    const int n = url_decode(text.get(), out.get(), count);
    if (n < 0 || n > (count > 0 ? count : 0) || static_cast<size_t>(n) > text_len || out[n] != '\0')
        __builtin_trap();

    std::vector<char> encoded(3 * text_len + 1);
    const int len = url_encode(text.get(), encoded.data(), encoded.size());
    if (len <= 0 || strlen(encoded.data()) + 1 != static_cast<size_t>(len))
        __builtin_trap();
    std::vector<char> small(len - 1, 'Z');
    if (url_encode(text.get(), small.data(), small.size()) != 0 ||
        (!small.empty() && small.front() != 'Z'))
        __builtin_trap();
    std::vector<char> back(len);
    if (url_decode(encoded.data(), back.data(), len - 1) != static_cast<int>(text_len) ||
        memcmp(back.data(), text.get(), text_len + 1) != 0)
        __builtin_trap();
    return 0;
}
