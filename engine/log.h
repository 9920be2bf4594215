// Engine log and the key-file reader.
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

void set_loglevel(int level);
int get_current_loglevel(void);

void dbg_msg(int level, const char *fmt, ...) HVC_PRINTF(2, 3);
void err_msg(const char *fmt, ...) HVC_PRINTF(1, 2);
void err_ret(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_sys(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_quit(const char *fmt, ...) HVC_PRINTF(1, 2);
[[noreturn]] void err_dump(const char *fmt, ...) HVC_PRINTF(1, 2);
void err_doit(int add_error_text, int level, const char *fmt, va_list ap) HVC_PRINTF(3, 0);

int begin_log(const char *path);
int daemon_init(const char *path);
int is_link_or_dir(const char *path);

int get_key_word(const char *file, const char *key, int *value);
int get_loglevel(const char *file, int *value);
int get_sslopt(const char *file, int *value);
int get_invalid_peer_cert_action(const char *file, int *value);

#ifdef __cplusplus
}
#endif
