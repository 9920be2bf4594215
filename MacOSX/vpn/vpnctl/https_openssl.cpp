// The OpenSSL client. Each request opens its own connection and closes it.
#include "vpn/vpnctl/https_openssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <mutex>
#include <string>

#include "http_response.h"
#include "login_common.h"
#include "login_pages.h"
#include "proxy.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/sslvpn_records.h"

// Read by ssl_info_callback at the end of each handshake; because it is one process-wide value,
// the record of the latest openssl_ssl_connect decides renegotiation for every open connection.
int disable_openssl_renegotiation = 0;

namespace {

using hvc::login_pages::redact_for_log;

// Seconds allowed for the first TCP attempt only; the retry after a time-out uses calls that are
// given no limit here.
constexpr int connect_timeout = 30;

// Lets unique_ptr release a half-built connection through openssl_ssl_disconnect, so each early
// return in openssl_ssl_connect frees what was set up so far.
struct conn_deleter {
    void operator()(openssl_conn_t *c) const { openssl_ssl_disconnect(c); }
};
using conn_ptr = std::unique_ptr<openssl_conn_t, conn_deleter>;

// Loads the client certificate, its key and its chain from the PKCS#12 file.
bool load_pkcs12(SSL_CTX *ctx, const sslvpn_login_conf_t &conf)
{
    // Each failure case logs its own message; only a wrong password also sets sslvpn_errno (-116),
    // so the caller can tell it from the general TLS failure code.
    switch (hvc::tls::load_pkcs12(ctx, conf.cert_ref, conf.p12password)) {
    case hvc::tls::pkcs12_result::loaded: return true;
    case hvc::tls::pkcs12_result::unreadable: err_ret("open %s", conf.cert_ref); break;
    case hvc::tls::pkcs12_result::not_pkcs12: err_msg("1|Invalid PKCS#12 file."); break;
    case hvc::tls::pkcs12_result::wrong_password:
        err_msg("1|Invalid password for PKCS#12.");
        sslvpn_errno = -116;
        break;
    case hvc::tls::pkcs12_result::failed: break;
    }
    return false;
}

SSL_CTX *make_context(const sslvpn_login_conf_t &conf)
{
    // String loading runs once per process, however many contexts later requests create.
    static std::once_flag initialised;
    std::call_once(initialised, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    });
    // Each request gets a fresh context, so the PKCS#12 identity and CA choice always come from
    // the record passed with that request.
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    bool ok = ctx != nullptr;
    // A client identity is loaded only when the record names one; an empty cert_ref gives a
    // context without a client certificate.
    if (ok && conf.cert_ref[0])
        ok = load_pkcs12(ctx, conf);
    if (ok) {
        // The gateway is checked against the CA file when one is named, else
        // against the system's trusted certificates.
        ok = conf.cafile[0] ? SSL_CTX_load_verify_locations(ctx, conf.cafile, nullptr) == 1
                            : SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (!ok)
            hvc::tls::log_errors();
    }
    // Also reached when SSL_CTX_new failed, where ctx is null and SSL_CTX_free does nothing.
    if (!ok) {
        err_msg("1|Failed to create SSL context.");
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Returns a connected descriptor, or a negative value with sslvpn_errno -111, reached directly or
// through the proxy when proxy_server is non-empty.
int connect_tcp(const sslvpn_login_conf_t &conf)
{
    const bool via_proxy = conf.proxy_server[0] != '\0';
    // With a proxy, the timed first attempt goes to the proxy's host and port, not to the gateway.
    const std::string host = via_proxy ? conf.proxy_server : conf.server;
    const std::string port = std::to_string(via_proxy ? conf.proxy_port : conf.port);
    const std::string proxy_port = std::to_string(conf.proxy_port);
    const std::string gateway_port = std::to_string(conf.port);
    auto through_proxy = [&] {
        return proxy_begin(conf.proxy_server, proxy_port.c_str(), conf.proxy_user, conf.proxy_password, conf.server,
                           gateway_port.c_str());
    };

    int fd = tcp_connect_timeo(host.c_str(), port.c_str(), connect_timeout);
    // The timed connection only shows that the proxy answers; it is closed, and proxy_begin makes
    // the connection that carries the request to the gateway.
    if (fd >= 0 && via_proxy) {
        close(fd);
        fd = through_proxy();
    } else if (fd < 0 && errno == ETIMEDOUT) {
        err_msg("first connection time out, retrying... %s:%s", host.c_str(), port.c_str());
        fd = via_proxy ? through_proxy() : tcp_connect(host.c_str(), port.c_str());
    }
    if (fd < 0) {
        err_ret("tcp connect");
        if (!via_proxy)
            err_msg("1|Can not connect to Pellarock.");
        else
            err_msg(fd == -1 ? "1|Can not connect to proxy." : "1|Can not connect to Pellarock via proxy.");
        // A -1 from the proxy path is reported as an unreachable proxy, and any other negative
        // value as a failure to reach the gateway through it.
        sslvpn_errno = -111;
    }
    return fd;
}

bool is_ip_literal(const char *host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms tried.
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// Opens a connection, writes the whole request, reads one response into buf and closes; the result
// is the byte count from get_response, or 0 for a null buffer, a non-positive size, a failed
// connect or a short write.
int send_request(sslvpn_login_conf_t *conf, const char *method, const std::string &request, char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    conn_ptr conn(openssl_ssl_connect(conf));
    if (!conn)
        return 0;
    dbg_msg(3, "%s[%d]:\n%s", method, static_cast<int>(request.size()), redact_for_log(request).c_str());
    // Clears the queue so errors logged for this write come only from this write.
    ERR_clear_error();
    int written = SSL_write(conn->ssl, request.data(), static_cast<int>(request.size()));
    if (written != static_cast<int>(request.size())) {
        err_msg("ssl_write error return %d", written);
        return 0;
    }
    dbg_msg(3, "get response");
    int n = get_response(conn->ssl, buf, size);
    // A failed read gives n of 0 or less; the log then shows an empty text instead of reading buf
    // with a negative length.
    dbg_msg(3, "RESPONSE[%d]:\n%s", n, redact_for_log(std::string_view(buf, n > 0 ? n : 0)).c_str());
    if (n < 1)
        err_msg("ssl_read error return %d", n);
    return n;
}

// Example: GET, path "/x", host "gw", port "443" gives "GET /x HTTP/1.1", then "Host: " with
// host_header_value("gw") followed by ":443", then the fixed headers; a null path becomes "/" and
// a null port leaves the text after the colon empty.
std::string request_head(const char *method, const char *path, const char *host, const char *port)
{
    std::string head;
    head.reserve(512);
    head.append(method).append(" ").append(path ? path : "/").append(" HTTP/1.1\r\nHost: ");
    head.append(hvc::proxy::host_header_value(host ? host : "")).append(":").append(port ? port : "");
    head.append("\r\nUser-Agent: Mozilla/5.0 SV1 [SV{v=01.01;}]\r\nAccept: text/plain\r\n"
                "Accept-Encoding: identify\r\nContent-Type: application/x-www-form-urlencoded\r\n");
    return head;
}

} // namespace

extern "C" {

int openssl_https_set_read_timeout(int seconds)
{
    return hvc::http::set_read_timeout(seconds);
}

int openssl_https_get_url(sslvpn_login_conf_t *conf, const char *path, const char *host, const char *port,
                          const char *cookie, char *buf, int size)
{
    std::string request = request_head("GET", path, host, port);
    request.append("Cookie: ").append(cookie ? cookie : "").append("\r\n\r\n");
    return send_request(conf, "GET", request, buf, size);
}

int openssl_https_post_url(sslvpn_login_conf_t *conf, const char *path, const char *host, const char *port,
                           const char *, const char *body, int body_len, char *buf, int size)
{
    // A null body or a non-positive body_len sends an empty body, so Content-Length always matches
    // the bytes appended below.
    std::size_t n = body && body_len > 0 ? static_cast<std::size_t>(body_len) : 0;
    std::string request = request_head("POST", path, host, port);
    request.append("Content-Length: ").append(std::to_string(n)).append("\r\n\r\n");
    request.append(body ? body : "", n);
    return send_request(conf, "POST ", request, buf, size);
}

openssl_conn_t *openssl_ssl_connect(const sslvpn_login_conf_t *conf)
{
    if (!conf)
        return nullptr;
    disable_openssl_renegotiation = conf->disable_renegotiation;
    // nothrow turns an allocation failure into a null result instead of an exception crossing the
    // C interface.
    auto *raw = new (std::nothrow) openssl_conn_t{};
    if (!raw)
        return nullptr;
    conn_ptr conn(raw);
    // The copy lets callback read the check mode and lets the GUI prompt see the record after the
    // caller's own record changes; disconnect wipes it.
    conn->conf = *conf;
    // Reset for each new connection, so the user's answer is never carried over from an earlier
    // request.
    conn->cert_decision = -1;
    conn->ctx = make_context(conn->conf);
    if (!conn->ctx)
        return nullptr;

    int fd = connect_tcp(conn->conf);
    if (fd < 0)
        return nullptr;
    // The same limit is applied to both receive and send; zero or less leaves the socket without a
    // time-out.
    const int seconds = hvc::http::read_timeout_seconds();
    if (seconds > 0) {
        timeval tv{seconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    conn->ssl = SSL_new(conn->ctx);
    // If SSL_new or SSL_set_fd fails, the descriptor is not yet tied to the SSL object, so it is
    // closed here; afterwards disconnect finds it through SSL_get_fd.
    bool ok = conn->ssl && SSL_set_fd(conn->ssl, fd) == 1;
    if (!ok)
        close(fd);
    if (ok) {
        // callback and the info callback find this connection through this pointer.
        SSL_set_app_data(conn->ssl, conn.get());
        // The name the user gave, though the connection went to its address.
        const std::string name = login_certificate_name(conn->conf);
        const char *host = name.c_str();
        // SNI is sent only for names, since an IP address is not a valid server name there.
        if (!is_ip_literal(host))
            SSL_set_tlsext_host_name(conn->ssl, host);
        X509_VERIFY_PARAM *param = SSL_get0_param(conn->ssl);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The certificate must match the IP address or the host name, with partial wildcards such
        // as "a*.example" refused.
        ok = is_ip_literal(host) ? X509_VERIFY_PARAM_set1_ip_asc(param, host) == 1 : SSL_set1_host(conn->ssl, host) == 1;
        SSL_set_verify(conn->ssl, SSL_VERIFY_PEER, callback);
        SSL_set_info_callback(conn->ssl, ssl_info_callback);
        ERR_clear_error();
        // The handshake is attempted only if the expected name was set; certificate problems
        // during it go through callback.
        ok = ok && SSL_connect(conn->ssl) == 1;
    }
    if (!ok) {
        // The verify result is logged only when an SSL object exists to hold it.
        if (conn->ssl)
            err_msg("peer certificate verify result: %ld", SSL_get_verify_result(conn->ssl));
        hvc::tls::log_errors();
        err_msg("ssl connect failed");
        sslvpn_errno = -112;
        return nullptr;
    }
    dbg_msg(1, "ssl connect done");
    return conn.release();
}

// Cleanup order: shut TLS down or clear it, free the SSL object, close the descriptor saved
// beforehand, free the context, wipe the record copy with its passwords, then delete.
void openssl_ssl_disconnect(openssl_conn_t *conn)
{
    if (!conn)
        return;
    if (conn->ssl) {
        const int fd = SSL_get_fd(conn->ssl);
        // A close_notify is sent back only when the peer has already sent one; otherwise the SSL
        // object is just cleared.
        if (SSL_get_shutdown(conn->ssl) & SSL_RECEIVED_SHUTDOWN)
            SSL_shutdown(conn->ssl);
        else
            SSL_clear(conn->ssl);
        SSL_free(conn->ssl);
        if (fd >= 0)
            close(fd);
    }
    SSL_CTX_free(conn->ctx);
    OPENSSL_cleanse(&conn->conf, sizeof conn->conf);
    delete conn;
}

// Called for each certificate in the chain: a passing check is returned unchanged, and a failure
// uses the connection's stored decision or takes one.
int callback(int ok, X509_STORE_CTX *ctx)
{
    SSL *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto *conn = ssl ? static_cast<openssl_conn_t *>(SSL_get_app_data(ssl)) : nullptr;
    if (ok || !conn)
        return ok;
    // Caching the first decision means a chain failing at several depths asks the user only once
    // per connection.
    if (conn->cert_decision >= 0)
        return conn->cert_decision;
    const int error = X509_STORE_CTX_get_error(ctx);
    err_msg("Peer's certificate is not valid. action is %d", conn->conf.cert_check_mode);
    dbg_msg(1, "certificate check failed at depth %d: %s", X509_STORE_CTX_get_error_depth(ctx),
            X509_verify_cert_error_string(error));
    int32_t accept = 0;
    // Mode none accepts; ask passes the certificate being checked to the GUI, which sets accept;
    // any other mode leaves accept at 0 and refuses.
    switch (conn->conf.cert_check_mode) {
    case SSLVPN_CERT_CHECK_NONE: accept = 1; break;
    case SSLVPN_CERT_CHECK_ASK:
        get_invalid_cert_answer_from_gui(&conn->conf, &accept, X509_STORE_CTX_get0_cert(ctx));
        break;
    default: break;
    }
    // Returning 1 lets OpenSSL go on with the handshake despite the error; 0 ends it.
    conn->cert_decision = accept ? 1 : 0;
    if (!accept)
        err_msg("Peer's certificate is not valid");
    return conn->cert_decision;
}

void ssl_info_callback(const SSL *ssl, int where, int value)
{
    // The detailed state trace is built only at log level 8 or higher.
    if (get_current_loglevel() >= 8) {
        dbg_msg(8, "where=%d res=%d", where, value);
        const char *side = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "unknown";
        if (where & SSL_CB_LOOP)
            dbg_msg(8, "%s:%s", side, SSL_state_string_long(ssl));
        else if (where & SSL_CB_ALERT)
            dbg_msg(8, "SSL alert:%s:%s:%s", (where & SSL_CB_READ) ? "read" : "write",
                    SSL_alert_type_string_long(value), SSL_alert_desc_string_long(value));
        else if (where & SSL_CB_EXIT)
            dbg_msg(8, value == 0 ? "%s: failed in %s" : value < 0 ? "%s: error in %s" : "%s: state %s", side,
                    SSL_state_string_long(ssl));
        else
            dbg_msg(8, "%s", SSL_state_string_long(ssl));
    }
    // The renegotiation option is set again at each completed handshake from the process-wide
    // flag.
    if ((where & SSL_CB_HANDSHAKE_DONE) && ssl) {
        // Secure renegotiation only; the unsafe legacy kind stays refused.
        SSL *s = const_cast<SSL *>(ssl);
        if (disable_openssl_renegotiation == 0) {
            dbg_msg(1, "enable renegotiation");
            SSL_clear_options(s, SSL_OP_NO_RENEGOTIATION);
        } else {
            SSL_set_options(s, SSL_OP_NO_RENEGOTIATION);
        }
    }
}

} // extern "C"
