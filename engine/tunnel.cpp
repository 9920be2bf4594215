// The tunnel process's body. Everything it opens is owned by a holder on
// run_tunnel's stack, so every early return closes it again.
#include "tunnel.h"

#include "coding.h"
#include "helper.h"
#include "https.h"
#include "log.h"
#include "message.h"
#include "net.h"
#include "pppd_lines.h"
#include "proxy.h"
#include "session.h"
#include "tunnel_io.h"
#include "unique_fd.h"
#include "xmlconf.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Line disciplines pppd switches its terminal to.
constexpr int line_ppp = 3;
constexpr int line_sync_ppp = 14;
constexpr auto line_wait_limit = std::chrono::seconds(30);

constexpr size_t path_size = 256;
constexpr size_t sha256_size = 32;

std::atomic<pid_t> pppd_runner{0};
static_assert(std::atomic<pid_t>::is_always_lock_free, "read in signal handlers");

std::optional<std::array<unsigned char, sha256_size>> pinned_certificate;

std::string ca_path, cert_path, key_path;
// Which helper file ssl_init could not load, and why; empty when it loaded them.
std::string load_failure;

// Loads one helper file into the context; on failure notes which and why.
bool load_file(const std::string &path, const std::function<int()> &load)
{
    ERR_clear_error();
    if (load() == 1)
        return true;
    // The library's own text says little ("system lib") when the file
    // itself cannot be opened: the system's reason is the useful one.
    hvc::unique_fd probe(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    const std::string why = probe ? hvc::https::tls_error_text() : strerror(errno);
    load_failure = "Can not load " + path + ": " + why;
    return false;
}

void status(int fd, const char *text)
{
    send_text_msg(fd, SSLVPN_MSG_STATUS, text);
}

void notice(int fd, const char *text)
{
    send_text_msg(fd, SSLVPN_MSG_NOTICE, text);
}

void button(int fd, const char *text)
{
    send_text_msg(fd, SSLVPN_MSG_BUTTON, text);
}

bool make_path(std::string &out, const char *home, const char *name)
{
    char buf[path_size];
    int n = snprintf(buf, sizeof buf, "%s/%s", home, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        err_msg("path too long: %s/%s", home, name);
        return false;
    }
    out = buf;
    return true;
}

bool peer_is_pinned(SSL *ssl)
{
    if (!pinned_certificate) {
        err_msg("no accepted gateway certificate to check the tunnel connection against");
        return false;
    }
    X509 *cert = SSL_get0_peer_certificate(ssl);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1 || len != sha256_size)
        return false;
    if (CRYPTO_memcmp(md, pinned_certificate->data(), sha256_size) != 0) {
        err_msg("the gateway's certificate is not the one the login accepted");
        return false;
    }
    return true;
}

// The TLS side of a run: closed and freed whichever way run_tunnel leaves.
struct tls_holder {
    tunnel_ctx &ctx;
    ~tls_holder()
    {
        tunnel_ssl_close(&ctx);
        tunnel_ssl_free(&ctx);
    }
};

// pppd on the slave side of the terminal, through the helper's command 5,
// with `log` (a pipe's writing end) as its standard error: the helper hands
// it to pppd as pppd's log.
pid_t start_pppd_runner(const sslvpn_session &s, int master, int slave, int log, int version, int exclusive)
{
    // Made before the fork: after it only async-signal-safe calls.
    std::string path = std::string(s.home) + "/subproc";
    std::string number = std::to_string(5);
    std::string ver = std::to_string(version);
    std::string excl = std::to_string(exclusive);
    char *argv[] = {path.data(), number.data(), ver.data(), excl.data(), nullptr};

    pid_t pid = fork();
    if (pid != 0)
        return pid;
    if (s.msg_sock >= 0)
        close(s.msg_sock);
    if (s.cmd_sock >= 0)
        close(s.cmd_sock);
    if (dup2(slave, STDIN_FILENO) < 0 || dup2(slave, STDOUT_FILENO) < 0 || dup2(log, STDERR_FILENO) < 0)
        _exit(1);
    if (master > 2)
        close(master);
    if (slave > 2)
        close(slave);
    if (log > 2)
        close(log);
    execv(argv[0], argv);
    err_msg("start pppd failed");
    _exit(1);
}

bool runner_gone(pid_t pid)
{
    int st;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        // Reaped here: its id may be reused, so it is never signalled again.
        pppd_runner.store(0);
        return true;
    }
    return false;
}

