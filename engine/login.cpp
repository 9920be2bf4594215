// The login child's program: from the credential lines to the success line,
// then the session timer that holds the gateway session until it is told to
// log out.
#include "login.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "https.h"
#include "io.h"
#include "log.h"
#include "log_name.h"
#include "login_common.h"
#include "login_pages.h"
#include "message.h"
#include "shown_text.h"

extern char **environ;

namespace {

namespace pages = hvc::login_pages;
using hvc::login::fail;
using hvc::login::print_line;
using hvc::login::read_line;

volatile sig_atomic_t logout_requested = 0;
int fingerprint_fd = -1;
// The token code last given; the clock-drift question shows it and a repeated
// answer is refused. It lives as long as the login child.
std::string previous_token_code;

// A stalled logout must not keep the login child alive for long.
constexpr int logout_read_timeout = 5;
constexpr auto logout_budget = std::chrono::seconds(15);

struct login_run {
    std::string home, gateway_host, gateway_port, proxy_host, proxy_port, realm;
    std::string vpn_user, vpn_password, proxy_user, proxy_password, pkcs12_path, pkcs12_password;
    std::unique_ptr<SSL_CTX, hvc::tls::ssl_ctx_deleter> ctx;
    https_conn conn{};
    std::vector<char> buf = std::vector<char>(HTTPS_RESPONSE_SIZE);
    pages::cookie_rule cookies;
    std::string cookie;
    int last = 0;

    login_run() = default;
    login_run(const login_run &) = delete;
    login_run &operator=(const login_run &) = delete;
    ~login_run() { hvc::https::close_connection(conn); }

    std::string_view response() const { return {buf.data(), static_cast<size_t>(std::max(last, 0))}; }
};

// Once the gateway has issued a session cookie, every way the login ends logs
// it out: a failure line, the session process's SIGINT or SIGTERM while the
// login still works, or the session timer's end. Whoever claims the logout
// first does it; a second one does not start another.
struct issued_session {
    const login_run *run = nullptr;
    std::string cookie_text;
};
issued_session issued;
std::atomic<bool> logout_claimed{false};
// The write end of the pipe that wakes the logout thread, -1 while none
// waits; the signal handler reads it.
std::atomic<int> interrupt_wr{-1};
static_assert(std::atomic<int>::is_always_lock_free);
// Within the session process's five seconds between SIGINT and SIGKILL.
constexpr auto early_logout_budget = std::chrono::seconds(4);

// Starts a thread with every signal blocked, so that the signals reach the
// threads that wait for them.
template <typename F>
bool start_quiet_thread(F &&body)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error &e) {
        err_msg("thread: %s", e.what());
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started;
}

