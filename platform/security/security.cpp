/*
 * Implements keychains, certificates, identities, policies and trust evaluation on OpenSSL, with
 * each keychain stored as a PEM file and each object handed to callers with a reference count.
 * Every object derives from sec_object and starts with one reference, which the creating call
 * passes to its caller; sec_release frees the object when the count reaches zero, and ref<T> holds
 * such references inside other objects. A keychain is read whole each time a search begins: its
 * certificates become sec_certificate objects, and a private key in the same file whose public key
 * matches one of them pairs with it as an identity. Trust evaluation builds an OpenSSL store from
 * explicit anchors, or from the system roots and trust-settings files. It then verifies the leaf,
 * with the other certificates as intermediates, and keeps a status for each certificate in the
 * chain, which trust_get_result reads back.
 */
#include "platform/security/security.h"

#include "platform/fs/macos_root.h"
#include "platform/plist/proplist.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

// ---- objects ----

struct sec_object {
    // Starts at 1, the reference the creating call returns to its caller, who gives it back
    // through sec_release.
    std::atomic<int> refs{1};
    virtual ~sec_object() = default;
};

namespace {

// Turns an OpenSSL free function into a unique_ptr deleter, so each alias below frees its object
// with the matching call when it goes out of scope.
template <class T, auto Free>
struct ossl_deleter {
    void operator()(T *p) const { Free(p); }
};
using x509_ptr = std::unique_ptr<X509, ossl_deleter<X509, X509_free>>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, ossl_deleter<EVP_PKEY, EVP_PKEY_free>>;
using bio_ptr = std::unique_ptr<BIO, ossl_deleter<BIO, BIO_free>>;
using store_ptr = std::unique_ptr<X509_STORE, ossl_deleter<X509_STORE, X509_STORE_free>>;
using store_ctx_ptr = std::unique_ptr<X509_STORE_CTX, ossl_deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using stack_ptr = std::unique_ptr<STACK_OF(X509), decltype([](STACK_OF(X509) *s) { sk_X509_pop_free(s, X509_free); })>;
using pkcs12_ptr = std::unique_ptr<PKCS12, ossl_deleter<PKCS12, PKCS12_free>>;
using pkey_ctx_ptr = std::unique_ptr<EVP_PKEY_CTX, ossl_deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Adds one reference and returns the same pointer, so a retain can be written inside an
// expression; null passes through untouched.
template <class T>
T *retained(T *p)
{
    if (p != nullptr)
        p->refs.fetch_add(1);
    return p;
}

// A reference held by a C++ owner.
template <class T>
struct ref {
    T *p = nullptr;
    ref() = default;
    // Adopts a reference the caller already owns, without counting one more, so it must be given a
    // new object or the result of retained(), never a borrowed pointer.
    explicit ref(T *adopt) : p(adopt) {}
    // No move constructor is declared, so moving a ref copies it: the count goes up, then back
    // down when the source is destroyed.
    ref(const ref &o) : p(retained(o.p)) {}
    ref &operator=(const ref &o)
    {
        if (this != &o) {
            // Copy-and-swap: tmp retains the new pointer first, so assigning a ref that shares the
            // same object never drops its count to zero; tmp's destructor then releases the old
            // pointer.
            ref tmp(o);
            std::swap(p, tmp.p);
        }
        return *this;
    }
    ~ref() { sec_release(p); }
    T *get() const { return p; }
    // Returns the pointer with a reference of its own for a C-style out parameter; the caller must
    // release it, and this ref keeps its own.
    T *give() const { return retained(p); }
};

// Both are macOS paths, mapped through macos_path and read as PEM. The first supplies the default
// anchors; the second holds certificates counted as trusted by the trust settings.
constexpr const char *kRootsFile = "/System/Library/Keychains/SystemRootCertificates.keychain";
constexpr const char *kTrustSettingsFile = "/Library/Keychains/TrustSettings.pem";

} // namespace

// A keychain is only a path to a PEM file; nothing is cached, so each search reads the file again.
struct sec_keychain : sec_object {
    std::string path;
};

