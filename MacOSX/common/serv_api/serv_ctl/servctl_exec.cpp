/*
 * Runs external programs for the service controller. run forks, puts the child in a process group
 * of its own, execs it, and waits with a time limit, killing the whole group when the limit is
 * overrun. start forks and execs without waiting and returns a pidfd, which still_runs polls.
 * SIGCHLD is held during each fork so a handler cannot reap the child first.
 */
#include "common/serv_api/serv_ctl/servctl_exec.h"

#include "common/sigchld_hold.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace servctl {
namespace {

using sigchld_block = hvc::sigchld_hold;

// In a forked child: stdin (and with quiet stdout/stderr) to /dev/null,
// default signal dispositions and mask, then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, bool quiet, const sigset_t& mask)
{
    // Without quiet, stdout and stderr stay the parent's. When /dev/null itself lands on
    // descriptor 0–2 it is kept open, since closing it would undo a dup2.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        if (quiet) {
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        if (null_fd > 2)
            close(null_fd);
    }
    for (int sig : {SIGPIPE, SIGCHLD, SIGTERM, SIGINT, SIGALRM, SIGUSR1})
        signal(sig, SIG_DFL);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes argv[0] as a path with no PATH search; if it fails the child exits with 127.
    execv(args[0], args.data());
    _exit(127);
}

int status_of(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Gives the exit code as is, 128 plus the signal number for a death by signal, otherwise -1.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int wait_for(pid_t pid)
{
    int status = 0;
    // waitpid is retried on EINTR; any other failure, such as a child already reaped elsewhere,
    // gives -1.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return status_of(status);
}

} // namespace

int wait_limited(pid_t pid, int limit_seconds)
{
    // If the pidfd cannot be opened, the wait has no limit.
    const hvc::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{pidfd.get(), POLLIN, 0};
            // The time left is recomputed on each pass, so an interrupted poll does not extend the
            // deadline; no time left counts as a timeout.
            const int r = left.count() > 0 ? poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (r < 0 && errno == EINTR)
                continue;
            if (r == 0) {
                // The group is killed first, then the pid itself in case it has left the group.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            }
            break;
        }
    }
    return wait_for(pid);
}

int run(const std::vector<std::string>& argv, int limit_seconds)
{
    if (argv.empty())
        return -1;
    sigset_t empty;
    sigemptyset(&empty);
    // Held across the wait, so no SIGCHLD handler can reap the child before wait_for does.
    sigchld_block block;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);
        exec_child(argv, false, empty);
    }
    // Both sides call setpgid, so the group exists whichever side runs first, before wait_limited
    // may signal -pid.
    setpgid(pid, pid);
    return wait_limited(pid, limit_seconds);
}

hvc::unique_fd start(const std::vector<std::string>& argv, bool quiet)
{
    if (argv.empty())
        return {};
    sigset_t empty;
    sigemptyset(&empty);
    // Held back until the pidfd is taken: the child cannot be reaped, and
    // its pid given to another process, before.
    sigchld_block block;
    const pid_t pid = fork();
    if (pid < 0)
        return {};
    if (pid == 0)
        exec_child(argv, quiet, empty);
    return hvc::unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

bool still_runs(const hvc::unique_fd& pidfd)
{
    if (!pidfd)
        return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    // A zero-timeout poll that returns 0 means the pidfd is not yet readable, so the process has
    // not exited; a poll error counts as not running.
    return poll(&p, 1, 0) == 0;
}

} // namespace servctl
