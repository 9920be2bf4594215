// Frames as pppd or a gateway may send them.

#include "hdlc.h"
#include "hdlc_path.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Exactly sized copies, so any read or write past the bounds is caught.
    std::vector<uint8_t> frame(data, data + size);
    std::vector<uint8_t> packet(size);
    const int n = hdlc_decode(frame.data(), packet.data(), frame.size());

    // The portable loops must agree with the vector ones byte for byte.
    if (hvc::hdlc::vector_path_available()) {
        std::vector<uint8_t> portable(size);
        hvc::hdlc::use_vector_path(false);
        const int m = hdlc_decode(frame.data(), portable.data(), frame.size());
        hvc::hdlc::use_vector_path(true);
        if (m != n || (n > 0 && memcmp(portable.data(), packet.data(), static_cast<size_t>(n)) != 0))
            __builtin_trap();
    }
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) > size)
        __builtin_trap();

    // What decodes must survive a round trip unchanged.
    std::vector<uint8_t> again(HDLC_ENCODED_MAX(n));
    const int m = hdlc_encode(packet.data(), again.data(), static_cast<size_t>(n));
    if (m <= 0 || static_cast<size_t>(m) > again.size())
        __builtin_trap();
    again.resize(static_cast<size_t>(m));
    std::vector<uint8_t> back(again.size());
    if (hdlc_decode(again.data(), back.data(), again.size()) != n || memcmp(back.data(), packet.data(), static_cast<size_t>(n)) != 0)
        __builtin_trap();

    std::vector<uint8_t> rewritten(HDLC_ENCODED_MAX(size));
    hdlc_rewrite_as_config_request(frame.data(), frame.size(), rewritten.data());
    return 0;
}
