// PPP in HDLC-like framing: encoder, decoder and the IPCP address sniffers.
//
// Both directions run once per tunnel packet, so the inner loops stay free of
// calls: the check sequence is one table lookup per byte and the escape test
// one bit test.

#include "hdlc.h"

#include "log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

// Per-packet lines are debug output; a tunnel must not pay for them at the
// default level.
constexpr int HDLC_LOG_LEVEL = 5;

constexpr uint8_t ADDRESS = 0xff;
constexpr uint8_t CONTROL = 0x03;
constexpr uint16_t PROTO_IPCP = 0x8021;
constexpr uint8_t CODE_CONFIGURE_REQUEST = 1;
constexpr uint8_t CODE_CONFIGURE_ACK = 2;
constexpr uint8_t IPCP_OPT_ADDRESS = 3;

constexpr std::array<uint16_t, 256> make_fcs_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int i = 0; i < 8; ++i)
            v = (v & 1) ? (v >> 1) ^ 0x8408 : v >> 1;
        t[b] = static_cast<uint16_t>(v);
    }
    return t;
}

constexpr auto fcs_table = make_fcs_table();

constexpr uint16_t fcs_update(uint16_t fcs, std::span<const uint8_t> data)
{
    for (uint8_t b : data)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ fcs_table[(fcs ^ b) & 0xff]);
    return fcs;
}

// The state after address and control: the encoder starts here because the
// packet it is given holds neither.
constexpr uint8_t addr_ctrl[] = {ADDRESS, CONTROL};
constexpr uint16_t FCS_AFTER_ADDR_CTRL = fcs_update(PPP_INITFCS, addr_ctrl);
static_assert(FCS_AFTER_ADDR_CTRL == 0x3de3);

// Every control character, the escape and the flag (an all-ones ACCM).
constexpr std::array<uint64_t, 4> make_escape_set()
{
    std::array<uint64_t, 4> s{};
    for (unsigned b = 0; b < 0x20; ++b)
        s[b >> 6] |= uint64_t{1} << (b & 63);
    for (unsigned b : {unsigned{HDLC_ESCAPE}, unsigned{HDLC_FLAG}})
        s[b >> 6] |= uint64_t{1} << (b & 63);
    return s;
}

constexpr auto escape_set = make_escape_set();

inline bool needs_escape(uint8_t b)
{
    return (escape_set[b >> 6] >> (b & 63)) & 1;
}

// Writes b, escaped when needed, without a branch.
inline uint8_t *put_escaped(uint8_t *o, uint8_t b)
{
    const unsigned e = needs_escape(b);
    o[0] = e ? HDLC_ESCAPE : b;
    o[e] = static_cast<uint8_t>(b ^ (e * HDLC_ESCAPE_BIT));
    return o + 1 + e;
}

void dump_bad_frame(std::span<const uint8_t> frame)
{
    dbg_msg(HDLC_LOG_LEVEL, "hdlc frame with bad fcs");
    dbg_msg(HDLC_LOG_LEVEL, "%s dump_frame[%d]\n", "bad frame", static_cast<int>(frame.size()));
    for (size_t i = 0; i < frame.size(); i += 8) {
        char line[8 * 3 + 1];
        size_t used = 0;
        for (size_t k = i; k < std::min(i + 8, frame.size()); ++k)
            used += static_cast<size_t>(
                snprintf(line + used, sizeof line - used, k == i ? "%x" : " %x", frame[k]));
        dbg_msg(HDLC_LOG_LEVEL, "%s", line);
    }
}

// The PPP protocol field: one byte when odd (compressed), else two.
struct protocol_field {
    unsigned value;
    size_t size;
};

inline protocol_field read_protocol(std::span<const uint8_t> packet)
{
    if (packet.empty())
        return {0, 0};
    if (packet[0] & 1)
        return {packet[0], 1};
    if (packet.size() < 2)
        return {0, 0};
    return {unsigned{packet[0]} << 8 | packet[1], 2};
}

// What ppp_local_address_v0 keeps between payloads.
struct v0_sniffer {
    static constexpr size_t frame_limit = 255;  // bytes before the closing flag
    uint8_t frame[frame_limit + 1];
    size_t fill = 0;  // 0: no frame begun
    uint8_t decoded[512];
};

v0_sniffer sniffer;

} // namespace

extern "C" int hdlc_encode(const unsigned char *packet, unsigned char *out, size_t len)
{
    if (len > (INT_MAX - 9) / 2)
        return -1;
    uint8_t *o = out;
    *o++ = HDLC_FLAG;
    *o++ = ADDRESS;
    o = put_escaped(o, CONTROL);
    uint16_t fcs = FCS_AFTER_ADDR_CTRL;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = packet[i];
        fcs = static_cast<uint16_t>((fcs >> 8) ^ fcs_table[(fcs ^ b) & 0xff]);
        o = put_escaped(o, b);
    }
    fcs ^= 0xffff;
    o = put_escaped(o, static_cast<uint8_t>(fcs & 0xff));
    o = put_escaped(o, static_cast<uint8_t>(fcs >> 8));
    *o++ = HDLC_FLAG;
    return static_cast<int>(o - out);
}

