// The local message transport: frame reassembly on the server side and the
// client's synchronous and asynchronous receive, over real Unix sockets.
#include "common/gmsg.h"
#include "common/simple_server/gserver.h"
#include "engine/fd_passing.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <chrono>
#include <sys/resource.h>
#include <sys/prctl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct seen {
    std::vector<std::pair<uint32_t, std::string>> packets; // message type, "tag" element
    int connected = 0;
    int disconnected = 0;
};
seen *events = nullptr;

int on_connected(gserv_t *, gserv_sess_t *)
{
    ++events->connected;
    return 0;
}
int on_disconnected(gserv_t *, gserv_sess_t *)
{
    ++events->disconnected;
    return 0;
}
int on_packet(gserv_t *, gserv_sess_t *, gmsg_t *msg)
{
    const char *tag = gmsg_get_str(msg, "tag");
    events->packets.emplace_back(msg->msg_type, tag ? tag : "");
    return 0;
}

// The buffer form of a message with a tag and optional filler to reach an
// exact frame size (0: no filler).
std::string frame(uint32_t type, const std::string &tag, size_t exact_size = 0)
{
    gmsg_t *m = gmsg_create(1, type);
    gmsg_add_str(m, "tag", tag.c_str());
    int size = 0;
    unsigned char *buf = gmsg_gen_buffer(m, &size);
    if (exact_size > 0) {
        // Fillers of name "f" cost 7 bytes each besides their value.
        size_t missing = exact_size - static_cast<size_t>(size);
        std::free(buf);
        while (missing > 0) {
            const size_t value = std::min<size_t>(missing - 7, GMSG_MAX_VALUE_LEN);
            std::string filler(value, 'x');
            gmsg_add_bin(m, "f", filler.data(), static_cast<int>(value));
            missing -= value + 7;
        }
        buf = gmsg_gen_buffer(m, &size);
    }
    std::string out(reinterpret_cast<char *>(buf), static_cast<size_t>(size));
    std::free(buf);
    gmsg_release(m);
    return out;
}

class GservTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        events = &seen_;
        dir_ = std::filesystem::temp_directory_path() / ("gserv-" + std::to_string(getpid()) + "-" +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        gserv_conf_t conf{};
        conf.kind = GSERV_KIND_UNIX;
        std::snprintf(conf.path, sizeof(conf.path), "%s/s.sock", dir_.c_str());
        conf.mode = 0600;
        conf.connected = on_connected;
        conf.disconnected = on_disconnected;
        conf.got_packet = on_packet;
        server_ = gserv_create(&conf);
        ASSERT_NE(server_, nullptr);
        path_ = conf.path;
    }
    void TearDown() override
    {
        if (client_ >= 0)
            close(client_);
        gserv_destroy(server_);
        std::filesystem::remove_all(dir_);
        events = nullptr;
    }

    // A raw client connection, accepted by the server.
    void connect_client()
    {
        client_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(connect(client_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(gserv_handle_event(server_, server_->fd), 0);
        ASSERT_EQ(gserv_session_count(server_), 1);
    }

    // Lets the server read everything that is pending on its session.
    void pump()
    {
        for (int i = 0; i < 100 && gserv_session_count(server_) > 0; ++i) {
            const int fd = gserv_session_at(server_, 0)->fd;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                return;
            gserv_handle_event(server_, fd);
        }
    }

    void send_bytes(const std::string &bytes)
    {
        ASSERT_EQ(send(client_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    seen seen_;
    std::filesystem::path dir_;
    std::string path_;
    gserv_t *server_ = nullptr;
    int client_ = -1;
};

TEST_F(GservTest, SocketFileGetsTheConfiguredMode)
{
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(GservTest, TwoFramesInOneReadAreDispatchedInOrder)
{
    connect_client();
    send_bytes(frame(7, "first") + frame(8, "second"));
    pump();
    ASSERT_EQ(seen_.packets.size(), 2u);
    EXPECT_EQ(seen_.packets[0], std::make_pair(7u, std::string("first")));
    EXPECT_EQ(seen_.packets[1], std::make_pair(8u, std::string("second")));
    EXPECT_EQ(seen_.connected, 1);
    EXPECT_EQ(seen_.disconnected, 0);
}

TEST_F(GservTest, SplitFrameIsDispatchedOnceAfterItsLastByte)
{
    connect_client();
    const std::string f = frame(3, "split", 9000);
    for (size_t at = 0; at < f.size(); at += 1000) {
        send_bytes(f.substr(at, 1000));
        pump();
        if (at + 1000 < f.size()) {
            EXPECT_TRUE(seen_.packets.empty()) << "dispatched before byte " << at + 1000;
        }
    }
    ASSERT_EQ(seen_.packets.size(), 1u);
    EXPECT_EQ(seen_.packets[0].second, "split");
}

struct bad_frame_case {
    const char *name;
    size_t size;          // exact size of the first frame
    bool corrupt_magic;
    uint32_t forced_len;  // 0: keep the real length
    bool first_dispatched;
    bool session_survives;
};

class GservFrameCases : public GservTest, public ::testing::WithParamInterface<bad_frame_case> {};

TEST_P(GservFrameCases, FirstFrameThenAValidOne)
{
    const auto &c = GetParam();
    connect_client();
    std::string first = frame(5, "first", c.size);
    if (c.corrupt_magic)
        first[16] ^= 0x01;
    if (c.forced_len != 0)
        std::memcpy(first.data(), &c.forced_len, 4);
    send_bytes(first + frame(6, "after"));
    pump();
    std::vector<std::string> tags;
    for (const auto &p : seen_.packets)
        tags.push_back(p.second);
    std::vector<std::string> expected;
    if (c.first_dispatched)
        expected.push_back("first");
    if (c.session_survives)
        expected.push_back("after");
    EXPECT_EQ(tags, expected);
    EXPECT_EQ(gserv_session_count(server_), c.session_survives ? 1 : 0);
    EXPECT_EQ(seen_.disconnected, c.session_survives ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, GservFrameCases,
    ::testing::Values(bad_frame_case{"exactly_20000", 20000, false, 0, true, true},
                      bad_frame_case{"over_20000_dropped", 20001, false, 0, false, true},
                      bad_frame_case{"wrong_magic_closes", 0, true, 0, false, false},
                      bad_frame_case{"oversized_wrong_magic_closes", 30000, true, 0, false, false},
                      bad_frame_case{"length_below_header_closes", 0, false, 12, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GservTest, HugeAnnouncedFrameIsNotBufferedWhole)
{
    connect_client();
    // 3 GB announced, 64 KB sent: dropping must keep pace with the input
    // rather than collecting it, and the session stays usable afterwards.
    std::string head = frame(1, "x");
    const uint32_t huge = 3u << 30;
    std::memcpy(head.data(), &huge, 4);
    send_bytes(head + std::string(65536, 'z'));
    pump();
    EXPECT_TRUE(seen_.packets.empty());
    ASSERT_EQ(gserv_session_count(server_), 1);
    EXPECT_LT(dbuf_len(gserv_session_at(server_, 0)->buf), 5000u);
}

TEST_F(GservTest, PeerCloseRunsTheDisconnectCallback)
{
    connect_client();
    close(client_);
    client_ = -1;
    pump();
    EXPECT_EQ(gserv_session_count(server_), 0);
    EXPECT_EQ(seen_.disconnected, 1);
}

TEST_F(GservTest, ClientReceivesReplyAndSeesServerClose)
{
    int got = 0;
    gserv_conn_conf_t conf{};
    std::snprintf(conf.path, sizeof(conf.path), "%s", path_.c_str());
    conf.user_data = &got;
    conf.callback = [](gserv_conn_t *, gmsg_t *msg, void *user) {
        *static_cast<int *>(user) += static_cast<int>(msg->msg_type);
        return 0;
    };
    gserv_conn_t *conn = gserv_connect(&conf);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(gserv_handle_event(server_, server_->fd), 0);
    gserv_sess_t *sess = gserv_session_at(server_, 0);

    gmsg_t *reply = gmsg_create(1, 4);
    gmsg_add_int(reply, "RetCode", -104);
    ASSERT_EQ(gserv_send_msg(server_, sess, reply), 0);
    gmsg_t *got_reply = gserv_recv(conn, 2);
    ASSERT_NE(got_reply, nullptr);
    EXPECT_EQ(gmsg_get_int(got_reply, "RetCode"), -104);
    gmsg_release(got_reply);

    // Two frames for the asynchronous side, then the server goes away.
    gserv_send_msg(server_, sess, reply);
    reply->msg_type = 9;
    gserv_send_msg(server_, sess, reply);
    gmsg_release(reply);
    EXPECT_EQ(gserv_handle_recv(conn), 0);
    EXPECT_EQ(got, 4 + 9);
    gserv_close_session(server_, sess);
    EXPECT_EQ(gserv_handle_recv(conn), -1);
    gserv_disconnect(conn);
}

TEST_F(GservTest, ClientRecvRejectsShortLengthAndTimesOut)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    gserv_conn_t conn{pair[0], dbuf_create(), nullptr, nullptr};
    EXPECT_EQ(gserv_recv(&conn, 1), nullptr); // nothing comes
    std::string head = frame(4, "x").substr(0, GSERV_FRAME_MIN);
    const uint32_t short_len = 19;
    std::memcpy(head.data(), &short_len, 4);
    ASSERT_EQ(write(pair[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(gserv_recv(&conn, 1), nullptr);
    // The asynchronous side must not spin on such a frame either.
    ASSERT_EQ(write(pair[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
    EXPECT_EQ(gserv_handle_recv(&conn), -3);
    dbuf_destroy(conn.buf);
    close(pair[0]);
    close(pair[1]);
}

// Every user may connect to the daemon's socket: what a connection sends
// carries no descriptor into the loop, where closing one could take as
// long as its sender likes. Both ways of making the listening socket.
TEST(GservDescriptors, AConnectionPassesNoDescriptorIntoTheLoop)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-fd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "a listening socket handed over" : "a socket the server binds");
        std::filesystem::remove(path);
        gserv_conf_t conf{};
        conf.kind = GSERV_KIND_UNIX;
        conf.mode = 0666;
        std::snprintf(conf.path, sizeof(conf.path), "%s", path.c_str());
        int listening = -1;
        if (given) {
            listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(listening, 5), 0);
            conf.flags = GSERV_FLAG_GIVEN_FD;
            conf.fd = listening;
        }
        gserv_t *server = gserv_create(&conf);
        ASSERT_NE(server, nullptr);
        const int client = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        errno = 0;
        EXPECT_FALSE(hvc::send_descriptor(client, pipe_ends[0])) << "the kernel took a descriptor for the server";
        EXPECT_EQ(errno, EPERM);

        close(client);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        gserv_destroy(server);
        if (listening >= 0)
            close(listening);
    }
    std::filesystem::remove_all(dir);
}

// A launcher may listen before the daemon runs (the first connection is
// what starts it), and may not refuse descriptors: a peer that connects in
// that time keeps the right to pass them until the server takes the
// connection, and what it passed by then is closed by whoever reads or
// closes the connection. Neither may hold the loop for the linger the peer
// chose, and once the server has the connection it passes nothing more.
TEST(GservDescriptors, AConnectionMadeBeforeTheServerTookTheSocketHoldsNoOneUp)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-early-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    // A TCP connection whose peer never reads, lingering 3 s on close.
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &len), 0);
    auto lingering = [&] {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        const linger lg{1, 3};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        static char junk[65536];
        while (send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        return c;
    };

    enum class then { read, closed_unread, passed_inside_a_socket };
    for (const then what : {then::read, then::closed_unread, then::passed_inside_a_socket}) {
        SCOPED_TRACE(what == then::read            ? "the loop reads the connection"
                     : what == then::closed_unread ? "the server closes the connection unread"
                                                   : "the descriptor comes inside a socket, which the loop reads");
        std::filesystem::remove(path);
        // What the launcher does before the daemon starts.
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listening, 5), 0);
        const int client = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

        gserv_conf_t conf{};
        conf.kind = GSERV_KIND_UNIX;
        conf.flags = GSERV_FLAG_GIVEN_FD;
        conf.fd = listening;
        gserv_t *server = gserv_create(&conf);
        ASSERT_NE(server, nullptr);

        const int c = lingering();
        int carrier[2] = {-1, -1};
        if (what == then::passed_inside_a_socket) {
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier), 0);
            ASSERT_TRUE(hvc::send_descriptor(carrier[1], c));
            ASSERT_TRUE(hvc::send_descriptor(client, carrier[0]));
            close(carrier[0]);
        } else {
            ASSERT_TRUE(hvc::send_descriptor(client, c)) << "the kernel refused it before the server had the socket";
        }
        close(c);

        ASSERT_EQ(gserv_handle_event(server, server->fd), 0);
        ASSERT_EQ(gserv_session_count(server), 1);
        int pipe_ends[2];
        ASSERT_EQ(pipe(pipe_ends), 0);
        errno = 0;
        EXPECT_FALSE(hvc::send_descriptor(client, pipe_ends[0])) << "a descriptor passed once the server took it";
        EXPECT_EQ(errno, EPERM);
        close(pipe_ends[0]);
        close(pipe_ends[1]);

        const auto t0 = std::chrono::steady_clock::now();
        if (what == then::closed_unread)
            gserv_close_session(server, gserv_session_at(server, 0));
        else
            gserv_handle_event(server, gserv_session_at(server, 0)->fd);
        const auto held =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_LT(held, 500) << "one connection held the loop " << held << " ms";

        close(client);
        if (carrier[1] >= 0)
            close(carrier[1]);
        gserv_destroy(server);
        close(listening);
        // The peer of each lingering connection, so the next is not refused.
        close(accept(l, nullptr, nullptr));
    }
    close(l);
    std::filesystem::remove_all(dir);
}

// What a connection made before the server took the socket passes may hold
// the loop in ways the draining does not reach: a listening socket whose
// connection nobody accepted carries the lingering one, or sockets nested
// one deeper than the draining follows. Where the kernel cannot refuse
// descriptors at all, every connection can pass these at any time.
TEST(GservDescriptors, AListeningOrDeeplyNestedSocketHoldsNoOneUp)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-deep-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &len), 0);
    auto lingering = [&] {
        const int c = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        EXPECT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
        const linger lg{1, 3};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        static char junk[65536];
        while (send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        return c;
    };
    const auto inner = dir / "inner.sock";
    // The descriptor the early connection passes; the lingering socket
    // inside it, where close_passed does not take it out.
    enum class kind { listening, nested_four_deep, urgent_byte };
    auto kind_name = [](kind k) {
        return k == kind::listening          ? "a listening socket with an unaccepted connection"
               : k == kind::nested_four_deep ? "sockets nested four deep"
                                              : "a socket whose urgent byte carries it";
    };
    for (const kind k : {kind::listening, kind::nested_four_deep, kind::urgent_byte}) {
        for (const bool read : {true, false}) {
            SCOPED_TRACE(std::string(kind_name(k)) + (read ? ", read by the loop" : ", closed unread"));
            std::filesystem::remove(path);
            std::filesystem::remove(inner);
            const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            ASSERT_EQ(listen(listening, 5), 0);
            const int client = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
            gserv_conf_t conf{};
            conf.kind = GSERV_KIND_UNIX;
            conf.flags = GSERV_FLAG_GIVEN_FD;
            conf.fd = listening;
            gserv_t *server = gserv_create(&conf);
            ASSERT_NE(server, nullptr);

            const int c = lingering();
            int passed = -1;
            if (k == kind::listening) {
                passed = socket(AF_UNIX, SOCK_STREAM, 0);
                sockaddr_un in{};
                in.sun_family = AF_UNIX;
                std::strncpy(in.sun_path, inner.c_str(), sizeof(in.sun_path) - 1);
                ASSERT_EQ(bind(passed, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
                ASSERT_EQ(listen(passed, 1), 0);
                const int knock = socket(AF_UNIX, SOCK_STREAM, 0);
                ASSERT_EQ(connect(knock, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
                ASSERT_TRUE(hvc::send_descriptor(knock, c));
                close(knock);
            } else if (k == kind::urgent_byte) {
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
                hvc::fd_message m;
                cmsghdr *cm = CMSG_FIRSTHDR(&m.msg);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(cm), &c, sizeof c);
                ASSERT_EQ(sendmsg(pair[1], &m.msg, MSG_OOB), 1) << strerror(errno);
                close(pair[1]);
                passed = pair[0];
            } else {
                int held = c;
                for (int level = 0; level < 4; ++level) {
                    int pair[2];
                    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
                    ASSERT_TRUE(hvc::send_descriptor(pair[1], held)) << "level " << level;
                    if (held != c)
                        close(held);
                    close(pair[1]);
                    held = pair[0];
                }
                passed = held;
            }
            ASSERT_TRUE(hvc::send_descriptor(client, passed));
            close(passed);
            close(c);

            ASSERT_EQ(gserv_handle_event(server, server->fd), 0);
            ASSERT_EQ(gserv_session_count(server), 1);
            const auto t0 = std::chrono::steady_clock::now();
            if (read)
                gserv_handle_event(server, gserv_session_at(server, 0)->fd);
            else
                gserv_close_session(server, gserv_session_at(server, 0));
            const auto held_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_LT(held_ms, 500) << "one connection held the loop " << held_ms << " ms";
            std::printf("[attack] %s, %s: loop held %lld ms\n", kind_name(k), read ? "read" : "closed unread",
                        static_cast<long long>(held_ms));
            close(client);
            gserv_destroy(server);
            close(listening);
            close(accept(l, nullptr, nullptr));
        }
    }
    close(l);
    std::filesystem::remove_all(dir);
}

// Passed descriptors are closed away from the loop, by one thread that a
// close may hold as long as the sender likes: a connection that goes on
// passing while that thread is held is dropped once more wait than it
// takes, and the loop is never held meanwhile.
TEST(GservDescriptors, AConnectionPassingMoreThanIsClosedIsDropped)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-many-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &len), 0);
    // A connection lingering 3 s on close, inside a socket: its close
    // holds whoever closes the socket.
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    const linger lg{1, 3};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    static char junk[65536];
    while (send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    int carrier[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier), 0);
    ASSERT_TRUE(hvc::send_descriptor(carrier[1], c));
    close(c);
    close(carrier[1]);

    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listening, 5), 0);
    // Connected before the server takes the socket, and passing at once:
    // the holding socket, then messages of as many descriptors as one
    // carries, each a plain pipe end.
    const int client = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_TRUE(hvc::send_descriptor(client, carrier[0]));
    close(carrier[0]);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    constexpr int per_message = 253;
    constexpr int messages = 8;
    for (int m = 0; m < messages; ++m) {
        char byte = 'x';
        iovec iov{&byte, 1};
        alignas(cmsghdr) char control[CMSG_SPACE(per_message * sizeof(int))] = {};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof control;
        cmsghdr *cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(per_message * sizeof(int));
        for (int i = 0; i < per_message; ++i)
            std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &pipe_ends[0], sizeof(int));
        ASSERT_EQ(sendmsg(client, &mh, 0), 1) << "message " << m << ": " << strerror(errno);
    }
    close(pipe_ends[0]);

    seen ev;
    events = &ev;
    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    conf.flags = GSERV_FLAG_GIVEN_FD;
    conf.fd = listening;
    conf.disconnected = on_disconnected;
    gserv_t *server = gserv_create(&conf);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(gserv_handle_event(server, server->fd), 0);
    ASSERT_EQ(gserv_session_count(server), 1);
    const int fd = gserv_session_at(server, 0)->fd;
    const auto t0 = std::chrono::steady_clock::now();
    int reads = 0;
    while (gserv_session_count(server) == 1 && reads < messages + 1) {
        gserv_handle_event(server, fd);
        ++reads;
    }
    const auto held =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(gserv_session_count(server), 0) << "a connection passing without end was kept";
    EXPECT_EQ(ev.disconnected, 1);
    EXPECT_LE(reads, 3) << "dropped only after " << reads << " reads";
    EXPECT_LT(held, 500) << "the loop was held " << held << " ms";
    // The peer learns it was dropped at once, not when the held closer
    // gets to its connection.
    pollfd ended{client, POLLIN, 0};
    char byte;
    EXPECT_EQ(poll(&ended, 1, 500), 1);
    EXPECT_EQ(recv(client, &byte, 1, MSG_DONTWAIT), 0) << "the dropped peer does not see its end";
    // Everything passed is closed in the end, once the lingering
    // connection's peer is gone: the pipe then has no reader left.
    close(client);
    gserv_destroy(server);
    events = nullptr;
    close(listening);
    close(accept(l, nullptr, nullptr));
    close(l);
    pollfd p{pipe_ends[1], POLLERR, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1) << "a passed descriptor was never closed";
    close(pipe_ends[1]);
    std::filesystem::remove_all(dir);
}

