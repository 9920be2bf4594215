// The macOS programs' diagnostic log: one line per call, appended to one file
// per process, filtered by a process-wide level and capped in size.
//
//   20240131 12:34:56.789 [sslvpn:INFO] libsslvpn:120 message
#pragma once

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    HVCC_LOG_ERROR = 0,
    HVCC_LOG_WARN = 1,
    HVCC_LOG_INFO = 2,
    HVCC_LOG_DEBUG = 3,
};

#define HVCC_LOG_DEFAULT_FILE "hvcc.log"
#define HVCC_LOG_MAX_SIZE 10000000
#define HVCC_LOG_MAX_MESSAGE 4094

void hvcc_write_logv(const char *module, int level, const char *file, const char *func, int line,
                     const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void hvcc_write_log(const char *module, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void hvcc_write_logc(const char *module, int level, const char *file, const char *func, int line,
                     const char *msg);

void hvcc_set_log_file(const char *name);
void hvcc_set_root_log_file(const char *name);
void hvcc_set_full_log_file(const char *path);
const char *hvcc_get_log_file(void);
void hvcc_set_log_level(int level);
int hvcc_get_log_level(void);
void hvcc_set_log_to_console(int flag);

// Between this log's levels 0..3 and the gateway's syslog-style 0..7.
int hvcc_log_level_plk_to_mac(int level);
int hvcc_log_level_mac_to_plk(int level);

#ifdef __cplusplus
}
#endif

#define HVCC_LOG(module, level, ...) \
    hvcc_write_logv((module), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