struct sec_keychain_list : sec_object {
    std::vector<ref<sec_keychain>> items;
};

// der holds the encoding of x509, made once at creation, so certificate_data and persistent
// references never encode it again.
struct sec_certificate : sec_object {
    x509_ptr x509;
    std::vector<uint8_t> der;
    ref<sec_keychain> keychain;  // none for a certificate made from data
};

struct sec_key : sec_object {
    pkey_ptr pkey;
};

// When built by items_of, the certificate here is the same object that appears in that keychain's
// certificate list.
struct sec_identity : sec_object {
    ref<sec_certificate> certificate;
    ref<sec_key> key;
};

// ssl is set only for the SSL policy identifier. server_name stays empty until policy_set_value,
// and an empty name means no host or address check.
struct sec_policy : sec_object {
    bool ssl = false;
    std::string server_name;
};

// evaluated guards result, chain and statuses: changing the policy or the anchors clears it, and
// trust_get_result refuses until trust_evaluate runs again.
struct sec_trust : sec_object {
    std::vector<ref<sec_certificate>> certs;
    ref<sec_policy> policy;
    std::optional<std::vector<ref<sec_certificate>>> anchors;  // none: the system's and the trust settings
    bool evaluated = false;
    int result = SEC_TRUST_INVALID;
    std::vector<ref<sec_certificate>> chain;
    std::vector<sec_cert_status> statuses;
};

// next is a single cursor; at creation each search fills only one of the two lists.
struct sec_search : sec_object {
    std::vector<ref<sec_certificate>> certificates;
    std::vector<ref<sec_identity>> identities;
    size_t next = 0;
};

extern "C" void sec_retain(sec_object *obj)
{
    retained(obj);
}

// fetch_sub returns the count before the decrement, so only the caller that moves it from 1 to 0
// deletes the object; null is ignored.
extern "C" void sec_release(sec_object *obj)
{
    if (obj != nullptr && obj->refs.fetch_sub(1) == 1)
        delete obj;
}

// Policy identifiers; policy_find accepts only these two, compared by length and bytes.
static const uint8_t kOidX509Basic[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x01, 0x02};
static const uint8_t kOidTpSsl[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x63, 0x64, 0x01, 0x03};
const sec_oid CSSMOID_APPLE_X509_BASIC = {sizeof kOidX509Basic, kOidX509Basic};
const sec_oid CSSMOID_APPLE_TP_SSL = {sizeof kOidTpSsl, kOidTpSsl};

