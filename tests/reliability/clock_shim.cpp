// Preloaded into engine processes to make the wall clock jump without
// touching the host's: once the file named by HVC_CLOCK_SHIFT_FILE exists,
// gettimeofday answers that many seconds later (its content, a decimal
// number). The monotonic clocks are left alone, as after a suspend.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

long shift_seconds()
{
    const char *path = getenv("HVC_CLOCK_SHIFT_FILE");
    if (!path)
        return 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n > 0 ? strtol(text, nullptr, 10) : 0;
}

} // namespace

extern "C" int gettimeofday(struct timeval *tv, void *tz)
{
    using real_fn = int (*)(struct timeval *, void *);
    static real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "gettimeofday"));
    if (!real)
        return -1;
    int rc = real(tv, tz);
    if (rc == 0)
        tv->tv_sec += shift_seconds();
    return rc;
}
