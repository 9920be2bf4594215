// The tunnel's I/O: the HDLC frame splitter, the frame layout check, the
// repeated-packet guard and the packet queues on their own; then io_loop
// between a real pseudo-terminal and a real TLS connection over a socket
// pair, with the test playing pppd on one side and the gateway on the other.
#include "tls_gateway_peer.h"
#include "tunnel_support.h"

#include "hdlc.h"
#include "records.h"
#include "tunnel_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <future>
#include <memory>

using namespace tunnel_test;
using hvc::tunnel::frame_result;
using hvc::tunnel::hdlc_splitter;

namespace {

// ---------------------------------------------------------------------------
// Splitting pppd's byte stream

struct split_case {
    const char *name;
    std::vector<bytes> reads;
    std::vector<bytes> frames;
    hdlc_splitter::status last = hdlc_splitter::status::ok;
};

void PrintTo(const split_case &c, std::ostream *os) { *os << c.name; }

class SplitterTable : public ::testing::TestWithParam<split_case> {};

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

const bytes F = "\x7e";
const bytes big_data(TTY_FRAME_BUFSIZE - 2, 'd'); // the largest frame: data and both flags fill the buffer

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
    explicit memory_source(bytes b) : b_(std::move(b)) {}
    bool read_exact(unsigned char *buf, size_t count) override
    {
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
    frame_result r = hvc::tunnel::read_frame(src, buf, c.header);
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == frame_result::frame) {
        EXPECT_EQ(bytes(reinterpret_cast<const char *>(r.payload.data()), r.payload.size()), c.payload);
    }
}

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
    pkt_buf *p = wrap_tty_frame_v1(reinterpret_cast<const unsigned char *>(f.data()), static_cast<int>(f.size()));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hex(bytes(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len))), hex(frame(6, packet)));
    free_pkt_buf(p);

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
    EXPECT_EQ(bytes(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len)), hdlc(packet));
    free_pkt_buf(p);
}

// ---------------------------------------------------------------------------
// The repeated-packet guard

int guard_run(hvc::tunnel::repeat_guard &g, const bytes &f, bytes *out = nullptr)
{
    unsigned char buf[hvc::tunnel::repeat_guard::out_size];
    int n = g.check({reinterpret_cast<const unsigned char *>(f.data()), f.size()}, buf);
    if (out && n >= 0)
        *out = bytes(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    return n;
}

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
    EXPECT_LT(guard_run(g, other), 0); // resets; the next short frame is the new reference
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, long_frame), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_LT(guard_run(g, f), 0);
    EXPECT_GE(guard_run(g, f), 0);
}

// ---------------------------------------------------------------------------
// Queues

pkt_buf *buf_of(const bytes &b)
{
    return new_pkt_buf(b.data(), static_cast<int>(b.size()));
}

bytes text_of(pkt_buf *p)
{
    bytes b(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len));
    free_pkt_buf(p);
    return b;
}

TEST(PktQueue, FullQueueHoldsTheProducerUntilThereIsRoom)
{
    pkt_queue *q = pkt_queue_create(2);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    auto third = std::async(std::launch::async, [q] { return pkt_queue_push(buf_of("c"), q); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "a");
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(third.get(), 0);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "b");
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "c");
    pkt_queue_destroy(q);
}

