// The CFNetwork client. The gateway's certificate is judged as soon as the
// stream is open, before the request (with its cookie or credentials) is
// sent, against the gateway's name as the user gave it (an address given by
// the user is checked as an address), never against the address the name
// resolved to; the certificate a login settles on is kept, so that its later
// requests, which no longer check, still reach only that gateway.
#include "vpn/vpnctl/https_apple.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/keychain_utils.h"
#include "common/macos_net_utils.h"
#include "login_pages.h"
#include "platform/cfnetwork/cfnetwork.h"
#include "platform/security/security.h"
#include "proxy.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/sslvpn_records.h"

namespace {

namespace cfnet = hvc::cfnet;

// Bounds three waits: the probe's TCP connect, each read and write of the probe's handshake
// (through the socket options), and each read of the request's stream.
constexpr int read_timeout_seconds = 20;
// Both the body's first reservation and the size of the read piece; each stream read asks for at
// most 511 bytes.
constexpr int first_piece = 512;
// The passphrase of the PKCS#12 that carries an identity from the keychain to
// the TLS layer; it never leaves this process.
constexpr const char *transfer_passphrase = "identity-transfer";

// These unique_ptr wrappers free the context and the session on every early return of
// probe_version.
struct ssl_ctx_deleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct ssl_deleter {
    void operator()(SSL *s) const { SSL_free(s); }
};
struct sec_deleter {
    void operator()(void *o) const { sec_release(static_cast<sec_object *>(o)); }
};
// A null pointer is never passed to sec_release, since unique_ptr skips its deleter when empty.
template <class T> using sec_ptr = std::unique_ptr<T, sec_deleter>;

// The certificate that the current login's requests settled on.
struct settled_certificate {
    // The address connected to, not the name the certificate was checked against.
    std::string host;
    int port = 0;
    // The leaf's DER encoding; empty when no leaf was presented.
    std::vector<unsigned char> der;
};
// Guards `settled` for settle, differs_from_settled and https_apple_forget_accepted.
std::mutex settled_mutex;
// Empty until a request trusts or the user accepts a certificate; holds one gateway at a time.
std::optional<settled_certificate> settled;

// Encodes in two passes: the first call only measures, the second writes and moves the copy `p`,
// leaving `out` intact. A null certificate or a failed measure gives an empty vector.
std::vector<unsigned char> der_of(X509 *cert)
{
    int n = cert ? i2d_X509(cert, nullptr) : 0;
    if (n <= 0)
        return {};
    std::vector<unsigned char> out(static_cast<size_t>(n));
    unsigned char *p = out.data();
    i2d_X509(cert, &p);
    return out;
}

// Replaces any certificate settled earlier, even for another host or port.
void settle(const std::string &host, int port, X509 *leaf)
{
    std::lock_guard lock(settled_mutex);
    settled = settled_certificate{host, port, der_of(leaf)};
}

// True when an earlier request of this login settled on a certificate for
// this gateway and the one presented now is another.
bool differs_from_settled(const std::string &host, int port, X509 *leaf)
{
    std::lock_guard lock(settled_mutex);
    // False when nothing is settled or host or port differ, so only a repeat visit to the same
    // gateway can be refused. A missing leaf gives an empty DER, which differs from any settled
    // non-empty one.
    return settled && settled->host == host && settled->port == port && settled->der != der_of(leaf);
}

bool is_address(const std::string &host)
{
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char addr[16];
    return inet_pton(AF_INET, host.c_str(), addr) == 1 || inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// Sets sslvpn_errno for the codes it knows (refused certificate -119, TLS version -126, open, read
// and probe failures -111) and leaves it alone for the rest; the code comes back unchanged.
int fail_with(int code)
{
    switch (code) {
    case HTTPS_APPLE_ERR_CERT_REFUSED: sslvpn_errno = -119; break;
    case HTTPS_APPLE_ERR_TLS_VERSION: sslvpn_errno = -126; break;
    case HTTPS_APPLE_ERR_OPEN:
    case HTTPS_APPLE_ERR_READ:
    case HTTPS_APPLE_ERR_PROBE: sslvpn_errno = -111; break;
    default: break;
    }
    return code;
}

std::string tls_error_text()
{
    // The last queued OpenSSL error; with none queued, the errno text, else "unknown error".
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return errno ? strerror(errno) : "unknown error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The probe's TCP connection. The connect and the handshake are bounded by
// the request's read time-out, so a gateway that does not answer cannot hold
// the login.
int probe_connect(const char *host, int port, const char *proxy_host, int proxy_port, const char *proxy_user,
                  const char *proxy_pass)
{
    const std::string port_text = std::to_string(port);
    // Through a proxy, the proxy's own connect decides the result.
    if (proxy_host && *proxy_host) {
        const std::string proxy_port_text = std::to_string(proxy_port);
        return proxy_begin(proxy_host, proxy_port_text.c_str(), proxy_user, proxy_pass, host, port_text.c_str());
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    // Resolving once first keeps a name that does not resolve apart as -2, which the probe reports
    // without a syslog line; the result is freed at once and tcp_connect_timeo resolves again.
    if (getaddrinfo(host, port_text.c_str(), &hints, &found) != 0)
        return -2;
    freeaddrinfo(found);
    return tcp_connect_timeo(host, port_text.c_str(), read_timeout_seconds);
}

// Learns the TLS version the gateway speaks: the level the request is pinned
// to, or a result code.
std::variant<cfnet::security_level, int> probe_version(const char *host, const std::string &name, int port,
                                                       const char *proxy_host, int proxy_port, const char *proxy_user,
                                                       const char *proxy_pass)
{
    int fd = probe_connect(host, port, proxy_host, proxy_port, proxy_user, proxy_pass);
    if (fd == -2)
        return HTTPS_APPLE_ERR_PROBE;
    if (fd < 0) {
        syslog(LOG_ERR, "connect sock failed\n");
        return HTTPS_APPLE_ERR_PROBE;
    }
    // On the thread's list of connections, so that a stop can end the probe.
    cfnet::listed_connection conn(fd);
    // Keeps each read and write of the handshake below the same 20 seconds.
    timeval tv{read_timeout_seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    // Clears stale errors so that tls_error_text reports only what this probe caused.
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, ssl_ctx_deleter> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        syslog(LOG_ERR, "SSL_CTX_new failed: %s\n", tls_error_text().c_str());
        return HTTPS_APPLE_ERR_PROBE;
    }
    // Any version the library can speak: the probe carries no data.
    SSL_CTX_set_security_level(ctx.get(), 0);
    // 0 sets no lower bound, so old gateways still finish the handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), 0);
    // The probe judges no certificate; judge_certificate does that for the real request.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    std::unique_ptr<SSL, ssl_deleter> ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) {
        syslog(LOG_ERR, "SSL_new failed: %s\n", tls_error_text().c_str());
        return HTTPS_APPLE_ERR_PROBE;
    }
    // The gateway may choose its certificate, or even its version, by name.
    if (!is_address(name))
        SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    // A failed handshake is a probe failure (sslvpn_errno -111), not a version problem.
    if (SSL_connect(ssl.get()) != 1) {
        syslog(LOG_ERR, "connect ssl failed: %s\n", tls_error_text().c_str());
        return HTTPS_APPLE_ERR_PROBE;
    }
    // Read before the session is shut down and freed; the socket is closed only after the session
    // goes.
    const std::string version = SSL_get_version(ssl.get());
    SSL_shutdown(ssl.get());
    ssl.reset();
    conn.close();

    // For example, a gateway that settles on "TLSv1.2" pins the request to tls1_2.
    if (version == "SSLv3")
        return cfnet::security_level::ssl3;
    if (version == "TLSv1")
        return cfnet::security_level::tls1;
    if (version == "TLSv1.1")
        return cfnet::security_level::tls1_1;
    if (version == "TLSv1.2")
        return cfnet::security_level::tls1_2;
    if (version == "TLSv1.3")
        return cfnet::security_level::tls1_3;
    // SSLv2 counts as a failed probe (-111); any other unknown name is a version error (-126).
    if (version == "SSLv2")
        return HTTPS_APPLE_ERR_PROBE;
    return HTTPS_APPLE_ERR_TLS_VERSION;
}

// An identity of the keychain as the TLS layer takes it, through a PKCS#12
// export that stays in memory.
struct tls_identity {
    // All three are owned and freed by the destructor.
    X509 *cert = nullptr;
    EVP_PKEY *key = nullptr;
    STACK_OF(X509) *chain = nullptr;
    tls_identity() = default;
    tls_identity(const tls_identity &) = delete;
    tls_identity &operator=(const tls_identity &) = delete;
    // Moving nulls the source, so the copies left behind by vector growth free nothing twice.
    tls_identity(tls_identity &&o) noexcept
        : cert(std::exchange(o.cert, nullptr)), key(std::exchange(o.key, nullptr)),
          chain(std::exchange(o.chain, nullptr))
    {
    }
    ~tls_identity()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
        sk_X509_pop_free(chain, X509_free);
    }
};

// Each keychain identity is exported to PKCS#12 and parsed back into OpenSSL objects; an identity
// whose export or parse fails is skipped, and a null list gives an empty vector.
std::vector<tls_identity> tls_identities(parray_t *certs)
{
    std::vector<tls_identity> out;
    for (int i = 0; certs && i < parray_count(certs); ++i) {
        auto *id = static_cast<sec_identity *>(parray_at(certs, i));
        std::string p12_der;
        if (!id || hvc::sec::identity_export_pkcs12(id, transfer_passphrase, p12_der) != SEC_OK)
            continue;
        const unsigned char *p = reinterpret_cast<const unsigned char *>(p12_der.data());
        // d2i_PKCS12 advances `p`, which is why a separate pointer is used.
        PKCS12 *p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(p12_der.size()));
        tls_identity t;
        bool ok = p12 && PKCS12_parse(p12, transfer_passphrase, &t.key, &t.cert, &t.chain) == 1;
        PKCS12_free(p12);
        // The export holds the private key, so its bytes are wiped once parsed.
        OPENSSL_cleanse(p12_der.data(), p12_der.size());
        // An identity missing its certificate or key is dropped, and t frees what it got.
        if (ok && t.cert && t.key)
            out.push_back(std::move(t));
    }
    return out;
}

// The keychain's verdict on the server's certificates for this host.
bool trusted(const std::vector<X509 *> &peer, const char *host)
{
    // A certificate that cannot be converted is left out; if none converts, the check below fails
    // with -1.
    std::vector<sec_certificate *> certs;
    for (X509 *c : peer) {
        std::vector<unsigned char> der = der_of(c);
        if (sec_certificate *sc = hvc::sec::certificate_create(der.data(), der.size(), SEC_CERT_ENCODING_DER))
            certs.push_back(sc);
    }
    // The trust object is made with the basic policy; the check sets the SSL
    // policy with the host name on it.
    sec_policy *basic = nullptr;
    int rc = certs.empty() ? SEC_ERR_PARAM : hvc::sec::policy_find(CSSMOID_APPLE_X509_BASIC, &basic);
    sec_ptr<sec_policy> policy(basic);
    sec_trust *raw = nullptr;
    if (rc == SEC_OK)
        rc = hvc::sec::trust_create(certs, policy.get(), &raw);
    // The local references go as soon as the trust object is made (or its making failed).
    for (sec_certificate *c : certs)
        sec_release(reinterpret_cast<sec_object *>(c));
    sec_ptr<sec_trust> trust(raw);
    int result = rc == SEC_OK ? keychain_check_trust(trust.get(), &CSSMOID_APPLE_TP_SSL, nullptr, host) : -1;
    dbg_msg(3, "Peer's certificate verification result: %d", result);
    // Only a check result of 0 counts as trusted.
    return result == 0;
}

// The certificate decision before the request leaves; HTTPS_APPLE_OK to go on.
int judge_certificate(cfnet::read_stream &stream, int *mode, const std::string &host, const std::string &name,
                      int port)
{
    // The first presented certificate is taken as the leaf.
    const std::vector<X509 *> &peer = stream.peer_certificates();
    X509 *leaf = peer.empty() ? nullptr : peer.front();
    // Mode 0 checks nothing beyond the settled comparison; mode 1 asks the user about an untrusted
    // certificate; any other mode refuses it without asking.
    if (*mode == 0) {
        if (differs_from_settled(host, port, leaf)) {
            err_msg("the gateway presented a certificate other than the one this login settled on");
            err_msg("Peer's certificate is not valid");
            return HTTPS_APPLE_ERR_CERT_REFUSED;
        }
        return HTTPS_APPLE_OK;
    }
    // With no certificate to judge, a checking mode lets the request go on.
    if (!leaf)
        return HTTPS_APPLE_OK;
    // Trust is judged against `name`, but the result is settled under `host`, the address later
    // requests connect to.
    if (trusted(peer, name.c_str())) {
        *mode = 0;
        settle(host, port, leaf);
        return HTTPS_APPLE_OK;
    }
    // A refusal sets mode 2 through `mode`, so the rest of the login refuses without asking again;
    // an acceptance sets mode 0 and settles the leaf.
    if (*mode == 1) {
        int32_t answer = 0;
        get_invalid_cert_answer_from_gui(nullptr, &answer, leaf);
        if (answer) {
            *mode = 0;
            settle(host, port, leaf);
            return HTTPS_APPLE_OK;
        }
        *mode = 2;
    }
    err_msg("Peer's certificate is not valid");
    return HTTPS_APPLE_ERR_CERT_REFUSED;
}

int open_stream(cfnet::read_stream &stream)
{
    if (!stream.open()) {
        err_msg("CFReadStreamOpen error happened!");
        cfnet::stream_error e = stream.error();
        if (e.kind == cfnet::stream_error::domain::posix)
            err_msg("CFReadStreamOpen error: %s", strerror(e.code));
        else
            err_msg("CFReadStreamOpen error: %d\n", e.code);
        return HTTPS_APPLE_ERR_OPEN;
    }
    cfnet::stream_status s = stream.status();
    // An opening stream is accepted too, since the open may still be under way.
    if (s != cfnet::stream_status::opening && s != cfnet::stream_status::open) {
        err_msg("We expect the status is open");
        return HTTPS_APPLE_ERR_OPEN;
    }
    return HTTPS_APPLE_OK;
}

int read_body(cfnet::read_stream &stream, std::string &body)
{
    body.reserve(first_piece);
    char piece[first_piece];
    for (;;) {
        // Stops at 0 (end of stream) with the body complete, or at a negative count with a read
        // error.
        long n = stream.read(piece, first_piece - 1);
        if (n < 0) {
            err_msg("apple ssl read error: %s", stream.error_description().c_str());
            return HTTPS_APPLE_ERR_READ;
        }
        if (n == 0)
            return HTTPS_APPLE_OK;
        // Doubles the capacity when the next piece would overflow it, e.g. 512 to 1024 once more
        // than 512 bytes are held.
        if (body.size() + static_cast<size_t>(n) > body.capacity())
            body.reserve(body.capacity() * 2);
        body.append(piece, static_cast<size_t>(n));
    }
}

int build_answer(const cfnet::read_stream &stream, const std::string &body, char **answer)
{
    const auto &header = stream.header();
    if (!header)
        return HTTPS_APPLE_ERR_NO_HEADER;
    if (header->status_line.empty())
        return HTTPS_APPLE_ERR_NO_STATUS;
    if (header->fields.empty())
        return HTTPS_APPLE_ERR_NO_FIELDS;
    // Rebuilds the raw response: status line, each field as "name: value", a blank line, then the
    // body.
    std::string text = header->status_line + "\r\n";
    for (const auto &[name, value] : header->fields)
        text.append(name).append(": ").append(value).append("\r\n");
    // Appending through c_str() keeps the body only up to its first NUL byte. The strdup copy is
    // the caller's to free with free().
    text.append("\r\n").append(body.c_str());
    *answer = strdup(text.c_str());
    return *answer ? HTTPS_APPLE_OK : HTTPS_APPLE_ERR_MEMORY;
}

std::string copy_answer(const char *answer, char *buf, int size)
{
    size_t len = strlen(answer);
    // Copies at most size-1 bytes and terminates; the copy is returned only for logging, and is
    // empty when there is no buffer.
    if (buf && size > 0) {
        size_t n = std::min(len, static_cast<size_t>(size) - 1);
        memcpy(buf, answer, n);
        buf[n] = '\0';
        return std::string(buf, n);
    }
    return {};
}

// One request to `host` (the address connected to) whose certificate must
// name `name` (the gateway as the user gave it); the name is also announced
// in the handshake.
int fetch(const char *method, parray_t *certs, int *cert_check_mode, const char *cookie, const char *host,
          const char *name, int port, const char *path, const char *proxy_host, int proxy_port,
          const char *proxy_user, const char *proxy_pass, const char *body, int body_len, char **answer)
{
    // Cleared first, so that every failure leaves the caller with no answer to free.
    if (answer)
        *answer = nullptr;
    // Missing arguments return the memory code directly, leaving sslvpn_errno unchanged.
    if (!method || !cert_check_mode || !host || !name || !path || !answer)
        return HTTPS_APPLE_ERR_MEMORY;

    cfnet::http_request req;
    req.method = method;
    // For this address family the host is bracketed, so the port's colon is not read as part of
    // the address.
    const bool ipv6 = net_getaddrfamily(host) == 30;
    req.url = std::string("https://") + (ipv6 ? "[" : "") + host + (ipv6 ? "]" : "") + ":" + std::to_string(port) +
              path;
    if (body && body_len > 0)
        req.body.assign(body, static_cast<size_t>(body_len));
    req.headers.emplace_back("User-Agent", APPLE_HTTPS_USER_AGENT);
    if (cookie && *cookie)
        req.headers.emplace_back("Cookie", cookie);

    cfnet::tls_settings tls;
    tls.level = cfnet::security_level::negotiated;
    // From system 10.9 on, the probed version pins the stream; before that it negotiates. A probe
    // failure ends the request before any stream opens.
    if (cfnet::system_version() >= std::pair{10, 9}) {
        auto probed = probe_version(host, name, port, proxy_host, proxy_port, proxy_user, proxy_pass);
        if (const int *code = std::get_if<int>(&probed))
            return fail_with(*code);
        tls.level = std::get<cfnet::security_level>(probed);
    }
    // The stream's own certificate checks are all off; judge_certificate decides after the open.
    tls.allow_expired_certs = true;
    tls.allow_expired_roots = true;
    tls.allow_any_root = true;
    tls.validate_chain = false;
    // Announced in the handshake only: the stream checks nothing, the
    // decision below is this call's own.
    tls.peer_name = name;
    // Declared before `stream`, so it is destroyed after it, and the raw pointers handed to the
    // stream stay valid while it runs.
    std::vector<tls_identity> identities = tls_identities(certs);
    for (const tls_identity &id : identities) {
        cfnet::client_identity c{id.cert, id.key, {}};
        for (int i = 0; id.chain && i < sk_X509_num(id.chain); ++i)
            c.chain.push_back(sk_X509_value(id.chain, i));
        tls.certificates.push_back(std::move(c));
    }

    cfnet::read_stream stream(std::move(req));
    stream.set_tls(std::move(tls));
    if (proxy_host && *proxy_host)
        stream.set_https_proxy(proxy_host, proxy_port);
    stream.set_read_timeout(read_timeout_seconds);

    // Each step runs only if the one before it succeeded, and the certificate is judged before the
    // body is read.
    int rc = open_stream(stream);
    if (rc == HTTPS_APPLE_OK)
        rc = judge_certificate(stream, cert_check_mode, host, name, port);
    std::string received;
    if (rc == HTTPS_APPLE_OK)
        rc = read_body(stream, received);
    if (rc == HTTPS_APPLE_OK)
        rc = build_answer(stream, received, answer);
    // Closed on every path, success or failure.
    stream.close();
    return rc == HTTPS_APPLE_OK ? rc : fail_with(rc);
}

int request(const char *method, sslvpn_login_conf_t *conf, const char *path, const void *host_record,
            const char *port, const char *cookie, const char *body, int body_len, char *buf, int size,
            int missing_identity)
{
    if (!conf || !path || !host_record || !port)
        return -1;
    // The host record is read as text of at most sizeof server - 1 bytes.
    const std::string host(static_cast<const char *>(host_record),
                           strnlen(static_cast<const char *>(host_record), sizeof conf->server - 1));
    parray_t *certs = nullptr;
    if (conf->cert_ref[0]) {
        certs = getSSLCerts(conf->cert_ref);
        // A configured identity that cannot be found fails with the caller's missing_identity code
        // before anything connects.
        if (!certs || parray_count(certs) == 0) {
            releaseSSLCerts(certs);
            return missing_identity;
        }
        dbg_msg(0, "local cert id: %s", conf->cert_ref);
        dbg_msg(0, "cert count: %li\n", static_cast<long>(parray_count(certs)));
    }
    // Works on a copy and writes it back, so the next request of this login sees the user's
    // decision.
    int mode = conf->cert_check_mode;
    char *answer = nullptr;
    // With a certificate host configured, the certificate must name that; otherwise the address
    // itself.
    const std::string name = conf->cert_host[0] ? login_certificate_name(*conf) : host;
    int rc = fetch(method, certs, &mode, cookie, host.c_str(), name.c_str(), atoi(port), path, conf->proxy_server,
                   conf->proxy_port, conf->proxy_user, conf->proxy_password, body, body_len, &answer);
    conf->cert_check_mode = mode;
    releaseSSLCerts(certs);
    if (!answer)
        return rc;
    const int length = static_cast<int>(strlen(answer));
    std::string copied = copy_answer(answer, buf, size);
    free(answer);
    if (strcmp(method, "GET") == 0)
        dbg_msg(0, "<<<<< %s", hvc::login_pages::redact_for_log(copied).c_str());
    // The full length is returned even when the buffer took less: a 5000-byte answer into 4096
    // bytes copies 4095 and returns 5000.
    return length;
}

} // namespace

