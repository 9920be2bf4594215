// Process hygiene, the setting file, child programs and files by descriptor.
#include "subproc.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hvc::subproc {

namespace {

// Lines said while the state lock is held; bounded, like everything a
// caller can make us say.
std::string held_lines;
int holds = 0;
bool lines_dropped = false;
constexpr std::size_t held_limit = 64 * 1024;

// A caller that never reads what we say holds no run of ours (a root
// process the caller could not end) for longer than this, over the whole
// run: then the rest is dropped.
constexpr int stderr_budget_ms = 2000;
int stderr_waited_ms = 0;

void write_stderr(std::string_view text)
{
    while (!text.empty() && stderr_waited_ms < stderr_budget_ms) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        const auto before = std::chrono::steady_clock::now();
        const int ready = poll(&p, 1, stderr_budget_ms - stderr_waited_ms);
        stderr_waited_ms += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - before)
                                                 .count());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (p.revents & POLLOUT) == 0) {
            stderr_waited_ms = stderr_budget_ms;
            return;
        }
        // Writable means room for one atomic piece, not for everything.
        ssize_t n = write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void say(const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    std::string text = std::string("subproc: ") + line + "\n";
    if (holds == 0) {
        write_stderr(text);
        return;
    }
    if (held_lines.size() + text.size() <= held_limit)
        held_lines += text;
    else
        lines_dropped = true;
}

int refuse(const std::string &why)
{
    say("refused: %s; nothing was changed", why.c_str());
    return exit_refused;
}

void hold_messages()
{
    ++holds;
}

void release_messages()
{
    if (holds > 0 && --holds > 0)
        return;
    std::string text;
    text.swap(held_lines);
    if (lines_dropped)
        text += "subproc: (more lines were dropped)\n";
    lines_dropped = false;
    write_stderr(text);
}

namespace {

void ensure_open(int fd, int flags)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return;
    int n = open("/dev/null", flags);
    if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
    }
}

void close_from(int first)
{
    if (close_range(static_cast<unsigned>(first), ~0u, 0) == 0)
        return;
    for (int fd = first; fd < 1024; ++fd)
        close(fd);
}

std::int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The caller's scheduling lives on across exec too, into every program we
// start. A timer slack stretches each of our naps, the reaping loop's with
// the state lock held among them, to as long as the caller likes; an idle
// policy or a nice of 19 starves us behind the caller's own busy loops;
// one CPU of the caller's choosing is one the caller can keep busy. Slack
// 0 would give back the default the caller's process was forked with,
// which the caller may have set before that fork: the kernel's own value
// is set instead. False where the caller would keep that hold on us.
bool reset_scheduling()
{
    constexpr unsigned long kernel_timer_slack_ns = 50000;
    bool ok = prctl(PR_SET_TIMERSLACK, kernel_timer_slack_ns, 0, 0, 0) == 0;
    // SCHED_OTHER without SCHED_RESET_ON_FORK clears that flag as well.
    const struct sched_param normal {};
    ok = sched_setscheduler(0, SCHED_OTHER, &normal) == 0 && ok;
    ok = setpriority(PRIO_PROCESS, 0, 0) == 0 && ok;
    // Every CPU: the kernel keeps what our cpuset allows, and leaving the
    // caller's cpuset later widens it to the root's.
    cpu_set_t every;
    CPU_ZERO(&every);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        CPU_SET(cpu, &every);
    ok = sched_setaffinity(0, sizeof every, &every) == 0 && ok;
    // First victim of any shortage on the machine, or the I/O of the idle
    // class: neither leaves the caller in control of one run, so neither
    // refuses.
    if (unique_fd adj(open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC)); adj) {
        const ssize_t n = write(adj.get(), "0\n", 2);
        (void)n;
    }
    constexpr int ioprio_who_process = 1;
    syscall(SYS_ioprio_set, ioprio_who_process, 0, 0);
    return ok;
}

}  // namespace

