// The TLS connection shared by the tunnel's reader and writer, on its own,
// against a TLS peer over a socket pair: reads that must not wait, a
// gateway's key update while the writer's record is pending, and which
// thread says why the connection ended.
#include "tls_gateway_peer.h"

#include "tls_channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>

using namespace std::chrono_literals;
using hvc::tunnel::tls_channel;
using hvc::tunnel::tls_failure;
using tunnel_test::gateway_peer;
using tunnel_test::tls_step;

namespace {

// The client's end as io_loop sets it up, with the gateway's pump running.
class channel_pair {
public:
    explicit channel_pair(int socket_buffer = 0)
    {
        signal(SIGPIPE, SIG_IGN);
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0)
            throw std::runtime_error("socketpair");
        if (socket_buffer > 0) {
            for (int fd : fds_) {
                setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);
            }
        }
        gw = std::make_unique<gateway_peer>(fds_[1], TLS1_3_VERSION);
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = tunnel_test::connect_pair(ctx_, fds_[0], *gw);
        if (!ssl_)
            throw std::runtime_error("handshake");
        fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
        stop_ = eventfd(0, EFD_CLOEXEC);
        channel = std::make_unique<tls_channel>(ssl_, fds_[0], stop_);
        gw->start();
    }
    ~channel_pair()
    {
        stop();
        channel.reset();
        gw.reset();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fds_[0]);
        ::close(stop_);
    }
    void stop()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(stop_, &one, sizeof one);
    }

    // One read as the TLS reader makes it.
    struct read_result {
        int n;
        std::string data;
        bool more;
        tls_failure failure;
    };
    read_result read(bool may_wait)
    {
        read_result r{};
        char buf[16384];
        r.n = channel->read(buf, sizeof buf, may_wait, &r.more, &r.failure);
        if (r.n > 0)
            r.data.assign(buf, static_cast<size_t>(r.n));
        return r;
    }

    std::unique_ptr<gateway_peer> gw;
    std::unique_ptr<tls_channel> channel;

private:
    int fds_[2] = {-1, -1};
    int stop_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
};

// A record followed by TLS bytes that carry no data: the first read says
// more is there, the read after it does not wait for data that has not
// come; the next read that may wait gets the next record.
TEST(TlsChannel, ReadThatMayNotWaitSaysSoAtOnce)
{
    channel_pair c;
    for (tls_step::kind_t tail : {tls_step::key_update, tls_step::session_ticket}) {
        c.gw->flight({{tls_step::record, "frame"}, {tail}});
        auto first = c.read(true);
        ASSERT_EQ(first.data, "frame");
        EXPECT_TRUE(first.more) << "the bytes behind the record are in hand";
        auto follow = std::async(std::launch::async, [&] { return c.read(false); });
        if (follow.wait_for(500ms) != std::future_status::ready) {
            c.stop();
            FAIL() << "a read that may not wait waited";
        }
        EXPECT_EQ(follow.get().n, tls_channel::would_block);
        c.gw->send("next");
        EXPECT_EQ(c.read(true).data, "next");
    }
}