extern "C" {

int httpGetUrl(const char *method, parray_t *certs, int *cert_check_mode, const char *cookie, const char *host,
               int port, const char *path, const char *proxy_host, int proxy_port, const char *proxy_user,
               const char *proxy_pass, const char *body, int body_len, char **answer)
{
    // Passes host as the name too, so the certificate is checked against the address connected to.
    return fetch(method, certs, cert_check_mode, cookie, host, host, port, path, proxy_host, proxy_port, proxy_user,
                 proxy_pass, body, body_len, answer);
}

int apple_https_get_url(sslvpn_login_conf_t *conf, const char *path, const void *host_record, const char *port,
                        const char *cookie, char *buf, int size)
{
    // A missing identity gives -1 here and -2 for a POST.
    return request("GET", conf, path, host_record, port, cookie, nullptr, 0, buf, size, -1);
}

int apple_https_post_url(sslvpn_login_conf_t *conf, const char *path, const void *host_record, const char *port,
                         const char *cookie, const char *body, int body_len, char *buf, int size)
{
    return request("POST", conf, path, host_record, port, cookie, body, body_len, buf, size, -2);
}

// Returns null for an empty reference, and otherwise a list with at most one identity, empty when
// the reference is not found (which request treats as a missing identity).
parray_t *getSSLCerts(const char *cert_ref)
{
    if (!cert_ref || !*cert_ref)
        return nullptr;
    parray_t *list = parray_create(0);
    if (!list)
        return nullptr;
    if (my_identity_ref_t *ref = getMyIdentityRef(cert_ref)) {
        // Retained so that the list owns a reference for releaseSSLCerts; released again if it
        // could not be added.
        sec_retain(reinterpret_cast<sec_object *>(ref->identity));
        if (parray_add(list, ref->identity) < 0)
            sec_release(reinterpret_cast<sec_object *>(ref->identity));
        releaseMyIdentityRef(ref);
    }
    return list;
}

void releaseSSLCerts(parray_t *certs)
{
    if (!certs)
        return;
    // Releases each identity's reference before destroying the list; a null list is ignored.
    for (int i = 0; i < parray_count(certs); ++i)
        sec_release(static_cast<sec_object *>(parray_at(certs, i)));
    parray_destroy(certs);
}

void https_apple_forget_accepted(void)
{
    std::lock_guard lock(settled_mutex);
    // With nothing settled, a mode-0 request passes the comparison until some request settles
    // again.
    settled.reset();
}

} // extern "C"
