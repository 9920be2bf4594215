// Settings of the suite's vulnerability scanner, kept in vulscan.plist of
// the configuration folder.
#pragma once

#include "common/dic.h"

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define VULSCAN_CONF_FILE "vulscan.plist"

typedef struct vulscanconf {
    int Enabled;
    int ScheduledScanEnabled;
    int ScheduleType;
    int ScheduledScanType;
    int ScheduleOnDay;
    char ScheduleOnTime[32];  // "%02d:%02d:%02d"
    struct store_kept *kept;  // what the load could not take in; owned by the record
} vulscanconf_t;

vulscanconf_t *vulscanconf_create(void);
int vulscanconf_destroy(vulscanconf_t *conf);
int vulscanconf_load_from_file(vulscanconf_t *conf, const char *path);
int vulscanconf_load_from_fd(vulscanconf_t *conf, int fd);
int vulscanconf_load_from_dic(vulscanconf_t *conf, const dic_t *dic);
int vulscanconf_save_to_file(const vulscanconf_t *conf, const char *path);
int vulscanconf_save_to_fd(const vulscanconf_t *conf, int fd);
int vulscanconf_save_to_file_or_fd(const vulscanconf_t *conf, const char *path, int fd);
// In the module's own buffer, which the next call overwrites.
const char *vulscanconf_get_conf_file_name(const char *dir);
const char *vulscanconf_get_default_conf_file_name(void);

#ifdef __cplusplus
}
#endif
