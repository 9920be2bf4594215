// alert.db: the alerts the suite's services report, the copies kept for
// remote logging, and the AV scan events. One process-wide connection.
#pragma once

#include "common/db/db_api.h"

#ifdef __cplusplus
extern "C" {
#endif

// macos_path places this file under HVC_MACOS_ROOT when that is set, and hvcalertdb_open reopens
// the connection when the result changes.
#define HVCALERTDB_PATH "/Library/Application Support/Quorvane/Halvicorder/data/alert.db"

extern db_conn_t* alertdbconn;

int hvcalertdb_open(void);
int hvcalertdb_force_close(void);
// Does nothing; the connection stays open until hvcalertdb_force_close or process exit.
int hvcalertdb_close(void);
void _real_close_hvcalertdb(void);
// Creates the three tables; only the first table's result is returned.
int hvcalertdb_init(void);

// Returns -1 for a repeat of the last alert within 3 seconds; webfilter, appfw and antivirus
// alerts are also copied for remote logging.
int hvcalertdb_genlog(int level, const char* source, const char* content);
int hvcalertdb_get_recent_count(void);
int hvcalertdb_get_all_count(void);
int hvcalertdb_get_count(int level, const char* source, int status);
db_result_t* hvcalertdb_get_recent_alert(const char* order, int limit);
db_result_t* hvcalertdb_get_old_alert(const char* order);
db_result_t* hvcalertdb_get_alerts_since_last_read(void);
int hvcalertdb_read_alerts(void);
int hvcalertdb_read_av_alerts(void);
int hvcalertdb_delete_alerts(void);
// Marks the alert read (status 1) instead of removing the row.
int hvcalertdb_delete_alert_with_rowid(unsigned int rowid);
int hvcalertdb_delete_alert_with_source(const char* source);
int hvcalertdb_delete_alert_xdays_agao(void);
int hvcaletdb_getfirstid(void);
int hvcaletdb_getlastid(void);
int hvcalertdb_keepsize(void);
int hvcalertdb_set_av_scan(int type, int state);
db_result_t* hvcalertdb_get_unread_av_scan(int limit);

#ifdef __cplusplus
}
#endif
