/*
 * Starts the privileged helper as a child and feeds it an 8-byte length followed by data on the
 * pipe or socket it uses as standard input, then turns what the helper writes back into log lines
 * and a failure reason. start_helper builds argv before forking and execs HOME/subproc.
 * run_with_input adds a pipe and write_input, which holds SIGPIPE so a helper that ends early
 * gives an error result rather than a signal. run_scutil also routes standard error to a
 * registered watcher, and run_session_start gets a descriptor back over a socket pair. The caller
 * owns each returned child and reaps it with wait_subproc.
 */
#include "helper.h"

#include "fd_passing.h"
#include "log.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A helper that ended before reading is a broken pipe: that is an error
// result for us, not a SIGPIPE that kills whichever engine process runs it.
class sigpipe_held {
public:
    // Records whether SIGPIPE was already pending before blocking it in this thread. The
    // destructor then discards only a SIGPIPE raised while it was held, and an earlier one is
    // still delivered.
    sigpipe_held()
    {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
    }
    ~sigpipe_held()
    {
        sigset_t pending;
        sigpending(&pending);
        // The pending SIGPIPE is taken with a zero timeout before the old mask is restored,
        // because unblocking first would deliver it.
        if (!was_pending_ && sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            struct timespec zero = {0, 0};
            sigtimedwait(&pipe_only, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_held(const sigpipe_held &) = delete;
    sigpipe_held &operator=(const sigpipe_held &) = delete;

private:
    sigset_t old_;
    bool was_pending_ = false;
};

// Writes the length, then the data. A broken pipe ends the attempt at once;
// other failures are retried a bounded number of times.
void write_input(int fd, const void *data, size_t len)
{
    sigpipe_held held;
    // The length goes as 8 bytes in host order: on a little-endian host, len 5 is sent as 05 00 00
    // 00 00 00 00 00.
    uint64_t length = len;
    const char *p = reinterpret_cast<const char *>(&length);
    size_t left = sizeof length;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero or failed write of the length gives up at once, and the data is then never sent.
        if (n <= 0) {
            err_msg("write argument length failed.");
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }

    constexpr int max_failures = 5;
    int failures = 0;
    p = static_cast<const char *>(data);
    left = len;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        err_msg("write argument failed.");
        // EPIPE ends the loop at once. Any other failure counts, so the fifth failure abandons the
        // data after four naps of 10 ms, about 40 ms in all.
        if ((n < 0 && errno == EPIPE) || ++failures >= max_failures)
            break;
        struct timespec nap = {0, 10000000};
        nanosleep(&nap, nullptr);
    }
    if (left == 0)
        err_msg("write argument OK.");
    else
        err_msg("write argument not finished.");
}

}  // namespace

namespace {

// Atomic so the watcher can be set while another thread starts a run; run_scutil loads it once per
// run.
std::atomic<network_setup_watcher> setup_watcher{nullptr};

// The helper with `input_fd` as its standard input and, when `error_fd` is
// valid, that as its standard error; the child's id, or -1.
pid_t start_helper(const char *home, int command, const char *const *args, int input_fd, int error_fd)
{
    // Everything the child needs is made before the fork: the engine has
    // threads, and after fork only async-signal-safe calls are allowed.
    std::string path = std::string(home) + "/subproc";
    // argv[1] is the command number as decimal text. path and number must stay alive until execv,
    // and the child's copy of this frame keeps them.
    std::string number = std::to_string(command);
    std::vector<char *> argv{path.data(), number.data()};
    for (const char *const *a = args; a && *a; ++a)
        argv.push_back(const_cast<char *>(*a));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        err_ret("fork");
        return -1;
    }
    if (pid == 0) {
        // dup2 onto itself would keep close-on-exec: clear it by hand.
        if (input_fd == STDIN_FILENO ? fcntl(STDIN_FILENO, F_SETFD, 0) < 0 : dup2(input_fd, STDIN_FILENO) < 0)
            _exit(255);
        if (error_fd >= 0 && dup2(error_fd, STDERR_FILENO) < 0)
            _exit(255);
        // execv returns only on failure. The child then exits 255, the same code as a failed dup2,
        // so the parent can tell only from the wait status.
        execv(argv[0], argv.data());
        _exit(255);
    }
    return pid;
}

pid_t run_with_input(const char *home, int command, const char *const *args, const void *data, size_t len,
                     int error_fd)
{
    // A missing home, or a null data pointer with a nonzero length, is refused before any pipe or
    // child is made.
    if (!home || (len > 0 && !data))
        return -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err_ret("pipe");
        return -1;
    }
    hvc::unique_fd rd(fds[0]), wr(fds[1]);
    const pid_t pid = start_helper(home, command, args, rd.get(), error_fd);
    if (pid < 0)
        return -1;
    // The parent's read end must close before writing. If the helper ends without reading, the
    // write then fails with EPIPE instead of blocking on a full pipe.
    rd.reset();
    // Write failures are only logged and the pid is still returned, so the caller learns of them
    // only from the helper's exit status.
    write_input(wr.get(), data, len);
    // The helper reads exactly the announced length, so closing our end
    // after the data changes nothing for it and leaks no descriptor here.
    return pid;
}

}  // namespace

extern "C" pid_t run_subproc_with_input(const char *home, int command, const char *const *args,
                                        const void *data, size_t len)
{
    return run_with_input(home, command, args, data, len, -1);
}