namespace hvc::sec {

namespace {

std::optional<std::string> read_whole(const std::string &path)
{
    return pl::read_file(path.c_str());
}

// Returns a new certificate with one reference, or null when x cannot be encoded; x itself is not
// consumed.
sec_certificate *certificate_of(X509 *x)
{
    // With a null buffer, i2d only reports the encoded length, which sizes der.
    int len = i2d_X509(x, nullptr);
    if (len <= 0)
        return nullptr;
    auto *c = new sec_certificate;
    c->der.resize(static_cast<size_t>(len));
    // i2d advances the pointer it is given, so a copy of the data pointer is passed.
    unsigned char *p = c->der.data();
    i2d_X509(x, &p);
    // The caller keeps its own reference to x; this extra one belongs to the new certificate.
    X509_up_ref(x);
    c->x509.reset(x);
    return c;
}

// The certificates and keys of a PEM file, in file order.
struct pem_contents {
    std::vector<x509_ptr> certs;
    std::vector<pkey_ptr> keys;
};

// Gives nullopt only when the file cannot be read or the buffer cannot be made; a file with no
// recognised blocks gives empty lists.
std::optional<pem_contents> read_pem(const std::string &path)
{
    auto text = read_whole(path);
    if (!text)
        return std::nullopt;
    pem_contents out;
    bio_ptr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    if (!bio)
        return std::nullopt;
    for (;;) {
        char *name = nullptr, *header = nullptr;
        unsigned char *data = nullptr;
        long len = 0;
        // Stops at the end of the text or at the first block that cannot be read; blocks already
        // parsed are kept.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1)
            break;
        const unsigned char *p = data;
        // Blocks of any other type, and blocks whose contents fail to parse, are skipped without
        // an error.
        if (std::strcmp(name, "CERTIFICATE") == 0) {
            if (X509 *x = d2i_X509(nullptr, &p, len))
                out.certs.emplace_back(x);
        } else if (std::strcmp(name, "PRIVATE KEY") == 0 || std::strcmp(name, "RSA PRIVATE KEY") == 0 ||
                   std::strcmp(name, "EC PRIVATE KEY") == 0) {
            if (EVP_PKEY *k = d2i_AutoPrivateKey(nullptr, &p, len))
                out.keys.emplace_back(k);
        }
        // PEM_read_bio allocates all three buffers for each block, so every round frees them.
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
    }
    return out;
}

// The items of one keychain: its certificates and, for those whose key pair
// is in the file too, identities.
struct keychain_items {
    std::vector<ref<sec_certificate>> certificates;
    std::vector<ref<sec_identity>> identities;
};

// Each certificate pairs with at most the first key in the file whose public key matches it, and
// one key can pair with several certificates; nullopt when the file cannot be read.
std::optional<keychain_items> items_of(sec_keychain *kc)
{
    auto pem = read_pem(kc->path);
    if (!pem)
        return std::nullopt;
    keychain_items out;
    for (auto &x : pem->certs) {
        ref<sec_certificate> c(certificate_of(x.get()));
        if (!c.get())
            continue;
        // Every certificate read keeps its keychain alive, which item_copy_keychain and
        // item_persistent_reference rely on.
        c.get()->keychain = ref<sec_keychain>(retained(kc));
        out.certificates.push_back(c);
        for (auto &k : pem->keys) {
            if (EVP_PKEY_eq(X509_get0_pubkey(x.get()), k.get()) != 1)
                continue;
            auto *id = new sec_identity;
            // The identity shares the certificate object pushed just above, through a retained
            // copy.
            id->certificate = c;
            auto *key = new sec_key;
            // The extra reference stays with sec_key, because the pem list frees its own when it
            // goes out of scope.
            EVP_PKEY_up_ref(k.get());
            key->pkey.reset(k.get());
            id->key = ref<sec_key>(key);
            out.identities.emplace_back(id);
            break;
        }
    }
    return out;
}

// Resolves a search scope. Null means the user's search list, a keychain means itself, and a
// keychain list means its entries; the dynamic_casts work because sec_object has a virtual
// destructor. Any other object sets SEC_ERR_PARAM, and a failed search-list read gives an empty
// list with that status.
std::vector<ref<sec_keychain>> scope_keychains(sec_object *scope, int &status)
{
    std::vector<ref<sec_keychain>> out;
    status = SEC_OK;
    if (scope == nullptr) {
        std::vector<sec_keychain *> list;
        // The search list returns new objects with one reference each, which the refs below adopt
        // without retaining.
        status = keychain_copy_search_list(list);
        for (auto *k : list)
            out.emplace_back(k);
    } else if (auto *kc = dynamic_cast<sec_keychain *>(scope)) {
        out.emplace_back(retained(kc));
    } else if (auto *l = dynamic_cast<sec_keychain_list *>(scope)) {
        out = l->items;
    } else {
        status = SEC_ERR_PARAM;
    }
    return out;
}

// Uses only the first common-name entry; a name without one gives nullopt, not an empty string.
std::optional<std::string> name_entry(const X509_NAME *name)
{
    if (name == nullptr)
        return std::nullopt;
    // A start of -1 searches from the first entry.
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0)
        return std::nullopt;
    const ASN1_STRING *s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char *utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, s);
    if (len < 0)
        return std::nullopt;
    std::string out(reinterpret_cast<char *>(utf8), static_cast<size_t>(len));
    OPENSSL_free(utf8);
    return out;
}

// The effective user's login name, or root when that user has no passwd entry.
std::string user_name()
{
    const passwd *pw = ::getpwuid(::geteuid());
    return pw != nullptr && pw->pw_name != nullptr ? pw->pw_name : "root";
}

