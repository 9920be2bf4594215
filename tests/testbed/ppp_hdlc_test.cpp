// The test peer's async-HDLC framing against the known answers of RFC 1662.
#include "hdlc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace {

using ppp::Bytes;

// The Deframer keeps its state between calls, so a frame split over several calls comes out whole
// once its end arrives.
std::vector<Bytes> deframe(ppp::Deframer &d, std::span<const std::uint8_t> bytes)
{
    std::vector<Bytes> out;
    d.feed(bytes, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
    return out;
}

TEST(PppHdlc, FcsOfCheckedFrameLeavesTheGoodValue)
{
    // RFC 1662 C.2: appending the complemented FCS, low byte first, gives the residue.
    const Bytes data = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    // The FCS is sent complemented; the residue check below relies on that.
    const std::uint16_t fcs = ppp::fcs16(ppp::fcs16_init, data) ^ 0xFFFF;
    Bytes all = data;
    all.push_back(static_cast<std::uint8_t>(fcs));
    all.push_back(static_cast<std::uint8_t>(fcs >> 8));
    EXPECT_EQ(ppp::fcs16(ppp::fcs16_init, all), ppp::fcs16_good);
    // The state after FF 03 is 0x3DE3.
    const Bytes ac = {0xFF, 0x03};
    EXPECT_EQ(ppp::fcs16(ppp::fcs16_init, ac), 0x3DE3);
}

// The FCS bit by bit, as RFC 1662 defines it: no table to share a mistake with.
std::uint16_t fcs_bitwise(std::uint16_t fcs, std::span<const std::uint8_t> data)
{
    // 0x8408 is the bit-reversed CRC-CCITT polynomial, so each step shifts right and takes the
    // bytes least significant bit first.
    for (std::uint8_t c : data) {
        fcs ^= c;
        for (int k = 0; k < 8; ++k)
            fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<std::uint16_t>(fcs >> 1);
    }
    return fcs;
}

// Random bytes with flags, escapes and control characters sprinkled in, so
// that eight-byte words both with and without them come at every offset.
Bytes awkward_bytes(std::mt19937 &rng, std::size_t n)
{
    // Each byte has a one-in-sixteen chance of being a flag, of being an escape and of being a
    // control character below 0x20; otherwise it is any random byte.
    Bytes b(n);
    for (auto &c : b) {
        const unsigned r = rng() % 16;
        c = r == 0 ? 0x7E : r == 1 ? 0x7D : r == 2 ? static_cast<std::uint8_t>(rng() % 0x20) : static_cast<std::uint8_t>(rng());
    }
    return b;
}

TEST(PppHdlc, WordAtATimeLoopsAgreeWithByteAtATimeAtEveryLengthAndOffset)
{
    // A fixed seed makes every failure reproducible.
    std::mt19937 rng(1662);
    for (std::size_t len = 0; len < 80; ++len) {
        for (std::size_t off = 0; off < 8; ++off) {
            // The first off bytes only shift where the span starts, so the word-at-a-time paths
            // start at every alignment.
            const Bytes data = awkward_bytes(rng, off + len);
            const auto s = std::span<const std::uint8_t>(data).subspan(off);
            // A starting value other than fcs16_init checks that the given one is honored.
            EXPECT_EQ(ppp::fcs16(0x1234, s), fcs_bitwise(0x1234, s)) << len << "@" << off;

            // want is the first flag or escape at or after off, or the data's size if there is
            // none.
            std::size_t want = off;
            while (want < data.size() && data[want] != 0x7E && data[want] != 0x7D)
                ++want;
            EXPECT_EQ(ppp::next_flag_or_escape(data.data(), off, data.size()), want) << len << "@" << off;

            // The encoder against a byte loop for each kind of map.
            for (std::uint32_t accm : {ppp::accm_all, 0u, 0x000A0001u}) {
                Bytes packet = {0x00, 0x21};
                packet.insert(packet.end(), s.begin(), s.end());
                Bytes got;
                ppp::hdlc_encode(packet, accm, got);
                Bytes body = {0xFF, 0x03};
                body.insert(body.end(), packet.begin(), packet.end());
                // The expected frame is built independently: FF 03 in front, the bitwise FCS
                // complemented and sent low byte first, then every flag, escape and mapped control
                // character replaced by 7D and the byte XOR 0x20.
                const std::uint16_t fcs = fcs_bitwise(0xFFFF, body) ^ 0xFFFF;
                body.push_back(static_cast<std::uint8_t>(fcs));
                body.push_back(static_cast<std::uint8_t>(fcs >> 8));
                // hdlc_encode appends to its output; got started empty, so it holds exactly one
                // frame.
                Bytes want_frame = {0x7E};
                for (std::uint8_t c : body) {
                    if (c == 0x7E || c == 0x7D || (c < 0x20 && ((accm >> c) & 1))) {
                        want_frame.push_back(0x7D);
                        want_frame.push_back(static_cast<std::uint8_t>(c ^ 0x20));
                    } else {
                        want_frame.push_back(c);
                    }
                }
                want_frame.push_back(0x7E);
                ASSERT_EQ(got, want_frame) << len << "@" << off << " map " << accm;
            }
        }
    }
}

struct EncodeCase {
    const char *name;
    Bytes packet; // protocol field first
    std::uint32_t accm;
    Bytes frame;  // worked out by hand from RFC 1662 (bitwise CRC, not the table)
};

class PppHdlcEncode : public testing::TestWithParam<EncodeCase> {};

TEST_P(PppHdlcEncode, KnownAnswer)
{
    const auto &c = GetParam();
    Bytes out;
    ppp::hdlc_encode(c.packet, c.accm, out);
    EXPECT_EQ(out, c.frame);

    ppp::Deframer d;
    const auto back = deframe(d, out);
    // A frame with an empty packet is well formed but carries nothing to hand on.
    if (c.packet.empty()) {
        EXPECT_TRUE(back.empty()); // nothing inside to hand on
    } else {
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0], c.packet);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PppHdlcEncode,
    testing::Values(
        // The FCS of FF 03 alone is 0xC21C; its low byte 0x1C is a control character.
        EncodeCase{"empty_packet", {}, ppp::accm_all, {0x7E, 0xFF, 0x7D, 0x23, 0x7D, 0x3C, 0xC2, 0x7E}},
        // 0x7E inside goes out as 7D 5E, 0x11 as 7D 31.
        EncodeCase{"flag_and_xon",
                   {0x00, 0x21, 0x7E, 0x11},
                   ppp::accm_all,
                   {0x7E, 0xFF, 0x7D, 0x23, 0x7D, 0x20, 0x21, 0x7D, 0x5E, 0x7D, 0x31, 0x52, 0x25, 0x7E}},
        EncodeCase{"flag_and_xon_empty_map",
                   {0x00, 0x21, 0x7E, 0x11},
                   0,
                   {0x7E, 0xFF, 0x03, 0x00, 0x21, 0x7D, 0x5E, 0x11, 0x52, 0x25, 0x7E}},
        EncodeCase{"lcp_confreq",
                   {0xC0, 0x21, 0x01, 0x01, 0x00, 0x04},
                   ppp::accm_all,
                   {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21, 0x7D, 0x20, 0x7D, 0x24, 0xD1,
                    0xB5, 0x7E}},
        EncodeCase{"ipcp_confack_10_1_2_3",
                   {0x80, 0x21, 0x02, 0x05, 0x00, 0x0A, 0x03, 0x06, 10, 1, 2, 3},
                   ppp::accm_all,
                   {0x7E, 0xFF, 0x7D, 0x23, 0x80, 0x21, 0x7D, 0x22, 0x7D, 0x25, 0x7D, 0x20, 0x7D, 0x2A, 0x7D,
                    0x23, 0x7D, 0x26, 0x7D, 0x2A, 0x7D, 0x21, 0x7D, 0x22, 0x7D, 0x23, 0xC6, 0xE4, 0x7E}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PppHdlc, ProtocolAndInfoFormMatchesWholePacketForm)
{
    const Bytes info = {1, 2, 0x7E, 0x7D, 0x10, 0xFF};
    Bytes whole = {0x80, 0x21};
    whole.insert(whole.end(), info.begin(), info.end());
    Bytes a, b;
    // The form taking a protocol number and the info bytes must give the same frame as the
    // whole-packet form.
    ppp::hdlc_encode(0x8021, info, ppp::accm_all, a);
    ppp::hdlc_encode(whole, ppp::accm_all, b);
    EXPECT_EQ(a, b);
}

TEST(PppHdlc, EscapesFollowTheMap)
{
    const Bytes packet = {0x00, 0x21, 0x7E, 0x11, 0x7D, 0x01, 0x20};
    Bytes all, none;
    ppp::hdlc_encode(packet, ppp::accm_all, all);
    ppp::hdlc_encode(packet, 0, none);
    // Despite its name the lambda only tests whether the sequence appears.
    auto count = [](const Bytes &f, const Bytes &seq) {
        return std::search(f.begin(), f.end(), seq.begin(), seq.end()) != f.end();
    };
    EXPECT_TRUE(count(all, {0x7D, 0x5E}));
    EXPECT_TRUE(count(all, {0x7D, 0x31}));
    // The escape byte itself goes out as 7D 5D.
    EXPECT_TRUE(count(all, {0x7D, 0x5D}));
    EXPECT_TRUE(count(all, {0x7D, 0x21}));
    EXPECT_TRUE(count(all, {0x7D, 0x20})); // the protocol's 0x00
    // With an empty map only flag and escape are escaped.
    EXPECT_TRUE(count(none, {0x7D, 0x5E}));
    EXPECT_TRUE(count(none, {0x7D, 0x5D}));
    // With an empty map address, control and protocol go out as they are.
    EXPECT_TRUE(count(none, {0xFF, 0x03, 0x00, 0x21}));
    // 0x11 goes out raw, followed by the escaped 0x7D.
    EXPECT_TRUE(count(none, {0x11, 0x7D}));
    // No flag between the opening and the closing one.
    for (const Bytes *f : {&all, &none}) {
        EXPECT_EQ(f->front(), 0x7E);
        EXPECT_EQ(f->back(), 0x7E);
        // Exactly two flags: every flag inside the data was escaped.
        EXPECT_EQ(std::count(f->begin(), f->end(), 0x7E), 2);
    }
}

TEST(PppHdlc, RoundTripEveryByteValueAndBothMaps)
{
    Bytes packet = {0x00, 0x21};
    for (int i = 0; i < 256; ++i)
        packet.push_back(static_cast<std::uint8_t>(i));
    // 0x000A0000 sets bits 17 and 19, so of the control characters only 0x11 and 0x13 are escaped.
    for (std::uint32_t accm : {ppp::accm_all, 0u, 0x000A0000u}) {
        Bytes frame;
        ppp::hdlc_encode(packet, accm, frame);
        ppp::Deframer d;
        const auto got = deframe(d, frame);
        ASSERT_EQ(got.size(), 1u) << accm;
        EXPECT_EQ(got[0], packet);
        // A clean round trip leaves the bad-frame counter at zero.
        EXPECT_EQ(d.bad_frames(), 0u);
    }
}

TEST(PppHdlc, FramesSplitAnywhereAndBackToBack)
{
    Bytes stream;
    std::vector<Bytes> packets;
    for (int n = 0; n < 5; ++n) {
        Bytes p = {0x00, 0x21};
        // Packets of growing length, each ending in a flag and an escape byte so escaping falls
        // right before the FCS.
        for (int i = 0; i < 40 * n + 1; ++i)
            p.push_back(static_cast<std::uint8_t>(i * 7 + n));
        p.push_back(0x7E);
        p.push_back(0x7D);
        packets.push_back(p);
        // Each encode appends, so the stream holds the five frames back to back.
        ppp::hdlc_encode(p, ppp::accm_all, stream);
    }
    // From single bytes up to one call for the whole stream; a fresh Deframer for each size shows
    // that the split does not change the result.
    for (std::size_t chunk : {1u, 2u, 3u, 7u, 64u, 100000u}) {
        ppp::Deframer d;
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < stream.size(); i += chunk) {
            const auto part = std::span<const std::uint8_t>(stream).subspan(i, std::min(chunk, stream.size() - i));
            auto more = deframe(d, part);
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(got, packets) << "chunk " << chunk;
        EXPECT_EQ(d.bad_frames(), 0u);
    }
}

TEST(PppHdlc, DamagedFramesAreDroppedAndCounted)
{
    const Bytes packet = {0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 1, 2, 3, 4};
    Bytes good;
    ppp::hdlc_encode(packet, ppp::accm_all, good);

    // Flips the low bit of one byte at a time, skipping both flags.
    for (std::size_t pos = 1; pos + 1 < good.size(); ++pos) {
        if (good[pos] == 0x7D || good[pos - 1] == 0x7D)
            continue; // changing an escape changes the framing, not only the data
        Bytes bad = good;
        bad[pos] ^= 0x01;
        // A flip that produces a flag or escape would change the framing, so those positions are
        // skipped too.
        if (bad[pos] == 0x7E || bad[pos] == 0x7D)
            continue;
        ppp::Deframer d;
        EXPECT_TRUE(deframe(d, bad).empty()) << "byte " << pos;
        // Each damaged frame fails its FCS check: dropped and counted exactly once.
        EXPECT_EQ(d.bad_frames(), 1u);
    }

    // Abort sequence 7D 7E: the frame is dropped, the next one still arrives.
    Bytes aborted = {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x7D, 0x7E};
    aborted.insert(aborted.end(), good.begin(), good.end());
    ppp::Deframer d;
    const auto got = deframe(d, aborted);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], packet);
    // The aborted frame counts as one bad frame.
    EXPECT_EQ(d.bad_frames(), 1u);

    // Runts and oversized frames.
    ppp::Deframer small(32);
    Bytes big;
    ppp::hdlc_encode(0x0021, Bytes(100, 0x45), 0, big);
    // One byte between flags, too short to be a frame.
    Bytes runt = {0x7E, 0x21, 0x7E};
    EXPECT_TRUE(deframe(small, big).empty());
    EXPECT_TRUE(deframe(small, runt).empty());
    EXPECT_EQ(small.bad_frames(), 2u);
    // After rejecting both, the small Deframer still accepts a normal frame.
    EXPECT_EQ(deframe(small, good).size(), 1u);
}

TEST(PppHdlc, FrameWithoutAddressAndControlIsTakenWhole)
{
    // Address and control compressed (RFC 1661 ACFC), protocol compressed too.
    const Bytes body = {0x21, 0x45, 0x00, 0x00, 0x14};
    // The FCS covers only the compressed bytes that are actually sent.
    std::uint16_t fcs = ppp::fcs16(ppp::fcs16_init, body) ^ 0xFFFF;
    Bytes frame = {0x7E};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(static_cast<std::uint8_t>(fcs));
    frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
    frame.push_back(0x7E);
    ppp::Deframer d;
    const auto got = deframe(d, frame);
    ASSERT_EQ(got.size(), 1u);
    // The body comes back exactly as sent: no address or control field is added and the one-byte
    // protocol is not widened.
    EXPECT_EQ(got[0], body);
}

} // namespace
