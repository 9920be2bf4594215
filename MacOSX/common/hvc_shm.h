// The shared status file /var/run/hvcc.s, mapped read-write by every process
// of the suite: VPN byte counters, running services, the services' local
// ports and the last configuration import's result. No locks: every field is
// a whole 32-bit word written in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVCC_SHM_FILE "/var/run/hvcc.s"
#define HVCC_SHM_SIZE 2744
#define HVCC_SHM_MAX_SERVS 32
#define HVCC_SHM_MAX_PORTS 32

typedef struct hvc_shm_serv {
    int32_t pid;
    int32_t serv_id; // 0: free
} hvc_shm_serv_t;

typedef struct hvc_shm_port {
    int32_t port_key;
    int32_t port;
    int32_t serv_id; // 0: free
} hvc_shm_port_t;

typedef struct hvc_shm {
    int32_t unused0;
    char vpn_bytes_sent[32]; // decimal text, "" = 0
    char vpn_bytes_recv[32];
    unsigned char unused1[1296 - 68];
    hvc_shm_serv_t running_servs[HVCC_SHM_MAX_SERVS];
    hvc_shm_port_t local_ports[HVCC_SHM_MAX_PORTS];
    int32_t config_import_result; // 0 while an import runs
    unsigned char unused2[HVCC_SHM_SIZE - 1940];
} hvc_shm_t;

#ifdef __cplusplus
static_assert(sizeof(hvc_shm_t) == HVCC_SHM_SIZE);
static_assert(offsetof(hvc_shm_t, vpn_bytes_sent) == 4);
static_assert(offsetof(hvc_shm_t, vpn_bytes_recv) == 36);
static_assert(offsetof(hvc_shm_t, running_servs) == 1296);
static_assert(offsetof(hvc_shm_t, local_ports) == 1552);
static_assert(offsetof(hvc_shm_t, config_import_result) == 1936);
#endif

// The process's mapping, made on the first call; NULL when the file cannot
// be made or mapped (a later call tries again).
hvc_shm_t *hvcc_get_shm(void);
int hvcshm_reset_running_serv_pids(void);
int hvcshm_add_running_serv(int serv_id, int pid);
int hvcshm_del_running_serv_pid(int pid);
int hvcshm_find_running_serv_pid(int pid);
int hvcshm_find_running_serv_by_servid(int serv_id);
// 0 recorded; -1 no mapping; -2 the table is full and nothing was recorded.
int hvcshm_add_local_port(int serv_id, int port, int port_key);
int hvcshm_is_hvc_port(int port, int port_key);

#ifdef __cplusplus
}
#endif
