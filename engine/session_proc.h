// The session process: the engine's controller for one session. It reads
// the client's commands, runs the login child (which stays alive as the
// session timer once the login succeeded), relays the login's questions and
// notices, starts the tunnel process, watches both children and restores the
// system through the privileged helper whenever a tunnel ends.
#pragma once

#include <sys/types.h>

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs helper command 7, which makes this user a new log file and hands it
// over; it becomes the log in place of "HOME/halvicordersslvpn-UID.log",
// UID this user's (which is opened by name only when the helper handed
// nothing and it is this user's own plain file; else the user's
// ~/.hvcsslvpn/halvicordersslvpn.log serves, and the log says so). Sets the
// level from the key file
// "HOME/config" (1 when it has none).
void init_session_log(const char *home);
// The session process's part: the log handed over to its client when the
// session started stays (only the level is read), else init_session_log.
void continue_session_log(const char *home);

// The body of the session process that sslvpn_session_create forks: the
// record is the process's own copy, cmd_sock and msg_sock its ends of the
// two socket pairs (the client's ends already closed). Never returns.
[[noreturn]] void run_session_process(sslvpn_session *s, int cmd_sock, int msg_sock);

// The login and the start of the tunnel process: the tunnel process id, or
// -1 when the login or the start failed.
pid_t fwd_login_info(sslvpn_session *s);

// Signals the child held in *pid (when there is one) and clears *pid; the
// child is reaped later by its id.
void kill_child(pid_t *pid, int sig);

// Signal handlers of the session process (SIGCHLD; SIGTERM and SIGINT) and
// of the tunnel process (SIGINT, SIGTERM). They only note the signal: the
// reaping, the restore, the logging and the exit happen outside them.
void reap_children(int sig);
void session_exit_handler(int sig);
void tunnel_interrupt_handler(int sig);

#ifdef __cplusplus
}

#include <chrono>
#include <string>
#include <string_view>

namespace hvc::session {

// The login's success line "0|address|port|version|tunnel text|cookie|flag".
struct success_line {
    std::string address;
    std::string port;
    std::string version_text;
    std::string tunnel_text;
    std::string cookie;
    int version = 0;
    int exclusive_routing = 0;
};

// Seconds that the login's network work may take in all (60). Only the tests
// set it, before the session is created; the user has no setting for it.
void set_login_deadline(int seconds);
std::chrono::milliseconds login_deadline();
// "The gateway did not answer within N seconds.": what the user is told when
// the deadline passes. Valid until this thread's next call.
const char *login_deadline_text();
// The time the session's name lookups took before its process was forked:
// the first login of that process gets only what is left of its deadline.
void charge_login_clock(std::chrono::milliseconds spent);

// Splits a success line (without its line feed). Missing fields are empty;
// the version and the flag read as numbers whose base follows their prefix,
// and a missing, unreadable or negative flag is 0.
success_line parse_success_line(std::string_view line);

} // namespace hvc::session
#endif
