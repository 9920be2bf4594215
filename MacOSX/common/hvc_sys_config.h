// The suite-wide settings of hvcsysconf.plist in the configuration folder:
// log level and size, proxy, update server and fail-over, per-feature log
// switches, which tabs the suite's window shows, remote logging, policy
// name, the quarantine notice texts, and the digest of the password that
// locks the suite's settings.
#pragma once

#include "common/parray.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVCSYSCONF_FILE_NAME "hvcsysconf.plist"

struct store_kept;

// lock_digest after a load that found a lock it cannot read (its key text
// changed or the key file cannot be read): no password's digest matches it,
// so the settings stay locked.
#define HVCSYSCONF_LOCK_UNREADABLE "(lock not readable)"

typedef struct hvcsysconf {
    int32_t loglevel;
    int32_t max_log_size;
    char culture_code[16];
    char update_server[256];
    int32_t update_port;
    int32_t update_failover_port;
    int32_t update_failover_to_kzd;
    parray_t *update_failover_servers;  // heap texts, or NULL
    int32_t hvc_update_action;
    int32_t update_interval_in_hours;
    int32_t sw_update_action;
    int32_t disable_vpn_log;
    int32_t disable_webfilter_log;
    int32_t disable_antivirus_log;
    int32_t disable_appfw_log;
    int32_t disable_update_log;
    int32_t default_tab;  // 0..5
    char lock_digest[256];  // 32 lowercase hex digits of an MD5 digest, or empty
    int32_t hide_ads;
    int32_t ui_show_reg_profile_details;
    char policy_name[128];
    char replacement_messages_quarantined_title[64];
    char replacement_messages_quarantined_statement[128];
    char replacement_messages_quarantined_remediation[128];
    int32_t remote_logging_log_type;
    int32_t remote_logging_upload_enabled;
    char remote_logging_server[256];
    int32_t remote_logging_upload_freq_hours;
    int32_t remote_logging_upload_freq_minutes;
    int32_t remote_logging_upload_ssl_enabled;
    int32_t remote_logging_netlog_categories;
    int32_t remote_logging_retention_days;
    int32_t ui_tab_hide_av;
    int32_t ui_tab_hide_webfilter;
    int32_t ui_tab_hide_appfirewall;
    int32_t ui_tab_hide_vpn;
    int32_t ui_tab_hide_vulscan;
    int32_t proxy_type;
    char proxy_server[256];
    int32_t proxy_port;
    char proxy_user[256];
    char proxy_password[256];  // plain text in memory
    int32_t proxy_update_enable;
    // What the last load read, so that a save writes back what the record
    // does not hold (unknown keys, values outside their fields, secrets that
    // do not decode) while the caller leaves their fields as loaded. Owned.
    struct store_kept *kept;
} hvcsysconf_t;

hvcsysconf_t *hvcsysconf_create(void);
int hvcsysconf_destroy(hvcsysconf_t *conf);
int hvcsysconf_load_from_file(hvcsysconf_t *conf, const char *path);
int hvcsysconf_save_to_file(const hvcsysconf_t *conf, const char *path);
int hvcsysconf_save_to_fd(const hvcsysconf_t *conf, int fd);
// -3 also when a text field does not end within its field or is not UTF-8,
// or a changed secret cannot be encrypted (the key file cannot be read);
// HVCSYSCONF_SAVE_REFUSED when the record was loaded from a file that is
// there but could not be read. Nothing is written then.
int hvcsysconf_save_to_file_or_fd(const hvcsysconf_t *conf, const char *path, int fd);
#define HVCSYSCONF_SAVE_REFUSED (-5)

// The secrets of the store, and what the record holds of each.
enum {
    HVCSYSCONF_LOCK = 0,            // lock_digest
    HVCSYSCONF_PROXY_PASSWORD = 1,  // proxy_password
};
enum {
    HVCSYSCONF_SECRET_UNREADABLE = -1,  // stored, but it does not decode: its field does not hold it
    HVCSYSCONF_SECRET_NONE = 0,         // none
    HVCSYSCONF_SECRET_SET = 1,          // in its field
};
// A secret that does not decode is written back as it was stored while its
// field is left as the load left it; -1 for a null record or an unknown
// secret.
int hvcsysconf_secret_state(const hvcsysconf_t *conf, int which);
void hvcsysconf_set_ui_lock_password(hvcsysconf_t *conf, const char *password);

// The three name calls share one buffer, overwritten by each of them and by
// hvcsysconf_get_log_level.
const char *hvcsysconf_get_conf_file_name(const char *dir);
const char *hvcsysconf_get_default_conf_file_name(void);
int hvcsysconf_get_log_level(void);

// Stored-secret texts of this store: "Enc " and the hex form of a container
// under the store's key text (the `sysconf_secret_key` setting of the
// suite's key file, else the built-in text). Both results are malloc()ed.
char *gen_encrypted_str(const char *text);
char *decode_encrypted_str(const char *value);

#ifdef __cplusplus
}
#endif
