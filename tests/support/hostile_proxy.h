// A loopback HTTP proxy that never lets a CONNECT finish, for the login's
// bounds: it answers every request head by its mode and counts the bytes
// it wrote until the client went.
//
//   drip:         the CONNECT answer's head, one byte every 300 ms, never ending
//   endless_ntlm: a 407 naming NTLM, then the challenge answer with a
//                 Content-Length of 10^12 and body bytes until the client goes
//
//   hvc::test::hostile_proxy proxy(hvc::test::hostile_proxy::mode::drip);
//   ... proxy.port() ... proxy.sent()
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace hvc::test {

class hostile_proxy {
public:
    enum class mode { drip, endless_ntlm };

    explicit hostile_proxy(mode m) : mode_(m)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~hostile_proxy()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }

    hostile_proxy(const hostile_proxy &) = delete;
    hostile_proxy &operator=(const hostile_proxy &) = delete;

    int port() const { return port_; }
    // Bytes written to clients so far, and whether a client has gone.
    std::uint64_t sent() const { return sent_; }
    bool client_gone() const { return gone_; }

private:
    bool readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void run()
    {
        while (!stop_) {
            if (!readable(listener_, 100))
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
        }
    }

    // Reads one request head; false when the client went or we stop.
    bool read_head(int fd)
    {
        std::string head;
        char c;
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            if (!readable(fd, 100))
                continue;
            if (::recv(fd, &c, 1, 0) != 1)
                return false;
            if (head.size() < 65536)
                head.push_back(c);
        }
        return !stop_;
    }

    bool send(int fd, std::string_view bytes)
    {
        while (!bytes.empty() && !stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0) {
                gone_ = true;
                return false;
            }
            sent_ += static_cast<std::uint64_t>(n);
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return bytes.empty();
    }

    void serve(int fd)
    {
        if (!read_head(fd))
            return;
        if (mode_ == mode::drip) {
            std::string_view head = "HTTP/1.0 200 Connection established\r\nX-Drip: ";
            while (send(fd, head.substr(0, 1))) {
                if (head.size() > 1)
                    head.remove_prefix(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            return;
        }
        // The first answer names NTLM and ends the connection; the
        // handshake comes on a new one.
        if (!first_done_) {
            first_done_ = true;
            send(fd, "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\nConnection: close\r\n\r\n");
            return;
        }
        if (!send(fd, "HTTP/1.1 407 Auth\r\nContent-Length: 1000000000000\r\nProxy-Authenticate: NTLM "
                      "TlRMTVNTUAACAAAAAAAAAAAAAAABggAAESIzRFVmd4gAAAAAAAAAAA==\r\n\r\n"))
            return;
        const std::string block(16384, 'x');
        while (send(fd, block)) {
        }
    }

    mode mode_;
    int listener_ = -1;
    int port_ = 0;
    bool first_done_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> gone_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::thread thread_;
};

} // namespace hvc::test
