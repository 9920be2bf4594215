// io_loop between a real pseudo-terminal and a real TLS connection over a
// socket pair, with the test playing pppd on one side and the gateway on the
// other.
#include "tls_gateway_peer.h"
#include "tunnel_support.h"

#include "hdlc.h"
#include "log.h"
#include "records.h"
#include "session.h"
#include "temp_files.h"
#include "tls_channel.h"
#include "tunnel_io.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <sys/resource.h>

using namespace tunnel_test;

namespace {

// The statistics as the session reads them while the threads write them.
uint64_t counter(uint64_t &c)
{
    return std::atomic_ref<uint64_t>(c).load(std::memory_order_relaxed);
}

// How the connection is made; the defaults suit most tests.
struct link_options {
    int tls_version = 0; // the gateway's highest TLS version; 0: the library's best
    int socket_buffer = 0; // bytes of socket buffer each way; 0: the system's
};

class io_harness {
public:
    explicit io_harness(int version, link_options link = {}) : version_(version)
    {
        signal(SIGPIPE, SIG_IGN);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, tls_) != 0 ||
            socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, msg_) != 0)
            throw std::runtime_error("socketpair");
        if (link.socket_buffer > 0) {
            for (int fd : tls_) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &link.socket_buffer, sizeof link.socket_buffer);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &link.socket_buffer, sizeof link.socket_buffer);
            }
        }
        gw = std::make_unique<gateway_peer>(tls_[1], link.tls_version);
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
        // A new tunnel, as run_tunnel begins one.
        io_down_code_reset();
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
    // Where the tunnel's messages go, for a sender besides io_loop.
    int msg_sock() const { return msg_[0]; }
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
    EXPECT_TRUE(eventually([&] { return counter(h.shared.bytes_received) == payload; }))
        << counter(h.shared.bytes_received);
}

TEST_P(IoLoop, EmptyFrameIsSkipped)
{
    h.start();
    bytes packet = lcp_echo(2);
    h.gw->send(frame(GetParam() == 0 ? 4 : 6, ""));
    h.gw->send(h.inbound(packet));
    bytes framed = hdlc(packet);
    // The frame may take a while on a loaded machine; once it is in,
    // nothing the empty frame might have made follows it.
    EXPECT_EQ(hex(h.pty.read(framed.size(), 10s)), hex(framed));
    EXPECT_EQ(hex(h.pty.read(1, 300ms)), "");
    EXPECT_EQ(counter(h.shared.bytes_received), h.inbound(packet).size() - h.header());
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
    EXPECT_TRUE(eventually([&] { return counter(h.shared.bytes_received) == payload; })) << counter(h.shared.bytes_received);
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
    EXPECT_TRUE(eventually([&] { return counter(h.shared.bytes_sent) == sent; })) << counter(h.shared.bytes_sent);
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
    ASSERT_TRUE(h.pty.write(bytes("\x7e") + bytes(TTY_FRAME_BUFSIZE, 'A')));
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

// A stop may come from any thread at any time, also while io_loop ends and
// after it: it must never reach a descriptor that io_loop closed and that
// something else has opened since.
TEST(IoLoopStop, StopFromAnotherThreadNeverReachesAReusedDescriptor)
{
    for (int round = 0; round < 20; ++round) {
        io_harness h(1);
        std::atomic<bool> stopping{true};
        h.start();
        std::thread stopper([&] {
            while (stopping.load()) {
                io_loop_stop();
                std::this_thread::yield();
            }
        });
        ASSERT_TRUE(h.wait_returned(5s));
        // New descriptors take the lowest free numbers, those io_loop
        // closed among them.
        std::vector<hvc::unique_fd> fresh;
        for (int i = 0; i < 8; ++i)
            fresh.emplace_back(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        std::this_thread::sleep_for(2ms);
        stopping.store(false);
        stopper.join();
        for (const hvc::unique_fd &fd : fresh) {
            uint64_t count = 0;
            EXPECT_EQ(::read(fd.get(), &count, sizeof count), -1) << "a stop reached descriptor " << fd.get();
        }
    }
    // The stops left over are taken by one more loop, so that the next
    // starts clean.
    io_loop_stop();
    io_harness last(1);
    last.start();
    EXPECT_TRUE(last.wait_returned(5s));
    EXPECT_EQ(io_loop_stop_requested(), 0);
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

// Numbered frames of varied length, both ways at full speed over the one
// TLS connection: every frame arrives whole and in order on each side. pppd
// reads nothing for pppd_busy at first; everything arrives within `within`
// after that.
void numbered_frames_both_ways(io_harness &h, int count, std::chrono::milliseconds pppd_busy = 0ms,
                               std::chrono::milliseconds within = 30s)
{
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
                if (!h.pty.write(chunk, 10s))
                    return;
                chunk.clear();
            }
        }
    });
    bytes want_pppd;
    for (int i = 0; i < count; ++i) {
        h.gw->send(frame(6, packet(i)));
        want_pppd += hdlc(packet(i));
    }
    std::this_thread::sleep_for(pppd_busy);
    const auto end = std::chrono::steady_clock::now() + within;
    bytes got_pppd = h.pty.read(want_pppd.size(), within);
    from_pppd.join();
    EXPECT_TRUE(got_pppd == want_pppd) << "pppd got " << got_pppd.size() << " of " << want_pppd.size();
    for (int i = 0; i < count; ++i) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto f = h.gw->take_frame(TUNNEL_HEADER_V1, std::max(left, 1ms));
        ASSERT_TRUE(f) << "the gateway got " << i << " of " << count << " frames in time";
        ASSERT_EQ(*f, frame(6, packet(i))) << "frame " << i;
    }
}

TEST(IoLoopV1, BothDirectionsAtOnceArriveWholeAndInOrder)
{
    io_harness h(1);
    h.start();
    numbered_frames_both_ways(h, 1500);
}

// ---------------------------------------------------------------------------
// What the gateway's TLS stack puts between the frames

struct tail_case {
    const char *name;
    int tls_version;
    tls_step tail;
};

void PrintTo(const tail_case &c, std::ostream *os) { *os << c.name; }

class IoLoopTlsTail : public ::testing::TestWithParam<tail_case> {};

