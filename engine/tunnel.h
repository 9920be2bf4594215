// The tunnel process's body: pppd on a pseudo-terminal through the helper,
// a second TLS connection to the gateway, its XML configuration, the
// /remote/sslvpn-tunnel request, and then the tunnel's I/O (tunnel_io.h).
#pragma once

#include <sys/types.h>

#include <openssl/types.h>

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Method selectors of ssl_init.
#define TUNNEL_METHOD_TLS1 5
#define TUNNEL_METHOD_SSL3 9
#define TUNNEL_METHOD_ANY 17
#define TUNNEL_METHOD_TLS1_2 65

// tunnel_ssl_connect: the gateway's certificate is not the one the login
// accepted, or there is none to compare with.
#define TUNNEL_SSL_WRONG_PEER (-3)

// Runs one tunnel for the session: its home, gateway, proxy and proxy
// credentials, its shared statistics, and its message socket (msg_sock,
// which the pppd runner closes along with cmd_sock). 0 after a tunnel ran
// and was stopped; -1 when it could not be set up. The pppd runner and the
// network set-up helper may still run afterwards: see tunnel_stop_helpers.
int run_tunnel(sslvpn_session *session, const char *tunnel_text, const char *cookie, int version,
               int exclusive_routing);

// The SHA-256 fingerprint (64 hexadecimal digits, any case, a trailing line
// feed allowed) of the gateway certificate the login accepted. The tunnel
// connection is refused for any other certificate, and without one, so the
// cookie never goes to another server. Null or "" forgets it. 0, or -1 for
// a malformed text (the previous one is kept then).
int tunnel_set_gateway_fingerprint(const char *sha256_hex);

// Signal-safe. Ends the tunnel's I/O, so that run_tunnel goes through its
// normal end (button, status, pppd stopped, TLS closed); a set-up still
// waiting for pppd gives up.
void tunnel_stop(void);
// Signal-safe. SIGINT to the pppd runner and the network set-up helper
// while they run.
void tunnel_stop_helpers(void);
// The pppd runner (helper command 5), 0 when none.
pid_t tunnel_pppd_pid(void);

// TLS context for the tunnel connection with the helper directory's client
// certificate, key and CA file. 0 (also when there is a context already);
// -1 when a file cannot be loaded; -2 for an unknown selector or a context
// that cannot be made.
int ssl_init(tunnel_ctx *ctx, const char *home);
// Handshake on ctx->sock, XML configuration, tunnel request. 0 when the
// request has been sent (ctx->ssl set); -2 when no TLS connection can be
// made; TUNNEL_SSL_WRONG_PEER; otherwise the TLS library's error code.
int tunnel_ssl_connect(tunnel_ctx *ctx);
// A full shutdown when the gateway has sent its close notice, else a clear;
// frees the connection.
void tunnel_ssl_close(tunnel_ctx *ctx);
void tunnel_ssl_free(tunnel_ctx *ctx);

// Chain verification result is not what decides here: the pinned
// fingerprint is. Always 1.
int callback(int ok, X509_STORE_CTX *store);
// Empty SIGPIPE handler: a handler, unlike SIG_IGN, is reset by exec, so
// pppd and the helpers get the default back.
void ignore_signal(int sig);

#ifdef __cplusplus
}
#endif
