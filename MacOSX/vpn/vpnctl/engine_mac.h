// The engine's log and connect routines as the macOS library has them: the
// log calls keep their names and arguments but write through the common log
// ("sslvpn" lines in sslvpn.log), and the connect sets the macOS socket
// options. The engine sources that the library links unchanged (key file,
// I/O, coding, proxy, stored secrets, page scrapers) call these.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSLVPN_LOG_MODULE "sslvpn"
#define SSLVPN_LOG_FILE "sslvpn.log"

// Writes one common-log line at the level that the syslog-style level maps
// to: 3 error; 4, 5, 6 and anything unknown information; 7 debug.
void err_doit(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
void err_msg(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// No error text is added on macOS.
void err_ret(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Logged as errors; unlike the engine's, these return: library code never
// ends the host process.
void err_sys(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void err_quit(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void err_dump(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Levels up to 2 are information, above 2 debug; the common log's own level filters.
void dbg_msg(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The common log's level decides; this does nothing.
void set_loglevel(int level);
// The engine's level that corresponds to the common log's: 8 (everything)
// when the common log writes debug lines, else 2.
int get_current_loglevel(void);
// Select the common log file sslvpn.log; the path is not used. 0.
int begin_log(const char *path);
int daemon_init(const char *path);
// 1 for a path that cannot be examined, a link, a directory or a file with
// more than one link; 0 for a plain file.
int is_link_or_dir(const char *path);

// seconds < 0: no limit. A blocking socket, or -1 with errno set.
int tcp_connect_timeo(const char *host, const char *service, int seconds);
int tcp_connect(const char *host, const char *service);

#ifdef __cplusplus
}
#endif
