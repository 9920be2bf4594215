// SSL-VPN connection interface and the questions the login asks through it.
//
// Stopping a connection: the monitor thread waits only in places that a stop
// can reach - the socket receive (shut down by the stop), the retry sleeps
// and the question waits (both wait on the record's condition with the
// stopping flag as part of their predicate). Inside the login, SIGUSR1 ends
// connects and handshakes, but a request that has been sent waits for its
// answer up to the HTTPS client's read time-out whatever signals arrive; so
// a stop that finds the thread still in the login shuts down the login's
// own connections (listed as the HTTPS layer opens them; no other socket of
// the process is touched), which ends the request at once.
// The thread then runs to its end and is joined, so nothing is torn down
// under it, and a stopped login reports nothing to the callback.
#include "vpn/vpnctl/libsslvpn.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <netinet/in.h>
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
#include <new>
#include <utility>
#include <vector>

#include "common/gmsg.h"
#include "platform/cfnetwork/cfnetwork.h"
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
// A stop that finds the login blocked: how long the signal alone is given,
// how long the login then has for its own clean-up (its logout request),
// and how often the login's connections are shut down after that.
constexpr long kSignalGraceMs = 200;
constexpr long kCleanupGraceMs = 1500;
constexpr long kCutIntervalMs = 200;

// What the library keeps beside each connection record, in the same
// allocation (the record comes first, so the handle is the block's address).
// Guarded by the record's mutex, except the list, which has its own lock.
struct monitor_state {
    int32_t ended = 0;    // the monitor thread has returned
    int32_t in_login = 0; // the monitor thread is inside sslvpn_login
    // The connections the login has open: the only sockets a stop ends.
    hvc::cfnet::connection_list login_connections;
    // This connection's own copy of the login record once a login found a
    // session cookie; the stop logs out with it. Heap, handed to the logout.
    sslvpn_login_conf_t *session = nullptr;
};

struct record_block {
    sslvpn_conn_t conn {};
    monitor_state state;
};

monitor_state &state_of(sslvpn_conn_t *conn)
{
    return reinterpret_cast<record_block *>(conn)->state;
}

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

