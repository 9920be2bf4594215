// The suite's launchd-managed services known to the service controller,
// with the routines that stop each of them without its cooperation.
#pragma once

#include <stdint.h>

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

// Runs every row's force-stop routine in a forked child of its own, all at
// once; the caller's SIGCHLD handler reaps them.
void force_hvc_servs_quit(void);

#ifdef __cplusplus
}
#endif
