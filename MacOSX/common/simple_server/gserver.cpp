#include "common/simple_server/gserver.h"

#include "common/log.h"
#include "engine/fd_passing.h"
#include "engine/passed_closer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#define SCTL_LOG(level, ...) HVCC_LOG("SCTL", level, __VA_ARGS__)
// A line about a session's input: the peer's user answers for it.
#define SESS_LOG(sess, level, ...) HVCC_LOG_UID((sess)->peer_uid, "SCTL", level, __VA_ARGS__)

namespace {

// Sessions whose disconnect is asked for while their own frames are being
// dispatched are only marked; the input loop frees them when it unwinds.
struct busy_mark {
    gserv_sess_t *sess = nullptr;
    bool closed = false;
};
thread_local busy_mark *dispatching = nullptr;

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

struct buffer_free {
    void operator()(unsigned char *p) const { std::free(p); }
};
using heap_buffer = std::unique_ptr<unsigned char, buffer_free>;

bool fill_address(const char *path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // The macOS address field is 104 bytes: at most 103 characters fit.
    const size_t n = std::min<size_t>(std::strlen(path), 103);
    std::memcpy(addr.sun_path, path, n);
    return n > 0;
}

ssize_t recv_retry(int fd, void *buf, size_t size)
{
    ssize_t n;
    do
        n = recv(fd, buf, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

ssize_t recv_passing_on(int sock, void *buf, size_t size, bool &cut);

// A peer's connection ends on the loop: only the descriptors still queued
// on it (passed before it refused them, or on a kernel that cannot refuse
// them) could hold its close, and they go to the closer first. Once shut
// down, the peer can queue no more, so the close holds nothing; handing
// the connection itself to the closer would keep it open for as long as
// another's close holds the closer, and every connection ended meanwhile
// with it.
void close_peer(int fd)
{
    shutdown(fd, SHUT_RDWR);
    // Or an urgent byte's descriptors would be left for the close.
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on);
    unsigned char scratch[GSERV_RECV_CHUNK];
    bool cut = false;
    while (recv_passing_on(fd, scratch, sizeof scratch, cut) > 0) {
    }
    close(fd);
}

// recv() without waiting; the descriptors that come with the bytes go to
// the closer (a plain receive would close them itself, on the loop).
// `cut` when the closer has more waiting than it takes: the peer that
// passed them is dropped, so that it passes no more.
// The most descriptors one message carries.
constexpr size_t max_fds = 253;

ssize_t recv_passing_on(int sock, void *buf, size_t size, bool &cut)
{
    // Room for the most descriptors one message carries: a receive cut
    // short would close the rest itself.
    alignas(cmsghdr) char control[CMSG_SPACE(max_fds * sizeof(int)) + CMSG_SPACE(64)];
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return n;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (!hvc::passed_closer::shared().give(fd))
                cut = true;
        }
    }
    return n;
}

void free_session(gserv_sess_t *sess)
{
    dbuf_destroy(sess->buf);
    dbuf_destroy(sess->out);
    if (sess->fd >= 0)
        close_peer(sess->fd);
    delete sess;
}