extern "C" pid_t run_subproc(const char *home, int command, const char *const *args)
{
    return run_subproc_with_input(home, command, args, nullptr, 0);
}

extern "C" pid_t run_subproc_errors_to(const char *home, int command, const char *const *args, int error_fd)
{
    return run_with_input(home, command, args, nullptr, 0, error_fd);
}

std::string hvc::helper_reason(std::string line)
{
    // Each prefix is stripped once, in order: "subproc: refused: X; nothing was changed" becomes
    // "X".
    for (std::string_view prefix : {"subproc: ", "refused: "})
        if (line.starts_with(prefix))
            line.erase(0, prefix.size());
    const std::string_view tail = "; nothing was changed";
    if (line.ends_with(tail))
        line.erase(line.size() - tail.size());
    return line.empty() ? "the helper ended with a failure" : line;
}

hvc::helper_lines::helper_lines(std::size_t most, std::function<void(std::string_view)> seen)
    : most_(most), seen_(std::move(seen))
{
}

bool hvc::helper_lines::take(std::string_view chunk)
{
    // The bound is checked after counting, so the chunk that crosses it is dropped whole, and
    // every later call also returns false.
    taken_ += chunk.size();
    if (most_ != 0 && taken_ > most_)
        return false;
    pending_.append(chunk);
    lines(false);
    return true;
}

void hvc::helper_lines::end()
{
    lines(true);
}

void hvc::helper_lines::lines(bool at_end)
{
    std::size_t nl;
    // With longest = 512, 600 bytes without a newline give a 512-byte line and keep 88 bytes. npos
    // is the largest size_t, so min picks the real cut. Only a cut that landed on the newline also
    // erases it.
    while ((nl = pending_.find('\n')) != std::string::npos || (at_end && !pending_.empty()) ||
           pending_.size() > longest) {
        const std::size_t cut = std::min({nl, pending_.size(), longest});
        std::string line = pending_.substr(0, cut);
        pending_.erase(0, cut == nl ? cut + 1 : cut);
        // seen_ gets the raw text; only the logged and remembered copy is masked.
        if (seen_)
            seen_(line);
        for (char &c : line)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '?';
        err_msg("%s", line.c_str());
        // A new line replaces the reason unless the current reason is a refusal and the new line
        // is not. The last refusal therefore wins, and otherwise the last line.
        if (reason_.empty() || line.find("refused: ") != std::string::npos ||
            reason_.find("refused: ") == std::string::npos)
            reason_ = line;
    }
}

extern "C" void set_network_setup_watcher(network_setup_watcher watcher)
{
    setup_watcher.store(watcher);
}

extern "C" pid_t run_scutil(const char *home, const char *server, int exclusive,
                            const char *dns_suffix, const char *tunnel_text)
{
    std::string flag = std::to_string(exclusive);
    // An empty or null suffix is sent as "0", and a null server as an empty argument.
    const char *suffix = dns_suffix && *dns_suffix ? dns_suffix : "0";
    const char *args[] = {server ? server : "", flag.c_str(), suffix, nullptr};
    size_t len = tunnel_text ? strlen(tunnel_text) : 0;
    const network_setup_watcher watcher = setup_watcher.load();
    int fds[2] = {-1, -1};
    // When pipe2 fails, fds stay -1: the helper keeps our standard error and the watcher is not
    // called.
    if (watcher && pipe2(fds, O_CLOEXEC) != 0)
        err_ret("pipe");
    hvc::unique_fd lines(fds[0]), lines_w(fds[1]);
    const pid_t pid = run_with_input(home, SUBPROC_SETUP_NETWORK, args, tunnel_text, len, lines_w.get());
    // Our copy of the write end is closed so the watcher sees end of file once the helper exits.
    lines_w.reset();
    if (pid > 0 && watcher && lines)
        watcher(pid, lines.release());
    return pid;
}

extern "C" int run_session_start(const char *home, int *log_fd)
{
    if (log_fd)
        *log_fd = -1;
    if (!home)
        return -1;
    int sv[2];
    // A socket pair is used because the helper hands a descriptor back on the same channel it
    // reads from.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        err_ret("socketpair");
        return -1;
    }
    hvc::unique_fd ours(sv[0]), theirs(sv[1]);
    const pid_t pid = start_helper(home, SUBPROC_SESSION_START, nullptr, theirs.get(), -1);
    if (pid < 0)
        return -1;
    theirs.reset();
    write_input(ours.get(), nullptr, 0);
    // Nothing more comes from us; the helper's answer can still come back.
    shutdown(ours.get(), SHUT_WR);
    // The helper is reaped before the descriptor is received; the descriptor waits queued on the
    // socket.
    if (wait_subproc(pid, nullptr) < 0)
        err_ret("waitpid %d", static_cast<int>(pid));
    hvc::unique_fd fd(hvc::receive_descriptor(ours.get()));
    struct stat st;
    // Only a plain file of ours that takes appended lines is a log.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid() ||
        !(fcntl(fd.get(), F_GETFL) & O_APPEND) || (fcntl(fd.get(), F_GETFL) & O_ACCMODE) == O_RDONLY)
        return 0;
    if (log_fd)
        *log_fd = fd.release();
    return 0;
}

extern "C" int wait_subproc(pid_t pid, int *status)
{
    if (pid <= 0)
        return -1;
    int st = 0;
    // Waits for this pid only. Other errors, such as a child already reaped, return -1 and leave
    // *status untouched.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (status)
        *status = st;
    return 0;
}
