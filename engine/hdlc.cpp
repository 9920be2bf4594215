// PPP in HDLC-like framing: encoder, decoder and the IPCP address sniffers.
//
// Both directions run once per tunnel packet, beside the TLS cipher, and
// must not cost more than it. The portable path is the plain one: the check
// sequence one table lookup per byte, the escape test one bit test. On x86-64
// processors with SSSE3 and PCLMULQDQ (every one of the last fifteen years)
// the check sequence is folded sixteen bytes at a time with carry-less
// multiplication, and escaping and unescaping move eight or sixteen bytes per
// step through shuffle tables; results are identical, the tests compare the
// two against the same references.

#include "hdlc.h"
#include "hdlc_path.h"

#include "log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define HDLC_VECTOR_PATH 1
#endif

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

constexpr uint16_t fcs_step(uint16_t fcs, uint8_t b)
{
    return static_cast<uint16_t>((fcs >> 8) ^ fcs_table[(fcs ^ b) & 0xff]);
}

constexpr uint16_t fcs_bytewise(uint16_t fcs, std::span<const uint8_t> data)
{
    for (uint8_t b : data)
        fcs = fcs_step(fcs, b);
    return fcs;
}

// The state after address and control: the encoder starts here because the
// packet it is given holds neither.
constexpr uint8_t addr_ctrl[] = {ADDRESS, CONTROL};
constexpr uint16_t FCS_AFTER_ADDR_CTRL = fcs_bytewise(PPP_INITFCS, addr_ctrl);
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

// Frame bytes [p, stop) of one frame, which holds no flag, unescaped one at a time.
struct unescaper {
    const uint8_t *p;
    const uint8_t *stop;

    // False at the end of the frame; an escape with nothing behind it ends
    // the frame as well.
    bool next(uint8_t &b)
    {
        if (p >= stop)
            return false;
        b = *p++;
        if (b == HDLC_ESCAPE) {
            if (p >= stop)
                return false;
            b = *p++ ^ HDLC_ESCAPE_BIT;
        }
        return true;
    }
};

#ifdef HDLC_VECTOR_PATH

#define HDLC_VECTOR __attribute__((target("ssse3,pclmul,popcnt")))

bool cpu_has_vector_path()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("popcnt");
}

std::atomic<bool> vector_path{cpu_has_vector_path()};

// Check sequence by folding. The frame is a polynomial over GF(2), first bit
// highest, and the register is its remainder modulo P = x^16 + x^12 + x^5 + 1;
// a remainder may be carried in any wider value congruent to it. Sixteen
// bytes loaded little-endian hold that polynomial bit-reversed, the low half
// standing x^64 above the high half, and a carry-less product of two such
// reversed values comes out one place high (a factor x). So moving a 128-bit
// value `bits` further along multiplies its low half by x^(bits+63) mod P and
// its high half by x^(bits-1) mod P.

// x^n mod P, coefficient of x^d in bit d.
constexpr uint32_t x_pow_mod_p(unsigned n)
{
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x11021;
    }
    return r;
}

// x^n mod P as a reversed 64-bit multiplier: x^d in bit 63 - d.
constexpr uint64_t reversed_multiplier(unsigned n)
{
    const uint32_t k = x_pow_mod_p(n);
    uint64_t v = 0;
    for (unsigned d = 0; d < 16; ++d)
        if ((k >> d) & 1)
            v |= uint64_t{1} << (63 - d);
    return v;
}

struct fold_step {
    uint64_t low, high;
};

constexpr fold_step fold_by(unsigned bits)
{
    return {reversed_multiplier(bits + 63), reversed_multiplier(bits - 1)};
}

constexpr fold_step fold_128 = fold_by(128), fold_256 = fold_by(256), fold_384 = fold_by(384),
                     fold_512 = fold_by(512);

// The register (from zero) over one 16-byte block: byte k adds the table
// value of that byte followed by 15 - k zero bytes.
constexpr std::array<std::array<uint16_t, 256>, 16> make_block_tables()
{
    std::array<std::array<uint16_t, 256>, 16> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t v = fcs_table[b];
        for (int k = 15; k >= 0; --k) {
            t[static_cast<size_t>(k)][b] = v;
            v = fcs_step(v, 0);
        }
    }
    return t;
}

constexpr auto block_tables = make_block_tables();

