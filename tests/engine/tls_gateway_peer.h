// The gateway's end of the tunnel's TLS connection, for the tunnel I/O
// suites: a TLS server on one end of a socket pair, pumped by its own thread
// so that it reads and writes at once like a real gateway. Its certificate
// is made in memory, so the suites need no files.
//
// Besides plain records it sends what a gateway's TLS stack may put between
// them: key updates, session tickets, a renegotiation request, the close
// notice, a record cut short. A flight goes out with one write, so the
// client finds all of it in one read.
#pragma once

#include "support/gateway_cert.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tunnel_test {

// One key and self-signed certificate for every peer of the process.
class test_identity {
public:
    static const test_identity &get()
    {
        static const test_identity id;
        return id;
    }
    EVP_PKEY *key() const { return key_; }
    X509 *cert() const { return cert_; }

private:
    test_identity()
    {
        key_ = EVP_EC_gen("P-256");
        if (!key_)
            throw std::runtime_error("test identity");
        cert_ = hvc::test::self_signed_server_cert(key_, "gateway", "DNS:gateway", -3600, 24 * 3600).release();
        if (!cert_)
            throw std::runtime_error("test identity: certificate");
    }
    ~test_identity()
    {
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }
    EVP_PKEY *key_ = nullptr;
    X509 *cert_ = nullptr;
};

// What a flight holds, in order.
struct tls_step {
    enum kind_t {
        record,               // data as one application record
        key_update,           // TLS 1.3 KeyUpdate, no update asked of the client
        key_update_requested, // TLS 1.3 KeyUpdate asking the client to update too
        session_ticket,       // TLS 1.3 NewSessionTicket
        hello_request,        // TLS 1.2 HelloRequest
        close_notify,         // close notice, then no more writes
        record_cut,           // data as one record of which only `part` bytes go out; the rest on release_cut()
        fin,                  // the socket's end without a close notice, once everything made is sent
        hang_up,              // the socket shut both ways, once everything made is sent
        close_notify_open,    // close notice, the socket left open for the client's
        close_notify_reading, // close notice, then reads on what the client sends (a half close)
    };
    kind_t kind;
    std::string data = {};
    size_t part = 0;
};

class gateway_peer {
public:
    // max_version: TLS1_2_VERSION or TLS1_3_VERSION (0: the library's best).
    explicit gateway_peer(int fd, int max_version = 0) : fd_(fd), wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        const test_identity &id = test_identity::get();
        if (!ctx_ || SSL_CTX_use_certificate(ctx_, id.cert()) != 1 || SSL_CTX_use_PrivateKey(ctx_, id.key()) != 1)
            throw std::runtime_error("gateway_peer: certificate");
        if (max_version)
            SSL_CTX_set_max_proto_version(ctx_, max_version);
        // Tickets only when a test sends one.
        SSL_CTX_set_num_tickets(ctx_, 0);
        ssl_ = SSL_new(ctx_);
        // Reads come from the socket; writes go to memory first, so that the
        // pump decides when and how the bytes go out.
        out_bio_ = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, BIO_new_socket(fd_, BIO_NOCLOSE), out_bio_);
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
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

    // The handshake; run beside the client's.
    bool accept()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            int rc = SSL_accept(ssl_);
            move_out();
            if (!flush_all(end))
                return false;
            if (rc == 1)
                return true;
            int e = SSL_get_error(ssl_, rc);
            if (e != SSL_ERROR_WANT_READ || !wait_for(POLLIN, end))
                return false;
        }
    }

    void start()
    {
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

    // One application record.
    void send(const std::string &record) { flight({{tls_step::record, record}}); }
    // Everything in the steps, written to the socket with one call.
    void flight(std::vector<tls_step> steps)
    {
        {
            std::lock_guard l(m_);
            out_.push_back(std::move(steps));
        }
        kick();
    }
    // TLS close notice once everything queued is written.
    void close_notify() { flight({{tls_step::close_notify}}); }
    // The rest of a record_cut, and what was made after it.
    void release_cut()
    {
        {
            std::lock_guard l(m_);
            raw_out_ += held_;
            held_.clear();
            holding_ = false;
        }
        kick();
    }
    // Bytes that go out as they are, outside TLS (a forged record).
    void send_raw(const std::string &b)
    {
        {
            std::lock_guard l(m_);
            (holding_ ? held_ : raw_out_) += b;
        }
        kick();
    }
    // While paused the gateway reads nothing, so the client's writes back up.
    void pause_reading(bool on)
    {
        {
            std::lock_guard l(m_);
            paused_ = on;
        }
        kick();
    }
    // A KeyUpdate asking the client to update too before every n-th record
    // (0: none); counts the ones sent.
    void key_update_every(int n)
    {
        std::lock_guard l(m_);
        key_update_every_ = n;
    }
    // A TLS 1.2 renegotiation request before every n-th record (0: none).
    void renegotiate_every(int n)
    {
        std::lock_guard l(m_);
        renegotiate_every_ = n;
    }
    // Like a single-threaded server with blocking writes: reads nothing
    // while its own bytes wait for the client to take them.
    void blocking_writes(bool on)
    {
        std::lock_guard l(m_);
        blocking_writes_ = on;
    }
    // Reads at most this many bytes a second (0: as fast as they come).
    void read_rate(size_t bytes_per_second)
    {
        std::lock_guard l(m_);
        read_rate_ = bytes_per_second;
        budget_ = 0;
        refilled_ = std::chrono::steady_clock::now();
    }
    // The client's close notice has arrived.
    bool got_close_notify()
    {
        std::lock_guard l(m_);
        return got_close_notify_;
    }
    int key_updates_sent()
    {
        std::lock_guard l(m_);
        return key_updates_sent_;
    }
    // The negotiated protocol version.
    int version() { return SSL_version(ssl_); }

    // Waits until n bytes have arrived and takes them.
    std::optional<std::string> take(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, timeout, [&] { return in_.size() >= n; }))
            return std::nullopt;
        std::string b = in_.substr(0, n);
        in_.erase(0, n);
        return b;
    }
    // The next frame from the client, header included.
    std::optional<std::string> take_frame(size_t header_size,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        auto head = take(header_size, timeout);
        if (!head)
            return std::nullopt;
        unsigned total = (static_cast<unsigned char>((*head)[0]) << 8) | static_cast<unsigned char>((*head)[1]);
        if (total < header_size)
            return head;
        auto rest = take(total - header_size, timeout);
        return rest ? std::optional<std::string>(*head + *rest) : std::nullopt;
    }
    size_t pending_in()
    {
        std::lock_guard l(m_);
        return in_.size();
    }
    // Flights still waiting to be made: the client has stopped reading.
    size_t unsent()
    {
        std::lock_guard l(m_);
        return out_.size();
    }
    // Every flight made and written to the socket, its end too.
    bool sent_all()
    {
        std::lock_guard l(m_);
        return out_.empty() && raw_out_.empty() && !close_after_;
    }
    bool peer_gone()
    {
        std::lock_guard l(m_);
        return peer_gone_;
    }

