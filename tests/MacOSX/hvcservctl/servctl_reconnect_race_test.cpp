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
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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
    // A descriptor answer: the bare code, and the descriptor when given.
    void answer_fd(int code, int fd) const
    {
        int32_t payload = code;
        iovec iov{&payload, sizeof(payload)};
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        if (fd >= 0) {
            mh.msg_control = control;
            mh.msg_controllen = sizeof(control);
            cmsghdr *c = CMSG_FIRSTHDR(&mh);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        }
        sendmsg(request_, &mh, MSG_NOSIGNAL);
    }
    // Takes a new pair of connections and answers their registration; the
    // frames before it on the request channel (alerts) are read and let go.
    // The old pair is closed only then: the service, not the daemon, ended
    // them.
    bool accept_and_register()
    {
        const int notify = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int request = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        for (int fd : {notify_, request_})
            if (fd >= 0)
                close(fd);
        notify_ = notify;
        request_ = request;
        gmsg_t *reg = next_on(notify_);
        if (reg == nullptr)
            return false;
        gmsg_release(reg);
        answer_on(notify_, 0, 0);
        for (;;) {
            gmsg_t *m = next_on(request_);
            if (m == nullptr)
                return false;
            const bool is_reg = m->msg_type == SCTL_MSG_SERV_REG;
            const int seq = gmsg_get_int(m, SCTL_KEY_REQ_SEQ);
            gmsg_release(m);
            if (is_reg) {
                answer_on(request_, seq, 0);
                return true;
            }
        }
    }
    // Takes a new pair of connections and refuses its registration, as a
    // daemon that still holds the service's old registration does.
    bool accept_and_refuse()
    {
        const int notify = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int request = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        for (int fd : {notify_, request_})
            if (fd >= 0)
                close(fd);
        notify_ = notify;
        request_ = request;
        gmsg_t *reg = next_on(notify_);
        if (reg == nullptr)
            return false;
        gmsg_release(reg);
        answer_on(notify_, 0, SCTL_RET_ALREADY_REGISTERED);
        return true;
    }
    // Whether a service connects within ms milliseconds.
    bool connection_waits(int ms) const
    {
        pollfd p{listener_, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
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

// The monitor thread reads the notification channel while another thread
// connects the handle again: it goes on with the new connection, and does
// not take the old one's end for a lost daemon and connect once more.
TEST_F(ServctlReconnectRace, TheMonitorGoesOnWithAReconnectionAnotherThreadMade)
{
    std::atomic<int> notified{0};
    hvcservctl_set_callbak(
        handle_,
        [](hvcservctl_t *, int, gmsg_t *msg, void *seen) {
            if (msg->msg_type == 77)
                ++*static_cast<std::atomic<int> *>(seen);
            return 0;
        },
        &notified);
    ASSERT_EQ(hvcservctl_start_recv(handle_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool registered = false;
    std::thread daemon_end([&] { registered = daemon_.accept_and_register(); });
    EXPECT_EQ(hvcservctl_reconnect(handle_), 0);
    daemon_end.join();
    ASSERT_TRUE(registered);
    EXPECT_FALSE(daemon_.connection_waits(2500)) << "the monitor connected again after another thread had";
    gmsg_t *note = gmsg_create(SCTL_CTL_SERVMSG, 77);
    gserv_sendfd(daemon_.notify(), note);
    gmsg_release(note);
    EXPECT_TRUE(wait_for([&] { return notified.load() == 1; }, 3000)) << "the new connection's message was not read";
}

// Another thread's reconnection that fails (the daemon is restarting)
// leaves the handle without connections: the monitor thread must still
// connect again once the daemon is back, or say that it stopped, and not
// wait on no connection for ever.
TEST_F(ServctlReconnectRace, TheMonitorGoesOnAfterAnotherThreadsReconnectionFailed)
{
    ASSERT_EQ(hvcservctl_start_recv(handle_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The daemon is gone for a moment.
    fs::remove(root_.path("/var/run/hvcservctl.sock"));
    EXPECT_NE(hvcservctl_reconnect(handle_), 0);
    // And back.
    FakeDaemon back(root_);
    const bool reconnected = back.connection_waits(6000);
    const bool said_stopped = handle_->running == 0;
    EXPECT_TRUE(reconnected || said_stopped)
        << "the monitor neither connected again nor stopped: it waits on no connection, and says it runs";
}

// Another thread's reconnection that connected but whose registration was
// refused leaves no pair the daemon does not count as the service's: the
// monitor connects again rather than read a connection nothing comes on.
TEST_F(ServctlReconnectRace, TheMonitorLeavesAPairWhoseRegistrationWasRefused)
{
    ASSERT_EQ(hvcservctl_start_recv(handle_), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bool refused = false;
    std::thread daemon_end([&] { refused = daemon_.accept_and_refuse(); });
    EXPECT_NE(hvcservctl_reconnect(handle_), 0);
    daemon_end.join();
    ASSERT_TRUE(refused);
    const bool reconnected = daemon_.connection_waits(6000);
    const bool said_stopped = handle_->running == 0;
    EXPECT_TRUE(reconnected || said_stopped)
        << "the monitor stays on a pair whose registration was refused, and says it runs";
}

// A descriptor answer the daemon sends at once can be read by another
// thread that holds the reader's turn before the asker has noted that it
// owes one: no asker's answer may be lost, nor given to another asker.
TEST_F(ServctlReconnectRace, AQuickDescriptorAnswerReadByAnotherWaiterIsNeitherLostNorAnothers)
{
    for (const char *name : {"a", "b"})
        root_.write(std::string("/var/run/") + name, name);
    std::atomic<bool> done{false};
    std::thread daemon_end([&] {
        while (!done) {
            gmsg_t *m = daemon_.next_on(daemon_.request());
            if (m == nullptr)
                continue;
            const char *path = gmsg_get_str(m, SCTL_KEY_FILEPATH);
            if (m->msg_type == SCTL_MSG_GET_FD && path != nullptr) {
                const int f = ::open(root_.path(std::string("/var/run") + path).c_str(), O_RDONLY | O_CLOEXEC);
                daemon_.answer_fd(0, f);
                ::close(f);
            }
            gmsg_release(m);
        }
    });
    // Another thread of the service always waits for an answer that does
    // not come, and so reads the channel.
    std::thread other([&] {
        while (!done) {
            gmsg_t *args = gmsg_create(SCTL_CTL_REQUEST, 0);
            gmsg_release(hvcservctl_send_request_tmo(handle_, SERV_ID_AGENT_GUI, args, nullptr, 0, 1));
            gmsg_release(args);
        }
    });
    std::atomic<int> lost{0}, wrong{0}, calls{0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto asker = [&](const std::string &name) {
        struct stat own {};
        ::stat(root_.path("/var/run/" + name).c_str(), &own);
        while (std::chrono::steady_clock::now() < end && wrong == 0) {
            int fd = -1;
            const int rc = hvcservctl_get_wfd(handle_, ("/" + name).c_str(), &fd, nullptr, 0);
            ++calls;
            struct stat got {};
            if (rc != 0)
                ++lost;
            else if (fstat(fd, &got) != 0 || got.st_ino != own.st_ino)
                ++wrong;
            if (fd >= 0)
                ::close(fd);
        }
    };
    std::thread a(asker, "a"), b(asker, "b");
    a.join();
    b.join();
    done = true;
    other.join();
    daemon_end.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << calls << " descriptor requests answered at once, " << wrong
                               << " took another request's descriptor";
    EXPECT_EQ(lost.load(), 0) << "of " << calls << " descriptor requests answered at once, " << lost
                              << " lost their answer; dropped " << hvcservctl_dropped_frames(handle_);
}

// Alerts are sent without the handle's lock: one sent while another thread
// connects again must not use the connection the reconnection let go.
TEST_F(ServctlReconnectRace, AlertsSentDuringReconnectionsUseNoFreedConnection)
{
    constexpr int kRounds = 100;
    std::atomic<bool> done{false};
    std::thread alerts([&] {
        while (!done)
            hvcservctl_log_string_alert(handle_, 3, 0, 0, "race", "an alert while connecting again");
    });
    std::thread daemon_end([&] {
        for (int i = 0; i < kRounds; ++i)
            if (!daemon_.accept_and_register())
                break;
    });
    int ok = 0;
    for (int i = 0; i < kRounds; ++i)
        ok += hvcservctl_reconnect(handle_) == 0;
    daemon_end.join();
    done = true;
    alerts.join();
    EXPECT_EQ(ok, kRounds);
}

class ServctlOwedAnswersFake : public ServctlReconnectRace {
protected:
    // The inode of the file a descriptor names, or 0.
    static ino_t inode_of(int fd)
    {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
    }
};

// The daemon answers every descriptor request it reads, however late (its
// loop may be held up): an answer that comes past the usual time is still
// the first request's, and the next request gets its own.
TEST_F(ServctlOwedAnswersFake, AnAnswerPastTheUsualTimeIsStillItsOwnRequests)
{
    const std::string first_file = root_.path("/var/run/first.txt");
    const std::string own_file = root_.path("/var/run/own.txt");
    root_.write("/var/run/first.txt", "first");
    root_.write("/var/run/own.txt", "own");
    std::thread daemon_end([&] {
        gmsg_t *first = daemon_.next_on(daemon_.request());
        ASSERT_NE(first, nullptr);
        gmsg_release(first);
        std::this_thread::sleep_for(std::chrono::seconds(SCTL_GET_FD_SECONDS + 1));
        int f = ::open(first_file.c_str(), O_RDONLY | O_CLOEXEC);
        daemon_.answer_fd(0, f);
        ::close(f);
        gmsg_t *second = daemon_.next_on(daemon_.request());
        ASSERT_NE(second, nullptr);
        gmsg_release(second);
        f = ::open(own_file.c_str(), O_RDONLY | O_CLOEXEC);
        daemon_.answer_fd(0, f);
        ::close(f);
    });
    const auto first_sent = std::chrono::steady_clock::now();
    int fd = -1;
    EXPECT_EQ(hvcservctl_get_wfd(handle_, "/first", &fd, nullptr, 0), ETIMEDOUT);
    // Asked once the first answer is on its way, past the usual time.
    std::this_thread::sleep_until(first_sent + std::chrono::seconds(SCTL_GET_FD_SECONDS + 1) +
                                  std::chrono::milliseconds(300));
    fd = -1;
    EXPECT_EQ(hvcservctl_get_wfd(handle_, "/own", &fd, nullptr, 0), 0);
    const int own = ::open(own_file.c_str(), O_RDONLY | O_CLOEXEC);
    const int first = ::open(first_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(inode_of(fd), inode_of(first)) << "the late answer to the first request was taken as the next one's";
    EXPECT_EQ(inode_of(fd), inode_of(own));
    ::close(own);
    ::close(first);
    if (fd >= 0)
        ::close(fd);
    daemon_end.join();
}

// An answer the daemon sends within its limit, but after its asker gave
// up, is owed to that asker alone: when nobody reads the channel until the
// limit has passed, the next descriptor request must still not take it as
// its own (it would write into a file it never asked for).
TEST_F(ServctlOwedAnswersFake, ALateAnswerReadAfterTheLimitIsNotTheNextAskers)
{
    const std::string first_file = root_.path("/var/run/first.txt");
    const std::string second_file = root_.path("/var/run/second.txt");
    root_.write("/var/run/first.txt", "first");
    root_.write("/var/run/second.txt", "second");
    std::thread daemon_end([&] {
        gmsg_t *first = daemon_.next_on(daemon_.request());
        ASSERT_NE(first, nullptr);
        gmsg_release(first);
        // Answered after the asker's two seconds, well within the daemon's
        // five: a loaded daemon.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        int f = ::open(first_file.c_str(), O_RDONLY | O_CLOEXEC);
        daemon_.answer_fd(0, f);
        ::close(f);
        gmsg_t *second = daemon_.next_on(daemon_.request());
        if (second == nullptr) {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            second = daemon_.next_on(daemon_.request());
        }
        ASSERT_NE(second, nullptr);
        gmsg_release(second);
        f = ::open(second_file.c_str(), O_RDONLY | O_CLOEXEC);
        daemon_.answer_fd(0, f);
        ::close(f);
    });
    const auto first_sent = std::chrono::steady_clock::now();
    int fd = -1;
    EXPECT_EQ(hvcservctl_get_wfd(handle_, "/first", &fd, nullptr, 0), ETIMEDOUT);
    // The next descriptor request comes once the first one's limit passed;
    // nobody read the channel meanwhile.
    std::this_thread::sleep_until(first_sent + std::chrono::seconds(SCTL_GET_FD_SECONDS + 1));
    fd = -1;
    const int rc = hvcservctl_get_wfd(handle_, "/second", &fd, nullptr, 0);
    const int second = ::open(second_file.c_str(), O_RDONLY | O_CLOEXEC);
    const int first = ::open(first_file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NE(inode_of(fd), inode_of(first)) << "the second request took the descriptor the first one asked for";
    if (rc == 0)
        EXPECT_EQ(inode_of(fd), inode_of(second));
    ::close(first);
    ::close(second);
    if (fd >= 0)
        ::close(fd);
    daemon_end.join();
}

// A request that the daemon would drop for its size (it takes no frame over
// its limit, and says nothing) is refused at once and never sent.
TEST_F(ServctlOwedAnswersFake, ARequestOverTheDaemonsFrameLimitIsRefusedAtOnce)
{
    // Each element holds at most 16384 bytes: two of these pass 20000.
    const std::string huge(16000, 'a');
    struct row {
        const char *name;
        std::function<bool(hvcservctl_t *)> refused;
    };
    const std::vector<row> rows{
        {"a descriptor request",
         [&](hvcservctl_t *h) {
             int fd = -1;
             const std::string ref(8000, 'r');
             return hvcservctl_get_wfd(h, ("/" + huge).c_str(), &fd, ref.data(), static_cast<int>(ref.size())) != 0 &&
                    fd == -1;
         }},
        {"a tool run",
         [&](hvcservctl_t *h) {
             gmsg_t *args = gmsg_create(SCTL_CTL_REQUEST, 0);
             gmsg_add_str(args, "a", std::string(8000, 'b').c_str());
             const int rc = hvcservctl_run_tool_ref(h, 4711, args, huge.data(), static_cast<int>(huge.size()));
             gmsg_release(args);
             return rc != 0;
         }},
        {"an alert",
         [&](hvcservctl_t *h) {
             return hvcservctl_log_string_alert(h, 3, 0, 0, std::string(8000, 's').c_str(), huge.c_str()) != 0;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(r.refused(handle_));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500)) << "it waited for an answer";
        // Nothing went out: the next frame the daemon reads is a small one.
        gmsg_t *marker = gmsg_create(SCTL_CTL_REQUEST, SCTL_MSG_HVCALERT);
        gmsg_add_str(marker, "mark", r.name);
        ASSERT_EQ(gserv_sendfd(handle_->request_conn->fd, marker), 0);
        gmsg_release(marker);
        gmsg_t *next = daemon_.next_on(daemon_.request());
        ASSERT_NE(next, nullptr);
        EXPECT_STREQ(gmsg_get_str(next, "mark"), r.name) << "the oversized request was sent";
        gmsg_release(next);
    }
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


// Another user who can read the alert database holds a lock on it: each
// alert a root service sends then holds the daemon's loop for the database's
// busy wait, and a root service's descriptor request behind that alert is
// answered after its asker gave up. That late answer must not become the
// answer to the service's next descriptor request.
// The other user: a read lock on the database's shared bytes keeps the
// daemon from removing the write-ahead files when it closes it, and a read
// lock on the write lock's byte of the shared memory file then keeps every
// writer busy. Writes to `ready` once it holds both.
pid_t hold_alert_db(const std::string &db, int ready)
{
    const pid_t other = fork();
    if (other == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const int dbfd = ::open(db.c_str(), O_RDONLY);
        if (dbfd < 0)
            _exit(3);
        struct flock shared {};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        shared.l_start = 0x40000002;
        shared.l_len = 510;
        if (fcntl(dbfd, F_SETLKW, &shared) != 0)
            _exit(4);
        int shm = -1;
        for (int i = 0; i < 500 && shm < 0; ++i) {
            shm = ::open((db + "-shm").c_str(), O_RDONLY);
            if (shm < 0)
                usleep(10000);
        }
        if (shm < 0)
            _exit(5);
        struct flock writer {};
        writer.l_type = F_RDLCK;
        writer.l_whence = SEEK_SET;
        writer.l_start = 120;
        writer.l_len = 1;
        if (fcntl(shm, F_SETLKW, &writer) != 0)
            _exit(6);
        (void)!write(ready, "r", 1);
        pause();
        _exit(0);
    }
    return other;
}

TEST(ServctlOwedAnswers, AnotherUsersLockOnTheAlertsDelaysNoAnswerIntoTheNextRequest)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon opens suite files for root only";
    MacRoot root;
    const std::string data = std::string(MacRoot::support_dir) + "/data";
    fs::create_directories(root.path(data));
    // The layout as installed: folders others may enter.
    for (fs::path p = root.path(data); p.string().size() >= root.root().size(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    fs::remove(root.path("/var/run/hvcservctl.sock"));
    hvc::test::ServctlDaemonProcess daemon({"-f", "-l", "3"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root.path("/var/run/hvcservctl.sock")); }));
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_VULSCAN), 0);
    const std::string db = root.path(data + "/alert.db");
    // A first alert makes the database.
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "first alert");
    ASSERT_TRUE(wait_for([&] { return fs::exists(db); }));
    struct stat dbst {};
    stat(db.c_str(), &dbst);
    std::printf("alert.db mode %o\n", dbst.st_mode & 07777);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = hold_alert_db(db, ready[1]);
    close(ready[1]);
    // The service's next alert leaves the write-ahead files behind.
    usleep(100000);
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "second alert");
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool locked = poll(&p, 1, 8000) == 1 && read(ready[0], &c, 1) == 1;
    int status = 0;
    if (!locked) {
        kill(other, SIGKILL);
        waitpid(other, &status, 0);
        hvcservctl_disconnect(h);
        FAIL() << "the other user took no lock: exit " << WEXITSTATUS(status);
    }
    const std::string first = std::string(MacRoot::support_dir) + "/conf/first.txt";
    const std::string second = std::string(MacRoot::support_dir) + "/conf/second.txt";
    root.write(first, "first");
    root.write(second, "second");
    auto inode = [](const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto fd_inode = [](int fd) {
        struct stat st {};
        return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
    };
    // A root service's alert and then its descriptor request.
    const auto t0 = std::chrono::steady_clock::now();
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "third alert");
    int fd = -1;
    const int rc1 = hvcservctl_get_wfd(h, first.c_str(), &fd, nullptr, 0);
    const auto first_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    std::printf("first request: %d after %lld ms\n", rc1, static_cast<long long>(first_ms));
    // The lock holds the storing of the alert, never the daemon's answers.
    EXPECT_EQ(rc1, 0) << "the daemon did not answer while another user held the alert database";
    EXPECT_LT(first_ms, 2000) << "the daemon's answer waited on the alert database";
    if (fd >= 0)
        close(fd);
    std::this_thread::sleep_until(t0 + std::chrono::seconds(SCTL_GET_FD_SECONDS + 2));
    // The service asks for the other file until it has an answer.
    int rc2 = -1;
    for (int i = 0; i < 12 && rc2 != 0; ++i) {
        fd = -1;
        rc2 = hvcservctl_get_wfd(h, second.c_str(), &fd, nullptr, 0);
        std::printf("second request: %d at %lld ms\n", rc2,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0)
                                               .count()));
        if (rc2 != 0)
            std::this_thread::sleep_for(std::chrono::seconds(4));
    }
    std::printf("second request: %d, inode %lu (first %lu, second %lu)\n", rc2,
                static_cast<unsigned long>(fd_inode(fd)), static_cast<unsigned long>(inode(root.path(first))),
                static_cast<unsigned long>(inode(root.path(second))));
    EXPECT_NE(fd_inode(fd), inode(root.path(first))) << "the second request took the first one's descriptor";
    if (fd >= 0)
        close(fd);
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
    close(ready[0]);
    // Once the lock goes, the alert held behind it is stored.
    auto stored = [&](const char *content) {
        sqlite3 *conn = nullptr;
        int count = -1;
        if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *q = nullptr;
            if (sqlite3_prepare_v2(conn, "SELECT count(*) FROM hvcalerts WHERE content = ?1;", -1, &q, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(q, 1, content, -1, SQLITE_STATIC);
                if (sqlite3_step(q) == SQLITE_ROW)
                    count = sqlite3_column_int(q, 0);
            }
            sqlite3_finalize(q);
        }
        sqlite3_close(conn);
        return count;
    };
    EXPECT_TRUE(wait_for([&] { return stored("third alert") == 1; }, 20000))
        << "the alert sent while the database was locked was not stored after: " << stored("third alert");
    hvcservctl_disconnect(h);
    kill(daemon.pid(), SIGTERM);
    daemon.wait();
}

// A stop does what was queued, but a user's lock cannot make it wait out
// SQLite's busy wait once for every alert in a full queue.
TEST(ServctlOwedAnswers, AnotherUsersLockOnTheAlertsHoldsNoStopLong)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon opens suite files for root only";
    MacRoot root;
    const std::string data = std::string(MacRoot::support_dir) + "/data";
    fs::create_directories(root.path(data));
    for (fs::path p = root.path(data); p.string().size() >= root.root().size(); p = p.parent_path())
        chmod(p.c_str(), 0755);
    fs::remove(root.path("/var/run/hvcservctl.sock"));
    hvc::test::ServctlDaemonProcess daemon({"-f", "-l", "3"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root.path("/var/run/hvcservctl.sock")); }));
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_VULSCAN), 0);
    const std::string db = root.path(data + "/alert.db");
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "first alert");
    ASSERT_TRUE(wait_for([&] { return fs::exists(db); }));
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = hold_alert_db(db, ready[1]);
    close(ready[1]);
    usleep(100000);
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "second alert");
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool locked = poll(&p, 1, 8000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    int status = 0;
    if (!locked) {
        kill(other, SIGKILL);
        waitpid(other, &status, 0);
        hvcservctl_disconnect(h);
        FAIL() << "the other user took no lock: exit " << WEXITSTATUS(status);
    }
    // Two hundred alerts, each its own, wait behind the lock: a stop that
    // waited out the lock for each would take over fifteen minutes.
    for (int i = 0; i < 200; ++i)
        hvcservctl_log_string_alert(h, 3, 0, 0, "race", ("queued alert " + std::to_string(i)).c_str());
    usleep(300000);
    hvcservctl_disconnect(h);
    const auto t0 = std::chrono::steady_clock::now();
    kill(daemon.pid(), SIGTERM);
    const int code = daemon.wait(90000);
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
    kill(other, SIGKILL);
    waitpid(other, &status, 0);
    EXPECT_NE(code, -1) << "the daemon did not stop within 90 s";
    EXPECT_LT(took.count(), 60) << "the stop waited on the locked database for every queued alert";
}

} // namespace

