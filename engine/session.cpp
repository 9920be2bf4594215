// The client's half of a session: the record, the statistics mapping, the
// two socket pairs, the session process's double fork, and the event thread
// that hands the engine's messages to callbacks or to the polling getters.
#include "session.h"

#include "log.h"
#include "session_proc.h"
#include "unique_fd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

// How long destroy waits for the session process to stop the tunnel, log out
// and restore the system: its own bounds for each step fit within it.
constexpr std::chrono::seconds session_end_limit{45};

// Copies text into a fixed field, cut to size - 1 characters, with its NUL.
void copy_cut(char *field, size_t size, const char *text)
{
    if (size == 0)
        return;
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n > 0)
        memcpy(field, text, n);
    field[n] = '\0';
}

int load(const int &v)
{
    return std::atomic_ref<int>(const_cast<int &>(v)).load();
}

void store(int &v, int value)
{
    std::atomic_ref<int>(v).store(value);
}

// Holds a record's mutex for one scope.
class locked {
public:
    explicit locked(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~locked() { pthread_mutex_unlock(&m_); }
    locked(const locked &) = delete;
    locked &operator=(const locked &) = delete;

private:
    pthread_mutex_t &m_;
};

// The record with everything create has put into it so far; the sockets and
// the synchronisation objects are held apart until create succeeds.
void free_record(sslvpn_session *s)
{
    if (!s)
        return;
    for (char *text : {s->home, s->gateway.host, s->proxy.host, s->vpn_user, s->vpn_password, s->proxy_user,
                       s->proxy_password, s->pkcs12_path, s->pkcs12_password})
        free(text);
    if (s->shared)
        munmap(s->shared, SSLVPN_SHARED_STATE_SIZE);
    free(s);
}

struct record_deleter {
    void operator()(sslvpn_session *s) const { free_record(s); }
};
using record_ptr = std::unique_ptr<sslvpn_session, record_deleter>;

// A zeroed record with its statistics mapping; null with the reason.
record_ptr make_record(const char **why)
{
    record_ptr s(static_cast<sslvpn_session *>(calloc(1, sizeof(sslvpn_session))));
    if (!s) {
        *why = "calloc failed";
        return nullptr;
    }
    s->cmd_sock = -1;
    s->msg_sock = -1;
    return s;
}

bool map_shared_state(sslvpn_session *s)
{
    void *p = mmap(nullptr, SSLVPN_SHARED_STATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return false;
    s->shared = static_cast<sslvpn_shared_state *>(p);
    s->shared->bytes_received = 0;
    s->shared->bytes_sent = 0;
    s->shared->link_up = 0;
    return true;
}

// A copy of a text that is neither null nor empty (null otherwise); false
// when the copy cannot be made.
bool copy_given(char *&field, const char *text)
{
    field = nullptr;
    if (!text || !*text)
        return true;
    field = strdup(text);
    return field != nullptr;
}

// The mutex and the condition, destroyed with their owner.
class sync_objects {
public:
    explicit sync_objects(sslvpn_session *s) : s_(s) {}
    sync_objects(const sync_objects &) = delete;
    sync_objects &operator=(const sync_objects &) = delete;
    ~sync_objects()
    {
        if (cond_)
            pthread_cond_destroy(&s_->cond);
        if (mutex_)
            pthread_mutex_destroy(&s_->mutex);
    }
    // The text of what failed, or null.
    const char *init()
    {
        if (pthread_mutex_init(&s_->mutex, nullptr) != 0)
            return "Init mutex error";
        mutex_ = true;
        if (pthread_cond_init(&s_->cond, nullptr) != 0)
            return "Init condition variable error";
        cond_ = true;
        return nullptr;
    }
    void keep() { mutex_ = cond_ = false; }

private:
    sslvpn_session *s_;
    bool mutex_ = false;
    bool cond_ = false;
};

// The event thread takes no signals: they belong to the client's threads,
// which may wait for them.
bool start_event_thread(sslvpn_session *s)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&s->event_thread, nullptr, sslvpn_session_event_thread, s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return false;
    s->event_thread_started = 1;
    return true;
}

// A fork whose child starts with every signal blocked: the client's
// handlers would otherwise run in it.
pid_t fork_blocked()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child != 0)
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return child;
}