// Parses and dispatches every complete frame in the session's buffer.
// Returns 0 while the session lives, 1 once it was closed.
int process_input(gserv_t *server, gserv_sess_t *sess)
{
    for (;;) {
        if (sess->doomed)
            return 0;
        uint32_t avail = dbuf_len(sess->buf);
        if (sess->skip > 0) {
            const uint32_t n = std::min(sess->skip, avail);
            dbuf_read(sess->buf, nullptr, n);
            sess->skip -= n;
            if (sess->skip > 0)
                return 0;
            continue;
        }
        if (avail < GSERV_FRAME_MIN)
            return 0;
        const unsigned char *head = dbuf_data(sess->buf);
        const uint32_t total = le32(head);
        const bool magic_ok = le32(head + 16) == GMSG_MAGIC;
        SESS_LOG(sess, HVCC_LOG_DEBUG, "expected package length %d", static_cast<int>(total));
        if (total < GSERV_FRAME_MIN) {
            // A length that does not even cover its own header cannot be
            // skipped reliably: the stream is out of step, so it ends here.
            SESS_LOG(sess, HVCC_LOG_ERROR, "a malformed message is received. package length %u is below the header size",
                     total);
            gserv_close_session(server, sess);
            return 1;
        }
        if (total > GSERV_FRAME_MAX) {
            SESS_LOG(sess, HVCC_LOG_ERROR, "too big package[%d], so drop it", static_cast<int>(total));
            if (!magic_ok) {
                SESS_LOG(sess, HVCC_LOG_ERROR, "a malformed message is received. magic value is not correct");
                gserv_close_session(server, sess);
                return 1;
            }
            // Dropped as it streams in instead of being held whole: the
            // announced length is the peer's word and may be up to 4 GB.
            sess->skip = total;
            continue;
        }
        if (avail < total)
            return 0;
        if (!magic_ok) {
            SESS_LOG(sess, HVCC_LOG_ERROR, "a malformed message is received. magic value is not correct");
            gserv_close_session(server, sess);
            return 1;
        }
        gmsg_t *msg = gmsg_parse_buffer(head, static_cast<int>(total));
        dbuf_read(sess->buf, nullptr, total);
        if (msg == nullptr) {
            // Memory ran out: a request read and dropped would leave its
            // sender waiting on an answer it is owed, so the session ends.
            SESS_LOG(sess, HVCC_LOG_ERROR, "a message could not be taken in, closing the session");
            gserv_close_session(server, sess);
            return 1;
        }
        busy_mark mark{sess, false};
        busy_mark *outer = std::exchange(dispatching, &mark);
        if (server->got_packet != nullptr)
            server->got_packet(server, sess, msg);
        gmsg_release(msg);
        dispatching = outer;
        if (mark.closed) {
            free_session(sess);
            return 1;
        }
    }
}

gserv_sess_t *find_session(gserv_t *server, int fd)
{
    for (int i = 0; i < parray_count(server->sessions); ++i) {
        auto *s = static_cast<gserv_sess_t *>(parray_at(server->sessions, i));
        if (s->fd == fd)
            return s;
    }
    return nullptr;
}

// The peer stops being served: nothing more is sent or read, and the
// shut-down socket wakes the owner's poll so the session closes there,
// outside whatever loop over the sessions or the owner's records sent.
void doom(gserv_sess_t *sess)
{
    if (sess->doomed)
        return;
    sess->doomed = 1;
    SESS_LOG(sess, HVCC_LOG_WARN, "peer on descriptor %d does not read its messages, disconnecting it", sess->fd);
    dbuf_reset(sess->out);
    shutdown(sess->fd, SHUT_RDWR);
}

// Sends as much of the queue as the socket takes; false when the peer is
// gone (the session is then doomed).
bool flush(gserv_sess_t *sess)
{
    while (dbuf_len(sess->out) > 0) {
        const ssize_t n = send(sess->fd, dbuf_data(sess->out), dbuf_len(sess->out), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n <= 0) {
            doom(sess);
            return false;
        }
        dbuf_read(sess->out, nullptr, static_cast<uint32_t>(n));
    }
    return true;
}

// Whether the kernel lets the peer of `fd` pass descriptors still, after
// refuse_descriptors(): one that cannot refuse them knows no such option.
bool may_pass(int fd)
{
    int passes = 1;
    socklen_t len = sizeof passes;
    return getsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &passes, &len) != 0 || passes != 0;
}

bool closer_has_room()
{
    return !hvc::passed_closer::shared().full(max_fds);
}

