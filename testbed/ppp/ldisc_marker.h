// Where the PPP stand-in notes that it has taken a pseudo-terminal, since this
// kernel cannot switch a tty to the PPP line discipline.
//
// The stand-in writes "<dir>/<major>:<minor>" (the tty's device number)
// holding its process id and a line feed, and removes it when it lets the
// line go. The preloaded shim (ldisc_shim.cpp) answers TIOCGETD with N_PPP
// for a tty whose marker names a live process. <dir> is $HVC_LDISC_DIR when
// set, else /run/hvc_pppd/ldisc; the stand-in also takes it as the option
// `ldisc-dir DIR`, for callers that clear the environment.
//
// This header is shared by the writer and the shim: it holds no code that
// allocates or throws.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>

namespace ppp::ldisc {

inline constexpr char env_dir[] = "HVC_LDISC_DIR";
inline constexpr char default_dir[] = "/run/hvc_pppd/ldisc";

inline const char *dir_from_env()
{
    const char *d = std::getenv(env_dir);
    return d && *d ? d : default_dir;
}

// False when the path does not fit.
inline bool marker_path(char *out, std::size_t size, const char *dir, dev_t tty)
{
    const int n = std::snprintf(out, size, "%s/%u:%u", dir, major(tty), minor(tty));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

} // namespace ppp::ldisc
