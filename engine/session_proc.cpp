// The session process, its login child and its tunnel process.
//
// Signals only note themselves here (a flag and a byte in a pipe); the
// reaping, the restore, the logging and the exit happen in ordinary code.
// Children are reaped by their known ids only, so the waits for helper runs
// never lose their child to a handler, and a SIGCHLD that arrives between the
// checks and the wait leaves its byte in the pipe and ends the wait at once.
#include "session_proc.h"

#include "helper.h"
#include "io.h"
#include "log.h"
#include "log_name.h"
#include "login.h"
#include "login_pages.h"
#include "message.h"
#include "session.h"
#include "shown_text.h"
#include "tunnel.h"
#include "tunnel_io.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// The longest login line: "2|", a question of the longest text a unit can
// carry to the client, and the line feed.
constexpr size_t login_line_size = 2 + SSLVPN_MAX_TEXT + 1;
// How long the login's network work may take in all, not counting the time a
// question waits for the user; then the login child is interrupted (and logs
// out when it holds a cookie) and killed a little later.
int login_deadline_seconds = 60;
// What the session's name lookups took of the first login's deadline. Set in
// the creating thread before the fork, which the session process inherits.
thread_local std::chrono::milliseconds login_clock_charged{0};
constexpr int login_interrupt_seconds = 5;
// The down code of the last failed connect.
int connect_down_code = SSLVPN_DOWN_START_FAILED;
// How long a tunnel process may take to stop its helpers and end before it
// is killed; routes are restored only once it has gone.
constexpr int tunnel_stop_seconds = 10;
// How long the helpers of a tunnel process get to end after SIGINT.
constexpr int helper_stop_seconds = 5;
// How long the login child gets to log out of the gateway after SIGINT; its
// own watchdog gives up on the logout a little earlier.
constexpr int logout_seconds = 20;
// How long a tunnel process told to stop waits for run_tunnel to come back
// before it stops its helpers and ends by itself.
constexpr long tunnel_return_ms = 3000;

pid_t tunnel_pid = 0;
// The session process as its children knew it at their fork; a child whose
// parent is no longer this process has lost its session.
pid_t session_pid = 0;
pid_t login_pid = 0;
// Children that were told to end and are not reaped yet.
std::vector<pid_t> signalled;
std::string home_dir;
int cmd_fd = -1;
int msg_fd = -1;

int wake_rd = -1;
int wake_wr = -1;
volatile sig_atomic_t exit_signal = 0;

void note_signal(int sig)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (wake_wr >= 0) {
        ssize_t n = write(wake_wr, &byte, 1);
        (void)n; // a full pipe already holds a wake-up
    }
    errno = saved;
}

void drain_wake_pipe()
{
    unsigned char scrap[64];
    while (read(wake_rd, scrap, sizeof scrap) > 0) {
    }
}

bool exit_requested()
{
    return exit_signal != 0;
}

void set_handler(int sig, void (*handler)(int))
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

// A fork of the client keeps the client's handlers, which would run the
// client's code in this process: every caught signal gets its default, except
// the faults, whose handlers only report a crash.
void drop_inherited_handlers()
{
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP || sig == SIGABRT)
            continue;
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) != 0)
            continue;
        if (!(old.sa_flags & SA_SIGINFO) && (old.sa_handler == SIG_DFL || old.sa_handler == SIG_IGN))
            continue;
        signal(sig, SIG_DFL);
    }
}

// A fork with every signal blocked: until the child has set its own
// handlers, the parent's would run in it. The child unblocks them itself
// (unblock_all_signals); the parent gets its mask back here.
pid_t fork_blocked()
{
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    const pid_t pid = fork();
    if (pid != 0)
        sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

// A child that outlives its session process would hold the tunnel, the
// routes and the gateway session with nobody left to stop or restore them:
// it gets SIGINT when the session process dies, also when that already
// happened before the request took effect.
void end_with_session(pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGINT);
    if (getppid() != parent)
        raise(SIGINT);
}