gserv_sess_t *new_session(int fd)
{
    auto *sess = new (std::nothrow) gserv_sess_t{fd, nullptr, nullptr, 0, nullptr, 0, UINT32_MAX, 0};
    if (sess == nullptr)
        return nullptr;
    sess->may_pass = may_pass(fd) ? 1 : 0;
    // Lines a peer's frames cause are held to that user's share of the log.
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
        sess->peer_uid = cred.uid;
    sess->buf = dbuf_create();
    sess->out = dbuf_create();
    if (sess->buf == nullptr || sess->out == nullptr) {
        dbuf_destroy(sess->buf);
        dbuf_destroy(sess->out);
        delete sess;
        return nullptr;
    }
    return sess;
}

} // namespace

extern "C" gserv_t *gserv_create(const gserv_conf_t *conf)
{
    if (conf == nullptr)
        return nullptr;
    auto server = std::unique_ptr<gserv_t>(new (std::nothrow) gserv_t{});
    if (!server)
        return nullptr;
    server->fd = -1;
    server->flags = conf->flags;
    server->connected = conf->connected;
    server->disconnected = conf->disconnected;
    server->got_packet = conf->got_packet;
    // Without the closer, no connection could be closed off the loop.
    if (!hvc::passed_closer::shared().ok())
        return nullptr;
    if (conf->flags & GSERV_FLAG_GIVEN_FD) {
        // Every user may connect: no connection passes this loop a
        // descriptor whose close it would wait on.
        if (conf->fd < 0 || !hvc::refuse_descriptors(conf->fd))
            return nullptr;
        server->fd = conf->fd;
    } else {
        if (conf->kind != GSERV_KIND_UNIX)
            return nullptr;
        sockaddr_un addr;
        if (!fill_address(conf->path, addr))
            return nullptr;
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return nullptr;
        unlink(addr.sun_path);
        if (!hvc::refuse_descriptors(fd) || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
            chmod(addr.sun_path, conf->mode) != 0 || listen(fd, 5) != 0) {
            close(fd);
            return nullptr;
        }
        server->fd = fd;
    }
    server->sessions = parray_create(0);
    if (server->sessions == nullptr) {
        if (!(server->flags & GSERV_FLAG_GIVEN_FD))
            close(server->fd);
        return nullptr;
    }
    return server.release();
}

extern "C" int gserv_destroy(gserv_t *server)
{
    if (server == nullptr)
        return -1;
    if (!(server->flags & GSERV_FLAG_GIVEN_FD) && server->fd >= 0)
        close(server->fd);
    server->fd = -1;
    while (parray_count(server->sessions) > 0)
        gserv_close_session(server, static_cast<gserv_sess_t *>(parray_at(server->sessions, 0)));
    parray_destroy(server->sessions);
    delete server;
    return 0;
}

extern "C" gserv_sess_t *gserv_add_session(gserv_t *server, int fd)
{
    if (server == nullptr || fd < 0)
        return nullptr;
    // One peer that does not read must never hold up the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    gserv_sess_t *sess = hvc::refuse_descriptors(fd) ? new_session(fd) : nullptr;
    if (sess == nullptr) {
        close_peer(fd);
        return nullptr;
    }
    if (parray_add(server->sessions, sess) != 0) {
        free_session(sess);
        return nullptr;
    }
    return sess;
}