void reap(pid_t pid)
{
    // A client that lets its children be reaped for it gets ECHILD here.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

enum class lookup_outcome {
    resolved,
    // The name service answered that the name has no address.
    no_such_name,
    // The name service could not answer now (a name server that refused or
    // failed, a network not up yet): nothing is known of the name.
    unavailable,
    timed_out,
    interrupted,
};

// What the lookup child tells: getaddrinfo's result and, when the name
// resolved, its first IPv4 address as text (empty when it has none).
struct lookup_answer {
    int rc;
    char addr[64];
};

lookup_outcome failed_lookup(int rc)
{
    switch (rc) {
    case EAI_AGAIN:  // no answer from any name server, or a server failure
    case EAI_FAIL:   // a name server that refused or could not answer
    case EAI_MEMORY:
    case EAI_SYSTEM:
        return lookup_outcome::unavailable;
    default:
        return lookup_outcome::no_such_name;
    }
}

// The signals a client takes as its user's quit. Only these end a lookup
// at once; any other (a wake-up, a child's end, a resized terminal) waits
// until the lookup is over, so that it cannot pass for the user's Ctrl-C.
constexpr int quit_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The user's quit as the client's handler told it (sslvpn_session_note_quit):
// a process-directed signal goes to any thread that does not block it, and
// may come before the lookup waits, so the wait cannot count on its own
// thread being interrupted. The pipe wakes a wait already begun; it is never
// drained, as the quit is never taken back.
std::atomic<bool> quit_noted{false};
std::atomic<int> quit_pipe_wr{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "read and written in a signal handler");

// The pipe's read end, made on first use outside any handler; -1 when it
// could not be made (the flag is then looked at between the wait's slices).
int quit_pipe_rd()
{
    static const int rd = [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return -1;
        quit_pipe_wr.store(fds[1]);
        return fds[0];
    }();
    return rd;
}

// For the life of the lookup's wait, the quit signals are held between two
// waits (one that comes then ends the next wait at once rather than being
// missed), and the mask for the wait itself lets only those through that the
// caller had not blocked.
class quit_signals_only {
public:
    quit_signals_only()
    {
        sigset_t quit;
        sigemptyset(&quit);
        for (int sig : quit_signals)
            sigaddset(&quit, sig);
        pthread_sigmask(SIG_BLOCK, &quit, &saved_);
        sigfillset(&wait_mask_);
        for (int sig : quit_signals)
            if (!sigismember(&saved_, sig))
                sigdelset(&wait_mask_, sig);
    }
    ~quit_signals_only() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    quit_signals_only(const quit_signals_only &) = delete;
    quit_signals_only &operator=(const quit_signals_only &) = delete;

    // poll for at most `ms`; -1 with EINTR only for a quit signal.
    int poll(std::span<pollfd> p, long long ms) const
    {
        const timespec limit = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
        return ppoll(p.data(), p.size(), &limit, &wait_mask_);
    }

private:
    sigset_t saved_;
    sigset_t wait_mask_;
};

// Looks host up in a child process, so that a name server that never
// answers holds the caller no longer than `limit`: the child is then killed,
// and nothing of the lookup (no thread inside the resolver, no lock it
// holds) stays behind in the client.
lookup_outcome look_up(sslvpn_endpoint *ep, const char *host, int port, std::chrono::milliseconds limit)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + limit;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return lookup_outcome::unavailable;
    hvc::unique_fd answer_rd(fds[0]), answer_wr(fds[1]);
    const pid_t parent = getpid();
    const pid_t child = fork_blocked();
    if (child < 0)
        return lookup_outcome::unavailable;
    if (child == 0) {
        // The child ends with its client, however the client ends, and
        // keeps none of the client's descriptors but the answer's.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(1);
        const int keep = answer_wr.get();
        if (keep > 3)
            close_range(3, static_cast<unsigned>(keep - 1), 0);
        close_range(static_cast<unsigned>(std::max(keep + 1, 3)), ~0U, 0);
        lookup_answer answer{};
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *found = nullptr;
        const std::string service = std::to_string(port);
        answer.rc = getaddrinfo(host, service.c_str(), &hints, &found);
        if (answer.rc == 0) {
            for (const addrinfo *ai = found; ai; ai = ai->ai_next) {
                if (ai->ai_family != AF_INET)
                    continue;
                const auto *in = reinterpret_cast<const sockaddr_in *>(ai->ai_addr);
                if (inet_ntop(AF_INET, &in->sin_addr, answer.addr, sizeof answer.addr))
                    break;
                answer.addr[0] = '\0';
            }
            freeaddrinfo(found);
        }
        // Smaller than a pipe's atomic write: the parent reads it whole or
        // not at all.
        const ssize_t n = write(answer_wr.get(), &answer, sizeof answer);
        _exit(n == static_cast<ssize_t>(sizeof answer) ? 0 : 1);
    }
    answer_wr.reset();

    lookup_answer answer{};
    size_t got = 0;
    bool timed_out = false, interrupted = false;
    {
        const quit_signals_only signals;
        // Made before the flag is looked at: a quit noted after that look
        // finds the pipe and wakes the wait.
        int quit_rd = quit_pipe_rd();
        while (got < sizeof answer) {
            if (quit_noted.load()) {
                interrupted = true;
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            pollfd p[] = {{answer_rd.get(), POLLIN, 0}, {quit_rd, POLLIN, 0}};
            // Short slices: another signal held meanwhile is taken between them.
            const int ready = signals.poll(p, std::min<long long>(left, 200));
            if (ready < 0 && errno == EINTR) {
                interrupted = true;
                break;
            }
            if (ready < 0)
                break;
            // A process forked from the client shares the pipe, not the
            // flag: the client's quit is not this process's, and the pipe
            // would wake every wait.
            if (p[1].revents && !quit_noted.load())
                quit_rd = -1;
            if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = read(answer_rd.get(), reinterpret_cast<char *>(&answer) + got, sizeof answer - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
    }
    if (got < sizeof answer)
        kill(child, SIGKILL);
    reap(child);
    if (timed_out)
        return lookup_outcome::timed_out;
    if (interrupted)
        return lookup_outcome::interrupted;
    // A child that could not tell (killed, out of memory) says nothing of the name.
    if (got < sizeof answer)
        return lookup_outcome::unavailable;
    if (answer.rc != 0) {
        err_msg("can not resolve name %s: %s", host, gai_strerror(answer.rc));
        return failed_lookup(answer.rc);
    }
    answer.addr[sizeof answer.addr - 1] = '\0';
    copy_cut(ep->addr, sizeof ep->addr, answer.addr);
    ep->family = ep->addr[0] ? AF_INET : 0;
    return lookup_outcome::resolved;
}

// resolve_endpoint within `limit`: on failure the address text holds the
// host name, cut to fit.
lookup_outcome resolve_within(sslvpn_endpoint *ep, const char *host, int port, std::chrono::milliseconds limit)
{
    ep->port = port;
    ep->family = 0;
    ep->addr[0] = '\0';
    const lookup_outcome outcome = host ? look_up(ep, host, port, limit) : lookup_outcome::no_such_name;
    if (outcome == lookup_outcome::timed_out)
        err_msg("can not resolve name %s: no answer within %lld ms", host,
                static_cast<long long>(limit.count()));
    if (outcome != lookup_outcome::resolved)
        copy_cut(ep->addr, sizeof ep->addr, host);
    return outcome;
}

// What errno tells a client of a lookup that failed.
int lookup_errno(lookup_outcome outcome)
{
    switch (outcome) {
    case lookup_outcome::timed_out:
        return ETIMEDOUT;
    case lookup_outcome::interrupted:
        return EINTR;
    case lookup_outcome::unavailable:
        return EAGAIN;
    case lookup_outcome::resolved:
    case lookup_outcome::no_such_name:
        break;
    }
    return 0;
}

// The session process, two forks away so that the client never has to reap
// it. The intermediate child reports whether the second fork worked.
bool fork_session_process(sslvpn_session *s, hvc::unique_fd &client_cmd, hvc::unique_fd &client_msg,
                          hvc::unique_fd &session_cmd, hvc::unique_fd &session_msg)
{
    // Signals stay blocked until the session process has its own handlers.
    const pid_t child = fork_blocked();
    if (child < 0)
        return false;
    if (child == 0) {
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(client_cmd.release());
            close(client_msg.release());
            run_session_process(s, session_cmd.release(), session_msg.release());
        }
        _exit(grandchild < 0 ? 1 : 0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Takes a stored text once (see the getters).
int take_text(sslvpn_session *s, char *field, char *buf, size_t size)
{
    if (!s || !buf || size == 0)
        return 0;
    locked lock(s->mutex);
    if (field[0] == '\0')
        return 0;
    const size_t len = strnlen(field, size - 1);
    memcpy(buf, field, len);
    buf[len] = '\0';
    field[0] = '\0';
    return static_cast<int>(len + 1);
}

void store_text(sslvpn_session *s, char *field, size_t size, const char *text)
{
    locked lock(s->mutex);
    copy_cut(field, size, text);
}

void clear_text(sslvpn_session *s, char *field)
{
    locked lock(s->mutex);
    field[0] = '\0';
}

void send_answer(sslvpn_session *s, const char *answer)
{
    if (send_text_msg(s->msg_sock, SSLVPN_MSG_PROMPT, answer ? answer : "") < 0)
        err_ret("send prompt answer");
}

// Without a prompt callback: show the prompt to the getters and wait for
// sslvpn_session_answer_prompt, or for destroy. False when destroy came first.
bool wait_for_answer(sslvpn_session *s, const char *prompt)
{
    std::string answer;
    {
        locked lock(s->mutex);
        copy_cut(s->prompt, sizeof s->prompt, prompt);
        // An answer given before this prompt was asked is not its answer.
        s->answer_ready = 0;
        s->answer[0] = '\0';
        while (!s->answer_ready && !load(s->stopping))
            pthread_cond_wait(&s->cond, &s->mutex);
        if (!s->answer_ready)
            return false;
        answer = s->answer;
        s->answer_ready = 0;
        s->answer[0] = '\0';
        s->prompt[0] = '\0';
    }
    send_answer(s, answer.c_str());
    return true;
}

// One message from the engine; false when the thread is to end.
bool handle_message(sslvpn_session *s, int32_t type, const char *text, int32_t value, bool has_value)
{
    switch (type) {
    case SSLVPN_MSG_QUIT:
        return false;
    case SSLVPN_MSG_STATUS:
        if (s->status_cb) {
            s->status_cb(s->status_data, text);
            clear_text(s, s->status);
        } else {
            store_text(s, s->status, sizeof s->status, text);
        }
        break;
    case SSLVPN_MSG_NOTICE:
        if (s->notice_cb) {
            s->notice_cb(s->notice_data, text);
            clear_text(s, s->notice);
        } else {
            store_text(s, s->notice, sizeof s->notice, text);
        }
        break;
    case SSLVPN_MSG_BUTTON:
        if (s->button_cb) {
            s->button_cb(s->button_data, text);
            clear_text(s, s->button);
        } else {
            store_text(s, s->button, sizeof s->button, text);
        }
        break;
    case SSLVPN_MSG_DOWN:
        if (!has_value)
            break;
        if (s->down_cb) {
            s->down_cb(s->down_data, value);
            store(s->down_code, 0);
        } else {
            // A failed start ends a window's keep-alive as it ends the
            // command line's, which keeps it for the whole attempt: the
            // tunnel's end told right after it must not hide it from a
            // window that polls only now and then.
            std::atomic_ref<int> code(s->down_code);
            int kept = code.load();
            while (kept != SSLVPN_DOWN_START_FAILED && !code.compare_exchange_weak(kept, value)) {
            }
        }
        break;
    case SSLVPN_MSG_PROMPT:
        if (s->prompt_cb) {
            send_answer(s, s->prompt_cb(s->prompt_data, text));
            clear_text(s, s->prompt);
        } else if (!wait_for_answer(s, text)) {
            return false;
        }
        break;
    case SSLVPN_MSG_FLAG:
        if (s->flag_cb) {
            s->flag_cb(s->flag_data);
            store(s->flag, 0);
        } else {
            store(s->flag, 1);
        }
        break;
    case SSLVPN_MSG_CONFIG:
        if (s->config_cb)
            s->config_cb(s->config_data, text);
        break;
    default:
        break;
    }
    return true;
}

// Waits until the session process reports its end (a byte on the command
// socket) or the socket closes; a signal does not cut the wait short.
void await_session_end(int cmd_sock)
{
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + session_end_limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock::now()).count();
        if (left <= 0) {
            err_msg("the session process did not report its end in %d seconds",
                    static_cast<int>(session_end_limit.count()));
            return;
        }
        pollfd p = {cmd_sock, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0 || (n < 0 && errno != EINTR))
            return;
    }
}

} // namespace

extern "C" {

void sslvpn_session_note_quit(void)
{
    const int saved = errno;
    quit_noted.store(true);
    if (const int wr = quit_pipe_wr.load(); wr >= 0) {
        const char byte = 1;
        // A full pipe already wakes every wait.
        const ssize_t n = write(wr, &byte, 1);
        (void)n;
    }
    errno = saved;
}

int resolve_endpoint(sslvpn_endpoint *ep, const char *host, int port)
{
    if (!ep)
        return -1;
    const lookup_outcome outcome = resolve_within(ep, host, port, hvc::session::login_deadline());
    if (outcome == lookup_outcome::resolved)
        return 0;
    errno = lookup_errno(outcome);
    return -1;
}

sslvpn_session *sslvpn_session_create(const char *home, const char *gateway_host, int gateway_port,
                                      const char *realm, const char *vpn_user, const char *vpn_password,
                                      const char *proxy_host, int proxy_port, const char *proxy_user,
                                      const char *proxy_password, const char *pkcs12_path,
                                      const char *pkcs12_password, const char **error)
{
    const char *why = nullptr;
    auto failed = [&](const char *text) -> sslvpn_session * {
        if (error)
            *error = text;
        return nullptr;
    };
    // A lookup that failed, with errno telling a client (keep-alive) whether
    // another attempt may do better, set once everything made so far is
    // released.
    record_ptr s;
    auto lookup_failed = [&](lookup_outcome outcome, const char *cannot_resolve) -> sslvpn_session * {
        s.reset();
        if (error)
            *error = outcome == lookup_outcome::timed_out     ? hvc::session::login_deadline_text()
                     : outcome == lookup_outcome::interrupted ? "Interrupted."
                                                              : cannot_resolve;
        errno = lookup_errno(outcome);
        return nullptr;
    };

    s = make_record(&why);
    if (!s)
        return failed(why);

    s->home = strdup(home ? home : "");
    s->gateway.host = strdup(gateway_host ? gateway_host : "");
    if (!s->home || !s->gateway.host)
        return failed("strdup failed");
    s->gateway.port = gateway_port;
    if (!copy_given(s->vpn_user, vpn_user) || !copy_given(s->vpn_password, vpn_password) ||
        !copy_given(s->proxy.host, proxy_host))
        return failed("strdup failed");
    s->proxy.port = proxy_port;
    if (!copy_given(s->proxy_user, proxy_user) || !copy_given(s->proxy_password, proxy_password) ||
        !copy_given(s->pkcs12_path, pkcs12_path) || !copy_given(s->pkcs12_password, pkcs12_password))
        return failed("strdup failed");
    copy_cut(s->realm, sizeof s->realm, realm);

    if (!map_shared_state(s.get()))
        return failed("mmap state");

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failed("1st socketpair");
    hvc::unique_fd client_cmd(pair[0]), session_cmd(pair[1]);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failed("2nd socketpair");
    hvc::unique_fd client_msg(pair[0]), session_msg(pair[1]);

    // The lookups are the login's first network work: they count against its
    // deadline, and what they took is not given to the first login again.
    const auto lookups_began = std::chrono::steady_clock::now();
    const auto lookup_time_left = [&] {
        return hvc::session::login_deadline() - std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - lookups_began);
    };
    const struct {
        sslvpn_endpoint *ep;
        const char *cannot_resolve;
    } names[] = {{&s->gateway, "Can not resolve Pellarock address"}, {&s->proxy, "Can not resolve proxy address"}};
    for (const auto &[ep, cannot_resolve] : names) {
        if (!ep->host)
            continue;
        const lookup_outcome outcome = resolve_within(ep, ep->host, ep->port, lookup_time_left());
        if (outcome != lookup_outcome::resolved)
            return lookup_failed(outcome, cannot_resolve);
    }
    hvc::session::charge_login_clock(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lookups_began));

    sync_objects sync(s.get());
    if (const char *text = sync.init())
        return failed(text);

    // Before the fork: the session process inherits the log its session was
    // handed, so that one session is one file.
    init_session_log(s->home);
    if (!fork_session_process(s.get(), client_cmd, client_msg, session_cmd, session_msg))
        return failed("Create child error");
    session_cmd.reset();
    session_msg.reset();
    s->cmd_sock = client_cmd.get();
    s->msg_sock = client_msg.get();
    s->awaits_session_end = 1;

    if (!start_event_thread(s.get())) {
        // The session process finds its command socket closed and ends.
        s->cmd_sock = s->msg_sock = -1;
        return failed("Create asyn thread error");
    }
    client_cmd.release();
    client_msg.release();
    sync.keep();
    return s.release();
}

void sslvpn_session_set_notice_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data)
{
    if (s)
        s->notice_cb = cb, s->notice_data = data;
}