void unblock_all_signals()
{
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A descriptor moved above the standard ones, so that making it standard
// input or output can never overwrite another one of them.
int above_stdio(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

void send_status(const char *text)
{
    send_text_msg(msg_fd, SSLVPN_MSG_STATUS, text);
}

void send_button(const char *text)
{
    send_text_msg(msg_fd, SSLVPN_MSG_BUTTON, text);
}

void send_down(int code)
{
    send_int_msg(msg_fd, SSLVPN_MSG_DOWN, code);
}

// Helper command 0, waited for: routes, name servers and the network set-up
// back as they were.
void restore_system()
{
    const pid_t pid = run_subproc(home_dir.c_str(), SUBPROC_RESTORE, nullptr);
    if (pid < 0) {
        err_ret("restore");
        return;
    }
    if (wait_subproc(pid, nullptr) < 0)
        err_ret("waitpid %d", static_cast<int>(pid));
}

// True once the child has ended (and is reaped), or is not ours at all.
bool child_ended(pid_t pid)
{
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return true;
    }
}

void reap_known_children()
{
    if (tunnel_pid > 0 && child_ended(tunnel_pid)) {
        dbg_msg(1, "tunnel terminated");
        tunnel_pid = 0;
    }
    if (login_pid > 0 && child_ended(login_pid)) {
        dbg_msg(1, "session timer terminated");
        login_pid = 0;
    }
    std::erase_if(signalled, child_ended);
}

void sleep_ms(long ms)
{
    timespec nap = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&nap, &nap) != 0 && errno == EINTR) {
    }
}

// Waits for one child that was told to end; kills it when it takes longer
// than the given time. Afterwards it is gone and reaped.
void await_child(pid_t pid, int seconds)
{
    if (pid <= 0)
        return;
    for (long waited = 0; waited < seconds * 1000L; waited += 20) {
        if (child_ended(pid)) {
            std::erase(signalled, pid);
            return;
        }
        sleep_ms(20);
    }
    err_msg("child %d did not end in %d seconds, killing it", static_cast<int>(pid), seconds);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::erase(signalled, pid);
}

// Stops the tunnel process and waits until it has gone, so that nothing it
// started is still changing routes while the restore runs.
void stop_tunnel_process()
{
    const pid_t pid = tunnel_pid;
    kill_child(&tunnel_pid, SIGINT);
    await_child(pid, tunnel_stop_seconds);
}

// Tells the login child to log out and waits until it has, so that the
// gateway session is closed before anybody is told that the tunnel stopped.
void stop_login_child()
{
    const pid_t pid = login_pid;
    kill_child(&login_pid, SIGINT);
    await_child(pid, logout_seconds);
}

