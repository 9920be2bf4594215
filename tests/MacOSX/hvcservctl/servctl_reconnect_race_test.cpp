// A handle's waiters while the handle connects again (the monitor thread
// does so when the daemon restarts), and a descriptor request the daemon
// never answers. The daemon's end is played by the test where its timing
// matters, and is the real daemon where only its answers do.
#include "common/gmsg.h"
#include "common/serv_api/serv_ctl/hvcservctl_api.h"
#include "support/mac_root.h"
#include "servctl_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using hvc::test::MacRoot;
using hvc::test::wait_for;

// The daemon's socket, answered by hand.
class FakeDaemon {
public:
    explicit FakeDaemon(const MacRoot &root)
    {
        fs::create_directories(root.path("/var/run"));
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", root.path("/var/run/hvcservctl.sock").c_str());
        bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        listen(listener_, 8);
    }
    ~FakeDaemon()
    {
        for (int fd : {listener_, notify_, request_})
            if (fd >= 0)
                close(fd);
    }
    void accept_both()
    {
        for (int fd : {notify_, request_})
            if (fd >= 0)
                close(fd);
        notify_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        request_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    gmsg_t *next_on(int fd) const
    {
        gserv_conn_t conn{fd, nullptr, nullptr, nullptr};
        return gserv_recv(&conn, 5);
    }
    void answer_on(int fd, int seq, int code) const
    {
        gmsg_t *r = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_RET_CODE);
        gmsg_add_int(r, SCTL_KEY_RETCODE, code);
        if (seq != 0)
            gmsg_add_int(r, SCTL_KEY_REQ_SEQ, seq);
        gserv_sendfd(fd, r);
        gmsg_release(r);
    }
    int notify() const { return notify_; }
    int request() const { return request_; }
    // The request channel's connection goes (its peer sees the end).
    void drop_request()
    {
        close(request_);
        request_ = -1;
    }

private:
    int listener_ = -1, notify_ = -1, request_ = -1;
};

class ServctlReconnectRace : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::thread accepting([&] { daemon_.accept_both(); });
        handle_ = hvcservctl_connect();
        accepting.join();
        ASSERT_NE(handle_, nullptr);
        // Registered as far as the handle knows: a reconnection registers
        // it again.
        handle_->id = SERV_ID_VULSCAN;
    }
    void TearDown() override
    {
        if (handle_ != nullptr)
            hvcservctl_disconnect(handle_);
    }
    MacRoot root_;
    FakeDaemon daemon_{root_};
    hvcservctl_t *handle_ = nullptr;
};

