// VPN profile store: the suite's VPN settings and named connection profiles,
// kept in the property list vpn.plist. A profile carries a connect record
// that sslvpn_connect() or ipsec_connect() takes as it stands; passwords are
// stored-secret text in the file and plain in memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "common/parray.h"
#include "vpn/vpnctl/libipsec.h"
#include "vpn/vpnctl/sslvpn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VPNCONF_FILE_NAME "vpn.plist"

enum {
    VPN_TYPE_SSL = 0,
    VPN_TYPE_IPSEC = 1,
};

typedef struct vpn_profile {
    int32_t vpn_type;
    char name[65];
    char comment[128];
    int32_t read_only;
    int32_t prompt_for_auth;
    int32_t prompt_for_cert;
    int32_t warn_invalid_cert;
    int32_t unused[4];
    int32_t custom_port;
    int32_t keep_running;
    int32_t keep_running_max_retry;
    int32_t allow_save_password;
    int32_t allow_keep_running;
    int32_t allow_auto_connect;
    int32_t show_passcode;
    int32_t got_settings_from_plk;
    union {
        sslvpn_conn_config_t ssl;
        ipsec_conn_config_t ipsec;
    } settings;
} vpn_profile_t;

struct store_kept;

typedef struct vpnconf {
    char default_name[64];    // DefaultVPN
    char auto_start[64];
    int32_t auto_start_only_off_net;
    int32_t disallow_personal_vpn;
    int32_t ipsec_block_ipv6;
    int32_t disable_connect_disconnect;
    int32_t enable_ipsec;
    int32_t enable_ssl;
    parray_t *profiles;   // of vpn_profile_t, owned
    // What the last load read, so that a save loses nothing the record does
    // not hold: entries of Profiles the load did not take (hidden by
    // DisallowPersonalVPN, without a name, a second one of a name, not a
    // dictionary), written back as they were (a profile of the record under
    // the same key takes the place of its kept entry); and every value of
    // the file that the caller did not change, written back as it was
    // (unknown keys, texts longer than their fields, numbers outside their
    // range, secrets that do not decode). Owned.
    struct store_kept *kept;
} vpnconf_t;

vpnconf_t *vpnconf_create(void);
int vpnconf_destroy(vpnconf_t *conf);
// -1 also for a profile with a text that does not fit its field with its NUL
// or is not UTF-8 (the file could not give it back as it is), or a
// certificate check mode this system has no meaning for (0 to 3 have one).
int vpnconf_set_profile(vpnconf_t *conf, const vpn_profile_t *profile);
vpn_profile_t *vpnconf_get_profile(vpnconf_t *conf, const char *name);
int vpnconf_delete_profile(vpnconf_t *conf, const char *name);
int vpnconf_delete_readonly_profile(vpnconf_t *conf);

enum {
    VPNCONF_SECRET_UNREADABLE = -1,  // stored, but it does not decode: the field is empty, not the secret
    VPNCONF_SECRET_NONE = 0,
    VPNCONF_SECRET_SET = 1,          // in its field
};
// What the record holds of the stored secret `key` ("Password", or
// "AuthInfo" of an IPsec profile of method 0) of the profile `name`. A
// secret that does not decode is written back as stored while its field is
// left empty. -2 for no such profile or secret.
int vpnconf_secret_state(vpnconf_t *conf, const char *name, const char *key);

// 0, or -1 null record or no top-level dictionary; -2 no Profiles
// dictionary; -3 a profile could not be written whole (a text that does not
// fit its field or is not UTF-8, a changed secret while the key file cannot
// be read; nothing is written) or neither path nor descriptor;
// VPNCONF_SAVE_REFUSED when the record was loaded from a file that is there
// but did not load (not a property list, Profiles not a dictionary or not
// listable): such a record is saved nowhere; else the dictionary store's
// save result.
int vpnconf_save_to_file_or_fd(vpnconf_t *conf, const char *path, int fd);
#define VPNCONF_SAVE_REFUSED (-5)
// 0; -1 no path nor descriptor; -2 not a readable property list; -3 no
// Profiles dictionary; -4 some entries of Profiles were not loaded as
// profiles (not a dictionary, no name, a name loaded before: kept in the
// record as they were, the others loaded); -5, -6 the keys of Profiles
// could not be had.
int vpnconf_load_frome_file(vpnconf_t *conf, const char *path, int fd);
vpnconf_t *vpnconf_get_config(void);
int vpnconf_save_config_to_file(vpnconf_t *conf, const char *path);
vpnconf_t *vpnconf_get_config_from_fd(int fd);
int vpnconf_save_config_to_fd(vpnconf_t *conf, int fd);
// Keeps the name under DefaultVPN in the system file. Nothing is written
// when the file is there but does not load whole (the load's result is
// returned); -4 for a name of more than 63 characters.
int vpnconf_set_default_vpn(const char *name);

// Both answer in one static buffer that the next of these calls (and
// vpnconf_get_config, vpnconf_set_default_vpn) overwrites.
const char *vpnconf_get_conf_file_name(const char *dir);
const char *vpnconf_get_default_conf_file_name(void);

#ifdef __cplusplus
}

static_assert(sizeof(vpn_profile_t) == 33080);
static_assert(offsetof(vpn_profile_t, custom_port) == 232);
static_assert(offsetof(vpn_profile_t, settings) == 264);
#endif
