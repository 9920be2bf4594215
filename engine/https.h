// The login's HTTPS client: the TLS connection to the gateway (directly or
// through the HTTP proxy) with its certificate check and question, GET and POST
// with retries on fresh connections, and the response reader.
#pragma once

#include <stddef.h>

#include <openssl/types.h>

#include "http_response.h"

#ifdef __cplusplus
extern "C" {
#endif

// Connection parameters of one login; the texts belong to the caller.
typedef struct login_params {
    const char *home;
    const char *vpn_user;
    const char *vpn_password;
    const char *gateway_host;
    const char *gateway_port;
    const char *proxy_user;
    const char *proxy_password;
    const char *proxy_host; // empty: no proxy
    const char *proxy_port;
    const char *pkcs12_path;
    const char *pkcs12_password;
} login_params;

typedef struct https_conn {
    SSL *ssl;
    SSL_CTX *ctx;
    login_params params;
    // Set when the last request ended because the gateway stopped answering.
    int timed_out;
    // Set for the logout: a connection that cannot be made again is given up
    // quietly instead of printing a failure line and waiting.
    int quiet;
} https_conn;

// A login page is read to at most 1 MiB (and its NUL).
#define HTTPS_RESPONSE_SIZE (1024 * 1024 + 1)
#define HTTPS_CONNECT_TIMEOUT 30

// The TLS connection; on failure it prints a "1|" line and waits for signals.
SSL *openssl_ssl_connect(SSL_CTX *ctx, const login_params *params);
// Closes the connection and its socket and connects again; 1 when the new one is up.
int openssl_ssl_disconnect(https_conn *conn);

// Response bytes in buf (NUL-terminated), or 0 after three failed attempts.
int openssl_https_get_url(https_conn *conn, const char *path, const char *host, const char *port,
                          const char *cookie, char *buf, int size);
int openssl_https_post_url(https_conn *conn, const char *path, const char *host, const char *port,
                           const char *cookie, const char *body, int body_len, char *buf, int size);

// get_response and ssl_readn (http_response.h) read with the read time-out below.

int verify_callback(int ok, X509_STORE_CTX *ctx);
void ssl_info_callback(const SSL *ssl, int where, int value);

// What the certificate check does with a certificate that fails verification:
// 0 accept, 1 ask the user, 2 reject.
void https_set_cert_action(int action);
// Seconds that one read (and the handshake) may wait for the gateway; 0 or less:
// no limit. Returns the previous value.
int https_set_read_timeout(int seconds);
// SHA-256 fingerprint (64 lowercase hex digits) of the gateway certificate that the
// last successful handshake of this process accepted, whether it verified or the
// user accepted it. Returns its length, 0 when no handshake has succeeded yet.
int login_accepted_fingerprint(char *out, size_t size);

#ifdef __cplusplus
}

#include <string>

namespace hvc::https {

// The response reader, shared with the macOS library.
using hvc::http::byte_source;
using hvc::http::last_read_timed_out;
using hvc::http::last_response_too_large;
using hvc::http::read_response;
using hvc::http::read_timeout_seconds;
using hvc::http::tls_error_text;

// Shuts the connection down and closes its socket; the connection is null afterwards.
void close_connection(https_conn &conn);

// The line of the certificate question that tells the user why the
// certificate is questioned, for a verification error of the library.
std::string certificate_reason(int verify_error);

// The certificate question without its "2|": "Certificate:", the
// certificate's printed form after its own "Certificate:" heading, and the
// reason line, line feeds turned into "$", at most `limit` characters.
std::string certificate_question(X509 *cert, int verify_error, size_t limit);

} // namespace hvc::https
#endif