// A frame's record followed by TLS bytes that hold no frame, then silence:
// the frame reaches pppd at once, not when the next record comes.
TEST_P(IoLoopTlsTail, FrameReachesPppdWithoutWaitingForTheNextRecord)
{
    const tail_case &c = GetParam();
    io_harness h(1, {.tls_version = c.tls_version});
    h.start();
    const bytes packet = ip_packet(1, 17), next = ip_packet(2, 30);
    tls_step tail = c.tail;
    if (tail.kind == tls_step::record_cut)
        tail.data = frame(6, next);
    h.gw->flight({{tls_step::record, frame(6, packet)}, tail});
    const bytes framed = hdlc(packet);
    EXPECT_EQ(hex(h.pty.read(framed.size(), 1s)), hex(framed));
    if (c.tail.kind == tls_step::record_cut) {
        h.gw->release_cut();
        EXPECT_EQ(hex(h.pty.read(hdlc(next).size(), 2s)), hex(hdlc(next)));
    }
    // The tunnel goes on both ways.
    const bytes later = ip_packet(3, 40);
    h.gw->send(frame(6, later));
    EXPECT_EQ(hex(h.pty.read(hdlc(later).size(), 2s)), hex(hdlc(later)));
    ASSERT_TRUE(h.pty.write(hdlc(ip_packet(4, 40))));
    EXPECT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, ip_packet(4, 40)));
    EXPECT_FALSE(h.wait_returned(0ms));
}

INSTANTIATE_TEST_SUITE_P(
    Tails, IoLoopTlsTail,
    ::testing::Values(tail_case{"tls13_key_update", TLS1_3_VERSION, {tls_step::key_update}},
                      tail_case{"tls13_key_update_requested", TLS1_3_VERSION, {tls_step::key_update_requested}},
                      tail_case{"tls13_session_ticket", TLS1_3_VERSION, {tls_step::session_ticket}},
                      tail_case{"tls13_part_of_next_record", TLS1_3_VERSION, {tls_step::record_cut, {}, 10}},
                      tail_case{"tls12_part_of_next_record", TLS1_2_VERSION, {tls_step::record_cut, {}, 10}},
                      tail_case{"tls12_hello_request", TLS1_2_VERSION, {tls_step::hello_request}}),
    [](const ::testing::TestParamInfo<tail_case> &i) { return std::string(i.param.name); });

struct close_case {
    const char *name;
    int version;
    size_t packet_size; // 0: LCP echoes
};

void PrintTo(const close_case &c, std::ostream *os) { *os << c.name; }

class IoLoopClose : public ::testing::TestWithParam<close_case> {};

// The gateway's last frames and its close notice in one flight: pppd gets
// every frame before the tunnel ends, and the end is reported once. Short
// frames are written by the TLS reader itself; longer ones go through the
// queue to the pseudo-terminal writer, which must have written them before
// the tunnel ends.
TEST_P(IoLoopClose, FramesThatArriveWithTheCloseReachPppd)
{
    const close_case &c = GetParam();
    io_harness h(c.version);
    h.start();
    std::vector<tls_step> flight;
    bytes want;
    for (unsigned char i = 1; i <= 3; ++i) {
        const bytes packet = c.packet_size ? ip_packet(i, c.packet_size) : lcp_echo(i);
        flight.push_back({tls_step::record, h.inbound(packet)});
        want += hdlc(packet);
    }
    flight.push_back({tls_step::close_notify});
    h.gw->flight(flight);
    EXPECT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(hex(h.pty.read(want.size() + 1, 1s)), hex(want));
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

INSTANTIATE_TEST_SUITE_P(Flights, IoLoopClose,
                         ::testing::Values(close_case{"v0_short", 0, 0}, close_case{"v1_short", 1, 0},
                                           close_case{"v0_long", 0, 1200}, close_case{"v1_long", 1, 1200}),
                         [](const ::testing::TestParamInfo<close_case> &i) { return std::string(i.param.name); });

// Numbered frames both ways at full speed over small socket buffers, so
// that the client's writes are often pending, while the gateway asks for
// a key update every few records: every frame arrives, in order, and the
// tunnel stays up.
TEST(IoLoopV1, KeyUpdatesUnderLoadBothWaysLoseNothing)
{
    io_harness h(1, {.tls_version = TLS1_3_VERSION, .socket_buffer = 4096});
    h.gw->key_update_every(7);
    h.start();
    numbered_frames_both_ways(h, 1500);
    EXPECT_GT(h.gw->key_updates_sent(), 100);
    EXPECT_FALSE(h.wait_returned(0ms));
    EXPECT_EQ(h.down_codes(100ms), std::vector<int>{});
}

// ---------------------------------------------------------------------------
// A gateway that floods pppd with one short control packet

class log_capture {
public:
    log_capture() { begin_log(dir_.file("log").c_str()); }
    ~log_capture() { begin_log(nullptr); }
    size_t lines_with(const std::string &text) const
    {
        const std::string log = hvc_test::read_file(dir_.file("log"));
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    }
    std::string text() const { return hvc_test::read_file(dir_.file("log")); }

private:
    hvc_test::temp_dir dir_;
};

// Every third identical short frame is turned into a Configure-Request and
// a copy goes back into the queue; a flood of them must not flood the log
// nor push the queue past its limit, and the tunnel goes on.
TEST(IoLoopV1, FloodOfOneControlPacketKeepsLogAndQueueBounded)
{
    log_capture log;
    io_harness h(1);
    h.start();
    const bytes discard("\xc0\x21\x0b\x01\x00\x08\x00\x00\x00\x00", 10); // LCP Discard-Request
    bytes record;
    for (int i = 0; i < 400; ++i)
        record += frame(6, discard);
    std::atomic<bool> flooding{true};
    std::thread pppd([&] {
        while (flooding.load())
            h.pty.read(1 << 16, 50ms);
    });
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 2500ms) {
        if (h.gw->unsent() < 4)
            h.gw->send(record);
        else
            std::this_thread::sleep_for(1ms);
    }
    flooding.store(false);
    pppd.join();

    const bytes last = ip_packet(5, 60);
    h.gw->send(frame(6, last));
    bytes seen;
    EXPECT_TRUE(eventually([&] {
        seen += h.pty.read(1 << 16, 20ms);
        return seen.find(hdlc(last)) != bytes::npos;
    }, 30s, 0ms)) << "the tunnel stopped carrying frames";
    EXPECT_FALSE(h.wait_returned(0ms));
    // The queued copies go on reaching pppd after the flood: the bound is one
    // line a second for as long as the check has been running.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t lines = log.lines_with("pppd may die");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(static_cast<double>(lines), seconds + 2) << "log lines of the repeated-packet check in " << seconds << " s";
    io_loop_stop();
    ASSERT_TRUE(h.wait_returned(5s));
    EXPECT_LE(hvc::tunnel::last_queue_peaks().inbound, PKT_QUEUE_LIMIT);
}

// ---------------------------------------------------------------------------
// The two directions never wait on each other

std::string tls_name(int v)
{
    return v == TLS1_2_VERSION ? "tls12" : "tls13";
}

class IoLoopTls : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Versions, IoLoopTls, ::testing::Values(TLS1_2_VERSION, TLS1_3_VERSION),
                         [](const ::testing::TestParamInfo<int> &i) { return tls_name(i.param); });