void sslvpn_session_set_prompt_callback(sslvpn_session *s, sslvpn_prompt_callback cb, void *data)
{
    if (s)
        s->prompt_cb = cb, s->prompt_data = data;
}

void sslvpn_session_set_status_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data)
{
    if (s)
        s->status_cb = cb, s->status_data = data;
}

void sslvpn_session_set_button_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data)
{
    if (s)
        s->button_cb = cb, s->button_data = data;
}

void sslvpn_session_set_vpndown_callback(sslvpn_session *s, sslvpn_down_callback cb, void *data)
{
    if (s)
        s->down_cb = cb, s->down_data = data;
}

void sslvpn_session_set_flag_callback(sslvpn_session *s, sslvpn_flag_callback cb, void *data)
{
    if (s)
        s->flag_cb = cb, s->flag_data = data;
}

void sslvpn_session_set_config_callback(sslvpn_session *s, sslvpn_text_callback cb, void *data)
{
    if (s)
        s->config_cb = cb, s->config_data = data;
}

int sslvpn_session_send_command(sslvpn_session *s, int command)
{
    if (!s)
        return -1;
    dbg_msg(1, "send command %d", command);
    const int32_t cmd = command;
    if (send_msg(s->cmd_sock, &cmd, sizeof cmd) < 0) {
        errno_text(s->error, sizeof s->error);
        err_msg("send command error:%s", s->error);
        return -1;
    }
    return 0;
}