// Until pppd has switched the terminal to PPP: bounded, and given up as
// soon as the runner has died. true to go on with the tunnel.
bool wait_for_pppd_line(int slave, pid_t runner)
{
    const auto deadline = std::chrono::steady_clock::now() + line_wait_limit;
    int last = -1;
    for (;;) {
        int d = 0;
        if (ioctl(slave, TIOCGETD, &d) < 0) {
            err_ret("ioctl");
            return true;
        }
        if (d == line_ppp) {
            err_msg("PPP");
            return true;
        }
        if (d == line_sync_ppp) {
            err_msg("SYNC_PPP");
            return true;
        }
        if (d != last) {
            err_msg("ds=%d", d);
            last = d;
        }
        if (runner_gone(runner)) {
            err_msg("pppd ended before it took the line");
            return false;
        }
        if (io_loop_stop_requested()) {
            err_msg("tunnel stopped while waiting for pppd");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            err_msg("pppd did not take the line within %d s", static_cast<int>(line_wait_limit.count()));
            return false;
        }
        struct timespec pause = {0, 100000};
        nanosleep(&pause, nullptr);
    }
}

// One deadline for the way up: every wait from the start of the tunnel
// connection (connect, proxy, TLS handshake, XML configuration, the tunnel
// request) to the network set-up's report that the tunnel's own interface
// is up, which pppd makes once IPCP has completed both ways. When it
// passes, the tunnel ends with a notice and down code 4: the waits on the
// connection are cut by shutting its socket down, the tunnel's I/O is
// stopped, and the session process restores the system once this process
// has ended. Reads of a running tunnel are no answers and have no limit
// (pppd's LCP echoes find a dead tunnel).
class way_up_deadline {
public:
    static constexpr int default_seconds = 60;
    static constexpr int shortest = 5;
    static constexpr int longest = 600;
    // How long run_tunnel gets to come back after the deadline before the
    // process is told to end as on an interrupt.
    static constexpr auto grace = std::chrono::seconds(3);

    way_up_deadline(const sslvpn_session &s, int seconds)
        : session_(s), seconds_(seconds), end_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)),
          watcher_([this] { watch(); })
    {
    }
    ~way_up_deadline()
    {
        {
            std::lock_guard lock(lock_);
            returned_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }
    way_up_deadline(const way_up_deadline &) = delete;
    way_up_deadline &operator=(const way_up_deadline &) = delete;

    // The key file's tunnel_setup_timeout, kept within its range.
    static int configured_seconds(const char *home)
    {
        int seconds = default_seconds;
        if (home)
            get_tunnel_setup_timeout((std::string(home) + "/config").c_str(), &seconds);
        return std::clamp(seconds, shortest, longest);
    }

    // What the set-up waits for now, for the log line.
    void step(const char *what) { step_.store(what); }
    // The connection whose waits the deadline cuts.
    void watch_socket(int fd) { socket_.store(fd); }

    // Whole seconds left, at least 1: for a wait with a time-out of its own.
    int seconds_left() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(end_ - std::chrono::steady_clock::now());
        return std::max<int>(1, static_cast<int>(left.count()) + 1);
    }

    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

    // Says once that the tunnel did not come up: log line, notice, down code.
    // Both the watcher and a set-up step that failed at the deadline get here.
    // A tunnel whose end was told already (the gateway's, at the same
    // moment) gets no second code, nor a notice that contradicts the first.
    void report()
    {
        if (reported_.exchange(true))
            return;
        err_msg("the tunnel did not come up within %d seconds (waiting for %s)", seconds_, step_.load());
        const std::string text = "The tunnel did not come up within " + std::to_string(seconds_) + " seconds.";
        if (!io_claim_down())
            return;
        notice(session_.msg_sock, text.c_str());
        send_int_msg(session_.msg_sock, SSLVPN_MSG_DOWN, SSLVPN_DOWN_SETUP_TIMEOUT);
    }

    bool reported() const { return reported_.load(); }

