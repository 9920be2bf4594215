// IPsec connection interface over the VPN control socket.
//
// A connection's monitor thread waits only where a stop reaches it: the
// retry sleeps wait on the record's condition, and the socket receive ends
// when the stop shuts the socket down. ipsec_disconnect() therefore always
// joins the thread before the record is freed, also while it is still
// connecting. The socket has one owner, ipsec_disconnect: the thread only
// ever shuts it down, and it is closed after the thread has been joined.
#include "vpn/vpnctl/libipsec.h"

#include <plist/plist.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/fixed_text.h"
#include "common/log.h"
#include "platform/plist/plist_node.h"

extern "C" {
// ipsec_init fills this with exactly its size from the caller's block; a null block leaves the
// earlier contents.
unsigned char ipsec_global_settings[IPSEC_GLOBAL_SETTINGS_SIZE];
int32_t ipsec_log_level = 0;
// ipsec_setlog passes copy_cut a limit of 15 for this 16-byte array.
char ipsec_log_tag[16] = "";
}

namespace {

constexpr const char *kTag = "ipseccli";
// Number of tries to reach the daemon's socket, with a one-second pause that a stop can cut short
// after each failure.
constexpr int kConnectAttempts = 3;

using fixed_text::copy_cut;

// Cuts a UTF-8 text to at most `max_bytes` bytes without splitting a
// character.
std::string utf8_prefix(const std::string &text, size_t max_bytes)
{
    // Example: "aé" (bytes 61 C3 A9) with max_bytes 2: text[2] is A9, a continuation byte, so n
    // falls back to 1 and the result is "a"; checking text[n] works because it is the first byte
    // dropped.
    if (text.size() <= max_bytes)
        return text;
    size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return text.substr(0, n);
}

// Holds the connection's mutex for one scope; every read or write of stopping and socket shared
// with the monitor thread goes through it.
class conn_lock {
public:
    explicit conn_lock(ipsec_conn_t *c) : conn_(c) { pthread_mutex_lock(&conn_->mutex); }
    ~conn_lock() { pthread_mutex_unlock(&conn_->mutex); }
    conn_lock(const conn_lock &) = delete;
    conn_lock &operator=(const conn_lock &) = delete;

private:
    ipsec_conn_t *conn_;
};

bool stopping(ipsec_conn_t *conn)
{
    conn_lock lock(conn);
    return conn->stopping != 0;
}

// Sleeps up to one second; false when the connection is being stopped.
bool pause_one_second(ipsec_conn_t *conn)
{
    // The deadline is absolute and measured on CLOCK_REALTIME, the default clock of a condition
    // variable set up with null attributes.
    timespec until {};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 1;
    conn_lock lock(conn);
    // The loop absorbs spurious wake-ups; ipsec_disconnect's broadcast together with stopping ends
    // it early.
    while (!conn->stopping) {
        if (pthread_cond_timedwait(&conn->cond, &conn->mutex, &until) == ETIMEDOUT)
            break;
    }
    return !conn->stopping;
}

// Gives -1 until the monitor thread has stored a connected socket.
int open_socket_of(ipsec_conn_t *conn)
{
    conn_lock lock(conn);
    return conn->socket;
}

// ---- advanced settings (a libplist dictionary of texts) ----

// The value of a key as text; numbers are accepted in their decimal form.
bool setting_text(plist_t dict, const char *key, std::string &out)
{
    // Absent keys and value types other than text and integer return false, so the caller keeps
    // its default.
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr)
        return false;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char *val = nullptr;
        // libplist returns a newly allocated copy, freed right after it is copied.
        plist_get_string_val(node, &val);
        out = val ? val : "";
        std::free(val);
        return true;
    }
    case PLIST_UINT: {
        // libplist keeps every integer in this node kind; negative numbers
        // come back in two's complement.
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        out = std::to_string(static_cast<int64_t>(v));
        return true;
    }
    default:
        return false;
    }
}

bool setting_number(plist_t dict, const char *key, int &out)
{
    std::string text;
    if (!setting_text(dict, key, text))
        return false;
    // A text that is not a number still counts as found and gives 0; for example "abc" for
    // IpsecDPDEnabled turns DPD off.
    out = std::atoi(text.c_str());
    return true;
}