int sslvpn_session_connect(sslvpn_session *s)
{
    return sslvpn_session_send_command(s, SSLVPN_CMD_CONNECT);
}

int sslvpn_session_disconnect(sslvpn_session *s)
{
    return sslvpn_session_send_command(s, SSLVPN_CMD_DISCONNECT);
}

const char *sslvpn_session_get_error(sslvpn_session *s)
{
    return s ? s->error : "";
}

int sslvpn_session_get_status(sslvpn_session *s, char *buf, size_t size)
{
    return s ? take_text(s, s->status, buf, size) : 0;
}

int sslvpn_session_get_notice(sslvpn_session *s, char *buf, size_t size)
{
    return s ? take_text(s, s->notice, buf, size) : 0;
}

int sslvpn_session_get_prompt(sslvpn_session *s, char *buf, size_t size)
{
    return s ? take_text(s, s->prompt, buf, size) : 0;
}

int sslvpn_session_get_button(sslvpn_session *s, char *buf, size_t size)
{
    return s ? take_text(s, s->button, buf, size) : 0;
}

void sslvpn_session_answer_prompt(sslvpn_session *s, const char *answer)
{
    if (!s)
        return;
    locked lock(s->mutex);
    copy_cut(s->answer, sizeof s->answer, answer ? answer : "");
    s->answer_ready = 1;
    pthread_cond_signal(&s->cond);
}