private:
    // Only the network set-up's report of this tunnel's own interface: an
    // IPCP acknowledgement from the gateway is one direction only, and an
    // interface found by its name may be anyone's.
    bool tunnel_answered() const { return io_interface_up() != 0; }

    void watch()
    {
        std::unique_lock lock(lock_);
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= end_)
                break;
            const auto nap = std::min<std::chrono::steady_clock::duration>(end_ - now, std::chrono::milliseconds(250));
            if (changed_.wait_for(lock, nap, [this] { return returned_; }))
                return;
            lock.unlock();
            const bool answered = tunnel_answered();
            lock.lock();
            if (answered) {
                changed_.wait(lock, [this] { return returned_; });
                return;
            }
        }
        lock.unlock();
        report();
        const int fd = socket_.load();
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
        io_loop_stop();
        lock.lock();
        if (changed_.wait_for(lock, grace, [this] { return returned_; }))
            return;
        err_msg("the tunnel's set-up did not end at its deadline, ending the tunnel process");
        kill(getpid(), SIGTERM);
        changed_.wait(lock, [this] { return returned_; });
    }

    const sslvpn_session &session_;
    const int seconds_;
    const std::chrono::steady_clock::time_point end_;
    std::atomic<const char *> step_{"the connection"};
    std::atomic<int> socket_{-1};
    std::atomic<bool> reported_{false};
    std::mutex lock_;
    std::condition_variable changed_;
    bool returned_ = false;
    std::thread watcher_;
};

void stop_pppd_runner()
{
    pid_t pid = pppd_runner.load();
    if (pid > 0)
        kill(pid, SIGINT);
}

// Command 1 runs beside the tunnel. Its line "interface NAME index I up"
// says that the tunnel's own interface is up: the tunnel runs from then on. When it ends early with a failure status
// the routes are not what the tunnel promises (another user's tunnel holds
// them, most often): the tunnel ends with down code 2 and the helper's
// reason, and the session restores the system. Its lines go into the log
// meanwhile. The engine's own SIGINT at a stop is no failure.
class network_setup_watch {
public:
    explicit network_setup_watch(int msg_sock) : msg_(msg_sock), stop_(eventfd(0, EFD_CLOEXEC))
    {
        current.store(this);
        set_network_setup_watcher(&network_setup_watch::started);
    }
    ~network_setup_watch() { stop(); }
    network_setup_watch(const network_setup_watch &) = delete;
    network_setup_watch &operator=(const network_setup_watch &) = delete;

    // Once the tunnel has ended, whatever the helper does is not reported.
    void stop()
    {
        set_network_setup_watcher(nullptr);
        current.store(nullptr);
        uint64_t one = 1;
        if (stop_ && ::write(stop_.get(), &one, sizeof one) < 0)
            err_ret("stop the network set-up watch");
        std::lock_guard lock(mutex_);
        for (auto &t : threads_)
            t.join();
        threads_.clear();
    }

private:
    static void started(pid_t pid, int lines_fd)
    {
        hvc::unique_fd lines(lines_fd);
        network_setup_watch *w = current.load();
        if (!w || !w->stop_)
            return;
        std::lock_guard lock(w->mutex_);
        w->threads_.emplace_back([w, pid, fd = lines.release()] { w->watch(pid, hvc::unique_fd(fd)); });
    }

    void watch(pid_t pid, hvc::unique_fd lines)
    {
        hvc::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        hvc::helper_lines said(0, [this](std::string_view line) {
            if (current.load() == this)
                take_report(line);
        });
        bool exited = false;
        while (lines || (pidfd && !exited)) {
            pollfd p[3] = {{stop_.get(), POLLIN, 0}, {lines ? lines.get() : -1, POLLIN, 0},
                           {pidfd && !exited ? pidfd.get() : -1, POLLIN, 0}};
            if (::poll(p, 3, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[0].revents)
                return;
            if (p[2].revents)
                exited = true;
            if (!p[1].revents)
                continue;
            char buf[4096];
            const ssize_t n = ::read(lines.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                lines.reset();
                said.end();
            } else {
                said.take(std::string_view(buf, static_cast<size_t>(n)));
            }
        }
        const std::string &reason = said.reason();
        // Not reaped here: the tunnel's stop still signals it by its id.
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (pidfd ? WNOHANG : 0)) != 0 ||
            info.si_pid != pid || info.si_code != CLD_EXITED || info.si_status == 0)
            return;
        // A tunnel that is ending anyway (pppd gone, a stop) is not the
        // helper's failure.
        siginfo_t runner{};
        const pid_t pppd = pppd_runner.load();
        if (current.load() != this || io_loop_stop_requested() ||
            (pppd > 0 && (waitid(P_PID, static_cast<id_t>(pppd), &runner, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                          runner.si_pid == pppd)))
            return;
        const std::string line = "the routes could not be set: " + hvc::helper_reason(reason);
        err_msg("%s", line.c_str());
        if (io_claim_down()) {
            notice(msg_, line.c_str());
            send_int_msg(msg_, SSLVPN_MSG_DOWN, SSLVPN_DOWN_START_FAILED);
        }
        io_loop_stop();
    }