extern "C" int gserv_handle_event(gserv_t *server, int fd)
{
    if (server == nullptr)
        return -1;
    if (fd == server->fd) {
        const int cfd = accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (cfd < 0)
            return -2;
        // A connection made before the listening socket refused descriptors
        // (while a launcher held it), or any on a kernel that cannot refuse
        // them, may pass them: they go to the closer as it is read, or with
        // its own close. An urgent byte is read in line with the rest, or
        // its descriptors would be closed on the loop with the byte skipped.
        const int on = 1;
        gserv_sess_t *sess = hvc::refuse_descriptors(cfd) &&
                                     setsockopt(cfd, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0
                                 ? new_session(cfd)
                                 : nullptr;
        if (sess == nullptr) {
            close_peer(cfd);
            return -3;
        }
        if (parray_add(server->sessions, sess) != 0) {
            free_session(sess);
            return -3;
        }
        if (server->connected != nullptr)
            server->connected(server, sess);
        return 0;
    }
    gserv_sess_t *sess = find_session(server, fd);
    if (sess == nullptr)
        return 0;
    if (sess->doomed)
        return gserv_close_session(server, sess);
    // Whatever it passes waits in its socket until the closer has room:
    // never a queue that grows with what peers pass.
    if (!gserv_session_wants_read(sess))
        return 0;
    unsigned char chunk[GSERV_RECV_CHUNK];
    bool cut = false;
    const ssize_t n = recv_passing_on(fd, chunk, sizeof(chunk), cut);
    if (cut) {
        SESS_LOG(sess, HVCC_LOG_WARN, "peer on descriptor %d passes more descriptors than are closed, disconnecting it",
                 fd);
        gserv_close_session(server, sess);
        return -2;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0; // woken for output, or a spurious wake-up
    if (n == 0)
        return gserv_close_session(server, sess);
    if (n < 0) {
        gserv_close_session(server, sess);
        return -2;
    }
    if (dbuf_write(sess->buf, chunk, static_cast<uint32_t>(n)) != DBUF_OK) {
        // The frame in progress cannot be completed: the stream is lost.
        gserv_close_session(server, sess);
        return -2;
    }
    process_input(server, sess);
    return 0;
}

extern "C" int gserv_handle_writable(gserv_t *server, int fd)
{
    if (server == nullptr)
        return -1;
    gserv_sess_t *sess = find_session(server, fd);
    if (sess == nullptr)
        return 0;
    if (sess->doomed)
        return gserv_close_session(server, sess);
    flush(sess);
    return 0;
}

extern "C" int gserv_session_wants_write(const gserv_sess_t *sess)
{
    return sess != nullptr && !sess->doomed && dbuf_len(sess->out) > 0 ? 1 : 0;
}

extern "C" int gserv_session_wants_read(const gserv_sess_t *sess)
{
    return sess != nullptr && (!sess->may_pass || closer_has_room()) ? 1 : 0;
}

extern "C" int gserv_room_fd(const gserv_t *server)
{
    if (server == nullptr)
        return -1;
    for (int i = 0; i < parray_count(server->sessions); ++i)
        if (!gserv_session_wants_read(static_cast<gserv_sess_t *>(parray_at(server->sessions, i))))
            return hvc::passed_closer::shared().room_fd();
    return -1;
}

extern "C" int gserv_close_session(gserv_t *server, gserv_sess_t *sess)
{
    if (server == nullptr || sess == nullptr)
        return -1;
    if (dispatching != nullptr && dispatching->sess == sess) {
        if (dispatching->closed)
            return 0;
        dispatching->closed = true;
        if (server->disconnected != nullptr)
            server->disconnected(server, sess);
        parray_del(server->sessions, sess);
        return 0;
    }
    if (server->disconnected != nullptr)
        server->disconnected(server, sess);
    parray_del(server->sessions, sess);
    free_session(sess);
    return 0;
}

extern "C" void gserv_set_session_data(gserv_t *server, gserv_sess_t *sess, void *data)
{
    if (server != nullptr && sess != nullptr)
        sess->data = data;
}

extern "C" void *gserv_get_session_data(gserv_t *server, gserv_sess_t *sess)
{
    return server != nullptr && sess != nullptr ? sess->data : nullptr;
}

extern "C" int gserv_send_msg(gserv_t *server, gserv_sess_t *sess, const gmsg_t *msg)
{
    if (server == nullptr || sess == nullptr || msg == nullptr || sess->fd < 0 || sess->doomed)
        return -1;
    int size = 0;
    heap_buffer buf(gmsg_gen_buffer(msg, &size));
    if (!buf || size <= 0)
        return -1;
    if (dbuf_len(sess->out) + static_cast<uint32_t>(size) > GSERV_OUT_QUEUE_MAX) {
        // Try the socket first: only what it cannot take counts as unread.
        flush(sess);
        if (sess->doomed || dbuf_len(sess->out) + static_cast<uint32_t>(size) > GSERV_OUT_QUEUE_MAX) {
            doom(sess);
            return -1;
        }
    }
    if (dbuf_write(sess->out, buf.get(), static_cast<uint32_t>(size)) != DBUF_OK)
        return -1;
    return flush(sess) ? 0 : -1;
}

extern "C" int gserv_sendmsg_now(gserv_t *server, gserv_sess_t *sess, const struct msghdr *mh)
{
    if (server == nullptr || sess == nullptr || mh == nullptr || sess->fd < 0 || sess->doomed)
        return -1;
    if (!flush(sess))
        return -1;
    if (dbuf_len(sess->out) > 0) {
        doom(sess);
        return -1;
    }
    size_t total = 0;
    for (size_t i = 0; i < mh->msg_iovlen; ++i)
        total += mh->msg_iov[i].iov_len;
    ssize_t n;
    do
        n = sendmsg(sess->fd, mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(total))
        return 0;
    doom(sess);
    return -1;
}

extern "C" int gserv_session_count(const gserv_t *server)
{
    return server != nullptr ? parray_count(server->sessions) : 0;
}

extern "C" gserv_sess_t *gserv_session_at(const gserv_t *server, int index)
{
    return server != nullptr ? static_cast<gserv_sess_t *>(parray_at(server->sessions, index)) : nullptr;
}

extern "C" int gserv_fill_read_set(const gserv_t *server, fd_set *set)
{
    if (server == nullptr || set == nullptr)
        return -1;
    int highest = -1;
    auto add = [&](int fd) {
        if (fd >= 0 && fd < FD_SETSIZE) {
            FD_SET(fd, set);
            highest = std::max(highest, fd);
        }
    };
    add(server->fd);
    for (int i = 0; i < parray_count(server->sessions); ++i)
        if (const auto *sess = static_cast<gserv_sess_t *>(parray_at(server->sessions, i));
            gserv_session_wants_read(sess))
            add(sess->fd);
    add(gserv_room_fd(server));
    return highest;
}

extern "C" int gserv_sendfd(int fd, const gmsg_t *msg)
{
    if (fd < 0 || msg == nullptr)
        return -1;
    int size = 0;
    heap_buffer buf(gmsg_gen_buffer(msg, &size));
    if (!buf || size <= 0)
        return -1;
    const ssize_t n = send(fd, buf.get(), static_cast<size_t>(size), MSG_NOSIGNAL);
    return n == size ? 0 : -1;
}

extern "C" gserv_conn_t *gserv_connect(const gserv_conn_conf_t *conf)
{
    if (conf == nullptr)
        return nullptr;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::printf("Can not create sock to connect to server: %s\n", std::strerror(errno));
        return nullptr;
    }
    sockaddr_un addr;
    if (!fill_address(conf->path, addr) || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        std::printf("Can not connect to gserv: %s\n", std::strerror(errno));
        close(fd);
        return nullptr;
    }
    timeval tv{GSERV_SEND_TIMEOUT, 0};
    auto *conn = new (std::nothrow) gserv_conn_t{fd, nullptr, conf->user_data, conf->callback};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 || conn == nullptr ||
        (conn->buf = dbuf_create()) == nullptr) {
        delete conn;
        close(fd);
        return nullptr;
    }
    return conn;
}

