// One descriptor handed over a Unix socket with a one-byte message: how
// subproc gives the engine the log file it made (command 7); and the
// refusal of descriptors on sockets other users send to. Header-only, for
// the helper, the engine and the services alike.
#pragma once

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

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
// 6.16 have no such refusal, and nothing else stops a sender: what they
// pass is closed by passed_closer); false on any other error.
inline bool refuse_descriptors(int sock)
{
    const int off = 0;
    return setsockopt(sock, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) == 0 || errno == ENOPROTOOPT;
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
