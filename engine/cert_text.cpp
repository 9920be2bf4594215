/*
 * Renders an X509 certificate as a list of text lines laid out like the TLS library's own print,
 * one string per line. certificate_lines walks the certificate in a fixed order: version, serial,
 * signature algorithm, issuer, validity, subject, public key, extensions, then the signature
 * algorithm again and the SHA-256 fingerprint. Times and extension values are printed by the
 * library into a memory BIO through printed and flattened by one_line. Names, serials and
 * fingerprints are formatted directly here. The helpers keep no state, and every OpenSSL object
 * they allocate is owned by a unique_ptr with a matching deleter.
 */
#include "cert_text.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <string_view>

namespace hvc::cert_text {

namespace {

// Lets unique_ptr release OpenSSL allocations with the library's own free function; text and bytes
// need separate deleters because BN_bn2hex gives char* while ASN1_STRING_to_UTF8 gives unsigned
// char*.
struct bio_deleter {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct bn_deleter {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
struct openssl_text_deleter {
    void operator()(char *p) const { OPENSSL_free(p); }
};
struct openssl_bytes_deleter {
    void operator()(unsigned char *p) const { OPENSSL_free(p); }
};

// One indent per nesting level, four spaces apiece: indent1 for the top sections, indent2 for
// fields, indent3 for sub-fields and extension names, indent4 for key sizes and extension values.
constexpr const char *indent1 = "    ";
constexpr const char *indent2 = "        ";
constexpr const char *indent3 = "            ";
constexpr const char *indent4 = "                ";

// What a memory BIO holds after `print` wrote into it; empty when it failed.
template <class Print>
std::string printed(Print print)
{
    // A print result of zero or below counts as failure, so the caller gets an empty string and
    // not partial output.
    std::unique_ptr<BIO, bio_deleter> bio(BIO_new(BIO_s_mem()));
    if (!bio || print(bio.get()) <= 0)
        return {};
    char *data = nullptr;
    // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

// A printed value that the library may have spread over several lines, on
// one: every line break and the indentation after it become one blank. A
// line break that the gateway wrote into a value goes the same way, so no
// value can start a line of its own.
std::string one_line(std::string_view text)
{
    std::string out;
    // Set only when out already holds text, so leading line breaks vanish and trailing ones add
    // nothing; for example "a,\n    b" becomes "a, b".
    bool pending_blank = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) {
            if (c == ' ')
                continue;
            out.push_back(' ');
            pending_blank = false;
        }
        out.push_back(c);
    }
    return out;
}

std::string object_name(const ASN1_OBJECT *object)
{
    // Known objects show their long name; an unknown one shows its dotted numeric form, because
    // the last argument of OBJ_obj2txt asks for numbers only.
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_undef)
        return OBJ_nid2ln(nid);
    char text[128];
    const int n = OBJ_obj2txt(text, sizeof text, object, 1);
    // OBJ_obj2txt returns the full length even when it truncated, so the count is clamped to the
    // 127 characters that fit before the NUL.
    return n > 0 ? std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1)) : std::string("?");
}

// An entry's value as UTF-8 when the library can convert it, else its bytes
// as they stand (which shown_text then shows as escapes).
std::string string_value(const ASN1_STRING *value)
{
    if (!value)
        return {};
    unsigned char *utf8 = nullptr;
    // A result of zero or more means utf8 points to a new buffer, which owned frees once it has
    // been copied.
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n >= 0) {
        std::unique_ptr<unsigned char, openssl_bytes_deleter> owned(utf8);
        return std::string(reinterpret_cast<const char *>(utf8), static_cast<size_t>(n));
    }
    // A negative length from the library is clamped to zero.
    return std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(value)),
                       static_cast<size_t>(std::max(ASN1_STRING_length(value), 0)));
}

std::string name_text(const X509_NAME *name)
{
    std::string out;
    // A null name gives an empty string. Entries are joined with ", ", for example "C=US,
    // CN=host".
    const int count = name ? X509_NAME_entry_count(name) : 0;
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY *entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT *object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        if (!out.empty())
            out.append(", ");
        // Known attribute types use their short name; unknown ones fall back to object_name.
        out.append(nid != NID_undef ? OBJ_nid2sn(nid) : object_name(object));
        out.push_back('=');
        out.append(string_value(X509_NAME_ENTRY_get_data(entry)));
    }
    return out;
}

