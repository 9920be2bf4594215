// Holds SIGCHLD back on the calling thread for a scope. A program whose
// SIGCHLD handler reaps every ended child would otherwise take a child that
// this code forks and then waits for by its pid, losing its status and
// freeing its pid for another process before the wait. Made before the
// fork and kept until the wait is done.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace hvc {

class sigchld_hold {
public:
    sigchld_hold()
    {
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &chld, &saved_);
    }
    ~sigchld_hold() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    sigchld_hold(const sigchld_hold &) = delete;
    sigchld_hold &operator=(const sigchld_hold &) = delete;

private:
    sigset_t saved_;
};

} // namespace hvc