// The last thing the session process does: a byte back on the command
// socket tells the client that the logout and the restore are done (the
// client waits for it, or for the socket to close, before it ends).
[[noreturn]] void end_session_process()
{
    const char done = 0;
    if (send(cmd_fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EPIPE)
        err_ret("report the end to the client");
    _exit(0);
}

// SIGTERM or SIGINT: whatever runs is stopped and the system restored.
[[noreturn]] void session_exit()
{
    if (tunnel_pid > 0)
        stop_tunnel_process();
    if (login_pid > 0)
        stop_login_child();
    restore_system();
    dbg_msg(0, "Halvicorder SSLVPN[%s] stopped", SSLVPN_ENGINE_VERSION);
    end_session_process();
}

// Check A: the tunnel process ended by itself.
void check_tunnel_ended(sslvpn_session *s)
{
    if (tunnel_pid != 0 || s->state != SSLVPN_STATE_TUNNEL_UP)
        return;
    err_msg("tunnel down unexpected");
    if (login_pid > 0)
        stop_login_child();
    s->state = SSLVPN_STATE_IDLE;
    restore_system();
    send_status("Tunnel closed");
    send_button("1Connect");
    send_down(SSLVPN_DOWN_TUNNEL_CLOSED);
}

// Check B: the session timer (the login child) ended while the tunnel runs.
void check_session_killed(sslvpn_session *s)
{
    if (login_pid != 0 || tunnel_pid <= 0)
        return;
    send_status("Session is killed, cleaning up... ");
    send_button("0Disconnect");
    err_msg("session is killed, killing tunnel");
    stop_tunnel_process();
    s->state = SSLVPN_STATE_IDLE;
    restore_system();
    send_button("1Connect");
    send_status("Tunnel closed");
    send_down(SSLVPN_DOWN_SESSION_KILLED);
}

void service_children(sslvpn_session *s)
{
    reap_known_children();
    if (exit_requested())
        session_exit();
    check_tunnel_ended(s);
    check_session_killed(s);
}

void connect_steps(sslvpn_session *s)
{
    send_status("Setting up the tunnel");
    send_button("1Cancel");
    dbg_msg(1, "starting ssl vpn tunnel[%s]", SSLVPN_ENGINE_VERSION);
    // Each connection counts from zero.
    if (s->shared) {
        __atomic_store_n(&s->shared->bytes_received, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&s->shared->bytes_sent, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&s->shared->link_up, 0, __ATOMIC_RELAXED);
    }
    connect_down_code = SSLVPN_DOWN_START_FAILED;
    const pid_t pid = fwd_login_info(s);
    if (pid < 1) {
        send_status("Set up tunnel failed");
        send_button("0Cancel");
        err_msg("tunnel start failed");
        send_button("1Connect");
        send_down(connect_down_code);
        return;
    }
    dbg_msg(1, "ssl vpn tunnel started");
    s->state = SSLVPN_STATE_TUNNEL_UP;
    tunnel_pid = pid;
}

void stop_steps(sslvpn_session *s)
{
    send_button("0Disconnect");
    send_status("Stopping tunnel");
    dbg_msg(1, "stopping ssl vpn tunnel[v%s]", SSLVPN_ENGINE_VERSION);
    stop_tunnel_process();
    stop_login_child();
    restore_system();
    dbg_msg(1, "ssl vpn tunnel stopped");
    s->state = SSLVPN_STATE_IDLE;
    tunnel_pid = 0;
    send_button("1Connect");
    send_status("Ready");
}

// One command; false when the loop is to end.
bool handle_command(sslvpn_session *s, int cmd)
{
    dbg_msg(1, "rcv cmd:%d at state[%d]", cmd, s->state);
    const bool up = s->state == SSLVPN_STATE_TUNNEL_UP;
    switch (cmd) {
    case SSLVPN_CMD_CONNECT:
        if (!up)
            connect_steps(s);
        return true;
    case SSLVPN_CMD_DISCONNECT:
        if (up)
            stop_steps(s);
        return true;
    case SSLVPN_CMD_EXIT:
        if (up)
            stop_steps(s);
        return false;
    default:
        err_msg("unknown command(%d) from client", cmd);
        return true;
    }
}

void control_loop(sslvpn_session *s)
{
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE);
    for (;;) {
        service_children(s);
        pollfd p[2] = {{cmd_fd, POLLIN, 0}, {wake_rd, POLLIN, 0}};
        const int n = poll(p, 2, -1);
        if (n < 0) {
            if (errno != EINTR)
                err_ret("select");
            continue;
        }
        if (n == 0) {
            err_msg("unexpected timeout");
            continue;
        }
        if (p[1].revents)
            drain_wake_pipe();
        service_children(s);
        if (!p[0].revents)
            continue;
        int cmd = SSLVPN_CMD_EXIT;
        const int len = recv_msg(cmd_fd, buf.data(), buf.size());
        if (len < 0) {
            err_ret("rcv command from client");
            err_msg("Prentend to rcv exit cmd");
        } else if (len >= 4) {
            int32_t value;
            memcpy(&value, buf.data(), sizeof value);
            cmd = value;
        } else {
            cmd = -1;
        }
        if (!handle_command(s, cmd))
            return;
    }
}

// A value cut at its first line feed: one line of the login's input must
// never turn into two.
std::string one_line(const char *text)
{
    if (!text)
        return {};
    const char *end = strchr(text, '\n');
    return end ? std::string(text, static_cast<size_t>(end - text)) : std::string(text);
}

// Reads the login child's lines while watching for the signals that end the
// session process.
class login_reader {
public:
    enum class result { line, failed, too_long, interrupted, out_of_time };

    // The budget runs only while this reader waits for the login child: the
    // time a question waits for the user is not the gateway's.
    login_reader(int fd, std::chrono::milliseconds budget) : fd_(fd), left_(budget) {}

    result next(std::string &line)
    {
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                line.assign(buf_, 0, nl);
                buf_.erase(0, nl + 1);
                return result::line;
            }
            if (buf_.size() >= login_line_size - 1) {
                line = buf_;
                return result::too_long;
            }
            switch (wait_within(fd_)) {
            case wait_result::ready:
                break;
            case wait_result::ended:
                return result::interrupted;
            case wait_result::out_of_time:
                return result::out_of_time;
            }
            char chunk[4096];
            const size_t room = std::min(sizeof chunk, login_line_size - 1 - buf_.size());
            const ssize_t n = read(fd_, chunk, room);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return result::failed;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Waits until fd is readable; false when an ending signal came first,
    // or when the client has gone (it shuts its message socket down before
    // it asks this process to exit, and then waits for the logout).
    static bool wait_readable(int fd)
    {
        std::chrono::milliseconds unlimited = std::chrono::milliseconds::max();
        return wait(fd, unlimited) == wait_result::ready;
    }

private:
    enum class wait_result { ready, ended, out_of_time };

