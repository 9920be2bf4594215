// Settings of the suite's antivirus feature, kept in av.plist of the
// configuration folder: the feature switch, real-time protection and
// on-demand scan options, the scheduled scans and the quarantine period.
#pragma once

#include "common/parray.h"
#include "common/dic.h"

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define AV_CONF_FILE "av.plist"
#define AV_SCANTYPE_FOLDER 2  // ScanType of a schedule that scans its ScanFolder

// Scan options of one group (real-time or on-demand).
typedef struct advsettings {
    int ScanOptions;
    int VirousFoundAction;
    int ScanCompressedFile;
    int CompressedFilesizeLimit;
    int ScanGrayWare;
    int GrayWareCategories;
    int HeuristicScanEnabled;
    int EmulatorTimeout;
    parray_t *ScanFolders;       // texts, or none
    parray_t *ExclusionFiles;    // texts, or none
    parray_t *ExclusionFolders;  // texts, or none
} advsettings;

typedef struct av_schedule {
    int RepeatType;
    int Enabled;
    int Days;
    char Time[16];
    int ScanType;
    int ScanRemovableMedia;
    int ScanNetworkDrives;
    char ScanFolder[1024];
} av_schedule_t;

typedef struct avconfig {
    int RTProtectionEnabled;
    int BlockMaliciousWebsitesEnabled;
    int CAndCEnabled;
    int ShowPopupAlert;
    advsettings rt_settings;
    int extra_flag;  // kept in memory only
    advsettings ondemand_settings;
    parray_t *schedules;  // av_schedule_t items, or none
    int AVRemovable;
    int AVMultiProcessLimit;
    int QuarantineCullage;  // days
    int Enabled;
    struct store_kept *kept;  // what the load could not take in; owned by the record
} avconfig_t;

avconfig_t *avconfig_create(void);
int avconfig_destroy(avconfig_t *conf);
int avconfig_fill_default_schedule_scan(av_schedule_t *schedule);
int avconfig_set_schedule_scan(avconfig_t *conf, const av_schedule_t *schedule);
int avconfig_add_schedule_scan(avconfig_t *conf, const av_schedule_t *schedule);
int avconfig_clear_schedules(avconfig_t *conf);
int avconfig_load_from_file(avconfig_t *conf, const char *path);
void load_advsettings_to_structure(const dic_t *dic, advsettings *settings);
int avconfig_save_to_file(const avconfig_t *conf, const char *path);
int avconfig_save_to_fd(const avconfig_t *conf, int fd);
int avconfig_save_to_file_or_fd(const avconfig_t *conf, const char *path, int fd);
void add_advsettings_to_dic(dic_t *dic, const advsettings *settings);
// In the module's own buffer, which the next call overwrites.
const char *avconfig_get_conf_file_name(const char *dir);
const char *avconfig_get_default_conf_file_name(void);

#ifdef __cplusplus
}
#endif
