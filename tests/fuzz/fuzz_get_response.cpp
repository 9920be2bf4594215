// The login's response reader over arbitrary bytes. The first byte picks the
// caller's buffer size, the second how many bytes each read hands out, so heads
// and chunk framing get split at every place.
#include "https.h"
#include "log.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

class fuzz_source : public hvc::https::byte_source {
public:
    fuzz_source(const std::uint8_t *data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}
    int read_some(char *buf, int size) override
    {
        if (pos_ == size_)
            return end_of_stream;
        std::size_t n = std::min({size_ - pos_, static_cast<std::size_t>(size), piece_});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }

private:
    const std::uint8_t *data_;
    std::size_t size_, piece_, pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool quiet = (begin_log("/dev/null"), true);
    (void)quiet;
    if (size < 2)
        return 0;
    static const int buffer_sizes[] = {1, 2, 16, 100, 512, 4096, 65536};
    int buffer_size = buffer_sizes[data[0] % (sizeof buffer_sizes / sizeof buffer_sizes[0])];
    std::size_t piece = data[1] == 0 ? SIZE_MAX : data[1];
    fuzz_source source(data + 2, size - 2, piece);
    std::vector<char> buf(static_cast<std::size_t>(buffer_size));
    int n = hvc::https::read_response(source, buf.data(), buffer_size);
    if (n < 0 || n >= buffer_size || buf[static_cast<std::size_t>(n)] != '\0')
        __builtin_trap();
    return 0;
}
