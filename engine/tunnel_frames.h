// The frames that carry PPP on the tunnel's TLS connection, and the cuts of
// each side's byte stream into frames.
//
// Frames on the TLS connection (all numbers big-endian):
//   version 0: total length (payload + 4), 0x5050, one HDLC frame as pppd wrote it
//   version 1: total length (payload + 6), 0x5050, payload length, one bare PPP packet
// The receiver takes the payload's length from the total; the version-1
// length field is carried but not used.
#pragma once

#include "pkt_queue.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TUNNEL_FRAME_MAGIC 0x5050
#define TUNNEL_HEADER_V0 4
#define TUNNEL_HEADER_V1 6
// Every frame from the gateway, header included, fits this buffer.
#define TUNNEL_FRAME_BUFSIZE 16384
// One HDLC frame from pppd, both flags included.
#define TTY_FRAME_BUFSIZE 4096

// Outbound: an HDLC frame from pppd made into a tunnel frame. Version 1
// drops a frame that does not decode. Null when there is nothing to send.
pkt_buf *wrap_tty_frame_v0(const unsigned char *frame, int len);
pkt_buf *wrap_tty_frame_v1(const unsigned char *frame, int len);
// Inbound, version 1: the gateway's bare packet framed for pppd.
pkt_buf *wrap_ssl_frame_v1(const unsigned char *payload, int len);

#ifdef __cplusplus
}

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace hvc::tunnel {

// The frame layout check, apart from where the bytes come from.
class frame_source {
public:
    virtual ~frame_source() = default;
    // Exactly count bytes; false when reading must stop.
    virtual bool read_exact(unsigned char *buf, size_t count) = 0;
};

struct frame_result {
    enum kind_t { frame, bad_magic, too_large, too_short, read_failed };
    kind_t kind = read_failed;
    unsigned total = 0;
    unsigned magic = 0;
    std::span<unsigned char> payload; // for kind frame; may be empty
};

frame_result read_frame(frame_source &source, std::span<unsigned char> buf, size_t header_size);

// The layout check of a header already at hand: kind frame when the frame
// fits buf_size (its payload is not set here), else why not.
frame_result check_header(const unsigned char *header, size_t header_size, size_t buf_size);

// Cuts the whole frames at the front of bytes from the gateway: calls
// emit(std::span<const unsigned char> payload) for each, in order, empty
// ones included, and returns the bytes they took; a partial frame behind
// them waits for more bytes. A header that breaks the layout (a frame is at
// most TUNNEL_FRAME_BUFSIZE bytes) stops the cut and is left in `bad`, whose
// kind is frame otherwise.
template <class Emit>
size_t cut_frames(std::span<const unsigned char> in, size_t header_size, frame_result &bad, Emit &&emit)
{
    bad = frame_result{};
    bad.kind = frame_result::frame;
    size_t at = 0;
    while (in.size() - at >= header_size) {
        const frame_result r = check_header(in.data() + at, header_size, TUNNEL_FRAME_BUFSIZE);
        if (r.kind != frame_result::frame) {
            bad = r;
            break;
        }
        if (in.size() - at < r.total)
            break;
        emit(in.subspan(at + header_size, r.total - header_size));
        at += r.total;
    }
    return at;
}

// Cuts pppd's byte stream into HDLC frames. Frames are handed out with one
// opening and one closing flag; leading extra flags are dropped. A frame is
// at most TTY_FRAME_BUFSIZE bytes with its flags.
class hdlc_splitter {
public:
    enum class status { ok, too_large, stopped };

    // emit(std::span<const unsigned char>) for every complete frame; the span
    // is valid during the call only. emit returns false to stop.
    template <class Emit>
    status feed(std::span<const unsigned char> in, Emit &&emit);

private:
    static constexpr unsigned char flag = 0x7e;
    std::array<unsigned char, TTY_FRAME_BUFSIZE> buf_{};
    size_t fill_ = 0; // 0: no frame begun; else buf_[0] is the opening flag
};

// pppd that keeps receiving the same short control packet without answering
// is stuck in negotiation; the third identical one in a row is turned into a
// Configure-Request of its protocol. IP data is never touched.
class repeat_guard {
public:
    static constexpr size_t short_frame = 64;
    // Room the replacement needs.
    static constexpr size_t out_size = 2 * short_frame + 9;

    // The length of the replacement frame written to out, or -1 when the
    // frame goes to pppd as it is.
    int check(std::span<const unsigned char> frame, unsigned char *out);

private:
    std::array<unsigned char, short_frame> ref_{};
    size_t ref_len_ = 0;
    int count_ = 0;
};

template <class Emit>
hdlc_splitter::status hdlc_splitter::feed(std::span<const unsigned char> in, Emit &&emit)
{
    const unsigned char *p = in.data();
    const unsigned char *const end = p + in.size();
    while (p < end) {
        if (fill_ == 0) {
            while (p < end && *p == flag)
                ++p;
            if (p == end)
                return status::ok;
            auto *close = static_cast<const unsigned char *>(std::memchr(p, flag, static_cast<size_t>(end - p)));
            if (!close) {
                size_t n = static_cast<size_t>(end - p);
                if (1 + n >= buf_.size())
                    return status::too_large;
                buf_[0] = flag;
                std::memcpy(buf_.data() + 1, p, n);
                fill_ = 1 + n;
                return status::ok;
            }
            size_t n = static_cast<size_t>(close - p);
            if (n + 2 > buf_.size())
                return status::too_large;
            bool go_on;
            if (p > in.data()) {
                // The flag in front of the data is in this read: the frame
                // lies whole in the caller's buffer.
                go_on = emit(std::span<const unsigned char>(p - 1, n + 2));
            } else {
                buf_[0] = flag;
                std::memcpy(buf_.data() + 1, p, n);
                buf_[n + 1] = flag;
                go_on = emit(std::span<const unsigned char>(buf_.data(), n + 2));
            }
            if (!go_on)
                return status::stopped;
            p = close + 1;
            continue;
        }
        auto *close = static_cast<const unsigned char *>(std::memchr(p, flag, static_cast<size_t>(end - p)));
        size_t n = static_cast<size_t>((close ? close : end) - p);
        if (fill_ + n + (close ? 1 : 0) > buf_.size() || (!close && fill_ + n >= buf_.size()))
            return status::too_large;
        std::memcpy(buf_.data() + fill_, p, n);
        fill_ += n;
        if (!close)
            return status::ok;
        buf_[fill_++] = flag;
        size_t len = fill_;
        fill_ = 0;
        if (!emit(std::span<const unsigned char>(buf_.data(), len)))
            return status::stopped;
        p = close + 1;
    }
    return status::ok;
}

} // namespace hvc::tunnel
#endif
