// A self-signed server certificate made by a test, for the trust checks:
// the names it carries and the dates it is valid within are the test's.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <utility>

namespace hvc::test {

struct x509_release {
    void operator()(X509 *x) const { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_release>;

// Common name `cn`, subject alternative names `san` ("DNS:...", "IP:..."),
// valid from `from` to `until` seconds from now, for server use only.
inline x509_ptr self_signed_server_cert(EVP_PKEY *key, const char *cn, const char *san, long from, long until)
{
    static long serial = 5000;
    x509_ptr x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), from);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), until);
    X509_set_pubkey(x.get(), key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char *>(cn), -1, -1, 0);
    X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                              std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_alt_name, san}}) {
        X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    X509_sign(x.get(), key, EVP_sha256());
    return x;
}

} // namespace hvc::test
