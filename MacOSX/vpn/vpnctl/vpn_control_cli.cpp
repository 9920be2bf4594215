// Client side of the VPN control socket: connections, whole-message send and
// receive, and the one-shot IPsec requests of the IKE side.
#include "vpn/vpnctl/vpn_control_cli.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs/macos_root.h"
#include "common/hvc_shm.h"
#include "common/log.h"

namespace {

// Log tags: the first for requests, the second for receive failures.
constexpr const char *kTag = "ipseccli";
constexpr const char *kRecvTag = "ipsec";
// How long one message may take to go out to a daemon that reads slowly.
constexpr int kSendDeadlineMs = 5000;

// A zero-filled record of type T with its header set.
template <typename T>
T make_record(uint32_t msg_type)
{
    // Zeroing first leaves unset texts empty and padding zero. len is the whole record, so the
    // daemon reads exactly one record.
    T rec;
    std::memset(&rec, 0, sizeof rec);
    rec.hdr.len = static_cast<int32_t>(sizeof rec);
    rec.hdr.ctrl_type = VPNCTL_CTRL_IPSEC;
    rec.hdr.msg_type = msg_type;
    return rec;
}

void copy_text(char *dst, size_t width, const char *src)
{
    // A null source or zero width leaves dst untouched, not even terminated. Otherwise the text is
    // cut to width - 1 bytes; for example, width 4 and "abcdef" give "abc".
    if (src == nullptr || width == 0)
        return;
    size_t n = strnlen(src, width - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A connection that closes itself on every path out of a request.
struct request_conn {
    // Connects at construction; a failed connect leaves a negative fd, which ok() reports and the
    // destructor skips. Copying is deleted, so the descriptor is closed once.
    int fd = ipseccon_connect();
    request_conn() = default;
    request_conn(const request_conn &) = delete;
    request_conn &operator=(const request_conn &) = delete;
    ~request_conn()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool ok() const { return fd >= 0; }
};

// Sends every byte, through partial writes and interrupted calls, within
// kSendDeadlineMs; false with errno set when the peer is gone or too slow.
bool send_whole(int fd, const void *buf, size_t len)
{
    using clock = std::chrono::steady_clock;
    // One deadline for the whole message, not for each write. MSG_DONTWAIT makes a full socket
    // wait in poll, bounded by the time left, rather than block inside send. MSG_NOSIGNAL turns a
    // gone peer into an error return instead of a signal.
    const auto deadline = clock::now() + std::chrono::milliseconds(kSendDeadlineMs);
    const auto *p = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd ready{fd, POLLOUT, 0};
            // A poll timeout or interruption loops back to send, which returns EAGAIN again and
            // recomputes the time left until the deadline.
            if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
            continue;
        }
        // A zero-byte send of a non-empty rest is reported as EPIPE, so callers always have an
        // errno to log.
        if (n == 0)
            errno = EPIPE;
        return false;
    }
    return true;
}

// The peer's address as text; empty for a family other than IPv4 or IPv6.
void peer_text(const mac_sockaddr *sa, char out[64])
{
    // The output starts empty and is emptied again if inet_ntop fails. The address is copied into
    // a local struct rather than read through a cast pointer.
    out[0] = '\0';
    const char *ok = nullptr;
    if (sa->sa_family == MAC_AF_INET6) {
        mac_sockaddr_in6 in6;
        std::memcpy(&in6, sa, sizeof in6);
        ok = inet_ntop(AF_INET6, in6.sin6_addr, out, 64);
    } else if (sa->sa_family == MAC_AF_INET) {
        mac_sockaddr_in in4;
        std::memcpy(&in4, sa, sizeof in4);
        ok = inet_ntop(AF_INET, &in4.sin_addr, out, 64);
    }
    if (ok == nullptr)
        out[0] = '\0';
}

template <typename T>
int send_record_with_reply(const T &rec, vpnctl_msg_hdr_t **reply, int fd)
{
    // On success *reply is the calloc'd frame from ipseccon_recv, which the caller frees. Both
    // failures give -4.
    if (!send_whole(fd, &rec, sizeof rec)) {
        HVCC_LOG(kTag, 0, "Failed to send message to hvcipsecd: %s\n", strerror(errno));
        return -4;
    }
    vpnctl_msg_hdr_t *answer = nullptr;
    if (ipseccon_recv(fd, &answer) != 0 || answer == nullptr) {
        HVCC_LOG(kTag, 0, "Failed to recv message from hvcipsecd\n");
        return -4;
    }
    *reply = answer;
    return 0;
}

// 0, or -2 when the record did not go out whole.
template <typename T>
int send_one_shot(const T &rec, int fd)
{
    // Gives -2 on failure, while requests that wait for a reply give -4.
    if (send_whole(fd, &rec, sizeof rec))
        return 0;
    HVCC_LOG(kTag, 0, "Failed to send message to hvcipsecd: %s\n", strerror(errno));
    return -2;
}

// Reads exactly len bytes; false when the peer closes or a read fails.
// Interrupted reads are repeated.
bool recv_exact(int fd, void *buf, size_t len, size_t *got)
{
    // *got holds the bytes read so far, even on failure. A zero return means the peer closed.
    auto *p = static_cast<char *>(buf);
    *got = 0;
    while (*got < len) {
        ssize_t n = ::recv(fd, p + *got, len - *got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *got += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

extern "C" {

int ipseccon_connect(void)
{
    // SOCK_CLOEXEC keeps the descriptor out of programs started through exec.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        HVCC_LOG(kTag, 0, "Can not create sock for ipsec control: %s\n", strerror(errno));
        return -1;
    }
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string path = macos_path(VPNCTL_SOCKET_PATH);
    // A path longer than sun_path is cut by copy_text.
    copy_text(addr.sun_path, sizeof addr.sun_path, path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // errno is saved across close and the log call, so the caller sees connect's own error.
        int err = errno;
        ::close(fd);
        HVCC_LOG(kTag, 0, "Can not connect to ipsec control: %s\n", strerror(err));
        errno = err;
        return -2;
    }
    return fd;
}

int vpncontrol_connect(void)
{
    return ipseccon_connect();
}

int ipseccon_send(int fd, const vpnctl_msg_hdr_t *msg)
{
    // Sends msg->len bytes starting at msg, so the caller's buffer must hold the whole message; a
    // length below the header is refused.
    if (fd < 0 || msg == nullptr || msg->len < static_cast<int32_t>(sizeof *msg))
        return -1;
    return send_whole(fd, msg, static_cast<size_t>(msg->len)) ? 0 : -1;
}

int ipseccon_recv(int fd, vpnctl_msg_hdr_t **msg)
{
    if (msg == nullptr)
        return -2;
    vpnctl_msg_hdr_t hdr;
    size_t got = 0;
    if (!recv_exact(fd, &hdr, sizeof hdr, &got))
        return -2;
    // A length below the header or beyond any real message means the stream
    // is out of step; nothing after it can be trusted.
    if (hdr.len < static_cast<int32_t>(sizeof hdr) || hdr.len > VPNCTL_MAX_MSG)
        return -2;
    // The buffer holds the whole message, header included. On failure *msg is left unchanged: -2
    // when nothing usable arrived, -1 when the body was cut short.
    auto *buf = static_cast<char *>(std::calloc(1, static_cast<size_t>(hdr.len)));
    if (buf == nullptr) {
        HVCC_LOG(kRecvTag, 0, "failed to alloc buffer for vpn_control command\n");
        return -2;
    }
    std::memcpy(buf, &hdr, sizeof hdr);
    if (!recv_exact(fd, buf + sizeof hdr, static_cast<size_t>(hdr.len) - sizeof hdr, &got)) {
        HVCC_LOG(kRecvTag, 1, "ipsec control socket closed by peer.\n");
        std::free(buf);
        return -1;
    }
    *msg = reinterpret_cast<vpnctl_msg_hdr_t *>(buf);
    return 0;
}

int vpncontrol_send(int fd, gmsg_t *msg)
{
    if (fd < 0 || msg == nullptr)
        return -1;
    int len = 0;
    // gmsg_gen_buffer's buffer is freed here on every path. errno is kept across free so callers
    // can report the send error. The result is the byte count.
    unsigned char *buf = gmsg_gen_buffer(msg, &len);
    if (buf == nullptr)
        return -1;
    if (len <= 0) {
        std::free(buf);
        return -1;
    }
    const bool sent = send_whole(fd, buf, static_cast<size_t>(len));
    const int err = errno;
    std::free(buf);
    errno = err;
    return sent ? len : -1;
}

gmsg_t *vpncontrol_recv(int fd)
{
    if (fd < 0)
        return nullptr;
    vpnctl_msg_hdr_t *frame = nullptr;
    if (ipseccon_recv(fd, &frame) != 0)
        return nullptr;
    // Gives null when parsing fails; the frame is freed either way.
    gmsg_t *msg = gmsg_parse_buffer(frame, frame->len);
    std::free(frame);
    return msg;
}

int ipseccon_get_otp(const char *name, const char *text, int32_t value)
{
    request_conn conn;
    // Each request opens its own connection before checking arguments, so an unreachable daemon
    // gives -1 even for bad arguments.
    if (!conn.ok())
        return -1;
    auto rec = make_record<vpnctl_ipsec_get_otp_t>(VPNCTL_IPSEC_GET_OTP);
    copy_text(rec.text, sizeof rec.text, text);
    copy_text(rec.name, sizeof rec.name, name);
    rec.value = value;
    return send_one_shot(rec, conn.fd);
}

int ipseccon_get_sign(const char *name, const void *data, int32_t len, vpnctl_msg_hdr_t **reply)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (name == nullptr || data == nullptr || len <= 0 || reply == nullptr)
        return -2;
    // -2 for missing arguments, -3 for data larger than the record's data field.
    if (len > VPNCTL_SIGN_DATA_MAX)
        return -3;
    auto rec = make_record<vpnctl_ipsec_sign_t>(VPNCTL_IPSEC_GET_SIGN);
    copy_text(rec.name, sizeof rec.name, name);
    std::memcpy(rec.data, data, static_cast<size_t>(len));
    rec.data_len = len;
    return send_record_with_reply(rec, reply, conn.fd);
}

int ipseccon_verify_cert(const void *cert, int32_t len, vpnctl_msg_hdr_t **reply)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (cert == nullptr || len <= 0 || reply == nullptr)
        return -2;
    if (len > VPNCTL_CERT_MAX)
        return -3;
    auto rec = make_record<vpnctl_ipsec_cert_t>(VPNCTL_IPSEC_VERIFY_CERT);
    std::memcpy(rec.cert, cert, static_cast<size_t>(len));
    // The record's value field carries the certificate length.
    rec.value = len;
    return send_record_with_reply(rec, reply, conn.fd);
}

int ipseccon_racoon_get_psk(const char *peer, vpnctl_msg_hdr_t **reply)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (peer == nullptr || reply == nullptr)
        return -2;
    auto rec = make_record<vpnctl_ipsec_get_psk_t>(VPNCTL_IPSEC_GET_PSK);
    copy_text(rec.peer, sizeof rec.peer, peer);
    return send_record_with_reply(rec, reply, conn.fd);
}

int ipseccon_send_simple_notify(const char *text, int32_t msg_type)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    auto rec = make_record<vpnctl_ipsec_simple_notify_t>(static_cast<uint32_t>(msg_type));
    copy_text(rec.text, sizeof rec.text, text);
    return send_one_shot(rec, conn.fd);
}

