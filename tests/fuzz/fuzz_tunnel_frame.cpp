// Tunnel frames from the gateway: the layout check over arbitrary bytes
// handed out in pieces, then what the TLS reader does with each payload
// (address sniffing, framing for pppd) and the repeated-packet guard on
// what would go to pppd. Framing for pppd must decode back to the payload.
// The TLS reader's cut of whole frames out of what has arrived must give
// the same frames and the same end as the frame-by-frame reader, however
// the bytes are split.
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
    std::vector<std::vector<unsigned char>> read_payloads;
    auto read_end = hvc::tunnel::frame_result::frame;
    for (int frames = 0; frames < 1000; ++frames) {
        hvc::tunnel::frame_result r = hvc::tunnel::read_frame(source, buf, header);
        read_end = r.kind;
        if (r.kind != hvc::tunnel::frame_result::frame)
            break;
        if (r.payload.size() + header != r.total || r.total > bufsize)
            __builtin_trap();
        read_payloads.emplace_back(r.payload.begin(), r.payload.end());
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

    if (bufsize == TUNNEL_FRAME_BUFSIZE && read_payloads.size() < 1000) {
        const std::size_t piece = 1 + static_cast<std::size_t>(data[0] >> 2) * 37;
        std::vector<unsigned char> held;
        std::vector<std::vector<unsigned char>> cut_payloads;
        hvc::tunnel::frame_result bad;
        bad.kind = hvc::tunnel::frame_result::frame;
        for (std::size_t pos = 1; pos < size && bad.kind == hvc::tunnel::frame_result::frame;) {
            const std::size_t n = std::min(piece, size - pos);
            held.insert(held.end(), data + pos, data + pos + n);
            pos += n;
            const std::size_t used =
                hvc::tunnel::cut_frames(held, header, bad, [&](std::span<const unsigned char> payload) {
                    cut_payloads.emplace_back(payload.begin(), payload.end());
                });
            held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(used));
        }
        if (cut_payloads != read_payloads)
            __builtin_trap();
        // The reader runs out of bytes where the cut keeps a partial frame.
        const auto expected =
            read_end == hvc::tunnel::frame_result::read_failed ? hvc::tunnel::frame_result::frame : read_end;
        if (bad.kind != expected)
            __builtin_trap();
    }
    return 0;
}
