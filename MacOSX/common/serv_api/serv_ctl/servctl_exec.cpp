#include "common/serv_api/serv_ctl/servctl_exec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace servctl {
namespace {

class sigchld_block {
public:
    sigchld_block()
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~sigchld_block() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    sigchld_block(const sigchld_block&) = delete;
    sigchld_block& operator=(const sigchld_block&) = delete;

private:
    sigset_t saved_;
};

// In a forked child: stdin (and with quiet stdout/stderr) to /dev/null,
// default signal dispositions and mask, then the program.
[[noreturn]] void exec_child(const std::vector<std::string>& argv, bool quiet, const sigset_t& mask)
{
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
    execv(args[0], args.data());
    _exit(127);
}

int wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Forks, runs child_body in the child (which never returns), and waits for
// the child with SIGCHLD held back.
template <typename Body>
int fork_and_wait(const Body& child_body)
{
    sigchld_block block;
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        child_body();
    return wait_for(pid);
}

} // namespace

int run(const std::vector<std::string>& argv)
{
    if (argv.empty())
        return -1;
    sigset_t empty;
    sigemptyset(&empty);
    return fork_and_wait([&] { exec_child(argv, false, empty); });
}

int spawn(const std::vector<std::string>& argv, bool quiet)
{
    if (argv.empty())
        return -1;
    sigset_t empty;
    sigemptyset(&empty);
    const int rc = fork_and_wait([&] {
        const pid_t grandchild = fork();
        if (grandchild == 0)
            exec_child(argv, quiet, empty);
        _exit(grandchild > 0 ? 0 : 1);
    });
    return rc == 0 ? 0 : -1;
}

} // namespace servctl