// While a close holds the closer (a connection made before the server took
// the socket passed a lingering one inside another), every other user's
// connections still come and go: each one that ends must not leave a
// descriptor behind in the service, or a user that connects and hangs up
// over and over soon leaves the service none to accept anyone with.
TEST(GservDescriptors, EndedConnectionsLeaveNoDescriptorsWhileTheCloserIsHeld)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-pile-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(l, 4), 0);
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr *>(&at), &len), 0);
    // Lingering as long as its sender likes: here until the test lets it go.
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    const linger lg{1, 3600};
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    static char junk[65536];
    while (send(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
    }
    int carrier[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier), 0);
    ASSERT_TRUE(hvc::send_descriptor(carrier[1], c));
    close(c);
    close(carrier[1]);

    const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listening, 64), 0);
    const int early = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(connect(early, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_TRUE(hvc::send_descriptor(early, carrier[0]));
    close(carrier[0]);

    // A service's usual allowance of descriptors.
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit usual = before;
    usual.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);

    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    conf.flags = GSERV_FLAG_GIVEN_FD;
    conf.fd = listening;
    gserv_t *server = gserv_create(&conf);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(gserv_handle_event(server, server->fd), 0);
    ASSERT_EQ(gserv_session_count(server), 1);
    gserv_handle_event(server, gserv_session_at(server, 0)->fd);
    // The closer is now held by the lingering connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto open_fds = [] {
        int n = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
            ++n;
        return n;
    };
    const int fds_before = open_fds();
    constexpr int rounds = 2000;
    int refused = -1;
    // Nothing is reported until the allowance is back: a report needs
    // descriptors of its own.
    for (int i = 0; i < rounds && refused < 0; ++i) {
        const int u = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int count = gserv_session_count(server);
        if (u < 0 || connect(u, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            gserv_handle_event(server, server->fd) != 0 || gserv_session_count(server) != count + 1) {
            refused = i;
            if (u >= 0)
                close(u);
            break;
        }
        close(u);
        gserv_sess_t *s = gserv_session_at(server, count);
        gserv_handle_event(server, s->fd);
    }
    const int grown = open_fds() - fds_before;
    setrlimit(RLIMIT_NOFILE, &before);
    std::printf("[attack] %d connections opened and ended while the closer is held: %d descriptors left open in "
                "the service, first refused at %d\n",
                rounds, grown, refused);
    EXPECT_EQ(refused, -1) << "a connection was refused after " << refused << " others came and went";
    EXPECT_LE(grown, 300) << "ended connections are kept open without bound while the closer is held";

    close(early);
    gserv_destroy(server);
    close(listening);
    // The lingering connection's peer goes: the closer is let go.
    close(l);
    std::filesystem::remove_all(dir);
}

