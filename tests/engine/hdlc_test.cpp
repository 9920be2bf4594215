// HDLC framing and IPCP address sniffing, checked against known answers and
// a bit-by-bit check-sequence reference written apart from the engine's table.

#include "hdlc.h"
#include "hdlc_path.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// The check sequence bit by bit, as the standard defines it.
uint16_t reference_fcs(uint16_t fcs, const bytes &data)
{
    // A reflected CRC-16 with polynomial 0x8408, taken least significant bit first. The caller
    // supplies the starting value, so pieces can be chained.
    for (unsigned char b : data) {
        fcs ^= b;
        for (int i = 0; i < 8; ++i)
            fcs = (fcs & 1) ? (fcs >> 1) ^ 0x8408 : fcs >> 1;
    }
    return fcs;
}

bytes encode(const bytes &packet)
{
    // The 16 spare bytes are filled with 0xEE, so the loop below catches any write past the
    // returned length.
    bytes out(HDLC_ENCODED_MAX(packet.size()) + 16, 0xEE);
    // The result is checked against the HDLC_ENCODED_MAX bound that callers size their buffers
    // with.
    const int n = hdlc_encode(packet.data(), out.data(), packet.size());
    EXPECT_GT(n, 0);
    EXPECT_LE(static_cast<size_t>(n), HDLC_ENCODED_MAX(packet.size()));
    // Nothing written beyond the length returned.
    for (size_t i = static_cast<size_t>(n); i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xEE) << "byte " << i;
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decodes from a buffer of exactly the frame's size, so that AddressSanitizer
// sees any read beyond it. nullopt-like: returns -1 and an empty packet.
int decode(const bytes &frame, bytes &packet)
{
    // An empty frame still gets one byte, so the pointer is valid and any read of it is caught.
    auto exact = std::make_unique<unsigned char[]>(frame.size() ? frame.size() : 1);
    std::copy(frame.begin(), frame.end(), exact.get());
    // A decoded packet is never longer than its frame, so frame.size() is enough room. A negative
    // result leaves the packet empty.
    packet.assign(frame.size(), 0);
    const int n = hdlc_decode(exact.get(), packet.data(), frame.size());
    packet.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return n;
}

// Frames a packet by hand: escapes as the standard says, any header bytes.
bytes frame_by_hand(const bytes &content)
{
    bytes body = content;
    // The transmitted check sequence is the complement of the CRC, sent low byte first.
    const uint16_t fcs = reference_fcs(0xffff, content) ^ 0xffff;
    body.push_back(static_cast<unsigned char>(fcs & 0xff));
    body.push_back(static_cast<unsigned char>(fcs >> 8));
    bytes f{0x7e};
    for (unsigned char b : body) {
        // Every byte below 0x20 is escaped, as well as flag and escape: 0x7d, then the byte XOR
        // 0x20.
        if (b < 0x20 || b == 0x7d || b == 0x7e) {
            f.push_back(0x7d);
            f.push_back(b ^ 0x20);
        } else {
            f.push_back(b);
        }
    }
    f.push_back(0x7e);
    return f;
}

bytes with_header(const bytes &packet)
{
    bytes c{0xff, 0x03};
    c.insert(c.end(), packet.begin(), packet.end());
    return c;
}

TEST(HdlcFcs, ReferenceMatchesStandardCheckValues)
{
    // CRC-16/X-25 check value of "123456789", and the state after FF 03.
    const bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(reference_fcs(0xffff, digits) ^ 0xffff, 0x906e);
    EXPECT_EQ(reference_fcs(0xffff, {0xff, 0x03}), 0x3de3);
}

TEST(HdlcEncode, KnownAnswers)
{
    struct Case {
        bytes packet;
        bytes frame;
    } cases[] = {
        // Empty packet: check sequence 0xC21C, its low byte 0x1C escaped.
        {{}, {0x7e, 0xff, 0x7d, 0x23, 0x7d, 0x3c, 0xc2, 0x7e}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encode(c.packet), c.frame);
    // Ties frame_by_hand to the known answer above, so the later tests that compare against it
    // rest on a checked reference.
    EXPECT_EQ(encode({}), frame_by_hand(with_header({})));
}

TEST(HdlcEncode, EscapesFlagEscapeAndControlCharacters)
{
    // The frame starts 7e ff 7d 23, because the control byte 0x03 is itself escaped. The packet
    // bytes therefore begin at index 4. 0x20, 0x7f and 0xff pass unescaped.
    const bytes frame = encode({0x7e, 0x11, 0x7d, 0x00, 0x1f, 0x20, 0x7f, 0xff});
    const bytes expect_body{0x7d, 0x5e, 0x7d, 0x31, 0x7d, 0x5d, 0x7d, 0x20, 0x7d, 0x3f, 0x20, 0x7f, 0xff};
    ASSERT_GE(frame.size(), 4 + expect_body.size());
    EXPECT_EQ(bytes(frame.begin() + 4, frame.begin() + 4 + static_cast<long>(expect_body.size())), expect_body);
}

TEST(HdlcEncode, MatchesHandFramingForAllByteValues)
{
    bytes all(256);
    // All 256 byte values cover every escape decision at once.
    for (int i = 0; i < 256; ++i)
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    EXPECT_EQ(encode(all), frame_by_hand(with_header(all)));
}

// Packets every byte of which must be escaped, random ones, and sizes around
// the tunnel's limits.
std::vector<bytes> sample_packets()
{
    std::vector<bytes> out;
    std::mt19937 rng(12345);
    for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{64}, size_t{1500}, size_t{4000},
                       size_t{16384}}) {
        bytes p(len);
        for (auto &b : p)
            b = static_cast<unsigned char>(rng());
        out.push_back(p);
        bytes worst(len);
        for (size_t i = 0; i < len; ++i) {
            // Every value here is a flag, an escape or below 0x20, so every byte of these packets
            // doubles.
            static const unsigned char esc[] = {0x7e, 0x7d, 0x00, 0x11, 0x13, 0x1f};
            worst[i] = esc[i % sizeof esc];
        }
        out.push_back(worst);
    }
    return out;
}

