// Tunnel payloads from the gateway through the address sniffers.

#include "hdlc.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets how the rest is cut into version-0 payloads.
    const size_t piece = data[0] ? data[0] : size;
    ++data;
    --size;

    free(ppp_local_address_v1(data, size));

    ppp_local_address_v0_reset();
    for (size_t off = 0; off < size; off += piece) {
        const size_t n = size - off < piece ? size - off : piece;
        std::vector<uint8_t> payload(data + off, data + off + n);
        char *addr = ppp_local_address_v0(payload.data(), payload.size());
        if (addr) {
            free(addr);
            break;
        }
    }
    ppp_local_address_v0_reset();
    return 0;
}
