// The engine's log calls over the common log, and the connect with the macOS
// socket options.
#include "vpn/vpnctl/engine_mac.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log.h"
#include "net.h"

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

constexpr hvc::net::socket_option macos_options[] = {
    {SOL_SOCKET, SO_RCVBUF, 32768}, {SOL_SOCKET, SO_SNDBUF, 32768},    {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},  {IPPROTO_TCP, TCP_KEEPALIVE, 20},
};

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

// Library code never ends its host process: a fatal error is logged and the
// caller goes on to report it.
void err_sys(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
}

void err_quit(const char *fmt, ...)
{
    HVC_LOG_WITH(3);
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
    // A failed fork is the caller's to report, not a reason to end.
    if (pid < 0)
        return -1;
    if (pid > 0)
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
    return hvc::net::connect_with_options(host, service, seconds, macos_options);
}

} // extern "C"