HDLC_VECTOR inline __m128i load16(const uint8_t *p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

HDLC_VECTOR inline __m128i fold(__m128i x, fold_step k)
{
    const __m128i m = _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
    return _mm_xor_si128(_mm_clmulepi64_si128(x, m, 0x00), _mm_clmulepi64_si128(x, m, 0x11));
}

// n >= 2.
HDLC_VECTOR uint16_t fcs_folded(uint16_t fcs, const uint8_t *p, size_t n)
{
    // The short block goes first, zero-filled in front (leading zeros leave
    // a register from zero unchanged), with the start register added into
    // its first two message bytes; then every later block is whole. A lone
    // first byte would push the register's second byte into the next block,
    // so it goes through the table.
    if (n % 16 == 1) {
        fcs = fcs_step(fcs, *p++);
        --n;
    }
    const size_t first = n % 16 ? n % 16 : 16;
    alignas(16) uint8_t block[16] = {};
    memcpy(block + 16 - first, p, first);
    block[16 - first] ^= static_cast<uint8_t>(fcs);
    block[17 - first] ^= static_cast<uint8_t>(fcs >> 8);
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(block));
    p += first;
    n -= first;

    if (n >= 64) {
        // Four chains side by side hide the multiplier's latency.
        __m128i x1 = load16(p), x2 = load16(p + 16), x3 = load16(p + 32);
        p += 48;
        n -= 48;
        for (; n >= 64; p += 64, n -= 64) {
            x = _mm_xor_si128(fold(x, fold_512), load16(p));
            x1 = _mm_xor_si128(fold(x1, fold_512), load16(p + 16));
            x2 = _mm_xor_si128(fold(x2, fold_512), load16(p + 32));
            x3 = _mm_xor_si128(fold(x3, fold_512), load16(p + 48));
        }
        x = _mm_xor_si128(_mm_xor_si128(fold(x, fold_384), fold(x1, fold_256)),
                          _mm_xor_si128(fold(x2, fold_128), x3));
    }
    for (; n >= 16; p += 16, n -= 16)
        x = _mm_xor_si128(fold(x, fold_128), load16(p));

    _mm_store_si128(reinterpret_cast<__m128i *>(block), x);
    uint16_t r = 0;
    for (size_t k = 0; k < 16; ++k)
        r ^= block_tables[k][block[k]];
    return r;
}

// Escaping eight bytes at a time: for each mask of the bytes that need an
// escape, where each output byte comes from, and where an escape goes.
struct expansion {
    uint8_t source[16];   // 0x80: nothing
    uint8_t escapes[16];  // 0xff where HDLC_ESCAPE goes
};

constexpr std::array<expansion, 256> make_expansions()
{
    std::array<expansion, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        expansion &e = t[mask];
        unsigned j = 0;
        for (uint8_t i = 0; i < 8; ++i) {
            if ((mask >> i) & 1) {
                e.source[j] = i;
                e.escapes[j++] = 0xff;
            }
            e.source[j++] = i;
        }
        for (; j < 16; ++j)
            e.source[j] = 0x80;
    }
    return t;
}

constexpr auto expansions = make_expansions();

// Unescaping: for each mask of escape bytes among eight, where each kept
// byte comes from.
constexpr std::array<std::array<uint8_t, 8>, 256> make_compactions()
{
    std::array<std::array<uint8_t, 8>, 256> t{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned j = 0;
        for (uint8_t i = 0; i < 8; ++i)
            if (!((mask >> i) & 1))
                t[mask][j++] = i;
        for (; j < 8; ++j)
            t[mask][j] = 0x80;
    }
    return t;
}

constexpr auto compactions = make_compactions();

// Byte lanes that need an escape: control characters, the escape, the flag.
HDLC_VECTOR inline __m128i escape_lanes(__m128i x)
{
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x);
    const __m128i escape = _mm_cmpeq_epi8(x, _mm_set1_epi8(HDLC_ESCAPE));
    const __m128i flag = _mm_cmpeq_epi8(x, _mm_set1_epi8(HDLC_FLAG));
    return _mm_or_si128(control, _mm_or_si128(escape, flag));
}

// The low eight bytes of y, already flipped where marked, each marked one
// behind an escape. Stores sixteen bytes; returns the end of those that count.
HDLC_VECTOR inline uint8_t *expand8(__m128i y, unsigned mask, uint8_t *o)
{
    const expansion &e = expansions[mask];
    const __m128i escapes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(e.escapes));
    __m128i z = _mm_shuffle_epi8(y, _mm_loadu_si128(reinterpret_cast<const __m128i *>(e.source)));
    z = _mm_or_si128(_mm_andnot_si128(escapes, z), _mm_and_si128(escapes, _mm_set1_epi8(HDLC_ESCAPE)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(o), z);
    return o + 8 + _mm_popcnt_u32(mask);
}

// Sixteen bytes escaped; up to eight bytes past the returned end are scratch.
HDLC_VECTOR inline uint8_t *escape16(const uint8_t *in, uint8_t *o)
{
    const __m128i x = load16(in);
    const __m128i lanes = escape_lanes(x);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(lanes));
    const __m128i y = _mm_xor_si128(x, _mm_and_si128(lanes, _mm_set1_epi8(HDLC_ESCAPE_BIT)));
    o = expand8(y, mask & 0xff, o);
    return expand8(_mm_srli_si128(y, 8), mask >> 8, o);
}