// The logout on a connection of its own, given up after `budget`: the login's
// own connection may be in the middle of an answer that never ends.
void logout_within(const login_run &run, const std::string &cookie_text, std::chrono::seconds budget)
{
    struct outcome {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto result = std::make_shared<outcome>();
    const int seconds = static_cast<int>(budget.count());
    const int previous = https_set_read_timeout(seconds);
    if (previous > 0 && previous < seconds)
        https_set_read_timeout(previous);
    const bool started = start_quiet_thread([result, ctx = run.ctx.get(), params = run.conn.params,
                                             host = run.gateway_host, port = run.gateway_port, cookie_text] {
        https_conn conn{};
        conn.ctx = ctx;
        conn.params = params;
        conn.quiet = 1;
        std::vector<char> buf(HTTPS_RESPONSE_SIZE);
        openssl_https_get_url(&conn, "/remote/logout", host.c_str(), port.c_str(), cookie_text.c_str(), buf.data(),
                              static_cast<int>(buf.size()));
        hvc::https::close_connection(conn);
        {
            std::lock_guard lock(result->m);
            result->done = true;
        }
        result->cv.notify_one();
    });
    if (!started)
        return;
    std::unique_lock lock(result->m);
    if (!result->cv.wait_for(lock, budget, [&] { return result->done; }))
        err_msg("logout did not finish in %d seconds", seconds);
}

// The logout of a login that ends before its success line.
void logout_issued_session()
{
    if (!issued.run || logout_claimed.exchange(true))
        return;
    dbg_msg(0, "logging out the session the gateway issued");
    logout_within(*issued.run, issued.cookie_text, early_logout_budget);
}

// From the first usable cookie on, SIGINT and SIGTERM log out before the
// login child ends.
void arm_logout(const login_run &run)
{
    if (issued.run)
        return;
    issued = {&run, "SVPNCOOKIE=" + run.cookie};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        err_ret("pipe2");
        return;
    }
    const int rd = fds[0];
    if (!start_quiet_thread([rd] {
            for (;;) {
                pollfd p = {rd, POLLIN, 0};
                if (poll(&p, 1, -1) > 0)
                    break;
            }
            logout_issued_session();
            _exit(0);
        })) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    interrupt_wr.store(fds[1]);
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = login_interrupt_handler;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// The success line hands the logout to the session timer.
void disarm_logout()
{
    interrupt_wr.store(-1);
}

bool usable_cookie(std::string_view cookie);

// A request that got no answer: a gateway that stopped answering gets its own line.
[[noreturn]] void request_failed(const login_run &run, std::string_view text)
{
    if (run.conn.timed_out) {
        fail("No response from " + run.gateway_host + ":" + run.gateway_port + " in " +
             std::to_string(hvc::https::read_timeout_seconds()) + " seconds.");
    }
    fail(text);
}

[[noreturn]] void insufficient_credentials()
{
    err_msg("no SVPNCOOKIE found");
    fail("Insufficient credential(s). Please check the password, client certificate, etc.");
}

int get(login_run &run, const char *path, const std::string &cookie_text)
{
    run.last = openssl_https_get_url(&run.conn, path, run.gateway_host.c_str(), run.gateway_port.c_str(),
                                     cookie_text.c_str(), run.buf.data(), static_cast<int>(run.buf.size()));
    return run.last;
}

int post(login_run &run, const char *path, const pages::form_body &body)
{
    for (const std::string &field : body.dropped)
        err_msg("the value of %s does not fit the form, sent empty", field.c_str());
    run.last = openssl_https_post_url(&run.conn, path, run.gateway_host.c_str(), run.gateway_port.c_str(), "",
                                      body.text.data(), static_cast<int>(body.text.size()), run.buf.data(),
                                      static_cast<int>(run.buf.size()));
    if (run.conn.timed_out)
        request_failed(run, "Login error.");
    return run.last;
}

bool found_cookie(login_run &run)
{
    run.cookie = run.cookies.apply(run.response());
    // A cookie that cannot go into a request head cannot be logged out either.
    if (!run.cookie.empty() && usable_cookie(run.cookie))
        arm_logout(run);
    return !run.cookie.empty();
}

// The user's own trusted certificates, in hashed-directory form.
std::string trusted_ca_dir()
{
    const char *user_home = getenv("HOME");
    return std::string(user_home ? user_home : "") + "/.hvcsslvpn_trustca";
}

// Runs the trusted-CA script on the directory. The paths go into an argument
// vector, never through a shell, so no character in them can run anything.
void construct_trustca(const std::string &home, const std::string &dir)
{
    const std::string script = home + "/construct_trustca";
    dbg_msg(1, "command to construct trust ca: perl \"%s\" \"%s\"", script.c_str(), dir.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string perl = "perl";
    std::vector<char *> argv{perl.data(), const_cast<char *>(script.c_str()), const_cast<char *>(dir.c_str()),
                             nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "perl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        errno = rc;
        err_ret("construct trust ca");
        return;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void read_settings(login_run &run)
{
    begin_log((run.home + "/" + hvc::engine_log_name(getuid())).c_str());
    const std::string config = run.home + "/config";
    int level = 1;
    if (get_loglevel(config.c_str(), &level) < 0) {
        dbg_msg(0, "no loglevel set, use default");
        level = 1;
    }
    int renegotiation = 0;
    if (get_sslopt(config.c_str(), &renegotiation) < 0)
        dbg_msg(0, "openssl renegotiation allowed");
    int action = 1;
    get_invalid_peer_cert_action(config.c_str(), &action);
    https_set_cert_action(action);
    apply_log_size_limit(config.c_str());

    const std::string trustca = trusted_ca_dir();
    dbg_msg(0, "trusted CA dir: %s", trustca.c_str());
    struct stat st;
    if (stat(trustca.c_str(), &st) == 0)
        construct_trustca(run.home, trustca);

    dbg_msg(0, "set loglevel to %d", level);
    set_loglevel(level);
}

void read_credentials(login_run &run)
{
    for (std::string *field : {&run.vpn_user, &run.vpn_password, &run.proxy_user, &run.proxy_password,
                               &run.pkcs12_path, &run.pkcs12_password})
        *field = read_line().value_or("");
}

void load_pkcs12(SSL_CTX *ctx, const std::string &path, const std::string &password)
{
    switch (hvc::tls::load_pkcs12(ctx, path.c_str(), password.c_str())) {
    case hvc::tls::pkcs12_result::loaded: return;
    case hvc::tls::pkcs12_result::not_pkcs12: fail("Invalid PKCS#12 file.");
    case hvc::tls::pkcs12_result::wrong_password: fail("Invalid password for PKCS#12.");
    case hvc::tls::pkcs12_result::unreadable:
    case hvc::tls::pkcs12_result::failed: break;
    }
    fail("SSL Error.");
}

void make_context(login_run &run)
{
    static bool initialised = false;
    if (!initialised) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        signal(SIGPIPE, login_pipe_handler);
        initialised = true;
    }
    run.ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!run.ctx) {
        err_msg("ssl ctx == NULL");
        fail("SSL Error.");
    }
    // A certificate question prints the gateway's certificate whole; its
    // size is bounded here, not by a line on the way to the user.
    SSL_CTX_set_max_cert_list(run.ctx.get(), SSLVPN_MAX_CERT_LIST);
    if (!run.pkcs12_path.empty())
        load_pkcs12(run.ctx.get(), run.pkcs12_path, run.pkcs12_password);

    if (SSL_CTX_load_verify_dir(run.ctx.get(), trusted_ca_dir().c_str()) != 1) {
        hvc::tls::log_errors();
        fail("SSL Error.");
    }
}

void fill_params(login_run &run)
{
    login_params &p = run.conn.params;
    p.home = run.home.c_str();
    p.vpn_user = run.vpn_user.c_str();
    p.vpn_password = run.vpn_password.c_str();
    p.gateway_host = run.gateway_host.c_str();
    p.gateway_port = run.gateway_port.c_str();
    p.proxy_user = run.proxy_user.c_str();
    p.proxy_password = run.proxy_password.c_str();
    p.proxy_host = run.proxy_host.c_str();
    p.proxy_port = run.proxy_port.c_str();
    p.pkcs12_path = run.pkcs12_path.c_str();
    p.pkcs12_password = run.pkcs12_password.c_str();
    run.conn.ctx = run.ctx.get();
}

void reconnect(login_run &run)
{
    openssl_ssl_disconnect(&run.conn);
}

// A question that carries the gateway's words (a new-PIN message, a token
// question with its tokeninfo): shown as text, its "$" not a line break, and
// always marked as the gateway's, so that it never passes for the clients'
// certificate question (whose yes would go to the gateway as the new PIN).
std::string ask(const std::string &gateway_text)
{
    const std::string question = hvc::msg::gateway_question(gateway_text);
    dbg_msg(1, "show user:%s\n", pages::question_for_log(question).c_str());
    print_line("2|" + question);
    auto answer = read_line();
    if (!answer) {
        err_msg("no answer to the question");
        insufficient_credentials();
    }
    return *answer;
}

// One token exchange; returns after the answer has been posted.
void answer_token_page(login_run &run)
{
    dbg_msg(1, "try zanti-token page");
    const pages::token_reply reply = pages::parse_token_reply(run.response());
    // A longer "ret=" value is nothing this client can answer.
    if (reply.ret.size() != 1)
        insufficient_credentials();
    const char state = reply.ret[0];
    auto question = pages::token_question(state, reply.tokeninfo, previous_token_code);
    if (!question || reply.reqid.empty() || reply.polid.empty())
        insufficient_credentials();

    // ask() never comes back without an answer.
    const std::string code2 = *hvc::login_common::token_codes(
        state, *question, previous_token_code, [](const std::string &q) { return std::optional(ask(q)); });
    auto body = pages::token_body(run.vpn_user, run.realm, reply, previous_token_code, code2);
    reconnect(run);
    dbg_msg(1, "post zanti-token page");
    post(run, "/remote/logincheck", body);
}

// The answers to the gateway's follow-up pages, until a response carries the cookie.
void follow_up(login_run &run, bool token_form)
{
    for (;;) {
        dbg_msg(3, "RESPONSE[%d]:\n%s", run.last, hvc::shown_text(pages::redact_for_log(run.response())).c_str());
        if (found_cookie(run))
            return;

        dbg_msg(1, "try rsa new pin page");
        if (auto form = pages::parse_new_pin_page(run.response())) {
            std::string answer = ask(form->message);
            dbg_msg(1, "get password:%s", pages::masked(answer).c_str());
            auto body = pages::new_pin_body(*form, run.realm, answer);
            reconnect(run);
            dbg_msg(1, "post rsa new pin page");
            post(run, "/remote/logincheck", body);
            continue;
        }

        dbg_msg(1, "try change password page");
        if (auto form = pages::parse_change_password_page(run.response())) {
            print_line("2|ChangePassword:" + hvc::msg::gateway_question(form->message));
            if (auto answer = read_line()) {
                dbg_msg(1, "change password:%s", pages::masked(*answer).c_str());
                auto body = pages::change_password_body(*form, run.realm, *answer);
                reconnect(run);
                dbg_msg(1, "post change password page");
                post(run, "/remote/logincheck", body);
                continue;
            }
        }

        if (!token_form)
            insufficient_credentials();
        answer_token_page(run);
    }
}

void write_fingerprint()
{
    if (fingerprint_fd < 0)
        return;
    char fp[128];
    int n = login_accepted_fingerprint(fp, sizeof fp);
    std::string line(fp, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof fp) - 1)));
    line.push_back('\n');
    if (writen(fingerprint_fd, line.data(), line.size()) < 0)
        err_ret("write fingerprint");
    close(fingerprint_fd);
    fingerprint_fd = -1;
}

