// Control connection to the AV kernel extension: scanning bypass for the
// calling process and the trusted-process list.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AVKERN_CTL_NAME "com.quorvane.kext.avkern2"

// Socket options of the control.
#define AVKERN_OPT_BYPASS 2
#define AVKERN_OPT_ADD_TRUST 8
#define AVKERN_OPT_DEL_TRUST 9
#define AVKERN_OPT_GET_TRUST 10
#define AVKERN_TRUST_MAX 128

typedef struct avkern_trust_entry {
    uint32_t pid;
    uint32_t unit;
    int32_t rm_ondisconnect;
} avkern_trust_entry_t;

int avkern_ctl_connect(void);
// The open descriptor, which the caller keeps open while its scanning is to
// be bypassed; -1 on failure.
int av_bypass_scan(void);
int av_add_trust_proc(pid_t pid);
int av_del_trust_proc(pid_t pid);
int av_print_trust_proc(void);

#ifdef __cplusplus
}
#endif
