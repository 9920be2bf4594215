// pppd's byte stream through the frame splitter, read in pieces of every
// size, and each frame made into a tunnel frame of both versions.
#include "log.h"
#include "tunnel_io.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The static initializer sends logging to /dev/null on the first input only.
    static bool quiet = (begin_log("/dev/null"), true);
    (void)quiet;
    if (size < 1)
        return 0;
    // The first byte sets the feed size: a nonzero byte b gives pieces of b*17 bytes (3 gives 51),
    // and zero feeds the rest at once.
    const std::size_t piece = data[0] ? data[0] * 17u : size;
    ++data;
    --size;
    hvc::tunnel::hdlc_splitter splitter;
    auto check = [](std::span<const unsigned char> f) {
        // Each frame handed out must be 3 to TTY_FRAME_BUFSIZE bytes, with 0x7e at both ends and
        // nowhere between.
        if (f.size() < 3 || f.size() > TTY_FRAME_BUFSIZE || f.front() != 0x7e || f.back() != 0x7e ||
            std::memchr(f.data() + 1, 0x7e, f.size() - 2))
            __builtin_trap();
        const int len = static_cast<int>(f.size());
        pkt_buf *v0 = wrap_tty_frame_v0(f.data(), len);
        if (!v0 || v0->len != len + TUNNEL_HEADER_V0 || std::memcmp(v0->data + TUNNEL_HEADER_V0, f.data(), f.size()))
            __builtin_trap();
        free_pkt_buf(v0);
        pkt_buf *v1 = wrap_tty_frame_v1(f.data(), len);
        // The version 1 wrap may return null; otherwise its length lies between the header alone
        // and header plus frame.
        if (v1 && (v1->len < TUNNEL_HEADER_V1 || v1->len > len + TUNNEL_HEADER_V1))
            __builtin_trap();
        free_pkt_buf(v1);
        return true;
    };
    for (std::size_t off = 0; off < size; off += piece) {
        const std::size_t n = size - off < piece ? size - off : piece;
        // Feeding stops at the first status other than ok.
        if (splitter.feed({data + off, n}, check) != hvc::tunnel::hdlc_splitter::status::ok)
            break;
    }
    return 0;
}