// A missing or unreadable file gives an empty list, not an error.
std::vector<x509_ptr> certificates_in(const char *macos_file)
{
    std::vector<x509_ptr> out;
    if (auto pem = read_pem(macos_path(macos_file)))
        out = std::move(pem->certs);
    return out;
}

// Matches by X509_cmp, so a separately parsed copy of the same certificate counts as present.
bool contains(const std::vector<x509_ptr> &list, X509 *x)
{
    return std::any_of(list.begin(), list.end(), [&](const x509_ptr &c) { return X509_cmp(c.get(), x) == 0; });
}

} // namespace

// For user u this is /Users/u/Library/Keychains, mapped through macos_path.
std::string keychain_folder()
{
    return macos_path("/Users/" + user_name() + "/Library/Keychains");
}

// Reads the search-list file in the keychain folder, which holds one keychain path per line; empty
// lines are skipped and paths are not checked. Each path becomes a new keychain with one reference
// that the caller must release. A missing file gives SEC_ERR_NO_DEFAULT_KEYCHAIN with out left
// empty.
int keychain_copy_search_list(std::vector<sec_keychain *> &out)
{
    out.clear();
    auto text = read_whole(keychain_folder() + "/search-list");
    if (!text)
        return SEC_ERR_NO_DEFAULT_KEYCHAIN;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty())
            continue;
        auto *kc = new sec_keychain;
        kc->path = line;
        out.push_back(kc);
    }
    return SEC_OK;
}

int keychain_get_path(const sec_keychain *kc, std::string &path)
{
    if (kc == nullptr)
        return SEC_ERR_PARAM;
    path = kc->path;
    return SEC_OK;
}

// A relative name is joined to the user's keychain folder; an absolute path is taken as given.
// Fails with SEC_ERR_NO_SUCH_KEYCHAIN unless the file is readable now, and the caller owns the
// returned reference.
int keychain_open(const char *path, sec_keychain **out)
{
    if (path == nullptr || *path == 0 || out == nullptr)
        return SEC_ERR_PARAM;
    std::string full = path[0] == '/' ? std::string(path) : keychain_folder() + "/" + path;
    if (::access(full.c_str(), R_OK) != 0)
        return SEC_ERR_NO_SUCH_KEYCHAIN;
    auto *kc = new sec_keychain;
    kc->path = full;
    *out = kc;
    return SEC_OK;
}

// Null entries are dropped. Every other keychain is retained, so the caller keeps its own
// references and must still release them.
sec_keychain_list *keychain_list_create(const std::vector<sec_keychain *> &items)
{
    auto *l = new sec_keychain_list;
    for (auto *k : items)
        if (k != nullptr)
            l->items.emplace_back(retained(k));
    return l;
}

namespace {

// A search over the scope's keychains, read whole at its start.
int search_create(sec_object *scope, bool identities, sec_search **out)
{
    if (out == nullptr)
        return SEC_ERR_PARAM;
    int status;
    auto keychains = scope_keychains(scope, status);
    if (status != SEC_OK)
        return status;
    // Keychains that cannot be read are skipped, so a search over unreadable keychains alone still
    // succeeds and yields nothing.
    auto *s = new sec_search;
    for (auto &kc : keychains) {
        auto items = items_of(kc.get());
        if (!items)
            continue;
        if (identities)
            s->identities.insert(s->identities.end(), items->identities.begin(), items->identities.end());
        else
            s->certificates.insert(s->certificates.end(), items->certificates.begin(), items->certificates.end());
    }
    *out = s;
    return SEC_OK;
}

} // namespace

int search_certificates(sec_object *scope, sec_search **out)
{
    return search_create(scope, false, out);
}

int search_identities(sec_object *scope, sec_search **out)
{
    return search_create(scope, true, out);
}

