// One descriptor handed over a Unix socket with a one-byte message: how
// subproc gives the engine the log file it made (command 7); and the
// refusal of descriptors on sockets other users send to. Header-only, for
// the helper, the engine and the services alike.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <linux/sockios.h>

#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

namespace hvc {

// A socket other users may send to takes no descriptors from them (sockets
// accepted from a listening one inherit this): the last close of a
// descriptor a sender chose can hold the closing thread for as long as the
// sender likes (a connection that lingers, a file whose flush never ends),
// and a receive that does not want them closes them itself. True when the
// kernel refuses them from now on, or cannot (ENOPROTOOPT: kernels before
// 6.16 have no such refusal, and nothing else stops a sender); false on any
// other error.
inline bool refuse_descriptors(int sock)
{
    const int off = 0;
    return setsockopt(sock, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0 || errno == ENOPROTOOPT;
}

// A descriptor a peer passed, closed so that its last close holds nobody
// up: a connection that would linger over unsent bytes is reset instead,
// and a Unix socket gives up what was queued on it the same way first
// (closing it would close those too). `depth` bounds how far sockets
// passed inside passed sockets are followed.
inline void drop_queued_descriptors(int sock, int depth = 3);
inline void close_passed(int fd, int depth = 3)
{
    int domain = 0;
    socklen_t len = sizeof domain;
    if (depth > 0 && getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_UNIX)
        drop_queued_descriptors(fd, depth - 1);
    // Fails, harmlessly, on what is not a socket.
    const struct linger now = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    close(fd);
}

// recv() without waiting, where the descriptors that come with the bytes
// are taken out and closed by close_passed(): a plain receive would close
// them itself, in the receiving thread, however long that takes.
inline ssize_t recv_dropping_descriptors(int sock, void *buf, size_t size, int depth = 3)
{
    // Room for the most descriptors one message carries, and credentials.
    constexpr size_t max_fds = 253;
    alignas(struct cmsghdr) char control[CMSG_SPACE(max_fds * sizeof(int)) + CMSG_SPACE(64)];
    struct iovec iov = {buf, size};
    struct msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0))
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            close_passed(fd, depth);
        }
    }
    return n;
}

// Descriptors queued on a socket before it refused them go with its last
// close, in the closing thread: whatever is queued now is read and
// dropped first, its descriptors closed by close_passed(). Bounded by what
// is queued now (a stream), or a fixed number of messages: a peer that
// goes on sending passes nothing more once the socket refuses.
inline void drop_queued_descriptors(int sock, int depth)
{
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return;
    int queued = 0;
    if (type == SOCK_STREAM && ioctl(sock, SIOCINQ, &queued) != 0)
        return;
    char buf[4096];
    for (int messages = 0; type == SOCK_STREAM ? queued > 0 : messages < 1024; ++messages) {
        const size_t want = type == SOCK_STREAM && static_cast<size_t>(queued) < sizeof buf ? queued : sizeof buf;
        const ssize_t n = recv_dropping_descriptors(sock, buf, want, depth);
        if (n < 0 || (n == 0 && type == SOCK_STREAM))
            break;
        queued -= static_cast<int>(n);
    }
}

struct fd_message {
    char byte = 'L';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg{};

    fd_message()
    {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    fd_message(const fd_message &) = delete;
    fd_message &operator=(const fd_message &) = delete;
};

// Without waiting: false when the socket takes nothing (not a socket, full,
// closed).
inline bool send_descriptor(int sock, int fd)
{
    fd_message m;
    struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    ssize_t n;
    while ((n = sendmsg(sock, &m.msg, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    return n == 1;
}

// The descriptor that came with a waiting message (close-on-exec), or -1.
// Any further descriptors in it are closed.
inline int receive_descriptor(int sock)
{
    fd_message m;
    ssize_t n;
    while ((n = recvmsg(sock, &m.msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n != 1)
        return -1;
    int fd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m.msg); c; c = CMSG_NXTHDR(&m.msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int)))
            continue;
        int got;
        memcpy(&got, CMSG_DATA(c), sizeof got);
        if (fd >= 0)
            close(got);
        else
            fd = got;
    }
    return fd;
}

} // namespace hvc