TEST(HdlcRoundTrip, DecodeGivesBackThePacket)
{
    for (const bytes &p : sample_packets()) {
        SCOPED_TRACE(p.size());
        const bytes frame = encode(p);
        EXPECT_EQ(frame, frame_by_hand(with_header(p)));
        bytes back;
        // decode returns only the packet, without the FF 03 header or the check sequence.
        ASSERT_EQ(decode(frame, back), static_cast<int>(p.size()));
        EXPECT_EQ(back, p);
    }
}

TEST(HdlcRoundTrip, WorstCasePayloadDoublesInSize)
{
    const bytes p(1000, 0x7e);
    const bytes frame = encode(p);
    // Flag, address, escaped control, 2 bytes per packet byte, FCS, flag.
    EXPECT_GE(frame.size(), 1 + 1 + 2 + 2 * p.size() + 2 + 1);
    // Between the two end flags there is no flag and no byte below 0x20.
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        EXPECT_NE(frame[i], 0x7e) << i;
        EXPECT_FALSE(frame[i] < 0x20) << i;
    }
}

TEST(HdlcDecode, EveryOneByteChangeIsRefused)
{
    const bytes p{0xc0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x12, 0x34, 0x56, 0x78};
    const bytes frame = encode(p);
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        // Changing an escape or the byte after it changes the framing rather than a single content
        // byte, so those positions are skipped. Flips that make a flag or an escape are skipped
        // for the same reason.
        if (frame[i] == 0x7d || frame[i - 1] == 0x7d)
            continue;
        for (unsigned char flip : {0x01, 0x80, 0x40}) {
            bytes bad = frame;
            bad[i] ^= flip;
            if (bad[i] == 0x7e || bad[i] == 0x7d)
                continue;
            bytes out;
            EXPECT_EQ(decode(bad, out), -1) << "byte " << i << " ^ " << int(flip);
        }
    }
}

TEST(HdlcDecode, FrameShapes)
{
    // The packet starts 00 21, a whole protocol field, so only the header and the check sequence
    // are stripped.
    const bytes packet{0x00, 0x21, 0x45, 0x00, 0x00, 0x14};
    const bytes good = encode(packet);
    const bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};

    struct Case {
        const char *what;
        bytes frame;
        int result;
        bytes packet;
    } cases[] = {
        {"leading flags skipped", [&] { bytes f{0x7e, 0x7e, 0x7e}; f.insert(f.end(), good.begin(), good.end()); return f; }(),
         6, packet},
        {"stops at the first closing flag", [&] { bytes f = good; f.insert(f.end(), good.begin() + 1, good.end()); f.insert(f.end(), 5, 0x55); return f; }(),
         6, packet},
        {"no closing flag: ends at the length", bytes(good.begin(), good.end() - 1), 6, packet},
        {"address and control compressed", frame_by_hand(digits), 9, digits},
        {"address without control kept", frame_by_hand({0xff, 0x21, 0x45}), 3, {0xff, 0x21, 0x45}},
        {"control without address kept", frame_by_hand({0x21, 0x03, 0x45}), 3, {0x21, 0x03, 0x45}},
        {"cut inside the packet", bytes(good.begin(), good.begin() + 7), -1, {}},
        {"cut after an escape", bytes{0x7e, 0xff, 0x7d}, -1, {}},
        {"escape before the closing flag", [&] { bytes f(good.begin(), good.end() - 1); f.push_back(0x7d); f.push_back(0x7e); return f; }(),
         6, packet},
        {"empty", {}, -1, {}},
        {"flags only", {0x7e, 0x7e}, -1, {}},
        {"one byte", {0x7e, 0x41, 0x7e}, -1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bytes out;
        EXPECT_EQ(decode(c.frame, out), c.result);
        EXPECT_EQ(out, c.packet);
    }
}

