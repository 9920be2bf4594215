// Helper directory, whole-buffer and timed descriptor I/O, process helpers.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HOME_PATH_SIZE 4096

int init_home_path(const char *program_path, const char *name);
char *get_home_path(void);

typedef ssize_t (*io_fn)(int fd, void *buf, size_t count);
int ion(int fd, void *buf, size_t count, io_fn fn);
int readn(int fd, void *buf, size_t count);
int writen(int fd, const void *buf, size_t count);

ssize_t read_timeout(int fd, void *buf, size_t size, int seconds);
ssize_t write_timeout(int fd, const void *buf, size_t len, int seconds);

int run_as_root(void);
int write_pid(const char *path);

#ifdef __cplusplus
}
#endif
