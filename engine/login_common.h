// Pieces of the gateway login that the engine's login child and the macOS
// library's login share: OpenSSL holders, the client certificate loaded from
// a PKCS#12 file, the token-code exchange and the head of the success line.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "login_pages.h"

namespace hvc::tls {

struct pkcs12_deleter {
    void operator()(PKCS12 *p) const { PKCS12_free(p); }
};
struct pkey_deleter {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct x509_deleter {
    void operator()(X509 *x) const { X509_free(x); }
};
struct x509_stack_deleter {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct ssl_ctx_deleter {
    void operator()(SSL_CTX *c) const { SSL_CTX_free(c); }
};

// Logs every queued TLS library error ("SSL error: ...") and clears the queue.
void log_errors();

enum class pkcs12_result {
    loaded,
    unreadable,     // the file cannot be opened (errno set)
    not_pkcs12,     // the file is no PKCS#12 container
    wrong_password, // its integrity code does not match the password
    failed,         // certificate, key or chain not taken (the errors are logged)
};

// Loads the client certificate, its key and its chain from the PKCS#12 file
// into the context. An empty password also accepts a file protected by none.
pkcs12_result load_pkcs12(SSL_CTX *ctx, const char *path, const char *password);

} // namespace hvc::tls

namespace hvc::login_common {

// The answers of one token page. `ask` puts the question and returns the
// answer, nullopt when none comes. A state other than 5 takes one code, which
// becomes `previous` (cut to `keep` characters); state 5 (clock drift) takes
// a second code that must differ from `previous`, asking again while it does
// not. Returns the second code (empty for other states), nullopt when an
// answer was missing.
std::optional<std::string> token_codes(char state, std::string question, std::string &previous,
                                       const std::function<std::optional<std::string>(const std::string &)> &ask,
                                       std::size_t keep = std::string::npos);

// "0|address|port|version|tunnel text|": the success line up to the cookie.
std::string success_head(const hvc::login_pages::tunnel_params &params);

} // namespace hvc::login_common