private:
    // Made bytes beyond this wait: the client is not reading.
    static constexpr size_t out_high = 64 * 1024;

    void kick()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
    }

    // What the TLS object wrote, to the bytes that go out (or are held).
    void move_out()
    {
        char *p = nullptr;
        long n = BIO_get_mem_data(out_bio_, &p);
        if (n > 0) {
            (holding_ ? held_ : raw_out_).append(p, static_cast<size_t>(n));
            (void)BIO_reset(out_bio_);
        }
    }
    // False when the socket failed.
    bool flush()
    {
        while (!raw_out_.empty()) {
            ssize_t n = ::send(fd_, raw_out_.data(), raw_out_.size(), MSG_NOSIGNAL);
            if (n > 0) {
                raw_out_.erase(0, static_cast<size_t>(n));
                continue;
            }
            return n < 0 && (errno == EAGAIN || errno == EINTR);
        }
        return true;
    }
    bool wait_for(short events, std::chrono::steady_clock::time_point end)
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    bool flush_all(std::chrono::steady_clock::time_point end)
    {
        while (!raw_out_.empty()) {
            if (!flush() || (!raw_out_.empty() && !wait_for(POLLOUT, end)))
                return false;
        }
        return true;
    }

    // False when the step must be made again later: a record written while
    // a renegotiation waits for the client.
    bool make(const tls_step &s)
    {
        switch (s.kind) {
        case tls_step::record:
        case tls_step::record_cut: {
            if (!retrying_ && key_update_every_ > 0 && ++records_ % key_update_every_ == 0 &&
                SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1)
                ++key_updates_sent_;
            // One renegotiation at a time, as a gateway asks for them.
            if (!retrying_ && renegotiate_every_ > 0 && ++renegotiate_count_ % renegotiate_every_ == 0 &&
                !SSL_in_init(ssl_) && !SSL_renegotiate_pending(ssl_) && SSL_renegotiate(ssl_) == 1) {
                SSL_do_handshake(ssl_);
                ++key_updates_sent_;
            }
            if (s.data.empty())
                break;
            move_out();
            const size_t start = raw_out_.size();
            const int n = SSL_write(ssl_, s.data.data(), static_cast<int>(s.data.size()));
            if (n <= 0) {
                move_out();
                const int e = SSL_get_error(ssl_, n);
                retrying_ = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                if (!retrying_)
                    peer_gone_ = true;
                return !retrying_;
            }
            retrying_ = false;
            if (s.kind == tls_step::record_cut && !holding_) {
                move_out();
                const size_t keep = std::min(start + s.part, raw_out_.size());
                held_ = raw_out_.substr(keep);
                raw_out_.resize(keep);
                holding_ = true;
            }
            break;
        }
        case tls_step::key_update:
        case tls_step::key_update_requested:
            SSL_key_update(ssl_, s.kind == tls_step::key_update ? SSL_KEY_UPDATE_NOT_REQUESTED
                                                                 : SSL_KEY_UPDATE_REQUESTED);
            SSL_do_handshake(ssl_);
            break;
        case tls_step::session_ticket:
            SSL_new_session_ticket(ssl_);
            SSL_do_handshake(ssl_);
            break;
        case tls_step::hello_request:
            SSL_renegotiate(ssl_);
            SSL_do_handshake(ssl_);
            break;
        case tls_step::close_notify:
            SSL_shutdown(ssl_);
            close_after_ = true;
            break;
        case tls_step::close_notify_open:
            SSL_shutdown(ssl_);
            break;
        case tls_step::close_notify_reading:
            // The library drops what arrives after its own close notice.
            SSL_shutdown(ssl_);
            SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) & ~SSL_SENT_SHUTDOWN);
            break;
        case tls_step::fin:
            close_after_ = true;
            break;
        case tls_step::hang_up:
            close_after_ = true;
            hang_up_ = true;
            break;
        }
        move_out();
        return true;
    }

    void run()
    {
        for (;;) {
            bool want_out = false, read_more = false, retry_soon = false;
            {
                std::unique_lock l(m_);
                if (quit_)
                    return;
                while (!out_.empty() && !peer_gone_ && raw_out_.size() < out_high) {
                    const std::vector<tls_step> &steps = out_.front();
                    while (step_ < steps.size() && make(steps[step_]))
                        ++step_;
                    if (step_ < steps.size())
                        break;
                    step_ = 0;
                    out_.pop_front();
                }
                if (!flush()) {
                    peer_gone_ = true;
                    raw_out_.clear();
                    out_.clear();
                }
                want_out = !raw_out_.empty();
                if (!want_out && close_after_ && !holding_) {
                    ::shutdown(fd_, hang_up_ ? SHUT_RDWR : SHUT_WR);
                    if (hang_up_)
                        peer_gone_ = true;
                    close_after_ = false;
                }
                bool rate_limited = false;
                if (read_rate_ > 0) {
                    const auto now = std::chrono::steady_clock::now();
                    budget_ = std::min(budget_ + std::chrono::duration<double>(now - refilled_).count() *
                                                     static_cast<double>(read_rate_),
                                       static_cast<double>(read_rate_) / 20);
                    refilled_ = now;
                    rate_limited = budget_ < 1;
                }
                const bool held = blocking_writes_ && !raw_out_.empty();
                for (int i = 0; i < 64 && !peer_gone_ && !paused_ && !held && !rate_limited; ++i) {
                    char buf[16384];
                    int want = sizeof buf;
                    if (read_rate_ > 0)
                        want = static_cast<int>(std::min<double>(want, std::max(budget_, 1.0)));
                    int n = SSL_read(ssl_, buf, want);
                    move_out();
                    if (n > 0) {
                        in_.append(buf, static_cast<size_t>(n));
                        if (read_rate_ > 0) {
                            budget_ -= n;
                            if (budget_ < 1)
                                break;
                        }
                        continue;
                    }
                    int e = SSL_get_error(ssl_, n);
                    if (e == SSL_ERROR_ZERO_RETURN)
                        got_close_notify_ = true;
                    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                        peer_gone_ = true;
                    break;
                }
                retry_soon = rate_limited;
                // Reading may have made bytes to send (a renegotiation's).
                if (!flush())
                    peer_gone_ = true;
                want_out = !raw_out_.empty();
                read_more = !peer_gone_ && !paused_ && !held && !rate_limited;
                // A renegotiation that the reads just finished lets the
                // record waiting for it go.
                retry_soon = retry_soon || retrying_;
                cv_.notify_all();
            }
            pollfd p[2] = {{fd_, static_cast<short>((read_more ? POLLIN : 0) | (want_out ? POLLOUT : 0)), 0},
                           {wake_, POLLIN, 0}};
            ::poll(p, 2, retry_soon ? 10 : 200);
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
    BIO *out_bio_ = nullptr; // owned by ssl_
    std::thread pump_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<tls_step>> out_;
    std::string raw_out_; // made, not yet written
    std::string held_;    // the rest of a record_cut, and what follows it
    bool holding_ = false;
    std::string in_;
    bool quit_ = false;
    bool close_after_ = false;
    bool peer_gone_ = false;
    bool paused_ = false;
    size_t step_ = 0;       // the next step of the first flight
    bool retrying_ = false; // that step's record waits for a renegotiation
    int key_update_every_ = 0;
    int renegotiate_every_ = 0;
    int renegotiate_count_ = 0;
    bool blocking_writes_ = false;
    bool hang_up_ = false;
    bool got_close_notify_ = false;
    size_t read_rate_ = 0;
    double budget_ = 0;
    std::chrono::steady_clock::time_point refilled_{};
    int records_ = 0;
    int key_updates_sent_ = 0;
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

} // namespace tunnel_test
