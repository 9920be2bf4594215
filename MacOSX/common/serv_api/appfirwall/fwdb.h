// The application firewall's database fw.db in the data folder: the log of
// blocked applications, a cache of examined executables, and the
// application signature lists.
#pragma once

#include "common/db/db_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FWDB_DATA_DIR "/Library/Application Support/Quorvane/Halvicorder/data"
#define FWDB_FILE "fw.db"
// Room the name buffers of fwdb_get_appinfo must have; longer stored names
// are cut to fit.
#define FWDB_NAME_MAX 256

extern db_conn_t *fwdbconn;
extern char fwdb_path[1024];

int fwdb_open(void);
int fwdb_close(void);
int fwdb_init(void);
int fwdb_write_app(const char *ip, int port, int appid, int ruletype, const char *user, const char *reserv1);
// The three sets are stored as the signed 64-bit integers of their bit
// patterns; read them back with a 64-bit read and a cast to unsigned.
int fwdb_add_new_app(int appid, const char *name, const char *group, uint64_t attributes, uint64_t vendor,
                     uint64_t protocols);
// `table` must be one of fwCatList, fwVendorList, fwBehavList, fwProtList, fwTechList.
int fwd_add_new_id(const char *table, int id, const char *name);
int fwdb_add_new_attr(int attr_type, int app_id, int attr_id);
int fwdb_clear_saved_ids_rule(void);
db_result_t *fwdb_get_applist(void);
db_result_t *fwdb_get_app_property_list(const char *table);
db_result_t *fwdb_get_app_attr_list(void);
int fwdb_get_appinfo(int appid, char *name, int *category, char *category_name);
int fwdb_save_fileinfo(const char *path, int len, int time, int appid, int catid, const char *appname);
db_result_t *fwdb_get_execute_files_info(void);
void fwdb_clear_execute_file_cache(void);
int fwdb_get_block_count_in_days(int days);
db_result_t *fwdb_get_block_apps_in_days(int days);
int fwdb_delete_block_sites(void);
db_result_t *fwdb_get_block_apps_before(unsigned long time);
int fwdb_delete_block_apps_before_rowid(uint64_t rowid);
int fwdb_vacuum(void);

#ifdef __cplusplus
}
#endif