int sslvpn_session_take_down_code(sslvpn_session *s)
{
    return s ? std::atomic_ref<int>(s->down_code).exchange(0) : 0;
}

int sslvpn_session_take_flag(sslvpn_session *s)
{
    return s ? std::atomic_ref<int>(s->flag).exchange(0) : 0;
}

void sslvpn_session_get_statistics(sslvpn_session *s, sslvpn_statistics *out)
{
    if (!s || !out || !s->shared)
        return;
    // Another process writes these; whole-word loads never see half a value.
    out->bytes_received = __atomic_load_n(&s->shared->bytes_received, __ATOMIC_RELAXED);
    out->bytes_sent = __atomic_load_n(&s->shared->bytes_sent, __ATOMIC_RELAXED);
    out->link_up = __atomic_load_n(&s->shared->link_up, __ATOMIC_RELAXED);
}

void *sslvpn_session_event_thread(void *session)
{
    auto *s = static_cast<sslvpn_session *>(session);
    // One byte more than any unit, so that every text ends with a NUL.
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE + 1);
    while (!load(s->stopping)) {
        const int n = recv_msg(s->msg_sock, buf.data(), SSLVPN_MSG_BUFSIZE);
        if (n <= 0)
            break;
        buf[static_cast<size_t>(n)] = '\0';
        if (n < 4)
            continue;
        int32_t type, value = 0;
        memcpy(&type, buf.data(), sizeof type);
        const bool has_value = n >= 8;
        if (has_value)
            memcpy(&value, buf.data() + 4, sizeof value);
        if (!handle_message(s, type, buf.data() + 4, value, has_value))
            break;
    }
    return nullptr;
}