// The moment `ms` milliseconds from now, for a wait on the record's condition.
timespec deadline_in(long ms)
{
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

// Sleeps up to `ms` milliseconds; false when the connection is being stopped.
bool pause_unless_stopped(sslvpn_conn_t *conn, long ms)
{
    const timespec until = deadline_in(ms);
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

// The name the gateway's certificate must carry: the server as the user
// gave it, an IPv6 address without its brackets.
void copy_certificate_name(const char *given, char (&out)[256])
{
    std::string name(given, strnlen(given, 255));
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    copy_field(out, name.c_str());
}

// The login's mode for the connect record's: a record that never chose a
// mode (zero-filled) warns and asks; only an explicit choice skips the check.
int32_t login_check_mode(int32_t chosen)
{
    switch (chosen) {
    case SSLVPN_CERT_CHECK_FAIL: return SSLVPN_CERT_CHECK_FAIL;
    case SSLVPN_CERT_CHECK_SKIP: return SSLVPN_CERT_CHECK_NONE;
    default: return SSLVPN_CERT_CHECK_ASK;
    }
}

void fill_login_record(const sslvpn_conn_t *conn, sslvpn_login_conf_t &l)
{
    const sslvpn_conn_config_t &c = conn->config;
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
    l.cert_check_mode = login_check_mode(c.cert_check_mode);
    copy_field(l.realm, c.realm, 255);
    copy_certificate_name(conn->ori_server, l.cert_host);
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

// Shuts down the connections the login has open, which ends a request that
// waits for its answer. Only the login's own connections, and shut down,
// not closed: the descriptors stay with their owner, who closes them.
void cut_login_connections(sslvpn_conn_t *conn)
{
    {
        record_lock lock(conn);
        if (!state_of(conn).in_login)
            return;
    }
    state_of(conn).login_connections.shut_down_all();
}

// Runs the login on the process's login record. Keeps a copy of the record
// for this connection once the login found a session (also when the login
// then gave up), so that the stop logs out of exactly this session.
int run_login(sslvpn_conn_t *conn)
{
    {
        record_lock lock(conn);
        state_of(conn).in_login = 1;
    }
    // The code of this login's failure, not one left from an earlier login.
    sslvpn_errno = 0;
    int rc;
    {
        hvc::cfnet::connection_list::scope listed(state_of(conn).login_connections);
        rc = sslvpn_login(&conf_in_daemon);
    }

    sslvpn_login_conf_t *session = nullptr;
    terminate(conf_in_daemon.cookie_text);
    if (conf_in_daemon.cookie_text[0] != '\0') {
        session = static_cast<sslvpn_login_conf_t *>(std::malloc(sizeof(sslvpn_login_conf_t)));
        if (session != nullptr)
            std::memcpy(session, &conf_in_daemon, sizeof *session);
    }
    record_lock lock(conn);
    monitor_state &st = state_of(conn);
    st.in_login = 0;
    std::free(st.session);
    st.session = session;
    return rc;
}

// Steps before the daemon is asked: name resolution and the login. False
// when the connection cannot go on (the callback has been told, unless the
// connection is being stopped).
bool resolve_and_login(sslvpn_conn_t *conn)
{
    sslvpn_conn_config_t &c = conn->config;
    char address[128] = "";
    if (net_resolve_hostname_ipv4(c.server, address, sizeof address) != 0) {
        if (is_stopping(conn))
            return false;
        call_vpndown_callback(conn, SSLVPN_ERR_RESOLVE);
        HVCC_LOG(kTag, 0, "Failed to reosolve domain name: %s\n", c.server);
        return false;
    }
    copy_field(c.server, address);
    if (c.cookie[0] != '\0')
        return true;

    fill_login_record(conn, conf_in_daemon);
    if (run_login(conn) != 0) {
        if (is_stopping(conn))
            return false;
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

void run_monitor(sslvpn_conn_t *conn)
{
    if (gmsg_ptr hello{gmsg_create(VPNCTL_CTRL_GMSG, VPN_SERVER_MSG_CONNECTING)})
        deliver(conn, hello.get());

    if (conn->config.no_login != 1 && !resolve_and_login(conn))
        return;
    if (is_stopping(conn))
        return;

    int fd = connect_to_controller(conn);
    if (fd < 0) {
        if (is_stopping(conn))
            return;
        int err = errno;
        call_vpndown_callback(conn, SSLVPN_ERR_VPNCTRL);
        HVCC_LOG(kTag, 0, "Failed to connect to vpn controller: %s\n", strerror(err));
        return;
    }
    {
        // A stop that began while the thread was connecting must not leave
        // a socket behind that nobody will close.
        record_lock lock(conn);
        if (is_stopping(conn)) {
            ::close(fd);
            return;
        }
        conn->socket = fd;
    }

    gmsg_ptr req = build_connect_request(conn);
    if (!req) {
        int err = errno;
        HVCC_LOG(kTag, 0, "Faild to create sslvpn connect message");
        call_vpndown_callback(conn, SSLVPN_ERR_VPNCTRL);
        HVCC_LOG(kTag, 0, "Failed to send connect message to vpn controller: %s\n", strerror(err));
        return;
    }
    if (vpncontrol_send(fd, req.get()) < 0)
        HVCC_LOG(kTag, 0, "Failed to send connect message to vpn controller: %s\n", strerror(errno));
    req.reset();

    receive_loop(conn, fd);
    // The daemon went away (or the channel broke) while the caller still
    // wants the tunnel: the caller has to learn that it is gone. A stop
    // sets the flag before it tells the daemon, so its own ending of the
    // channel is never reported.
    if (!is_stopping(conn)) {
        HVCC_LOG(kTag, 0, "The vpn controller closed the connection\n");
        call_vpndown_callback(conn, SSLVPN_ERR_VPNCTRL);
    }
}

void *monitor_thread(void *arg)
{
    auto *conn = static_cast<sslvpn_conn_t *>(arg);
    run_monitor(conn);
    record_lock lock(conn);
    state_of(conn).ended = 1;
    pthread_cond_broadcast(&conn->cond);
    return nullptr;
}

// Waits up to `ms` milliseconds for the monitor thread to return; true when it has.
bool wait_ended(sslvpn_conn_t *conn, long ms)
{
    const timespec until = deadline_in(ms);
    record_lock lock(conn);
    while (!state_of(conn).ended) {
        if (pthread_cond_timedwait(&conn->cond, &conn->mutex, &until) == ETIMEDOUT)
            break;
    }
    return state_of(conn).ended != 0;
}

// Ends the monitor thread wherever it is and joins it. SIGUSR1 ends the
// blocking call it is in; a login that is still blocked after that gets a
// moment for its own clean-up, then its connections are shut down until it
// returns. Every signal also shortens a connect wait of the login.
void end_monitor_thread(sslvpn_conn_t *conn)
{
    pthread_kill(conn->thread, SIGUSR1);
    if (!wait_ended(conn, kSignalGraceMs)) {
        cut_login_connections(conn);
        pthread_kill(conn->thread, SIGUSR1);
        if (!wait_ended(conn, kCleanupGraceMs)) {
            do {
                cut_login_connections(conn);
                pthread_kill(conn->thread, SIGUSR1);
            } while (!wait_ended(conn, kCutIntervalMs));
        }
    }
    pthread_join(conn->thread, nullptr);
}

// Connection records are never freed (callers read them after the stop);
// the library keeps every one it made listed here, so they stay owned.
std::mutex g_records_lock;
std::vector<std::unique_ptr<record_block>> g_records;

void keep_record(std::unique_ptr<record_block> block)
{
    std::lock_guard lock(g_records_lock);
    g_records.push_back(std::move(block));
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

    std::unique_ptr<record_block> block;
    try {
        block = std::make_unique<record_block>();
    } catch (const std::bad_alloc &) {
    }
    if (!block) {
        HVCC_LOG(kTag, 0, "Failed to allocate memory for connection\n");
        return nullptr;
    }
    sslvpn_conn_t *conn = &block->conn;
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
        return nullptr;
    }
    conn->thread_started = 1;
    keep_record(std::move(block));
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

    // A request that cannot be built is reported, but the stop still
    // completes: the thread is not left running on a record being torn down.
    int32_t result = 0;
    int fd = get_socket(conn);
    if (fd >= 0) {
        gmsg_ptr req(gmsg_create(VPNCTL_CTRL_GMSG, VPNCTL_SSLVPN_DISCONNECT));
        if (!req) {
            HVCC_LOG(kTag, 0, "Faild to create sslvpn disconnect message");
            result = -2;
        } else if (vpncontrol_send(fd, req.get()) < 0) {
            HVCC_LOG(kTag, 1, "Failed to send disconnect message to vpn controller: %s\n", strerror(errno));
        }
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
        end_monitor_thread(conn);
        conn->thread_started = 0;
    }
    HVCC_LOG(kTag, 3, "the connecting thread terminated");

    // The session this connection's login opened is ended in the background,
    // with the connection's own copy of the login record: taken once the
    // login was over, it is neither half written nor another connection's.
    sslvpn_login_conf_t *session = nullptr;
    {
        record_lock lock(conn);
        session = std::exchange(state_of(conn).session, nullptr);
    }
    if (session != nullptr) {
        pthread_t logout;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&logout, &attr, run_sslvpn_logout_background, session) != 0)
            std::free(session);
        pthread_attr_destroy(&attr);
    }

    // The mutex and condition stay usable: the record outlives the stop, and
    // an answer call on it must not touch a destroyed lock. The login record
    // belongs to the current connection; an older one leaves it alone, since
    // a newer login may be running on it.
    if (cur_connection == conn)
        std::memset(&conf_in_daemon, 0, sizeof conf_in_daemon);
    {
        record_lock lock(conn);
        if (conn->socket >= 0)
            ::close(conn->socket);
        conn->socket = -1;
    }
    if (cur_connection == conn)
        cur_connection = nullptr;
    return result;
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
    if (conn == nullptr)
        return -1;
    if (text == nullptr)
        text = "";
    const size_t n = std::strlen(text);
    if (n >= sizeof conn->new_password)
        return -2;
    record_lock lock(conn);
    std::memcpy(conn->new_password, text, n + 1);
    ++conn->answer_seq;
    pthread_cond_broadcast(&conn->cond);
    return 0;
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
    // A password that does not fit the login's buffer is refused, not cut:
    // the gateway would set the cut one.
    const size_t n = strnlen(conn->new_password, sizeof conn->new_password);
    const bool taken = n > 0 && answer != nullptr && n < size;
    if (taken)
        std::memcpy(answer, conn->new_password, n + 1);
    OPENSSL_cleanse(conn->new_password, sizeof conn->new_password);
    return taken ? 1 : -1;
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
