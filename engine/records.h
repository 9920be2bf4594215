// Records shared by the engine's processes: the session, its statistics
// mapping, the session callbacks and the tunnel process's context.
#pragma once

#include "message.h"

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

enum { SSLVPN_STATE_IDLE = 0, SSLVPN_STATE_TUNNEL_UP = 1 };

#define SSLVPN_SHARED_STATE_SIZE 16384

typedef struct sslvpn_shared_state {
    uint64_t bytes_received;
    uint64_t bytes_sent;
    int link_up;
} sslvpn_shared_state;

typedef struct sslvpn_statistics {
    uint64_t bytes_received;
    uint64_t bytes_sent;
    int link_up;
} sslvpn_statistics;

typedef int (*sslvpn_text_callback)(void *user_data, const char *text);
typedef const char *(*sslvpn_prompt_callback)(void *user_data, const char *prompt);
typedef void (*sslvpn_down_callback)(void *user_data, int code);
typedef void (*sslvpn_flag_callback)(void *user_data);

typedef struct sslvpn_endpoint {
    char *host;        // heap copy, or null
    char addr[64];     // IPv4 address text
    int port;
    int family;        // AF_INET once resolved, else 0
} sslvpn_endpoint;

typedef struct sslvpn_session {
    sslvpn_shared_state *shared;
    char *home;
    int cmd_sock;
    int msg_sock;
    int state;
    pthread_mutex_t mutex;
    pthread_cond_t cond;

    sslvpn_text_callback notice_cb;
    void *notice_data;
    sslvpn_prompt_callback prompt_cb;
    void *prompt_data;
    sslvpn_text_callback status_cb;
    void *status_data;
    sslvpn_text_callback button_cb;
    void *button_data;
    sslvpn_down_callback down_cb;
    void *down_data;
    sslvpn_flag_callback flag_cb;
    void *flag_data;
    sslvpn_text_callback config_cb;
    void *config_data;

    pthread_t event_thread;

    char notice[256];
    char prompt[SSLVPN_MAX_TEXT + 1];
    char status[256];
    char button[16];
    int down_code;
    int flag;
    char error[64];

    sslvpn_endpoint gateway;
    sslvpn_endpoint proxy;

    char *vpn_user;
    char *vpn_password;
    char *proxy_user;
    char *proxy_password;
    char *pkcs12_path;
    char *pkcs12_password;
    char realm[128];

    // The answer to the pending prompt, kept apart from the prompt so that a
    // getter can never hand out an answer as the question.
    char answer[16384];
    int answer_ready;
    // Set by destroy: the event thread stops waiting and ends.
    int stopping;
    int event_thread_started;
    // Set by create: destroy waits for the session process's report that
    // the logout and the restore are done.
    int awaits_session_end;
} sslvpn_session;

typedef struct tunnel_ctx {
    int version;
    int pty_master;
    int sock;
    char *cookie;
    char *tunnel_text;
    SSL_CTX *ssl_ctx;
    SSL *ssl;
    char *ca_file;
    char *cert_file;
    char *key_file;
    int method;          // always 17
    sslvpn_shared_state *shared;
    sslvpn_session *session;
    int msg_sock;
    int exclusive_routing;
    char dns_suffix[1024];
} tunnel_ctx;

#ifdef __cplusplus
}
#endif
