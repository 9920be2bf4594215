// The daemon's force-stop routines look processes up by program name
// machine-wide. Tests that run daemons hold this lock shared until their
// daemon and its force-stop children are gone; tests that run fake suite
// programs hold it exclusively, so no other test's routine touches them.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace hvc::test {

class ProcsLock {
public:
    explicit ProcsLock(bool exclusive)
    {
        fd_ = open("/tmp/hvc-servctl-procs.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0)
            flock(fd_, exclusive ? LOCK_EX : LOCK_SH);
    }
    ~ProcsLock()
    {
        if (fd_ >= 0)
            close(fd_); // releases the lock
    }
    ProcsLock(const ProcsLock &) = delete;
    ProcsLock &operator=(const ProcsLock &) = delete;

private:
    int fd_ = -1;
};

} // namespace hvc::test
