// Application firewall settings, kept in fwap.plist of the configuration
// folder: three switches, the compliance-blocked application ids and the
// named policies, one of which is active.
#pragma once

#include "common/dic.h"
#include "common/parray.h"
#include "common/serv_api/appfirwall/fwpolicy.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define FW_CONF_FILE "fwap.plist"
#define FW_MAX_COMPLIANCE_APPS 4096

typedef struct fwconf {
    int fw_enabled;
    int fw_ips_enabled;
    int disable_blocking_alerts;
    fwpolicy_t *active_policy;  // one of `policies`, or none
    parray_t *policies;         // fwpolicy_t, owned by the record
    int compliance_count;
    int32_t compliance_apps[FW_MAX_COMPLIANCE_APPS];  // above 0, rising
    struct store_kept *kept;  // what the load could not take in; owned by the record
} fwconf_t;

fwconf_t *fwconf_create(void);
int fwconf_destroy(fwconf_t *conf);
// Names are compared as stored, as for the web filter's profiles: adding or
// editing a policy whose name differs from another's only in letter case
// gives -3; a file that holds such policies keeps them all.
int fwconf_add_policy(fwconf_t *conf, fwpolicy_t *policy);
int fwconf_del_policy(fwconf_t *conf, const char *name);
fwpolicy_t *fwconf_get_policy(const fwconf_t *conf, const char *name);
int fwconf_edit_policy(fwconf_t *conf, fwpolicy_t *policy);
int fwconf_set_active_policy(fwconf_t *conf, const char *name);
fwpolicy_t *fwconf_get_active_policy(const fwconf_t *conf);
int fwconf_set_compliance_app(fwconf_t *conf, const char *text);
int fwconf_is_compliance_app(const fwconf_t *conf, int32_t app_id);
int cmpfunc(const void *a, const void *b);
int fwconf_load_from_file(fwconf_t *conf, const char *path);
int fwconf_load_from_fd(fwconf_t *conf, int fd);
int fwconf_load_from_dic(fwconf_t *conf, const dic_t *dic);
int fwconf_save_to_file(const fwconf_t *conf, const char *path);
int fwconf_save_to_fd(const fwconf_t *conf, int fd);
int fwconf_save_to_file_or_fd(const fwconf_t *conf, const char *path, int fd);
// One static buffer shared by both, overwritten by the next call.
const char *fwconf_get_conf_file_name(const char *dir);
const char *fwconf_get_default_conf_file_name(void);

#ifdef __cplusplus
}
#endif
