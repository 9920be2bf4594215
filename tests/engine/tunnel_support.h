// Test peers for the tunnel suites: pppd's end of a pseudo-terminal, the
// client's end of the message socket, and the frame and HDLC texts the tests
// send. The gateway's end of a TLS connection is in tls_gateway_peer.h.
#pragma once

#include "hdlc.h"
#include "message.h"
#include "tunnel_io.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#ifndef HVC_CERT_DIR
#define HVC_CERT_DIR HVC_BUILD_DIR "/testbed/certs"
#endif

namespace tunnel_test {

using namespace std::chrono_literals;
using bytes = std::string;

// SHA-256 of the test gateway's usual certificate, as the login hands it on.
inline std::string server_fingerprint()
{
    std::unique_ptr<FILE, decltype(&fclose)> f(fopen(HVC_CERT_DIR "/server.pem", "r"), fclose);
    std::unique_ptr<X509, decltype(&X509_free)> cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr,
                                                     X509_free);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &len) != 1)
        return {};
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

// Polls until the condition holds; false after the time-out.
template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds timeout = 5s, std::chrono::milliseconds step = 5ms)
{
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!p()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// Bytes as hex pairs, for readable comparisons.
inline std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
        out += ' ';
    }
    return out;
}

inline bytes be16(unsigned v)
{
    return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// A tunnel frame with the given fields (header_size 4 or 6).
inline bytes frame(size_t header_size, const bytes &payload, unsigned magic = TUNNEL_FRAME_MAGIC,
                   std::optional<unsigned> total = std::nullopt)
{
    unsigned t = total ? *total : static_cast<unsigned>(payload.size() + header_size);
    bytes out = be16(t) + be16(magic);
    if (header_size == TUNNEL_HEADER_V1)
        out += be16(static_cast<unsigned>(payload.size()));
    return out + payload;
}

inline bytes hdlc(const bytes &packet)
{
    std::vector<unsigned char> out(HDLC_ENCODED_MAX(packet.size()));
    int n = hdlc_encode(reinterpret_cast<const unsigned char *>(packet.data()), out.data(), packet.size());
    return bytes(reinterpret_cast<const char *>(out.data()), static_cast<size_t>(n));
}

// An LCP Echo-Request with the given identifier.
inline bytes lcp_echo(unsigned char id)
{
    return bytes("\xc0\x21\x09", 3) + static_cast<char>(id) + bytes("\x00\x08\x00\x00\x00\x00", 6);
}

// An LCP Configure-Ack, and the Configure-Request the repeated-packet guard
// makes of it.
inline const bytes lcp_ack("\xc0\x21\x02\x01\x00\x04", 6);
inline const bytes lcp_req("\xc0\x21\x01\x01\x00\x04", 6);

// An IPv4 packet's worth of bytes behind the IP protocol number.
inline bytes ip_packet(unsigned char tag, size_t len = 28)
{
    bytes p("\x00\x21", 2);
    p += "\x45";
    p.resize(len, static_cast<char>(tag));
    return p;
}

// pppd's end of the terminal, raw like pppd's line.
class pty_peer {
public:
    pty_peer()
    {
        int m, s;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        master_ = m;
        slave_ = s;
        termios t;
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK);
    }
    ~pty_peer()
    {
        close_slave();
        if (master_ >= 0)
            ::close(master_);
    }
    pty_peer(const pty_peer &) = delete;
    pty_peer &operator=(const pty_peer &) = delete;

    int master() const { return master_; }
    void close_slave()
    {
        if (slave_ >= 0)
            ::close(slave_);
        slave_ = -1;
    }
    // False when the line is gone or takes nothing for the time: a tunnel
    // that stopped reading must not hold the test.
    bool write(const bytes &b, std::chrono::milliseconds timeout = 30s)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(slave_, b.data() + done, b.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{slave_, POLLOUT, 0};
            if (n == 0 || errno != EAGAIN || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
        }
        return true;
    }
    // Everything that arrives within the time, stopping early once n bytes are in.
    bytes read(size_t n, std::chrono::milliseconds timeout = 5s)
    {
        bytes out;
        auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{slave_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            char buf[8192];
            ssize_t r = ::read(slave_, buf, std::min(sizeof buf, n - out.size()));
            if (r < 0 && errno == EAGAIN)
                continue;
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

struct message {
    int type = -1;
    std::string text;
    int value = 0;
};

// The next message on the client's end of the message socket.
inline std::optional<message> next_message(int fd, std::chrono::milliseconds timeout = 5s)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE);
    int n = recv_msg(fd, buf.data(), buf.size());
    if (n < 4)
        return std::nullopt;
    message m;
    std::memcpy(&m.type, buf.data(), 4);
    if (m.type == SSLVPN_MSG_DOWN && n >= 8)
        std::memcpy(&m.value, buf.data() + 4, 4);
    else
        m.text.assign(buf.data() + 4, strnlen(buf.data() + 4, static_cast<size_t>(n - 4)));
    return m;
}

} // namespace tunnel_test
