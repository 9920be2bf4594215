// The login's HTTPS client. Every read on the login connection is bounded by
// the read time-out, so a gateway that stops answering ends a request instead
// of holding the login child forever.
#include "https.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "cert_text.h"
#include "log.h"
#include "login.h"
#include "login_pages.h"
#include "message.h"
#include "net.h"
#include "proxy.h"
#include "shown_text.h"

namespace {

using hvc::login_pages::redact_for_log;

// Certificate decisions of this login child.
int cert_action = 1;
// Set once the user has been asked; after that a failing certificate without an accepted
// fingerprint is refused without asking again, so one login child asks at most once.
bool cert_question_asked = false;
std::string user_accepted_fingerprint; // a certificate accepted although it did not verify
std::string gateway_fingerprint;       // the certificate of the last successful handshake
std::string logged_fingerprint;        // whose text is already in the log

// The question is one unit's text on its way to the client; a certificate
// within the list's bound always fits it whole.
constexpr size_t question_limit = SSLVPN_MAX_TEXT;
// Opens every certificate question, and is removed from the start of the printed form so that it
// appears only once.
constexpr std::string_view certificate_prefix = "Certificate:";
constexpr size_t cert_text_size = SSLVPN_MAX_TEXT;

// The SHA-256 digest of the certificate as lowercase hex, two digits per byte (a byte 0xa5 gives
// "a5", so a 32-byte digest gives 64 characters); empty for a null certificate or a failed digest.
std::string fingerprint(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// The certificate field by field as the question shows it: its lines made
// safe and joined by "$", at most `limit` bytes, never cut inside a character.
std::string certificate_text(X509 *cert, size_t limit)
{
    std::string text = hvc::msg::dollar_lines(hvc::cert_text::certificate_lines(cert));
    if (text.size() > limit) {
        size_t keep = limit;
        // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls at the start of a
        // character; text[keep] is in range because keep starts at limit, which is below size. For
        // example, with limit 10, a lead byte at 9 and a continuation byte at 10, keep ends at 9.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80)
            --keep;
        text.resize(keep);
    }
    return text;
}

// Bounds the socket's blocking reads and writes as well, so that a handshake or
// a read inside the library cannot outlast the time-out either.
void set_socket_timeouts(int fd, int seconds)
{
    timeval tv{};
    // Zero or negative seconds give a zero timeval, which for these socket options means blocking
    // without a time-out.
    tv.tv_sec = seconds > 0 ? seconds : 0;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool is_ip_literal(const char *host)
{
    // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton may write.
    unsigned char addr[16];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// The name the gateway's certificate must carry: the gateway's own, also when
// the connection runs through a proxy (TLS runs end to end through CONNECT).
bool expect_host(SSL *ssl, const char *host)
{
    X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_SINGLE_LABEL_SUBDOMAINS);
    std::string name = host ? host : "";
    // A bracketed literal such as "[::1]" loses its brackets so it is recognised as an address;
    // the size check needs at least one character inside.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    // An address is matched against the certificate's IP entries, not as a DNS name.
    if (is_ip_literal(name.c_str()))
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    return SSL_set1_host(ssl, name.c_str()) == 1;
}

// The connect steps. `quiet`: a failure returns null instead of printing a
// failure line and waiting.
SSL *connect_gateway(SSL_CTX *ctx, const login_params &p, bool quiet)
{
    const bool via_proxy = p.proxy_host && *p.proxy_host;
    const char *host = via_proxy ? p.proxy_host : p.gateway_host;
    const char *port = via_proxy ? p.proxy_port : p.gateway_port;

    int fd = tcp_connect_timeo(host, port, HTTPS_CONNECT_TIMEOUT);
    // Taken before proxy_begin can change errno; only a timed-out first connect leads to the
    // single retry below. Through a proxy, the first connect only tests that the proxy answers and
    // is closed again, since proxy_begin opens its own connection.
    const bool first_timed_out = fd < 0 && errno == ETIMEDOUT;
    if (fd >= 0 && via_proxy) {
        close(fd);
        fd = proxy_begin(p.proxy_host, p.proxy_port, p.proxy_user, p.proxy_password, p.gateway_host,
                         p.gateway_port);
    }
    if (fd < 0 && first_timed_out && !quiet) {
        hvc::login::print_line("1|Connection to " + std::string(host) + ":" + port +
                               " time out in 30 seconds, you might need check if the address/port is valid.");
        err_msg("first connection time out, retrying...");
        fd = via_proxy ? proxy_begin(p.proxy_host, p.proxy_port, p.proxy_user, p.proxy_password, p.gateway_host,
                                     p.gateway_port)
                       : tcp_connect(host, port);
    }
    // Failure codes are told apart in this order: a direct connection, then -3 for a proxy answer
    // too large, then -1 for an unreachable proxy, else the proxy could not reach the gateway.
    if (fd < 0) {
        err_ret("tcp connect");
        if (quiet)
            return nullptr;
        if (!via_proxy)
            hvc::login::fail("Can not connect to Pellarock.");
        if (fd == -3)
            hvc::login::fail(hvc::login::answer_too_large);
        hvc::login::fail(fd == -1 ? "Can not connect to proxy." : "Can not connect to Pellarock via proxy.");
    }

    // Set before the handshake so that SSL_connect and any read inside the library are bounded by
    // the same time-out.
    set_socket_timeouts(fd, hvc::http::read_timeout_seconds());
    SSL *ssl = SSL_new(ctx);
    // The expected name is set before the handshake, so the library checks it while verifying and
    // a mismatch reaches verify_callback as a verification error.
    if (ssl && expect_host(ssl, p.gateway_host) && SSL_set_fd(ssl, fd) == 1) {
        SSL_set_verify(ssl, SSL_VERIFY_PEER, verify_callback);
        SSL_set_info_callback(ssl, ssl_info_callback);
        // Cleared so that tls_error_text reports this handshake's error and not an older one.
        ERR_clear_error();
        if (SSL_connect(ssl) == 1) {
            dbg_msg(1, "ssl connect done");
            // Recorded on every successful handshake, whether the certificate verified or was
            // accepted by the user; login_accepted_fingerprint reports it.
            gateway_fingerprint = fingerprint(SSL_get0_peer_certificate(ssl));
            return ssl;
        }
        err_msg("peer certificate verify result: %ld\n", SSL_get_verify_result(ssl));
        err_msg("SSL error: %s", hvc::https::tls_error_text().c_str());
    }
    SSL_free(ssl);
    close(fd);
    err_msg("ssl connect failed");
    if (quiet)
        return nullptr;
    hvc::login::fail("SSL connect failed.");
}

// Up to three attempts: each writes the whole request and reads one response. A short write, a
// null connection or an empty response leads to a reconnect and another try, and a failed
// reconnect ends with 0. A time-out ends at once with 0 and conn->timed_out set; a response too
// large closes the connection.
int send_request(https_conn *conn, const char *method, const std::string &request, char *buf, int size)
{
    // Reset so the flag describes this request alone.
    conn->timed_out = 0;
    const std::string logged = redact_for_log(request);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (conn->ssl) {
            dbg_msg(3, "%s[%d]:\n%s", method, static_cast<int>(request.size()), logged.c_str());
            ERR_clear_error();
            int written = SSL_write(conn->ssl, request.data(), static_cast<int>(request.size()));
            if (written != static_cast<int>(request.size())) {
                err_msg("ssl_write error return %d", written);
            } else {
                dbg_msg(3, "get response");
                int n = get_response(conn->ssl, buf, size);
                // Checked before n, because a read that timed out may still have placed part of a
                // response.
                if (hvc::https::last_read_timed_out()) {
                    err_msg("no response from the gateway within %d seconds", hvc::http::read_timeout_seconds());
                    conn->timed_out = 1;
                    return 0;
                }
                if (hvc::https::last_response_too_large()) {
                    err_msg("the gateway's answer does not fit %d bytes", size - 1);
                    // The rest is never read: the connection is given up.
                    hvc::https::close_connection(*conn);
                    if (conn->quiet)
                        return 0;
                    hvc::login::fail(hvc::login::answer_too_large);
                }
                dbg_msg(3, "RESPONSE[%d]:\n%s", n,
                        hvc::shown_text(redact_for_log(std::string_view(buf, n > 0 ? n : 0))).c_str());
                if (n != 0) {
                    if (n < 0)
                        err_msg("ssl_read error return %d", n);
                    return n;
                }
            }
        }
        // Reached after a failed write, an empty response or a null connection at the start of an
        // attempt.
        if (!openssl_ssl_disconnect(conn))
            return 0;
    }
    return 0;
}

// The request line and fixed headers, each ended by CRLF but without the blank line; each caller
// appends its last header and the closing "\r\n\r\n".
std::string request_head(const char *method, const char *path, const char *host, const char *port)
{
    std::string head;
    head.reserve(512);
    head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: ");
    head.append(hvc::proxy::host_header_value(host ? host : "")).append(":").append(port ? port : "");
    head.append("\r\nUser-Agent: Mozilla/5.0 SV1\r\nAccept: text/plain\r\nAccept-Encoding: identify\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n");
    return head;
}

} // namespace

namespace hvc::https {

// The descriptor is fetched before SSL_free, since it cannot be asked for afterwards; with no
// connection this does nothing, so repeated calls are harmless.
void close_connection(https_conn &conn)
{
    if (!conn.ssl)
        return;
    int fd = SSL_get_fd(conn.ssl);
    SSL_shutdown(conn.ssl);
    SSL_free(conn.ssl);
    conn.ssl = nullptr;
    if (fd >= 0)
        close(fd);
}

// Verification errors are grouped by cause; for example X509_V_ERR_CERT_HAS_EXPIRED gives "Reason:
// it has expired (" followed by the library's own text and ").".
std::string certificate_reason(int verify_error)
{
    const char *why = nullptr;
    switch (verify_error) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
        why = "it was issued by an unknown authority";
        break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        why = "it was issued for another name than the server's";
        break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        why = "it has expired";
        break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
        why = "it is not valid yet";
        break;
    case X509_V_ERR_CERT_REVOKED:
        why = "it has been revoked";
        break;
    default:
        why = "it did not pass verification";
        break;
    }
    return std::string("Reason: ") + why + " (" + X509_verify_cert_error_string(verify_error) + ").";
}

std::string certificate_question(X509 *cert, int verify_error, size_t limit)
{
    const std::string reason = "$" + certificate_reason(verify_error);
    // The prefix and the reason are always kept; the certificate text gets what is left. With
    // limit 100, a 12-byte prefix and a 40-byte reason, fixed is 52 and the text may take 48.
    const size_t fixed = certificate_prefix.size() + reason.size();
    if (fixed >= limit)
        return std::string(certificate_prefix);
    // The printed form has a heading of its own; the question's prefix
    // already says it, and the user sees it once.
    std::string text = certificate_text(cert, cert_text_size);
    // A starts-with test: rfind at position 0 matches only at the very beginning.
    if (text.rfind(certificate_prefix, 0) == 0)
        text.erase(0, certificate_prefix.size());
    if (text.size() > limit - fixed) {
        // A cut question still ends with the fingerprint: the user, and the
        // clients that remember an accepted certificate, go by it.
        const std::string fingerprint = "$    SHA-256 Fingerprint: " + hvc::cert_text::sha256_fingerprint_text(cert);
        // Continuing the example, a 30-byte fingerprint line cuts the text to 18 bytes before the
        // line is added; a fingerprint line of 48 bytes or more empties the text, and the check
        // below then leaves the line out.
        text.resize(fingerprint.size() < limit - fixed ? limit - fixed - fingerprint.size() : 0);
        while (!text.empty() && text.back() == '$')
            text.pop_back();
        if (fixed + text.size() + fingerprint.size() <= limit)
            text += fingerprint;
    }
    // Trailing "$" would show as empty lines before the reason, which brings its own leading "$".
    while (!text.empty() && text.back() == '$')
        text.pop_back();
    return std::string(certificate_prefix) + text + reason;
}

} // namespace hvc::https