int search_next_certificate(sec_search *s, sec_certificate **out)
{
    if (s == nullptr || out == nullptr)
        return SEC_ERR_PARAM;
    // Once the list is exhausted, every later call also answers SEC_ERR_ITEM_NOT_FOUND. A search
    // created for identities has no certificates, so it answers this at once.
    if (s->next >= s->certificates.size())
        return SEC_ERR_ITEM_NOT_FOUND;
    *out = s->certificates[s->next++].give();
    return SEC_OK;
}

int search_next_identity(sec_search *s, sec_identity **out)
{
    if (s == nullptr || out == nullptr)
        return SEC_ERR_PARAM;
    if (s->next >= s->identities.size())
        return SEC_ERR_ITEM_NOT_FOUND;
    *out = s->identities[s->next++].give();
    return SEC_OK;
}

// Works only for a certificate read from a keychain. The result is always 24 bytes: the 4-byte
// tag, then the 20-byte digest of the stored encoding.
int item_persistent_reference(const sec_certificate *cert, std::vector<uint8_t> &out)
{
    if (cert == nullptr || !cert->keychain.get())
        return SEC_ERR_PARAM;
    // "HVCK", then the certificate's SHA-1: unique within a keychain.
    out.assign({'H', 'V', 'C', 'K'});
    uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(cert->der.data(), cert->der.size(), digest);
    out.insert(out.end(), digest, digest + sizeof digest);
    return SEC_OK;
}

int item_copy_keychain(const sec_certificate *cert, sec_keychain **out)
{
    if (cert == nullptr || out == nullptr || !cert->keychain.get())
        return SEC_ERR_PARAM;
    *out = cert->keychain.give();
    return SEC_OK;
}

// Both encodings go through the same DER parser, and the length is capped at the int range. x is
// freed on return while the new certificate keeps its own reference; the result is null on any
// failure.
sec_certificate *certificate_create(const uint8_t *data, size_t len, int encoding)
{
    if (data == nullptr || len == 0 || len > 0x7fffffff ||
        (encoding != SEC_CERT_ENCODING_DER && encoding != SEC_CERT_ENCODING_BER))
        return nullptr;
    const unsigned char *p = data;
    x509_ptr x(d2i_X509(nullptr, &p, static_cast<long>(len)));
    if (!x)
        return nullptr;
    return certificate_of(x.get());
}

// Has no null check: cert must be valid, and the returned reference lasts only as long as cert
// does.
const std::vector<uint8_t> &certificate_data(const sec_certificate *cert)
{
    return cert->der;
}

// nullopt when cert is null or its subject has no common name.
std::optional<std::string> certificate_common_name(const sec_certificate *cert)
{
    if (cert == nullptr)
        return std::nullopt;
    return name_entry(X509_get_subject_name(cert->x509.get()));
}

std::optional<std::string> certificate_issuer_common_name(const sec_certificate *cert)
{
    if (cert == nullptr)
        return std::nullopt;
    return name_entry(X509_get_issuer_name(cert->x509.get()));
}

int identity_copy_certificate(const sec_identity *id, sec_certificate **out)
{
    if (id == nullptr || out == nullptr)
        return SEC_ERR_PARAM;
    *out = id->certificate.give();
    return SEC_OK;
}

int identity_copy_private_key(const sec_identity *id, sec_key **out)
{
    if (id == nullptr || out == nullptr)
        return SEC_ERR_PARAM;
    *out = id->key.give();
    return SEC_OK;
}

// The archive holds the key and certificate, with the common name as friendly name, or an empty
// name when there is none. The zeros ask PKCS12_create for its default algorithms and iteration
// counts. A null passphrase is refused but an empty one is accepted, and out receives binary DER,
// not text.
int identity_export_pkcs12(const sec_identity *id, const char *passphrase, std::string &out)
{
    if (id == nullptr)
        return SEC_ERR_PARAM;
    if (passphrase == nullptr)
        return SEC_ERR_PASSPHRASE_REQUIRED;
    std::string cn = certificate_common_name(id->certificate.get()).value_or("");
    pkcs12_ptr p12(PKCS12_create(passphrase, cn.c_str(), id->key.get()->pkey.get(), id->certificate.get()->x509.get(),
                                 nullptr, 0, 0, 0, 0, 0));
    if (!p12)
        return SEC_ERR_UNSUPPORTED;
    bio_ptr mem(BIO_new(BIO_s_mem()));
    if (!mem || i2d_PKCS12_bio(mem.get(), p12.get()) != 1)
        return SEC_ERR_MEMORY;
    char *data = nullptr;
    long len = BIO_get_mem_data(mem.get(), &data);
    out.assign(data, static_cast<size_t>(len));
    return SEC_OK;
}

