// The engine log's name in the helper folder. Each user has a name of its
// own: a session start replaces only its own user's log, so no user can
// rotate another's live log away or block it with a second name.
#pragma once

#include <sys/types.h>

#include <string>

namespace hvc {

inline std::string engine_log_name(uid_t uid)
{
    return "halvicordersslvpn-" + std::to_string(uid) + ".log";
}

// The one earlier session's log of that user is kept under this name.
inline std::string engine_log_older_name(uid_t uid)
{
    return engine_log_name(uid) + ".old";
}

} // namespace hvc
