// Test peers for the tunnel suites: the gateway's end of a TLS connection
// over a socket pair (run by its own thread, so that it reads and writes at
// once like a real gateway), pppd's end of a pseudo-terminal, the client's
// end of the message socket, and the frame and HDLC texts the tests send.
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

// An IPv4 packet's worth of bytes behind the IP protocol number.
inline bytes ip_packet(unsigned char tag, size_t len = 28)
{
    bytes p("\x00\x21", 2);
    p += "\x45";
    p.resize(len, static_cast<char>(tag));
    return p;
}

// The gateway's end: a TLS server on one end of a socket pair, pumped by its
// own thread. Every send() goes out as one TLS record.
class gateway_peer {
public:
    gateway_peer(int fd) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_ ||
            SSL_CTX_use_certificate_chain_file(ctx_, HVC_CERT_DIR "/server.pem") != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, HVC_CERT_DIR "/server.key", SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("gateway_peer: certificate");
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        // The record being retried may move as more are queued behind it.
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    ~gateway_peer()
    {
        stop();
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
        ::close(fd_);
        ::close(wake_);
    }
    gateway_peer(const gateway_peer &) = delete;
    gateway_peer &operator=(const gateway_peer &) = delete;

    // Blocking handshake; run beside the client's.
    bool accept() { return SSL_accept(ssl_) == 1; }

    void start()
    {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        pump_ = std::thread([this] { run(); });
    }
    void stop()
    {
        if (!pump_.joinable())
            return;
        {
            std::lock_guard l(m_);
            quit_ = true;
        }
        kick();
        pump_.join();
    }

    void send(const bytes &record)
    {
        {
            std::lock_guard l(m_);
            out_.push_back(record);
        }
        kick();
    }
    // TLS close notice once everything queued is written.
    void close_notify()
    {
        {
            std::lock_guard l(m_);
            close_after_ = true;
        }
        kick();
    }

    // Waits until n bytes have arrived and takes them.
    std::optional<bytes> take(size_t n, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, timeout, [&] { return in_.size() >= n; }))
            return std::nullopt;
        bytes b = in_.substr(0, n);
        in_.erase(0, n);
        return b;
    }
    // The next frame from the client, header included.
    std::optional<bytes> take_frame(size_t header_size, std::chrono::milliseconds timeout = 5s)
    {
        auto head = take(header_size, timeout);
        if (!head)
            return std::nullopt;
        unsigned total = (static_cast<unsigned char>((*head)[0]) << 8) | static_cast<unsigned char>((*head)[1]);
        if (total < header_size)
            return head;
        auto rest = take(total - header_size, timeout);
        return rest ? std::optional<bytes>(*head + *rest) : std::nullopt;
    }
    size_t pending_in()
    {
        std::lock_guard l(m_);
        return in_.size();
    }
    // Records still waiting to be written: the client has stopped reading.
    size_t unsent()
    {
        std::lock_guard l(m_);
        return out_.size();
    }
    bool peer_gone()
    {
        std::lock_guard l(m_);
        return peer_gone_;
    }

private:
    void kick()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    void run()
    {
        for (;;) {
            bool want_out = false;
            {
                std::unique_lock l(m_);
                if (quit_)
                    return;
                while (!out_.empty()) {
                    const bytes &r = out_.front();
                    int n = SSL_write(ssl_, r.data(), static_cast<int>(r.size()));
                    if (n > 0) {
                        out_.pop_front();
                        continue;
                    }
                    int e = SSL_get_error(ssl_, n);
                    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                        want_out = true;
                    } else {
                        out_.clear();
                        peer_gone_ = true;
                    }
                    break;
                }
                if (out_.empty() && close_after_) {
                    SSL_shutdown(ssl_);
                    ::shutdown(fd_, SHUT_WR);
                    close_after_ = false;
                }
                for (int i = 0; i < 64 && !peer_gone_; ++i) {
                    char buf[16384];
                    int n = SSL_read(ssl_, buf, sizeof buf);
                    if (n > 0) {
                        in_.append(buf, static_cast<size_t>(n));
                        continue;
                    }
                    int e = SSL_get_error(ssl_, n);
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                        peer_gone_ = true;
                    break;
                }
                cv_.notify_all();
            }
            pollfd p[2] = {{fd_, static_cast<short>((peer_gone_ ? 0 : POLLIN) | (want_out ? POLLOUT : 0)), 0},
                           {wake_, POLLIN, 0}};
            ::poll(p, 2, 200);
            if (p[1].revents) {
                uint64_t c;
                [[maybe_unused]] ssize_t n = ::read(wake_, &c, sizeof c);
            }
        }
    }

    int fd_;
    int wake_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::thread pump_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<bytes> out_;
    bytes in_;
    bool quit_ = false;
    bool close_after_ = false;
    bool peer_gone_ = false;
};

// The client's TLS end made the way the tunnel connection is (any
// certificate accepted); handshake run beside the gateway's.
inline SSL *connect_pair(SSL_CTX *client_ctx, int client_fd, gateway_peer &gw)
{
    SSL *ssl = SSL_new(client_ctx);
    SSL_set_fd(ssl, client_fd);
    bool accepted = false;
    std::thread server([&] { accepted = gw.accept(); });
    int rc = SSL_connect(ssl);
    server.join();
    if (rc != 1 || !accepted) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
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
    bool write(const bytes &b)
    {
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(slave_, b.data() + done, b.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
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