// Handles only RSA keys with PKCS#1 v1.5 padding, and signs data as given, with no digest taken
// here. The first EVP_PKEY_sign call only sizes the signature, for example 256 bytes for a
// 2048-bit key. The second call writes it, and the final resize keeps the length actually written.
int key_sign(const sec_key *key, int algorithm, const uint8_t *data, size_t len, std::vector<uint8_t> &sig)
{
    if (key == nullptr || data == nullptr)
        return SEC_ERR_PARAM;
    if (algorithm != SEC_ALG_RSA || EVP_PKEY_get_base_id(key->pkey.get()) != EVP_PKEY_RSA)
        return SEC_ERR_UNSUPPORTED;
    pkey_ctx_ptr ctx(EVP_PKEY_CTX_new(key->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
        return SEC_ERR_UNSUPPORTED;
    size_t n = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &n, data, len) != 1)
        return SEC_ERR_PARAM;
    sig.resize(n);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &n, data, len) != 1)
        return SEC_ERR_PARAM;  // too long for the key
    sig.resize(n);
    return SEC_OK;
}

// Accepts only the two identifiers above; each call makes a new policy with one reference owned by
// the caller.
int policy_find(const sec_oid &oid, sec_policy **out)
{
    if (out == nullptr || oid.data == nullptr)
        return SEC_ERR_PARAM;
    auto same = [&](const sec_oid &o) { return o.length == oid.length && std::memcmp(o.data, oid.data, o.length) == 0; };
    if (!same(CSSMOID_APPLE_TP_SSL) && !same(CSSMOID_APPLE_X509_BASIC))
        return SEC_ERR_POLICY_NOT_FOUND;
    auto *p = new sec_policy;
    p->ssl = same(CSSMOID_APPLE_TP_SSL);
    *out = p;
    return SEC_OK;
}

// Only an SSL policy takes options, and only version 1; a null server name clears the name, which
// turns the host check off.
int policy_set_value(sec_policy *policy, const sec_ssl_options *options)
{
    if (policy == nullptr || options == nullptr || options->version != 1 || !policy->ssl)
        return SEC_ERR_PARAM;
    policy->server_name.assign(options->server_name ? options->server_name : "",
                               options->server_name ? options->server_name_len : 0);
    return SEC_OK;
}

// certs[0] is the leaf to verify, and the rest are offered as intermediates. Each certificate and
// the policy are retained, and anchors start unset, meaning the system roots and trust settings.
int trust_create(const std::vector<sec_certificate *> &certs, sec_policy *policy, sec_trust **out)
{
    if (out == nullptr || certs.empty() || policy == nullptr)
        return SEC_ERR_PARAM;
    auto *t = new sec_trust;
    for (auto *c : certs) {
        if (c == nullptr) {
            // Deleting t releases the certificates already retained; the caller's references are
            // untouched.
            delete t;
            return SEC_ERR_PARAM;
        }
        t->certs.emplace_back(retained(c));
    }
    t->policy = ref<sec_policy>(retained(policy));
    *out = t;
    return SEC_OK;
}

int trust_set_policies(sec_trust *trust, sec_policy *policy)
{
    if (trust == nullptr || policy == nullptr)
        return SEC_ERR_PARAM;
    trust->policy = ref<sec_policy>(retained(policy));
    trust->evaluated = false;
    return SEC_OK;
}

