// The web filter's databases: wf.db in the data folder (blocked URLs and
// browsed URLs) and an in-memory cache of which process fetched which URL.
#pragma once

#include "common/db/db_api.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WFDB_DATA_DIR "/Library/Application Support/Quorvane/Halvicorder/data"
#define WFDB_FILE "wf.db"

// The connection a URL came over, as the web filter service sees it.
typedef struct wf_conn_info {
    int32_t pid;
    uint16_t sport;
    uint32_t daddr;  // IPv4, written as an unsigned number
    uint16_t dport;
    const char *srcname;  // source process name
    const char *host;
    const char *url;
} wf_conn_info_t;

extern db_conn_t *wfdbconn;
extern char wfdb_path[1024];
extern db_conn_t *wfdbconn_tmp;

int wfdb_open(void);
int wfdb_close(void);
void _real_close_wfdb(void);
int wfdb_init(void);
int wfdb_write_url(const char *host, const char *url, int action, int block_reason, int category, const char *user);
int wfdb_add_browser_url(uint64_t time, int action, int browse, const char *category, const char *url,
                         const char *user, wf_conn_info_t conn);
int wfdb_get_block_count_in_days(int days);
db_result_t *wfdb_get_block_sites_in_days(int days);
db_result_t *wfdb_get_block_sites_before(unsigned long time);
int wfdb_delete_block_sites_before_rowid(uint64_t rowid);
int wfdb_delete_block_sites(void);
int wfdb_get_threat_count_in_days(int days);
db_result_t *wfdb_get_threat_sites_in_days(int days);
db_result_t *wfdb_get_threat_sites_before(unsigned long time);
int wfdb_delete_threat_sites_before_rowid(uint64_t rowid);
int wfdb_delete_threat_sites(void);
int wfdb_vacuum(void);
db_result_t *wfdb_get_saved_logurl(const char *url);

int wfdb_opentempdb(void);
int wfdb_closetempdb(void);
db_result_t *wfdb_get_cached_logurl(const char *longurl);
db_result_t *wfdb_get_logurl_before(unsigned long time);
db_result_t *wfdb_get_httpsurl_by_host(const char *host);
int wfdb_delete_logurl_before(unsigned long time);
int wfdb_add_logurl(int action, const char *category, const char *longurl, wf_conn_info_t conn);
int wfdb_add_user_init_url(int browser, const char *user, const char *url);

#ifdef __cplusplus
}
#endif
