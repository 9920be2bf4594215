// The macOS library's HTTP response reader over gateway bytes arriving in
// reads of varying sizes, into buffers of varying sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "vpn/vpnctl/http_parse_utils.h"

namespace {

// Each read hands out at most step * 7 bytes, fewer when the caller's buffer or the remaining
// input is smaller; for example, step 3 gives 21-byte reads, and a step of 0 counts as 1.
class bytes_source : public hvc::mac_http::byte_source {
public:
    bytes_source(const uint8_t *data, size_t size, uint8_t step) : data_(data), size_(size), step_(step ? step : 1) {}
    int read_some(char *buf, int size) override
    {
        // Once the input is used up, every further call reports end_of_stream.
        if (pos_ >= size_)
            return end_of_stream;
        size_t n = std::min({static_cast<size_t>(size), size_ - pos_, static_cast<size_t>(step_) * 7});
        memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }

private:
    const uint8_t *data_;
    size_t size_;
    uint8_t step_;
    size_t pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint8_t step = data[0];
    // The buffer ranges from 1 byte when data[1] is 0 up to 1021 bytes when it is 255.
    const int buffer = 1 + data[1] * 4;
    data += 2;
    size -= 2;

    bytes_source first(data, size, step);
    std::vector<char> buf(static_cast<size_t>(buffer));
    int n = hvc::mac_http::read_response_into(first, buf.data(), buffer);
    if (n < 0 || n >= buffer || buf[static_cast<size_t>(n)] != '\0')
        __builtin_trap();

    // A fresh source is needed because the first one has already been read to its end.
    bytes_source second(data, size, step);
    auto r = hvc::mac_http::read_response(second, static_cast<size_t>(buffer), hvc::mac_http::no_length_body::until_close);
    if (r.text.size() > static_cast<size_t>(buffer) || r.head_size > r.text.size())
        __builtin_trap();

    // The string copy adds a terminating NUL, and the C helpers see the text only up to its first
    // NUL; strtonum is given at most 16 characters.
    std::string text(reinterpret_cast<const char *>(data), size);
    (void)strrstr(text.c_str(), "chunked");
    (void)strtonum(text.c_str(), static_cast<int>(std::min<size_t>(text.size(), 16)));
    return 0;
}