// An empty list still counts as a set of anchors: evaluation then uses no system roots and has
// nothing to anchor to. A null entry fails before the trust is changed.
int trust_set_anchor_certificates(sec_trust *trust, const std::vector<sec_certificate *> &anchors)
{
    if (trust == nullptr)
        return SEC_ERR_PARAM;
    std::vector<ref<sec_certificate>> kept;
    for (auto *c : anchors) {
        if (c == nullptr)
            return SEC_ERR_PARAM;
        kept.emplace_back(retained(c));
    }
    trust->anchors = std::move(kept);
    trust->evaluated = false;
    return SEC_OK;
}

namespace {

// Filled by the verify callback through the context's app data; codes[d] lists every error
// reported for the certificate at chain depth d.
struct verify_notes {
    std::vector<std::vector<int32_t>> codes;  // by depth
};

} // namespace

// Returns SEC_OK whenever evaluation ran. The verdict goes to *result and is also stored, with the
// chain and the status of each certificate, for trust_get_result.
int trust_evaluate(sec_trust *trust, int *result)
{
    if (trust == nullptr || result == nullptr || trust->certs.empty())
        return SEC_ERR_PARAM;
    std::vector<x509_ptr> roots, trusted;
    if (trust->anchors) {
        for (auto &c : *trust->anchors) {
            // roots frees what it holds, so each anchor's X509 gets an extra reference for roots
            // to drop.
            X509_up_ref(c.get()->x509.get());
            roots.emplace_back(c.get()->x509.get());
        }
    } else {
        roots = certificates_in(kRootsFile);
        trusted = certificates_in(kTrustSettingsFile);
    }
    store_ptr store(X509_STORE_new());
    stack_ptr untrusted(sk_X509_new_null());
    store_ctx_ptr ctx(X509_STORE_CTX_new());
    if (!store || !untrusted || !ctx)
        return SEC_ERR_MEMORY;
    // The store takes its own reference to each certificate added, so roots and trusted can be
    // freed when this function returns.
    for (auto &c : roots)
        X509_STORE_add_cert(store.get(), c.get());
    for (auto &c : trusted)
        X509_STORE_add_cert(store.get(), c.get());
    // Index 0 is the leaf. The others go on the untrusted stack, which frees them through
    // stack_ptr, hence the extra reference.
    for (size_t i = 1; i < trust->certs.size(); ++i) {
        X509 *x = trust->certs[i].get()->x509.get();
        X509_up_ref(x);
        sk_X509_push(untrusted.get(), x);
    }
    X509 *leaf = trust->certs[0].get()->x509.get();
    if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1)
        return SEC_ERR_MEMORY;
    X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(ctx.get());
    // A certificate trusted by the trust settings anchors a chain of its own.
    X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    const sec_policy *policy = trust->policy.get();
    if (policy != nullptr && policy->ssl) {
        // Requires the certificates to be fit for a TLS server.
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        // An address is matched against the certificate's address entries,
        // a name against its names.
        if (!policy->server_name.empty() &&
            X509_VERIFY_PARAM_set1_ip_asc(param, policy->server_name.c_str()) != 1)
            X509_VERIFY_PARAM_set1_host(param, policy->server_name.c_str(), policy->server_name.size());
    }
    // Every error is noted by depth and passed over, so that the whole chain
    // gets its statuses; the verdict comes from the notes.
    verify_notes notes;
    // The callback cannot capture, so it reaches notes through the context's app data, which must
    // be set before X509_verify_cert. Returning 1 makes OpenSSL continue past each error, and a
    // negative depth is recorded at depth 0.
    X509_STORE_CTX_set_verify_cb(ctx.get(), [](int ok, X509_STORE_CTX *c) -> int {
        if (!ok) {
            auto *n = static_cast<verify_notes *>(X509_STORE_CTX_get_app_data(c));
            int depth = X509_STORE_CTX_get_error_depth(c);
            if (depth < 0)
                depth = 0;
            if (n->codes.size() <= static_cast<size_t>(depth))
                n->codes.resize(static_cast<size_t>(depth) + 1);
            n->codes[static_cast<size_t>(depth)].push_back(X509_STORE_CTX_get_error(c));
        }
        return 1;
    });
    X509_STORE_CTX_set_app_data(ctx.get(), &notes);
    int verified = X509_verify_cert(ctx.get());
    // Because the callback overrides every error, X509_verify_cert can still report success, so
    // the notes decide. For an expired leaf, codes[0] holds the expiry error, so failed is true
    // and the result is a recoverable failure.
    bool failed = verified != 1;
    for (auto &c : notes.codes)
        if (!c.empty())
            failed = true;

    trust->chain.clear();
    trust->statuses.clear();
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(ctx.get());
    std::vector<X509 *> walked;
    if (chain != nullptr)
        for (int i = 0; i < sk_X509_num(chain); ++i)
            walked.push_back(sk_X509_value(chain, i));
    // When OpenSSL built no chain, the statuses still cover the leaf alone.
    if (walked.empty())
        walked.push_back(leaf);
    bool trusted_by_settings = false;
    time_t now = ::time(nullptr);
    // Position i in the chain is the depth the notes use, so status_codes lines up with the same
    // certificate; index 0 is the leaf.
    for (size_t i = 0; i < walked.size(); ++i) {
        X509 *x = walked[i];
        sec_cert_status st;
        st.index = static_cast<int>(i);
        bool in_input = std::any_of(trust->certs.begin(), trust->certs.end(),
                                    [&](const ref<sec_certificate> &c) { return X509_cmp(c.get()->x509.get(), x) == 0; });
        if (in_input)
            st.status_bits |= SEC_CERT_STATUS_IN_INPUT;
        if (contains(roots, x))
            st.status_bits |= SEC_CERT_STATUS_IN_ANCHORS;
        // A certificate that issued itself is marked as a root.
        if (X509_check_issued(x, x) == X509_V_OK)
            st.status_bits |= SEC_CERT_STATUS_IS_ROOT;
        // X509_cmp_time is negative when the certificate's time lies before now and positive when
        // after; it returns 0 on an unreadable time, which sets neither bit.
        if (X509_cmp_time(X509_get0_notAfter(x), &now) < 0)
            st.status_bits |= SEC_CERT_STATUS_EXPIRED;
        if (X509_cmp_time(X509_get0_notBefore(x), &now) > 0)
            st.status_bits |= SEC_CERT_STATUS_NOT_VALID_YET;
        // Only the trust-settings file sets these bits. With explicit anchors, trusted is empty,
        // so a successful evaluation then gives SEC_TRUST_UNSPECIFIED, never SEC_TRUST_PROCEED.
        if (contains(trusted, x)) {
            st.status_bits |= SEC_CERT_STATUS_TRUST_SETTINGS_ADMIN | SEC_CERT_STATUS_TRUST;
            trusted_by_settings = true;
        }
        if (i < notes.codes.size())
            st.status_codes = notes.codes[i];
        trust->statuses.push_back(std::move(st));
        // The chain entries are new certificate objects, not the caller's inputs, and belong to no
        // keychain.
        trust->chain.emplace_back(certificate_of(x));
    }
    if (failed)
        trust->result = SEC_TRUST_RECOVERABLE_FAILURE;
    else
        trust->result = trusted_by_settings ? SEC_TRUST_PROCEED : SEC_TRUST_UNSPECIFIED;
    trust->evaluated = true;
    *result = trust->result;
    return SEC_OK;
}

// Each chain pointer carries its own reference, which the caller must release. chain and statuses
// match index for index, and any output may be null to skip it.
int trust_get_result(const sec_trust *trust, int *result, std::vector<sec_certificate *> *chain,
                     std::vector<sec_cert_status> *statuses)
{
    if (trust == nullptr || !trust->evaluated)
        return SEC_ERR_PARAM;
    if (result != nullptr)
        *result = trust->result;
    if (chain != nullptr) {
        chain->clear();
        for (auto &c : trust->chain)
            chain->push_back(c.give());
    }
    if (statuses != nullptr)
        *statuses = trust->statuses;
    return SEC_OK;
}

} // namespace hvc::sec
