// Login pieces shared by the engine's login child and the macOS library.
#include "login_common.h"

#include <stdio.h>

#include <openssl/err.h>

#include <memory>

#include "log.h"

namespace hvc::tls {

void log_errors()
{
    // ERR_get_error pops the oldest queued code and returns 0 once the queue is empty, so the loop
    // drains it. Each message is rendered into 256 bytes and truncated if it is longer.
    while (unsigned long e = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(e, text, sizeof text);
        err_msg("SSL error: %s", text);
    }
}

pkcs12_result load_pkcs12(SSL_CTX *ctx, const char *path, const char *password)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return pkcs12_result::unreadable;
    // The file is closed as soon as it is parsed, since the container is held in memory from then
    // on.
    std::unique_ptr<PKCS12, pkcs12_deleter> p12(d2i_PKCS12_fp(file, nullptr));
    fclose(file);
    if (!p12)
        return pkcs12_result::not_pkcs12;
    // A file without an integrity code goes straight to parsing. The second check, with a null and
    // zero-length password, runs only when the given password is empty.
    if (PKCS12_mac_present(p12.get()) && !PKCS12_verify_mac(p12.get(), password, -1) &&
        !(!*password && PKCS12_verify_mac(p12.get(), nullptr, 0)))
        return pkcs12_result::wrong_password;

    EVP_PKEY *raw_key = nullptr;
    X509 *raw_cert = nullptr;
    STACK_OF(X509) *raw_chain = nullptr;
    // The parsed key, certificate and chain go into holders at once so that every return path
    // frees them. The context takes its own references to the certificate and key.
    bool ok = PKCS12_parse(p12.get(), password, &raw_key, &raw_cert, &raw_chain) == 1;
    std::unique_ptr<EVP_PKEY, pkey_deleter> key(raw_key);
    std::unique_ptr<X509, x509_deleter> cert(raw_cert);
    std::unique_ptr<STACK_OF(X509), x509_stack_deleter> chain(raw_chain);
    ok = ok && cert && key && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
         SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    // SSL_CTX_add_extra_chain_cert takes ownership of a popped certificate when it succeeds, so
    // one is freed here only on failure, which also ends the loop.
    while (ok && chain && sk_X509_num(chain.get()) > 0) {
        X509 *extra = sk_X509_pop(chain.get());
        if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            ok = false;
        }
    }
    if (!ok) {
        log_errors();
        return pkcs12_result::failed;
    }
    return pkcs12_result::loaded;
}

} // namespace hvc::tls

namespace hvc::login_common {

// Loops until an answer is missing, a state other than 5 has taken its code, or a state-5 code
// differs from previous. With state '5' and previous "123456", the answer "123456" switches the
// question and asks again, while "654321" is returned; previous is not changed in state 5.
std::optional<std::string> token_codes(char state, std::string question, std::string &previous,
                                       const std::function<std::optional<std::string>(const std::string &)> &ask,
                                       std::size_t keep)
{
    for (;;) {
        std::optional<std::string> answer = ask(question);
        if (!answer)
            return std::nullopt;
        dbg_msg(1, "get token code:%s", hvc::login_pages::masked(*answer).c_str());
        if (state != '5') {
            previous = answer->substr(0, keep);
            return std::string();
        }
        if (*answer == previous) {
            dbg_msg(1, "not a new token code");
            question = std::string(hvc::login_pages::repeated_token_question);
            continue;
        }
        return answer;
    }
}

// The fields are joined in order with a trailing bar, so the caller appends the cookie directly.
std::string success_head(const hvc::login_pages::tunnel_params &params)
{
    return "0|" + params.address + "|" + params.port + "|" + params.version + "|" + params.tunnel_text + "|";
}

} // namespace hvc::login_common