TEST(PktQueue, CloseWakesWaitersAndRefusesMore)
{
    pkt_queue *q = pkt_queue_create(1);
    auto pop = std::async(std::launch::async, [q] { return pkt_queue_pop(q); });
    EXPECT_EQ(pop.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(pop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pop.get(), nullptr);
    EXPECT_EQ(pkt_queue_push(buf_of("x"), q), -1);
    EXPECT_EQ(pkt_queue_push_always(buf_of("x"), q), -1);
    pkt_queue_destroy(q);
}

TEST(PktQueue, ClosingReleasesAProducerWaitingForRoom)
{
    pkt_queue *q = pkt_queue_create(1);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    auto push = std::async(std::launch::async, [q] { return pkt_queue_push(buf_of("b"), q); });
    EXPECT_EQ(push.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(push.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(push.get(), -1);
    pkt_queue_destroy(q); // frees "a"
}

TEST(PktQueue, BatchStaysWithinItsSizeAndKeepsOrder)
{
    pkt_queue *q = pkt_queue_create(8);
    for (const char *s : {"aaaa", "bbbb", "cc", "dddddd"})
        ASSERT_EQ(pkt_queue_push(buf_of(s), q), 0);
    pkt_buf *chain = pkt_queue_pop_batch(q, 10);
    std::vector<bytes> got;
    while (chain) {
        pkt_buf *next = chain->next;
        got.push_back(text_of(chain));
        chain = next;
    }
    EXPECT_EQ(got, (std::vector<bytes>{"aaaa", "bbbb", "cc"}));
    // A frame larger than the batch still comes out, alone.
    chain = pkt_queue_pop_batch(q, 2);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->next, nullptr);
    EXPECT_EQ(text_of(chain), "dddddd");
    pkt_queue_destroy(q);
}

pkt_buf *chain_of(std::initializer_list<const char *> texts)
{
    pkt_buf *first = nullptr, **link = &first;
    for (const char *t : texts) {
        *link = buf_of(t);
        link = &(*link)->next;
    }
    return first;
}

std::vector<bytes> texts_of(pkt_buf *chain)
{
    std::vector<bytes> got;
    while (chain) {
        pkt_buf *next = chain->next;
        got.push_back(text_of(chain));
        chain = next;
    }
    return got;
}

// A chain is one hand-off: it goes in behind what is queued, whole and in
// order, and a consumer waiting on the empty queue gets all of it at once.
TEST(PktQueue, ChainGoesInWholeBehindWhatIsQueued)
{
    pkt_queue *q = pkt_queue_create(8);
    auto waiting = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b", "c"}), q), 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(waiting.get()), (std::vector<bytes>{"a", "b", "c"}));

    ASSERT_EQ(pkt_queue_push(buf_of("d"), q), 0);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"e", "f"}), q), 0);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"d", "e", "f"}));
    pkt_queue_destroy(q);
}

// The limit holds a chain back as it holds a frame; the chain's frames all
// count, and a closed queue frees the chain it refuses.
TEST(PktQueue, ChainWaitsForRoomAndCountsEveryFrame)
{
    pkt_queue *q = pkt_queue_create(2);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b"}), q), 0);
    auto more = std::async(std::launch::async, [q] { return pkt_queue_push_chain(chain_of({"c", "d"}), q); });
    EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a", "b"}));
    ASSERT_EQ(more.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(more.get(), 0);
    auto refused = std::async(std::launch::async, [q] { return pkt_queue_push_chain(chain_of({"e"}), q); });
    EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(refused.get(), -1);
    pkt_queue_destroy(q); // frees "c" and "d"
}

TEST(PktQueue, PushAlwaysGoesPastTheLimit)
{
    pkt_queue *q = pkt_queue_create(1);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    ASSERT_EQ(pkt_queue_push_always(buf_of("b"), q), 0);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "a");
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "b");
    pkt_queue_destroy(q);
}

// A producer may do the consumer's work only while nothing is queued and the
// consumer waits; meanwhile the consumer takes nothing, and what was pushed
// during the claim reaches it, in order, at the release.
TEST(PktQueue, ClaimOnlyAnIdleEmptyQueueAndHoldTheConsumerOff)
{
    pkt_queue *q = pkt_queue_create(8);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "frames are waiting";

    // The consumer took "a" and is at work on it until it comes back.
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a"}));
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "the consumer is busy";

    auto consumer = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1) << "empty, and the consumer waits";
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "one claim at a time";
    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    ASSERT_EQ(pkt_queue_push_always(buf_of("c"), q), 0);
    EXPECT_EQ(consumer.wait_for(200ms), std::future_status::timeout) << "the consumer took frames during a claim";
    pkt_queue_release(q);
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(consumer.get()), (std::vector<bytes>{"b", "c"}));

    // A claim held at the close leaves the consumer nothing to wait for.
    auto last = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1);
    pkt_queue_close(q);
    ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(last.get(), nullptr);
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "closed";
    pkt_queue_release(q);
    pkt_queue_destroy(q);
}

// ---------------------------------------------------------------------------
// io_loop between a pseudo-terminal and a TLS connection