int ipseccon_send_simple_notify1(const mac_sockaddr *peer, int32_t msg_type)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (peer == nullptr)
        return -1;
    auto rec = make_record<vpnctl_ipsec_simple_notify_t>(static_cast<uint32_t>(msg_type));
    peer_text(peer, rec.text);
    return send_one_shot(rec, conn.fd);
}

int ipseccon_send_racoon_error(const mac_sockaddr *peer, int32_t error)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (peer == nullptr)
        return -1;
    auto rec = make_record<vpnctl_ipsec_racoon_error_t>(VPNCTL_IPSEC_RACOON_ERROR);
    peer_text(peer, rec.peer);
    rec.error = error;
    return send_one_shot(rec, conn.fd);
}

int ipseccon_racoon_send_epctl_info(const mac_sockaddr *peer, const char *text)
{
    request_conn conn;
    if (!conn.ok())
        return -1;
    if (peer == nullptr)
        return -1;
    auto rec = make_record<vpnctl_ipsec_epctl_info_t>(VPNCTL_IPSEC_EPCTL_INFO);
    peer_text(peer, rec.peer);
    // A null or empty text leaves the text field zero-filled from make_record.
    if (text != nullptr && text[0] != '\0')
        copy_text(rec.text, sizeof rec.text, text);
    return send_one_shot(rec, conn.fd);
}

int vpncontrol_get_counters(uint64_t *bytes_sent, uint64_t *bytes_received)
{
    hvc_shm_t *shm = hvcc_get_shm();
    if (shm == nullptr)
        return -1;
    // The daemon writes the texts in place without a lock; a field may be
    // caught without its terminator.
    auto counter = [](const char *field, size_t width) {
        // strtoull gives 0 for an empty or non-numeric field. Either output pointer may be null.
        std::string text(field, strnlen(field, width));
        return static_cast<uint64_t>(std::strtoull(text.c_str(), nullptr, 10));
    };
    uint64_t received = counter(shm->vpn_bytes_recv, sizeof shm->vpn_bytes_recv);
    uint64_t sent = counter(shm->vpn_bytes_sent, sizeof shm->vpn_bytes_sent);
    if (bytes_received)
        *bytes_received = received;
    if (bytes_sent)
        *bytes_sent = sent;
    return 0;
}

} // extern "C"
