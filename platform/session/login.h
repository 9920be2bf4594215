// The login name of the process's session, as the macOS programs ask for it
// with getlogin(): set for processes of a user's login session, absent for
// daemons started by the system.
//
// On Linux getlogin() depends on the terminal and the login records, so a
// test stands in for the session with HVC_MACOS_LOGIN in the environment:
// a name to act as that user's session, "" to act as a system daemon.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The login name, or NULL when the process has none.
const char *macos_login_name(void);

#ifdef __cplusplus
}
#endif
