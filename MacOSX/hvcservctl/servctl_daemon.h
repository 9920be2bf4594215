// The hvcservctl daemon's shared state and the pieces its main loop, its
// dispatcher and its run tools hand to each other.
#pragma once

#include "common/gmsg.h"
#include "common/parray.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "common/simple_server/gserver.h"

#include <signal.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVCTL_LOG_TAG "servctl"
#define SERVCTL_LOG_FILE "servctl.log"
#define SERVCTL_PROGRAM "hvcservctl"
#define SERVCTL_PID_FILE "/var/run/hvcservctl.pid"
#define SERVCTL_VERSION "1.0"
#define SERVCTL_MAX_SESSIONS 1023 // the poll set holds these and the listener
#define SERVCTL_MAX_SESSIONS_PER_UID 64 // for every user but the daemon's own

#define HVC_BIN_FOLDER "/Library/Application Support/Quorvane/Halvicorder/bin"
#define HVC_DATA_FOLDER "/Library/Application Support/Quorvane/Halvicorder/data"
#define HVC_QUARANTINE_FOLDER "/Library/Application Support/Quorvane/Halvicorder/data/quarantine"
#define HVC_LOGS_FOLDER "/Library/Application Support/Quorvane/Halvicorder/Logs"
#define HVC_CONF_FOLDER "/Library/Application Support/Quorvane/Halvicorder/conf"
#define HVC_APPS_FOLDER "/Applications"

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

// 1 when the peer may use the daemon beyond asking whether a service runs:
// its effective user is the daemon's own (root), or its process, as the
// kernel names it for the socket, runs a program the suite installed.
int servctl_peer_trusted(int sock, uid_t uid, pid_t pid);
// 1 when the executable at that path is a suite program: in the program
// folder or one of the application bundles, a regular file of root that
// nobody else may write, in folders only root can change, and the same file
// (dev, ino) that the process runs.
int servctl_program_trusted(const char *exe_path, dev_t dev, ino_t ino);

// openat with the name confined to the folder: no link is followed and
// nothing above the folder is reached (openat2 RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS, or the same walk by hand). Always close-on-exec.
int servctl_open_beneath(int dirfd, const char *rel, int flags, mode_t mode);
// A file that a descriptor request names: only inside the configuration,
// data and Logs folders, reached without links, made 0644 when missing,
// and only a regular file with one link. Read-write; -1 when refused.
int servctl_open_suite_file(const char *path);

// The user id the kernel reported for a session's peer; UINT32_MAX when
// it could not be read.
uint32_t servctl_peer_uid(gserv_t *server, gserv_sess_t *sess);

#ifdef __cplusplus
}
#endif

#define SLOG(level, ...) HVCC_LOG(SERVCTL_LOG_TAG, level, __VA_ARGS__)
