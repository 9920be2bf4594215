// Waiting for one descriptor. poll has no ceiling on descriptor numbers,
// unlike a select set, so a process with many open files is safe.
#pragma once

#include <limits.h>
#include <poll.h>

namespace hvc {

// Milliseconds for poll; seconds < 0 waits without a limit.
inline int poll_ms(int seconds)
{
    if (seconds < 0)
        return -1;
    return seconds > INT_MAX / 1000 ? INT_MAX : seconds * 1000;
}

// The descriptor's revents once it is ready, 0 when the time ran out, -1 on
// an error or a signal (errno set).
inline int wait_fd(int fd, short events, int seconds)
{
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_ms(seconds));
    return n > 0 ? p.revents : n;
}

} // namespace hvc