// A gateway that reads nothing while its own writes are blocked, and pppd
// busy for 2 s: the tunnel must keep reading the gateway while its own
// writes wait, or neither side ever moves again.
TEST_P(IoLoopTls, GatewayThatStopsReadingWhileItsWritesWaitGetsEverything)
{
    io_harness h(1, {.tls_version = GetParam()});
    h.gw->blocking_writes(true);
    h.start();
    numbered_frames_both_ways(h, 3000, 2s, 10s);
    EXPECT_FALSE(h.wait_returned(0ms));
}

// Renegotiations (TLS 1.2) or key updates that ask for one back (TLS 1.3)
// while frames flow both ways over small socket buffers, once with pppd
// stalled: the tunnel lives and every frame arrives.
TEST_P(IoLoopTls, HandshakesWhileFramesFlowBothWaysLoseNothing)
{
    for (auto busy : {0ms, 1000ms}) {
        io_harness h(1, {.tls_version = GetParam(), .socket_buffer = 4096});
        if (GetParam() == TLS1_2_VERSION)
            h.gw->renegotiate_every(8);
        else
            h.gw->key_update_every(5);
        h.start();
        numbered_frames_both_ways(h, 600, busy, 20s);
        EXPECT_GE(h.gw->key_updates_sent(), GetParam() == TLS1_2_VERSION ? 2 : 10);
        EXPECT_FALSE(h.wait_returned(0ms));
        EXPECT_EQ(h.down_codes(50ms), std::vector<int>{});
    }
}

// Short frames from the gateway (where TCP's acknowledgements travel) while
// pppd uploads to a gateway that reads 200 kB/s: they reach pppd at once.
TEST_P(IoLoopTls, ShortFramesPassAnUploadToASlowGateway)
{
    io_harness h(1, {.tls_version = GetParam()});
    h.gw->read_rate(200'000);
    h.start();
    std::atomic<bool> uploading{true};
    std::thread upload([&] {
        const bytes chunk = hdlc(ip_packet(0xEE, 1400)) + hdlc(ip_packet(0xEE, 1400));
        while (uploading.load())
            h.pty.write(chunk, 100ms);
    });
    std::this_thread::sleep_for(300ms); // the upload has filled what it can
    const int count = 40;
    std::vector<std::atomic<std::chrono::steady_clock::time_point>> sent(count);
    std::vector<std::chrono::milliseconds> delay(count, std::chrono::milliseconds::max());
    std::thread pppd([&] {
        bytes seen;
        int next = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (next < count && std::chrono::steady_clock::now() < end) {
            seen += h.pty.read(1 << 16, 5ms);
            for (size_t at; next < count && (at = seen.find(hdlc(ip_packet(static_cast<unsigned char>(next), 40)))) !=
                                                 bytes::npos;) {
                delay[next] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    sent[next].load());
                seen.erase(0, at + 1);
                ++next;
            }
        }
    });
    for (int i = 0; i < count; ++i) {
        sent[i].store(std::chrono::steady_clock::now());
        h.gw->send(frame(6, ip_packet(static_cast<unsigned char>(i), 40)));
        std::this_thread::sleep_for(20ms);
    }
    pppd.join();
    uploading.store(false);
    upload.join();
    std::vector<std::chrono::milliseconds> sorted = delay;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(sorted.back(), 1000ms) << "slowest of " << count;
    EXPECT_LT(sorted[count / 2], 50ms) << "median";
}

// ---------------------------------------------------------------------------
// The ends: nothing received is lost, the end is reported once

// CPU time of the whole process, for a thread that spins.
std::chrono::microseconds cpu_time()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// pppd hangs up while the gateway reads nothing and everything towards it
// is full: io_loop sees it and returns at once, and no thread spins
// meanwhile.
TEST(IoLoopV1, PppdHangingUpWhileTheGatewayDoesNotReadEndsTheTunnel)
{
    io_harness h(1, {.socket_buffer = 4096});
    h.gw->pause_reading(true);
    h.start();
    const bytes chunk = hdlc(ip_packet(1, 1000)) + hdlc(ip_packet(2, 1000));
    while (h.pty.write(chunk, 300ms)) {
    }
    const auto cpu = cpu_time();
    const auto start = std::chrono::steady_clock::now();
    h.pty.close_slave();
    EXPECT_TRUE(h.wait_returned(3s));
    const auto wall = std::chrono::steady_clock::now() - start;
    const double share = std::chrono::duration<double>(cpu_time() - cpu).count() /
                         std::chrono::duration<double>(wall).count();
    EXPECT_LT(share, 0.5) << "of a core while the tunnel ended";
    EXPECT_EQ(h.down_codes(1ms), std::vector<int>{});
}

struct gateway_end_case {
    const char *name;
    tls_step::kind_t end;
};

void PrintTo(const gateway_end_case &c, std::ostream *os) { *os << c.name; }

class IoLoopGatewayEnd : public ::testing::TestWithParam<gateway_end_case> {};

