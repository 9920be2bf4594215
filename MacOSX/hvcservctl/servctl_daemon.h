// The hvcservctl daemon's shared state and the pieces its main loop, its
// dispatcher and its run tools hand to each other.
#pragma once

#include "common/gmsg.h"
#include "common/parray.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "common/simple_server/gserver.h"

#include <signal.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVCTL_LOG_TAG "servctl"
#define SERVCTL_LOG_FILE "servctl.log"
#define SERVCTL_PROGRAM "hvcservctl"
#define SERVCTL_PID_FILE "/var/run/hvcservctl.pid"
#define SERVCTL_VERSION "1.0"
#define SERVCTL_MAX_SESSIONS 1023 // the poll set holds these and the listener

#define HVC_BIN_FOLDER "/Library/Application Support/Quorvane/Halvicorder/bin"
#define HVC_DATA_FOLDER "/Library/Application Support/Quorvane/Halvicorder/data"
#define HVC_QUARANTINE_FOLDER "/Library/Application Support/Quorvane/Halvicorder/data/quarantine"
#define HVC_LOGS_FOLDER "/Library/Application Support/Quorvane/Halvicorder/Logs"
#define HVC_CONF_FOLDER "/Library/Application Support/Quorvane/Halvicorder/conf"

// The registry of hvcserv_t entries; made at start-up.
extern parray_t *hvcservs;
extern volatile sig_atomic_t should_stop;

// Server callbacks.
int client_did_connected(gserv_t *server, gserv_sess_t *sess);
int client_did_disconnected(gserv_t *server, gserv_sess_t *sess);
int client_did_got_packet(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg);

void send_msg_to_service(gserv_t *server, int id, const gmsg_t *msg);
void handle_run_tool_message(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg);

// The registry entry with exactly this id, or null.
hvcserv_t *servctl_find_service(int id);

// The user id the kernel reported for a session's peer; UINT32_MAX when
// it could not be read.
uint32_t servctl_peer_uid(gserv_t *server, gserv_sess_t *sess);

#ifdef __cplusplus
}
#endif

#define SLOG(level, ...) HVCC_LOG(SERVCTL_LOG_TAG, level, __VA_ARGS__)
