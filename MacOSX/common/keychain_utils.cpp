/*
 * Wraps the platform security layer (sec::) for keychains and certificates. It finds keychains by
 * path, lists certificates and identities as fixed-size records, resolves an identity reference
 * back to live objects, exports an identity to private files, signs, and judges certificate trust.
 * keychain_find_identity builds references that getMyIdentityRef parses back, and both match
 * identities through split_name and identity_matches. Exports pass through export_pkcs12 and then
 * write_private_file. The two trust checks share trust_decision, which also consults
 * getTrustStatus and re-evaluates a vouched certificate. Platform references are released through
 * holder. ps_run_passinput_cmd runs a program on a pseudo-terminal and answers one prompt.
 */
#include "common/keychain_utils.h"

#include "common/base64.h"
#include "common/owned_child.h"
#include "engine/unique_fd.h"
#include "platform/fs/macos_root.h"

#include "io.h"
#include "login_common.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sec = hvc::sec;

namespace {

// A program that has printed nothing for this long is taken to wait for an
// answer it will never get.
constexpr int kSilenceLimitMs = 30000;

// Owner of one platform reference.
template <class T>
struct holder {
    // The owned reference, released by the destructor unless release() has handed it on.
    T *p = nullptr;
    holder() = default;
    explicit holder(T *adopt) : p(adopt) {}
    holder(const holder &) = delete;
    holder &operator=(const holder &) = delete;
    ~holder() { sec_release(reinterpret_cast<sec_object *>(p)); }
    T *get() const { return p; }
    // Hands the reference to the caller, who must then release it.
    T *release() { return std::exchange(p, nullptr); }
    // Address for a sec:: call to store a new reference into; meant for an empty holder.
    T **out() { return &p; }
};

// The platform's objects derive from sec_object; these forward declarations
// do not say so, hence the casts.
template <class T>
sec_object *object(T *p)
{
    return reinterpret_cast<sec_object *>(p);
}

struct name_parts {
    std::string common_name;
    std::optional<std::string> issuer;
};

// Splits at the first '/', so "a/b/c" gives common name "a" and issuer "b/c". Without a '/' there
// is no issuer and any issuer matches.
name_parts split_name(std::string_view name)
{
    auto slash = name.find('/');
    if (slash == std::string_view::npos)
        return {std::string(name), std::nullopt};
    return {std::string(name.substr(0, slash)), std::string(name.substr(slash + 1))};
}

std::string issuer_of(const sec_certificate *cert)
{
    char buf[KEYCHAIN_ISSUER_MAX];
    // An empty text when the issuer is missing or does not fit in KEYCHAIN_ISSUER_MAX.
    return keychain_get_issuer(cert, buf, sizeof buf) == 0 ? std::string(buf) : std::string();
}

bool identity_matches(const sec_identity *id, const name_parts &want, holder<sec_certificate> &cert)
{
    // The certificate is left in the caller's holder even when the names do not match, so the
    // holder releases it either way.
    if (sec::identity_copy_certificate(id, cert.out()) != SEC_OK)
        return false;
    auto cn = sec::certificate_common_name(cert.get());
    if (!cn || *cn != want.common_name)
        return false;
    return !want.issuer || issuer_of(cert.get()) == *want.issuer;
}

void copy_text(char *field, size_t width, std::string_view text)
{
    // Cuts to width - 1 bytes and always terminates, so width must be at least 1. For example, a
    // 10-character text in a width of 8 keeps 7 characters.
    size_t n = std::min(text.size(), width - 1);
    std::memcpy(field, text.data(), n);
    field[n] = 0;
}

// Removes the file at the path only while it is still the one this process
// made (fd): in a folder others can write, the name may meanwhile stand for
// someone else's file.
void remove_own_file(const std::string &path, int fd)
{
    struct stat made {}, now {};
    // Compares device and inode of the open descriptor with what the name leads to now, without
    // following a link. Only when they agree is the name unlinked.
    if (::fstat(fd, &made) == 0 && ::lstat(path.c_str(), &now) == 0 && made.st_dev == now.st_dev &&
        made.st_ino == now.st_ino)
        ::unlink(path.c_str());
}

// Makes the file the caller named, new, readable by its owner only, and
// writes it whole; its descriptor, or none. Whatever is at that name already
// (a file, a link, a FIFO, someone else's or not) is left as it is and
// refused: a file that another user made in a shared folder would stay
// theirs to read and to swap. A file that could not be written whole is
// removed.
hvc::unique_fd write_private_file(const std::string &path, std::string_view data)
{
    // O_EXCL with O_NOFOLLOW makes open fail on any existing entry, a link included, so only a
    // file made by this call is written.
    hvc::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return fd;
    // Mode set again on the descriptor because the umask applies to open's mode. fsync makes
    // success mean the data reached the file.
    if (::fchmod(fd.get(), 0600) == 0 && writen(fd.get(), data.data(), data.size()) == 0 && ::fsync(fd.get()) == 0)
        return fd;
    remove_own_file(path, fd.get());
    return hvc::unique_fd();
}

// The first identity of that name in PKCS#12 form, protected by the pass
// phrase: 0 with `p12` filled, 1 when there is none (nothing to write), or
// a failure code (-1 the search cannot start, -2 memory, the export's own).
int export_pkcs12(sec_object *keychain, const char *name, const char *passphrase, std::string &p12)
{
    // The identity is chosen by common name, and by issuer when the name has a "/issuer" part.
    name_parts want = split_name(name);
    holder<sec_search> search;
    if (sec::search_identities(keychain, search.out()) != SEC_OK)
        return -1;
    for (;;) {
        holder<sec_identity> id;
        // Any failure to get the next identity ends the search as "none found".
        if (sec::search_next_identity(search.get(), id.out()) != SEC_OK)
            return 1;
        holder<sec_certificate> cert;
        if (!identity_matches(id.get(), want, cert))
            continue;
        int status = sec::identity_export_pkcs12(id.get(), passphrase, p12);
        if (status == SEC_ERR_MEMORY)
            return -2;
        if (status != SEC_OK) {
            // The platform status is printed and returned as the function's result.
            std::printf("SecKeychainItemExport error %lu\n", static_cast<unsigned long>(status));
            return status;
        }
        return 0;
    }
}

struct bio_free {
    void operator()(BIO *b) const { BIO_free(b); }
};

std::string bio_text(BIO *b)
{
    char *data = nullptr;
    // The memory BIO's contents, copied out; an empty or failed BIO gives an empty text.
    long n = BIO_get_mem_data(b, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// A pass phrase for the PKCS#12 that carries the identity from the keychain
// into this process; it never leaves memory.
std::string transfer_passphrase()
{
    // 24 random bytes become 48 lowercase hex characters. A generator failure gives an empty text,
    // which the caller reports as -4.
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : raw) {
        text.push_back(digits[c >> 4]);
        text.push_back(digits[c & 15]);
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return text;
}

// The certificate (PEM) and the private key (PKCS#8 PEM, encrypted with
// AES-256 under the pass phrase) of a PKCS#12; false when it does not parse.
bool pem_parts(const std::string &p12_der, const std::string &transfer, const char *passphrase, std::string &cert_pem,
               std::string &key_pem)
{
    const auto *p = reinterpret_cast<const unsigned char *>(p12_der.data());
    // d2i advances p, so the original buffer in p12_der is left untouched.
    std::unique_ptr<PKCS12, hvc::tls::pkcs12_deleter> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(p12_der.size())));
    EVP_PKEY *raw_key = nullptr;
    X509 *raw_cert = nullptr;
    if (!p12 || PKCS12_parse(p12.get(), transfer.c_str(), &raw_key, &raw_cert, nullptr) != 1)
        return false;
    std::unique_ptr<EVP_PKEY, hvc::tls::pkey_deleter> key(raw_key);
    std::unique_ptr<X509, hvc::tls::x509_deleter> cert(raw_cert);
    std::unique_ptr<BIO, bio_free> cert_out(BIO_new(BIO_s_mem()));
    // The key's PEM goes to a secure-memory BIO, unlike the certificate's.
    std::unique_ptr<BIO, bio_free> key_out(BIO_new(BIO_s_secmem()));
    // The key is written encrypted under the caller's pass phrase, not the transfer one, so it
    // never lands on disk unprotected.
    if (!key || !cert || !cert_out || !key_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
        PEM_write_bio_PKCS8PrivateKey(key_out.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                      const_cast<char *>(passphrase)) != 1)
        return false;
    cert_pem = bio_text(cert_out.get());
    key_pem = bio_text(key_out.get());
    return true;
}

// Trust settings vouch for a certificate as an anchor, that is for its
// issuer, never for its name or its dates: the certificate they mark is
// evaluated again as its own anchor under the same policy (the gateway's
// name included), and holds only when that passes.
bool vouched_certificate_holds(const sec_trust *trust, sec_policy *policy)
{
    std::vector<sec_certificate *> chain;
    if (sec::trust_get_result(trust, nullptr, &chain, nullptr) != SEC_OK)
        return false;
    if (chain.empty())
        return false;
    // Only the first certificate of the chain is kept, and this function owns the rest, so they
    // are released here.
    holder<sec_certificate> first(chain.front());
    for (size_t i = 1; i < chain.size(); ++i)
        sec_release(object(chain[i]));
    sec_certificate *vouched = first.get();
    holder<sec_trust> again;
    int result = SEC_TRUST_INVALID;
    // One-certificate trust whose only anchor is that certificate, so what still has to pass is
    // the policy itself: the name and the dates.
    const bool holds = sec::trust_create({vouched}, policy, again.out()) == SEC_OK &&
                       sec::trust_set_anchor_certificates(again.get(), {vouched}) == SEC_OK &&
                       sec::trust_evaluate(again.get(), &result) == SEC_OK &&
                       (result == SEC_TRUST_PROCEED || result == SEC_TRUST_UNSPECIFIED);
    if (!holds)
        std::fprintf(stderr, "Cert is trusted by the trust settings but not for this name or at this date.\n");
    return holds;
}

// 0 when an evaluation's result counts as trusted (see the module's trust
// decision), -1 otherwise; failures are diagnosed on standard error.
int trust_decision(sec_trust *trust, sec_policy *policy, int result)
{
    // Proceed and unspecified are accepted outright. Only other results go on to the
    // trust-settings check.
    if (result == SEC_TRUST_PROCEED || result == SEC_TRUST_UNSPECIFIED)
        return 0;
    // getTrustStatus returns 0 only when the first status carries the trust-settings bit; anything
    // else is refused here.
    if (getTrustStatus(trust, result) != 0)
        return -1;
    return vouched_certificate_holds(trust, policy) ? 0 : -1;
}

} // namespace

