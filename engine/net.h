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
#endif