class HdlcLog : public ::testing::Test {
protected:
    // set_loglevel is global, so each test restores the level it found.
    void SetUp() override { saved = get_current_loglevel(); }
    void TearDown() override { set_loglevel(saved); }

    std::string decode_bad_frame_and_capture()
    {
        frame = encode({0x80, 0x21, 0x01, 0x01, 0x00, 0x04, 0x11, 0x22, 0x33});
        // Index 5 is the protocol's 0x21, which becomes 0x20, as the dump below shows. The check
        // sequence then no longer matches.
        frame[5] ^= 0x01;
        ::testing::internal::CaptureStderr();
        bytes out;
        EXPECT_EQ(decode(frame, out), -1);
        return ::testing::internal::GetCapturedStderr();
    }
    int saved = 1;
    bytes frame;
};

TEST_F(HdlcLog, BadFrameIsDumpedAtDebugLevelOnly)
{
    set_loglevel(1);
    // At level 1 the bad frame is refused silently.
    EXPECT_EQ(decode_bad_frame_and_capture(), "");

    set_loglevel(8);
    const std::string log = decode_bad_frame_and_capture();
    EXPECT_NE(log.find("hdlc frame with bad fcs"), std::string::npos) << log;
    // The dump label carries the frame's length in bytes.
    EXPECT_NE(log.find("bad frame dump_frame[" + std::to_string(frame.size()) + "]"), std::string::npos) << log;
    // The frame in hexadecimal, eight bytes a line.
    EXPECT_NE(log.find("7e ff 7d 23 80 20 7d 21"), std::string::npos) << log;
}

