// Process and kernel-extension routines: finding processes by executable
// path, pid files, running tools with their output collected, and loading,
// unloading and listing kernel extensions through the system's kext tools.
#pragma once

#include <sys/types.h>

#include "common/dbuf/dbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

// The parent's ends of a child's standard streams (popen3).
typedef struct ps_pipes {
    int in;   // write end of the child's standard input
    int out;  // read end of its standard output
    int err;  // read end of its standard error
} ps_pipes_t;

int ps_get_path(pid_t pid, char* buf, int size);
pid_t ps_get_pid(const char* name);
int ps_safe_kill(const char* name);
int ps_write_pid_to_file(const char* path);
int ps_get_pid_from_file(const char* path);

int ps_load_kext(const char* path_or_id, int by_id);
int ps_unload_kext(const char* id_or_path, int by_id);
int ps_kext_is_run(const char* identifier);

pid_t popen3(ps_pipes_t* rec, const char* program, char* const argv[]);
int pclose3(pid_t pid, ps_pipes_t* rec);
int ps_runtool(char* const argv[], dbuf_t* out, dbuf_t* err);
void closeall(void);

#ifdef __cplusplus
}
#endif