    wait_result wait_within(int fd) { return wait(fd, left_); }

    // Waits until fd is readable, taking the time waited off `left` (max: no
    // limit).
    static wait_result wait(int fd, std::chrono::milliseconds &left)
    {
        using clock = std::chrono::steady_clock;
        const bool limited = left != std::chrono::milliseconds::max();
        for (;;) {
            if (exit_requested())
                return wait_result::ended;
            if (limited && left <= std::chrono::milliseconds::zero())
                return wait_result::out_of_time;
            pollfd p[3] = {{fd, POLLIN, 0}, {wake_rd, POLLIN, 0}, {msg_fd, 0, 0}};
            const auto start = clock::now();
            const int n = poll(p, 3, limited ? static_cast<int>(std::min<long long>(left.count(), INT32_MAX)) : -1);
            if (limited)
                left -= std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
            if (n < 0 && errno != EINTR)
                return wait_result::ready; // let the read report it
            if (n > 0 && p[1].revents)
                drain_wake_pipe();
            if (n > 0 && p[0].revents)
                return exit_requested() ? wait_result::ended : wait_result::ready;
            if (n > 0 && (p[2].revents & POLLHUP)) {
                err_msg("client gone");
                return wait_result::ended;
            }
        }
    }

    int fd_;
    std::chrono::milliseconds left_;
    std::string buf_;
};

bool write_all(int fd, const std::string &text)
{
    return writen(fd, text.data(), text.size()) == 0;
}

// Relays one question to the client and its answer to the login child.
// The login has made the gateway's words safe already; whatever else a
// line holds still reaches the client only as one line of text.
bool relay_question(const std::string &line_text, int to_login)
{
    const std::string question = hvc::shown_text(line_text);
    send_text_msg(msg_fd, SSLVPN_MSG_PROMPT, question.c_str());
    dbg_msg(1, "send GUI:%s\n", hvc::login_pages::question_for_log(question).c_str());
    if (!login_reader::wait_readable(msg_fd))
        return false;
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE + 1);
    const int n = recv_msg(msg_fd, buf.data(), SSLVPN_MSG_BUFSIZE);
    if (n < 4)
        return false;
    buf[static_cast<size_t>(n)] = '\0';
    int32_t type;
    memcpy(&type, buf.data(), sizeof type);
    if (type != SSLVPN_MSG_PROMPT)
        return false;
    const std::string answer = one_line(buf.data() + 4);
    // Only the certificate answer is no secret: passwords, PINs and token
    // codes stay out of the log.
    if (hvc::msg::kind_of_question(question).kind == hvc::msg::question_kind::certificate)
        dbg_msg(1, "receive input from GUI:%s", answer.c_str());
    else
        dbg_msg(1, "receive input from GUI:%s", hvc::login_pages::masked(answer).c_str());
    if (!write_all(to_login, answer + "\n"))
        err_ret("write answer to login");
    return true;
}

