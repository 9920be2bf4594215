// Helper directory, whole-buffer and timed descriptor I/O, process helpers.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOME_PATH_SIZE 4096

// The directory of the program path (made absolute with the current
// directory) followed by name: "/opt/x/client", "helper" gives "/opt/x/helper".
// 0, or -1 when the current directory cannot be read or the result would not
// fit HOME_PATH_SIZE (the previous path is kept then). Call once at start.
int init_home_path(const char *program_path, const char *name);
// The process-wide buffer that init_home_path fills; never freed.
char *get_home_path(void);

typedef ssize_t (*io_fn)(int fd, void *buf, size_t count);
// Calls fn until count bytes have moved, retrying on EINTR; 0, or -1 at end
// of stream or on an error.
int ion(int fd, void *buf, size_t count, io_fn fn);
int readn(int fd, void *buf, size_t count);
int writen(int fd, const void *buf, size_t count);

// One read or write once the descriptor is ready within the given seconds
// (< 0: no limit): its byte count; -1 with errno EAGAIN when the time ran
// out or a signal came; -2 when the read or write moved nothing or failed.
ssize_t read_timeout(int fd, void *buf, size_t size, int seconds);
ssize_t write_timeout(int fd, const void *buf, size_t len, int seconds);

// 1 when the effective user is root, else 0.
int run_as_root(void);
// Writes the decimal process id and a NUL byte; 0, or -1 when the file
// cannot be written.
int write_pid(const char *path);

#ifdef __cplusplus
}
#endif
