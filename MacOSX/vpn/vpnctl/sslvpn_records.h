// SSL-VPN connection records, the callback messages and the questions the
// gateway login puts to the caller while a connection is being made.
//
// The connect record is filled by the caller and copied whole by
// sslvpn_connect(); the connection record is owned by the library, which
// never frees it, so a handle stays readable after sslvpn_disconnect().
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "common/gmsg.h"

#ifdef __cplusplus
extern "C" {
#endif

// Tagged messages from the library to the VPN control daemon (control type 1).
enum {
    VPNCTL_SSLVPN_CONNECT = 1,
    VPNCTL_SSLVPN_DISCONNECT = 2,
};

// Message types handed to the caller's callback (control type 1).
enum {
    VPN_SERVER_MSG_INIT = 0,
    VPN_SERVER_MSG_CONNECTING = 1,
    VPN_SERVER_MSG_CONNECTED = 2,
    VPN_SERVER_MSG_DISCONNECTED = 3,
    VPN_SERVER_MSG_TOKEN_REQUEST = 4,
    VPN_SERVER_MSG_INVALID_CERT = 5,
    VPN_SERVER_MSG_NEW_PASSWORD = 6,
    VPN_SERVER_MSG_LIMITED_USER = 7,
};

// errcode values the library itself reports with VPN_SERVER_MSG_DISCONNECTED;
// a failed login reports sslvpn_errno instead.
enum {
    SSLVPN_ERR_VPNCTRL = -113,  // daemon unreachable or request not built
    SSLVPN_ERR_RESOLVE = -120,  // gateway name not resolved
};

// Certificate check modes. The login record takes 0 (no check), 1 (check
// and ask the caller) and 2 (check and refuse). In the connect record 0 is
// what a record that never chose a mode holds, so there it asks like 1; a
// caller that has decided against any check says so with
// SSLVPN_CERT_CHECK_SKIP. Any other value asks.
enum {
    SSLVPN_CERT_CHECK_NONE = 0,
    SSLVPN_CERT_CHECK_ASK = 1,
    SSLVPN_CERT_CHECK_FAIL = 2,
    SSLVPN_CERT_CHECK_SKIP = 3,
};

typedef struct sslvpn_conn_config {
    char server[256];
    int32_t port;               // 0 stands for 443
    char proxy_server[128];
    int32_t proxy_port;
    char user[65];
    char password[64];
    char proxy_user[64];
    char proxy_password[64];
    char p12path[1024];         // keychain identity reference
    char p12password[1088];
    char cookie[4096];          // non-empty: already logged in
    char plkversion[8];
    char split_tunnel[16384];
    int32_t exclusive_routing;
    int32_t unused_word;
    int32_t loglevel;
    char auth_info[1024];
    int32_t cert_check_mode;
    char realm[256];
    char onconnect_script[4096];
    char ondisconnect_script[4096];
    int32_t calling_uid;
    int32_t calling_gid;
    char vpnname[65];
    uint8_t no_login;           // 1: use server as given, never log in
} sslvpn_conn_config_t;

struct sslvpn_conn;
typedef void (*sslvpn_msg_callback_t)(struct sslvpn_conn *conn, gmsg_t *msg, void *user_data);

typedef struct sslvpn_conn {
    int32_t socket;             // VPN control socket, -1 while none
    int32_t stopping;           // 1 once sslvpn_disconnect has begun
    sslvpn_conn_config_t config;
    sslvpn_msg_callback_t callback;
    void *user_data;
    pthread_t thread;
    char answer[64];
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    int32_t cert_answer;
    void *trust;
    char ori_server[256];
    int32_t limited_user_answer;
    // Bookkeeping of the library: answers given so far (a question waits
    // for this to move, so an early answer is not lost) and whether the
    // monitor thread was started.
    uint32_t answer_seq;
    int32_t thread_started;
    // The answer to the new-password question, as long as the login's own
    // buffer takes (answer keeps tokens): a new password is posted as given
    // or refused, never cut.
    char new_password[256];
} sslvpn_conn_t;

// The current connection of the process (null when none) and the last
// error code of the login and its HTTPS clients.
extern sslvpn_conn_t *cur_connection;
extern int32_t sslvpn_errno;

// Answers, called from the caller's thread after the callback has returned.
// sslvpn_send_new_password_answer refuses (-2, nothing stored, the question
// still waits) a text of more than 255 characters.
int32_t sslvpn_send_token(sslvpn_conn_t *conn, const char *text);
int32_t sslvpn_send_new_password_answer(sslvpn_conn_t *conn, const char *text);
int32_t sslvpn_send_invalid_peer_cert_answer(sslvpn_conn_t *conn, int32_t answer);
int32_t sslvpn_send_limited_user_answer(sslvpn_conn_t *conn, int32_t answer);

// Reports a stop with VPN_SERVER_MSG_DISCONNECTED and errcode.
void call_vpndown_callback(sslvpn_conn_t *conn, int32_t code);

// Questions of the login, asked on the monitor thread through the callback of
// cur_connection. The first argument is the login record, which is not read.
int get_token_from_gui(void *login_conf, const char *prompt, char *answer, size_t size);
int get_new_password_answer_from_gui(void *login_conf, const char *prompt, char *answer, size_t size);
int get_invalid_cert_answer_from_gui(void *unused, int32_t *answer, void *trust);
int get_limited_user_answer_from_gui(void *login_conf, int32_t *answer);

#ifdef __cplusplus
}

static_assert(sizeof(sslvpn_conn_config_t) == 32816);
static_assert(offsetof(sslvpn_conn_config_t, split_tunnel) == 6865);
static_assert(offsetof(sslvpn_conn_config_t, exclusive_routing) == 23252);
static_assert(offsetof(sslvpn_conn_config_t, calling_uid) == 32740);
static_assert(offsetof(sslvpn_conn_config_t, no_login) == 32813);
#endif