    // "subproc: interface NAME index I up", and the kernel still knows
    // index I by that name: the tunnel's own interface is up.
    static void take_report(std::string_view line)
    {
        constexpr std::string_view head = "subproc: interface ", middle = " index ", tail = " up";
        if (!line.starts_with(head) || !line.ends_with(tail))
            return;
        line.remove_prefix(head.size());
        line.remove_suffix(tail.size());
        const size_t at = line.find(middle);
        if (at == std::string_view::npos)
            return;
        const std::string_view name = line.substr(0, at), number = line.substr(at + middle.size());
        int index = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), index);
        char known[IF_NAMESIZE];
        if (name.empty() || name.size() >= IF_NAMESIZE || ec != std::errc() ||
            end != number.data() + number.size() || index <= 0 ||
            !if_indextoname(static_cast<unsigned>(index), known) || name != known) {
            err_msg("no such interface in the network set-up's report");
            return;
        }
        io_interface_reported(index);
    }

    static inline std::atomic<network_setup_watch *> current{nullptr};
    int msg_;
    hvc::unique_fd stop_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
};

int connect_gateway(const sslvpn_session &s, way_up_deadline &deadline)
{
    const std::string gw_port = std::to_string(s.gateway.port);
    const char *gw_host = s.gateway.host ? s.gateway.host : s.gateway.addr;
    const bool proxy = s.proxy.host && *s.proxy.host;
    int fd;
    if (proxy) {
        err_msg("connecting to proxy %s:%d", s.proxy.host, s.proxy.port);
        status(s.msg_sock, "Connecting to proxy");
        deadline.step("the proxy");
        fd = proxy_begin(s.proxy.host, std::to_string(s.proxy.port).c_str(), s.proxy_user ? s.proxy_user : "",
                         s.proxy_password ? s.proxy_password : "", gw_host, gw_port.c_str());
    } else {
        err_msg("connecting to %s:%d", gw_host, s.gateway.port);
        status(s.msg_sock, "Connecting to server");
        deadline.step("the TCP connection");
        fd = tcp_connect_timeo(gw_host, gw_port.c_str(), deadline.seconds_left());
    }
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        return fd;
    }
    if (deadline.passed()) {
        err_ret("connect failed");
        deadline.report();
        return -1;
    }
    std::string text;
    if (!proxy || fd == -1) {
        const char *host = proxy ? s.proxy.host : gw_host;
        int port = proxy ? s.proxy.port : s.gateway.port;
        text = "Failed to connect to " + std::string(host) + ":" + std::to_string(port);
    } else {
        text = "Failed to connect to Pellarock via proxy";
    }
    notice(s.msg_sock, text.c_str());
    err_ret("connect failed");
    return -1;
}

} // namespace

extern "C" {

void ignore_signal(int) {}

int callback(int, X509_STORE_CTX *)
{
    return 1;
}

int tunnel_set_gateway_fingerprint(const char *sha256_hex)
{
    if (!sha256_hex || !*sha256_hex) {
        pinned_certificate.reset();
        return 0;
    }
    std::string_view text = sha256_hex;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    if (text.size() != 2 * sha256_size)
        return -1;
    std::array<unsigned char, sha256_size> md{};
    for (size_t i = 0; i < sha256_size; ++i) {
        const unsigned char hi = static_cast<unsigned char>(text[2 * i]);
        const unsigned char lo = static_cast<unsigned char>(text[2 * i + 1]);
        // hex_digit_value takes any byte; only digits may pass here.
        if (!isxdigit(hi) || !isxdigit(lo))
            return -1;
        md[i] = static_cast<unsigned char>(hex_digit_value(hi) << 4 | hex_digit_value(lo));
    }
    pinned_certificate = md;
    return 0;
}

void tunnel_stop(void)
{
    io_loop_stop();
}

void tunnel_stop_helpers(void)
{
    pid_t pppd = pppd_runner.load();
    if (pppd > 0)
        kill(pppd, SIGINT);
    pid_t setup = io_setup_network_pid();
    if (setup > 0)
        kill(setup, SIGINT);
}

pid_t tunnel_pppd_pid(void)
{
    return pppd_runner.load();
}

int ssl_init(tunnel_ctx *ctx, const char *home)
{
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        struct sigaction sa = {};
        sa.sa_handler = ignore_signal;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGPIPE, &sa, nullptr);
    });
    if (!ctx)
        return -2;
    if (ctx->ssl_ctx)
        return 0;

    int version = 0;
    switch (ctx->method) {
    case TUNNEL_METHOD_TLS1: version = TLS1_VERSION; break;
    case TUNNEL_METHOD_SSL3: version = SSL3_VERSION; break;
    case TUNNEL_METHOD_TLS1_2: version = TLS1_2_VERSION; break;
    case TUNNEL_METHOD_ANY: break;
    default: return -2;
    }
    SSL_CTX *c = SSL_CTX_new(TLS_client_method());
    if (!c)
        return -2;
    if (version && (!SSL_CTX_set_min_proto_version(c, version) || !SSL_CTX_set_max_proto_version(c, version))) {
        SSL_CTX_free(c);
        return -2;
    }

    load_failure.clear();
    if (!home || !make_path(cert_path, home, "zantisslclient.crt") || !make_path(key_path, home, "zantisslclient.key") ||
        !make_path(ca_path, home, "zantisslcacert.pem") ||
        !load_file(cert_path, [&] { return SSL_CTX_use_certificate_chain_file(c, cert_path.c_str()); }) ||
        !load_file(key_path, [&] { return SSL_CTX_use_PrivateKey_file(c, key_path.c_str(), SSL_FILETYPE_PEM); }) ||
        !load_file(ca_path, [&] { return SSL_CTX_load_verify_locations(c, ca_path.c_str(), nullptr); })) {
        SSL_CTX_free(c);
        return -1;
    }
    ctx->ssl_ctx = c;
    ctx->ca_file = ca_path.data();
    ctx->cert_file = cert_path.data();
    ctx->key_file = key_path.data();
    return 0;
}

