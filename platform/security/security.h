// Keychains, identities and certificate trust for the macOS modules, on
// files and OpenSSL.
//
// A keychain is a PEM file of certificates and private keys; a certificate
// with a private key of the same key pair in the same file is an identity.
// The user's keychains live in /Users/<user>/Library/Keychains (through
// macos_path); its file "search-list" names the keychains of the user's
// search list, one path per line. A keychain name without a leading "/" is
// taken in that folder.
//
// Trust: the anchors are the certificates of
// /System/Library/Keychains/SystemRootCertificates.keychain (or those a trust
// object is given); certificates in /Library/Keychains/TrustSettings.pem are
// trusted by the administrator's trust settings, which mark them with
// SEC_CERT_STATUS_TRUST. That mark, like the platform's, says only that the
// certificate is trusted as an anchor: its name and dates are checked all
// the same, and their failures stay in its status.
//
// Objects are reference counted: every call that makes or copies one hands
// the caller a reference, which sec_release() gives back.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#include <optional>
#include <string>
#include <vector>
#endif

struct sec_object;
struct sec_keychain;
struct sec_keychain_list;
struct sec_certificate;
struct sec_identity;
struct sec_key;
struct sec_policy;
struct sec_trust;
struct sec_search;

// Status codes of the calls (0 is success).
#define SEC_OK 0
#define SEC_ERR_PARAM (-50)
#define SEC_ERR_MEMORY (-108)
#define SEC_ERR_IO (-36)
#define SEC_ERR_NO_SUCH_KEYCHAIN (-25294)
#define SEC_ERR_NO_DEFAULT_KEYCHAIN (-25307)
#define SEC_ERR_ITEM_NOT_FOUND (-25300)
#define SEC_ERR_PASSPHRASE_REQUIRED (-25260)
#define SEC_ERR_DECODE (-26275)
#define SEC_ERR_UNSUPPORTED (-4)
#define SEC_ERR_POLICY_NOT_FOUND (-25241)

// Certificate encodings.
#define SEC_CERT_ENCODING_BER 2
#define SEC_CERT_ENCODING_DER 3

// Signature algorithm: RSA over the data as given, PKCS#1 v1.5 padding.
#define SEC_ALG_RSA 42

// Evaluation results.
#define SEC_TRUST_INVALID 0
#define SEC_TRUST_PROCEED 1
#define SEC_TRUST_CONFIRM 2
#define SEC_TRUST_DENY 3
#define SEC_TRUST_UNSPECIFIED 4
#define SEC_TRUST_RECOVERABLE_FAILURE 5
#define SEC_TRUST_FATAL_FAILURE 6
#define SEC_TRUST_OTHER_ERROR 7

// Status bits of a certificate of an evaluated chain.
#define SEC_CERT_STATUS_EXPIRED 0x1
#define SEC_CERT_STATUS_NOT_VALID_YET 0x2
#define SEC_CERT_STATUS_IN_INPUT 0x4
#define SEC_CERT_STATUS_IN_ANCHORS 0x8
#define SEC_CERT_STATUS_IS_ROOT 0x10
#define SEC_CERT_STATUS_TRUST_SETTINGS_ADMIN 0x80
#define SEC_CERT_STATUS_TRUST 0x200

// An object identifier: length and DER content bytes.
typedef struct sec_oid {
    uint32_t length;
    const uint8_t *data;
} sec_oid;

// Policy identifiers: X.509 basic and SSL.
extern const sec_oid CSSMOID_APPLE_X509_BASIC;
extern const sec_oid CSSMOID_APPLE_TP_SSL;

// The value of an SSL policy: the server name the peer must carry.
typedef struct sec_ssl_options {
    uint32_t version;  // 1
    uint32_t server_name_len;
    const char *server_name;
    uint32_t flags;
} sec_ssl_options;

#ifdef __cplusplus
extern "C" {
#endif

void sec_retain(struct sec_object *obj);
void sec_release(struct sec_object *obj);

#ifdef __cplusplus
}

// What the evaluation found about one certificate of the chain.
struct sec_cert_status {
    uint32_t status_bits = 0;
    std::vector<int32_t> status_codes;
    int index = 0;
};

namespace hvc::sec {

std::string keychain_folder();

int keychain_copy_search_list(std::vector<sec_keychain *> &out);
int keychain_get_path(const sec_keychain *kc, std::string &path);
int keychain_open(const char *path, sec_keychain **out);
sec_keychain_list *keychain_list_create(const std::vector<sec_keychain *> &items);

// Searches the keychain, the keychains of a list, or (null scope) the
// search list; next() gives 0 and a new reference, or SEC_ERR_ITEM_NOT_FOUND
// at the end.
int search_certificates(sec_object *scope, sec_search **out);
int search_identities(sec_object *scope, sec_search **out);
int search_next_certificate(sec_search *s, sec_certificate **out);
int search_next_identity(sec_search *s, sec_identity **out);

int item_persistent_reference(const sec_certificate *cert, std::vector<uint8_t> &out);
int item_copy_keychain(const sec_certificate *cert, sec_keychain **out);

sec_certificate *certificate_create(const uint8_t *data, size_t len, int encoding);
const std::vector<uint8_t> &certificate_data(const sec_certificate *cert);
std::optional<std::string> certificate_common_name(const sec_certificate *cert);
std::optional<std::string> certificate_issuer_common_name(const sec_certificate *cert);

int identity_copy_certificate(const sec_identity *id, sec_certificate **out);
int identity_copy_private_key(const sec_identity *id, sec_key **out);
// PKCS#12 of the identity under the pass phrase (null: the user would be
// asked, which this platform cannot, SEC_ERR_PASSPHRASE_REQUIRED).
int identity_export_pkcs12(const sec_identity *id, const char *passphrase, std::string &out);
int key_sign(const sec_key *key, int algorithm, const uint8_t *data, size_t len, std::vector<uint8_t> &sig);

int policy_find(const sec_oid &oid, sec_policy **out);
int policy_set_value(sec_policy *policy, const sec_ssl_options *options);

int trust_create(const std::vector<sec_certificate *> &certs, sec_policy *policy, sec_trust **out);
int trust_set_policies(sec_trust *trust, sec_policy *policy);
// The only certificates an evaluation may end at, instead of the system's
// anchors and the trust settings (SecTrustSetAnchorCertificates).
int trust_set_anchor_certificates(sec_trust *trust, const std::vector<sec_certificate *> &anchors);
int trust_evaluate(sec_trust *trust, int *result);
// The last evaluation: result, the chain (new references) and its statuses.
int trust_get_result(const sec_trust *trust, int *result, std::vector<sec_certificate *> *chain,
                     std::vector<sec_cert_status> *statuses);

} // namespace hvc::sec
#endif