bool sanitise_process(uid_t &real_uid, gid_t &real_gid)
{
    real_uid = getuid();
    real_gid = getgid();
    // Nothing of the caller's environment reaches us or our children:
    // children get clean_environment(), lookups use absolute paths.
    clearenv();
    umask(022);
    ensure_open(0, O_RDONLY);
    ensure_open(1, O_WRONLY);
    ensure_open(2, O_WRONLY);
    close_from(3);
    // Interval timers live on across exec: one the caller armed would end
    // us at a moment of the caller's choosing.
    const struct itimerval off {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        setitimer(timer, &off, nullptr);
    // Ignoring a signal drops what is pending of it: nothing the caller
    // left waiting behind its mask reaches us once it is cleared.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) {
            signal(sig, SIG_IGN);
            signal(sig, SIG_DFL);
        }
    // A dead reader of our pipes is an error result, not our death.
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The caller's limits are the caller's: a low descriptor limit would
    // make every check for other users' tunnels fail, a file-size limit
    // would cut resolv.conf short. We are effectively root here, so the
    // hard limits can be set too; pppd inherits these.
    const struct {
        int resource;
        rlim_t value;
    } limits[] = {
        {RLIMIT_NOFILE, 1024},       {RLIMIT_FSIZE, RLIM_INFINITY},  {RLIMIT_CPU, RLIM_INFINITY},
        {RLIMIT_DATA, RLIM_INFINITY}, {RLIMIT_AS, RLIM_INFINITY},    {RLIMIT_RSS, RLIM_INFINITY},
        {RLIMIT_STACK, 8 << 20},     {RLIMIT_CORE, 0},               {RLIMIT_NPROC, RLIM_INFINITY},
        {RLIMIT_MEMLOCK, 8 << 20},   {RLIMIT_LOCKS, RLIM_INFINITY},  {RLIMIT_SIGPENDING, RLIM_INFINITY},
        {RLIMIT_MSGQUEUE, 819200},   {RLIMIT_NICE, 0},               {RLIMIT_RTPRIO, 0},
        {RLIMIT_RTTIME, RLIM_INFINITY},
    };
    for (const auto &l : limits) {
        struct rlimit r = {l.value, l.value};
        setrlimit(l.resource, &r);
    }
    return reset_scheduling();
}

bool become_root()
{
    if (geteuid() != 0)
        return false;
    // All ids root, so pppd and ip see a root caller, not a user's options.
    return setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0;
}