std::string remote_networks(plist_t list)
{
    std::string joined;
    pl::for_each_item(list, [&](plist_t entry) {
        if (plist_get_node_type(entry) != PLIST_DICT)
            return;
        std::string addr, mask;
        setting_text(entry, "IpsecRemoteNetworkAddress", addr);
        setting_text(entry, "IpsecRemoteNetworkMask", mask);
        if (!joined.empty())
            joined += ' ';
        joined += addr + "/" + mask;
    });
    return joined;
}

// Event 3 with the unreachable daemon's code in the data block.
void report_unreachable(ipsec_conn_t *conn, std::vector<unsigned char> &block)
{
    // Only the first four bytes are written; the rest of the block stays as zeroed for the started
    // event.
    int32_t code = IPSEC_ERR_UNREACHABLE;
    std::memcpy(block.data(), &code, sizeof code);
    if (conn->callback)
        conn->callback(conn, IPSEC_EVENT_UNREACHABLE, block.data(), conn->user_data);
}

// Body of the monitor thread: reports the start, reaches the daemon, stores the socket, sends the
// connect request, then passes each event frame to the callback until the receive fails or a stop
// is seen.
void connect_and_watch(ipsec_conn_t *conn)
{
    std::vector<unsigned char> block(IPSEC_EVENT_DATA_SIZE, 0);
    if (conn->callback)
        conn->callback(conn, IPSEC_EVENT_STARTED, block.data(), conn->user_data);

    int fd = -1;
    for (int attempt = 0; attempt < kConnectAttempts && fd < 0; ++attempt) {
        fd = ipseccon_connect();
        if (fd >= 0)
            break;
        // A stop during the pause ends the thread with no unreachable report, since the caller has
        // already asked to stop.
        bool go_on = pause_one_second(conn);
        HVCC_LOG(kTag, 1, "Retry to connect to hvcipsecd\n");
        if (!go_on)
            return;
    }
    if (fd < 0) {
        int err = errno;
        HVCC_LOG(kTag, 0, "Failed to connect to hvcipsecd: %s\n", strerror(err));
        report_unreachable(conn, block);
        return;
    }
    {
        // stopping and socket are checked and set under one lock: if ipsec_disconnect ran first it
        // saw socket -1 and will neither send on nor close this descriptor, so the thread closes
        // it itself.
        conn_lock lock(conn);
        if (conn->stopping) {
            ::close(fd);
            return;
        }
        conn->socket = fd;
    }

    // The record is zeroed, including padding, before the header and configuration are filled, so
    // no stale heap bytes are sent.
    auto rec = std::make_unique<vpnctl_ipsec_connect_t>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->hdr.len = static_cast<int32_t>(sizeof *rec);
    rec->hdr.ctrl_type = VPNCTL_CTRL_IPSEC;
    rec->hdr.msg_type = VPNCTL_IPSEC_CONNECT;
    rec->config = conn->config;
    if (ipseccon_send(fd, &rec->hdr) != 0) {
        HVCC_LOG(kTag, 0, "Failed to send message to hvcipsecd: %s\n", strerror(errno));
        // Shut down, not closed: ipsec_disconnect may be using this
        // descriptor at this moment, and closes it itself after the join.
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    // The request is freed before the receive loop, which may run for the life of the connection.
    rec.reset();

    for (;;) {
        vpnctl_msg_hdr_t *raw = nullptr;
        if (ipseccon_recv(fd, &raw) != 0) {
            // The daemon went away while the caller still wants the
            // connection: told once, as an unreachable daemon.
            if (!stopping(conn)) {
                HVCC_LOG(kTag, 0, "hvcipsecd closed the connection\n");
                report_unreachable(conn, block);
            }
            return;
        }
        // A successful receive without a frame is skipped.
        if (raw == nullptr)
            continue;
        std::unique_ptr<vpnctl_msg_hdr_t, decltype(&std::free)> frame(raw, &std::free);
        // Frames that arrive after a stop began are dropped, not passed to the callback.
        if (stopping(conn))
            return;
        // Only event frames at least as long as the event record are read, so the event field and
        // the data offset below stay inside the frame.
        if (frame->msg_type != VPNCTL_IPSEC_EVENT || frame->len < static_cast<int32_t>(sizeof(vpnctl_ipsec_event_t)))
            continue;
        auto *bytes = reinterpret_cast<unsigned char *>(frame.get());
        int32_t event = 0;
        // memcpy reads the field without assuming the frame's alignment.
        std::memcpy(&event, bytes + offsetof(vpnctl_ipsec_event_t, event), sizeof event);
        if (conn->callback)
            conn->callback(conn, event, bytes + sizeof(vpnctl_ipsec_event_t), conn->user_data);
    }
}

template <typename T>
int send_answer(ipsec_conn_t *conn, const T &rec)
{
    // -1 when there is no connection or the thread has not yet stored a socket; -3 when the send
    // fails; 0 on success.
    int fd = conn ? open_socket_of(conn) : -1;
    if (fd < 0) {
        HVCC_LOG(kTag, 0, "Failed to send otp\n");
        return -1;
    }
    if (ipseccon_send(fd, &rec.hdr) != 0) {
        HVCC_LOG(kTag, 0, "Failed to send message to hvcipsecd: %s\n", strerror(errno));
        return -3;
    }
    return 0;
}

template <typename T>
std::unique_ptr<T> zeroed_record(uint32_t msg_type)
{
    // The whole record is zeroed and len set to its full size, so unused text bytes go to the
    // daemon as zeros.
    auto rec = std::make_unique<T>();
    std::memset(rec.get(), 0, sizeof *rec);
    rec->hdr.len = static_cast<int32_t>(sizeof *rec);
    rec->hdr.ctrl_type = VPNCTL_CTRL_IPSEC;
    rec->hdr.msg_type = msg_type;
    return rec;
}

} // namespace

