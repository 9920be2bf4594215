// TLS on the gateway's side: the server context and one accepted connection.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/unique_fd.h"

namespace testgw {

struct SslCtxFree {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};
struct SslFree {
    void operator()(SSL *s) const { SSL_free(s); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Certificate chain and key in PEM; with `client_ca`, clients are asked for
// a certificate (not required) and it is checked against that CA.
SslCtxPtr make_server_context(const std::string &cert, const std::string &key, const std::string &client_ca,
                              std::string &error);

// The OpenSSL error queue as one line, emptied.
std::string ssl_errors();

// One accepted connection. Blocking until the tunnel turns the socket
// non-blocking; reads go through `in`, which keeps what was read ahead.
class TlsConn {
public:
    TlsConn(hvc::unique_fd fd, SSL_CTX *ctx);

    bool handshake(std::string &error);
    // One SSL_read appended to `in`. False on close or error.
    bool read_more();
    // Reads until `in` holds at least n bytes.
    bool fill(std::size_t n);
    // One TLS record per call (OpenSSL splits at 16 KiB).
    bool write(std::string_view bytes);
    // close_notify, then the socket.
    void close();
    // The socket only: the peer sees the TCP connection end without a TLS close.
    void drop();

    int fd() const { return fd_.get(); }
    SSL *ssl() const { return ssl_.get(); }
    std::string &in() { return in_; }
    std::string describe_peer_cert() const;

private:
    hvc::unique_fd fd_;
    SslPtr ssl_;
    std::string in_;
};

} // namespace testgw