// An IPCP Configure-Ack giving us 10.1.2.3, built as pppd's peer sends it:
// protocol, code, id, length, option 3 (IP-Address) with its length.
bytes ipcp(unsigned char code, bytes options = {0x03, 0x06, 10, 1, 2, 3})
{
    // The length field counts code, id, length and options: 4 + 6 = 10 for the default, 12 bytes
    // with the protocol.
    const size_t len = 4 + options.size();
    bytes p{0x80, 0x21, code, 0x07, static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    p.insert(p.end(), options.begin(), options.end());
    return p;
}

std::string sniff(const bytes &packet)
{
    // Both results are heap strings released with free, and a null result is shown as "(null)".
    // Every case must give the same answer from both functions.
    std::unique_ptr<char, decltype(&free)> text{ppp_local_address(packet.data(), packet.size()), free};
    std::unique_ptr<char, decltype(&free)> v1{ppp_local_address_v1(packet.data(), packet.size()), free};
    const std::string result = text ? text.get() : "(null)";
    EXPECT_EQ(result, v1 ? v1.get() : "(null)") << "version 1 payload";
    return result;
}

TEST(PppLocalAddress, Packets)
{
    const bytes ack = ipcp(2);
    struct Case {
        const char *what;
        bytes packet;
        const char *result;
    } cases[] = {
        {"configure-ack", ack, "10.1.2.3"},
        {"with name servers after the address", ipcp(2, {0x03, 0x06, 192, 168, 77, 254, 0x81, 0x06, 8, 8, 8, 8}),
         "192.168.77.254"},
        {"configure-request", ipcp(1), "(null)"},
        {"configure-nak", ipcp(3), "(null)"},
        {"address not the first option", ipcp(2, {0x81, 0x06, 8, 8, 8, 8, 0x03, 0x06, 10, 1, 2, 3}), "(null)"},
        {"LCP configure-ack", [&] { bytes p = ack; p[0] = 0xc0; return p; }(), "(null)"},
        {"one byte short", bytes(ack.begin(), ack.end() - 1), "(null)"},
        {"ten bytes", bytes(ack.begin(), ack.begin() + 10), "(null)"},
        {"empty", {}, "(null)"},
        // A compressed (odd) protocol byte is never IPCP.
        {"compressed protocol", bytes(ack.begin() + 1, ack.end()), "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sniff(c.packet), c.result);
    }
}

class PppLocalAddressV0 : public ::testing::Test {
protected:
    // ppp_local_address_v0 keeps state between calls, so every test starts and ends with a reset.
    void SetUp() override { ppp_local_address_v0_reset(); }
    void TearDown() override { ppp_local_address_v0_reset(); }

    std::string feed(const bytes &payload)
    {
        // The payload is raw framed bytes, not a packet, and a frame may span calls.
        std::unique_ptr<char, decltype(&free)> text{ppp_local_address_v0(payload.data(), payload.size()), free};
        return text ? text.get() : "(null)";
    }
};

bytes concat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(PppLocalAddressV0, AckAmongOtherFrames)
{
    const bytes ip = encode({0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 0x7e, 0x7d, 0x11});
    const bytes req = encode(ipcp(1));
    const bytes ack = encode(ipcp(2));
    // Other frames alone, even a request carrying an address, give no answer.
    EXPECT_EQ(feed(concat({ip, req})), "(null)");
    EXPECT_EQ(feed(concat({ip, req, ack, ip})), "10.1.2.3");
}

TEST_F(PppLocalAddressV0, FramesSharingOneFlag)
{
    const bytes req = encode(ipcp(1));
    const bytes ack = encode(ipcp(2));
    // pppd's habit: one flag closes a frame and opens the next.
    EXPECT_EQ(feed(concat({req, bytes(ack.begin() + 1, ack.end())})), "10.1.2.3");
}

TEST_F(PppLocalAddressV0, AckSplitAtEveryPointIsFoundWithSecondPayload)
{
    const bytes stream = concat({encode(ipcp(1)), encode(ipcp(2))});
    const size_t ack_start = encode(ipcp(1)).size();
    // Every cut falls after the Ack's opening flag, so the first piece never completes the Ack.
    // Each cut resets, since state carries between calls.
    for (size_t cut = ack_start + 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        ppp_local_address_v0_reset();
        EXPECT_EQ(feed(bytes(stream.begin(), stream.begin() + static_cast<long>(cut))), "(null)");
        EXPECT_EQ(feed(bytes(stream.begin() + static_cast<long>(cut), stream.end())), "10.1.2.3");
    }
}

TEST_F(PppLocalAddressV0, AckSplitIntoSingleBytes)
{
    const bytes ack = encode(ipcp(2));
    std::string last;
    // Only the call after the closing flag is checked; earlier calls may return anything.
    for (unsigned char b : ack)
        last = feed({b});
    EXPECT_EQ(last, "10.1.2.3");
}

TEST_F(PppLocalAddressV0, OverlongFrameIsDroppedAndNextOneFound)
{
    bytes big(600);
    // The values 0x30 to 0x6f need no escape, so the frame is about 600 bytes long.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(0x30 + i % 64);
    const bytes ack = encode(ipcp(2));
    EXPECT_EQ(feed(concat({encode(big), ack})), "10.1.2.3");
    // The same with the long frame split between payloads.
    ppp_local_address_v0_reset();
    const bytes long_frame = encode(big);
    // Two hundred bytes of the long frame leave it open; the rest, then the Ack, must still be
    // found.
    EXPECT_EQ(feed(bytes(long_frame.begin(), long_frame.begin() + 200)), "(null)");
    EXPECT_EQ(feed(concat({bytes(long_frame.begin() + 200, long_frame.end()), ack})), "10.1.2.3");
}

TEST_F(PppLocalAddressV0, NoFlagNoFrame)
{
    const bytes ack = encode(ipcp(2));
    // Without its opening flag the frame is not seen; the next one is.
    EXPECT_EQ(feed(bytes(ack.begin() + 1, ack.end() - 1)), "(null)");
    ppp_local_address_v0_reset();
    // Bytes with no flag before them are ignored. A full Ack after them is still found.
    EXPECT_EQ(feed({0x01, 0x02}), "(null)");
    EXPECT_EQ(feed(ack), "10.1.2.3");
}

TEST(PppControl, ProtocolClasses)
{
    struct Case {
        bytes packet;
        int control;
    } cases[] = {
        {{0xc0, 0x21, 0x09}, 1},  // LCP
        {{0x80, 0x21, 0x01}, 1},  // IPCP
        {{0x80, 0x57, 0x01}, 1},  // IPv6CP
        {{0xc2, 0x23, 0x01}, 1},  // CHAP
        {{0x00, 0x21, 0x45}, 0},  // IPv4
        {{0x00, 0x57, 0x60}, 0},  // IPv6
        {{0x21, 0x45}, 0},        // IPv4, compressed protocol
        {{0x80}, 0},
        {{}, 0},
    };
    // Only whole, even protocol fields of known control classes count. The single byte 0x80, the
    // empty packet and the compressed 0x21 give 0.
    for (const auto &c : cases)
        EXPECT_EQ(ppp_is_control_protocol(c.packet.data(), c.packet.size()), c.control);
}

TEST(PppControl, RepeatedControlFrameBecomesConfigureRequest)
{
    // An LCP Configure-Ack (code 2): the rewrite must yield code 1 with the same id and options.
    const bytes lcp_ack{0xc0, 0x21, 0x02, 0x05, 0x00, 0x08, 0x05, 0x06};
    const bytes frame = encode(lcp_ack);
    bytes out(HDLC_ENCODED_MAX(frame.size()));
    const int n = hdlc_rewrite_as_config_request(frame.data(), frame.size(), out.data());
    ASSERT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    bytes request = lcp_ack;
    request[2] = 0x01;
    // The comparison with a fresh encoding shows the check sequence is recomputed for the new
    // code.
    EXPECT_EQ(out, encode(request));
}

TEST(PppControl, IpDataAndBadFramesAreNeverRewritten)
{
    const bytes ipv4{0x00, 0x21, 0x45, 0x00, 0x00, 0x14, 0x00, 0x00};
    const bytes compressed{0x21, 0x45, 0x00, 0x00, 0x14, 0x00, 0x00};
    bytes bad = encode({0xc0, 0x21, 0x02, 0x05, 0x00, 0x04});
    bad[5] ^= 0x01;
    // IP data, compressed IP, a frame whose check sequence fails, and a packet with only a
    // protocol field all give -1.
    for (const bytes &frame : {encode(ipv4), encode(compressed), bad, encode({0xc0, 0x21})}) {
        bytes out(HDLC_ENCODED_MAX(frame.size()));
        EXPECT_EQ(hdlc_rewrite_as_config_request(frame.data(), frame.size(), out.data()), -1);
    }
}


// The portable and the vector loops (where the processor has the latter)
// against the same references, at every length around their block sizes and
// with escapes wherever a block may begin or end.
class HdlcPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        // Skipped where the vector loop is missing. Otherwise the value use_vector_path returns is
        // kept and handed back in TearDown.
        if (GetParam() && !hvc::hdlc::vector_path_available())
            GTEST_SKIP() << "no vector path on this processor";
        saved = hvc::hdlc::use_vector_path(GetParam());
    }
    void TearDown() override { hvc::hdlc::use_vector_path(saved); }

    bool saved = false;
    std::mt19937 rng{4242};
};