// Where the kernel cannot refuse descriptors, a peer passes as many as
// its socket holds. While a close holds their closer, the loop reads no
// more of such a peer: what waits for the closer stays within its bound,
// the peer's socket is left out of the poll set (the closer's room is
// watched instead), and once the closer is let go the peer is read again.
TEST(GservDescriptors, APeerTheKernelCannotRefuseIsNotReadWhileTheCloserHasNoRoom)
{
    const auto dir = std::filesystem::temp_directory_path() / ("gserv-room-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.sock").string();
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(result[0]);
        // A kernel without the refusal: the option is unknown to it.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setsockopt, 0, 5),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_SOCKET, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SO_PASSRIGHTS, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(80);
        // A connection lingering over unsent bytes, inside a socket.
        const int l = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (bind(l, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(l, 4) != 0 ||
            getsockname(l, reinterpret_cast<sockaddr *>(&at), &len) != 0)
            _exit(81);
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        setsockopt(t, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (connect(t, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            _exit(82);
        const linger lg{1, 3600};
        setsockopt(t, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        static char junk[65536];
        while (send(t, junk, sizeof junk, MSG_DONTWAIT) > 0) {
        }
        int carrier[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM, 0, carrier) != 0 || !hvc::send_descriptor(carrier[1], t))
            _exit(83);
        close(t);
        close(carrier[1]);

        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (bind(listening, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(listening, 8) != 0)
            _exit(84);
        gserv_conf_t conf{};
        conf.kind = GSERV_KIND_UNIX;
        conf.flags = GSERV_FLAG_GIVEN_FD;
        conf.fd = listening;
        gserv_t *server = gserv_create(&conf);
        if (server == nullptr)
            _exit(85);
        auto accept_one = [&] {
            const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
                gserv_handle_event(server, server->fd) != 0)
                _exit(86);
            return std::make_pair(c, gserv_session_at(server, gserv_session_count(server) - 1));
        };
        // The closer is held by the lingering connection.
        const auto [holder, holder_sess] = accept_one();
        if (!hvc::send_descriptor(holder, carrier[0]))
            _exit(87);
        close(carrier[0]);
        gserv_handle_event(server, holder_sess->fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));

        const auto [passer, sess] = accept_one();
        int pipe_ends[2];
        if (pipe(pipe_ends) != 0)
            _exit(88);
        int sent = 0;
        for (;; ++sent) {
            char byte = 'x';
            iovec iov{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(253 * sizeof(int))] = {};
            msghdr mh{};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            cmsghdr *cm = CMSG_FIRSTHDR(&mh);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(253 * sizeof(int));
            for (int i = 0; i < 253; ++i)
                std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &pipe_ends[0], sizeof(int));
            if (sent >= 16 || sendmsg(passer, &mh, MSG_DONTWAIT) <= 0)
                break;
        }
        auto open_fds = [] {
            int n = 0;
            for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
                ++n;
            return n;
        };
        const int before = open_fds();
        for (int i = 0; i < 50 && gserv_session_count(server) == 2; ++i)
            gserv_handle_event(server, sess->fd);
        int report[6] = {sent, open_fds() - before, gserv_session_count(server), -1, -1, -1};
        if (report[2] == 2) {
            fd_set set;
            FD_ZERO(&set);
            gserv_fill_read_set(server, &set);
            const int room = gserv_room_fd(server);
            // Left out of the set, and the closer's room in it instead.
            report[3] = FD_ISSET(sess->fd, &set) ? 1 : 0;
            report[4] = room >= 0 && FD_ISSET(room, &set) ? 1 : 0;
            // The lingering connection's peer goes: the closer is let go,
            // its room wakes the loop, and the peer is read again.
            close(l);
            pollfd p{room, POLLIN, 0};
            report[5] = room >= 0 && poll(&p, 1, 5000) == 1 && gserv_session_wants_read(sess) ? 1 : 0;
        }
        _exit(write(result[1], report, sizeof report) == sizeof report ? 0 : 89);
    }
    close(result[1]);
    int report[6] = {-1, -1, -1, -1, -1, -1};
    EXPECT_EQ(read(result[0], report, sizeof report), static_cast<ssize_t>(sizeof report));
    close(result[0]);
    int st = -1;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::printf("%d messages of 253 descriptors passed while the closer is held: %d more descriptors held, %d "
                "sessions left\n",
                report[0], report[1], report[2]);
    EXPECT_GE(report[0], 2);
    EXPECT_LE(report[1], 300) << "what a peer passes piles up while the closer is held";
    EXPECT_EQ(report[2], 2) << "the peer was dropped instead of left unread";
    EXPECT_EQ(report[3], 0) << "the unread peer stays in the poll set";
    EXPECT_EQ(report[4], 1) << "nothing in the poll set wakes the loop when the closer has room";
    EXPECT_EQ(report[5], 1) << "the peer is not read again once the closer has room";
    std::filesystem::remove_all(dir);
}

TEST(GservGivenDescriptor, DestroyLeavesTheGivenDescriptorOpen)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    conf.flags = GSERV_FLAG_GIVEN_FD;
    conf.fd = pair[0];
    gserv_t *server = gserv_create(&conf);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->fd, pair[0]);
    EXPECT_EQ(gserv_destroy(server), 0);
    EXPECT_EQ(write(pair[0], "x", 1), 1) << "the caller's descriptor was closed";
    close(pair[0]);
    close(pair[1]);
    conf.fd = -1;
    EXPECT_EQ(gserv_create(&conf), nullptr);
}

} // namespace
