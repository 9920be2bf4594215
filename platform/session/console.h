// The user logged in at the machine's console: the owner of /dev/console,
// as macOS hands it to whoever holds the login session on the screen (root
// while the login window shows).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The console user's uid; UINT32_MAX when nobody is logged in at the
// console or it cannot be told.
uint32_t macos_console_uid(void);

#ifdef __cplusplus
}
#endif