// The decoder as the framing standard describes it, one byte at a time.
int reference_decode(const bytes &frame, bytes &packet)
{
    size_t i = 0;
    // Leading flags are skipped. Content then runs to the next flag or the end.
    while (i < frame.size() && frame[i] == 0x7e)
        ++i;
    bytes content;
    while (i < frame.size() && frame[i] != 0x7e) {
        unsigned char b = frame[i++];
        if (b == 0x7d) {
            // An escape at the end or before a flag ends the content, and the escape itself is
            // dropped.
            if (i == frame.size() || frame[i] == 0x7e)
                break;
            b = frame[i++] ^ 0x20;
        }
        content.push_back(b);
    }
    packet.clear();
    // The header is stripped only when both bytes are FF 03, but the CRC still covers it.
    const size_t head = content.size() >= 2 && content[0] == 0xff && content[1] == 0x03 ? 2 : 0;
    // Over content plus its check sequence, a correct frame leaves the fixed residue 0xf0b8. Fewer
    // than two bytes after the header is refused.
    if (content.size() < head + 2 || reference_fcs(0xffff, content) != 0xf0b8)
        return -1;
    packet.assign(content.begin() + static_cast<long>(head), content.end() - 2);
    return static_cast<int>(packet.size());
}

TEST_P(HdlcPaths, EncodeMatchesHandFramingAtEveryLength)
{
    std::vector<size_t> lengths;
    // Every length from 0 to 80, then a few larger sizes.
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t n : {size_t{575}, size_t{576}, size_t{1399}, size_t{1400}, size_t{4095}})
        lengths.push_back(n);
    static const unsigned char escaped[] = {0x7e, 0x7d, 0x00, 0x11, 0x1f};
    for (size_t len : lengths) {
        // Random; every byte escaped; escapes at one in two; an escape
        // in every sixteenth byte, shifted so that it lands on each block edge.
        for (int kind = 0; kind < 4 + 16; ++kind) {
            bytes p(len);
            for (size_t i = 0; i < len; ++i) {
                const unsigned char any = static_cast<unsigned char>(rng());
                const unsigned char esc = escaped[rng() % sizeof escaped];
                p[i] = kind == 0 ? any
                     : kind == 1 ? esc
                     : kind == 2 ? (rng() & 1 ? esc : any | 0x80)
                     : kind == 3 ? (i % 3 == 0 ? esc : 0x41)
                                 : (i % 16 == static_cast<size_t>(kind - 4) ? esc : 0x41);
            }
            SCOPED_TRACE("length " + std::to_string(len) + " kind " + std::to_string(kind));
            const bytes frame = encode(p);
            ASSERT_EQ(frame, frame_by_hand(with_header(p)));
            bytes back;
            ASSERT_EQ(decode(frame, back), static_cast<int>(len));
            ASSERT_EQ(back, p);
        }
    }
}