extern "C" int gserv_disconnect(gserv_conn_t *conn)
{
    if (conn == nullptr || conn->fd < 0)
        return -1;
    close(conn->fd);
    dbuf_destroy(conn->buf);
    delete conn;
    return 0;
}

extern "C" int gserv_send(gserv_conn_t *conn, const gmsg_t *msg)
{
    if (conn == nullptr || msg == nullptr || conn->fd < 0)
        return -1;
    // The server drops a frame over its limit without a word: a request
    // sent so would wait for an answer that never comes.
    int size = 0;
    heap_buffer buf(gmsg_gen_buffer(msg, &size));
    if (!buf || size <= 0 || size > GSERV_FRAME_MAX)
        return -1;
    const ssize_t n = send(conn->fd, buf.get(), static_cast<size_t>(size), MSG_NOSIGNAL);
    return n == size ? 0 : -1;
}

extern "C" int recv_timeout(int fd, void *buf, int size, int timeout)
{
    if (fd < 0 || buf == nullptr || size <= 0)
        return -1;
    if (timeout > 0) {
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, timeout * 1000);
        if (rc == 0)
            return -2;
        if (rc < 0)
            return -1; // errno tells an interruption apart
    }
    const ssize_t n = recv_retry(fd, buf, static_cast<size_t>(size));
    return n < 0 ? -1 : static_cast<int>(n);
}