HDLC_VECTOR uint8_t *escape_vector(const uint8_t *in, size_t len, uint8_t *o)
{
    // A block's scratch bytes are overwritten by what the next sixteen bytes
    // give (never fewer than eight). The last ones go through a padded copy,
    // so that nothing is written beyond the frame.
    size_t i = 0;
    for (; len - i >= 24; i += 16)
        o = escape16(in + i, o);
    const size_t rest = len - i;
    const size_t blocks = rest > 16 ? 2 : 1;
    uint8_t padded[32];
    memset(padded, ' ', sizeof padded);  // one output byte each
    memcpy(padded, in + i, rest);
    uint8_t expanded[2 * sizeof padded + 8];
    uint8_t *e = escape16(padded, expanded);
    if (blocks == 2)
        e = escape16(padded + 16, e);
    const size_t n = static_cast<size_t>(e - expanded) - (16 * blocks - rest);
    memcpy(o, expanded, n);
    return o + n;
}

// Unescapes whole sixteen-byte blocks. Stops before an escaped escape byte
// (7D 7D), which the byte loop is left to take. Writes no further ahead
// than it has read.
HDLC_VECTOR void unescape_vector(unescaper &in, uint8_t *&o)
{
    const __m128i escape = _mm_set1_epi8(HDLC_ESCAPE);
    const __m128i flip = _mm_set1_epi8(HDLC_ESCAPE_BIT);
    const uint8_t *p = in.p;
    // An escape in a block's last byte is dropped with that block and the
    // byte it escapes flipped with the next, so that every block is read
    // sixteen bytes on from the last whatever it held.
    unsigned carry = 0;
    for (; in.stop - p >= 16; p += 16) {
        const __m128i x = load16(p);
        const __m128i marks = _mm_cmpeq_epi8(x, escape);
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
        if (mask & ((mask << 1) | carry))
            break;
        const __m128i follows = _mm_or_si128(_mm_slli_si128(marks, 1), _mm_cvtsi32_si128(static_cast<int>(carry * 0xff)));
        const __m128i y = _mm_xor_si128(x, _mm_and_si128(follows, flip));
        const __m128i low = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(compactions[mask & 0xff].data()));
        const __m128i high = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(compactions[mask >> 8].data()));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(y, low));
        o += 8 - _mm_popcnt_u32(mask & 0xff);
        _mm_storel_epi64(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(_mm_srli_si128(y, 8), high));
        o += 8 - _mm_popcnt_u32(mask >> 8);
        carry = mask >> 15;
    }
    // A dropped trailing escape is left for whoever goes on.
    in.p = p - carry;
}

#endif // HDLC_VECTOR_PATH

uint16_t fcs_update(uint16_t fcs, std::span<const uint8_t> data)
{
#ifdef HDLC_VECTOR_PATH
    if (data.size() >= 16 && vector_path.load(std::memory_order_relaxed))
        return fcs_folded(fcs, data.data(), data.size());
#endif
    return fcs_bytewise(fcs, data);
}

uint8_t *escape(std::span<const uint8_t> data, uint8_t *o)
{
#ifdef HDLC_VECTOR_PATH
    if (!data.empty() && vector_path.load(std::memory_order_relaxed))
        return escape_vector(data.data(), data.size(), o);
#endif
    for (uint8_t b : data)
        o = put_escaped(o, b);
    return o;
}

uint8_t *unescape(unescaper &in, uint8_t *o)
{
#ifdef HDLC_VECTOR_PATH
    if (vector_path.load(std::memory_order_relaxed)) {
        for (;;) {
            unescape_vector(in, o);
            if (in.stop - in.p < 16)
                break;
            // An escaped escape: this block byte by byte.
            const uint8_t *const block_end = in.p + 16;
            for (uint8_t b; in.p < block_end && in.next(b);)
                *o++ = b;
        }
    }
#endif
    for (uint8_t b; in.next(b);)
        *o++ = b;
    return o;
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

bool hvc::hdlc::vector_path_available()
{
#ifdef HDLC_VECTOR_PATH
    return cpu_has_vector_path();
#else
    return false;
#endif
}

bool hvc::hdlc::use_vector_path(bool on)
{
#ifdef HDLC_VECTOR_PATH
    return vector_path.exchange(on && cpu_has_vector_path());
#else
    (void)on;
    return false;
#endif
}

extern "C" int hdlc_encode(const unsigned char *packet, unsigned char *out, size_t len)
{
    if (len > (INT_MAX - 9) / 2)
        return -1;
    const std::span<const uint8_t> pkt{packet, len};
    uint8_t *o = out;
    *o++ = HDLC_FLAG;
    *o++ = ADDRESS;
    o = put_escaped(o, CONTROL);
    o = escape(pkt, o);
    const uint16_t fcs = fcs_update(FCS_AFTER_ADDR_CTRL, pkt) ^ 0xffff;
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
    unescaper in{p, stop};

    // Address and control are dropped only as the pair FF 03; a frame sent
    // with them compressed keeps every byte.
    uint8_t head[2];
    size_t nhead = 0;
    while (nhead < 2 && in.next(head[nhead]))
        ++nhead;
    size_t n = 0;
    uint16_t fcs = PPP_INITFCS;
    if (nhead == 2 && head[0] == ADDRESS && head[1] == CONTROL) {
        fcs = FCS_AFTER_ADDR_CTRL;
    } else {
        for (size_t k = 0; k < nhead; ++k)
            out[n++] = head[k];
    }
    n = static_cast<size_t>(unescape(in, out + n) - out);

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