int tunnel_ssl_connect(tunnel_ctx *ctx)
{
    if (!ctx || !ctx->ssl_ctx)
        return -2;
    SSL *ssl = SSL_new(ctx->ssl_ctx);
    if (!ssl)
        return -2;
    std::unique_ptr<SSL, decltype(&SSL_free)> holder(ssl, SSL_free);
    if (SSL_set_fd(ssl, ctx->sock) != 1)
        return -2;
    SSL_set_verify(ssl, SSL_VERIFY_PEER, callback);

    ERR_clear_error();
    int rc = SSL_connect(ssl);
    if (rc != 1)
        return SSL_get_error(ssl, rc);
    // Before the cookie goes out in the XML request.
    if (!peer_is_pinned(ssl))
        return TUNNEL_SSL_WRONG_PEER;

    fetch_xml_config(ctx, ssl);

    std::string request = "GET /remote/sslvpn-tunnel HTTP/1.1\nHost: sslvpn\nCookie: SVPNCOOKIE=";
    request.append(ctx->cookie ? ctx->cookie : "").append("\n\n");
    const int len = static_cast<int>(request.size()) + 1; // with its NUL
    ERR_clear_error();
    int n = SSL_write(ssl, request.c_str(), len);
    if (n != len)
        return SSL_get_error(ssl, n);
    ctx->ssl = holder.release();
    return 0;
}

void tunnel_ssl_close(tunnel_ctx *ctx)
{
    if (!ctx || !ctx->ssl)
        return;
    if (SSL_get_shutdown(ctx->ssl) & SSL_RECEIVED_SHUTDOWN)
        SSL_shutdown(ctx->ssl);
    else
        SSL_clear(ctx->ssl);
    SSL_free(ctx->ssl);
    ctx->ssl = nullptr;
}

void tunnel_ssl_free(tunnel_ctx *ctx)
{
    if (!ctx || !ctx->ssl_ctx)
        return;
    SSL_CTX_free(ctx->ssl_ctx);
    ctx->ssl_ctx = nullptr;
}