// The gateway sends 200 frames and ends while pppd speaks: pppd gets every
// one of them, and the end is down code 6, once.
TEST_P(IoLoopGatewayEnd, EveryFrameSentBeforeTheEndReachesPppd)
{
    io_harness h(1);
    h.start();
    std::atomic<bool> speaking{true};
    std::thread pppd_speaks([&] {
        for (unsigned char i = 0; speaking.load(); ++i) {
            h.pty.write(hdlc(lcp_echo(i)), 100ms);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<tls_step> flight;
    bytes want;
    for (int i = 0; i < 200; ++i) {
        const bytes p = ip_packet(static_cast<unsigned char>(i), 60 + i);
        flight.push_back({tls_step::record, frame(6, p)});
        want += hdlc(p);
    }
    flight.push_back({GetParam().end});
    h.gw->flight(flight);
    const bytes got = h.pty.read(want.size(), 5s);
    speaking.store(false);
    pppd_speaks.join();
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(h.wait_returned(3s));
    EXPECT_EQ(h.down_codes(1ms), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

INSTANTIATE_TEST_SUITE_P(Ends, IoLoopGatewayEnd,
                         ::testing::Values(gateway_end_case{"close_notify", tls_step::close_notify},
                                           gateway_end_case{"fin", tls_step::fin},
                                           gateway_end_case{"hang_up", tls_step::hang_up}),
                         [](const ::testing::TestParamInfo<gateway_end_case> &i) { return std::string(i.param.name); });

// pppd writes its last frames and hangs up at once: the gateway gets every
// one, then the client's close notice; no down code.
TEST(IoLoopV1, PppdsLastFramesReachTheGatewayThenTheCloseNotice)
{
    for (int count : {1, 5, 100}) {
        io_harness h(1);
        h.start();
        bytes all;
        for (int i = 0; i < count; ++i)
            all += hdlc(ip_packet(static_cast<unsigned char>(i), 80));
        ASSERT_TRUE(h.pty.write(all));
        h.pty.close_slave();
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, ip_packet(static_cast<unsigned char>(i), 80)))
                << "frame " << i << " of " << count;
        EXPECT_TRUE(h.wait_returned(3s));
        EXPECT_TRUE(eventually([&] { return h.gw->got_close_notify(); }, 2s)) << count;
        EXPECT_EQ(h.down_codes(1ms), std::vector<int>{});
    }
}

// A TLS 1.2 gateway asks for a renegotiation and then takes nothing (so it
// never sees the client's answer). pppd's frames then wait for the
// handshake: short ones would be written by the pseudo-terminal reader
// itself, longer ones go through the queue. The reader alone sees pppd's
// end, so it must never be the one that waits: pppd's hang-up ends the
// tunnel within the bound, with no down code, also when the gateway's
// connection drops after it.
struct stalled_reneg_case {
    const char *name;
    int frames; // one short frame is written directly; three long ones are queued
    bool gateway_fin_after;
};
void PrintTo(const stalled_reneg_case &c, std::ostream *os) { *os << c.name; }
class IoLoopStalledRenegotiation : public ::testing::TestWithParam<stalled_reneg_case> {};

TEST_P(IoLoopStalledRenegotiation, PppdHangingUpEndsTheTunnel)
{
    const stalled_reneg_case &c = GetParam();
    io_harness h(1, {.tls_version = TLS1_2_VERSION});
    h.start();
    ASSERT_TRUE(h.pty.write(hdlc(ip_packet(1, 40))));
    ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, ip_packet(1, 40)));
    h.gw->pause_reading(true);
    h.gw->flight({{tls_step::hello_request}});
    std::this_thread::sleep_for(300ms); // the client's reader is in the renegotiation now
    bytes w;
    for (int i = 0; i < c.frames; ++i)
        w += hdlc(ip_packet(static_cast<unsigned char>(2 + i), c.frames == 1 ? 40 : 1000));
    ASSERT_TRUE(h.pty.write(w, 1s));
    std::this_thread::sleep_for(300ms);
    h.pty.close_slave();
    if (c.gateway_fin_after) {
        // Past the end's bound: the tunnel has ended by now, as pppd's.
        std::this_thread::sleep_for(1500ms);
        h.gw->flight({{tls_step::fin}});
    }
    EXPECT_TRUE(h.wait_returned(3s));
    EXPECT_EQ(h.down_codes(100ms), std::vector<int>{}) << "pppd ended first";
}

INSTANTIATE_TEST_SUITE_P(Ends, IoLoopStalledRenegotiation,
                         ::testing::Values(stalled_reneg_case{"short_frame_written_directly", 1, false},
                                           stalled_reneg_case{"frames_through_the_queue", 3, false},
                                           stalled_reneg_case{"short_frame_then_gateway_fin", 1, true},
                                           stalled_reneg_case{"queued_frames_then_gateway_fin", 3, true}),
                         [](const ::testing::TestParamInfo<stalled_reneg_case> &i) { return std::string(i.param.name); });

// A packet of 200 bytes numbered in its identification field, so that a
// frame lost or out of order shows.
bytes numbered_packet(int i)
{
    bytes p = ip_packet(static_cast<unsigned char>(i), 200);
    p[3] = static_cast<char>(i >> 8);
    p[4] = static_cast<char>(i);
    return p;
}

// pppd stops reading while the gateway floods it, then the gateway asks for
// a key update and ends. The TLS reader must never wait for pppd's line:
// what the line does not take goes to the pseudo-terminal writer's queue.
// While that has room, the reader reads on to the end: io_loop returns
// within the end's bound, pppd having an unbroken first part of the frames,
// in order. Once the queue is full, the reader waits for room and the end
// stays unread in the socket behind the frames: the tunnel lives on past
// the bound, and when pppd reads again it gets every frame, in order, and
// then the end, with its reason, within the bound.
struct deaf_pppd_case {
    const char *name;
    int version;
    int past_line;        // frames sent beyond what pppd's line holds
    tls_step::kind_t end; // after a key update that asks for one back
};
void PrintTo(const deaf_pppd_case &c, std::ostream *os) { *os << c.name; }
class IoLoopDeafPppd : public ::testing::TestWithParam<deaf_pppd_case> {};

// Bytes a fresh raw pseudo-terminal takes in writes of this size before its
// reader must read.
size_t line_capacity(size_t write_size)
{
    pty_peer probe;
    fcntl(probe.master(), F_SETFL, fcntl(probe.master(), F_GETFL) | O_NONBLOCK);
    const bytes chunk(write_size, 'x');
    size_t total = 0;
    for (ssize_t n; (n = ::write(probe.master(), chunk.data(), chunk.size())) > 0;)
        total += static_cast<size_t>(n);
    return total;
}

TEST_P(IoLoopDeafPppd, GatewaysEndIsSeenWithinTheBound)
{
    const deaf_pppd_case &c = GetParam();
    const bool queue_full = c.past_line > PKT_QUEUE_LIMIT;
    log_capture log;
    io_harness h(c.version, {.tls_version = TLS1_3_VERSION});
    h.start();
    // A few frames a flight, so the TLS reader finds the line's writer idle
    // and writes them itself, up to the moment the line is full.
    constexpr int per_flight = 5;
    const size_t encoded = hdlc(numbered_packet(0)).size();
    const size_t capacity = line_capacity(encoded * per_flight);
    const int count = static_cast<int>(capacity / encoded) + c.past_line;
    bytes want;
    for (int i = 0; i < count; i += per_flight) {
        std::vector<tls_step> flight;
        for (int j = i; j < std::min(count, i + per_flight); ++j) {
            flight.push_back({tls_step::record, h.inbound(numbered_packet(j))});
            want += hdlc(numbered_packet(j));
        }
        h.gw->flight(flight);
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms); // the tunnel has taken what it will
    h.gw->flight({{tls_step::key_update_requested}, {c.end}});
    if (queue_full) {
        EXPECT_FALSE(h.wait_returned(1500ms)) << "the tunnel ended with frames in the socket that pppd never got";
        const bytes got = h.pty.read(want.size(), 5s);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "pppd's " << got.size() << " bytes are not the frames in order";
        EXPECT_TRUE(h.wait_returned(1500ms)) << "io_loop did not see the gateway's end within the bound";
    } else {
        EXPECT_TRUE(h.wait_returned(1500ms)) << "io_loop did not see the gateway's end within the bound";
        const bytes got = h.pty.read(want.size(), 200ms);
        EXPECT_GE(got.size(), capacity / 2) << "pppd's line was never full";
        EXPECT_TRUE(got == want.substr(0, got.size())) << "pppd's " << got.size() << " bytes are not the first ones in order";
    }
    ASSERT_TRUE(h.wait_returned(5s));
    EXPECT_LE(hvc::tunnel::last_queue_peaks().inbound, PKT_QUEUE_LIMIT);
    if (queue_full) {
        EXPECT_GT(hvc::tunnel::last_queue_peaks().inbound, PKT_QUEUE_LIMIT / 2) << "the queue never filled";
    }
    EXPECT_EQ(h.down_codes(1ms), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
    EXPECT_EQ(log.lines_with("ssl read failed[") + log.lines_with("ssl read: the gateway closed"), 1u)
        << "the end's reason, once";
    if (c.end == tls_step::close_notify_open) {
        EXPECT_TRUE(eventually([&] { return h.gw->got_close_notify(); }, 2s)) << "no close notice back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IoLoopDeafPppd,
    ::testing::Values(deaf_pppd_case{"v1_close_notify_queue_not_full", 1, 100, tls_step::close_notify},
                      deaf_pppd_case{"v0_fin_queue_not_full", 0, 100, tls_step::fin},
                      deaf_pppd_case{"v1_close_notify_queue_full", 1, 600, tls_step::close_notify},
                      deaf_pppd_case{"v0_hang_up_queue_full", 0, 600, tls_step::hang_up},
                      deaf_pppd_case{"v1_fin_queue_full", 1, 600, tls_step::fin},
                      deaf_pppd_case{"v1_close_notify_without_fin_queue_full", 1, 600, tls_step::close_notify_open}),
    [](const ::testing::TestParamInfo<deaf_pppd_case> &i) { return std::string(i.param.name); });

// The gateway sends its last frames and its FIN in one go, while pppd is
// behind: the FIN reaches the client's socket long before the frames ahead
// of it are read, and pppd takes longer than the end's bound to read them.
// Every frame still reaches pppd, in order, then the end, with down code 6.
struct pppd_behind_case {
    const char *name;
    int frames;
    std::chrono::milliseconds pause; // before pppd reads at all
    bool slow;                       // reads about 120 kB/s, else all it can
};
void PrintTo(const pppd_behind_case &c, std::ostream *os) { *os << c.name; }
class IoLoopPppdBehind : public ::testing::TestWithParam<pppd_behind_case> {};

TEST_P(IoLoopPppdBehind, EveryFrameBeforeTheFinReachesPppd)
{
    const pppd_behind_case &c = GetParam();
    io_harness h(1, {.tls_version = TLS1_3_VERSION});
    h.start();
    std::vector<tls_step> flight;
    bytes want;
    for (int i = 0; i < c.frames; ++i) {
        flight.push_back({tls_step::record, h.inbound(numbered_packet(i))});
        want += hdlc(numbered_packet(i));
    }
    flight.push_back({tls_step::fin});
    h.gw->flight(flight);
    std::this_thread::sleep_for(c.pause);
    if (c.pause > 0ms) {
        EXPECT_TRUE(h.gw->sent_all()) << "the FIN was not in the client's socket before pppd read";
    }
    bytes got;
    if (c.slow) {
        constexpr double bytes_per_second = 120'000;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const size_t due = std::min(want.size(), static_cast<size_t>(elapsed * bytes_per_second));
            if (got.size() == want.size() || elapsed > 20)
                break;
            if (due > got.size()) {
                const bytes b = h.pty.read(due - got.size(), 10ms);
                if (b.empty() && h.wait_returned(0ms))
                    break;
                got += b;
            }
            std::this_thread::sleep_for(10ms);
        }
    } else {
        got = h.pty.read(want.size(), 5s);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "pppd's " << got.size() << " bytes are not the frames in order";
    EXPECT_TRUE(h.wait_returned(3s));
    EXPECT_EQ(h.down_codes(1ms), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

INSTANTIATE_TEST_SUITE_P(Pace, IoLoopPppdBehind,
                         ::testing::Values(pppd_behind_case{"pausing_past_the_bound", 1200, 1500ms, false},
                                           pppd_behind_case{"reading_slowly", 2000, 0ms, true}),
                         [](const ::testing::TestParamInfo<pppd_behind_case> &i) { return std::string(i.param.name); });

// The gateway sends its close notice while pppd sends a burst, and reads on
// what the client sends (a half close). Every frame the tunnel has read from
// pppd's line reaches the gateway, in order, before the client's own close
// notice. What the tunnel never read stays in the line, where the test
// finds it.
TEST(IoLoopV1, FramesReadFromPppdAroundTheGatewaysCloseReachIt)
{
    constexpr int count = 3000;
    for (int round = 0; round < 5 && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        io_harness h(1);
        h.start();
        // The tunnel runs both ways before the burst.
        ASSERT_TRUE(h.pty.write(hdlc(numbered_packet(0))));
        ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(0)));
        std::atomic<int> written{1};
        std::atomic<bool> stop{false}, done{false};
        std::thread pppd([&] {
            for (int i = 1; i < count && !stop.load() && h.pty.write(hdlc(numbered_packet(i)), 2s); ++i)
                written.store(i + 1);
            done.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * round));
        h.gw->flight({{tls_step::close_notify_reading}});
        const bool returned = h.wait_returned(3s);
        stop.store(true);
        bytes unread;
        for (bool last = false; !last;) {
            last = done.load();
            char b[65536];
            for (ssize_t n; (n = ::read(h.pty.master(), b, sizeof b)) > 0;)
                unread.append(b, static_cast<size_t>(n));
            std::this_thread::sleep_for(5ms);
        }
        pppd.join();
        ASSERT_TRUE(returned);
        size_t read_bytes = 0;
        for (int i = 0; i < written.load(); ++i)
            read_bytes += hdlc(numbered_packet(i)).size();
        read_bytes -= unread.size();
        int read_frames = 0;
        for (size_t at = 0; at + hdlc(numbered_packet(read_frames)).size() <= read_bytes; ++read_frames)
            at += hdlc(numbered_packet(read_frames)).size();
        int got = 1;
        while (auto f = h.gw->take_frame(TUNNEL_HEADER_V1, 300ms)) {
            ASSERT_EQ(*f, frame(6, numbered_packet(got))) << "frame " << got;
            ++got;
        }
        EXPECT_TRUE(eventually([&] { return h.gw->got_close_notify(); }, 2s)) << "the connection took no more";
        EXPECT_EQ(got, read_frames) << "of " << written.load() << " frames pppd wrote, the tunnel read " << read_frames
                                    << " and the gateway got " << got;
    }
}

// The gateway resets the connection (it closes with the client's bytes
// unread): the reason is logged once, the socket's error named once.
TEST(IoLoopV1, ResetIsLoggedWithItsErrorOnce)
{
    log_capture log;
    io_harness h(1);
    h.start();
    h.gw->pause_reading(true);
    ASSERT_TRUE(h.pty.write(hdlc(ip_packet(1, 100))));
    // Only bytes left unread make the close a reset: with none, it is a
    // plain close and the log names no socket error.
    ASSERT_TRUE(eventually([&] { return counter(h.shared.bytes_sent) > 0; }, 10s)) << "the client sent nothing";
    h.gw.reset();
    EXPECT_TRUE(h.wait_returned(3s));
    EXPECT_EQ(h.down_codes(1ms), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
    EXPECT_EQ(log.lines_with("ssl read failed[") + log.lines_with("ssl write failed["), 1u);
    EXPECT_EQ(log.lines_with("Connection reset by peer") + log.lines_with("Broken pipe"), 1u) << "the error named twice\n" << log.text();
}

// Seeded runs of everything at once: frame sizes, pacing, both TLS
// versions, key updates and renegotiations, small socket buffers, and every
// kind of end. Whatever was sent before the end reaches the other side,
// the end is reported as its side says, and io_loop returns within its
// bound. HVC_TUNNEL_SEEDS sets the count.
TEST(IoLoopRandom, WhatWasSentBeforeAnyEndArrives)
{
    const char *env = getenv("HVC_TUNNEL_SEEDS");
    const int seeds = env ? atoi(env) : 120;
    enum end_kind { close_notify, fin, hang_up, pppd_hangs_up, stop, kinds };
    for (int seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(static_cast<unsigned>(seed));
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        const int version = pick(2);
        const int tls = pick(2) ? TLS1_2_VERSION : TLS1_3_VERSION;
        io_harness h(version, {.tls_version = tls, .socket_buffer = pick(2) ? 4096 : 0});
        if (pick(2)) {
            if (tls == TLS1_2_VERSION)
                h.gw->renegotiate_every(1 + pick(4));
            else
                h.gw->key_update_every(1 + pick(4));
        }
        const end_kind end = static_cast<end_kind>(pick(kinds));
        h.start();
        std::vector<bytes> to_pppd(pick(12)), to_gw(pick(12));
        for (size_t i = 0; i < to_pppd.size(); ++i)
            to_pppd[i] = ip_packet(static_cast<unsigned char>(i), 21 + pick(1200));
        for (size_t i = 0; i < to_gw.size(); ++i)
            to_gw[i] = ip_packet(static_cast<unsigned char>(0x80 + i), 21 + pick(1200));
        const bool pause = pick(3) == 0;
        std::vector<int> cut(to_gw.size());
        for (int &c : cut)
            c = pick(2);
        std::thread pppd([&] {
            bytes chunk;
            for (size_t i = 0; i < to_gw.size(); ++i) {
                chunk += hdlc(to_gw[i]);
                if (cut[i]) {
                    h.pty.write(chunk, 2s);
                    chunk.clear();
                }
            }
            h.pty.write(chunk, 2s);
        });
        std::vector<tls_step> flight;
        bytes want;
        for (const bytes &p : to_pppd) {
            flight.push_back({tls_step::record, h.inbound(p)});
            want += hdlc(p);
            if (pick(3) == 0) {
                h.gw->flight(flight);
                flight.clear();
                if (pause)
                    std::this_thread::sleep_for(std::chrono::milliseconds(pick(5)));
            }
        }
        h.gw->flight(flight);
        pppd.join();
        if (end == close_notify || end == fin || end == hang_up) {
            h.gw->flight({{end == close_notify ? tls_step::close_notify : end == fin ? tls_step::fin : tls_step::hang_up}});
            EXPECT_EQ(hex(h.pty.read(want.size(), 3s)), hex(want));
            EXPECT_TRUE(h.wait_returned(3s));
            EXPECT_EQ(h.down_codes(1ms), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
        } else if (end == pppd_hangs_up) {
            h.pty.close_slave();
            for (size_t i = 0; i < to_gw.size(); ++i)
                ASSERT_EQ(hex(h.gw->take_frame(h.header(), 3s).value_or("")), hex(h.outbound(to_gw[i]))) << i;
            EXPECT_TRUE(h.wait_returned(3s));
            EXPECT_EQ(h.down_codes(1ms), std::vector<int>{});
        } else {
            EXPECT_EQ(hex(h.pty.read(want.size(), 3s)), hex(want));
            for (size_t i = 0; i < to_gw.size(); ++i)
                ASSERT_EQ(hex(h.gw->take_frame(h.header(), 3s).value_or("")), hex(h.outbound(to_gw[i]))) << i;
            io_loop_stop();
            EXPECT_TRUE(h.wait_returned(3s));
            EXPECT_EQ(h.down_codes(1ms), std::vector<int>{});
        }
        if (HasFailure())
            break;
    }
}

} // namespace

namespace {

// The descriptors io_loop makes for itself: the last of them, the one that
// wakes the pseudo-terminal reader at the gateway's end. With it, the
// gateway's close notice ends a quiet tunnel at once; when it cannot be
// made (EMFILE), the set-up is refused as for every other descriptor, never
// a tunnel whose end runs out the whole bound.
TEST(IoLoopV1, GatewaysEndWithoutRoomForOneMoreDescriptorComesAtOnce)
{
    // Also makes the process-wide done descriptor, as an earlier io_loop
    // would have.
    auto end_after_close_notice = [](io_harness &h) {
        h.start();
        EXPECT_TRUE(h.pty.write(hdlc(numbered_packet(0))));
        EXPECT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(0)));
        const auto at = std::chrono::steady_clock::now();
        h.gw->flight({{tls_step::close_notify_reading}});
        EXPECT_TRUE(h.wait_returned(5s));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at);
    };
    {
        io_harness h(1);
        EXPECT_LT(end_after_close_notice(h), 500ms) << "the gateway's end ran out the bound";
    }
    EXPECT_EXIT(
        {
            io_harness h(1);
            // The set-up needs no gateway; one left running would race the
            // child's exit.
            h.gw.reset();
            // Room for the stop descriptor and the TLS channel's two, not
            // one more.
            int free_seen = 0;
            rlim_t limit = 0;
            for (int fd = 0; fd < 4096 && !limit; ++fd) {
                if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && ++free_seen == 4)
                    limit = static_cast<rlim_t>(fd);
            }
            rlimit low{};
            if (limit == 0 || getrlimit(RLIMIT_NOFILE, &low) != 0)
                std::_Exit(2);
            low.rlim_cur = limit;
            if (setrlimit(RLIMIT_NOFILE, &low) != 0)
                std::_Exit(2);
            h.start();
            std::fprintf(stderr, "io_loop %s\n", h.wait_returned(5s) ? "returned" : "ran on");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "io loop set-up");
}

} // namespace

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HVC_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HVC_TEST_ASAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
namespace {

// The running tunnel against a gateway that reads nothing and asks, before
// each of its records, for a key update back: the client's memory stays
// bounded however long the gateway goes on, since the tunnel ends, as on
// the gateway's failure, once too much waits to be sent.
TEST(IoLoopV1, KeyUpdatesFromAGatewayThatReadsNothingKeepMemoryBounded)
{
    log_capture log;
    io_harness h(1, {.tls_version = TLS1_3_VERSION, .socket_buffer = 4096});
    h.start();
    ASSERT_TRUE(h.pty.write(hdlc(numbered_packet(0))));
    ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(0)));
    h.gw->pause_reading(true);
    size_t most = 0;
    // A hundred at a time, the next once the gateway has made the last:
    // flights it holds would count against the client's memory.
    auto flood = [&](int rounds) {
        for (int i = 0; i < rounds; i += 100) {
            std::vector<tls_step> flight;
            for (int j = 0; j < 100; ++j) {
                flight.push_back({tls_step::key_update_requested});
                flight.push_back({tls_step::record, h.inbound({})}); // an empty frame: nothing for pppd
            }
            h.gw->flight(flight);
            // Long enough for a loaded machine: a client merely slow to
            // take a flight must not pass for one that takes no more.
            const bool taken = eventually([&] { return h.gw->unsent() == 0; }, 10s);
            most = std::max(most, __sanitizer_get_current_allocated_bytes());
            if (!taken)
                break; // the client takes no more
        }
        std::this_thread::sleep_for(300ms);
    };
    flood(2000);
    const size_t before = __sanitizer_get_current_allocated_bytes();
    most = before;
    // The answers to these outgrow the cap three times over.
    flood(30000);
    std::printf("client and gateway heap: %zu before, at most %zu during 30000 more key updates\n", before, most);
    EXPECT_LT(most, before + hvc::tunnel::tls_channel::unsent_cap + 256 * 1024)
        << "memory grows with what the gateway sends";
    EXPECT_TRUE(h.wait_returned(10s)) << "the tunnel runs on for a gateway that reads nothing";
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
    EXPECT_EQ(log.lines_with("ssl read failed[the gateway does not read: more than 262144 bytes wait to be sent]"),
              1u)
        << log.text();
}

} // namespace
#endif

