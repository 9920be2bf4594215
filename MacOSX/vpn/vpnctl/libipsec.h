// IPsec connection interface: a configuration record sent whole to the VPN
// control daemon, and a monitor thread per connection that hands the
// daemon's event records to the caller's callback.
//
// The configuration is a wire format: its layout is fixed byte by byte.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "vpn/vpnctl/vpn_control_cli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IPSEC_DEFAULT_P1_PROPOSALS \
    "aes128|sha1,aes256|sha256,3des|sha256,aes128|sha1,aes256|sha1,3des|sha1"
#define IPSEC_GLOBAL_SETTINGS_SIZE 1556
#define IPSEC_EVENT_DATA_SIZE 5124

// Events the library produces itself; every other one is the daemon's.
enum {
    IPSEC_EVENT_STARTED = 1,
    IPSEC_EVENT_UNREACHABLE = 3,
};
#define IPSEC_ERR_UNREACHABLE (-103)

typedef struct ipsec_conn_config {
    char server[128];
    char user[65];
    char password[65];
    char reserved0[2];
    int32_t auth_method;       // 0: pre-shared key
    int32_t cert_storage;
    char psk[512];
    char cert[1024];
    int32_t adv_settings_enabled;
    char ike_exg_mode[16];     // "main" or "aggressive"
    int32_t ike_dh_group;
    char p1_props[512];
    int32_t p1_key_life;
    int32_t dpd_enabled;
    int32_t natt_enabled;
    int32_t xauth_enabled;
    int32_t vip_enabled;
    int32_t reserved1;
    int32_t mode_cfg_enabled;
    int32_t local_lan_enabled;
    char remote_net[256];      // "addr/mask addr/mask"
    char reserved2[32];
    char vip[64];
    char vmask[64];
    char vdns[64];
    char local_id[256];
    int32_t p2_dh_group;
    int32_t p2_key_life;
    int32_t p2_pfs_enabled;
    char onconnect_script[4096];
    char ondisconnect_script[4096];
    int32_t calling_uid;
    int32_t calling_gid;
    char reserved3[76];
    int32_t block_ipv6;
} ipsec_conn_config_t;

typedef struct vpnctl_ipsec_connect {
    vpnctl_msg_hdr_t hdr;
    ipsec_conn_config_t config;
} vpnctl_ipsec_connect_t;

struct ipsec_conn;
typedef void (*ipsec_event_callback_t)(struct ipsec_conn *conn, int32_t event, void *data, void *user_data);

typedef struct ipsec_conn {
    int32_t socket;            // -1 while none
    int32_t stopping;
    ipsec_conn_config_t config;
    ipsec_event_callback_t callback;
    void *user_data;
    pthread_t thread;
    // Guards socket and stopping between the caller and the monitor thread,
    // and wakes the thread's retry sleeps when the connection is stopped.
    pthread_mutex_t mutex;
    pthread_cond_t cond;
} ipsec_conn_t;

int ipsec_init(const void *settings);
int ipsec_destroy(void);
int ipsec_setlog(int32_t level, const char *tag);

void ipsec_init_conn_config(ipsec_conn_config_t *config);
void ipsec_print_conn_config(const ipsec_conn_config_t *config);
// `settings` is the advanced-settings dictionary: a property-list dictionary
// node (libplist's plist_t) whose values are texts.
void ipsec_init_conn_adv_settings(const void *settings, ipsec_conn_config_t *config);

ipsec_conn_t *ipsec_connect(const ipsec_conn_config_t *config, ipsec_event_callback_t callback,
                            void *user_data);
// Frees the handle.
int ipsec_disconnect(ipsec_conn_t *conn);

// The answers: 0 when sent whole; -1 no handle or no open socket; -3 the
// record did not go out whole.
int ipsec_send_otp(ipsec_conn_t *conn, const char *answer1, const char *answer2);
int ipsec_send_cert_verify_result(ipsec_conn_t *conn, int32_t result);
// The signature holds at most 1024 bytes; a longer or negative length is
// refused with -2 and nothing is sent.
int ipsec_send_sign_result(ipsec_conn_t *conn, const void *signature, int32_t len);
int ipsec_get_statistics(ipsec_conn_t *conn, uint64_t *bytes_sent, uint64_t *bytes_received);

void *monitor_thread(void *conn);

// Kept for the suite's other components; the library does not read them.
extern unsigned char ipsec_global_settings[IPSEC_GLOBAL_SETTINGS_SIZE];
extern int32_t ipsec_log_level;
extern char ipsec_log_tag[16];

#ifdef __cplusplus
}

static_assert(sizeof(ipsec_conn_config_t) == 11400);
static_assert(offsetof(ipsec_conn_config_t, auth_method) == 260);
static_assert(offsetof(ipsec_conn_config_t, psk) == 268);
static_assert(offsetof(ipsec_conn_config_t, cert) == 780);
static_assert(offsetof(ipsec_conn_config_t, adv_settings_enabled) == 1804);
static_assert(offsetof(ipsec_conn_config_t, ike_exg_mode) == 1808);
static_assert(offsetof(ipsec_conn_config_t, p1_props) == 1828);
static_assert(offsetof(ipsec_conn_config_t, p1_key_life) == 2340);
static_assert(offsetof(ipsec_conn_config_t, mode_cfg_enabled) == 2364);
static_assert(offsetof(ipsec_conn_config_t, remote_net) == 2372);
static_assert(offsetof(ipsec_conn_config_t, vip) == 2660);
static_assert(offsetof(ipsec_conn_config_t, local_id) == 2852);
static_assert(offsetof(ipsec_conn_config_t, p2_dh_group) == 3108);
static_assert(offsetof(ipsec_conn_config_t, onconnect_script) == 3120);
static_assert(offsetof(ipsec_conn_config_t, ondisconnect_script) == 7216);
static_assert(offsetof(ipsec_conn_config_t, calling_uid) == 11312);
static_assert(offsetof(ipsec_conn_config_t, block_ipv6) == 11396);
static_assert(sizeof(vpnctl_ipsec_connect_t) == 11420);
#endif