int run_tunnel(sslvpn_session *session, const char *tunnel_text, const char *cookie, int version,
               int exclusive_routing)
{
    if (!session || !session->home)
        return -1;
    const sslvpn_session &s = *session;
    const int msg = s.msg_sock;
    io_down_code_reset();

    pid_t backup = run_subproc(s.home, SUBPROC_BACKUP_RESOLV, nullptr);
    if (backup < 0)
        err_ret("back up resolv.conf");
    else
        wait_subproc(backup, nullptr);

    struct termios line = {};
    line.c_cflag = B9600;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    int master_fd = -1, slave_fd = -1;
    char tty_name[64] = "";
    if (openpty(&master_fd, &slave_fd, tty_name, &line, nullptr) < 0) {
        err_ret("openpty failed");
        return -1;
    }
    hvc::unique_fd master(master_fd), slave(slave_fd);
    // Neither end may leak into the helpers started later.
    fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    err_msg("use tty:%s", tty_name);

    // pppd's log: a pipe whose lines go into this user's log, bounded like
    // every other line in it, however much a gateway makes pppd say.
    int log_fds[2];
    if (pipe2(log_fds, O_CLOEXEC) != 0) {
        err_ret("pipe for pppd's log");
        return -1;
    }
    hvc::unique_fd log_r(log_fds[0]), log_w(log_fds[1]);
    pid_t runner = start_pppd_runner(s, master.get(), slave.get(), log_w.get(), version, exclusive_routing);
    log_w.reset();
    if (runner < 0) {
        err_ret("fork");
        return -1;
    }
    pppd_runner.store(runner);
    // Declared after the terminal: it waits briefly for pppd's last lines
    // once the tunnel has stopped pppd.
    hvc::pppd_lines pppd_log(std::move(log_r));

    status(msg, "Initializing tunnel");
    std::string cookie_text = cookie ? cookie : "";
    std::string text = tunnel_text ? tunnel_text : "";
    tunnel_ctx ctx{};
    ctx.version = version;
    ctx.pty_master = master.get();
    ctx.sock = -1;
    ctx.cookie = cookie_text.data();
    ctx.tunnel_text = text.data();
    ctx.method = TUNNEL_METHOD_ANY;
    // Declared before the TLS holder: the connection is closed before its socket.
    hvc::unique_fd sock;
    tls_holder tls{ctx};

    if (int rc = ssl_init(&ctx, s.home); rc != 0) {
        err_msg("ssl_init failed[%d]", rc);
        // The user has to know which file to fix; the down code alone does not say.
        if (!load_failure.empty()) {
            err_msg("%s", load_failure.c_str());
            notice(msg, load_failure.c_str());
        }
        return -1;
    }

    // Ends with run_tunnel, before the socket it may cut.
    way_up_deadline deadline(s, way_up_deadline::configured_seconds(s.home));
    sock.reset(connect_gateway(s, deadline));
    if (!sock)
        return -1;
    deadline.watch_socket(sock.get());
    status(msg, "Connected");
    ctx.sock = sock.get();

    deadline.step("the TLS handshake, the XML configuration and the tunnel request");
    if (int rc = tunnel_ssl_connect(&ctx); rc != 0) {
        std::string why = rc == TUNNEL_SSL_WRONG_PEER ? "gateway certificate not the one the login accepted"
                                                      : hvc::https::tls_error_text();
        err_msg("ssl_connect failed[%d][%s]", rc, why.c_str());
        if (deadline.passed() || deadline.reported())
            deadline.report();
        else
            notice(msg, "SSL connect failed");
        return -1;
    }
    // The XML configuration's read ended at the deadline: the tunnel would
    // start with the defaults of a failed fetch, only to be ended at once.
    if (deadline.reported())
        return -1;

    auto xml = std::make_unique<xml_settings>();
    get_xml_settings(xml.get());
    char options[96];
    snprintf(options, sizeof options, "save-password:%d,keep-alive:%d,auto-connect:%d", xml->save_password,
             xml->keep_alive, xml->auto_connect);
    send_text_msg(msg, SSLVPN_MSG_CONFIG, options);
    snprintf(ctx.dns_suffix, sizeof ctx.dns_suffix, "%s", xml->dns_suffix);
    if (xml->split_tunnel[0]) {
        text = xml->split_tunnel;
        ctx.tunnel_text = text.data();
    }

    ctx.shared = s.shared;
    ctx.session = session;
    ctx.msg_sock = msg;
    ctx.exclusive_routing = exclusive_routing;

    deadline.step("pppd");
    if (!wait_for_pppd_line(slave.get(), runner)) {
        stop_pppd_runner();
        return -1;
    }

    slave.reset();
    deadline.step("the tunnel's interface");
    // From here on the tunnel's own threads use the connection; the deadline
    // ends them through io_loop_stop, not by cutting their socket.
    deadline.watch_socket(-1);
    {
        network_setup_watch watch(msg);
        io_loop(&ctx);
    }

    button(msg, "0Disconnect");
    status(msg, "Stopping tunnel");
    err_msg("io finished, kill pppd");
    stop_pppd_runner();
    tunnel_ssl_close(&ctx);
    tunnel_ssl_free(&ctx);
    return deadline.reported() ? -1 : 0;
}

} // extern "C"