class io_harness {
public:
    explicit io_harness(int version) : version_(version)
    {
        signal(SIGPIPE, SIG_IGN);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tls_) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, msg_) != 0)
            throw std::runtime_error("socketpair");
        gw = std::make_unique<gateway_peer>(tls_[1]);
        client_ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = connect_pair(client_ctx_, tls_[0], *gw);
        if (!ssl_)
            throw std::runtime_error("handshake");
        gw->start();

        session_.home = const_cast<char *>("/nonexistent");
        ctx_.version = version;
        ctx_.pty_master = pty.master();
        ctx_.sock = tls_[0];
        ctx_.ssl = ssl_;
        ctx_.shared = &shared;
        ctx_.session = &session_;
        ctx_.msg_sock = msg_[0];
        ctx_.method = 17;
    }
    ~io_harness()
    {
        if (loop_.joinable()) {
            if (!wait_returned(0ms))
                io_loop_stop();
            loop_.join();
        }
        gw.reset();
        SSL_free(ssl_);
        SSL_CTX_free(client_ctx_);
        ::close(tls_[0]);
        ::close(msg_[0]);
        ::close(msg_[1]);
    }

    void start()
    {
        loop_ = std::thread([this] {
            io_loop(&ctx_);
            std::lock_guard l(m_);
            returned_ = true;
            cv_.notify_all();
        });
    }
    bool wait_returned(std::chrono::milliseconds timeout)
    {
        std::unique_lock l(m_);
        return cv_.wait_for(l, timeout, [this] { return returned_; });
    }
    // Down codes the client got within the time.
    std::vector<int> down_codes(std::chrono::milliseconds quiet = 300ms)
    {
        std::vector<int> codes;
        while (auto m = next_message(msg_[1], quiet))
            if (m->type == SSLVPN_MSG_DOWN)
                codes.push_back(m->value);
        return codes;
    }
    size_t header() const { return version_ == 0 ? TUNNEL_HEADER_V0 : TUNNEL_HEADER_V1; }
    // The tunnel frame that carries one PPP packet in this version.
    bytes inbound(const bytes &packet) const { return frame(header(), version_ == 0 ? hdlc(packet) : packet); }
    // What the gateway gets for pppd's frame of this packet.
    bytes outbound(const bytes &packet) const { return frame(header(), version_ == 0 ? hdlc(packet) : packet); }

    pty_peer pty;
    std::unique_ptr<gateway_peer> gw;
    sslvpn_shared_state shared{};

private:
    int version_;
    int tls_[2] = {-1, -1};
    int msg_[2] = {-1, -1};
    SSL_CTX *client_ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    sslvpn_session session_{};
    tunnel_ctx ctx_{};
    std::thread loop_;
    std::mutex m_;
    std::condition_variable cv_;
    bool returned_ = false;
};