extern "C" {

int ipsec_init(const void *settings)
{
    // With SIGPIPE ignored, a write to a socket the daemon closed returns an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (settings != nullptr)
        std::memcpy(ipsec_global_settings, settings, sizeof ipsec_global_settings);
    return 0;
}

int ipsec_destroy(void)
{
    return 0;
}

int ipsec_setlog(int32_t level, const char *tag)
{
    ipsec_log_level = level;
    if (tag != nullptr)
        copy_cut(ipsec_log_tag, tag, 15);
    return 0;
}

void ipsec_init_conn_config(ipsec_conn_config_t *c)
{
    if (c == nullptr)
        return;
    // Every field not set below is zero, including both texts the caller fills, such as server and
    // user.
    std::memset(c, 0, sizeof *c);
    c->adv_settings_enabled = 1;
    copy_cut(c->ike_exg_mode, "aggressive");
    c->ike_dh_group = 5;
    copy_cut(c->p1_props, IPSEC_DEFAULT_P1_PROPOSALS);
    c->p1_key_life = 86400;
    c->dpd_enabled = 1;
    c->natt_enabled = 1;
    c->xauth_enabled = 1;
    c->vip_enabled = 1;
    c->mode_cfg_enabled = 1;
    c->local_lan_enabled = 0;
    c->p2_dh_group = 5;
    c->p2_key_life = 43200;
    c->p2_pfs_enabled = 1;
    c->block_ipv6 = 1;
}

void ipsec_print_conn_config(const ipsec_conn_config_t *c)
{
    if (c == nullptr)
        return;
    // The copy is terminated field by field: a caller's record may fill a
    // text to its last byte.
    auto t = std::make_unique<ipsec_conn_config_t>(*c);
    t->server[sizeof t->server - 1] = '\0';
    t->user[sizeof t->user - 1] = '\0';
    t->ike_exg_mode[sizeof t->ike_exg_mode - 1] = '\0';
    t->p1_props[sizeof t->p1_props - 1] = '\0';
    t->remote_net[sizeof t->remote_net - 1] = '\0';
    t->vip[sizeof t->vip - 1] = '\0';
    t->vmask[sizeof t->vmask - 1] = '\0';
    t->vdns[sizeof t->vdns - 1] = '\0';
    HVCC_LOG(kTag, 3,
             "server: %s\nuser: %s\nauth_method: %d\ncert_storage: %d\npsk: %s\ncert: %s\n"
             "adv_settings_enabled: %d\nike_exg_mode: %s\nike_dh_group: %d\np1_props: %s\n"
             "p1_key_life: %d\ndpd_enabled: %d\nnatt_enabled: %d\nxauth_enabled: %d\nvip_enabled: %d\n"
             "mode_cfg_enabled: %d\nremote_net: %s\nvip: %s\nvmask: %s\nvdns: %s\np2_dh_group: %d\n"
             "p2_key_life: %d\n",
             t->server, t->user, t->auth_method, t->cert_storage, "***", "***", t->adv_settings_enabled,
             t->ike_exg_mode, t->ike_dh_group, t->p1_props, t->p1_key_life, t->dpd_enabled, t->natt_enabled,
             t->xauth_enabled, t->vip_enabled, t->mode_cfg_enabled, t->remote_net, t->vip, t->vmask, t->vdns,
             t->p2_dh_group, t->p2_key_life);
}

void ipsec_init_conn_adv_settings(const void *settings, ipsec_conn_config_t *c)
{
    if (settings == nullptr || c == nullptr)
        return;
    // Only a dictionary is read; for anything else the record is left exactly as it was.
    auto dict = const_cast<plist_t>(settings);
    if (plist_get_node_type(dict) != PLIST_DICT)
        return;
    // The record is reset to defaults first, so each key missing from the dictionary keeps its
    // default value, not the caller's earlier value.
    ipsec_init_conn_config(c);

    int n = 0;
    std::string text;
    if (setting_number(dict, "IpsecP1DhGroup", n))
        c->ike_dh_group = n;
    if (setting_number(dict, "IpsecDPDEnabled", n))
        c->dpd_enabled = n > 0 ? 1 : 0;
    if (setting_text(dict, "IpsecIkeMode", text))
        copy_cut(c->ike_exg_mode, strcasecmp(text.c_str(), "main") == 0 ? "main" : "aggressive");
    // Zero or negative lifetimes are ignored and keep the default.
    if (setting_number(dict, "IpsecP1KeyLife", n) && n > 0)
        c->p1_key_life = n;
    if (setting_number(dict, "IpsecXauthEnabled", n))
        c->xauth_enabled = n > 0 ? 1 : 0;

    std::string type;
    // Virtual IP settings are read only when enabled and typed: REMOTE keeps mode config on,
    // MANUAL turns it off and takes the address, mask and DNS cut to 63 bytes, and any other type
    // just turns mode config off.
    if (setting_number(dict, "IpsecVIPEnabled", n) && n != 0 && setting_text(dict, "IpsecVIPType", type)) {
        if (strcasecmp(type.c_str(), "REMOTE") == 0) {
            c->mode_cfg_enabled = 1;
        } else {
            c->mode_cfg_enabled = 0;
            if (strcasecmp(type.c_str(), "MANUAL") == 0) {
                if (setting_text(dict, "IpsecVIPAddress", text))
                    copy_cut(c->vip, utf8_prefix(text, 63).c_str());
                if (setting_text(dict, "IpsecVIPMask", text))
                    copy_cut(c->vmask, utf8_prefix(text, 63).c_str());
                if (setting_text(dict, "IpsecVIPDNS", text))
                    copy_cut(c->vdns, utf8_prefix(text, 63).c_str());
            }
        }
    }

    plist_t nets = plist_dict_get_item(dict, "IpsecRemoteNetwork");
    if (nets != nullptr && plist_get_node_type(nets) == PLIST_ARRAY)
        copy_cut(c->remote_net, utf8_prefix(remote_networks(nets), 255).c_str());
}

void *monitor_thread(void *arg)
{
    connect_and_watch(static_cast<ipsec_conn_t *>(arg));
    return nullptr;
}

ipsec_conn_t *ipsec_connect(const ipsec_conn_config_t *config, ipsec_event_callback_t callback, void *user_data)
{
    if (config == nullptr)
        return nullptr;
    signal(SIGPIPE, SIG_IGN);
    HVCC_LOG(kTag, 2, "Start to connect to hvcipsecd");
    ipsec_print_conn_config(config);

    // calloc leaves stopping at 0, so the new thread starts in the connecting state.
    auto *conn = static_cast<ipsec_conn_t *>(std::calloc(1, sizeof(ipsec_conn_t)));
    if (conn == nullptr) {
        HVCC_LOG(kTag, 0, "Failed to allocate memory for connection\n");
        return nullptr;
    }
    // Set before the thread starts, since 0 would look like an open descriptor to ipsec_disconnect
    // and send_answer.
    conn->socket = -1;
    conn->config = *config;
    // The process's own IDs replace whatever the caller put in these fields.
    conn->config.calling_uid = static_cast<int32_t>(getuid());
    conn->config.calling_gid = static_cast<int32_t>(getgid());
    conn->callback = callback;
    conn->user_data = user_data;
    pthread_mutex_init(&conn->mutex, nullptr);
    pthread_cond_init(&conn->cond, nullptr);
    // The thread works on conn directly; the record stays alive until ipsec_disconnect has joined
    // it.
    if (pthread_create(&conn->thread, nullptr, monitor_thread, conn) != 0) {
        HVCC_LOG(kTag, 0, "Failed to start the connection thread\n");
        pthread_cond_destroy(&conn->cond);
        pthread_mutex_destroy(&conn->mutex);
        std::free(conn);
        return nullptr;
    }
    return conn;
}

int ipsec_disconnect(ipsec_conn_t *conn)
{
    if (conn == nullptr)
        return -1;
    int fd;
    {
        conn_lock lock(conn);
        // A call made while another disconnect is under way returns 0 at once and leaves the join
        // and free to the first call.
        if (conn->stopping)
            return 0;
        conn->stopping = 1;
        // A -1 snapshot means the thread has not stored a socket, so nothing is sent here and the
        // thread closes its own descriptor once it sees stopping.
        fd = conn->socket;
        pthread_cond_broadcast(&conn->cond);
    }
    if (fd >= 0) {
        auto rec = zeroed_record<vpnctl_ipsec_disconnect_t>(VPNCTL_IPSEC_DISCONNECT);
        copy_cut(rec->server, conn->config.server, 63);
        (void)ipseccon_send(fd, &rec->hdr);
        // Wakes the thread's receive; the descriptor is closed only after
        // the join, so its number cannot be reused under the thread.
        ::shutdown(fd, SHUT_RDWR);
    }
    pthread_join(conn->thread, nullptr);
    // Read without the lock, since the only other user, the monitor thread, has ended.
    if (conn->socket >= 0)
        ::close(conn->socket);
    conn->socket = -1;
    pthread_cond_destroy(&conn->cond);
    pthread_mutex_destroy(&conn->mutex);
    std::free(conn);
    return 0;
}

int ipsec_send_otp(ipsec_conn_t *conn, const char *answer1, const char *answer2)
{
    auto rec = zeroed_record<vpnctl_ipsec_otp_answer_t>(VPNCTL_IPSEC_OTP_ANSWER);
    // Each answer is cut to its record field by copy_cut.
    copy_cut(rec->answer1, answer1);
    copy_cut(rec->answer2, answer2);
    return send_answer(conn, *rec);
}

int ipsec_send_cert_verify_result(ipsec_conn_t *conn, int32_t result)
{
    auto rec = zeroed_record<vpnctl_ipsec_cert_t>(VPNCTL_IPSEC_CERT_VERIFY_RESULT);
    rec->value = result;
    return send_answer(conn, *rec);
}

int ipsec_send_sign_result(ipsec_conn_t *conn, const void *signature, int32_t len)
{
    // A length outside 0 to VPNCTL_SIGN_DATA_MAX returns -2 before anything is copied into the
    // record.
    if (len < 0 || len > VPNCTL_SIGN_DATA_MAX)
        return -2;
    auto rec = zeroed_record<vpnctl_ipsec_sign_t>(VPNCTL_IPSEC_SIGN_RESULT);
    if (signature != nullptr && len > 0)
        std::memcpy(rec->data, signature, static_cast<size_t>(len));
    rec->data_len = len;
    return send_answer(conn, *rec);
}

int ipsec_get_statistics(ipsec_conn_t *, uint64_t *bytes_sent, uint64_t *bytes_received)
{
    // The connection argument is not used; the counters come from vpncontrol_get_counters.
    return vpncontrol_get_counters(bytes_sent, bytes_received);
}

} // extern "C"
