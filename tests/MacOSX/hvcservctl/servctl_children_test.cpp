// Children of the service controller while its SIGCHLD handler runs: a
// program run and waited for on a worker thread keeps its own status, a
// timed-out one is killed without touching any other process, and the
// children nobody waits for are still reaped.
#include "common/owned_child.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

// The daemon's handler.
void sig_child(int)
{
    hvc::reap_unwaited();
}

class ServctlChildren : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = sig_child;
        sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        sigaction(SIGCHLD, &sa, &saved_);
    }
    void TearDown() override { sigaction(SIGCHLD, &saved_, nullptr); }

    // Runs body on a thread that takes no signals, as the daemon's workers
    // do, while this (main) thread keeps starting children nobody waits for
    // so that SIGCHLD keeps arriving here.
    void on_worker_under_sigchld(const std::function<void()> &body)
    {
        std::atomic<bool> done{false};
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        std::thread worker([&] {
            body();
            done = true;
        });
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        while (!done) {
            servctl::start({"/bin/true"}, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        worker.join();
    }

    struct sigaction saved_ {};
};

// Nothing is left unreaped: every ended child was taken by someone.
void expect_no_zombie_child()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        siginfo_t info{};
        const int r = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
        if (r != 0 || info.si_pid == 0)
            return;
        if (std::chrono::steady_clock::now() > until)
            FAIL() << "child " << info.si_pid << " ended and was never reaped";
        hvc::reap_unwaited();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(ServctlChildren, WorkerThreadRunsGetTheirOwnStatus)
{
    constexpr int runs = 20;
    std::vector<int> got(runs, -2);
    on_worker_under_sigchld([&] {
        for (int i = 0; i < runs; ++i)
            got[i] = servctl::run({"/bin/sh", "-c", "sleep 0.02; exit " + std::to_string(i + 1)});
    });
    for (int i = 0; i < runs; ++i)
        EXPECT_EQ(got[i], i + 1) << "run " << i;
    expect_no_zombie_child();
}

TEST_F(ServctlChildren, TimeLimitKillsOnlyTheTool)
{
    // A process that is no child of the run, and must outlive it.
    hvc::unique_fd bystander_fd;
    const pid_t bystander = hvc::fork_owned(&bystander_fd);
    ASSERT_GE(bystander, 0);
    if (bystander == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    int got = -2;
    on_worker_under_sigchld([&] { got = servctl::run({"/bin/sleep", "30"}, 1); });
    EXPECT_EQ(got, 128 + SIGKILL);
    EXPECT_TRUE(servctl::still_runs(bystander_fd));
    hvc::signal_child(bystander_fd, SIGKILL);
    int status = 0;
    ASSERT_EQ(hvc::wait_child(bystander_fd, &status), 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    expect_no_zombie_child();
}

TEST_F(ServctlChildren, UnwaitedChildrenAreReapedByTheHandler)
{
    std::vector<hvc::unique_fd> started;
    for (int i = 0; i < 10; ++i)
        started.push_back(servctl::start({"/bin/true"}, true));
    for (auto &fd : started) {
        ASSERT_TRUE(fd);
        pollfd p{fd.get(), POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, 5000);
        while (r < 0 && errno == EINTR);
        ASSERT_EQ(r, 1);
    }
    expect_no_zombie_child();
    // Taken by the handler, not left for anyone who waits by pid.
    for (auto &fd : started) {
        siginfo_t info{};
        EXPECT_NE(waitid(P_PIDFD, static_cast<id_t>(fd.get()), &info, WEXITED | WNOHANG), 0);
    }
}

} // namespace
