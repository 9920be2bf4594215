// The frames on the tunnel's TLS connection on their own: the cut of pppd's
// byte stream into HDLC frames, the layout check of the gateway's frames,
// the frames made for each direction and the repeated-packet guard.
#include "tunnel_support.h"

#include "hdlc.h"
#include "tunnel_frames.h"

#include <gtest/gtest.h>

using namespace tunnel_test;
using hvc::tunnel::frame_result;
using hvc::tunnel::hdlc_splitter;

namespace {

// ---------------------------------------------------------------------------
// Splitting pppd's byte stream

struct split_case {
    // reads are the chunks fed in order to one splitter; frames are the frames expected out, each
    // with both of its flags; last is the status of the final feed, or of the first feed that was
    // not ok.
    const char *name;
    std::vector<bytes> reads;
    std::vector<bytes> frames;
    hdlc_splitter::status last = hdlc_splitter::status::ok;
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class SplitterTable : public ::testing::TestWithParam<split_case> {};

// One splitter takes every read, so a frame may start in one read and end in a later one; the loop
// stops at the first status other than ok and compares that status. Frames are compared as hex so
// a mismatch shows the bytes.
TEST_P(SplitterTable, CutsFramesAtFlags)
{
    const split_case &c = GetParam();
    hdlc_splitter splitter;
    std::vector<bytes> got;
    hdlc_splitter::status s = hdlc_splitter::status::ok;
    for (const bytes &r : c.reads) {
        s = splitter.feed({reinterpret_cast<const unsigned char *>(r.data()), r.size()},
                          [&](std::span<const unsigned char> f) {
                              got.emplace_back(reinterpret_cast<const char *>(f.data()), f.size());
                              // Returning true asks the splitter to go on with the rest of the
                              // read.
                              return true;
                          });
        if (s != hdlc_splitter::status::ok)
            break;
    }
    EXPECT_EQ(s, c.last);
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(hex(got[i]), hex(c.frames[i])) << "frame " << i;
}

// 0x7e is the HDLC flag byte that opens and closes each frame.
const bytes F = "\x7e";
const bytes big_data(TTY_FRAME_BUFSIZE - 2, 'd'); // the largest frame: data and both flags fill the buffer

// When one flag closes a frame and opens the next, each frame still comes out with its own opening
// flag. Runs of flags are dropped, and a frame with no closing flag gives nothing yet.
// TTY_FRAME_BUFSIZE - 2 data bytes plus two flags fit, but one byte more is too_large, whether it
// comes in one read or across two.
INSTANTIATE_TEST_SUITE_P(
    Reads, SplitterTable,
    ::testing::Values(
        split_case{"one_frame", {F + "abc" + F}, {F + "abc" + F}},
        split_case{"two_frames_in_one_write", {F + "abc" + F + F + "de" + F}, {F + "abc" + F, F + "de" + F}},
        split_case{"shared_flag", {F + "abc" + F + "de" + F}, {F + "abc" + F, F + "de" + F}},
        split_case{"split_over_two_reads", {F + "ab", "cd" + F}, {F + "abcd" + F}},
        split_case{"split_at_the_flag", {F + "abcd", F}, {F + "abcd" + F}},
        split_case{"next_frame_starts_the_next_read", {F + "ab" + F, "cd" + F}, {F + "ab" + F, F + "cd" + F}},
        split_case{"leading_flags_dropped", {F + F + F + "ab" + F}, {F + "ab" + F}},
        split_case{"flags_only_read", {F + F, F, "ab" + F}, {F + "ab" + F}},
        split_case{"unfinished_frame_waits", {F + "ab"}, {}},
        split_case{"largest_frame", {F + big_data + F}, {F + big_data + F}},
        split_case{"largest_frame_in_pieces", {F + big_data.substr(0, 100), big_data.substr(100), F},
                   {F + big_data + F}},
        split_case{"one_byte_too_many", {F + big_data + "d" + F}, {}, hdlc_splitter::status::too_large},
        split_case{"too_many_over_reads", {F + big_data, "d"}, {}, hdlc_splitter::status::too_large}),
    [](const ::testing::TestParamInfo<split_case> &i) { return std::string(i.param.name); });

// The consumer returns false on its first call (calls becomes 1, and 1 < 1 is false), so feed
// reports stopped and the second frame is never handed over.
TEST(Splitter, StopsWhenTheConsumerSaysSo)
{
    hdlc_splitter splitter;
    bytes in = F + "a" + F + "b" + F;
    int calls = 0;
    auto s = splitter.feed({reinterpret_cast<const unsigned char *>(in.data()), in.size()},
                           [&](std::span<const unsigned char>) { return ++calls < 1; });
    EXPECT_EQ(s, hdlc_splitter::status::stopped);
    EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// The frame layout

class memory_source final : public hvc::tunnel::frame_source {
public:
    // A source over a fixed byte string that reads like a socket at its end: a read asking for
    // more than is left fails.
    explicit memory_source(bytes b) : b_(std::move(b)) {}
    bool read_exact(unsigned char *buf, size_t count) override
    {
        // All or nothing: a short read consumes no bytes and returns false, which read_frame
        // reports as read_failed. pos_ only grows by counts that fit, so the subtraction never
        // wraps.
        if (b_.size() - pos_ < count)
            return false;
        std::memcpy(buf, b_.data() + pos_, count);
        pos_ += count;
        return true;
    }
    size_t left() const { return b_.size() - pos_; }

private:
    bytes b_;
    size_t pos_ = 0;
};

// header is the header size, 6 for version 1 and 4 for version 0; payload is checked only when
// kind is frame.
struct layout_case {
    const char *name;
    size_t header;
    bytes input;
    frame_result::kind_t kind;
    bytes payload;
};

void PrintTo(const layout_case &c, std::ostream *os) { *os << c.name; }

class FrameLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(FrameLayout, ReadsOneFrame)
{
    const layout_case &c = GetParam();
    memory_source src(c.input);
    std::vector<unsigned char> buf(TUNNEL_FRAME_BUFSIZE);
    // The result's payload is read only after kind is checked, since it is compared only for
    // frames.
    frame_result r = hvc::tunnel::read_frame(src, buf, c.header);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == frame_result::frame) {
        EXPECT_EQ(bytes(reinterpret_cast<const char *>(r.payload.data()), r.payload.size()), c.payload);
    }
}

// The total counts the header. 4 + 16380 = 16384 fits, while 6 + 16379 = 16385 is too_large. A
// total of 5 under a 6-byte header, or 3 under 4, is too_short. payload_cut_short keeps the 6-byte
// header and 3 of the 6 payload bytes. header_cut_short has 3 bytes, not even a header.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameLayout,
    ::testing::Values(
        layout_case{"v1_packet", 6, frame(6, "packet"), frame_result::frame, "packet"},
        layout_case{"v0_hdlc", 4, frame(4, F + "xy" + F), frame_result::frame, F + "xy" + F},
        layout_case{"v1_empty", 6, frame(6, ""), frame_result::frame, ""},
        layout_case{"v0_empty", 4, frame(4, ""), frame_result::frame, ""},
        layout_case{"bad_magic", 6, frame(6, "packet", 0x4141), frame_result::bad_magic, ""},
        layout_case{"total_16384_fits", 4, frame(4, bytes(16380, 'x')), frame_result::frame, bytes(16380, 'x')},
        layout_case{"total_16385", 6, frame(6, bytes(16379, 'x')), frame_result::too_large, ""},
        layout_case{"total_below_header_v1", 6, frame(6, "", TUNNEL_FRAME_MAGIC, 5), frame_result::too_short, ""},
        layout_case{"total_below_header_v0", 4, frame(4, "", TUNNEL_FRAME_MAGIC, 3), frame_result::too_short, ""},
        layout_case{"payload_cut_short", 6, frame(6, "packet").substr(0, 9), frame_result::read_failed, ""},
        layout_case{"header_cut_short", 6, bytes("\x00\x08\x50", 3), frame_result::read_failed, ""},
        // The length field of version 1 is carried but the total decides.
        layout_case{"v1_length_field_ignored", 6, frame(6, "abc").replace(4, 2, be16(999)), frame_result::frame,
                    "abc"}),
    [](const ::testing::TestParamInfo<layout_case> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Frames made for each direction

TEST(Wrap, TtyFrameV0KeepsTheFrameBehindItsHeader)
{
    // Version 0 carries pppd's HDLC frame unchanged, flags included, behind a 4-byte header.
    bytes f = hdlc(lcp_echo(7));
    pkt_buf *p = wrap_tty_frame_v0(reinterpret_cast<const unsigned char *>(f.data()), static_cast<int>(f.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytes(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len)), frame(4, f));
    free_pkt_buf(p);
}

TEST(Wrap, TtyFrameV1CarriesTheBarePacket)
{
    bytes packet = lcp_echo(7);
    bytes f = hdlc(packet);
    // Version 1 removes the HDLC framing and checks the frame's check sequence, so the tunnel
    // frame carries only the bare packet.
    pkt_buf *p = wrap_tty_frame_v1(reinterpret_cast<const unsigned char *>(f.data()), static_cast<int>(f.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(bytes(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len))), hex(frame(6, packet)));
    free_pkt_buf(p);

    // With one bit changed the check sequence no longer matches, and the frame is refused with
    // nullptr rather than sent on.
    f[5] ^= 0x01; // a wrong check sequence
    EXPECT_EQ(wrap_tty_frame_v1(reinterpret_cast<const unsigned char *>(f.data()), static_cast<int>(f.size())),
              nullptr);
}

TEST(Wrap, SslFrameV1IsFramedForPppd)
{
    bytes packet = ip_packet(3, 200);
    pkt_buf *p = wrap_ssl_frame_v1(reinterpret_cast<const unsigned char *>(packet.data()),
                                   static_cast<int>(packet.size()));
    ASSERT_NE(p, nullptr);
    // The other way in version 1, the gateway's bare packet is HDLC-framed for pppd, with no
    // tunnel header.
    EXPECT_EQ(bytes(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len)), hdlc(packet));
    free_pkt_buf(p);
}

// ---------------------------------------------------------------------------
// The repeated-packet guard

int guard_run(hvc::tunnel::repeat_guard &g, const bytes &f, bytes *out = nullptr)
{
    // out_size is the room check may write into. A negative result means the frame passes
    // unchanged; otherwise the result is the length of the replacement in buf.
    unsigned char buf[hvc::tunnel::repeat_guard::out_size];
    int n = g.check({reinterpret_cast<const unsigned char *>(f.data()), f.size()}, buf);
    // out is set only when the frame was replaced.
    if (out && n >= 0)
        *out = bytes(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    return n;
}


// Two identical frames pass. The third becomes a Configure-Request, and then the count restarts,
// so the sixth is replaced again.
TEST(RepeatGuard, ThirdIdenticalControlFrameBecomesConfigureRequest)
{
    hvc::tunnel::repeat_guard g;
    bytes f = hdlc(lcp_ack), out;
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_GE(guard_run(g, f, &out), 0);
    EXPECT_EQ(hex(out), hex(hdlc(lcp_req)));
    // The count starts again.
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_GE(guard_run(g, f), 0);
}

TEST(RepeatGuard, IpDataIsNeverRewritten)
{
    hvc::tunnel::repeat_guard g;
    bytes f = hdlc(ip_packet(1));
    // The frame is short enough to count by its size, so only its protocol keeps the guard from
    // replacing it; nine repeats would have made three replacements.
    ASSERT_LE(f.size(), hvc::tunnel::repeat_guard::short_frame);
    for (int i = 0; i < 9; ++i)
        EXPECT_LT(guard_run(g, f), 0) << i;
}

TEST(RepeatGuard, DifferentOrLongFramesBreakTheRun)
{
    hvc::tunnel::repeat_guard g;
    bytes f = hdlc(lcp_ack);
    bytes other = hdlc(lcp_echo(1));
    bytes long_frame = hdlc(ip_packet(1, 100));
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    // After a different frame, f counts from one again; the long frame also breaks the run, so
    // only the third f after it is replaced.
    EXPECT_LT(guard_run(g, other), 0); // resets; the next short frame is the new reference
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, long_frame), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_GE(guard_run(g, f), 0);
}

} // namespace
