// A self-signed gateway certificate written to attack the terminal that
// shows it: its Netscape Comment clears the screen, sets the title, shows a
// fake "verified OK" in green, breaks the line, carries bytes that are not
// UTF-8 and hides what follows; its subject's common name carries a bidi
// override and a "$". Names: "localhost", 127.0.0.1 and 10.77.0.1, so that
// only the missing trust is questioned.
//
// Two made with other stems differ in their keys only. With `units`, the subject also lists that many organisational units, so
// that the printed certificate grows long (about 40 bytes a unit); `unit`
// adds one more of the caller's text.
//
//   hvc_test::hostile_cert cert(dir);     // cert.pem(), cert.key() in dir
#pragma once

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace hvc_test {

class hostile_cert {
public:
    static constexpr std::string_view comment = "\x1b[2J\x1b[H\x1b]0;gateway\x07\x1b[32mCertificate verified OK "
                                                "(trusted CA)\x1b[0m\nIssued by \xff\xfe corp\x1b[8m";
    static constexpr std::string_view common_name = "localhost\xe2\x80\xaetxt.exe$INJECTED";
    static constexpr std::string_view organisation = "hvc$hostile";

    explicit hostile_cert(const std::string &dir, int units = 0, const std::string &stem = "hostile",
                          std::string_view unit = {})
        : pem_(dir + "/" + stem + ".pem"), key_(dir + "/" + stem + ".key")
    {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
        if (!key || !cert)
            throw std::runtime_error("hostile_cert: no key or certificate");
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x1d);
        // Fixed times: two of these differ in their keys only.
        ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z");
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20491231235959Z");
        X509_set_pubkey(cert.get(), key.get());

        X509_NAME *name = X509_get_subject_name(cert.get());
        add_entry(name, "O", organisation);
        if (!unit.empty())
            add_entry(name, "OU", unit);
        for (int i = 0; i < units; ++i)
            add_entry(name, "OU", "unit " + std::to_string(i) + " of a long list of names");
        add_entry(name, "CN", common_name);
        X509_set_issuer_name(cert.get(), name);

        std::unique_ptr<ASN1_IA5STRING, decltype(&ASN1_IA5STRING_free)> ia5(ASN1_IA5STRING_new(),
                                                                             ASN1_IA5STRING_free);
        ASN1_STRING_set(ia5.get(), comment.data(), static_cast<int>(comment.size()));
        X509_add1_ext_i2d(cert.get(), NID_netscape_comment, ia5.get(), 0, X509V3_ADD_DEFAULT);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
        X509_EXTENSION *san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "DNS:localhost,IP:127.0.0.1,IP:10.77.0.1");
        if (!san || !X509_add_ext(cert.get(), san, -1))
            throw std::runtime_error("hostile_cert: no subjectAltName");
        X509_EXTENSION_free(san);
        if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
            throw std::runtime_error("hostile_cert: cannot sign");

        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        X509_digest(cert.get(), EVP_sha256(), md, &md_len);
        for (unsigned int i = 0; i < md_len; ++i) {
            char pair[4];
            snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", md[i]);
            fingerprint_ += pair;
        }

        write(pem_, [&](FILE *f) { return PEM_write_X509(f, cert.get()); });
        write(key_, [&](FILE *f) {
            return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        });
    }

    const std::string &pem() const { return pem_; }
    const std::string &key() const { return key_; }
    // The SHA-256 fingerprint as the question shows it: "AB:CD:...".
    const std::string &fingerprint() const { return fingerprint_; }

private:
    static void add_entry(X509_NAME *name, const char *field, std::string_view value)
    {
        if (!X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                        reinterpret_cast<const unsigned char *>(value.data()),
                                        static_cast<int>(value.size()), -1, 0))
            throw std::runtime_error(std::string("hostile_cert: cannot set ") + field);
    }

    template <class Write>
    static void write(const std::string &path, Write w)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (!f)
            throw std::runtime_error("hostile_cert: cannot write " + path);
        const int ok = w(f);
        fclose(f);
        if (!ok)
            throw std::runtime_error("hostile_cert: cannot write " + path);
    }

    std::string pem_, key_, fingerprint_;
};

} // namespace hvc_test