// What the login wrote on its fingerprint pipe before the success line.
std::string read_fingerprint(int fd)
{
    std::string text;
    for (int rounds = 0; rounds < 250; ++rounds) {
        pollfd p = {fd, POLLIN, 0};
        const int n = poll(&p, 1, 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        char chunk[128];
        const ssize_t r = read(fd, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0 || text.size() > 1024)
            break;
        text.append(chunk, static_cast<size_t>(r));
    }
    return text;
}

// The tunnel process: while it stops, it still has to stop the helpers it
// started; whichever of its threads gets there first does that and ends the
// process.
std::atomic<bool> tunnel_finishing{false};
int tunnel_wake_rd = -1;
int tunnel_wake_wr = -1;
// Once told to stop, the tunnel process says nothing more to the client: the
// session process reports the stop. Its message socket is then replaced by
// this descriptor of /dev/null, which takes every later message silently.
int tunnel_quiet_fd = -1;
int tunnel_msg_fd = -1;

void await_helper(pid_t pid, long deadline_ms, long &waited)
{
    if (pid <= 0)
        return;
    while (waited < deadline_ms) {
        int status;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        sleep_ms(20);
        waited += 20;
    }
}

[[noreturn]] void finish_tunnel_process()
{
    if (tunnel_finishing.exchange(true)) {
        for (;;)
            pause();
    }
    dbg_msg(1, "killing pppd ...");
    const pid_t pppd = tunnel_pppd_pid();
    const pid_t setup = io_setup_network_pid();
    tunnel_stop_helpers();
    long waited = 0;
    await_helper(pppd, helper_stop_seconds * 1000L, waited);
    await_helper(setup, helper_stop_seconds * 1000L, waited);
    // Normally the session process restores once this process has ended;
    // without it nobody else will.
    if (getppid() != session_pid) {
        err_msg("session process gone, restoring the system");
        restore_system();
    }
    _exit(0);
}

// Waits for the tunnel process's SIGINT or SIGTERM. The handler has already
// told the tunnel to end; when run_tunnel does not come back in time (it may
// be stuck connecting), this thread ends the process itself.
void tunnel_signal_watch()
{
    for (;;) {
        pollfd p = {tunnel_wake_rd, POLLIN, 0};
        if (poll(&p, 1, -1) > 0)
            break;
    }
    for (long waited = 0; waited < tunnel_return_ms && !tunnel_finishing.load(); waited += 20)
        sleep_ms(20);
    finish_tunnel_process();
}

[[noreturn]] void run_tunnel_process(sslvpn_session *s, const std::string &line, const std::string &fingerprint)
{
    // Handlers are set before anything else, with a watcher for them.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        tunnel_wake_rd = fds[0];
        tunnel_wake_wr = fds[1];
    }
    tunnel_quiet_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    tunnel_msg_fd = s->msg_sock;
    set_handler(SIGINT, tunnel_interrupt_handler);
    set_handler(SIGTERM, tunnel_interrupt_handler);
    signal(SIGCHLD, SIG_DFL);
    end_with_session(session_pid);
    // Signals are still blocked from the fork: the watcher keeps that mask.
    std::thread(tunnel_signal_watch).detach();
    unblock_all_signals();
    send_status("Login succeed");

    const auto fields = hvc::session::parse_success_line(line);
    const std::string flag_text = std::to_string(fields.exclusive_routing);
    dbg_msg(1, "server=%s[%s] port=%s[%d] version=%s tunnel=%s cookie=%s exclusive routing: %s\n",
            fields.address.c_str(), s->gateway.host ? s->gateway.host : "", fields.port.c_str(), s->gateway.port,
            fields.version_text.c_str(), fields.tunnel_text.c_str(),
            hvc::login_pages::masked(fields.cookie).c_str(), flag_text.c_str());
    if (tunnel_set_gateway_fingerprint(fingerprint.c_str()) != 0)
        err_msg("no usable certificate fingerprint from the login");
    dbg_msg(1, "starting pppd");
    send_status("Starting PPPd");
    run_tunnel(s, fields.tunnel_text.c_str(), fields.cookie.c_str(), fields.version, fields.exclusive_routing);
    dbg_msg(1, "tunnel finished, killing session");
    finish_tunnel_process();
}

[[noreturn]] void run_login_child(sslvpn_session *s, int from_session, int to_session, int fingerprint_wr)
{
    // The login keeps none of the session process's handling: a SIGINT
    // before its own handlers are in place simply ends it. A hang-up stays
    // ignored, as in the session process: a client that ends as a terminal's
    // session leader hangs the terminal up, and the login child must still
    // log out when the session process tells it to.
    for (int sig : {SIGINT, SIGTERM, SIGCHLD})
        signal(sig, SIG_DFL);
    signal(SIGHUP, SIG_IGN);
    end_with_session(session_pid);
    unblock_all_signals();
    close(wake_rd);
    close(wake_wr);
    close(cmd_fd);
    close(msg_fd);
    from_session = above_stdio(from_session);
    to_session = above_stdio(to_session);
    if (from_session < 0 || dup2(from_session, STDIN_FILENO) < 0) {
        err_ret("dup2 in");
        _exit(1);
    }
    if (dup2(to_session, STDOUT_FILENO) < 0) {
        err_ret("dup2 out");
        _exit(1);
    }
    close(from_session);
    close(to_session);

    std::string program = home_dir + "/get_zantisslvpn_info";
    std::string port = std::to_string(s->gateway.port);
    std::string proxy_host = s->proxy.host ? s->proxy.host : "";
    std::string proxy_port = s->proxy.host ? std::to_string(s->proxy.port) : "";
    std::string realm = s->realm;
    char *argv[] = {program.data(), home_dir.data(), s->gateway.host, port.data(),
                    proxy_host.data(), proxy_port.data(), realm.data(), nullptr};
    dbg_msg(1, "execl %s %s %s %s %s %s %s...", argv[0], argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]);
    login_set_fingerprint_fd(fingerprint_wr);
    const int rc = get_zantisslvpn_info(6, argv);
    fflush(stdout);
    _exit(rc);
}

} // namespace

