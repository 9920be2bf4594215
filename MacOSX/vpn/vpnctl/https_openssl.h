// The library's second HTTPS client: one request per TLS connection of its
// own, made from the settings of a login record with OpenSSL.
#pragma once

#include <openssl/types.h>

#include "http_response.h"
#include "vpn/vpnctl/sslvpn_login.h"

#ifdef __cplusplus
extern "C" {
#endif

// One request's connection: the TLS connection, its context and a copy of
// the login record it was made from.
typedef struct openssl_conn {
    SSL *ssl;
    SSL_CTX *ctx;
    sslvpn_login_conf_t conf;
    // The certificate decision of this connection: -1 not yet taken, 0 refused, 1 accepted.
    int cert_decision;
} openssl_conn_t;

// Copied from the record's disable_renegotiation by every connect.
extern int disable_openssl_renegotiation;

// The response length, or 0 (one attempt; the connection is closed after it).
int openssl_https_get_url(sslvpn_login_conf_t *conf, const char *path, const char *host, const char *port,
                          const char *cookie, char *buf, int size);
// The cookie is not sent with a POST.
int openssl_https_post_url(sslvpn_login_conf_t *conf, const char *path, const char *host, const char *port,
                           const char *cookie, const char *body, int body_len, char *buf, int size);

// A new connection, or null with sslvpn_errno set (-116 wrong PKCS#12
// password, -111 no TCP connection, -112 TLS failed).
openssl_conn_t *openssl_ssl_connect(const sslvpn_login_conf_t *conf);
// Shuts the connection down and frees it; null is ignored.
void openssl_ssl_disconnect(openssl_conn_t *conn);

// Seconds one read (and the handshake) may wait for the gateway, 30 unless
// changed; 0 or less: no limit. Returns the previous value.
int openssl_https_set_read_timeout(int seconds);

// get_response and ssl_readn (the engine's http_response.h) read with the
// read time-out above.

// The certificate check of the connection: the record's certificate check
// mode decides what a certificate that does not verify gets (0 accepted,
// 1 the caller is asked once per connection, 2 refused).
int callback(int ok, X509_STORE_CTX *ctx);
void ssl_info_callback(const SSL *ssl, int where, int value);

#ifdef __cplusplus
}
#endif
