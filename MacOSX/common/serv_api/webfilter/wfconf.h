// Web filter settings, kept in wf.plist of the configuration folder: global
// switches, the table of web-rating categories and their groups, and the
// named filtering profiles, one of which is active. Also the texts from
// which the web filter service builds its block and warning pages.
#pragma once

#include "common/dbuf/dbuf.h"
#include "common/dic.h"
#include "common/parray.h"
#include "common/serv_api/webfilter/wfprofile.h"

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define WF_CONF_FILE "wf.plist"
#define WF_CAT_ENTRIES 129    // category ids 0 to 128
#define WF_GROUP_ENTRIES 33   // group ids 0 to 32

typedef struct wf_cat_entry {
    int id;     // -1 for a free entry
    int group;  // the category's group; -1 in a group entry
    char name[64];
} wf_cat_entry_t;

typedef struct wfconf {
    int wf_enabled;
    int wf_disable_when_managed;
    int block_unrated_urls;
    int allow_partial_match;
    int disable_blocking_alerts;
    int browser_read_time_threshold;
    int check_first_url_request_only;
    wfprofile_t *active_profile;  // one of `profiles`, or none
    parray_t *profiles;           // wfprofile_t, owned by the record
    int cat_db_version;
    wf_cat_entry_t categories[WF_CAT_ENTRIES + WF_GROUP_ENTRIES];  // categories, then groups
    int max_cat_id;
    int max_group_id;
    struct store_kept *kept;  // what the load could not take in; owned by the record
} wfconf_t;

wfconf_t *wfconf_create(void);
int wfconf_destroy(wfconf_t *conf);
int wfconf_set_wfcat_items(wfconf_t *conf, const char *text);
// Names are compared as stored. Adding or editing a profile whose name
// differs from another profile's only in letter case gives -3 (nothing
// changes); a file that holds such profiles keeps them all. A lookup by a
// name no profile has exactly finds the one profile whose name differs only
// in letter case, if there is just one.
int wfconf_add_profile(wfconf_t *conf, wfprofile_t *profile);
int wfconf_del_profile(wfconf_t *conf, const char *name);
wfprofile_t *wfconf_get_profile(const wfconf_t *conf, const char *name);
int wfconf_edit_profile(wfconf_t *conf, wfprofile_t *profile);
int wfconf_set_active_profile(wfconf_t *conf, const char *name);
wfprofile_t *wfconf_get_active_profile(wfconf_t *conf);
const char *wfconf_get_cat_desc(const wfconf_t *conf, int cat_id);
int wfconf_load_from_file(wfconf_t *conf, const char *path);
int wfconf_load_from_fd(wfconf_t *conf, int fd);
int wfconf_load_from_dic(wfconf_t *conf, const dic_t *dic);
int wfconf_save_to_file(wfconf_t *conf, const char *path);
int wfconf_save_to_fd(wfconf_t *conf, int fd);
int wfconf_save_to_file_or_fd(wfconf_t *conf, const char *path, int fd);
// One static buffer shared by both, overwritten by the next call.
const char *wfconf_get_conf_file_name(const char *dir);
const char *wfconf_get_default_conf_file_name(void);

// Page texts: new buffers holding the text and a NUL; the caller destroys
// them. A non-zero flag picks the plain variant.
dbuf_t *wfconf_get_block_page_header_temp(const char *unused1, const char *unused2, const char *unused3, int flag);
dbuf_t *wfconf_get_block_page_body_temp_blacklist(int flag);
dbuf_t *wfconf_get_block_page_body_temp_cat(int flag);
dbuf_t *wfconf_get_warning_page_body_temp_cat(int flag);
dbuf_t *replace_str(const char *text, const char *pattern, const char *replacement);
void wfconf_erase_left_panel(char *page);

#ifdef __cplusplus
}
#endif
