/*
 * Returns the session's login name, with a set HVC_MACOS_LOGIN overriding getlogin() and an empty
 * value meaning none.
 */
#include "platform/session/login.h"

#include <unistd.h>

#include <cstdlib>

extern "C" const char *macos_login_name(void)
{
    if (const char *forced = std::getenv("HVC_MACOS_LOGIN"))
        return forced[0] != '\0' ? forced : nullptr;
    const char *name = getlogin();
    return name != nullptr && name[0] != '\0' ? name : nullptr;
}