void start_clock_watch()
{
    // The watch takes no signals: SIGINT and the session timer's SIGALRM must
    // reach the main thread, which waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, sleep_watch_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        err_ret("pthread_create");
        return;
    }
    pthread_detach(thread);
}

// A value of the success line: printable ASCII without its separator, so
// that the line stays one line of the fields the gateway meant.
bool fits_success_line(std::string_view value)
{
    return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '|'; });
}

// What RFC 6265 lets a cookie value hold, less the success line's separator.
bool usable_cookie(std::string_view cookie)
{
    return std::all_of(cookie.begin(), cookie.end(), [](char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '|';
    });
}

void tunnel_parameters(login_run &run, const std::string &cookie_text)
{
    dbg_msg(1, "cookie: %s", pages::masked(run.cookie).c_str());
    if (!usable_cookie(run.cookie)) {
        err_msg("the gateway's session cookie holds characters a cookie cannot hold");
        insufficient_credentials();
    }
    start_clock_watch();

    if (get(run, "/remote/index", cookie_text) < 0 || run.conn.timed_out)
        request_failed(run, "Get page 1 SSL read error.");
    if (get(run, "/remote/zantisslvpn", cookie_text) < 1) {
        err_msg("get /remote/zantisslvpn error");
        request_failed(run, "Get page 2 SSL error.");
    }
    auto params = pages::parse_tunnel_page(run.response());
    if (!params) {
        err_msg("parse /remote/zantisslvpn error");
        fail("Failed to parse zantisslvpn page.");
    }
    for (const std::string *value : {&params->address, &params->port, &params->version, &params->tunnel_text}) {
        if (!fits_success_line(*value)) {
            err_msg("parse /remote/zantisslvpn error: a value the success line cannot carry: %s",
                    hvc::shown_text(*value).c_str());
            fail("Failed to parse zantisslvpn page.");
        }
    }

    write_fingerprint();
    // Handlers first, so that an interrupt sent as soon as the line is read
    // already leads to the logout.
    disarm_logout();
    login_block_signals();
    const std::string head = hvc::login_common::success_head(*params);
    const std::string tail = "|" + std::to_string(params->exclusive_routing);
    print_line(head + run.cookie + tail);
    dbg_msg(1, "%s", (head + pages::masked(run.cookie) + tail).c_str());
}

