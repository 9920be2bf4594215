// The connect loop that the Linux and macOS tcp_connect_timeo share: name
// resolution, one non-blocking connect per address, the bounded wait.
#include "net.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "fd_wait.h"
#include "log.h"
#include "unique_fd.h"

namespace {

struct addrinfo_deleter {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

void set_socket_options(int fd, std::span<const hvc::net::socket_option> options)
{
    // A socket that refuses one of these still carries the tunnel.
    for (const auto &o : options)
        setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
}

// Waits for a connect in progress. The outcome is the socket's pending
// error, not its readiness: a gateway may well send its first bytes before
// we look, and a readable socket is then a connected one.
bool wait_connected(int fd, int seconds)
{
    int remaining = seconds;
    for (;;) {
        int revents = hvc::wait_fd(fd, POLLOUT, remaining);
        if (revents == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (revents < 0) {
            if (errno != EINTR) {
                err_ret("tcp connect timeout select");
                errno = ETIMEDOUT;
                return false;
            }
            // A signal shortens the wait by a quarter of the time-out, at
            // least a second, so that repeated signals cannot hold it forever.
            if (seconds < 0)
                return false;
            remaining -= seconds / 4 > 0 ? seconds / 4 : 1;
            if (remaining <= 0)
                return false;
            continue;
        }
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
            return false;
        if (error != 0) {
            errno = error;
            return false;
        }
        if (!(revents & POLLOUT)) {
            errno = ECONNRESET;
            return false;
        }
        return true;
    }
}

// One address: a connected blocking socket, or -1 with errno set.
int connect_one(const addrinfo *ai, int seconds, std::span<const hvc::net::socket_option> options)
{
    hvc::unique_fd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd)
        return -1;
    set_socket_options(fd.get(), options);

    const int flags = fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;

    bool connected = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0;
    if (!connected && (errno == EINTR || errno == EINPROGRESS || errno == EALREADY))
        connected = wait_connected(fd.get(), seconds);

    const int saved_errno = errno;
    fcntl(fd.get(), F_SETFL, flags);
    if (!connected) {
        fd.reset();
        errno = saved_errno;
        return -1;
    }
    return fd.release();
}

} // namespace

int hvc::net::connect_with_options(const char *host, const char *service, int seconds,
                                   std::span<const socket_option> options)
{
    dbg_msg(4, "tcp connect %s:%s timeout %d", host, service, seconds);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (int rc = getaddrinfo(host, service, &hints, &found); rc != 0) {
        err_ret("getaddrinfo error for %s, %s: %s", host, service, gai_strerror(rc));
        return -1;
    }
    std::unique_ptr<addrinfo, addrinfo_deleter> list(found);

    int last_errno = 0;
    for (const addrinfo *ai = list.get(); ai; ai = ai->ai_next) {
        int fd = connect_one(ai, seconds, options);
        if (fd >= 0)
            return fd;
        last_errno = errno;
    }
    list.reset();
    errno = last_errno;
    return -1;
}

extern "C" {

int tcp_connect(const char *host, const char *service)
{
    return tcp_connect_timeo(host, service, -1);
}

} // extern "C"