namespace {

// One recv_timeout, repeated while a signal interrupts it.
int recv_step(int fd, unsigned char *buf, int size, int timeout)
{
    int n;
    do {
        errno = 0;
        n = recv_timeout(fd, buf, size, timeout);
    } while (n == -1 && errno == EINTR);
    return n;
}

} // namespace

extern "C" gmsg_t *gserv_recv(gserv_conn_t *conn, int timeout)
{
    if (conn == nullptr || conn->fd < 0)
        return nullptr;
    unsigned char head[GSERV_FRAME_MIN];
    if (recv_step(conn->fd, head, sizeof(head), timeout) != GSERV_FRAME_MIN)
        return nullptr;
    const uint32_t total = le32(head);
    if (total < GSERV_FRAME_MIN)
        return nullptr;
    heap_buffer buf(static_cast<unsigned char *>(std::calloc(total, 1)));
    if (!buf)
        return nullptr;
    std::memcpy(buf.get(), head, sizeof(head));
    // A frame that arrives in pieces is read to its end (each piece under
    // the same time-out); a short frame leaves zeros behind its last byte.
    uint32_t have = GSERV_FRAME_MIN;
    while (have < total) {
        const int n = recv_step(conn->fd, buf.get() + have, static_cast<int>(std::min<uint32_t>(total - have, 1u << 30)),
                                timeout);
        if (n <= 0)
            break;
        have += static_cast<uint32_t>(n);
    }
    return gmsg_parse_buffer(buf.get(), static_cast<int>(std::min<uint32_t>(total, 0x7fffffff)));
}

extern "C" int gserv_handle_recv(gserv_conn_t *conn)
{
    if (conn == nullptr)
        return -1;
    unsigned char chunk[GSERV_RECV_CHUNK];
    const ssize_t n = recv_retry(conn->fd, chunk, sizeof(chunk));
    if (n == 0)
        return -1;
    if (n < 0)
        return -2;
    if (dbuf_write(conn->buf, chunk, static_cast<uint32_t>(n)) != DBUF_OK)
        return -2;
    while (dbuf_len(conn->buf) >= GSERV_FRAME_MIN) {
        const unsigned char *head = dbuf_data(conn->buf);
        const uint32_t total = le32(head);
        if (total < GSERV_FRAME_MIN)
            return -3; // cannot be parsed, and consuming it would not advance
        if (dbuf_len(conn->buf) < total)
            break;
        gmsg_t *msg = gmsg_parse_buffer(head, static_cast<int>(std::min<uint32_t>(total, 0x7fffffff)));
        if (msg == nullptr)
            return -3;
        if (conn->callback != nullptr)
            conn->callback(conn, msg, conn->user_data);
        gmsg_release(msg);
        dbuf_read(conn->buf, nullptr, total);
    }
    return 0;
}