std::string serial_text(const X509 *cert)
{
    // Any failure in the BIGNUM conversion gives an empty serial.
    std::unique_ptr<BIGNUM, bn_deleter> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
    if (!bn)
        return {};
    std::unique_ptr<char, openssl_text_deleter> hex(BN_bn2hex(bn.get()));
    if (!hex)
        return {};
    std::string digits = hex.get();
    // BN_bn2hex can drop a leading zero nibble, so an odd count is padded to whole bytes: "1A2"
    // becomes "01A2" and then prints as "01:a2".
    if (digits.size() % 2)
        digits.insert(0, "0");
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        if (i > 0)
            out.push_back(':');
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i]))));
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(digits[i + 1]))));
    }
    return out;
}

std::string time_text(const ASN1_TIME *t)
{
    return one_line(printed([t](BIO *b) { return ASN1_TIME_print(b, t); }));
}

std::string extension_value(X509_EXTENSION *ext)
{
    // X509V3_EXT_print returns 1 on success; the result is mapped to 1 or 0 so that printed treats
    // every other value as failure.
    std::string value =
        printed([ext](BIO *b) { return X509V3_EXT_print(b, ext, X509V3_EXT_DEFAULT, 0) == 1 ? 1 : 0; });
    // When the library cannot print the extension, or prints nothing, the line shows only the size
    // of the extension's data.
    if (value.empty()) {
        const ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(ext);
        return "<not shown: " + std::to_string(data ? ASN1_STRING_length(data) : 0) + " bytes>";
    }
    return one_line(value);
}

} // namespace

std::string sha256_fingerprint_text(X509 *cert)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // A null certificate or a failed digest gives an empty string.
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1)
        return {};
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        char pair[4];
        // pair has room for a colon, two hex digits and the NUL; only the first byte has no colon,
        // so 32 digest bytes give 95 characters.
        snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", md[i]);
        out.append(pair);
    }
    return out;
}

std::vector<std::string> certificate_lines(X509 *cert)
{
    std::vector<std::string> lines;
    // A null certificate gives no lines at all, not even the heading.
    if (!cert)
        return lines;
    // Every line except the heading goes through this lambda, which puts the indent in front of
    // the text.
    auto line = [&lines](const char *indent, std::string text) { lines.push_back(indent + std::move(text)); };

    lines.push_back("Certificate:");
    line(indent1, "Data:");
    // The stored version is zero-based: the value 2 shows as "Version: 3 (0x2)".
    const long version = X509_get_version(cert);
    line(indent2, "Version: " + std::to_string(version + 1) + " (0x" + [&] {
             char hex[24];
             snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(version));
             return std::string(hex);
         }() + ")");
    line(indent2, "Serial Number: " + serial_text(cert));
    const X509_ALGOR *signature_algorithm = nullptr;
    // The algorithm is read from the certificate's outer signature and is reused for the closing
    // Signature Algorithm line.
    X509_get0_signature(nullptr, &signature_algorithm, cert);
    std::string algorithm = "?";
    if (signature_algorithm) {
        const ASN1_OBJECT *object = nullptr;
        X509_ALGOR_get0(&object, nullptr, nullptr, signature_algorithm);
        if (object)
            algorithm = object_name(object);
    }
    line(indent2, "Signature Algorithm: " + algorithm);
    line(indent2, "Issuer: " + name_text(X509_get_issuer_name(cert)));
    line(indent2, "Validity");
    line(indent3, "Not Before: " + time_text(X509_get0_notBefore(cert)));
    line(indent3, "Not After : " + time_text(X509_get0_notAfter(cert)));
    line(indent2, "Subject: " + name_text(X509_get_subject_name(cert)));
    line(indent2, "Subject Public Key Info:");
    // When the public key cannot be obtained, the section heading stands alone without any key
    // lines.
    if (EVP_PKEY *key = X509_get0_pubkey(cert)) {
        const int type = EVP_PKEY_get_base_id(key);
        line(indent3, std::string("Public Key Algorithm: ") + (type != NID_undef ? OBJ_nid2ln(type) : "?"));
        line(indent4, "Public-Key: (" + std::to_string(EVP_PKEY_get_bits(key)) + " bit)");
    }
    const int extensions = X509_get_ext_count(cert);
    // The extensions heading appears only when the certificate has at least one extension.
    if (extensions > 0) {
        line(indent2, "X509v3 extensions:");
        for (int i = 0; i < extensions; ++i) {
            X509_EXTENSION *ext = X509_get_ext(cert, i);
            std::string name = object_name(X509_EXTENSION_get_object(ext));
            if (X509_EXTENSION_get_critical(ext))
                name += " (critical)";
            line(indent3, name + ":");
            line(indent4, extension_value(ext));
        }
    }
    line(indent1, "Signature Algorithm: " + algorithm);
    line(indent1, "SHA-256 Fingerprint: " + sha256_fingerprint_text(cert));
    return lines;
}

} // namespace hvc::cert_text
