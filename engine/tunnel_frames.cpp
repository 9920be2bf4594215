// Tunnel frames: made from pppd's HDLC frames, checked and cut from the
// gateway's bytes, and the repeated-packet check on what goes to pppd.
#include "tunnel_frames.h"

#include "hdlc.h"
#include "log.h"

#include <string.h>

using hvc::tunnel::alloc_pkt_buf;
using hvc::tunnel::frame_result;

namespace {

// Only the low 16 bits are written, big-endian. The wrap functions' length checks keep each value
// below 0x10000.
void put_be16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

unsigned get_be16(const unsigned char *p)
{
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

} // namespace

extern "C" {

// The bound keeps the total length within 16 bits: at most 65531 frame bytes plus the 4-byte
// header. A 10-byte HDLC frame goes out as 00 0e 50 50 followed by the frame unchanged.
pkt_buf *wrap_tty_frame_v0(const unsigned char *frame, int len)
{
    if (!frame || len <= 0 || len > 0xffff - TUNNEL_HEADER_V0)
        return nullptr;
    pkt_buf *buf = alloc_pkt_buf(TUNNEL_HEADER_V0 + static_cast<size_t>(len));
    if (!buf) {
        err_msg("fail to malloc new buf for tty[v0]");
        return nullptr;
    }
    put_be16(buf->bytes, static_cast<unsigned>(len + TUNNEL_HEADER_V0));
    put_be16(buf->bytes + 2, TUNNEL_FRAME_MAGIC);
    memcpy(buf->bytes + TUNNEL_HEADER_V0, frame, static_cast<size_t>(len));
    buf->len = len + TUNNEL_HEADER_V0;
    return buf;
}

pkt_buf *wrap_tty_frame_v1(const unsigned char *frame, int len)
{
    if (!frame || len <= 0 || len > 0xffff - TUNNEL_HEADER_V1)
        return nullptr;
    // The packet is never longer than its frame, so it is decoded straight
    // into its place behind the header.
    pkt_buf *buf = alloc_pkt_buf(TUNNEL_HEADER_V1 + static_cast<size_t>(len));
    if (!buf) {
        err_msg("fail to malloc new buf for tty");
        return nullptr;
    }
    // The header is written after decoding because its lengths come from n, not len. Example: a
    // 20-byte frame that decodes to 12 bytes gets total 18 and payload length 12.
    int n = hdlc_decode(frame, buf->bytes + TUNNEL_HEADER_V1, static_cast<size_t>(len));
    if (n < 0) {
        err_msg("rcv bad hdlc packet, ignore");
        free_pkt_buf(buf);
        return nullptr;
    }
    put_be16(buf->bytes, static_cast<unsigned>(n + TUNNEL_HEADER_V1));
    put_be16(buf->bytes + 2, TUNNEL_FRAME_MAGIC);
    put_be16(buf->bytes + 4, static_cast<unsigned>(n));
    buf->len = n + TUNNEL_HEADER_V1;
    return buf;
}

pkt_buf *wrap_ssl_frame_v1(const unsigned char *payload, int len)
{
    if (!payload || len <= 0) {
        err_msg("hdlc_encode failed");
        return nullptr;
    }
    // There is no tunnel header on this side: pppd reads the HDLC-encoded bytes as they are.
    pkt_buf *buf = alloc_pkt_buf(HDLC_ENCODED_MAX(len));
    if (!buf) {
        err_msg("fail to malloc new buf");
        return nullptr;
    }
    int n = hdlc_encode(payload, buf->bytes, static_cast<size_t>(len));
    if (n <= 0) {
        err_msg("hdlc_encode failed");
        free_pkt_buf(buf);
        return nullptr;
    }
    buf->len = n;
    return buf;
}

} // extern "C"

namespace hvc::tunnel {

frame_result check_header(const unsigned char *header, size_t header_size, size_t buf_size)
{
    frame_result r;
    r.total = get_be16(header);
    r.magic = get_be16(header + 2);
    // The magic is checked before the length is trusted, so a stream that is out of step reports
    // bad_magic. Example with a 4-byte header: total 3 is too_short, and total 20000 against 16384
    // is too_large.
    if (r.magic != TUNNEL_FRAME_MAGIC)
        r.kind = frame_result::bad_magic;
    else if (r.total > buf_size)
        r.kind = frame_result::too_large;
    else if (r.total < header_size)
        r.kind = frame_result::too_short;
    else
        r.kind = frame_result::frame;
    return r;
}

frame_result read_frame(frame_source &source, std::span<unsigned char> buf, size_t header_size)
{
    // An empty result is read_failed, both for a buffer smaller than the header and for a header
    // that could not be read.
    if (buf.size() < header_size || !source.read_exact(buf.data(), header_size))
        return {};
    frame_result r = check_header(buf.data(), header_size, buf.size());
    if (r.kind != frame_result::frame)
        return r;
    size_t payload = r.total - header_size;
    // A frame whose total equals the header size has an empty payload and needs no second read.
    if (payload > 0 && !source.read_exact(buf.data() + header_size, payload)) {
        r.kind = frame_result::read_failed;
        return r;
    }
    r.payload = buf.subspan(header_size, payload);
    return r;
}

// A different short frame resets the count to 0 without becoming the reference; the next short
// frame does. Example: A,B,B,B counts 1,0,1,2, and the fourth B (count 3) is rewritten.
int repeat_guard::check(std::span<const unsigned char> frame, unsigned char *out)
{
    if (frame.size() > short_frame) {
        count_ = 0;
        return -1;
    }
    if (count_ == 0) {
        std::memcpy(ref_.data(), frame.data(), frame.size());
        ref_len_ = frame.size();
        count_ = 1;
        return -1;
    }
    if (frame.size() != ref_len_ || std::memcmp(frame.data(), ref_.data(), ref_len_) != 0) {
        count_ = 0;
        return -1;
    }
    if (++count_ <= 2)
        return -1;
    count_ = 0;
    // Counting restarts after a rewrite. out must hold out_size bytes.
    return hdlc_rewrite_as_config_request(frame.data(), frame.size(), out);
}

} // namespace hvc::tunnel
