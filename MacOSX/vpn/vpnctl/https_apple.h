// The login's HTTPS client over the system's HTTP stream: one GET or POST per
// call with the session cookie, an optional HTTPS proxy, an optional client
// identity from the keychain and the call's own check of the gateway's
// certificate, which may ask the user.
#pragma once

#include "common/parray.h"
#include "vpn/vpnctl/sslvpn_login.h"

#ifdef __cplusplus
extern "C" {
#endif

#define APPLE_HTTPS_USER_AGENT "Mozilla/5.0 SV1 [SV{v=01.01;}]"

// Results of httpGetUrl.
enum {
    HTTPS_APPLE_OK = 0,
    HTTPS_APPLE_ERR_MEMORY = -1,
    HTTPS_APPLE_ERR_CERT_REFUSED = -3,
    HTTPS_APPLE_ERR_NO_HEADER = -4,
    HTTPS_APPLE_ERR_NO_FIELDS = -5,
    HTTPS_APPLE_ERR_READ = -6,
    HTTPS_APPLE_ERR_OPEN = -7,
    HTTPS_APPLE_ERR_NO_STATUS = -9,
    HTTPS_APPLE_ERR_TLS_VERSION = -11,
    HTTPS_APPLE_ERR_PROBE = -12,
};

// One request. certs: identities from getSSLCerts, or null. cert_check_mode
// (0 no check, 1 check and ask, 2 check and refuse) is updated: 0 once the
// certificate is trusted or accepted, 2 when the user refused it. On 0,
// *answer is a new text (status line, header lines, blank line, body) that
// the caller frees.
int httpGetUrl(const char *method, parray_t *certs, int *cert_check_mode, const char *cookie, const char *host,
               int port, const char *path, const char *proxy_host, int proxy_port, const char *proxy_user,
               const char *proxy_pass, const char *body, int body_len, char **answer);

// host_record: a record whose first field is the gateway host (the login
// passes its login record). The answer is copied into buf, cut to size - 1
// and NUL-terminated; the result is the answer's full length, or
// httpGetUrl's code; -1 for a null record or path, or (GET -1, POST -2) a
// client identity that the keychain does not hold.
int apple_https_get_url(sslvpn_login_conf_t *conf, const char *path, const void *host_record, const char *port,
                        const char *cookie, char *buf, int size);
int apple_https_post_url(sslvpn_login_conf_t *conf, const char *path, const void *host_record, const char *port,
                         const char *cookie, const char *body, int body_len, char *buf, int size);

// A new list with the identity the reference names (empty when the keychain
// holds none); null for a null or empty reference. Freed with releaseSSLCerts.
parray_t *getSSLCerts(const char *cert_ref);
void releaseSSLCerts(parray_t *certs);

// Forgets the certificate that this process's requests have settled on; a
// new login calls it first.
void https_apple_forget_accepted(void);

#ifdef __cplusplus
}
#endif