void sslvpn_session_destroy(sslvpn_session *s)
{
    if (!s)
        return;
    if (s->event_thread_started) {
        // The thread may wait in a read or for a prompt's answer: the flag
        // and the condition end the one, the shutdown the other.
        {
            locked lock(s->mutex);
            store(s->stopping, 1);
            pthread_cond_broadcast(&s->cond);
        }
        shutdown(s->msg_sock, SHUT_RDWR);
        pthread_join(s->event_thread, nullptr);
    }
    if (s->msg_sock >= 0)
        close(s->msg_sock);
    pthread_mutex_destroy(&s->mutex);
    pthread_cond_destroy(&s->cond);
    if (s->cmd_sock >= 0) {
        const int32_t cmd = SSLVPN_CMD_EXIT;
        if (send_msg(s->cmd_sock, &cmd, sizeof cmd) == 0 && s->awaits_session_end)
            await_session_end(s->cmd_sock);
        close(s->cmd_sock);
    }
    free_record(s);
}

} // extern "C"

namespace hvc::session {

sslvpn_session *attach(int cmd_sock, int msg_sock)
{
    const char *why = nullptr;
    record_ptr s = make_record(&why);
    if (!s || !map_shared_state(s.get()))
        return nullptr;
    sync_objects sync(s.get());
    if (sync.init())
        return nullptr;
    s->cmd_sock = cmd_sock;
    s->msg_sock = msg_sock;
    if (!start_event_thread(s.get()))
        return nullptr;
    sync.keep();
    return s.release();
}

} // namespace hvc::session
