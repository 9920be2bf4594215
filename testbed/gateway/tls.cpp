/*
 * Builds the server SSL_CTX and wraps one accepted socket in it. handshake runs first, then
 * read_more and fill gather bytes into in_ and write sends whole buffers; close or drop ends the
 * connection with or without close_notify.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/socket.h>

namespace testgw {
namespace {

// Client certificates are asked for only to be logged: a wrong one must not
// stop the handshake, the log says what was seen.
int accept_any(int, X509_STORE_CTX *) { return 1; }

} // namespace

std::string ssl_errors()
{
    std::string out;
    // ERR_get_error pops each entry, so the queue is empty afterwards; entries are joined with ";
    // ".
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty())
            out += "; ";
        out += buf;
    }
    return out;
}

SslCtxPtr make_server_context(const std::string &cert, const std::string &key, const std::string &client_ca,
                              std::string &error)
{
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        error = "SSL_CTX_new: " + ssl_errors();
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
        error = "certificate or key " + cert + ", " + key + ": " + ssl_errors();
        return nullptr;
    }
    if (!client_ca.empty()) {
        if (SSL_CTX_load_verify_locations(ctx.get(), client_ca.c_str(), nullptr) != 1) {
            error = "client CA " + client_ca + ": " + ssl_errors();
            return nullptr;
        }
        // The CA list is offered to clients, and accept_any lets the handshake go on whatever the
        // check finds; the result is kept for describe_peer_cert.
        SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(client_ca.c_str()));
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any);
    }
    // This mode lets a write retried after WANT_WRITE pass the same bytes from a different buffer
    // address.
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

TlsConn::TlsConn(hvc::unique_fd fd, SSL_CTX *ctx) : fd_(std::move(fd)), ssl_(SSL_new(ctx))
{
    if (ssl_)
        SSL_set_fd(ssl_.get(), fd_.get());
}

bool TlsConn::handshake(std::string &error)
{
    if (!ssl_) {
        error = "SSL_new: " + ssl_errors();
        return false;
    }
    // SSL_accept blocks here; a failure that leaves nothing in the error queue is reported as
    // connection closed.
    if (SSL_accept(ssl_.get()) != 1) {
        error = ssl_errors();
        if (error.empty())
            error = "connection closed";
        return false;
    }
    return true;
}

bool TlsConn::read_more()
{
    char buf[16384];
    int n = SSL_read(ssl_.get(), buf, sizeof buf);
    // A clean close and an error both return false.
    if (n <= 0)
        return false;
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool TlsConn::fill(std::size_t n)
{
    while (in_.size() < n)
        if (!read_more())
            return false;
    return true;
}

bool TlsConn::write(std::string_view bytes)
{
    if (bytes.empty())
        return true;
    // Without partial writes enabled, SSL_write sends the whole buffer or fails, so a shorter
    // count is treated as failure.
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

void TlsConn::close()
{
    // close_notify is sent only when both the SSL object and the socket still exist.
    if (ssl_ && fd_)
        SSL_shutdown(ssl_.get());
    fd_.reset();
}

void TlsConn::drop()
{
    if (fd_)
        ::shutdown(fd_.get(), SHUT_RDWR);
    fd_.reset();
}

std::string TlsConn::describe_peer_cert() const
{
    X509 *cert = SSL_get0_peer_certificate(ssl_.get());
    if (!cert)
        return "none";
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
    long v = SSL_get_verify_result(ssl_.get());
    return std::string("\"") + name + "\" verify=" + (v == X509_V_OK ? "ok" : X509_verify_cert_error_string(v));
}

} // namespace testgw
