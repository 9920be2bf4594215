// SSL-VPN connection interface and the questions the login asks through it.
//
// Stopping a connection: the monitor thread waits only in places that a stop
// can reach - the socket receive (shut down by the stop), the retry sleeps
// and the question waits (both wait on the record's condition with the
// stopping flag as part of their predicate) - and SIGUSR1 breaks it out of
// any blocking call inside the login. The thread then runs to its end and is
// joined, so nothing is torn down under it.
#include "vpn/vpnctl/libsslvpn.h"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "common/gmsg.h"
#include "common/hvc_sys_config.h"
#include "common/log.h"
#include "common/macos_net_utils.h"
#include "vpn/vpnctl/sslvpn_login.h"
#include "vpn/vpnctl/vpn_control_cli.h"

extern "C" {
sslvpn_conn_t *cur_connection = nullptr;
int32_t sslvpn_errno = 0;
}

namespace {

constexpr const char *kTag = "sslvpn";
constexpr int kConnectAttempts = 3;

template <size_t N>
void copy_field(char (&dst)[N], const char *src, size_t max_chars = N - 1)
{
    if (max_chars > N - 1)
        max_chars = N - 1;
    size_t n = src ? strnlen(src, max_chars) : 0;
    if (n)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The caller's texts may fill their arrays to the last byte; every text of
// the copy is terminated inside its own field before it is read.
template <size_t N>
void terminate(char (&field)[N])
{
    field[N - 1] = '\0';
}

void terminate_texts(sslvpn_conn_config_t &c)
{
    terminate(c.server);
    terminate(c.proxy_server);
    terminate(c.user);
    terminate(c.password);
    terminate(c.proxy_user);
    terminate(c.proxy_password);
    terminate(c.p12path);
    terminate(c.p12password);
    terminate(c.cookie);
    terminate(c.plkversion);
    terminate(c.split_tunnel);
    terminate(c.auth_info);
    terminate(c.realm);
    terminate(c.onconnect_script);
    terminate(c.ondisconnect_script);
    terminate(c.vpnname);
}

int32_t is_stopping(const sslvpn_conn_t *conn)
{
    return __atomic_load_n(&conn->stopping, __ATOMIC_ACQUIRE);
}

struct gmsg_release_t {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using gmsg_ptr = std::unique_ptr<gmsg_t, gmsg_release_t>;

struct free_t {
    void operator()(void *p) const { std::free(p); }
};

class record_lock {
public:
    explicit record_lock(sslvpn_conn_t *c) : conn_(c) { pthread_mutex_lock(&conn_->mutex); }
    ~record_lock() { pthread_mutex_unlock(&conn_->mutex); }
    record_lock(const record_lock &) = delete;
    record_lock &operator=(const record_lock &) = delete;

private:
    sslvpn_conn_t *conn_;
};

void deliver(sslvpn_conn_t *conn, gmsg_t *msg)
{
    if (conn->callback)
        conn->callback(conn, msg, conn->user_data);
}

// Sleeps up to `ms` milliseconds; false when the connection is being stopped.
bool pause_unless_stopped(sslvpn_conn_t *conn, long ms)
{
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    record_lock lock(conn);
    while (!is_stopping(conn)) {
        if (pthread_cond_timedwait(&conn->cond, &conn->mutex, &until) == ETIMEDOUT)
            break;
    }
    return !is_stopping(conn);
}

// Sends one question to the callback and waits for the next answer call.
// False when no answer came because the connection is being stopped.
bool ask(sslvpn_conn_t *conn, gmsg_t *question)
{
    uint32_t seen;
    {
        record_lock lock(conn);
        seen = conn->answer_seq;
    }
    deliver(conn, question);
    record_lock lock(conn);
    while (conn->answer_seq == seen && !is_stopping(conn))
        pthread_cond_wait(&conn->cond, &conn->mutex);
    return conn->answer_seq != seen;
}

gmsg_ptr make_question(uint32_t type, const char *prompt)
{
    gmsg_ptr msg(gmsg_create(VPNCTL_CTRL_GMSG, type));
    if (msg && prompt)
        gmsg_add_str(msg.get(), "msg", prompt);
    return msg;
}

int get_socket(sslvpn_conn_t *conn)
{
    record_lock lock(conn);
    return conn->socket;
}

void fill_login_record(const sslvpn_conn_config_t &c, sslvpn_login_conf_t &l)
{
    std::memset(&l, 0, sizeof l);
    copy_field(l.server, c.server, 127);
    l.port = c.port == 0 ? 443 : c.port;
    copy_field(l.user, c.user, 64);
    copy_field(l.password, c.password, 64);
    copy_field(l.proxy_server, c.proxy_server, 127);
    l.proxy_port = c.proxy_port;
    copy_field(l.proxy_user, c.proxy_user, 64);
    copy_field(l.proxy_password, c.proxy_password, 64);
    copy_field(l.cert_ref, c.p12path, 1023);
    l.cert_check_mode = c.cert_check_mode;
    copy_field(l.realm, c.realm, 255);
}

gmsg_ptr build_connect_request(const sslvpn_conn_t *conn)
{
    const sslvpn_conn_config_t &c = conn->config;
    gmsg_ptr req(gmsg_create(VPNCTL_CTRL_GMSG, VPNCTL_SSLVPN_CONNECT));
    if (!req)
        return req;
    gmsg_t *m = req.get();
    gmsg_add_str(m, "server", c.server);
    gmsg_add_int(m, "port", c.port == 0 ? 443 : c.port);
    gmsg_add_str(m, "user", c.user);
    gmsg_add_str(m, "password", c.password);
    gmsg_add_str(m, "proxy_server", c.proxy_server);
    gmsg_add_int(m, "proxy_port", c.proxy_port);
    gmsg_add_str(m, "proxy_user", c.proxy_user);
    gmsg_add_str(m, "proxy_password", c.proxy_password);
    gmsg_add_str(m, "cookie", c.cookie);
    gmsg_add_str(m, "plkversion", c.plkversion);
    gmsg_add_str(m, "p12path", c.p12path);
    gmsg_add_str(m, "p12password", c.p12password);
    gmsg_add_int(m, "loglevel", c.loglevel);
    gmsg_add_str(m, "split_tunnel", c.split_tunnel);
    gmsg_add_int(m, "calling_uid", c.calling_uid);
    gmsg_add_int(m, "calling_gid", c.calling_gid);
    gmsg_add_str(m, "vpnname", c.vpnname);
    gmsg_add_str(m, "ori_server", conn->ori_server);
    if (c.onconnect_script[0])
        gmsg_add_str(m, "onconnect_script", c.onconnect_script);
    if (c.ondisconnect_script[0])
        gmsg_add_str(m, "ondisconnect_script", c.ondisconnect_script);
    int uid = static_cast<int>(getuid());
    if (uid > 0)
        gmsg_add_int(m, "su_userid", uid);
    if (c.exclusive_routing)
        gmsg_add_str(m, "exlrt_enabled", "1");
    return req;
}

// Steps before the daemon is asked: name resolution and the login. False
// when the connection cannot go on (the callback has been told).
bool resolve_and_login(sslvpn_conn_t *conn)
{
    sslvpn_conn_config_t &c = conn->config;
    char address[128] = "";
    if (net_resolve_hostname_ipv4(c.server, address, sizeof address) != 0) {
        call_vpndown_callback(conn, SSLVPN_ERR_RESOLVE);
        HVCC_LOG(kTag, 0, "Failed to reosolve domain name: %s\n", c.server);
        return false;
    }
    copy_field(c.server, address);
    if (c.cookie[0] != '\0')
        return true;

    fill_login_record(c, conf_in_daemon);
    if (sslvpn_login(&conf_in_daemon) != 0) {
        int32_t err = sslvpn_errno;
        call_vpndown_callback(conn, err);
        HVCC_LOG(kTag, 0, "Failed to login to pellarock : %d\n", err);
        return false;
    }
    terminate(conf_in_daemon.cookie);
    terminate(conf_in_daemon.tunnel_text);
    copy_field(c.cookie, conf_in_daemon.cookie);
    copy_field(c.split_tunnel, conf_in_daemon.tunnel_text);
    c.exclusive_routing = conf_in_daemon.exclusive_routing;
    return true;
}

int connect_to_controller(sslvpn_conn_t *conn)
{
    for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
        int fd = vpncontrol_connect();
        if (fd >= 0)
            return fd;
        int err = errno;
        bool go_on = pause_unless_stopped(conn, 1000);
        HVCC_LOG(kTag, 1, "Retry to connect to vpn controller\n");
        errno = err;
        if (!go_on)
            return -1;
    }
    return -1;
}

void receive_loop(sslvpn_conn_t *conn, int fd)
{
    for (;;) {
        vpnctl_msg_hdr_t *raw = nullptr;
        if (ipseccon_recv(fd, &raw) != 0)
            return;
        std::unique_ptr<vpnctl_msg_hdr_t, free_t> frame(raw);
        if (is_stopping(conn))
            return;
        if (frame->ctrl_type != VPNCTL_CTRL_GMSG)
            continue;
        gmsg_ptr msg(gmsg_parse_buffer(frame.get(), frame->len));
        if (!msg)
            continue;
        deliver(conn, msg.get());
    }
}

void *monitor_thread(void *arg)
{
    auto *conn = static_cast<sslvpn_conn_t *>(arg);
    if (gmsg_ptr hello{gmsg_create(VPNCTL_CTRL_GMSG, VPN_SERVER_MSG_CONNECTING)})
        deliver(conn, hello.get());

    if (conn->config.no_login != 1 && !resolve_and_login(conn))
        return nullptr;
    if (is_stopping(conn))
        return nullptr;

    int fd = connect_to_controller(conn);
    if (fd < 0) {
        if (is_stopping(conn))
            return nullptr;
        int err = errno;
        call_vpndown_callback(conn, SSLVPN_ERR_VPNCTRL);
        HVCC_LOG(kTag, 0, "Failed to connect to vpn controller: %s\n", strerror(err));
        return nullptr;
    }
    {
        // A stop that began while the thread was connecting must not leave
        // a socket behind that nobody will close.
        record_lock lock(conn);
        if (is_stopping(conn)) {
            ::close(fd);
            return nullptr;
        }
        conn->socket = fd;
    }

    gmsg_ptr req = build_connect_request(conn);
    if (!req) {
        int err = errno;
        HVCC_LOG(kTag, 0, "Faild to create sslvpn connect message");
        call_vpndown_callback(conn, SSLVPN_ERR_VPNCTRL);
        HVCC_LOG(kTag, 0, "Failed to send connect message to vpn controller: %s\n", strerror(err));
        return nullptr;
    }
    (void)vpncontrol_send(fd, req.get());
    req.reset();

    receive_loop(conn, fd);
    return nullptr;
}

// Connection records are never freed (callers read them after the stop);
// the library keeps every one it made listed here, so they stay owned.
std::mutex g_records_lock;
sslvpn_conn_t **g_records = nullptr;
size_t g_record_count = 0;

void keep_record(sslvpn_conn_t *conn)
{
    std::lock_guard lock(g_records_lock);
    auto *grown = static_cast<sslvpn_conn_t **>(std::realloc(g_records, (g_record_count + 1) * sizeof *g_records));
    if (grown == nullptr)
        return;
    g_records = grown;
    g_records[g_record_count++] = conn;
}

void install_signal_handlers()
{
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = siguser1hand;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a blocking call returns with EINTR
    sigaction(SIGUSR1, &sa, nullptr);
}

} // namespace

extern "C" {

void siguser1hand(int)
{
    // Nothing to do here: arriving is enough to end the blocking call the
    // monitor thread is in, and the thread sees the stopping flag next.
}

void call_vpndown_callback(sslvpn_conn_t *conn, int32_t code)
{
    if (conn == nullptr)
        return;
    gmsg_ptr msg(gmsg_create(VPNCTL_CTRL_GMSG, VPN_SERVER_MSG_DISCONNECTED));
    if (!msg)
        return;
    gmsg_add_int(msg.get(), "errcode", code);
    deliver(conn, msg.get());
}

sslvpn_conn_t *sslvpn_connect(const sslvpn_conn_config_t *config, sslvpn_msg_callback_t callback,
                              void *user_data)
{
    if (config == nullptr)
        return nullptr;
    hvcc_set_log_level(hvcsysconf_get_log_level());
    install_signal_handlers();

    auto *conn = static_cast<sslvpn_conn_t *>(std::calloc(1, sizeof(sslvpn_conn_t)));
    if (conn == nullptr) {
        HVCC_LOG(kTag, 0, "Failed to allocate memory for connection\n");
        return nullptr;
    }
    conn->socket = -1;
    std::memcpy(&conn->config, config, sizeof conn->config);
    terminate_texts(conn->config);
    conn->callback = callback;
    conn->user_data = user_data;
    conn->config.calling_uid = static_cast<int32_t>(getuid());
    conn->config.calling_gid = static_cast<int32_t>(getgid());
    copy_field(conn->ori_server, conn->config.server, 255);
    pthread_mutex_init(&conn->mutex, nullptr);
    pthread_cond_init(&conn->cond, nullptr);

    sslvpn_conn_t *previous = cur_connection;
    cur_connection = conn;
    std::memset(&conf_in_daemon, 0, sizeof conf_in_daemon);
    if (pthread_create(&conn->thread, nullptr, monitor_thread, conn) != 0) {
        HVCC_LOG(kTag, 0, "Failed to start the connection thread\n");
        cur_connection = previous;
        pthread_cond_destroy(&conn->cond);
        pthread_mutex_destroy(&conn->mutex);
        std::free(conn);
        return nullptr;
    }
    conn->thread_started = 1;
    keep_record(conn);
    return conn;
}

void *run_sslvpn_logout_background(void *login_conf)
{
    std::unique_ptr<sslvpn_login_conf_t, free_t> conf(static_cast<sslvpn_login_conf_t *>(login_conf));
    if (conf)
        sslvpn_logout(conf.get());
    return nullptr;
}

int32_t sslvpn_disconnect(sslvpn_conn_t *conn)
{
    if (conn == nullptr)
        return -1;
    {
        record_lock lock(conn);
        if (is_stopping(conn))
            return 0;
        __atomic_store_n(&conn->stopping, 1, __ATOMIC_RELEASE);
    }

    terminate(conf_in_daemon.cookie_text);
    if (conf_in_daemon.cookie_text[0] != '\0') {
        auto *copy = static_cast<sslvpn_login_conf_t *>(std::malloc(sizeof(sslvpn_login_conf_t)));
        if (copy != nullptr) {
            std::memcpy(copy, &conf_in_daemon, sizeof *copy);
            pthread_t logout;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            if (pthread_create(&logout, &attr, run_sslvpn_logout_background, copy) != 0)
                std::free(copy);
            pthread_attr_destroy(&attr);
        }
    }

    int fd = get_socket(conn);
    if (fd >= 0) {
        gmsg_ptr req(gmsg_create(VPNCTL_CTRL_GMSG, VPNCTL_SSLVPN_DISCONNECT));
        if (!req) {
            HVCC_LOG(kTag, 0, "Faild to create sslvpn disconnect message");
            return -2;
        }
        (void)vpncontrol_send(fd, req.get());
    }

    HVCC_LOG(kTag, 3, "send SIGUSR1 to the connecting thread");
    usleep(500000);
    {
        record_lock lock(conn);
        if (conn->socket >= 0)
            ::shutdown(conn->socket, SHUT_RDWR);
        pthread_cond_broadcast(&conn->cond);
    }
    if (conn->thread_started) {
        pthread_kill(conn->thread, SIGUSR1);
        pthread_join(conn->thread, nullptr);
        conn->thread_started = 0;
    }
    HVCC_LOG(kTag, 3, "the connecting thread terminated");

    // The mutex and condition stay usable: the record outlives the stop, and
    // an answer call on it must not touch a destroyed lock.
    std::memset(&conf_in_daemon, 0, sizeof conf_in_daemon);
    {
        record_lock lock(conn);
        if (conn->socket >= 0)
            ::close(conn->socket);
        conn->socket = -1;
    }
    if (cur_connection == conn)
        cur_connection = nullptr;
    return 0;
}

int32_t sslvpn_get_statistics(sslvpn_conn_t *, uint64_t *bytes_sent, uint64_t *bytes_received)
{
    return vpncontrol_get_counters(bytes_sent, bytes_received);
}

static int32_t store_text_answer(sslvpn_conn_t *conn, const char *text)
{
    if (conn == nullptr)
        return -1;
    record_lock lock(conn);
    copy_field(conn->answer, text, 63);
    ++conn->answer_seq;
    pthread_cond_broadcast(&conn->cond);
    return 0;
}

int32_t sslvpn_send_token(sslvpn_conn_t *conn, const char *text)
{
    return store_text_answer(conn, text);
}

int32_t sslvpn_send_new_password_answer(sslvpn_conn_t *conn, const char *text)
{
    return store_text_answer(conn, text);
}

int32_t sslvpn_send_invalid_peer_cert_answer(sslvpn_conn_t *conn, int32_t answer)
{
    if (conn == nullptr)
        return -1;
    record_lock lock(conn);
    conn->cert_answer = answer;
    ++conn->answer_seq;
    pthread_cond_broadcast(&conn->cond);
    return 0;
}

int32_t sslvpn_send_limited_user_answer(sslvpn_conn_t *conn, int32_t answer)
{
    if (conn == nullptr)
        return -1;
    record_lock lock(conn);
    conn->limited_user_answer = answer;
    ++conn->answer_seq;
    pthread_cond_broadcast(&conn->cond);
    return 0;
}

int get_token_from_gui(void *, const char *prompt, char *answer, size_t size)
{
    sslvpn_conn_t *conn = cur_connection;
    if (conn == nullptr)
        return 0;
    gmsg_ptr q = make_question(VPN_SERVER_MSG_TOKEN_REQUEST, prompt ? prompt : "");
    if (!q || !ask(conn, q.get()))
        return 0;
    record_lock lock(conn);
    if (conn->answer[0] != '\0' && answer != nullptr && size > 0) {
        size_t n = strnlen(conn->answer, std::min(size - 1, sizeof conn->answer - 1));
        std::memcpy(answer, conn->answer, n);
        answer[n] = '\0';
    }
    return 0;
}

int get_new_password_answer_from_gui(void *, const char *prompt, char *answer, size_t size)
{
    sslvpn_conn_t *conn = cur_connection;
    if (conn == nullptr)
        return -1;
    gmsg_ptr q = make_question(VPN_SERVER_MSG_NEW_PASSWORD, prompt ? prompt : "");
    if (!q || !ask(conn, q.get()))
        return -1;
    record_lock lock(conn);
    if (conn->answer[0] == '\0' || answer == nullptr || size == 0)
        return -1;
    size_t n = strnlen(conn->answer, std::min(size - 1, sizeof conn->answer - 1));
    std::memcpy(answer, conn->answer, n);
    answer[n] = '\0';
    return 1;
}

int get_invalid_cert_answer_from_gui(void *, int32_t *answer, void *trust)
{
    sslvpn_conn_t *conn = cur_connection;
    if (conn == nullptr)
        return 0;
    {
        record_lock lock(conn);
        conn->trust = trust;
    }
    gmsg_ptr q(gmsg_create(VPNCTL_CTRL_GMSG, VPN_SERVER_MSG_INVALID_CERT));
    if (!q)
        return 0;
    bool answered = ask(conn, q.get());
    record_lock lock(conn);
    if (answer != nullptr)
        *answer = answered ? conn->cert_answer : 0;
    return 0;
}

int get_limited_user_answer_from_gui(void *, int32_t *answer)
{
    sslvpn_conn_t *conn = cur_connection;
    if (conn == nullptr)
        return -1;
    gmsg_ptr q(gmsg_create(VPNCTL_CTRL_GMSG, VPN_SERVER_MSG_LIMITED_USER));
    if (!q)
        return -1;
    bool answered = ask(conn, q.get());
    record_lock lock(conn);
    if (answer != nullptr)
        *answer = answered ? conn->limited_user_answer : 0;
    return 0;
}

} // extern "C"
