// Client interface of the service controller: every suite service keeps two
// connections to the daemon (a notification channel read by a monitor
// thread, and a request channel used synchronously), registers its id on
// both, and talks to the other services and the daemon through them.
#pragma once

#include "common/dbuf/locks.h"
#include "common/gmsg.h"
#include "common/simple_server/gserver.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVCSERVCTL_REPLY_TIMEOUT 2
#define HVCSERVCTL_TOOL_TIMEOUT 20

// hvcservctl_status bits.
#define HVCSERVCTL_ENABLED 1
#define HVCSERVCTL_INSTALLED 2

typedef struct hvcservctl hvcservctl_t;
typedef int (*hvcservctl_msg_cb)(hvcservctl_t *handle, int sender, gmsg_t *msg, void *user_data);

struct hvcservctl {
    gserv_conn_t *notify_conn;
    gserv_conn_t *request_conn;
    int32_t id;
    void *user_data;
    pthread_t monitor;
    uint16_t started;
    volatile uint16_t running;
    volatile int stop;       // asked to end by hvcservctl_disconnect
    // Taken around sends and a reconnection. Lock order: this lock, then
    // the request channel's reader turn, then the replies' own mutex; a
    // thread holding the reader's turn never takes this lock.
    HMP_tl lock;
    hvcservctl_msg_cb callback;
    // The request channel's waiters and its one reader. It owns the
    // connections: notify_conn and request_conn name them only for use
    // under the lock above.
    struct hvcservctl_replies *replies;
};

hvcservctl_t *hvcservctl_connect(void);
int _do_connect(hvcservctl_t *handle);
int hvcservctl_register(hvcservctl_t *handle, int id);
int hvcservctl_reconnect(hvcservctl_t *handle);
void hvcservctl_set_callbak(hvcservctl_t *handle, hvcservctl_msg_cb callback, void *user_data);
int hvcservctl_start_recv(hvcservctl_t *handle);
int hvcservctl_handle_recv(hvcservctl_t *handle);
int hvcservctl_disconnect(hvcservctl_t *handle);

int hvcservctl_start_serv(hvcservctl_t *handle, int id);
int hvcservctl_shutdown_serv(hvcservctl_t *handle, int id, const void *ref, int ref_len);
int hvcservctl_serv_is_running(hvcservctl_t *handle, int id);
int hvcservctl_send_notify(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref, int ref_len);
gmsg_t *hvcservctl_send_request_tmo(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref, int ref_len,
                                    int timeout);
gmsg_t *hvcservctl_send_request(hvcservctl_t *handle, int mask, gmsg_t *msg, const void *ref, int ref_len);
int hvcservctl_send_response(hvcservctl_t *handle, int id, const gmsg_t *msg);
int hvcservctl_run_tool(hvcservctl_t *handle, int tool, const gmsg_t *args);
int hvcservctl_force_servs_quit(hvcservctl_t *handle);
// Frames of the request channel that no waiter owned (late answers after a
// time-out, anything unasked) and that were dropped.
uint32_t hvcservctl_dropped_frames(hvcservctl_t *handle);

// The same requests with an administrator authorization (its external
// form, ExtAuthRef) for the privileged ones: it counts only for the user it
// was issued to. A window gets one from the administrator prompt first.
int hvcservctl_start_serv_ref(hvcservctl_t *handle, int id, const void *ref, int ref_len);
int hvcservctl_run_tool_ref(hvcservctl_t *handle, int tool, const gmsg_t *args, const void *ref, int ref_len);
int hvcservctl_force_servs_quit_ref(hvcservctl_t *handle, const void *ref, int ref_len);
int hvcservctl_log_string_alert_ref(hvcservctl_t *handle, int level, int show_error, int notify_gui,
                                    const char *source, const char *content, const void *ref, int ref_len);
int recv_ret_code_tmo(gserv_conn_t *conn, int timeout);

int hvcservctl_log_string_alert(hvcservctl_t *handle, int level, int show_error, int notify_gui, const char *source,
                                const char *content);
int hvcservctl_log_alert(hvcservctl_t *handle, const char *source, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int hvcservctl_log_alert_with_level(hvcservctl_t *handle, int level, int show_error, int notify_gui,
                                    const char *source, const char *fmt, ...) __attribute__((format(printf, 6, 7)));
int hvcservctl_show_string_notification(hvcservctl_t *handle, const char *type, const char *content);
int hvcservctl_show_notification(hvcservctl_t *handle, const char *type, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Asks the daemon to open a file for this service and receives the opened
// descriptor (the caller closes it). 0 with *fd set, or the daemon's code.
int hvcservctl_get_wfd(hvcservctl_t *handle, const char *path, int *fd, const void *ref, int ref_len);

int hvcservctl_start_all_services(hvcservctl_t *handle);
int hvcservctl_shutdown_all_services(hvcservctl_t *handle, const void *ref, int ref_len);
int hvcservctl_running_service_count(hvcservctl_t *handle);

// 0 when the message's sender holds administrator rights: a relayed
// message names its sender's user (SenderUid, the daemon's word); root
// passes, any other user only with an authorization (ExtAuthRef) issued to
// that same user and holding the administrator right. A message without
// the sender's user is refused (-100).
int hvcservctl_check_admin(const gmsg_t *msg);
// The same for a message whose sender the caller knows to be uid (the
// daemon: the peer's user from the kernel). UINT32_MAX (unknown) refuses.
int hvcservctl_check_admin_uid(const gmsg_t *msg, uint32_t uid);

int hvcservctl_hvc_customized(void);
int hvcservctl_webfilter_installed(void);
int hvcservctl_appfw_installed(void);
int hvcservctl_av_installed(void);
int hvcservctl_vul_installed(void);
int hvcservctl_vpn_installed(void);
int hvcservctl_kavo_installed(void);
int epctl_status(void);
int hvcservctl_installed(int id);
int hvcservctl_status(int id);

#ifdef __cplusplus
}
#endif