class IoLoop : public ::testing::TestWithParam<int> {
protected:
    io_harness h{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(Versions, IoLoop, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) { return "v" + std::to_string(i.param); });

TEST_P(IoLoop, GatewayPacketReachesPppdFramedAndIsCounted)
{
    h.start();
    bytes packet = lcp_echo(1);
    bytes framed = hdlc(packet);
    h.gw->send(h.inbound(packet));
    EXPECT_EQ(hex(h.pty.read(framed.size())), hex(framed));
    size_t payload = h.inbound(packet).size() - h.header();
    EXPECT_TRUE(eventually([&] { return h.shared.bytes_received == payload; }))
        << h.shared.bytes_received;
}

TEST_P(IoLoop, EmptyFrameIsSkipped)
{
    h.start();
    bytes packet = lcp_echo(2);
    h.gw->send(frame(GetParam() == 0 ? 4 : 6, ""));
    h.gw->send(h.inbound(packet));
    bytes framed = hdlc(packet);
    EXPECT_EQ(hex(h.pty.read(framed.size() + 1, 500ms)), hex(framed));
    EXPECT_EQ(h.shared.bytes_received, h.inbound(packet).size() - h.header());
}

// The frames of one record are taken out together: each reaches pppd whole
// and in order, the empty one is skipped, and each payload is counted.
TEST_P(IoLoop, ManyFramesInOneRecordArriveInOrderAndAreCounted)
{
    h.start();
    bytes record, framed;
    uint64_t payload = 0;
    for (int i = 0; i < 8; ++i) {
        const auto tag = static_cast<unsigned char>(i);
        bytes packet = i % 2 ? lcp_echo(tag) : ip_packet(tag, 200 + 100 * static_cast<size_t>(i));
        if (i == 3)
            record += frame(h.header(), "");
        record += h.inbound(packet);
        framed += hdlc(packet);
        payload += h.inbound(packet).size() - h.header();
    }
    h.gw->send(record);
    EXPECT_EQ(hex(h.pty.read(framed.size() + 1, 1s)), hex(framed));
    EXPECT_TRUE(eventually([&] { return h.shared.bytes_received == payload; })) << h.shared.bytes_received;
}

TEST_P(IoLoop, FrameSplitOverTwoRecordsArrivesOnce)
{
    h.start();
    bytes packet = ip_packet(9, 300);
    bytes f = h.inbound(packet);
    h.gw->send(f.substr(0, h.header()));
    std::this_thread::sleep_for(50ms);
    h.gw->send(f.substr(h.header(), 100));
    std::this_thread::sleep_for(50ms);
    h.gw->send(f.substr(h.header() + 100));
    bytes framed = hdlc(packet);
    EXPECT_EQ(hex(h.pty.read(framed.size() + 1, 1s)), hex(framed));
}

TEST_P(IoLoop, TwoFramesInOnePppdWriteGoOutAsTwo)
{
    h.start();
    bytes a = lcp_echo(3), b = ip_packet(4, 120);
    bytes fb = hdlc(b);
    // pppd may let one flag close a frame and open the next.
    ASSERT_TRUE(h.pty.write(hdlc(a) + fb.substr(1)));
    EXPECT_EQ(h.gw->take_frame(h.header()), h.outbound(a));
    EXPECT_EQ(h.gw->take_frame(h.header()), h.outbound(b));
    size_t sent = h.outbound(a).size() + h.outbound(b).size();
    EXPECT_TRUE(eventually([&] { return h.shared.bytes_sent == sent; })) << h.shared.bytes_sent;
}

// Many more small frames than one hand-off takes, in one write from pppd
// and in one record from the gateway: all arrive, in order. Distinct ids,
// so the repeated-packet guard leaves them alone.
TEST_P(IoLoop, BurstsOfSmallFramesArriveWholeAndInOrder)
{
    h.start();
    bytes from_pppd, from_gateway, framed;
    std::vector<bytes> packets;
    for (int i = 0; i < 200; ++i) {
        packets.push_back(lcp_echo(static_cast<unsigned char>(i)));
        from_pppd += hdlc(packets.back());
        from_gateway += h.inbound(packets.back());
        framed += hdlc(packets.back());
    }
    ASSERT_TRUE(h.pty.write(from_pppd));
    for (const bytes &p : packets)
        ASSERT_EQ(h.gw->take_frame(h.header()), h.outbound(p));
    h.gw->send(from_gateway);
    EXPECT_EQ(hex(h.pty.read(framed.size() + 1, 2s)), hex(framed));
}

TEST_P(IoLoop, FrameSplitOverTwoPppdWritesGoesOutOnce)
{
    h.start();
    bytes p = ip_packet(5, 200);
    bytes f = hdlc(p);
    ASSERT_TRUE(h.pty.write(f.substr(0, 50)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(h.pty.write(f.substr(50)));
    EXPECT_EQ(h.gw->take_frame(h.header()), h.outbound(p));
    EXPECT_FALSE(h.gw->take(1, 300ms));
}

TEST(IoLoopV1, PppdFrameWithBadCheckSequenceIsDropped)
{
    io_harness h(1);
    h.start();
    bytes bad = hdlc(ip_packet(6, 40));
    bad[10] ^= 0x01;
    bytes good = ip_packet(7, 40);
    ASSERT_TRUE(h.pty.write(bad + hdlc(good)));
    EXPECT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, good));
    EXPECT_FALSE(h.gw->take(1, 300ms));
}

struct fault_case {
    const char *name;
    int version;
    bytes fault;
};

void PrintTo(const fault_case &c, std::ostream *os) { *os << c.name; }

class IoLoopFault : public ::testing::TestWithParam<fault_case> {};

// A broken frame ends the tunnel with down code 6; nothing behind it is read
// as if the stream were still in step.
TEST_P(IoLoopFault, EndsTheTunnelWithDownCode6)
{
    const fault_case &c = GetParam();
    io_harness h(c.version);
    h.start();
    bytes before = lcp_echo(1), after = lcp_echo(2);
    h.gw->send(h.inbound(before));
    bytes first = hdlc(before);
    EXPECT_EQ(hex(h.pty.read(first.size(), 5s)), hex(first));
    // The fault and a good frame behind it in one record.
    h.gw->send(c.fault + h.inbound(after));
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
    EXPECT_EQ(h.pty.read(1, 200ms), "");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IoLoopFault,
    ::testing::Values(fault_case{"v1_bad_magic", 1, frame(6, lcp_echo(9), 0x4141)},
                      fault_case{"v0_bad_magic", 0, frame(4, hdlc(lcp_echo(9)), 0x4141)},
                      fault_case{"v1_total_16385", 1, frame(6, bytes(16379, 'x'))},
                      fault_case{"v0_total_16385", 0, frame(4, bytes(16381, 'x'))},
                      fault_case{"v1_total_below_header", 1, frame(6, "", TUNNEL_FRAME_MAGIC, 5)},
                      fault_case{"v0_total_below_header", 0, frame(4, "", TUNNEL_FRAME_MAGIC, 2)}),
    [](const ::testing::TestParamInfo<fault_case> &i) { return std::string(i.param.name); });

TEST_P(IoLoop, GatewayCloseEndsTheTunnelWithOneDownCode)
{
    h.start();
    h.gw->close_notify();
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

TEST_P(IoLoop, PppdHangingUpEndsTheTunnelWithoutDownCode)
{
    h.start();
    h.pty.close_slave();
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(h.down_codes(), std::vector<int>{});
}

TEST_P(IoLoop, OversizedPppdFrameEndsTheTunnel)
{
    h.start();
    ASSERT_TRUE(h.pty.write(F + bytes(TTY_FRAME_BUFSIZE, 'A')));
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_FALSE(h.gw->take(1, 100ms));
}

TEST_P(IoLoop, StopEndsAnIdleTunnelQuietly)
{
    h.start();
    std::this_thread::sleep_for(100ms);
    io_loop_stop();
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(h.down_codes(), std::vector<int>{});
}

TEST(IoLoopV1, ThirdRepeatedControlPacketIsRewrittenAndRepeated)
{
    io_harness h(1);
    h.start();
    for (int i = 0; i < 3; ++i)
        h.gw->send(frame(6, lcp_ack));
    bytes e = hdlc(lcp_ack), r = hdlc(lcp_req);
    bytes want = e + e + r + e;
    EXPECT_EQ(hex(h.pty.read(want.size() + 1, 1s)), hex(want));
}

TEST(IoLoopV1, RepeatedIpPacketsPassUnchanged)
{
    io_harness h(1);
    h.start();
    bytes p = ip_packet(8);
    for (int i = 0; i < 4; ++i)
        h.gw->send(frame(6, p));
    bytes e = hdlc(p);
    bytes want = e + e + e + e;
    EXPECT_EQ(hex(h.pty.read(want.size() + 1, 1s)), hex(want));
}

// pppd that stops reading must stop the tunnel from reading the gateway,
// not make it buffer without end; nothing is lost once pppd reads again.
TEST(IoLoopV1, StalledPppdHoldsBackTheGatewayWithoutLoss)
{
    io_harness h(1);
    h.start();
    const int count = 3000;
    const bytes p = ip_packet(1, 1000);
    for (int i = 0; i < count; ++i)
        h.gw->send(frame(6, p));
    std::this_thread::sleep_for(1500ms);
    size_t unsent = h.gw->unsent();
    EXPECT_GT(unsent, 0u) << "the tunnel took every frame although pppd read none";
    const bytes e = hdlc(p);
    bytes all = h.pty.read(e.size() * count, 30s);
    EXPECT_EQ(all.size(), e.size() * count);
    EXPECT_EQ(h.gw->unsent(), 0u);
}

TEST(IoLoopV1, StopEndsATunnelStalledOnBothSides)
{
    io_harness h(1);
    h.start();
    const bytes p = ip_packet(1, 1000);
    for (int i = 0; i < 2000; ++i)
        h.gw->send(frame(6, p));
    std::this_thread::sleep_for(500ms);
    io_loop_stop();
    EXPECT_TRUE(h.wait_returned(5s));
}

// Both directions at full speed over the one TLS connection.
TEST(IoLoopV1, BothDirectionsAtOnceArriveWholeAndInOrder)
{
    io_harness h(1);
    h.start();
    const int count = 1500;
    auto packet = [](int i) {
        bytes p = ip_packet(static_cast<unsigned char>(i), 100 + i % 300);
        p[3] = static_cast<char>(i >> 8);
        p[4] = static_cast<char>(i);
        return p;
    };
    std::thread from_pppd([&] {
        bytes chunk;
        for (int i = 0; i < count; ++i) {
            chunk += hdlc(packet(i));
            if (chunk.size() > 3000 || i == count - 1) {
                h.pty.write(chunk);
                chunk.clear();
            }
        }
    });
    bytes want_pppd;
    for (int i = 0; i < count; ++i) {
        h.gw->send(frame(6, packet(i)));
        want_pppd += hdlc(packet(i));
    }
    bytes got_pppd = h.pty.read(want_pppd.size(), 30s);
    from_pppd.join();
    EXPECT_TRUE(got_pppd == want_pppd) << "pppd got " << got_pppd.size() << " of " << want_pppd.size();
    for (int i = 0; i < count; ++i) {
        auto f = h.gw->take_frame(TUNNEL_HEADER_V1, 10s);
        ASSERT_TRUE(f) << "frame " << i;
        ASSERT_EQ(*f, frame(6, packet(i))) << "frame " << i;
    }
}

} // namespace