extern "C" {

void sec_error(const char *fmt, ...)
{
    // Every message goes to standard error as "error: ", the formatted text and a newline.
    std::fputs("error: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

parray_t *keychain_get_all_keychain_names(void)
{
    std::vector<sec_keychain *> list;
    // The search list's references are owned here and each is released in the loop below.
    if (sec::keychain_copy_search_list(list) != SEC_OK)
        return nullptr;
    parray_t *names = parray_create(0);
    for (auto *kc : list) {
        std::string path;
        if (names != nullptr && sec::keychain_get_path(kc, path) == SEC_OK) {
            // A path longer than KEYCHAIN_PATH_MAX is cut to that length before it is copied.
            if (path.size() > KEYCHAIN_PATH_MAX)
                path.resize(KEYCHAIN_PATH_MAX);
            // An entry that cannot be copied or added is dropped. A failed parray_create returns
            // null, yet the references are still released.
            if (char *copy = strdup(path.c_str()); copy == nullptr || parray_add(names, copy) != 0)
                std::free(copy);
        }
        sec_release(object(kc));
    }
    return names;
}

sec_keychain *keychain_open(const char *name)
{
    if (name == nullptr)
        return nullptr;
    // A name not starting with '/' is first looked for as a substring of each search-list path.
    // The first match is kept and every other reference is released.
    if (name[0] != '/') {
        std::vector<sec_keychain *> list;
        if (int status = sec::keychain_copy_search_list(list); status != SEC_OK) {
            sec_error("SecKeychainCopyDomainSearchList %s: %d", name, status);
            return nullptr;
        }
        sec_keychain *found = nullptr;
        int failed = SEC_OK;
        for (auto *kc : list) {
            std::string path;
            if (found == nullptr && failed == SEC_OK) {
                if (int status = sec::keychain_get_path(kc, path); status != SEC_OK)
                    failed = status;
                else if (path.find(name) != std::string::npos)
                    found = kc;
            }
            // The matched keychain is the only reference not released, since it is returned to the
            // caller.
            if (kc != found)
                sec_release(object(kc));
        }
        if (failed != SEC_OK) {
            sec_release(object(found));
            sec_error("SecKeychainGetPath %s: %d", name, failed);
            return nullptr;
        }
        if (found != nullptr)
            return found;
    }
    // A path that starts with '/', or a name that matched nothing in the search list, is opened
    // directly.
    sec_keychain *kc = nullptr;
    if (int status = sec::keychain_open(name, &kc); status != SEC_OK) {
        sec_error("SecKeychainOpen %s: %d", name, status);
        return nullptr;
    }
    return kc;
}

sec_object *keychain_create_array(int count, const char **names)
{
    // No names opens the default keychain, and one name opens just that one, so no list object is
    // made.
    if (count <= 0 || names == nullptr)
        return object(keychain_open(KEYCHAIN_DEFAULT_NAME));
    if (count == 1)
        return object(keychain_open(names[0]));
    std::vector<sec_keychain *> opened;
    // Names that fail to open are skipped, so the list may hold fewer keychains than count, or
    // none.
    for (int i = 0; i < count; ++i)
        if (sec_keychain *kc = keychain_open(names[i]))
            opened.push_back(kc);
    sec_keychain_list *list = sec::keychain_list_create(opened);
    // This function's references are released once the list has been made from them.
    for (auto *kc : opened)
        sec_release(object(kc));
    return object(list);
}

int keychain_get_issuer(const sec_certificate *cert, char *buf, int size)
{
    if (cert == nullptr || buf == nullptr || size <= 0)
        return -1;
    // The buffer is cleared first, so it holds an empty text on any failure after this point.
    std::memset(buf, 0, static_cast<size_t>(size));
    auto issuer = sec::certificate_issuer_common_name(cert);
    if (!issuer)
        return -1;
    // -2 when the issuer and its terminator do not fit. With size 64, a 63-character issuer fits
    // and a 64-character one does not.
    if (issuer->size() >= static_cast<size_t>(size))
        return -2;
    std::memcpy(buf, issuer->data(), issuer->size());
    return 0;
}

int keychain_find_certificate(sec_object *keychain, parray_t **out)
{
    if (out == nullptr)
        return -1;
    holder<sec_search> search;
    if (int status = sec::search_certificates(keychain, search.out()); status != SEC_OK)
        return status;
    // A caller's existing array is appended to, and a new one is made only when *out is null.
    // Records already added stay there on failure.
    if (*out == nullptr && (*out = parray_create(0)) == nullptr)
        return -2;
    for (;;) {
        holder<sec_certificate> cert;
        int status = sec::search_next_certificate(search.get(), cert.out());
        // Running out of items is the normal end and returns 0; any other status is returned as it
        // is.
        if (status == SEC_ERR_ITEM_NOT_FOUND)
            return 0;
        if (status != SEC_OK)
            return status;
        auto cn = sec::certificate_common_name(cert.get());
        std::vector<uint8_t> reference;
        // Certificates without a common name or a persistent reference are skipped.
        if (!cn || sec::item_persistent_reference(cert.get(), reference) != SEC_OK)
            continue;
        // Room for the base64 text and its terminator. A 20-byte reference gives (22 / 3) * 4 + 1
        // = 29 bytes.
        std::string encoded(static_cast<size_t>(reference.size() + 2) / 3 * 4 + 1, '\0');
        Base64Enc(encoded.data(), reference.data(), static_cast<int>(reference.size()));
        auto *record = static_cast<keychain_cert_record_t *>(std::calloc(1, sizeof(keychain_cert_record_t)));
        if (record == nullptr)
            return -2;
        copy_text(record->name, sizeof record->name, *cn);
        copy_text(record->reference, sizeof record->reference, encoded.c_str());
        if (parray_add(*out, record) != 0) {
            std::free(record);
            return -2;
        }
    }
}

int keychain_find_identity(sec_object *keychain, parray_t **out)
{
    if (out == nullptr)
        return -1;
    holder<sec_search> search;
    if (sec::search_identities(keychain, search.out()) != SEC_OK)
        return -1;
    if (*out == nullptr && (*out = parray_create(0)) == nullptr)
        return -2;
    for (;;) {
        holder<sec_identity> id;
        // Any failure to get the next identity ends the listing with 0, as in export_pkcs12.
        if (sec::search_next_identity(search.get(), id.out()) != SEC_OK)
            return 0;
        holder<sec_certificate> cert;
        if (sec::identity_copy_certificate(id.get(), cert.out()) != SEC_OK ||
            sec::certificate_data(cert.get()).empty())
            continue;
        auto cn = sec::certificate_common_name(cert.get());
        if (!cn)
            continue;
        std::string path;
        holder<sec_keychain> kc;
        // The keychain path stays empty when the item's keychain is unknown. The reference then
        // ends in an empty path.
        if (sec::item_copy_keychain(cert.get(), kc.out()) == SEC_OK)
            sec::keychain_get_path(kc.get(), path);
        // A missing issuer gives "cn/", which split_name later reads as an empty issuer that must
        // match exactly.
        std::string name = *cn + "/" + issuer_of(cert.get());
        // The reference is PREFIX VERSION_PREFIX VERSION SEP name SEP path, the layout
        // getMyIdentityRef takes apart again.
        std::string reference = std::string(KEYCHAIN_REF_PREFIX KEYCHAIN_REF_VERSION_PREFIX KEYCHAIN_REF_VERSION
                                                KEYCHAIN_REF_SEPARATOR) +
                                name + KEYCHAIN_REF_SEPARATOR + path;
        auto *record = static_cast<keychain_identity_record_t *>(std::calloc(1, sizeof(keychain_identity_record_t)));
        if (record == nullptr)
            return -2;
        copy_text(record->name, sizeof record->name, name);
        copy_text(record->reference, sizeof record->reference, reference);
        copy_text(record->keychain, sizeof record->keychain, path);
        if (parray_add(*out, record) != 0) {
            std::free(record);
            return -2;
        }
    }
}

int keychain_identity_exist(sec_object *keychain, const char *name)
{
    if (name == nullptr)
        return 0;
    parray_t *records = nullptr;
    // Its result is not checked, so only the records it managed to collect are searched.
    keychain_find_identity(keychain, &records);
    // A name without '/' is compared to the common-name part only. "cn/issuer" must match the
    // whole record name.
    bool by_common_name = std::strchr(name, '/') == nullptr;
    int found = 0;
    for (int i = 0; i < parray_count(records) && !found; ++i) {
        auto *r = static_cast<const keychain_identity_record_t *>(parray_at(records, i));
        std::string_view text(r->name, strnlen(r->name, sizeof r->name));
        if (by_common_name)
            text = text.substr(0, text.find('/'));
        found = text == name ? 1 : 0;
    }
    if (records != nullptr)
        parray_destroy_free(records);
    return found;
}

int keychain_export_identity(sec_object *keychain, const char *name, const char *passphrase, const char *path)
{
    if (name == nullptr || path == nullptr)
        return -1;
    std::string p12;
    int rc = export_pkcs12(keychain, name, passphrase, p12);
    if (rc != 0)
        return rc == 1 ? 0 : rc;  // no identity of that name: nothing written
    return write_private_file(path, p12) ? 0 : -3;
}

int keychain_export_identity_openssl(sec_object *keychain, const char *name, const char *base, const char *passphrase)
{
    if (name == nullptr || base == nullptr || passphrase == nullptr || *passphrase == '\0')
        return -1;
    // The PKCS#12 is exported under a random pass phrase of its own and only parsed in memory. The
    // caller's pass phrase protects just the key file.
    const std::string transfer = transfer_passphrase();
    if (transfer.empty())
        return -4;
    std::string p12;
    int rc = export_pkcs12(keychain, name, transfer.c_str(), p12);
    if (rc != 0)
        return rc == 1 ? 0 : rc;
    std::string cert_pem, key_pem;
    const bool converted = pem_parts(p12, transfer, passphrase, cert_pem, key_pem);
    // The DER export holds the key, so it is wiped before the PEM texts are written.
    OPENSSL_cleanse(p12.data(), p12.size());
    if (!converted)
        return -4;
    const std::string cer = std::string(base) + ".cer";
    const std::string key = std::string(base) + ".key";
    hvc::unique_fd cer_fd = write_private_file(cer, cert_pem);
    if (!cer_fd)
        return -3;
    // The key file goes second, so a failure here removes only the certificate file this call
    // made.
    const bool key_written = static_cast<bool>(write_private_file(key, key_pem));
    OPENSSL_cleanse(key_pem.data(), key_pem.size());
    if (!key_written) {
        remove_own_file(cer, cer_fd.get());  // half an export is no export
        return -3;
    }
    return 0;
}

int ps_run_passinput_cmd(const char *path, char *const argv[], const char *prompt, const char *answer)
{
    if (path == nullptr || argv == nullptr)
        return -4;
    int master = -1;
    // The child runs the program with the pseudo-terminal as its controlling terminal. master is
    // the parent's end.
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        return -4;
    if (pid == 0) {
        ::execv(path, argv);
        ::_exit(127);
    }
    // Held by its pidfd from here on: signalled and reaped only through it.
    const hvc::unique_fd pidfd = hvc::pidfd_of_child(pid);
    if (!pidfd) {
        ::kill(pid, SIGKILL);
        // Without a pidfd the child is killed and reaped directly, and the wait is retried on
        // EINTR.
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(master);
        return -4;
    }
    size_t prompt_len = prompt != nullptr ? std::strlen(prompt) : 0;
    char piece[64];
    bool silent_too_long = false;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Each wait allows kSilenceLimitMs without output. A timeout ends the loop and the child
        // is terminated below.
        int ready = ::poll(&p, 1, kSilenceLimitMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            silent_too_long = true;
            break;
        }
        if (ready < 0)
            break;
        ssize_t n = ::read(master, piece, sizeof piece);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;  // the end of its output
        // The prompt counts only when a single read returns exactly its bytes and nothing else.
        // Once the answer is sent, no more output is read.
        if (prompt != nullptr && static_cast<size_t>(n) == prompt_len && std::memcmp(piece, prompt, prompt_len) == 0) {
            // A null answer still sends a bare newline.
            std::string reply = std::string(answer != nullptr ? answer : "") + "\n";
            writen(master, reply.data(), reply.size());
            break;
        }
    }
    if (silent_too_long)
        hvc::signal_child(pidfd, SIGTERM);
    int status = 0;
    // The child is always waited for through its pidfd, also after SIGTERM, so it never lingers as
    // a zombie.
    const int waited = hvc::wait_child(pidfd, &status);
    ::close(master);
    // A program that did not run, or ended in failure, did not do its work.
    if (waited != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -5;
    return 0;
}

my_identity_ref_t *getMyIdentityRef(const char *reference)
{
    if (reference == nullptr || *reference == 0)
        return nullptr;
    std::string_view rest(reference);
    // Each part of the reference is optional. A missing prefix is tolerated, and a missing path
    // falls back to the default keychain.
    if (rest.starts_with(KEYCHAIN_REF_PREFIX))
        rest.remove_prefix(std::strlen(KEYCHAIN_REF_PREFIX));
    constexpr std::string_view sep = KEYCHAIN_REF_SEPARATOR;
    if (rest.starts_with(KEYCHAIN_REF_VERSION_PREFIX)) {
        // With a version prefix present, everything up to the first separator is skipped, so rest
        // becomes "name SEP path".
        auto at = rest.find(sep);
        if (at == std::string_view::npos)
            return nullptr;
        rest.remove_prefix(at + sep.size());
    }
    std::string path = KEYCHAIN_DEFAULT_NAME;
    // Only the first separator after the name splits off the path.
    if (auto at = rest.find(sep); at != std::string_view::npos) {
        path = std::string(rest.substr(at + sep.size()));
        rest = rest.substr(0, at);
    }
    name_parts want = split_name(rest);
    holder<sec_keychain> kc(keychain_open(path.c_str()));
    if (!kc.get())
        return nullptr;
    holder<sec_search> search;
    if (sec::search_identities(object(kc.get()), search.out()) != SEC_OK)
        return nullptr;
    for (;;) {
        holder<sec_identity> id;
        if (sec::search_next_identity(search.get(), id.out()) != SEC_OK)
            return nullptr;
        holder<sec_certificate> cert;
        if (!identity_matches(id.get(), want, cert))
            continue;
        auto *ref = static_cast<my_identity_ref_t *>(std::calloc(1, sizeof(my_identity_ref_t)));
        if (ref == nullptr)
            return nullptr;
        // Ownership of all three references passes into the record, which releaseMyIdentityRef
        // frees.
        ref->certificate = cert.release();
        ref->identity = id.release();
        ref->keychain = kc.release();
        return ref;
    }
}

void releaseMyIdentityRef(my_identity_ref_t *ref)
{
    if (ref == nullptr)
        return;
    sec_release(object(ref->certificate));
    sec_release(object(ref->identity));
    sec_release(object(ref->keychain));
    std::free(ref);
}

int keychain_sign(const sec_identity *identity, const unsigned char *data, size_t len, unsigned char **sig,
                  size_t *sig_len)
{
    if (identity == nullptr || data == nullptr || sig == nullptr || sig_len == nullptr)
        return -1;
    holder<sec_key> key;
    if (sec::identity_copy_private_key(identity, key.out()) != SEC_OK)
        return -1;
    std::vector<uint8_t> signature;
    if (sec::key_sign(key.get(), SEC_ALG_RSA, data, len, signature) != SEC_OK)
        return -1;
    // The signature is copied into malloc'd memory, which the caller must free.
    auto *out = static_cast<unsigned char *>(std::malloc(signature.size()));
    if (out == nullptr)
        return -1;
    std::memcpy(out, signature.data(), signature.size());
    *sig = out;
    *sig_len = signature.size();
    return 0;
}

int FindPolicy(const sec_oid *oid, sec_policy **out)
{
    if (oid == nullptr || out == nullptr)
        return -1;
    // Any platform failure is reduced to -1.
    return sec::policy_find(*oid, out) == SEC_OK ? 0 : -1;
}

int keychain_check_x509cert(const unsigned char *der, int len, const sec_oid *policy, sec_trust **out)
{
    holder<sec_certificate> cert(keychain_create_cert_from_buf(der, len, SEC_CERT_ENCODING_DER));
    if (!cert.get())
        return -1;
    holder<sec_policy> pol;
    if (FindPolicy(policy, pol.out()) != 0)
        return -1;
    holder<sec_trust> trust;
    if (sec::trust_create({cert.get()}, pol.get(), trust.out()) != SEC_OK)
        return -1;
    int result = SEC_TRUST_INVALID;
    int rc;
    if (int status = sec::trust_evaluate(trust.get(), &result); status != SEC_OK) {
        std::fprintf(stderr, "error %d.\n", status);
        rc = -1;
    } else {
        rc = trust_decision(trust.get(), pol.get(), result);
    }
    // The evaluated trust goes to the caller whatever rc is, and the caller must release it.
    if (out != nullptr)
        *out = trust.release();
    return rc;
}

int keychain_check_trust(sec_trust *trust, const sec_oid *policy, sec_trust **out, const char *host)
{
    if (trust == nullptr)
        return -1;
    holder<sec_policy> pol;
    if (FindPolicy(policy, pol.out()) != 0)
        return -1;
    if (host != nullptr) {
        // A host name makes the policy check the server's name. Without one the policy is used as
        // found.
        sec_ssl_options options{1, static_cast<uint32_t>(std::strlen(host)), host, 0};
        if (sec::policy_set_value(pol.get(), &options) != SEC_OK)
            return -1;
    }
    if (sec::trust_set_policies(trust, pol.get()) != SEC_OK)
        return -1;
    int result = SEC_TRUST_INVALID;
    int rc;
    if (int status = sec::trust_evaluate(trust, &result); status != SEC_OK) {
        std::printf("error %d\n", status);
        rc = -1;
    } else {
        rc = trust_decision(trust, pol.get(), result);
    }
    if (out != nullptr) {
        // The caller's trust is retained, so *out is a reference of its own; the caller's original
        // reference is unchanged.
        sec_retain(object(trust));
        *out = trust;
    }
    return rc;
}

sec_certificate *keychain_create_cert_from_buf(const unsigned char *bytes, int len, int encoding)
{
    // Empty or missing input gives null without calling the platform.
    if (bytes == nullptr || len < 1)
        return nullptr;
    return sec::certificate_create(bytes, static_cast<size_t>(len), encoding);
}

int getTrustStatus(sec_trust *trust, int result)
{
    static const char *const names[] = {
        "kSecTrustResultInvalid",     "kSecTrustResultProceed",
        "kSecTrustResultConfirm",     "kSecTrustResultDeny",
        "kSecTrustResultUnspecified", "kSecTrustResultRecoverableTrustFailure",
        "kSecTrustResultFatalTrustFailure", "kSecTrustResultOtherError",
    };
    std::fprintf(stderr, "Error evaluating certificate.%d\n", result);
    // Results 0..7 are printed by name, and anything else by number.
    if (result >= 0 && result <= 7)
        std::fprintf(stderr, "eval result = %s.\n", names[result]);
    else
        std::fprintf(stderr, "eval result unknown: value = %d.\n", result);
    std::vector<sec_certificate *> chain;
    std::vector<sec_cert_status> statuses;
    if (trust == nullptr || sec::trust_get_result(trust, nullptr, &chain, &statuses) != SEC_OK)
        return -1;
    // Only the statuses are needed here, so the chain's references are released at once.
    for (auto *c : chain)
        sec_release(object(c));
    std::fprintf(stderr, "Cert count = %lu.\n", static_cast<unsigned long>(chain.size()));
    if (statuses.empty())
        return -1;
    const sec_cert_status &first = statuses.front();
    std::fprintf(stderr, "Cert status bits = 0x%x.\n", first.status_bits);
    std::fprintf(stderr, "Cert status NumStatusCodes = 0x%x.\n", static_cast<unsigned>(first.status_codes.size()));
    for (int32_t code : first.status_codes)
        std::fprintf(stderr, "Cert status code i = 0x%x  %d.\n", static_cast<unsigned>(code), code);
    std::fprintf(stderr, "Cert status Index = %d.\n", first.index);
    // Only the first certificate's status decides: 0 when its trust-settings bit is set.
    return (first.status_bits & SEC_CERT_STATUS_TRUST) ? 0 : -1;
}

} // extern "C"