// The gateway asks for a key update while the writer's record has gone out
// only in part: the reader reads on at once, the answer goes out behind the
// record, and the connection never breaks.
TEST(TlsChannel, KeyUpdateWhileAWriteIsPendingNeverStopsTheReader)
{
    channel_pair c(4096);
    c.gw->pause_reading(true);
    const std::string record(16000, 'w');
    auto written = std::async(std::launch::async, [&] {
        tls_failure f;
        return c.channel->write(record.data(), static_cast<int>(record.size()), true, &f);
    });
    // The gateway reads nothing, so the record stays pending.
    ASSERT_EQ(written.wait_for(300ms), std::future_status::timeout);
    c.gw->flight({{tls_step::key_update_requested}, {tls_step::record, "after the update"}});
    auto read = std::async(std::launch::async, [&] { return c.read(true); });
    ASSERT_EQ(read.wait_for(2s), std::future_status::ready) << "the reader waited for the pending record";
    auto r = read.get();
    EXPECT_EQ(r.data, "after the update") << r.failure.reason;
    c.gw->pause_reading(false);
    ASSERT_EQ(written.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(written.get(), static_cast<int>(record.size()));
    EXPECT_EQ(c.gw->take(record.size()), record);
    // Both ways still work under the new keys.
    tls_failure f;
    EXPECT_EQ(c.channel->write("x", 1, true, &f), 1);
    EXPECT_EQ(c.gw->take(1), "x");
    c.gw->send("y");
    EXPECT_EQ(c.read(true).data, "y");
}

// A forged record breaks the connection in the reader: the reader's failure
// carries the library's reason; the writer's failure after it says only that
// the connection ended (its own thread has no reason to give).
TEST(TlsChannel, TheThreadThatFindsTheFailureGivesTheReason)
{
    channel_pair c;
    c.gw->send_raw(std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x'));
    auto r = c.read(true);
    ASSERT_LE(r.n, 0);
    EXPECT_TRUE(r.failure.first);
    EXPECT_NE(r.failure.reason, "connection ended");
    EXPECT_NE(r.failure.reason.find("SSL routines"), std::string::npos) << r.failure.reason;

    auto w = std::async(std::launch::async, [&] {
        tls_failure f;
        const int n = c.channel->write("late", 4, true, &f);
        return std::make_pair(n, f);
    });
    ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
    auto [n, f] = w.get();
    EXPECT_LE(n, 0);
    EXPECT_FALSE(f.first);
    EXPECT_EQ(f.reason, "connection ended");
}

TEST(TlsChannel, CloseNoticeIsAnEndNotAFailure)
{
    channel_pair c;
    c.gw->flight({{tls_step::record, "last"}, {tls_step::close_notify}});
    EXPECT_EQ(c.read(true).data, "last");
    auto r = c.read(true);
    EXPECT_EQ(r.n, 0);
    EXPECT_TRUE(r.failure.closed());
    EXPECT_TRUE(r.failure.first);
}

TEST(TlsChannel, StopEndsAWaitingRead)
{
    channel_pair c;
    auto r = std::async(std::launch::async, [&] { return c.read(true); });
    EXPECT_EQ(r.wait_for(100ms), std::future_status::timeout);
    c.stop();
    ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(r.get().n, tls_channel::stopped);
}

} // namespace

namespace {

// A gateway that reads nothing while it asks, record after record, for a key
// update back: every answer the reader makes waits in memory for a socket
// that takes no more. Once too much waits, the reader's call fails and ends
// the connection: what waits stays bounded, and waiting for the gateway to
// read would leave its end unseen.
TEST(TlsChannel, KeyUpdateAnswersToAGatewayThatReadsNothingStayBounded)
{
    channel_pair c(4096);
    c.gw->pause_reading(true);
    // Answers to these many outgrow the cap twice over.
    constexpr int rounds = 20000;
    for (int i = 0; i < rounds; i += 100) {
        std::vector<tls_step> flight;
        for (int j = 0; j < 100; ++j) {
            flight.push_back({tls_step::key_update_requested});
            flight.push_back({tls_step::record, "x"});
        }
        c.gw->flight(flight);
    }
    std::atomic<int> got{0};
    std::atomic<bool> done{false};
    // Sends what the reader made, as the tunnel's writer does when woken.
    std::thread writer([&] {
        tls_failure f;
        while (!done.load() && c.channel->flush(true, &f) == 1)
            std::this_thread::sleep_for(1ms);
    });
    channel_pair::read_result last{};
    std::thread reader([&] {
        while (got.load() < rounds) {
            last = c.read(true);
            if (last.n <= 0)
                break;
            got += last.n;
        }
        done.store(true);
    });
    size_t most = 0;
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !done.load() && std::chrono::steady_clock::now() < until;) {
        most = std::max(most, c.channel->unsent());
        std::this_thread::sleep_for(5ms);
    }
    const bool ended = done.load();
    most = std::max(most, c.channel->unsent());
    done.store(true);
    c.stop();
    reader.join();
    writer.join();
    std::printf("read %d records; at most %zu bytes made for a gateway that reads nothing\n", got.load(), most);
    ASSERT_TRUE(ended) << "the reader neither ended nor read everything";
    EXPECT_LT(got.load(), rounds) << "the reader read on past the cap";
    EXPECT_EQ(last.n, -1);
    EXPECT_TRUE(last.failure.first);
    EXPECT_NE(last.failure.reason.find("the gateway does not read"), std::string::npos) << last.failure.reason;
    EXPECT_GT(most, tls_channel::unsent_cap);
    EXPECT_LE(most, tls_channel::unsent_cap + 2 * tls_channel::read_high)
        << "the answers grow with what the gateway sends";
}

} // namespace
