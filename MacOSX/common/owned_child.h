// Children held by a pidfd from the moment they are made. A pid names a
// process only until someone reaps it; after that it may name any process
// of any user. So a child is waited for and signalled only through its
// pidfd, and no SIGCHLD handler reaps a child it was not given: the
// handlers call reap_unwaited(), which takes only the children started with
// fork_unwaited(). With that, no one but its maker can reap a child between
// fork and pidfd_open, and the pidfd is taken from a pid that is still ours.
#pragma once

#include "unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace hvc {

inline unique_fd pidfd_of_child(pid_t pid)
{
    return unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

inline int signal_child(const unique_fd &pidfd, int sig)
{
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0));
}

// Waits for the child behind the pidfd and reaps it; its status as waitpid
// gives it, or -1 when it is not a child of the caller.
inline int wait_child(const unique_fd &pidfd, int *status)
{
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED) != 0) {
        if (errno != EINTR)
            return -1;
    }
    *status = info.si_code == CLD_EXITED ? W_EXITCODE(info.si_status & 0xff, 0) : (info.si_status & 0x7f);
    return 0;
}

// fork() whose parent side also gets the child's pidfd. -1 when either
// fails; a child whose pidfd could not be taken is killed and reaped here,
// while its pid is still ours.
inline pid_t fork_owned(unique_fd *pidfd)
{
    const pid_t pid = fork();
    if (pid <= 0)
        return pid;
    *pidfd = pidfd_of_child(pid);
    if (!*pidfd) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

namespace detail {
// Pidfds of the children nobody waits for, each kept as pidfd + 1: 0 is a
// free slot, -1 one held by a registration or a sweep in progress.
// Bounded: with every slot taken no more such children are started.
inline constexpr int unwaited_slots = 256;
inline constexpr int slot_busy = -1;
inline std::atomic<int> unwaited[unwaited_slots] = {};
} // namespace detail

// Reaps those children started by fork_unwaited() that have ended. Safe in
// a signal handler; a pidfd inherited by a forked child, where it names no
// child of its own, is dropped there.
inline void reap_unwaited()
{
    const int saved = errno;
    for (auto &slot : detail::unwaited) {
        int held = slot.load();
        if (held <= 0 || !slot.compare_exchange_strong(held, detail::slot_busy))
            continue;
        const int fd = held - 1;
        siginfo_t info{};
        const int r = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG);
        if ((r == 0 && info.si_pid != 0) || (r != 0 && errno != EINTR)) {
            close(fd);
            slot.store(0);
        } else {
            slot.store(held);
        }
    }
    errno = saved;
}

// fork() for a child nobody will wait for: reap_unwaited() takes it when it
// ends. Returns as fork(); the parent may get its pidfd through pidfd (a
// copy of the one kept). -1 too when too many such children run.
inline pid_t fork_unwaited(unique_fd *pidfd = nullptr)
{
    reap_unwaited();
    std::atomic<int> *slot = nullptr;
    for (auto &s : detail::unwaited) {
        int expected = 0;
        if (s.compare_exchange_strong(expected, detail::slot_busy)) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    unique_fd own;
    const pid_t pid = fork_owned(&own);
    if (pid <= 0) {
        if (pid < 0)
            slot->store(0);
        return pid;
    }
    if (pidfd != nullptr)
        *pidfd = unique_fd(fcntl(own.get(), F_DUPFD_CLOEXEC, 0));
    slot->store(own.release() + 1);
    // It may have ended before it was registered: its SIGCHLD has passed.
    reap_unwaited();
    return pid;
}

} // namespace hvc
