// tcp_connect_timeo with the socket options of the Linux engine.
#include "net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

// Each socket gets these in order before its non-blocking connect; set_socket_options ignores
// every setsockopt result, so an option the system rejects is skipped and the connect still goes
// ahead.
constexpr hvc::net::socket_option linux_options[] = {
    {SOL_SOCKET, SO_RCVBUF, 32768},   {SOL_SOCKET, SO_SNDBUF, 32768},     {IPPROTO_TCP, TCP_NODELAY, 1},
    {SOL_SOCKET, SO_KEEPALIVE, 1},    {IPPROTO_TCP, TCP_KEEPIDLE, 20000}, {IPPROTO_TCP, TCP_KEEPINTVL, 10000},
    {IPPROTO_TCP, TCP_KEEPCNT, 8},
};

} // namespace

extern "C" int tcp_connect_timeo(const char *host, const char *service, int seconds)
{
    return hvc::net::connect_with_options(host, service, seconds, linux_options);
}
