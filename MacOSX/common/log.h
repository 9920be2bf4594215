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
// A full log is renamed to its name with this suffix (the one older file
// kept) and a new one begins.
#define HVCC_LOG_OLDER_SUFFIX ".1"
// Lines a second that one user other than root can cause (see
// hvcc_write_logv_uid).
#define HVCC_LOG_UID_LINES_PER_SECOND 5

void hvcc_write_logv(const char *module, int level, const char *file, const char *func, int line,
                     const char *fmt, ...) __attribute__((format(printf, 6, 7)));
void hvcc_write_log(const char *module, int level, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
void hvcc_write_logc(const char *module, int level, const char *file, const char *func, int line,
                     const char *msg);
// A line that a request of user uid caused. A root program that logs what
// other users ask for would let any of them fill its log: for every uid
// but root's, at most HVCC_LOG_UID_LINES_PER_SECOND such lines a second are
// written, the rest are counted, and the count is told in one line before
// that uid's next written line.
void hvcc_write_logv_uid(unsigned uid, const char *module, int level, const char *file, const char *func, int line,
                         const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// The budget of hvcc_write_logv_uid for a line that goes elsewhere (the
// system log, a window): 1 when user uid may cause one more line now, 0 when
// it is to be counted instead. *dropped_before receives how many were
// counted since that user's last admitted line, for the caller to tell.
// Root's lines are always admitted.
int hvcc_log_admit_uid(unsigned uid, unsigned long *dropped_before);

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
#define HVCC_LOG_UID(uid, module, level, ...) \
    hvcc_write_logv_uid((uid), (module), (level), __FILE__, __func__, __LINE__, __VA_ARGS__)
