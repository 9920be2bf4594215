// A small TLS client over OpenSSL for the test gateway's own tests: it
// checks certificates the way a client should, records how the bytes
// arrived (one entry per TLS read), and speaks just enough HTTP to read
// the gateway's answers. Nothing here comes from the engine, so the
// gateway is checked against an independent peer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gwtest {

using namespace std::chrono_literals;

inline std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct HttpReply {
    int status = 0;
    std::string head;                           // status line and headers, up to the blank line
    std::multimap<std::string, std::string> headers; // names lower-cased
    std::string body;                           // decoded (chunks joined)
    bool complete = false;                      // the whole body arrived

    std::string header(const std::string &name) const
    {
        auto it = headers.find(lower(name));
        return it == headers.end() ? std::string() : it->second;
    }
    // The SVPNCOOKIE value the reply sets; nullopt when it sets none.
    std::optional<std::string> cookie() const
    {
        std::optional<std::string> value;
        auto [b, e] = headers.equal_range("set-cookie");
        for (auto it = b; it != e; ++it) {
            if (it->second.rfind("SVPNCOOKIE=", 0) != 0)
                continue;
            std::string v = it->second.substr(11);
            value = v.substr(0, v.find(';'));
        }
        return value;
    }
};

class TlsClient {
public:
    struct Options {
        std::string host = "localhost"; // name checked against the certificate ("" = no name check)
        bool verify = true;
        std::string ca;
        std::string cert; // client certificate and key, optional
        std::string key;
        std::string netns; // connect from inside this named network namespace
    };

    enum class End { open, tls_close, eof, error };

