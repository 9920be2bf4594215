// The suite's launchd-managed services known to the service controller,
// with the routines that stop each of them without its cooperation.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PREDEF_LAUNCHD_DIR "/Library/LaunchDaemons/"
// predef_serv_t.flags: the row is left out when all services are started.
#define PREDEF_NO_START_ALL 1

typedef struct predef_serv {
    int32_t id;             // -1 ends the table
    char label[128];        // launchd label
    char plist[128];        // file name in /Library/LaunchDaemons/
    char spare[128];
    unsigned char flags;
    void (*force_stop)(void);
} predef_serv_t;

const predef_serv_t *get_all_predef_servs(void);
const predef_serv_t *get_predef_servinfo(int id);
const char *get_servname_byid(int id);

void force_stop_av(void);
void force_stop_webfilter(void);
void force_stop_appfw(void);
void force_stop_epctl(void);
void force_stop_kavoagent_agent(void);
void force_stop_kavoagent_daemon(void);

// A process that runs exactly the suite's program of that name (in the
// suite's program folder, not merely a path ending in the name) with user
// owner as its real and effective user: its pid, or 0 when none runs.
pid_t predef_program_pid(const char *name, uid_t owner);
// Sends sig to that process through a descriptor that pins it, so that a
// pid taken over meanwhile by another process is never signalled: the pid
// signalled, or 0 when none runs.
pid_t predef_signal_program(const char *name, int sig, uid_t owner);
// SIGTERM to root's process of that suite program, one second, SIGKILL
// when it still runs (as ps_safe_kill, by exact program).
void predef_safe_kill(const char *name);
// The user at the console (the owner of /dev/console), or (uid_t)-1.
uid_t predef_console_uid(void);

// Runs every row's force-stop routine in a forked child of its own, all at
// once; the caller's SIGCHLD handler reaps them.
void force_hvc_servs_quit(void);

#ifdef __cplusplus
}
#endif