namespace {

// The gateway stops reading and asks, before each of its frames, for a key
// update back, until the client's answers wait far beyond what its own
// records ever leave (though short of the cap that ends a gateway that
// never reads). Then the gateway ends, with its socket left open or not.
// The client reads on all the while: every frame reaches pppd and each way
// of ending is seen within the end's bound.
struct held_end_case {
    const char *name;
    tls_step::kind_t end;
};
void PrintTo(const held_end_case &c, std::ostream *os) { *os << c.name; }
class IoLoopHeldReader : public ::testing::TestWithParam<held_end_case> {};

TEST_P(IoLoopHeldReader, GatewaysEndIsSeenWithinTheBound)
{
    io_harness h(1, {.tls_version = TLS1_3_VERSION, .socket_buffer = 4096});
    h.start();
    h.gw->pause_reading(true);
    constexpr int per_flight = 40;
    // About 135 KB of answers: twice what once held the reader back, half
    // of the cap.
    constexpr int key_updates = 5000;
    int sent = 0;
    bytes want, got;
    for (; sent < key_updates && got.size() == want.size();) {
        std::vector<tls_step> flight;
        bytes framed;
        for (int j = 0; j < per_flight; ++j, ++sent) {
            const bytes packet = ip_packet(static_cast<unsigned char>(sent), 28);
            flight.push_back({tls_step::key_update_requested});
            flight.push_back({tls_step::record, h.inbound(packet)});
            framed += hdlc(packet);
        }
        h.gw->flight(flight);
        want += framed;
        got += h.pty.read(framed.size(), 1s);
    }
    std::printf("pppd got %zu of %zu bytes from %d key updates and frames\n", got.size(), want.size(), sent);
    ASSERT_TRUE(eventually([&] { return h.gw->sent_all(); }, 2s)) << "the gateway's last flight is not all in the socket";
    h.gw->flight({{GetParam().end}});
    ASSERT_TRUE(eventually([&] { return h.gw->sent_all(); }, 2s)) << "the gateway's end is not in the client's socket";
    const auto end_sent = std::chrono::steady_clock::now();
    const bool ended = h.wait_returned(3s);
    EXPECT_TRUE(ended) << "the tunnel runs on after the gateway's end";
    got += h.pty.read(want.size() - got.size(), 1s);
    EXPECT_EQ(got.size(), want.size()) << "frames sent before the gateway's end did not reach pppd";
    EXPECT_TRUE(got == want) << "pppd's frames are not the gateway's, in order";
    if (!ended) {
        // Only the gateway's reading again lets the client see the end.
        h.gw->pause_reading(false);
        const bool later = h.wait_returned(10s);
        std::printf("once the gateway reads again: io_loop %s after %lld ms\n", later ? "returns" : "still runs",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - end_sent)
                                               .count()));
    }
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

