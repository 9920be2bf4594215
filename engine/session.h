// The session interface: how a client drives the tunnel engine. A session
// owns a session process (forked twice, so it is not the client's child)
// that logs in and runs the tunnel; the client sends it commands and takes
// its status, notice, prompt and button texts through callbacks or by
// polling. Callbacks run on the session's event thread, never on the
// caller's.
//
// Calling order: create; register callbacks; connect; poll and answer
// prompts; disconnect and connect again as often as wanted; destroy.
#pragma once

#include <stddef.h>

#include "message.h"
#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SSLVPN_ENGINE_VERSION "1.0.0"

// Down code sent by the session process when the tunnel process ended by
// itself (its set-up failed, or pppd or the gateway went away). Whatever the
// tunnel process reported before comes first; this one always follows, so a
// client that waits for a down code is never left waiting.
#define SSLVPN_DOWN_TUNNEL_CLOSED 3
// Down code sent by the tunnel process when the tunnel did not come up in
// time (tunnel_setup_timeout of the key file): a connect, a proxy, a TLS
// handshake, the XML configuration or the gateway's first answer that did
// not come. The notice before it says so; code 3 follows as always.
#define SSLVPN_DOWN_SETUP_TIMEOUT 4

// Every text may be null or empty; realm is cut to 127 characters. On
// failure returns null and stores a static text (not to be freed) through
// error when it is not null. errno then tells a failed name lookup:
// ETIMEDOUT when the lookups ran out of the login's time, EAGAIN when the name
// service could not answer (a name server that refused or failed, a network
// not up yet) -- failures that keep-alive retries, as it does the login's own
// deadline --, 0 when a name has no address, and EINTR when the user's quit
// signal (SIGINT, SIGTERM or SIGHUP) cut them short. No other signal ends a
// lookup: one that comes meanwhile is taken once the lookup's wait is over.
sslvpn_session *sslvpn_session_create(const char *home, const char *gateway_host, int gateway_port,
                                      const char *realm, const char *vpn_user, const char *vpn_password,
                                      const char *proxy_host, int proxy_port, const char *proxy_user,
                                      const char *proxy_password, const char *pkcs12_path,
                                      const char *pkcs12_password, const char **error);

// The user asked the client to quit: a client's handler for its quit signals
// calls this, and it is safe there. From then on, for the rest of the
// process, a lookup of sslvpn_session_create that waits, or is about to, ends
// at once with "Interrupted." (errno EINTR): a quit that came before the
// lookup began to wait, or went to another of the client's threads, is not
// lost.
void sslvpn_session_note_quit(void);

// Register before sslvpn_session_connect: the event thread reads them
// without a lock.
void sslvpn_session_set_notice_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data);
void sslvpn_session_set_prompt_callback(sslvpn_session *s, sslvpn_prompt_callback cb, void *data);
void sslvpn_session_set_status_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data);
void sslvpn_session_set_button_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data);
void sslvpn_session_set_vpndown_callback(sslvpn_session *s, sslvpn_down_callback cb, void *data);
void sslvpn_session_set_flag_callback(sslvpn_session *s, sslvpn_flag_callback cb, void *data);
void sslvpn_session_set_config_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data);

// 0, or -1 with the reason in sslvpn_session_get_error.
int sslvpn_session_connect(sslvpn_session *s);
int sslvpn_session_disconnect(sslvpn_session *s);
int sslvpn_session_send_command(sslvpn_session *s, int command);
// Text of the last failed command send; valid while the session lives.
const char *sslvpn_session_get_error(sslvpn_session *s);

// Each takes its text once: the bytes copied with the NUL (cut to size), or 0
// when there is none.
int sslvpn_session_get_status(sslvpn_session *s, char *buf, size_t size);
int sslvpn_session_get_notice(sslvpn_session *s, char *buf, size_t size);
int sslvpn_session_get_prompt(sslvpn_session *s, char *buf, size_t size);
int sslvpn_session_get_button(sslvpn_session *s, char *buf, size_t size);

// Answers the prompt the event thread is waiting on; null is the empty
// answer. An answer given while no prompt waits is dropped when the next
// prompt arrives.
void sslvpn_session_answer_prompt(sslvpn_session *s, const char *answer);

// The stored value, then 0.
int sslvpn_session_take_down_code(sslvpn_session *s);
int sslvpn_session_take_flag(sslvpn_session *s);

void sslvpn_session_get_statistics(sslvpn_session *s, sslvpn_statistics *out);

// Ends the event thread and tells the session process to exit: it stops a
// running tunnel, logs out of the gateway and restores the system. Destroy
// returns once it has done so (at most 45 seconds), so that a client that
// ends right after it leaves no gateway session, route or name server
// behind. Null is ignored.
void sslvpn_session_destroy(sslvpn_session *s);

void *sslvpn_session_event_thread(void *session);

// Looks host up (any family, stream sockets) and keeps the first IPv4
// address as text; a host without one succeeds with the text empty. -1 when
// the lookup fails, with errno as sslvpn_session_create sets it; the address
// text then holds the host name, cut to fit.
int resolve_endpoint(sslvpn_endpoint *ep, const char *host, int port);

#ifdef __cplusplus
}

namespace hvc::session {

// The client's half of a session on two sockets made elsewhere (the command
// socket and the message socket): the record, its statistics mapping and the
// event thread, without a session process. For tests that play the session
// process themselves; sslvpn_session_destroy frees it. Null on failure.
sslvpn_session *attach(int cmd_sock, int msg_sock);

} // namespace hvc::session
#endif
