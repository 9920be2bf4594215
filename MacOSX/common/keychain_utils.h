// The keychain: keychains of the user's search list, their certificates and
// identities, identity references that a VPN profile can store, PKCS#12
// export, signing with an identity's key, and certificate trust.
//
// Identity reference: "KEYCHAIN:IDV:1*%*<common name>/<issuer common name>*%*<keychain path>".
#pragma once

#include "common/parray.h"
#include "platform/security/security.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KEYCHAIN_REF_PREFIX "KEYCHAIN:"
#define KEYCHAIN_REF_VERSION_PREFIX "IDV:"
#define KEYCHAIN_REF_VERSION "1"
#define KEYCHAIN_REF_SEPARATOR "*%*"
#define KEYCHAIN_DEFAULT_NAME "Login.keychain"
#define KEYCHAIN_PATH_MAX 1024
#define KEYCHAIN_ISSUER_MAX 128

// One identity found by keychain_find_identity: NUL-padded texts.
typedef struct keychain_identity_record {
    char name[512];       // common name "/" issuer common name
    char reference[1024]; // identity reference, version 1
    char keychain[1024];  // the keychain's path
} keychain_identity_record_t;

// One certificate found by keychain_find_certificate.
typedef struct keychain_cert_record {
    char name[512];       // common name, UTF-8
    char reference[1024]; // base64 of the persistent keychain reference
    char unused[1024];
} keychain_cert_record_t;

// The identity an identity reference names, with its certificate and
// keychain; each a reference the record owns.
typedef struct my_identity_ref {
    struct sec_certificate *certificate;
    struct sec_identity *identity;
    struct sec_keychain *keychain;
} my_identity_ref_t;

// "error: " + message + line feed on standard error.
void sec_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// New array of new texts (parray_destroy_free); NULL when the list cannot be read.
parray_t *keychain_get_all_keychain_names(void);
// A keychain of the search list whose path contains the name, else the
// keychain at that path. The caller releases it with sec_release().
struct sec_keychain *keychain_open(const char *name);
// No names: the default keychain; one: that keychain; more: a list of every
// one that opens. Released with sec_release().
struct sec_object *keychain_create_array(int count, const char **names);
// The issuer's common name; 0, -2 when it does not fit with its NUL, -1 for
// bad arguments or no issuer common name.
int keychain_get_issuer(const struct sec_certificate *cert, char *buf, int size);

// Both append new records (free() each) to *out, making the array when
// *out is NULL. keychain: a keychain, a list of them, or NULL for the
// search list.
int keychain_find_certificate(struct sec_object *keychain, parray_t **out);
int keychain_find_identity(struct sec_object *keychain, parray_t **out);
// 1 when an identity record's name text equals the given text, or its
// common name does when the text has no "/"; 0 otherwise.
int keychain_identity_exist(struct sec_object *keychain, const char *name);

// Exports the first identity of that name ("CN" or "CN/issuer CN") as
// PKCS#12 under the caller's pass phrase into a new file at the caller's
// path (0600; anything already at the path is left alone and refused). 0,
// also when no identity matches (nothing is written); -1 bad arguments or
// no search; -2 memory; -3 the file could not be made or written; else the
// export's own code.
int keychain_export_identity(struct sec_object *keychain, const char *name, const char *passphrase,
                             const char *path);
// The same identity as base + ".cer" (PEM certificate) and base + ".key"
// (PKCS#8 PEM private key, encrypted with AES-256 under the caller's pass
// phrase), both new files of mode 0600, converted in this process: no file
// besides these two is made, and nothing already at either name is touched.
// 0 (also when no identity matches: nothing written); -1 bad arguments (a
// pass phrase is required); -3 a file could not be made or written (neither
// is left by this call); -4 the conversion failed; else as above.
int keychain_export_identity_openssl(struct sec_object *keychain, const char *name, const char *base,
                                     const char *passphrase);
// Runs the program on a new pseudo-terminal and answers its prompt; 0 when
// it ran and exited with status 0, -4 when it cannot be started, -5 when it
// failed or could not run the program.
int ps_run_passinput_cmd(const char *path, char *const argv[], const char *prompt, const char *answer);

my_identity_ref_t *getMyIdentityRef(const char *reference);
void releaseMyIdentityRef(my_identity_ref_t *ref);

// Signs the data as given (plain RSA, no hashing). *sig is malloc()ed.
int keychain_sign(const struct sec_identity *identity, const unsigned char *data, size_t len, unsigned char **sig,
                  size_t *sig_len);

int FindPolicy(const sec_oid *oid, struct sec_policy **out);
int keychain_check_x509cert(const unsigned char *der, int len, const sec_oid *policy, struct sec_trust **out);
int keychain_check_trust(struct sec_trust *trust, const sec_oid *policy, struct sec_trust **out, const char *host);
struct sec_certificate *keychain_create_cert_from_buf(const unsigned char *bytes, int len, int encoding);
int getTrustStatus(struct sec_trust *trust, int result);

#ifdef __cplusplus
}

static_assert(sizeof(keychain_identity_record_t) == 2560);
static_assert(sizeof(keychain_cert_record_t) == 2560);
#endif