namespace hvc::session {

void set_login_deadline(int seconds)
{
    login_deadline_seconds = seconds;
}

std::chrono::milliseconds login_deadline()
{
    return std::chrono::seconds(login_deadline_seconds);
}

const char *login_deadline_text()
{
    thread_local char text[64];
    snprintf(text, sizeof text, "The gateway did not answer within %d seconds.", login_deadline_seconds);
    return text;
}

void charge_login_clock(std::chrono::milliseconds spent)
{
    login_clock_charged = spent;
}

success_line parse_success_line(std::string_view line)
{
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t bar = line.find('|', start);
        fields.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    auto field = [&](size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };
    success_line out;
    out.address = field(1);
    out.port = field(2);
    out.version_text = field(3);
    out.tunnel_text = field(4);
    out.cookie = field(5);
    out.version = static_cast<int>(std::strtol(out.version_text.c_str(), nullptr, 0));
    const std::string flag = field(6);
    char *end = nullptr;
    const long value = std::strtol(flag.c_str(), &end, 0);
    out.exclusive_routing = end != flag.c_str() && value > 0 && value <= INT32_MAX ? static_cast<int>(value) : 0;
    return out;
}

} // namespace hvc::session

extern "C" {

void reap_children(int sig)
{
    note_signal(sig);
}

void session_exit_handler(int sig)
{
    exit_signal = sig;
    note_signal(sig);
}

void tunnel_interrupt_handler(int sig)
{
    const int saved = errno;
    if (tunnel_quiet_fd >= 0 && tunnel_msg_fd >= 0)
        dup2(tunnel_quiet_fd, tunnel_msg_fd);
    tunnel_stop();
    tunnel_stop_helpers();
    const unsigned char byte = static_cast<unsigned char>(sig);
    if (tunnel_wake_wr >= 0) {
        ssize_t n = write(tunnel_wake_wr, &byte, 1);
        (void)n;
    }
    errno = saved;
}

void kill_child(pid_t *pid, int sig)
{
    if (!pid)
        return;
    dbg_msg(1, "kill_child:%d", static_cast<int>(*pid));
    sigset_t chld, old;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, &old);
    if (*pid > 0) {
        kill(*pid, sig);
        signalled.push_back(*pid);
    }
    *pid = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

} // extern "C"

namespace {

// A log file opened without following a link, kept only when it is a plain
// file with one name that belongs to this user.
int open_own_file(int dir, const char *name)
{
    hvc::unique_fd fd(openat(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                             0600));
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != getuid())
        return -1;
    fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd.release();
}

// The user's own log under ~/.hvcsslvpn, for when the helper folder's file
// is not the user's; `path` gets its name.
int open_user_state_log(std::string &path)
{
    const char *home = getenv("HOME");
    const passwd *pw = home && *home ? nullptr : getpwuid(getuid());
    const std::string base = home && *home ? home : pw && pw->pw_dir ? pw->pw_dir : "";
    if (base.empty())
        return -1;
    const std::string folder = base + "/.hvcsslvpn";
    mkdir(folder.c_str(), 0700);
    hvc::unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != getuid())
        return -1;
    path = folder + "/halvicordersslvpn.log";
    return open_own_file(dir.get(), "halvicordersslvpn.log");
}

void read_log_level(const std::string &dir)
{
    int level = 1;
    if (get_loglevel((dir + "/config").c_str(), &level) < 0) {
        err_msg("fail to get log level, use the default level 1");
        level = 1;
    }
    set_loglevel(level);
    dbg_msg(1, "set the loglevel to %d", level);
    apply_log_size_limit((dir + "/config").c_str());
}

} // namespace