TEST_P(HdlcPaths, DecodeMatchesReferenceOnOddlyEscapedFrames)
{
    // Frames a peer may legally send though no encoder here would: bytes
    // escaped that need no escape, 0x5D sent as 7D 7D, flags missing; and
    // frames that break off inside an escape or carry a wrong sequence.
    for (int round = 0; round < 3000; ++round) {
        const size_t len = round < 2000 ? rng() % 80 : rng() % 700;
        bytes content(len);
        for (auto &b : content) {
            // Three values in eight are 0x7d, 0x7e or 0x5d, which pushes escapes and double
            // escapes into most frames.
            const unsigned r = rng() % 8;
            b = r == 0 ? 0x7d : r == 1 ? 0x7e : r == 2 ? 0x5d : static_cast<unsigned char>(rng());
        }
        // About half the frames get an FF 03 header, so both header cases are covered.
        if (rng() % 2 && len >= 2) {
            content[0] = 0xff;
            content[1] = 0x03;
        }
        const uint16_t fcs = reference_fcs(0xffff, content) ^ 0xffff;
        content.push_back(static_cast<unsigned char>(fcs & 0xff));
        content.push_back(static_cast<unsigned char>(fcs >> 8));

        // Zero to two leading flags.
        bytes frame(rng() % 3, 0x7e);
        for (unsigned char b : content) {
            const bool must = b == 0x7d || b == 0x7e;
            // Escaping 0x5e would send 0x7e, a flag, so it is never escaped. 0x7d and 0x7e always
            // are, and any other byte is escaped one time in four.
            const bool can = (b ^ 0x20) != 0x7e;
            if (must || (can && rng() % 4 == 0)) {
                frame.push_back(0x7d);
                frame.push_back(b ^ 0x20);
            } else {
                frame.push_back(b);
            }
        }
        switch (rng() % 8) {
        case 0:  // no closing flag
            break;
        case 1:  // cut short, maybe inside an escape
            // Removing 1 to 3 bytes can end the frame inside an escape or before its check
            // sequence.
            frame.resize(frame.size() - std::min(frame.size(), size_t{1} + rng() % 3));
            break;
        case 2:  // a wrong byte
            if (frame.size() > 4)
                frame[2 + rng() % (frame.size() - 3)] ^= 0x04;
            frame.push_back(0x7e);
            break;
        default:
            frame.push_back(0x7e);
            // A closing flag followed by 0 to 19 bytes that belong to no frame and must be
            // ignored.
            frame.insert(frame.end(), rng() % 20, 0x41);
        }
        bytes expect;
        // The reference decides both the result and the packet, and the engine must match it
        // exactly.
        const int want = reference_decode(frame, expect);
        bytes got;
        ASSERT_EQ(decode(frame, got), want) << "round " << round;
        ASSERT_EQ(got, expect) << "round " << round;
    }
}

// Names the two runs "portable" and "vector".
INSTANTIATE_TEST_SUITE_P(Loops, HdlcPaths, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "vector" : "portable"; });

} // namespace
