// The login's HTTPS client: the TLS connection to the gateway (directly or
// through the HTTP proxy) with its certificate check and question, GET and POST
// with retries on fresh connections, and the response reader.
#pragma once

#include <stddef.h>

#include <openssl/types.h>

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

#define HTTPS_RESPONSE_SIZE 65536
#define HTTPS_CONNECT_TIMEOUT 30
#define HTTPS_DEFAULT_READ_TIMEOUT 30

// The TLS connection; on failure it prints a "1|" line and waits for signals.
SSL *openssl_ssl_connect(SSL_CTX *ctx, const login_params *params);
// Closes the connection and its socket and connects again; 1 when the new one is up.
int openssl_ssl_disconnect(https_conn *conn);

// Response bytes in buf (NUL-terminated), or 0 after three failed attempts.
int openssl_https_get_url(https_conn *conn, const char *path, const char *host, const char *port,
                          const char *cookie, char *buf, int size);
int openssl_https_post_url(https_conn *conn, const char *path, const char *host, const char *port,
                           const char *cookie, const char *body, int body_len, char *buf, int size);

// Reads one response (head and body, NUL-terminated) into buf; the bytes placed.
int get_response(SSL *ssl, char *buf, int size);
// 0 when exactly count bytes were read; -1 when a read returned 0 or less.
int ssl_readn(SSL *ssl, void *buf, int count);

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

#include <span>
#include <string>

namespace hvc::https {

// Where a response comes from: one read of at most `size` bytes.
class byte_source {
public:
    enum { end_of_stream = 0, failed = -1, timed_out = -2 };
    virtual ~byte_source() = default;
    virtual int read_some(char *buf, int size) = 0;
};

// get_response over any byte source.
int read_response(byte_source &source, char *buf, int size);

// The TLS connection as a byte source, bounded by the read time-out.
class tls_source final : public byte_source {
public:
    explicit tls_source(SSL *ssl) : ssl_(ssl) {}
    int read_some(char *buf, int size) override;
    bool timed_out() const { return timed_out_; }

private:
    SSL *ssl_;
    bool timed_out_ = false;
};

// True when the last get_response or ssl_readn of this thread ended on the time-out.
bool last_read_timed_out();
// The read time-out now in force (https_set_read_timeout).
int read_timeout_seconds();

// Shuts the connection down and closes its socket; the connection is null afterwards.
void close_connection(https_conn &conn);

// The TLS library's text for its last queued error, else the errno text.
std::string tls_error_text();

} // namespace hvc::https
#endif
