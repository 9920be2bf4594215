// Asynchronous HDLC-like framing of PPP (RFC 1662): flag 0x7E, escape 0x7D,
// control-character map, 16-bit frame check sequence.
//
// This is the test peer's own framing, written apart from the engine's, so
// that a mistake in one shows up as a failure against the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ppp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t hdlc_flag = 0x7E;
inline constexpr std::uint8_t hdlc_escape = 0x7D;
inline constexpr std::uint32_t accm_all = 0xFFFFFFFF;

inline constexpr std::uint16_t fcs16_init = 0xFFFF;
// Residue of a frame checked over its data and its own (complemented) sequence.
inline constexpr std::uint16_t fcs16_good = 0xF0B8;

std::uint16_t fcs16(std::uint16_t fcs, std::span<const std::uint8_t> data);

// The first index from `from` on (below n) that holds a flag or an escape;
// n when none does. Eight bytes at a time: the stream between them is data.
std::size_t next_flag_or_escape(const std::uint8_t *p, std::size_t from, std::size_t n);

// Appends one complete frame (opening flag, FF 03, protocol, info, FCS,
// closing flag) to `out`. Bytes below 0x20 are escaped when their bit is set
// in `accm`; 0x7D and 0x7E always are.
void hdlc_encode(std::uint16_t protocol, std::span<const std::uint8_t> info,
                 std::uint32_t accm, Bytes &out);
// Same, for a packet that already holds its protocol field (any length, so
// an empty packet gives the bare 7E FF 03 FCS 7E).
void hdlc_encode(std::span<const std::uint8_t> packet, std::uint32_t accm, Bytes &out);

// Turns a byte stream into PPP packets. Frames may be split across feeds in
// any way; a frame with a bad FCS, an abort sequence (7D 7E), too few bytes
// or more than `max_frame` bytes is dropped and counted.
class Deframer {
public:
    explicit Deframer(std::size_t max_frame = 65536) : max_frame_(max_frame) {}

    // Calls on_packet(std::span<const uint8_t>) for every good frame, with the
    // packet from its protocol field on (address and control removed when
    // present, FCS removed). The span is valid during the call only.
    template <class F>
    void feed(std::span<const std::uint8_t> bytes, F &&on_packet)
    {
        const std::uint8_t *p = bytes.data();
        const std::size_t n = bytes.size();
        std::size_t i = 0;
        while (i < n) {
            const std::uint8_t c = p[i];
            if (c == hdlc_flag) {
                ++i;
                if (auto pkt = close_frame(); !pkt.empty())
                    on_packet(std::span<const std::uint8_t>(pkt));
                reset();
                continue;
            }
            if (c == hdlc_escape) {
                escaped_ = true;
                ++i;
                continue;
            }
            if (escaped_) {
                escaped_ = false;
                append(static_cast<std::uint8_t>(c ^ 0x20));
                ++i;
                continue;
            }
            const std::size_t j = next_flag_or_escape(p, i + 1, n);
            append(p + i, j - i);
            i = j;
        }
    }

    std::uint64_t bad_frames() const noexcept { return bad_frames_; }
    std::uint64_t good_frames() const noexcept { return good_frames_; }

private:
    void append(std::uint8_t c);
    void append(const std::uint8_t *p, std::size_t n);
    // Checks the frame collected so far; the packet inside when it is good.
    std::span<const std::uint8_t> close_frame();
    void reset();

    Bytes buf_;
    std::size_t max_frame_;
    bool escaped_ = false;
    bool overflow_ = false;
    std::uint64_t bad_frames_ = 0;
    std::uint64_t good_frames_ = 0;
};

} // namespace ppp