// A thread waits for a relayed request's answer while the handle connects
// again: its wait must not read the connection the reconnection freed.
TEST_F(ServctlReconnectRace, ALongWaitReadsNoConnectionTheReconnectionFreed)
{
    std::atomic<bool> done{false};
    gmsg_t *answer = reinterpret_cast<gmsg_t *>(1);
    std::thread waiter([&] {
        gmsg_t *ask = gmsg_create(SCTL_CTL_SERVMSG, 77);
        answer = hvcservctl_send_request_tmo(handle_, SERV_ID_WEBFILTER, ask, nullptr, 0, 3);
        gmsg_release(ask);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Nobody answers the new registration: the reconnection gives up
    // after its own wait, holding the new connections.
    EXPECT_NE(hvcservctl_reconnect(handle_), 0);
    waiter.join();
    EXPECT_EQ(answer, nullptr);
}

// A descriptor request waits on its connection's number while the handle
// connects again: the number is the new request channel's by then, and the
// registration's answer there must go to the registration, not be read
// through the freed connection.
TEST_F(ServctlReconnectRace, ADescriptorWaitReadsNoConnectionTheReconnectionFreed)
{
    std::atomic<bool> asked{false};
    int got = -9, fd = -1;
    std::thread getter([&] {
        got = hvcservctl_get_wfd(handle_, "/any/file", &fd, nullptr, 0);
    });
    std::thread daemon_end([&] {
        gmsg_t *get = daemon_.next_on(daemon_.request());
        ASSERT_NE(get, nullptr);
        gmsg_release(get);
        asked = true;
        // The service connects again meanwhile (both connections wait in
        // the backlog by now), and registers.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int old_request = daemon_.request();
        const int saved_request = dup(old_request);
        daemon_.accept_both();
        gmsg_t *reg = daemon_.next_on(daemon_.notify());
        ASSERT_NE(reg, nullptr);
        gmsg_release(reg);
        daemon_.answer_on(daemon_.notify(), 0, 0);
        gmsg_t *reg2 = daemon_.next_on(daemon_.request());
        ASSERT_NE(reg2, nullptr);
        const int seq = gmsg_get_int(reg2, SCTL_KEY_REQ_SEQ);
        gmsg_release(reg2);
        // The registration is answered; then the old request channel ends,
        // which wakes the descriptor wait.
        daemon_.answer_on(daemon_.request(), seq, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        close(saved_request);
    });
    ASSERT_TRUE(wait_for([&] { return asked.load(); }));
    const int reconnected = hvcservctl_reconnect(handle_);
    daemon_end.join();
    getter.join();
    EXPECT_EQ(reconnected, 0) << "the registration's answer was taken by the descriptor wait";
    EXPECT_NE(got, 0);
}

// A descriptor request made while the handle connects again waits for the
// reconnection; it must not keep the registration from its answer, which
// would fail the reconnection (the monitor thread gives up after three).
TEST_F(ServctlReconnectRace, ADescriptorRequestDuringAReconnectionLetsItRegister)
{
    std::thread daemon_end([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        daemon_.accept_both();
        gmsg_t *reg = daemon_.next_on(daemon_.notify());
        ASSERT_NE(reg, nullptr);
        gmsg_release(reg);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        daemon_.answer_on(daemon_.notify(), 0, 0);
        gmsg_t *reg2 = daemon_.next_on(daemon_.request());
        ASSERT_NE(reg2, nullptr);
        daemon_.answer_on(daemon_.request(), gmsg_get_int(reg2, SCTL_KEY_REQ_SEQ), 0);
        gmsg_release(reg2);
    });
    int reconnected = -9;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread reconnecting([&] { reconnected = hvcservctl_reconnect(handle_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    int fd = -1;
    std::thread getter([&] { hvcservctl_get_wfd(handle_, "/any/file", &fd, nullptr, 0); });
    reconnecting.join();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    getter.join();
    daemon_end.join();
    EXPECT_EQ(reconnected, 0) << "the registration was answered at once, yet failed after " << took.count() << " ms";
}

// A descriptor request the daemon drops unanswered (a frame over its
// limit) leaves the handle owing an answer that never comes: the next
// requests' own answers must not be dropped in its place.
TEST(ServctlOwedAnswers, ADescriptorRequestLeftUnansweredCostsNoLaterRequestItsAnswer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon opens suite files for root only";
    MacRoot root;
    fs::create_directories(root.path(std::string(MacRoot::support_dir) + "/data"));
    fs::remove(root.path("/var/run/hvcservctl.sock"));
    hvc::test::ServctlDaemonProcess daemon({"-f", "-l", "3"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root.path("/var/run/hvcservctl.sock")); }));
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_VULSCAN), 0);
    const std::string file = std::string(MacRoot::support_dir) + "/conf/owed.txt";
    int fd = -1;
    ASSERT_EQ(hvcservctl_get_wfd(h, file.c_str(), &fd, nullptr, 0), 0) << "before: answered";
    close(fd);
    // Each element holds at most 16384 bytes: a long path and a long
    // reference make a frame past the daemon's 20000.
    const std::string huge = "/" + std::string(16000, 'a');
    const std::string ref(8000, 'r');
    fd = -1;
    EXPECT_NE(hvcservctl_get_wfd(h, huge.c_str(), &fd, ref.data(), static_cast<int>(ref.size())), 0);
    for (int i = 0; i < 3; ++i) {
        fd = -1;
        const int rc = hvcservctl_get_wfd(h, file.c_str(), &fd, nullptr, 0);
        EXPECT_EQ(rc, 0) << "call " << i << " after the unanswered one: " << rc << " ("
                         << (rc > 0 ? std::strerror(rc) : "") << "), dropped so far "
                         << hvcservctl_dropped_frames(h);
        if (fd >= 0)
            close(fd);
    }
    hvcservctl_disconnect(h);
    kill(daemon.pid(), SIGTERM);
    daemon.wait();
}

} // namespace
