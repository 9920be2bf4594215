// The library's own gateway login: the web login of the gateway portal run
// over the library's HTTPS clients, its questions put to the caller through
// the SSL-VPN connection's callback. Results stay in the login record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One login's settings (filled by the caller) and results (filled by the login).
typedef struct sslvpn_login_conf {
    char server[128]; // gateway host or address
    int32_t port;
    char proxy_server[128]; // empty: no proxy
    int32_t proxy_port;
    char user[65];
    char password[65];
    char proxy_user[65];
    char proxy_password[65];
    // Client certificate: a keychain identity reference for the CFNetwork
    // client, a PKCS#12 file for the OpenSSL client; empty: none.
    char cert_ref[1024];
    char p12password[64]; // OpenSSL client only
    char cafile[1024];    // OpenSSL client only
    int32_t disable_renegotiation; // OpenSSL client only
    // 0 no check, 1 check and ask, 2 check and refuse; the CFNetwork client
    // updates it so that later requests of a login follow the first decision.
    int32_t cert_check_mode;
    char realm[256]; // empty: no realm
    // Results.
    char cookie[1024];       // the SVPNCOOKIE value
    char tunnel_text[16384]; // text6 of the tunnel-parameter page
    int32_t plkversion;      // the gateway's version, decimal
    char cookie_text[1024];  // "SVPNCOOKIE=<value>"; empty until a login found one
    int32_t exclusive_routing;
    // The gateway's name as the user gave it, while `server` holds the
    // address it resolved to: the name the certificate must carry and the
    // name the TLS handshake announces. Empty: `server` is that name.
    char cert_host[256];
} sslvpn_login_conf_t;

// The process's login record, filled by the SSL-VPN connection before it
// calls sslvpn_login.
extern sslvpn_login_conf_t conf_in_daemon;

// 0 on success; -1 null record; -3 login page failed; -4 too many bad login
// attempts or the login post failed; -5 no cookie; -6 index page failed;
// -7 tunnel-parameter page failed; -8 that page has no text6 field; -9 the
// gateway limits user logins and the user gave up.
int sslvpn_login(sslvpn_login_conf_t *conf);
// Ends the gateway session named by the record's cookie text; always 0.
int sslvpn_logout(sslvpn_login_conf_t *conf);

#ifdef __cplusplus
}

#include <string>

// The name the gateway's certificate must carry for this login record.
inline std::string login_certificate_name(const sslvpn_login_conf_t &c)
{
    const char *name = c.cert_host[0] != '\0' ? c.cert_host : c.server;
    const std::size_t width = c.cert_host[0] != '\0' ? sizeof c.cert_host : sizeof c.server;
    std::size_t n = 0;
    while (n < width && name[n] != '\0')
        ++n;
    return std::string(name, n);
}
#endif
