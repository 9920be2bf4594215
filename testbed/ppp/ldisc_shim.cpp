// libhvc_ldisc_shim.so: preloaded into the tunnel engine by tests only.
//
// The engine waits until pppd has switched the pseudo-terminal to the PPP
// line discipline (TIOCGETD answers N_PPP). This kernel has no PPP, so the
// stand-in peer cannot switch it; it leaves a marker instead (see
// ldisc_marker.h). This shim wraps ioctl(): a TIOCGETD on a tty whose marker
// names a live process answers N_PPP; everything else goes to the real call.
//
// It runs inside another program: no allocation, no exceptions, errno kept.
#include "ldisc_marker.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>

namespace {

using ioctl_fn = int (*)(int, unsigned long, ...);

// Looked up on first use; two threads racing here find the same function.
std::atomic<ioctl_fn> next_ioctl{nullptr};

ioctl_fn real_ioctl()
{
    ioctl_fn fn = next_ioctl.load(std::memory_order_acquire);
    if (!fn) {
        fn = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
        next_ioctl.store(fn, std::memory_order_release);
    }
    return fn;
}

// Is there a marker for this tty that names a process still alive?
bool peer_has_line(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    char path[PATH_MAX];
    if (!ppp::ldisc::marker_path(path, sizeof path, ppp::ldisc::dir_from_env(), st.st_rdev))
        return false;
    const int m = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (m < 0)
        return false;
    char buf[24];
    const ssize_t n = read(m, buf, sizeof buf - 1);
    close(m);
    if (n <= 0)
        return false;
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        pid = pid * 10 + (buf[i] - '0');
        if (pid > INT_MAX)
            return false;
    }
    if (pid <= 0)
        return false;
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    const ioctl_fn real = real_ioctl();
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    const int r = real(fd, request, arg);
    if (request != TIOCGETD || r != 0 || !arg)
        return r;
    int *ldisc = static_cast<int *>(arg);
    if (*ldisc == N_PPP || *ldisc == N_SYNC_PPP)
        return r;
    const int saved = errno;
    if (peer_has_line(fd))
        *ldisc = N_PPP;
    errno = saved;
    return r;
}