namespace {

// With nobody holding the database, a root service's burst of alerts faster
// than they are stored is still stored whole: before the database thread,
// each was stored as it was read.
TEST(ServctlOwedAnswers, ARootBurstOfAlertsIsStoredWhole)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the daemon opens suite files for root only";
    MacRoot root;
    const std::string data = std::string(MacRoot::support_dir) + "/data";
    fs::create_directories(root.path(data));
    fs::remove(root.path("/var/run/hvcservctl.sock"));
    hvc::test::ServctlDaemonProcess daemon({"-f", "-l", "3"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(root.path("/var/run/hvcservctl.sock")); }));
    hvcservctl_t *h = hvcservctl_connect();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(hvcservctl_register(h, SERV_ID_VULSCAN), 0);
    const std::string db = root.path(data + "/alert.db");
    hvcservctl_log_string_alert(h, 3, 0, 0, "race", "first alert");
    ASSERT_TRUE(wait_for([&] { return fs::exists(db); }));
    constexpr int kBurst = 1000;
    for (int i = 0; i < kBurst; ++i)
        hvcservctl_log_string_alert(h, 3, 0, 0, "burst", ("burst alert " + std::to_string(i)).c_str());
    auto burst_stored = [&] {
        sqlite3 *conn = nullptr;
        int count = -1;
        if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *q = nullptr;
            if (sqlite3_prepare_v2(conn, "SELECT count(*) FROM hvcalerts WHERE content LIKE 'burst alert %';", -1,
                                   &q, nullptr) == SQLITE_OK &&
                sqlite3_step(q) == SQLITE_ROW)
                count = sqlite3_column_int(q, 0);
            sqlite3_finalize(q);
        }
        sqlite3_close(conn);
        return count;
    };
    wait_for([&] { return burst_stored() == kBurst; }, 20000);
    std::printf("burst alerts stored: %d of %d\n", burst_stored(), kBurst);
    EXPECT_EQ(burst_stored(), kBurst) << "a burst of root's alerts was dropped with nobody holding the database";
    hvcservctl_disconnect(h);
    kill(daemon.pid(), SIGTERM);
    daemon.wait();
}

} // namespace