void logout(login_run &run, const std::string &cookie_text)
{
    if (logout_claimed.exchange(true))
        return;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, logout_budget, [&] { return done; })) {
            err_msg("logout did not finish in %d seconds", static_cast<int>(logout_budget.count()));
            _exit(0);
        }
    });

    run.conn.quiet = 1;
    int seconds = https_set_read_timeout(logout_read_timeout);
    if (seconds > 0 && seconds < logout_read_timeout)
        https_set_read_timeout(seconds);
    get(run, "/remote/logout", cookie_text);
    {
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_one();
    watchdog.join();
}

int session_timer(login_run &run, const std::string &cookie_text)
{
    while (!logout_requested)
        wait_signal_timeout(10);
    dbg_msg(0, "signal rcved, logout now");
    logout(run, cookie_text);
    return 0;
}

} // namespace

namespace hvc::login {

std::optional<std::string> read_line()
{
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n = getline(&line, &capacity, stdin);
    if (n < 0) {
        free(line);
        return std::nullopt;
    }
    std::string text(line, static_cast<size_t>(n));
    free(line);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

void print_line(std::string_view raw)
{
    // One line to the session process, whatever the text holds.
    const std::string line = hvc::shown_text(raw);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void fail(std::string_view text)
{
    logout_issued_session();
    print_line("1|" + std::string(text));
    for (;;)
        pause();
}

bool watch_clock(const std::function<std::optional<time_t>()> &now, const std::function<bool()> &pause_between)
{
    std::optional<time_t> previous = now();
    while (pause_between()) {
        std::optional<time_t> current = now();
        if (!current) {
            err_ret("gettimeofday");
            continue;
        }
        if (!previous) {
            previous = current;
            continue;
        }
        dbg_msg(5, "%ld->%ld", static_cast<long>(*previous), static_cast<long>(*current));
        if (*current - *previous > clock_jump_limit) {
            err_msg("system might be waken up from sleep");
            return true;
        }
        previous = current;
    }
    return false;
}

} // namespace hvc::login

extern "C" {

char *read_stdin_line(void)
{
    auto line = read_line();
    return line ? strdup(line->c_str()) : nullptr;
}

void login_interrupt_handler(int)
{
    logout_requested = 1;
    const int fd = interrupt_wr.load();
    if (fd >= 0) {
        const int saved = errno;
        const char wake = 0;
        if (write(fd, &wake, 1) < 0) {
        }
        errno = saved;
    }
}

void login_alarm_handler(int) {}

void login_pipe_handler(int) {}

void login_set_fingerprint_fd(int fd)
{
    fingerprint_fd = fd;
}

void *sleep_watch_thread(void *)
{
    auto now = []() -> std::optional<time_t> {
        timeval tv{};
        if (gettimeofday(&tv, nullptr) < 0)
            return std::nullopt;
        return tv.tv_sec;
    };
    auto pause_between = [] {
        sleep(4);
        return true;
    };
    if (hvc::login::watch_clock(now, pause_between))
        _exit(0);
    return nullptr;
}

void login_block_signals(void)
{
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = login_interrupt_handler;
    sigaction(SIGINT, &sa, nullptr);
    // A service manager ends every process of the client with SIGTERM: the
    // gateway session is logged out then too.
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = login_alarm_handler;
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGALRM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) < 0)
        err_ret("sigprocmask");
}

void wait_signal_timeout(int seconds)
{
    itimerval timer{};
    timer.it_value.tv_sec = seconds;
    if (setitimer(ITIMER_REAL, &timer, nullptr) < 0)
        err_sys("setitimer");
    sigset_t none;
    sigemptyset(&none);
    sigsuspend(&none);
}

int get_zantisslvpn_info(int argc, char *argv[])
{
    if (argc != 6 || !argv)
        fail("Invalid arguments.");
    for (int i = 1; i <= 6; ++i)
        if (!argv[i])
            fail("Invalid arguments.");

    // The trusted-CA script is waited for here; an inherited handler that reaps
    // children, or an ignored SIGCHLD, would take its status away.
    signal(SIGCHLD, SIG_DFL);

    login_run run;
    run.home = argv[1];
    run.gateway_host = argv[2];
    run.gateway_port = argv[3];
    run.proxy_host = argv[4];
    run.proxy_port = argv[5];
    run.realm = argv[6];

    read_settings(run);
    read_credentials(run);
    signal(SIGPIPE, SIG_IGN);
    make_context(run);
    fill_params(run);

    run.conn.ssl = openssl_ssl_connect(run.ctx.get(), &run.conn.params);
    dbg_msg(1, "realm is enabled: %s", run.realm.c_str());

    if (get(run, "/remote/login", "") < 1) {
        err_msg("ssl get login page error");
        request_failed(run, "Can not get login page.");
    }
    const bool have_cookie = found_cookie(run);
    dbg_msg(1, "try to get cookie for the first time: %d : %s", run.last, pages::masked(run.cookie).c_str());
    if (have_cookie) {
        dbg_msg(1, "Got the cookie by a cert only user");
    } else {
        const bool token_form = pages::login_form_wants_token(run.response());
        dbg_msg(1, "post to login");
        auto body = pages::login_body(run.vpn_user, run.vpn_password, run.realm, token_form);
        if (post(run, "/remote/logincheck", body) < 1)
            fail("Login error.");
        follow_up(run, token_form);
    }

    const std::string cookie_text = "SVPNCOOKIE=" + run.cookie;
    tunnel_parameters(run, cookie_text);
    return session_timer(run, cookie_text);
}

} // extern "C"
