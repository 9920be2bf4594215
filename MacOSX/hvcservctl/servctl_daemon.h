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

// A session or a service leaving: the relayed requests it asked or was
// asked go with it.
void servctl_forget_session(gserv_sess_t *sess);
// Whether a channel of a registered service of root's has closed since
// the daemon started.
bool servctl_root_service_has_left();
void servctl_forget_service(const hvcserv_t *serv);

// The registry entry with exactly this id, or null.
hvcserv_t *servctl_find_service(int id);

// The registry entry with exactly this id, registered by user uid.
hvcserv_t *servctl_find_service_of(int id, uint32_t uid);
// 1 for the ids whose service runs as the logged-in user (the windows and
// the user agent): any user registers them, once per user, for their own
// session. Every other id is a root daemon's.
int servctl_user_agent_id(int id);
// A registration of a root daemon's id by root: the only kind the status
// file lists and the AV trusted list takes.
int servctl_root_daemon(const hvcserv_t *serv);

// Requests a peer that is neither root nor an administrator keeps having
// refused before its session is closed.
#define SERVCTL_MAX_REFUSALS 16

// The request being handled on a session is refused: logged (within the
// peer's share of the log), answered the way that request is answered
// (RetCode -1, the descriptor answer -1, or nothing), counted, and the
// session closed once SERVCTL_MAX_REFUSALS are reached.
void servctl_refuse(gserv_t *server, gserv_sess_t *sess, const gmsg_t *msg, const char *what);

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

#ifdef __cplusplus
#include <functional>
#include <string>
#include <vector>

struct pollfd;

// Work that runs programs, or that a peer may make long, is done by a child
// of the daemon: the loop never waits on it. body runs in the child, whose
// programs must go through servctl_job_run; what it returns (-128..127) is
// the RetCode the asker gets when the child ends (-1 when it is killed past
// limit_seconds). The child writes to no session: whatever goes to a peer
// because of the job is sent by the daemon, in ended, when the child has
// ended and before the asker is answered. A null sess answers nobody.
// False when not started (answered already, when sess is given:
// SCTL_RET_BUSY when that user has as many running as one user may, -1
// when no child could be made).
bool servctl_start_job(gserv_t *server, gserv_sess_t *sess, uint32_t uid, const char *what, int limit_seconds,
                       const std::function<int()> &body, std::function<void(gserv_t *, int)> ended = {});
// Jobs of that user with that description running now.
size_t servctl_jobs_running(uint32_t uid, const char *what);
// In a job's child: a program run within what is left of the job's time.
int servctl_job_run(const std::vector<std::string> &argv);
// For the loop: the pidfds to watch, how long it may sleep (-1: no job),
// and the reaping (and killing) of the jobs that are due.
void servctl_job_fds(std::vector<pollfd> &set);
int servctl_job_wait_ms();
void servctl_jobs_check(gserv_t *server);
// The asker left: its jobs run on, answered to nobody.
void servctl_forget_job_session(gserv_sess_t *sess);

// Work on a database file users can open, and so lock (alert.db, wf.db,
// fw.db): done in the order given on one thread of the daemon's, never on
// the loop. What work returns is the RetCode sess gets (with the number of
// the request being handled now); a null sess answers nobody. False when
// the queue is full: sess is answered SCTL_RET_BUSY and the work dropped.
// bytes: what work holds (texts, messages) that the queue's bound counts.
bool servctl_db_work(gserv_t *server, gserv_sess_t *sess, uint32_t uid, const char *what,
                     std::function<int()> work, size_t bytes = 0);
// For the loop: the descriptor that wakes it when work is done (-1 before
// any), and the answers of the work done.
int servctl_db_fd();
void servctl_db_check(gserv_t *server);
// The asker left: its work is still done, answered to nobody.
void servctl_forget_db_session(gserv_sess_t *sess);
// At the end: what is queued is done, then the thread ends.
void servctl_db_stop();

// In a forked child: every session but these (and the listener) closed, so
// the child neither holds a peer's connection open nor writes to it.
void servctl_keep_only_sessions(gserv_t *server, const std::vector<gserv_sess_t *> &keep);
#endif

#define SLOG(level, ...) HVCC_LOG(SERVCTL_LOG_TAG, level, __VA_ARGS__)
// A line a peer's request causes: held to that user's share of the log.
#define PLOG(uid, level, ...) HVCC_LOG_UID((uid), SERVCTL_LOG_TAG, level, __VA_ARGS__)
