// Work a request asks for that runs other programs (launchctl, cp): done in
// a child of the daemon, so that the one thread serving every peer never
// waits on a program. The loop watches each child's pidfd, reaps it when it
// ends and answers the asker then; a child past its time is killed.
#include "hvcservctl/servctl_daemon.h"

#include "common/log.h"
#include "common/owned_child.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace {

using steady = std::chrono::steady_clock;

struct job {
    hvc::unique_fd pidfd;
    gserv_sess_t *asker; // null once the asker has left, or when none waits
    int32_t seq;         // the asker's number for the request
    uint32_t uid;
    std::string what;
    steady::time_point deadline;
    std::function<void(gserv_t *, int)> ended;
};

std::vector<job> &jobs()
{
    static std::vector<job> running;
    return running;
}

// Children one user may have running at once; root's own services get a
// few more, and a user's never take root's share.
constexpr size_t kJobsPerUser = 2;
constexpr size_t kJobsForRoot = 8;

// In a job's child: when its time is up.
steady::time_point child_deadline{};

void answer(gserv_t *server, const job &j, int code)
{
    if (j.asker == nullptr)
        return;
    servctl_set_reply_seq(j.seq);
    send_ret_to_client(server, j.asker, code);
    servctl_set_reply_seq(0);
}

// A job's answer: what its body returned, carried in the exit status.
int result_of(const siginfo_t &info)
{
    if (info.si_code == CLD_EXITED)
        return static_cast<signed char>(info.si_status & 0xff);
    return SCTL_RET_NO_PERMISSION;
}

} // namespace

void servctl_keep_only_sessions(gserv_t *server, const std::vector<gserv_sess_t *> &keep)
{
    if (server->fd >= 0)
        close(server->fd);
    for (int i = 0; i < gserv_session_count(server); ++i) {
        gserv_sess_t *s = gserv_session_at(server, i);
        if (s->fd >= 0 && std::find(keep.begin(), keep.end(), s) == keep.end()) {
            close(s->fd);
            s->fd = -1;
        }
    }
}

bool servctl_start_job(gserv_t *server, gserv_sess_t *sess, uint32_t uid, const char *what, int limit_seconds,
                       const std::function<int()> &body, std::function<void(gserv_t *, int)> ended)
{
    const size_t mine = std::count_if(jobs().begin(), jobs().end(), [&](const job &j) { return j.uid == uid; });
    if (mine >= (uid == 0 ? kJobsForRoot : kJobsPerUser)) {
        PLOG(uid, HVCC_LOG_WARN, "%s for uid %u refused: %zu of that user's still run", what,
             static_cast<unsigned>(uid), mine);
        if (sess != nullptr)
            send_ret_to_client(server, sess, SCTL_RET_BUSY);
        return false;
    }
    const auto deadline = steady::now() + std::chrono::seconds(limit_seconds);
    hvc::unique_fd pidfd;
    const pid_t pid = hvc::fork_owned(&pidfd);
    if (pid < 0) {
        PLOG(uid, HVCC_LOG_ERROR, "%s for uid %u not started: %s", what, static_cast<unsigned>(uid),
             std::strerror(errno));
        if (sess != nullptr)
            send_ret_to_client(server, sess, SCTL_RET_NO_PERMISSION);
        return false;
    }
    if (pid == 0) {
        // The child answers nobody and holds no peer's connection open.
        servctl_keep_only_sessions(server, {});
        if (uid != 0)
            hvcc_set_log_level(-1);
        child_deadline = deadline;
        _exit(static_cast<unsigned char>(body()));
    }
    jobs().push_back({std::move(pidfd), sess, servctl_reply_seq(), uid, what,
                      deadline + std::chrono::seconds(SCTL_JOB_KILL_GRACE_SECONDS), ended});
    return true;
}

size_t servctl_jobs_running(uint32_t uid, const char *what)
{
    return static_cast<size_t>(std::count_if(jobs().begin(), jobs().end(),
                                             [&](const job &j) { return j.uid == uid && j.what == what; }));
}

int servctl_job_run(const std::vector<std::string> &argv)
{
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(child_deadline - steady::now()).count();
    if (left <= 0)
        return -1;
    return servctl::run(argv, static_cast<int>(std::min<long long>(left, servctl::run_limit_seconds)));
}

void servctl_job_fds(std::vector<pollfd> &set)
{
    for (const job &j : jobs())
        set.push_back({j.pidfd.get(), POLLIN, 0});
}

int servctl_job_wait_ms()
{
    if (jobs().empty())
        return -1;
    auto first = jobs().front().deadline;
    for (const job &j : jobs())
        first = std::min(first, j.deadline);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left + 1, 0, 60 * 1000));
}

void servctl_jobs_check(gserv_t *server)
{
    const auto now = steady::now();
    // What a job's end does may start another job: the ended ones are
    // taken out of the list first and finished after.
    std::vector<std::pair<job, int>> done;
    std::erase_if(jobs(), [&](job &j) {
        siginfo_t info{};
        const bool overdue = j.deadline <= now;
        if (overdue)
            hvc::signal_child(j.pidfd, SIGKILL);
        // A killed child ends at once: waiting for it here takes no time a
        // peer could stretch.
        while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(j.pidfd.get()), &info,
                      WEXITED | (overdue ? 0 : WNOHANG)) != 0) {
            if (errno != EINTR) {
                done.emplace_back(std::move(j), SCTL_RET_NO_PERMISSION);
                return true;
            }
        }
        if (info.si_pid == 0)
            return false;
        if (overdue)
            PLOG(j.uid, HVCC_LOG_WARN, "%s for uid %u killed: it ran past its time", j.what.c_str(),
                 static_cast<unsigned>(j.uid));
        done.emplace_back(std::move(j), overdue ? SCTL_RET_NO_PERMISSION : result_of(info));
        return true;
    });
    for (auto &[j, code] : done) {
        // The daemon's own part of the work comes before the answer, so an
        // asker that has its answer finds it done.
        if (j.ended)
            j.ended(server, code);
        answer(server, j, code);
    }
}

void servctl_forget_job_session(gserv_sess_t *sess)
{
    for (job &j : jobs()) {
        if (j.asker == sess)
            j.asker = nullptr;
    }
}