INSTANTIATE_TEST_SUITE_P(Ends, IoLoopHeldReader,
                         ::testing::Values(held_end_case{"close_notify_socket_left_open", tls_step::close_notify_open},
                                           held_end_case{"close_notify_then_fin", tls_step::close_notify},
                                           held_end_case{"fin", tls_step::fin}),
                         [](const ::testing::TestParamInfo<held_end_case> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// The set-up deadline passes as the gateway ends the tunnel: its watcher
// tells down code 4 and stops io_loop, which has seen the gateway's end. The
// client is told one down code for the one end, whichever sender comes
// first, at every moment around the gateway's end and after io_loop has
// returned (the deadline lives on until the set-up returns). The code is the
// cause that took it: the deadline's 4 only when its watcher took it, and
// 6 whenever io_loop had seen the gateway's end before it returned.
TEST(IoLoopV1, TheDeadlineAtTheGatewaysEndTellsOneDownCode)
{
    // Milliseconds from the gateway's FIN to the deadline; -1000: once
    // io_loop has returned.
    const int moments[] = {-2, 0, 0, 1, 2, 3, 5, 10, -1000, -1000};
    constexpr int runs = 50;
    int doubles = 0;
    for (int run = 0; run < runs; ++run) {
        const int moment = moments[run % std::size(moments)];
        io_harness h(1);
        h.start();
        ASSERT_TRUE(h.pty.write(hdlc(numbered_packet(run))));
        ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(run)));
        // As the watcher does when the deadline passes.
        bool deadline_took_it = false;
        auto deadline = [&] {
            deadline_took_it = io_send_down(h.msg_sock(), SSLVPN_DOWN_SETUP_TIMEOUT) != 0;
            if (moment != -1000)
                io_loop_stop();
        };
        const auto fin_at = std::chrono::steady_clock::now() + 20ms;
        std::thread watcher;
        if (moment != -1000) {
            watcher = std::thread([&] {
                std::this_thread::sleep_until(fin_at + std::chrono::milliseconds(moment));
                deadline();
            });
        }
        std::this_thread::sleep_until(fin_at);
        h.gw->flight({{tls_step::fin}});
        ASSERT_TRUE(h.wait_returned(5s));
        if (watcher.joinable())
            watcher.join();
        else
            deadline();
        const std::vector<int> codes = h.down_codes(50ms);
        if (codes.size() != 1) {
            ++doubles;
            std::printf("run %d, deadline at %d ms: %zu down codes\n", run, moment, codes.size());
        }
        for (int code : codes)
            EXPECT_EQ(code, deadline_took_it ? SSLVPN_DOWN_SETUP_TIMEOUT : SSLVPN_DOWN_TLS_FAILED)
                << "run " << run << ", deadline at " << moment << " ms";
        if (moment == -1000)
            EXPECT_FALSE(deadline_took_it) << "run " << run << ": the gateway's end had been told";
        if (io_loop_stop_requested()) {
            // The stop came after io_loop had ended: the next one takes it.
            io_harness spent(1);
            spent.start();
            ASSERT_TRUE(spent.wait_returned(5s));
        }
    }
    EXPECT_EQ(doubles, 0) << "of " << runs << " runs, these told other than one down code";
}

