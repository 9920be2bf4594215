// Engine log and the key-file reader.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void set_loglevel(int level);
int get_current_loglevel(void);

// The log file is kept under a size limit: a line that takes it past the
// limit empties the file through the log's own descriptor, and the file
// then starts with one line that says how many bytes were dropped. Limits
// below LOG_SIZE_LIMIT_MIN count as that minimum.
#define LOG_SIZE_LIMIT_DEFAULT (4 * 1024 * 1024)
#define LOG_SIZE_LIMIT_MIN (64 * 1024)
void set_log_size_limit(long long bytes);
long long get_current_log_size_limit(void);

void dbg_msg(int level, const char *fmt, ...) HVC_PRINTF(2, 3);
void err_msg(const char *fmt, ...) HVC_PRINTF(1, 2);
void err_ret(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_sys(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_quit(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_dump(const char *fmt, ...) HVC_PRINTF(1, 2);
void err_doit(int add_error_text, int level, const char *fmt, va_list ap) HVC_PRINTF(3, 0);

// Lines are appended to the file; a log opened by an earlier call is closed.
// 0, or -1 when the file cannot be opened (lines then go to standard error).
// A log handed over for the same path (begin_log_fd) is kept instead.
int begin_log(const char *path);
// Makes fd, a file this process was handed for `path`, the log target: a
// later begin_log(path), here or in a child, keeps it rather than opening
// the name again, which may lead to someone else's file by then. 0, or -1
// for an invalid fd.
int begin_log_fd(int fd, const char *path);
// 1 when the log target is the one handed over for `path`, else 0.
int log_handed_over(const char *path);
// With on, lines written while no log is open are held (what was held
// before is dropped) until begin_log: they go to the file it opens, or to
// standard error when it fails. Off ends holding the same way.
void hold_log_lines(int on);
int daemon_init(const char *path);
int is_link_or_dir(const char *path);

// Key file: lines of key=value; keys compare case-insensitively, the first
// matching line with an accepted value decides. A missing file is created empty.
// get_key_word accepts decimal, 0x hexadecimal and 0 octal values from 0 to
// INT_MAX; 0 and *value set, or -1 with *value untouched.
int get_key_word(const char *file, const char *key, int *value);
// The value as text without its leading blanks and tabs and its trailing CR/LF,
// cut to size - 1 characters; 0 when the key is there, -1 when not.
int get_key_text(const char *file, const char *key, char *out, size_t size);
int get_loglevel(const char *file, int *value);
int get_sslopt(const char *file, int *value);
int get_invalid_peer_cert_action(const char *file, int *value);
// log_size_limit: bytes (default LOG_SIZE_LIMIT_DEFAULT).
int get_log_size_limit(const char *file, int *value);
// Sets the log's size limit from the key file, or to the default when the
// file has no accepted value.
void apply_log_size_limit(const char *file);
// tunnel_setup_timeout: seconds from the start of the tunnel connection to
// a running tunnel (default 60).
int get_tunnel_setup_timeout(const char *file, int *value);

#ifdef __cplusplus
}
#endif