extern "C" int hdlc_decode(const unsigned char *frame, unsigned char *out, size_t len)
{
    const uint8_t *p = frame;
    const uint8_t *const end = frame + len;
    while (p < end && *p == HDLC_FLAG)
        ++p;
    // The frame ends at the next flag, or at the end of what we were given.
    const uint8_t *stop =
        p < end ? static_cast<const uint8_t *>(memchr(p, HDLC_FLAG, static_cast<size_t>(end - p))) : nullptr;
    if (!stop)
        stop = end;

    // An escape right before the end ends the frame as well.
    auto next = [&p, stop](uint8_t &b) {
        if (p >= stop)
            return false;
        b = *p++;
        if (b == HDLC_ESCAPE) {
            if (p >= stop)
                return false;
            b = *p++ ^ HDLC_ESCAPE_BIT;
        }
        return true;
    };

    // Address and control are dropped only as the pair FF 03; a frame sent
    // with them compressed keeps every byte.
    uint8_t head[2];
    size_t nhead = 0;
    while (nhead < 2 && next(head[nhead]))
        ++nhead;
    size_t n = 0;
    uint16_t fcs = PPP_INITFCS;
    if (nhead == 2 && head[0] == ADDRESS && head[1] == CONTROL) {
        fcs = FCS_AFTER_ADDR_CTRL;
    } else {
        for (size_t k = 0; k < nhead; ++k)
            out[n++] = head[k];
    }
    for (uint8_t b; next(b);)
        out[n++] = b;

    fcs = fcs_update(fcs, {out, n});
    if (fcs != PPP_GOODFCS || n < 2) {
        if (get_current_loglevel() >= HDLC_LOG_LEVEL)
            dump_bad_frame({frame, len});
        return -1;
    }
    return static_cast<int>(n - 2);
}

extern "C" char *ppp_local_address(const unsigned char *packet, size_t len)
{
    if (len <= 10)
        return nullptr;
    const std::span<const uint8_t> pkt{packet, len};
    const protocol_field proto = read_protocol(pkt);
    const size_t code = proto.size;
    // The address ends nine bytes after the code.
    if (code + 10 > len)
        return nullptr;
    if (proto.value != PROTO_IPCP || pkt[code] != CODE_CONFIGURE_ACK || pkt[code + 4] != IPCP_OPT_ADDRESS)
        return nullptr;
    char *text = static_cast<char *>(malloc(32));
    if (text)
        snprintf(text, 32, "%d.%d.%d.%d", pkt[code + 6], pkt[code + 7], pkt[code + 8], pkt[code + 9]);
    return text;
}

extern "C" char *ppp_local_address_v1(const unsigned char *payload, size_t len)
{
    return ppp_local_address(payload, len);
}

extern "C" void ppp_local_address_v0_reset(void)
{
    sniffer.fill = 0;
}

extern "C" char *ppp_local_address_v0(const unsigned char *payload, size_t len)
{
    if (!payload || len == 0)
        return nullptr;
    v0_sniffer &s = sniffer;
    const uint8_t *p = payload;
    const uint8_t *const end = payload + len;
    for (;;) {
        if (s.fill == 0) {
            p = static_cast<const uint8_t *>(memchr(p, HDLC_FLAG, static_cast<size_t>(end - p)));
            if (!p)
                return nullptr;
            s.frame[0] = HDLC_FLAG;
            s.fill = 1;
        }
        if (s.fill == 1) {
            while (p < end && *p == HDLC_FLAG)
                ++p;
        }
        if (p == end)
            return nullptr;

        const size_t room = v0_sniffer::frame_limit - s.fill;
        const size_t avail = static_cast<size_t>(end - p);
        const auto *flag = static_cast<const uint8_t *>(memchr(p, HDLC_FLAG, std::min(avail, room + 1)));
        if (!flag) {
            if (avail <= room) {
                // The frame goes on in the next payload.
                memcpy(s.frame + s.fill, p, avail);
                s.fill += avail;
                return nullptr;
            }
            // Too long to be the packet we look for.
            p += room;
            s.fill = 0;
            continue;
        }
        const size_t take = static_cast<size_t>(flag - p);
        memcpy(s.frame + s.fill, p, take);
        s.fill += take;
        s.frame[s.fill++] = HDLC_FLAG;
        p = flag + 1;

        const int n = hdlc_decode(s.frame, s.decoded, s.fill);
        if (n > 0) {
            if (char *addr = ppp_local_address(s.decoded, static_cast<size_t>(n))) {
                s.fill = 0;
                return addr;
            }
        }
        // The closing flag opens the next frame.
        s.fill = 1;
    }
}

extern "C" int ppp_is_control_protocol(const unsigned char *packet, size_t len)
{
    const protocol_field proto = read_protocol({packet, len});
    // 0x8000 and above: network and link control protocols.
    return proto.size == 2 && proto.value >= 0x8000;
}

extern "C" int hdlc_rewrite_as_config_request(const unsigned char *frame, size_t len, unsigned char *out)
{
    std::vector<uint8_t> packet(len);
    const int n = hdlc_decode(frame, packet.data(), len);
    // Protocol (2 bytes, control protocols are never compressed) and code.
    if (n < 3 || !ppp_is_control_protocol(packet.data(), static_cast<size_t>(n)))
        return -1;
    packet[2] = CODE_CONFIGURE_REQUEST;
    return hdlc_encode(packet.data(), out, static_cast<size_t>(n));
}
