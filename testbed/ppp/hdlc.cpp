#include "hdlc.h"

#include <array>
#include <initializer_list>

namespace ppp {

namespace {

constexpr std::array<std::uint16_t, 256> make_fcs_table()
{
    std::array<std::uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
        t[b] = static_cast<std::uint16_t>(v);
    }
    return t;
}

constexpr auto fcs_table = make_fcs_table();

inline std::uint16_t fcs_step(std::uint16_t fcs, std::uint8_t c)
{
    return static_cast<std::uint16_t>((fcs >> 8) ^ fcs_table[(fcs ^ c) & 0xFF]);
}

// Which bytes go out escaped under a given control-character map.
struct EscapeSet {
    explicit EscapeSet(std::uint32_t accm)
    {
        for (unsigned c = 0; c < 32; ++c)
            on[c] = (accm >> c) & 1;
        on[hdlc_flag] = true;
        on[hdlc_escape] = true;
    }
    std::array<bool, 256> on{};
};

// Writes escaped bytes straight into a buffer sized for the worst case.
struct EscapeWriter {
    const EscapeSet &set;
    std::uint8_t *out;

    void put(std::uint8_t c)
    {
        if (set.on[c]) {
            *out++ = hdlc_escape;
            *out++ = static_cast<std::uint8_t>(c ^ 0x20);
        } else {
            *out++ = c;
        }
    }
    void put(std::span<const std::uint8_t> data)
    {
        for (std::uint8_t c : data)
            put(c);
    }
};

} // namespace

std::uint16_t fcs16(std::uint16_t fcs, std::span<const std::uint8_t> data)
{
    for (std::uint8_t c : data)
        fcs = fcs_step(fcs, c);
    return fcs;
}

namespace {

// Frames FF 03 followed by the parts, in one pass into a worst-case buffer.
void encode_parts(std::initializer_list<std::span<const std::uint8_t>> parts, std::uint32_t accm, Bytes &out)
{
    static constexpr std::uint8_t address_control[2] = {0xFF, 0x03};
    std::uint16_t fcs = fcs16(fcs16_init, address_control);
    std::size_t len = sizeof address_control;
    for (auto p : parts) {
        fcs = fcs16(fcs, p);
        len += p.size();
    }
    fcs ^= 0xFFFF;
    const std::uint8_t tail[2] = {static_cast<std::uint8_t>(fcs), static_cast<std::uint8_t>(fcs >> 8)};

    const EscapeSet set(accm);
    const std::size_t start = out.size();
    out.resize(start + 2 * (len + sizeof tail) + 2);
    EscapeWriter w{set, out.data() + start};
    *w.out++ = hdlc_flag;
    w.put(address_control);
    for (auto p : parts)
        w.put(p);
    w.put(tail);
    *w.out++ = hdlc_flag;
    out.resize(static_cast<std::size_t>(w.out - out.data()));
}

} // namespace

void hdlc_encode(std::uint16_t protocol, std::span<const std::uint8_t> info, std::uint32_t accm, Bytes &out)
{
    const std::uint8_t proto[2] = {static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol)};
    encode_parts({proto, info}, accm, out);
}

void hdlc_encode(std::span<const std::uint8_t> packet, std::uint32_t accm, Bytes &out)
{
    encode_parts({packet}, accm, out);
}

void Deframer::append(std::uint8_t c)
{
    if (buf_.size() >= max_frame_) {
        overflow_ = true;
        return;
    }
    buf_.push_back(c);
}

void Deframer::append(const std::uint8_t *p, std::size_t n)
{
    if (buf_.size() + n > max_frame_) {
        overflow_ = true;
        return;
    }
    buf_.insert(buf_.end(), p, p + n);
}

std::span<const std::uint8_t> Deframer::close_frame()
{
    if (buf_.empty() && !escaped_ && !overflow_)
        return {}; // flags between frames
    // Smallest frame: one-byte protocol and the FCS.
    if (escaped_ || overflow_ || buf_.size() < 3 || fcs16(fcs16_init, buf_) != fcs16_good) {
        ++bad_frames_;
        return {};
    }
    std::span<const std::uint8_t> pkt(buf_.data(), buf_.size() - 2);
    if (pkt.size() >= 2 && pkt[0] == 0xFF && pkt[1] == 0x03)
        pkt = pkt.subspan(2);
    if (pkt.empty()) {
        ++bad_frames_;
        return {};
    }
    ++good_frames_;
    return pkt;
}

void Deframer::reset()
{
    buf_.clear();
    escaped_ = false;
    overflow_ = false;
}

} // namespace ppp