namespace {

bool root_only(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool root_only_dir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && root_only(st);
}

helper_dir open_helper_dir()
{
    helper_dir out;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string exe = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    std::size_t slash = exe.rfind('/');
    if (exe.empty() || exe.front() != '/' || slash == std::string::npos) {
        out.why = "cannot tell the program's own directory";
        return out;
    }
    out.path = slash == 0 ? "/" : exe.substr(0, slash);
    const std::string name = exe.substr(slash + 1);
    // The running file itself, whatever its name has become meanwhile.
    struct stat self, dst, entry;
    if (stat("/proc/self/exe", &self) != 0) {
        out.why = "cannot examine the running program";
        return out;
    }
    unique_fd fd(open(out.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fstat(fd.get(), &dst) != 0) {
        out.why = "cannot open " + out.path + ": " + strerror(errno);
        return out;
    }
    // Whatever the folder is, it is judged as it is now, through this
    // descriptor: a folder that does not hold us is someone else's.
    if (fstatat(fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || entry.st_dev != self.st_dev ||
        entry.st_ino != self.st_ino) {
        out.why = out.path + " does not hold this subproc (moved or replaced while it started)";
        return out;
    }
    if (!root_only(dst)) {
        out.why = out.path + " must be owned by root and writable by nobody else";
        out.found = std::move(fd);
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

unique_fd open_plain_at(int dir, const char *name, int flags, mode_t mode)
{
    unique_fd fd(openat(dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat st;
    if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        errno = 0;
        fd.reset();
    }
    if (fd)
        fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool load_config(const helper_dir &dir, config &out)
{
    if (!dir.fd) {
        // Without a folder to trust no setting file can be trusted: the
        // defaults hold, unless there is one that was meant to change them.
        // Asked of the folder opened at start, never of its name again.
        struct stat st;
        if (!dir.found || fstatat(dir.found.get(), "subproc.conf", &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            errno != ENOENT) {
            refuse(dir.why);
            return false;
        }
        say("%s; its settings are the defaults", dir.why.c_str());
        out = config{};
        return true;
    }
    const char *path = dir.path.c_str();
    unique_fd fd(openat(dir.fd.get(), "subproc.conf", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            out = config{};
            return true;
        }
        say("refused: cannot open %s/subproc.conf: %s", path, strerror(errno));
        return false;
    }
    struct stat fst;
    if (fstat(fd.get(), &fst) != 0) {
        say("refused: cannot examine %s/subproc.conf", path);
        return false;
    }
    if (!S_ISREG(fst.st_mode) || fst.st_nlink != 1 || !root_only(fst)) {
        say("refused: %s/subproc.conf must be a plain file owned by root and writable by nobody else", path);
        return false;
    }
    if (fst.st_size > 65536) {
        say("refused: %s/subproc.conf is too large", path);
        return false;
    }
    std::string text;
    if (read_open_file(fd.get(), text, 65536) != read_result::ok) {
        say("refused: cannot read %s/subproc.conf", path);
        return false;
    }
    std::string why;
    if (!parse_config(text, out, why)) {
        say("refused: %s/subproc.conf %s", path, why.c_str());
        return false;
    }
    return true;
}

bool trusted_program(const struct stat &st)
{
    return S_ISREG(st.st_mode) && root_only(st) && (st.st_mode & S_IXUSR);
}

bool trusted_program(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && trusted_program(st);
}

namespace {

sigset_t end_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, s);
    return set;
}

}  // namespace

void hold_end_signals()
{
    const sigset_t set = end_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void let_end_signals_through()
{
    const sigset_t set = end_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

bool end_signal_pending()
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&pending, s) == 1)
            return true;
    return false;
}

char *const *clean_environment()
{
    static char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    static char lang[] = "LC_ALL=C";
    static char *const env[] = {path, lang, nullptr};
    return env;
}

void reset_signals_for_exec()
{
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// What a child writes to its standard error comes back as our lines,
// bounded and one line at a time.
class child_errors {
public:
    explicit child_errors(std::string name) : name_(std::move(name)) {}
    ~child_errors() { flush(true); }
    child_errors(const child_errors &) = delete;
    child_errors &operator=(const child_errors &) = delete;
    void add(const char *data, std::size_t n)
    {
        if (taken_ + n > limit_) {
            n = taken_ < limit_ ? limit_ - taken_ : 0;
            cut_ = true;
        }
        taken_ += n;
        text_.append(data, n);
        flush(false);
    }

private:
    void flush(bool all)
    {
        std::size_t nl;
        while ((nl = text_.find('\n')) != std::string::npos || (all && !text_.empty())) {
            std::string line = text_.substr(0, nl);
            text_.erase(0, nl == std::string::npos ? text_.size() : nl + 1);
            for (char &c : line)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    c = '?';
            say("%s: %s", name_.c_str(), line.c_str());
        }
        if (all && cut_)
            say("%s: (more was cut)", name_.c_str());
        cut_ = cut_ && !all;
    }
    std::string name_, text_;
    std::size_t taken_ = 0;
    bool cut_ = false;
    static constexpr std::size_t limit_ = 4096;
};

}  // namespace

int run_program(const std::string &path, const std::vector<std::string> &args,
                std::string_view input, std::string *output, int timeout_ms)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe2(in, O_CLOEXEC) != 0)
        return -1;
    unique_fd in_r(in[0]), in_w(in[1]);
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    unique_fd out_r(out[0]), out_w(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0)
        return -1;
    unique_fd err_r(err[0]), err_w(err[1]);
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        // Nothing the child writes reaches the caller's descriptors.
        dup2(in_r.get(), 0);
        dup2(out_w.get(), 1);
        dup2(err_w.get(), 2);
        reset_signals_for_exec();
        execve(path.c_str(), argv.data(), clean_environment());
        _exit(127);
    }
    in_r.reset();
    out_w.reset();
    err_w.reset();
    fcntl(in_w.get(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        in_w.reset();
    const std::size_t slash = path.rfind('/');
    child_errors errors(path.substr(slash == std::string::npos ? 0 : slash + 1));

    std::int64_t deadline = now_ms() + timeout_ms;
    bool overflow = false;
    while (in_w || out_r || err_r) {
        pollfd fds[3];
        int n = 0;
        if (in_w)
            fds[n++] = {in_w.get(), POLLOUT, 0};
        if (out_r)
            fds[n++] = {out_r.get(), POLLIN, 0};
        if (err_r)
            fds[n++] = {err_r.get(), POLLIN, 0};
        std::int64_t left = deadline - now_ms();
        if (left <= 0)
            break;
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n && r > 0; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == in_w.get()) {
                ssize_t w = write(in_w.get(), input.data(), input.size());
                if (w > 0)
                    input.remove_prefix(static_cast<std::size_t>(w));
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty())
                    in_w.reset();
                continue;
            }
            unique_fd &from = fds[i].fd == out_r.get() ? out_r : err_r;
            char buf[65536];
            ssize_t got = read(from.get(), buf, sizeof buf);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                from.reset();
            } else if (got > 0 && &from == &err_r) {
                errors.add(buf, static_cast<std::size_t>(got));
            } else if (got > 0 && output && output->size() < (std::size_t(16) << 20)) {
                output->append(buf, static_cast<std::size_t>(got));
            } else if (got > 0 && output) {
                overflow = true;
            }
        }
    }
    // Whatever is still running at the deadline is stopped; either way the
    // child is reaped here, by its id.
    int status = 0;
    while (true) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid)
            break;
        if (w < 0 && errno != EINTR)
            return -1;
        if (now_ms() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            say("%s did not finish in time", path.c_str());
            return -1;
        }
        struct timespec nap = {0, 2000000};
        nanosleep(&nap, nullptr);
    }
    if (overflow || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int run_ip(const std::vector<std::string> &args, std::string *output, std::string_view input)
{
    static const char *const places[] = {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"};
    for (const char *p : places)
        if (trusted_program(p))
            return run_program(p, args, input, output);
    say("no usable ip program in /usr/sbin, /sbin or /bin");
    return -1;
}

read_result read_open_file(int fd, std::string &out, std::size_t max)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return read_result::failed;
    out.clear();
    char buf[16384];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return read_result::failed;
        if (n == 0)
            return read_result::ok;
        if (out.size() + static_cast<std::size_t>(n) > max)
            return read_result::failed;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

read_result read_file_at(int dir, const char *name, std::string &out, std::size_t max)
{
    unique_fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? read_result::missing : read_result::failed;
    return read_open_file(fd.get(), out, max);
}

namespace {

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool write_file_at(int dir, const char *name, std::string_view data)
{
    std::string tmp = std::string(name) + ".new";
    unlinkat(dir, tmp.c_str(), 0);
    unique_fd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    if (!write_all(fd.get(), data) || fsync(fd.get()) != 0) {
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    fd.reset();
    if (renameat(dir, tmp.c_str(), dir, name) != 0) {
        unlinkat(dir, tmp.c_str(), 0);
        return false;
    }
    return true;
}

bool append_line_at(int dir, const char *name, std::string_view line)
{
    unique_fd fd(openat(dir, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return false;
    std::string l(line);
    l += '\n';
    return write_all(fd.get(), l);
}

void remove_at(int dir, const char *name)
{
    unlinkat(dir, name, 0);
}

}  // namespace hvc::subproc