extern "C" {

void init_session_log(const char *home)
{
    if (!home)
        return;
    const std::string dir = home;
    const std::string path = dir + "/" + hvc::engine_log_name(getuid());
    // The helper run's own lines belong in the log that it prepares, not on
    // the user's terminal.
    hold_log_lines(1);
    int fd = -1;
    if (run_session_start(home, &fd) < 0) {
        hold_log_lines(0);
        return;
    }
    // The helper hands the new file over; without it (an older helper, or
    // one that refused) the name is opened, and kept only when it is ours.
    std::string own_file;
    if (fd < 0 && (fd = open_own_file(AT_FDCWD, path.c_str())) < 0)
        fd = open_user_state_log(own_file);
    if (begin_log_fd(fd, path.c_str()) < 0) {
        hold_log_lines(0);
        return;
    }
    if (!own_file.empty())
        err_msg("%s is not this user's own file; this session logs to %s", path.c_str(), own_file.c_str());
    read_log_level(dir);
}

void continue_session_log(const char *home)
{
    // The session process inherits the log its client was handed when the
    // session started; the helper is not asked again, which would start
    // another file in the middle of the session.
    if (home && log_handed_over((std::string(home) + "/" + hvc::engine_log_name(getuid())).c_str())) {
        read_log_level(home);
        return;
    }
    init_session_log(home);
}

namespace {

// Every line the helper writes until it closes its end, into our log; what
// a refusal tells the user (see hvc::helper_lines). The helper says little
// and bounds what it says; so does this.
std::string log_helper_lines(hvc::unique_fd &lines)
{
    hvc::helper_lines said(256 * 1024);
    while (lines) {
        char buf[4096];
        const ssize_t n = read(lines.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !said.take(std::string_view(buf, static_cast<std::size_t>(n))))
            lines.reset();
    }
    said.end();
    return said.reason();
}

} // namespace

pid_t fwd_login_info(sslvpn_session *s)
{
    const char *server = s->proxy.addr[0] ? s->proxy.addr : s->gateway.addr;
    const char *route_args[] = {server, nullptr};
    // The helper's lines come to us, not to whatever our standard error is:
    // they go into the user's log, and a refusal's reason to the client.
    int err_pipe[2] = {-1, -1};
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        err_ret("pipe");
    hvc::unique_fd helper_lines(err_pipe[0]), helper_err(err_pipe[1]);
    const pid_t backup = run_subproc_errors_to(home_dir.c_str(), SUBPROC_BACKUP_ROUTE, route_args, helper_err.get());
    helper_err.reset();
    if (backup < 0) {
        err_ret("back up route");
        return -1;
    }
    const std::string refusal = log_helper_lines(helper_lines);
    int backup_status = 0;
    if (wait_subproc(backup, &backup_status) < 0) {
        err_ret("waitpid %d", static_cast<int>(backup));
    } else if (WIFEXITED(backup_status) && WEXITSTATUS(backup_status) == 2) {
        // Refused with nothing changed (another session's tunnel runs, say):
        // no login is tried and there is nothing to undo.
        const std::string notice = "the tunnel cannot start: " + hvc::helper_reason(refusal);
        err_msg("%s", notice.c_str());
        send_text_msg(msg_fd, SSLVPN_MSG_NOTICE, notice.c_str());
        return -1;
    }
    dbg_msg(1, "route backup done\n");

    // From here on a failure undoes the route backup too.
    auto failed = [&]() -> pid_t {
        if (!exit_requested())
            restore_system();
        return -1;
    };

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err_ret("pipe");
        return failed();
    }
    hvc::unique_fd from_login(fds[0]), login_out(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err_ret("pipe2");
        return failed();
    }
    hvc::unique_fd login_in(fds[0]), to_login(fds[1]);
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err_ret("pipe2");
        return failed();
    }
    hvc::unique_fd fingerprint_rd(fds[0]), fingerprint_wr(fds[1]);

    const pid_t child = fork_blocked();
    if (child < 0) {
        err_ret("fork");
        return failed();
    }
    if (child == 0) {
        from_login.reset();
        to_login.reset();
        fingerprint_rd.reset();
        run_login_child(s, login_in.release(), login_out.release(), fingerprint_wr.release());
    }
    login_pid = child;
    login_in.reset();
    login_out.reset();
    fingerprint_wr.reset();

    auto login_failed = [&]() -> pid_t {
        err_msg("setup tunnel failed\n");
        kill_child(&login_pid, SIGINT);
        return failed();
    };
    // A gateway that does not answer in time, or answers without end: the
    // login child gets its SIGINT (to log out) and then its SIGKILL, and the
    // connect ends as a set-up time-out.
    auto login_timed_out = [&](const std::string &notice) -> pid_t {
        err_msg("%s", notice.c_str());
        send_text_msg(msg_fd, SSLVPN_MSG_NOTICE, notice.c_str());
        connect_down_code = SSLVPN_DOWN_SETUP_TIMEOUT;
        const pid_t pid = login_pid;
        kill_child(&login_pid, SIGINT);
        await_child(pid, login_interrupt_seconds);
        return failed();
    };

    send_status("Connecting...");
    std::string credentials;
    for (const char *value : {s->vpn_user, s->vpn_password, s->proxy_user, s->proxy_password, s->pkcs12_path,
                              s->pkcs12_password})
        credentials += one_line(value) + "\n";
    if (!write_all(to_login.get(), credentials))
        err_ret("write credentials");
    dbg_msg(1, "waiting cookie...");

    login_reader reader(from_login.get(),
                        hvc::session::login_deadline() - std::exchange(login_clock_charged, std::chrono::milliseconds(0)));
    std::string line;
    for (;;) {
        switch (reader.next(line)) {
        case login_reader::result::line:
            break;
        case login_reader::result::too_long:
            err_msg("fwd_login_info: buf is not large enough: %s\n", hvc::shown_text(line).c_str());
            return login_failed();
        case login_reader::result::failed:
            err_ret("fgets");
            return login_failed();
        case login_reader::result::interrupted:
            return login_failed();
        case login_reader::result::out_of_time:
            return login_timed_out(hvc::session::login_deadline_text());
        }
        const char kind = line.empty() ? '\0' : line[0];
        const std::string text = line.size() > 2 ? line.substr(2) : std::string();
        if (kind == '0')
            break;
        if (kind == '2') {
            if (!relay_question(text, to_login.get()))
                return login_failed();
            continue;
        }
        const std::string notice = hvc::shown_text(text);
        if (kind == '1' && notice == hvc::login::answer_too_large)
            return login_timed_out(notice);
        dbg_msg(1, "rcv notice:%s", notice.c_str());
        send_text_msg(msg_fd, SSLVPN_MSG_NOTICE, notice.c_str());
        if (kind == '1')
            return login_failed();
    }

    from_login.reset();
    to_login.reset();
    dbg_msg(1, "get cookie");
    const std::string fingerprint = read_fingerprint(fingerprint_rd.get());
    fingerprint_rd.reset();

    const pid_t tunnel = fork_blocked();
    if (tunnel < 0) {
        err_ret("fork");
        kill_child(&login_pid, SIGINT);
        return failed();
    }
    if (tunnel == 0) {
        close(wake_rd);
        close(wake_wr);
        wake_rd = wake_wr = -1;
        close(cmd_fd);
        s->cmd_sock = -1;
        run_tunnel_process(s, line, fingerprint);
    }
    tunnel_pid = tunnel;
    return tunnel;
}

