// SSL-VPN connection interface: sslvpn_connect() starts a monitor thread that
// resolves the gateway, logs in unless the caller holds a cookie, asks the VPN
// control daemon to open the tunnel and hands every daemon message to the
// caller's callback. One current connection per process.
//
// The library ignores SIGPIPE and installs a SIGUSR1 handler for the whole
// process; a program linking it leaves those signals to it.
#pragma once

#include <stdint.h>

#include "vpn/vpnctl/sslvpn_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Null for a null record. The record is copied; the caller may reuse it.
sslvpn_conn_t *sslvpn_connect(const sslvpn_conn_config_t *config, sslvpn_msg_callback_t callback,
                              void *user_data);
// -1 null handle; 0 when already stopping; 0 after a complete stop; -2
// after a complete stop whose disconnect request could not be built. The
// handle stays readable.
int32_t sslvpn_disconnect(sslvpn_conn_t *conn);
// Byte counters the daemon publishes in the shared status file; the handle
// is not used. -1 when the file cannot be mapped.
int32_t sslvpn_get_statistics(sslvpn_conn_t *conn, uint64_t *bytes_sent, uint64_t *bytes_received);

// The process-wide SIGUSR1 handler; it breaks the monitor thread out of a
// blocking call so that the thread can see that it is being stopped.
void siguser1hand(int signo);
// Thread body: logs out of the gateway with its own copy of a login record
// (argument: a heap sslvpn_login_conf_t, freed by the thread).
void *run_sslvpn_logout_background(void *login_conf);

#ifdef __cplusplus
}
#endif
