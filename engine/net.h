// TCP connect with a time-out and the engine's fixed socket options.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// seconds < 0: no limit. Returns a blocking socket or -1 with errno set.
int tcp_connect_timeo(const char *host, const char *service, int seconds);
int tcp_connect(const char *host, const char *service);

#ifdef __cplusplus
}

#include <span>

namespace hvc::net {

struct socket_option {
    int level, name, value;
};

// The connect behind tcp_connect_timeo: every address of the host in turn,
// each socket given `options` before its non-blocking connect. The Linux and
// macOS builds differ only in the options they pass.
int connect_with_options(const char *host, const char *service, int seconds, std::span<const socket_option> options);

} // namespace hvc::net
#endif
