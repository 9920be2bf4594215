// The engine's log calls over the common log, and the connect with the macOS
// socket options.
#include "vpn/vpnctl/engine_mac.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "common/log.h"
#include "fd_wait.h"
#include "unique_fd.h"

// macOS names the idle time before the first keep-alive probe TCP_KEEPALIVE.
#ifndef TCP_KEEPALIVE
#define TCP_KEEPALIVE TCP_KEEPIDLE
#endif

namespace {

constexpr int message_limit = 4095;

void write_line(int level, const char *fmt, va_list ap)
{
    // Formatting here keeps the message to 4095 characters whatever the
    // common log would take.
    char message[message_limit + 1];
    vsnprintf(message, sizeof message, fmt, ap);
    hvcc_write_logc(SSLVPN_LOG_MODULE, level, "", "", 0, message);
}

int common_level(int syslog_level)
{
    switch (syslog_level) {
    case 3: return HVCC_LOG_ERROR;
    case 7: return HVCC_LOG_DEBUG;
    default: return HVCC_LOG_INFO;
    }
}

struct addrinfo_deleter {
    void operator()(addrinfo *ai) const { freeaddrinfo(ai); }
};

void set_socket_options(int fd)
{
    const struct {
        int level, name, value;
    } options[] = {
        {SOL_SOCKET, SO_RCVBUF, 32768}, {SOL_SOCKET, SO_SNDBUF, 32768},    {IPPROTO_TCP, TCP_NODELAY, 1},
        {SOL_SOCKET, SO_KEEPALIVE, 1},  {IPPROTO_TCP, TCP_KEEPALIVE, 20},
    };
    for (const auto &o : options)
        setsockopt(fd, o.level, o.name, &o.value, sizeof o.value);
}

// The outcome of a connect in progress is the socket's pending error, so a
// gateway that speaks first does not turn a connected socket into a failure.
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
            // At least a second per signal, so that a stream of signals
            // cannot hold the wait forever.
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

int connect_one(const addrinfo *ai, int seconds)
{
    hvc::unique_fd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
    if (!fd)
        return -1;
    set_socket_options(fd.get());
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

extern "C" {

void err_doit(int level, const char *fmt, va_list ap)
{
    const int saved_errno = errno;
    write_line(common_level(level), fmt, ap);
    errno = saved_errno;
}

#define HVC_LOG_WITH(level)        \
    va_list ap;                    \
    va_start(ap, fmt);             \
    err_doit((level), fmt, ap);    \
    va_end(ap)

void err_msg(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
}

void err_ret(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
}

void err_sys(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
    exit(1);
}

void err_quit(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
    exit(1);
}

void err_dump(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
    abort();
}

void dbg_msg(int level, const char *fmt, ...)
{
    HVC_LOG_WITH(level <= 2 ? 6 : 7);
}

#undef HVC_LOG_WITH

void set_loglevel(int) {}

int get_current_loglevel(void)
{
    return hvcc_get_log_level() >= HVCC_LOG_DEBUG ? 8 : 2;
}

int begin_log(const char *)
{
    hvcc_set_log_file(SSLVPN_LOG_FILE);
    return 0;
}

int daemon_init(const char *path)
{
    pid_t pid = fork();
    if (pid != 0)
        exit(0);
    setsid();
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0)
        return -1;
    if (pid > 0)
        _exit(0);
    [[maybe_unused]] int rc = chdir("/");
    umask(0);
    for (int fd = 0; fd < 1024; fd++)
        ::close(fd);
    return begin_log(path);
}

int is_link_or_dir(const char *path)
{
    struct stat st {};
    if (!path || lstat(path, &st) != 0)
        return 1;
    return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_nlink >= 2;
}

int tcp_connect_timeo(const char *host, const char *service, int seconds)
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
        int fd = connect_one(ai, seconds);
        if (fd >= 0)
            return fd;
        last_errno = errno;
    }
    list.reset();
    errno = last_errno;
    return -1;
}

int tcp_connect(const char *host, const char *service)
{
    return tcp_connect_timeo(host, service, -1);
}

} // extern "C"
