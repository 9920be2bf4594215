#include "hdlc.h"

#include <array>
#include <cstring>
#include <initializer_list>

namespace ppp {

namespace {

// Slicing by eight: table k gives the FCS of a byte followed by k zero bytes,
// so eight bytes fold in with eight independent lookups instead of a chain.
using FcsTables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr FcsTables make_fcs_tables()
{
    FcsTables t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
        t[0][b] = static_cast<std::uint16_t>(v);
    }
    for (std::size_t k = 1; k < t.size(); ++k)
        for (unsigned b = 0; b < 256; ++b)
            t[k][b] = static_cast<std::uint16_t>((t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFF]);
    return t;
}

constexpr FcsTables fcs_tables = make_fcs_tables();

inline std::uint16_t fcs_step(std::uint16_t fcs, std::uint8_t c)
{
    return static_cast<std::uint16_t>((fcs >> 8) ^ fcs_tables[0][(fcs ^ c) & 0xFF]);
}

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highs = 0x8080808080808080ULL;

inline std::uint64_t load64(const std::uint8_t *p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Non-zero when some byte of v is zero / below `limit` (at most 0x80).
inline std::uint64_t any_zero(std::uint64_t v)
{
    return (v - ones) & ~v & highs;
}
inline std::uint64_t any_below(std::uint64_t v, std::uint8_t limit)
{
    return (v - ones * limit) & ~v & highs;
}

// Non-zero when some byte of v may need escaping: flag, escape and, when
// `controls`, any byte below 0x20 (the map then decides byte by byte).
inline std::uint64_t maybe_escaped(std::uint64_t v, bool controls)
{
    std::uint64_t hit = any_zero(v ^ (ones * hdlc_flag)) | any_zero(v ^ (ones * hdlc_escape));
    if (controls)
        hit |= any_below(v, 0x20);
    return hit;
}

// Which bytes go out escaped under a given control-character map.
struct EscapeSet {
    explicit EscapeSet(std::uint32_t accm) : controls(accm != 0)
    {
        for (unsigned c = 0; c < 32; ++c)
            on[c] = (accm >> c) & 1;
        on[hdlc_flag] = true;
        on[hdlc_escape] = true;
    }
    std::array<bool, 256> on{};
    bool controls;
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
        const std::uint8_t *p = data.data();
        const std::uint8_t *const end = p + data.size();
        while (end - p >= 8) {
            const std::uint64_t v = load64(p);
            if (maybe_escaped(v, set.controls)) {
                for (int k = 0; k < 8; ++k)
                    put(p[k]);
            } else {
                std::memcpy(out, p, 8);
                out += 8;
            }
            p += 8;
        }
        while (p < end)
            put(*p++);
    }
};

} // namespace

std::uint16_t fcs16(std::uint16_t fcs, std::span<const std::uint8_t> data)
{
    const std::uint8_t *p = data.data();
    std::size_t n = data.size();
    const auto &t = fcs_tables;
    for (; n >= 8; p += 8, n -= 8) {
        const unsigned lo = p[0] ^ (fcs & 0xFF), hi = p[1] ^ (fcs >> 8);
        fcs = static_cast<std::uint16_t>(t[7][lo] ^ t[6][hi] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                                         t[1][p[6]] ^ t[0][p[7]]);
    }
    for (; n > 0; --n)
        fcs = fcs_step(fcs, *p++);
    return fcs;
}

std::size_t next_flag_or_escape(const std::uint8_t *p, std::size_t from, std::size_t n)
{
    std::size_t i = from;
    while (n - i >= 8 && !maybe_escaped(load64(p + i), false))
        i += 8;
    while (i < n && p[i] != hdlc_flag && p[i] != hdlc_escape)
        ++i;
    return i;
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