extern "C" {

SSL *openssl_ssl_connect(SSL_CTX *ctx, const login_params *params)
{
    return connect_gateway(ctx, *params, false);
}

// The new connection follows the connection's quiet flag, so during logout a failure returns 0
// instead of printing a failure line.
int openssl_ssl_disconnect(https_conn *conn)
{
    hvc::https::close_connection(*conn);
    conn->ssl = connect_gateway(conn->ctx, conn->params, conn->quiet != 0);
    return conn->ssl ? 1 : 0;
}

int openssl_https_get_url(https_conn *conn, const char *path, const char *host, const char *port,
                          const char *cookie, char *buf, int size)
{
    std::string request = request_head("GET", path, host, port);
    // The cookie header is always sent, empty for a null cookie, and ends the head.
    request.append("Cookie: ").append(cookie ? cookie : "").append("\r\n\r\n");
    return send_request(conn, "GET", request, buf, size);
}

int openssl_https_post_url(https_conn *conn, const char *path, const char *host, const char *port,
                           const char * /*cookie*/, const char *body, int body_len, char *buf, int size)
{
    // A null body or a length of zero or less sends an empty body, so Content-Length always
    // matches the bytes appended.
    size_t n = body && body_len > 0 ? static_cast<size_t>(body_len) : 0;
    std::string request = request_head("POST", path, host, port);
    request.append("Content-Length: ").append(std::to_string(n)).append("\r\n\r\n");
    request.append(body ? body : "", n);
    return send_request(conn, "POST ", request, buf, size);
}

// Called for each certificate in the chain, with ok showing whether it verified. A failure is
// decided by cert_action: 0 accepts, 2 refuses, and any other value checks the fingerprint the
// user already accepted or else asks the question once. The fingerprint is always the leaf's, so
// every depth of one chain compares the same value.
int verify_callback(int ok, X509_STORE_CTX *ctx)
{
    if (ok)
        return ok;
    X509 *leaf = X509_STORE_CTX_get0_cert(ctx);
    const std::string fp = fingerprint(leaf);
    const int error = X509_STORE_CTX_get_error(ctx);
    err_msg("Peer's certificate is not valid. action is %d", cert_action);
    dbg_msg(1, "certificate check failed at depth %d: %s", X509_STORE_CTX_get_error_depth(ctx),
            X509_verify_cert_error_string(error));
    // A certificate that fails at several depths or on each reconnect has its text logged only the
    // first time.
    if (fp != logged_fingerprint) {
        logged_fingerprint = fp;
        err_msg("peer's certificate: \n%s", certificate_text(leaf, cert_text_size - 1).c_str());
    }

    if (cert_action == 0)
        return 1;
    if (cert_action == 2)
        return 0;
    if (!user_accepted_fingerprint.empty()) {
        if (fp == user_accepted_fingerprint)
            return 1;
        err_msg("refused a certificate other than the one accepted for this login: %s", fp.c_str());
        return 0;
    }
    if (cert_question_asked)
        return 0;
    cert_question_asked = true;

    hvc::login::print_line("2|" + hvc::https::certificate_question(leaf, error, question_limit));
    auto answer = hvc::login::read_line();
    if (!answer)
        return 0;
    err_msg("user accepted this invalid peer certificate: %s", answer->c_str());
    // Only a reply that starts with a nonzero number accepts; "0", text such as "yes" (parsed as
    // 0) and a missing reply refuse.
    long value = strtol(answer->c_str(), nullptr, 10);
    if (value == 0)
        return 0;
    // Stored so that later depths and reconnections with this same certificate pass without
    // asking, while any other certificate is refused.
    user_accepted_fingerprint = fp;
    return 1;
}

void ssl_info_callback(const SSL *ssl, int where, int value)
{
    // Nothing is formatted below log level 8.
    if (get_current_loglevel() < 8)
        return;
    dbg_msg(8, "where=%d res=%d", where, value);
    const char *side = (where & SSL_ST_CONNECT) ? "connect" : (where & SSL_ST_ACCEPT) ? "accept" : "unknown";
    if (where & SSL_CB_LOOP) {
        dbg_msg(8, "%s:%s", side, SSL_state_string_long(ssl));
    } else if (where & SSL_CB_ALERT) {
        dbg_msg(8, "SSL alert:%s:%s:%s", (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(value),
                SSL_alert_desc_string_long(value));
    } else if (where & SSL_CB_EXIT) {
        // At an exit, 0 means the step failed and a negative value an error; a positive value is
        // shown as the current state.
        if (value == 0)
            dbg_msg(8, "%s: failed in %s", side, SSL_state_string_long(ssl));
        else if (value < 0)
            dbg_msg(8, "%s: error in %s", side, SSL_state_string_long(ssl));
        else
            dbg_msg(8, "%s: state %s", side, SSL_state_string_long(ssl));
    } else {
        dbg_msg(8, "%s", SSL_state_string_long(ssl));
    }
}

void https_set_cert_action(int action)
{
    // Read at each verification failure, so it applies to the next handshake.
    cert_action = action;
}

int https_set_read_timeout(int seconds)
{
    // The new value applies to the next get_response or ssl_readn; the socket time-outs take it
    // only on the next connect.
    return hvc::http::set_read_timeout(seconds);
}

int login_accepted_fingerprint(char *out, size_t size)
{
    if (out && size > 0) {
        // At most size - 1 characters are copied, then a NUL; the full length is returned, so a
        // result of size or more shows the copy was cut (size 10 copies 9 characters and returns
        // 64).
        size_t n = std::min(gateway_fingerprint.size(), size - 1);
        memcpy(out, gateway_fingerprint.data(), n);
        out[n] = '\0';
    }
    return static_cast<int>(gateway_fingerprint.size());
}

} // extern "C"