// The gateway ends the tunnel (its FIN) while it reads nothing, so the end
// takes its whole bound to drain what pppd sent; the set-up deadline passes
// within that bound. The end seen first is the one the client is told:
// down code 6, not the deadline's 4 and its notice.
TEST(IoLoopV1, TheGatewaysEndSeenBeforeTheDeadlineKeepsItsDownCode)
{
    io_harness h(1, {.socket_buffer = 4096});
    h.start();
    ASSERT_TRUE(h.pty.write(hdlc(numbered_packet(0))));
    ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(0)));
    h.gw->pause_reading(true);
    // pppd's upload that the gateway never takes: the end's drain waits for it.
    for (int i = 1; i < 200; ++i)
        h.pty.write(hdlc(ip_packet(static_cast<unsigned char>(i), 1400)), 20ms);
    h.gw->flight({{tls_step::fin}});
    ASSERT_TRUE(eventually([&] { return h.gw->sent_all(); }, 2s));
    std::this_thread::sleep_for(300ms); // the client has read the FIN by now
    // As the watcher does when the deadline passes.
    io_send_down(h.msg_sock(), SSLVPN_DOWN_SETUP_TIMEOUT);
    io_loop_stop();
    ASSERT_TRUE(h.wait_returned(5s));
    EXPECT_EQ(h.down_codes(), std::vector<int>{SSLVPN_DOWN_TLS_FAILED});
}

} // namespace