[[noreturn]] void run_session_process(sslvpn_session *s, int cmd_sock, int msg_sock)
{
    cmd_fd = cmd_sock;
    msg_fd = msg_sock;
    session_pid = getpid();
    s->cmd_sock = cmd_sock;
    s->msg_sock = msg_sock;
    s->state = SSLVPN_STATE_IDLE;
    s->event_thread_started = 0;
    home_dir = s->home ? s->home : "";
    // Output the client had buffered is the client's: the login child's
    // standard output is its line to this process.
    __fpurge(stdout);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        _exit(1);
    wake_rd = fds[0];
    wake_wr = fds[1];
    // Signals arrive blocked from the client's fork.
    drop_inherited_handlers();
    set_handler(SIGTERM, session_exit_handler);
    set_handler(SIGINT, session_exit_handler);
    set_handler(SIGCHLD, reap_children);
    signal(SIGPIPE, SIG_IGN);
    // A client that ends as a terminal's session leader hangs the terminal
    // up; this process still has to stop the tunnel and restore the system,
    // and it ends by itself once the client's command socket closes.
    signal(SIGHUP, SIG_IGN);
    unblock_all_signals();

    continue_session_log(home_dir.c_str());
    dbg_msg(0, "sslvpn connection version:%s", SSLVPN_ENGINE_VERSION);
    control_loop(s);
    end_session_process();
}

} // extern "C"
