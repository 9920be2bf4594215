// Tunnel frames from the gateway: the layout check over arbitrary bytes
// handed out in pieces, then what the TLS reader does with each payload
// (address sniffing, framing for pppd) and the repeated-packet guard on
// what would go to pppd. Framing for pppd must decode back to the payload.
#include "hdlc.h"
#include "log.h"
#include "tunnel_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

class fuzz_source final : public hvc::tunnel::frame_source {
public:
    fuzz_source(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool read_exact(unsigned char *buf, std::size_t count) override
    {
        if (size_ - pos_ < count)
            return false;
        std::memcpy(buf, data_ + pos_, count);
        pos_ += count;
        return true;
    }

private:
    const std::uint8_t *data_;
    std::size_t size_, pos_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static bool quiet = (begin_log("/dev/null"), true);
    (void)quiet;
    if (size < 1)
        return 0;
    const int version = data[0] & 1;
    const std::size_t header = version == 0 ? TUNNEL_HEADER_V0 : TUNNEL_HEADER_V1;
    // Small buffers too, so the size limit is met at every length.
    const std::size_t bufsize = (data[0] & 2) ? TUNNEL_FRAME_BUFSIZE : 64;
    fuzz_source source(data + 1, size - 1);
    std::vector<unsigned char> buf(bufsize);
    hvc::tunnel::repeat_guard guard;
    unsigned char rewritten[hvc::tunnel::repeat_guard::out_size];
    ppp_local_address_v0_reset();
    bool sniffing = true;
    for (int frames = 0; frames < 1000; ++frames) {
        hvc::tunnel::frame_result r = hvc::tunnel::read_frame(source, buf, header);
        if (r.kind != hvc::tunnel::frame_result::frame)
            break;
        if (r.payload.size() + header != r.total || r.total > bufsize)
            __builtin_trap();
        if (r.payload.empty())
            continue;
        const int len = static_cast<int>(r.payload.size());
        if (sniffing) {
            char *addr = version == 0 ? ppp_local_address_v0(r.payload.data(), r.payload.size())
                                      : ppp_local_address_v1(r.payload.data(), r.payload.size());
            if (addr) {
                std::free(addr);
                sniffing = false;
            }
        }
        pkt_buf *p = version == 0 ? new_pkt_buf(r.payload.data(), len) : wrap_ssl_frame_v1(r.payload.data(), len);
        if (!p)
            __builtin_trap();
        if (version == 1) {
            std::vector<unsigned char> back(static_cast<std::size_t>(p->len));
            int n = hdlc_decode(p->data, back.data(), back.size());
            if (n != len || std::memcmp(back.data(), r.payload.data(), r.payload.size()) != 0)
                __builtin_trap();
        }
        int fixed = guard.check({p->data, static_cast<std::size_t>(p->len)}, rewritten);
        if (fixed > static_cast<int>(sizeof rewritten))
            __builtin_trap();
        free_pkt_buf(p);
    }
    ppp_local_address_v0_reset();
    return 0;
}