    TlsClient(int port, const Options &o) : ctx_(SSL_CTX_new(TLS_client_method()), SSL_CTX_free)
    {
        fd_ = make_socket(o.netns);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            error_ = "connect failed";
            return;
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!o.ca.empty())
            SSL_CTX_load_verify_locations(ctx_.get(), o.ca.c_str(), nullptr);
        if (!o.cert.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx_.get(), o.cert.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_.get(), o.key.c_str(), SSL_FILETYPE_PEM);
        }
        SSL_CTX_set_verify(ctx_.get(), o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        if (!o.host.empty()) {
            SSL_set_tlsext_host_name(ssl_.get(), o.host.c_str());
            if (o.verify)
                SSL_set1_host(ssl_.get(), o.host.c_str());
        }
    }

    ~TlsClient()
    {
        ssl_.reset();
        if (fd_ >= 0)
            close(fd_);
    }

    // The handshake, bounded by `timeout`.
    bool handshake(std::chrono::milliseconds timeout = 5s)
    {
        if (!error_.empty())
            return false;
        set_timeout(timeout);
        int rc = SSL_connect(ssl_.get());
        if (rc == 1)
            return true;
        long v = SSL_get_verify_result(ssl_.get());
        error_ = v != X509_V_OK ? X509_verify_cert_error_string(v) : "handshake failed";
        return false;
    }
    const std::string &error() const { return error_; }
    long verify_result() const { return SSL_get_verify_result(ssl_.get()); }

    bool send(std::string_view bytes)
    {
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    // One TLS read, waiting at most `timeout`; "" when nothing came (see end()).
    std::string read_some(std::chrono::milliseconds timeout = 5s)
    {
        if (end_ != End::open)
            return {};
        if (SSL_pending(ssl_.get()) == 0) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
                return {};
        }
        set_timeout(timeout);
        char buf[32768];
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) {
            reads_.emplace_back(buf, static_cast<std::size_t>(n));
            return reads_.back();
        }
        int e = SSL_get_error(ssl_.get(), n);
        if (e == SSL_ERROR_ZERO_RETURN)
            end_ = End::tls_close;
        else if (e == SSL_ERROR_WANT_READ)
            return {}; // timed out inside a record
        else if (e == SSL_ERROR_SYSCALL || (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) ==
                                                                      SSL_R_UNEXPECTED_EOF_WHILE_READING))
            end_ = End::eof;
        else
            end_ = End::error;
        return {};
    }

    // Reads until `buffer` holds n bytes; false on end or time-out.
    bool read_exact(std::size_t n, std::chrono::milliseconds timeout = 5s)
    {
        return read_while([&] { return buffer_.size() < n; }, timeout);
    }

    // Reads until the buffer holds `text`; false on end or time-out.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout = 5s)
    {
        return read_while([&] { return buffer_.find(text) == std::string::npos; }, timeout);
    }

    // Waits for the connection to end; what came meanwhile is kept.
    End wait_end(std::chrono::milliseconds timeout = 5s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (end_ == End::open && std::chrono::steady_clock::now() < deadline)
            buffer_ += read_some(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
        return end_;
    }

    // Takes n bytes off the front of the buffer.
    std::string take(std::size_t n)
    {
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }

    // Reads one HTTP response (Content-Length, chunked, or up to the end).
    HttpReply read_reply(std::chrono::milliseconds timeout = 5s)
    {
        HttpReply r;
        if (!read_until("\r\n\r\n", timeout))
            return r;
        std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
        r.head = take(head_end);
        std::size_t line_end = r.head.find("\r\n");
        std::string status_line = r.head.substr(0, line_end);
        if (status_line.size() > 12)
            r.status = std::atoi(status_line.c_str() + 9);
        for (std::size_t p = line_end + 2; p < r.head.size();) {
            std::size_t e = r.head.find("\r\n", p);
            std::string line = r.head.substr(p, e - p);
            p = e + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string v = line.substr(colon + 1);
            v.erase(0, v.find_first_not_of(' '));
            r.headers.emplace(lower(line.substr(0, colon)), v);
        }
        if (!r.header("content-length").empty()) {
            std::size_t n = std::stoul(r.header("content-length"));
            r.complete = read_exact(n, timeout);
            r.body = take(std::min(n, buffer_.size()));
        } else if (lower(r.header("transfer-encoding")) == "chunked") {
            for (;;) {
                if (!read_until("\r\n", timeout))
                    return r;
                std::size_t size = std::stoul(take(buffer_.find("\r\n") + 2), nullptr, 16);
                if (!read_exact(size + 2, timeout))
                    return r;
                std::string chunk = take(size + 2);
                EXPECT_EQ(chunk.substr(size), "\r\n") << "chunk not followed by CRLF";
                if (size == 0)
                    break;
                r.body += chunk.substr(0, size);
            }
            r.complete = true;
        } else {
            wait_end(timeout);
            r.body = take(buffer_.size());
            r.complete = end_ != End::open;
        }
        return r;
    }

    HttpReply request(const std::string &method, const std::string &path, const std::string &cookie = {},
                      const std::string &body = {})
    {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n";
        if (!cookie.empty())
            req += "Cookie: SVPNCOOKIE=" + cookie + "\r\n";
        if (method == "POST")
            req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
        if (!send(req))
            return {};
        return read_reply();
    }

    End end() const { return end_; }
    std::string &buffer() { return buffer_; }
    // Every TLS read so far, as it came.
    const std::vector<std::string> &reads() const { return reads_; }
    int fd() const { return fd_; }

private:
    template <class Pred>
    bool read_while(Pred more, std::chrono::milliseconds timeout)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (more()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms)
                return false;
            std::string got = read_some(left);
            if (got.empty() && end_ != End::open)
                return false;
            buffer_ += got;
        }
        return true;
    }

    // The socket belongs to the namespace it was made in, so only its
    // making needs this thread to step into the namespace.
    static int make_socket(const std::string &netns)
    {
        if (netns.empty())
            return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int there = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        int fd = -1;
        if (home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (setns(home, CLONE_NEWNET) != 0)
                std::abort();
        }
        if (home >= 0)
            close(home);
        if (there >= 0)
            close(there);
        return fd;
    }

    void set_timeout(std::chrono::milliseconds t)
    {
        timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
    int fd_ = -1;
    std::string error_;
    End end_ = End::open;
    std::string buffer_;
    std::vector<std::string> reads_;
};

// A client that trusts the test CA and expects "localhost".
inline TlsClient::Options trusting(const std::string &ca)
{
    TlsClient::Options o;
    o.ca = ca;
    return o;
}

// Text between `start` and the next `end` in `text`; "" when absent.
inline std::string between(const std::string &text, const std::string &start, const std::string &end)
{
    auto a = text.find(start);
    if (a == std::string::npos)
        return {};
    a += start.size();
    auto b = text.find(end, a);
    return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

} // namespace gwtest