namespace {

// Which side ends the tunnel first, and when a later cause (the set-up
// deadline's 4, the route set-up's failure 2) asks for the down code: within
// the end's bound, or once io_loop has returned (the deadline and the route
// watch live on until the set-up returns).
struct late_cause_case {
    const char *name;
    bool gateway_ends; // else pppd hangs up
    bool after_return; // else within the end's bound
    int code;
};

void PrintTo(const late_cause_case &c, std::ostream *os) { *os << c.name; }

class IoLoopLateCause : public ::testing::TestWithParam<late_cause_case> {};

// The end seen first is the end the client is told: the gateway's is 6, and
// pppd's is no code of the tunnel's at all (the session process tells it).
// A deadline or a failed route set-up that comes after that end, in its
// bound or after io_loop's clean-up, tells nothing: neither a 4 with its
// "did not come up" notice, nor a 2 that ends keep-alive for an end that
// keep-alive would have connected again after.
TEST_P(IoLoopLateCause, TheFirstEndKeepsTheDownCode)
{
    const late_cause_case c = GetParam();
    io_harness h(1, {.socket_buffer = 4096});
    h.start();
    ASSERT_TRUE(h.pty.write(hdlc(numbered_packet(0))));
    ASSERT_EQ(h.gw->take_frame(TUNNEL_HEADER_V1), frame(6, numbered_packet(0)));
    // pppd's upload that the gateway never takes: the end's drain waits for
    // it, so the end lasts its whole bound.
    h.gw->pause_reading(true);
    for (int i = 1; i < 200; ++i)
        h.pty.write(hdlc(ip_packet(static_cast<unsigned char>(i), 1400)), 20ms);
    if (c.gateway_ends) {
        h.gw->flight({{tls_step::fin}});
        ASSERT_TRUE(eventually([&] { return h.gw->sent_all(); }, 2s));
    } else {
        h.pty.close_slave();
    }
    if (c.after_return)
        ASSERT_TRUE(h.wait_returned(5s));
    else
        std::this_thread::sleep_for(300ms); // the end has been seen by now
    const bool took = io_send_down(h.msg_sock(), c.code) != 0;
    if (!c.after_return)
        io_loop_stop();
    ASSERT_TRUE(h.wait_returned(5s));
    EXPECT_FALSE(took) << "the later cause took the down code";
    const std::vector<int> expected =
        c.gateway_ends ? std::vector<int>{SSLVPN_DOWN_TLS_FAILED} : std::vector<int>{};
    EXPECT_EQ(h.down_codes(), expected);
    if (io_loop_stop_requested()) {
        io_harness spent(1);
        spent.start();
        ASSERT_TRUE(spent.wait_returned(5s));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IoLoopLateCause,
    ::testing::Values(late_cause_case{"gateway_then_deadline_in_bound", true, false, SSLVPN_DOWN_SETUP_TIMEOUT},
                      late_cause_case{"gateway_then_route_failure_in_bound", true, false, SSLVPN_DOWN_START_FAILED},
                      late_cause_case{"gateway_then_deadline_after_return", true, true, SSLVPN_DOWN_SETUP_TIMEOUT},
                      late_cause_case{"pppd_then_deadline_in_bound", false, false, SSLVPN_DOWN_SETUP_TIMEOUT},
                      late_cause_case{"pppd_then_route_failure_in_bound", false, false, SSLVPN_DOWN_START_FAILED},
                      late_cause_case{"pppd_then_deadline_after_return", false, true, SSLVPN_DOWN_SETUP_TIMEOUT},
                      late_cause_case{"pppd_then_route_failure_after_return", false, true,
                                      SSLVPN_DOWN_START_FAILED}),
    [](const ::testing::TestParamInfo<late_cause_case> &i) { return std::string(i.param.name); });

} // namespace
