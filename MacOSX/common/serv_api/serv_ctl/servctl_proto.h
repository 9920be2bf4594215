// Vocabulary of the service controller socket /var/run/hvcservctl.sock:
// control and message types, element keys, service ids and result codes,
// and the daemon's records of registered services and connected sessions.
#pragma once

#include "common/gmsg.h"
#include "common/simple_server/gserver.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERVCTL_SOCK_PATH "/var/run/hvcservctl.sock"

// Control types.
#define SCTL_CTL_EVENT 0    // daemon -> services
#define SCTL_CTL_REQUEST 1  // requests to the daemon and its replies
#define SCTL_CTL_SERVMSG 2  // relayed between services

// Message types.
#define SCTL_MSG_SERV_REG 1
#define SCTL_MSG_NOTIFY 2
#define SCTL_MSG_GET_FD 3
#define SCTL_MSG_RET_CODE 4
#define SCTL_MSG_START_SERV 5
#define SCTL_MSG_REQUEST 6
#define SCTL_MSG_RESPONSE 7
#define SCTL_MSG_SERV_IS_RUNNING 8
#define SCTL_MSG_RUN_TOOL 9
#define SCTL_MSG_HVCALERT 10
#define SCTL_MSG_ALERT_TO_GUI 11
#define SCTL_MSG_FORCE_STOP 13
#define SCTL_MSG_SERV_LEFT 14
#define SCTL_MSG_QUARANTINE_CULLED 31
#define SCTL_MSG_SHUTDOWN_SERV 101
#define SCTL_MSG_SHOW_NOTIFICATION 200

// Element keys.
#define SCTL_KEY_SERVID "ServID"
#define SCTL_KEY_CLITYPE "SenderCliType"
#define SCTL_KEY_CLIPID "SenderCliPid"
#define SCTL_KEY_SERVMSG "ServMsg"
#define SCTL_KEY_FILEFLAG "FileFlag"
#define SCTL_KEY_FILEPATH "FilePath"
#define SCTL_KEY_AUTHREF "ExtAuthRef"
#define SCTL_KEY_RETCODE "RetCode"
#define SCTL_KEY_ISROOT "SenderIsRoot"
// The user id of a relayed message's sender, as the daemon read it from the
// kernel (decimal text); the only user an administrator reference in the
// message counts for.
#define SCTL_KEY_SENDER_UID "SenderUid"
// The number the client library gives each request it sends on a request
// channel; the daemon carries it back in its answer (RetCode) and in a
// relayed response to that request, so the answer reaches only its waiter.
#define SCTL_KEY_REQ_SEQ "ReqSeq"
// The daemon's stamp on a relayed request it forwards; a response carrying
// it goes only to the session that asked.
#define SCTL_KEY_RELAY_STAMP "RelayStamp"
// Seconds the asker of a relayed request waits for its response.
#define SCTL_KEY_REQ_TIMEOUT "ReqTimeout"
#define SCTL_KEY_ALERT_SOURCE "HvcAlertSource"
#define SCTL_KEY_ALERT_CONTENT "HvcAlertContent"
#define SCTL_KEY_ALERT_LEVEL "HvcAlertLevel"
#define SCTL_KEY_ALERT_NOTIFY "HvcAlertNotifyMainGUI"
#define SCTL_KEY_NOTIFY_TYPE "type_key"
#define SCTL_KEY_NOTIFY_CONTENT "content_key"

// How long the daemon lets the work of one request run before it kills it,
// in seconds: a start of services (launchctl), tool 16 (copies and
// launchctl), tool 11 (a restore) and every other tool that runs as a job.
// A killed child is reaped SCTL_JOB_KILL_GRACE_SECONDS later and answered
// then, so a client waits a little past the sum before giving up.
#define SCTL_START_SERV_SECONDS 30
#define SCTL_REINSTALL_SECONDS 120
#define SCTL_RESTORE_SECONDS 60
#define SCTL_TOOL_JOB_SECONDS 15
#define SCTL_JOB_KILL_GRACE_SECONDS 2
// The daemon answers every descriptor request it reads, once and in the
// order read (a refusal with a negative code), or closes the session; a
// client never sends a frame over GSERV_FRAME_MAX, which would be dropped.
// An answer usually comes within this many seconds, but one may come later
// than its asker waits (the daemon was held up): the request stays owed it
// until the answer is read or the connection ends, as only the order tells
// which request an answer is for.
#define SCTL_GET_FD_SECONDS 5

// SenderCliType of a registration.
#define SCTL_CLI_NOTIFY 0
#define SCTL_CLI_REQUEST 1

// Service ids: one bit each, so a ServID mask can name several.
#define SERV_ID_SERVICE_CONTROL 0
#define SERV_ID_WEBFILTER 1
#define SERV_ID_ENDPOINT_CONTROL 2
#define SERV_ID_MAIN_GUI 4
#define SERV_ID_AGENT_GUI 8
#define SERV_ID_FIREWALL 16
#define SERV_ID_HXCONFIG 32
#define SERV_ID_VULSCAN 64
#define SERV_ID_VPN_CLIENT 256
#define SERV_ID_AV_RTSCAN 512
#define SERV_ID_AV_MSCAN 1024
#define SERV_ID_KAVO_AGENT 2048
#define SERV_ID_KAVO_DAEMON 4096
#define SERV_ID_MISC_AGENT 8192

// Result codes carried in RetCode.
#define SCTL_RET_OK 0
#define SCTL_RET_NO_PERMISSION (-1)
#define SCTL_RET_BAD_ARG (-100)
#define SCTL_RET_NOT_REGISTERED (-102)
#define SCTL_RET_OPEN_FAILED (-103)
#define SCTL_RET_ALREADY_REGISTERED (-104)
// Refused for now: that user already has as much of that work running as
// one user may. Asking again later may succeed.
#define SCTL_RET_BUSY (-105)

// One registered service. The windows and the user agent register once per
// user; every other id once, and only with privilege.
typedef struct hvcserv {
    int32_t id;
    gserv_sess_t *notify_sess;
    gserv_sess_t *request_sess; // none until the request channel registers
    uint32_t uid;               // the user whose process registered it
} hvcserv_t;

// The daemon's record of every server session.
typedef struct servctl_sess_data {
    uint32_t euid;
    uint32_t egid;
    int32_t is_request;  // 0: notification channel or not yet registered
    hvcserv_t *serv;     // none until registration
    int32_t pid;         // 0 when not given
    int32_t peer_pid;    // as the kernel reports the peer; 0 when unknown
    int32_t privileged;  // the request being handled is root's or an administrator's
    uint32_t refused;    // requests refused so far
} servctl_sess_data_t;

// RetCode reply (control 1, type 4) to one session, carrying the number of
// the request being answered (see servctl_set_reply_seq).
void send_ret_to_client(gserv_t *server, gserv_sess_t *sess, int code);
// The request number (ReqSeq) the next RetCode replies carry: set while a
// request is handled, 0 (none) otherwise.
void servctl_set_reply_seq(int32_t seq);
int32_t servctl_reply_seq(void);

#ifdef __cplusplus
}
#endif
