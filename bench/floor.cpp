#include "floor.h"

#include "hdlc.h"
#include "tunnel_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace bench {
namespace {

using bytes = std::vector<unsigned char>;

// ---------------------------------------------------------------------------
// What the kernel counted for the calling thread.

struct thread_counters {
    double cpu = 0, user = 0;
    long long calls = 0, sleeps = 0;
};

double seconds_of(const timeval &t)
{
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

thread_counters thread_now()
{
    thread_counters c;
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    c.user = seconds_of(ru.ru_utime);
    c.cpu = c.user + seconds_of(ru.ru_stime);
    c.sleeps = ru.ru_nvcsw;
    std::ifstream io("/proc/thread-self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0)
            c.calls += std::stoll(line.substr(6));
    return c;
}

// ---------------------------------------------------------------------------
// The ends.

struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(); }
    void reset(int f = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

struct tls_pair {
    fd_owner client_fd, server_fd;
    ssl_ctx_ptr client_ctx{nullptr, SSL_CTX_free}, server_ctx{nullptr, SSL_CTX_free};
    ssl_ptr client{nullptr, SSL_free}, server{nullptr, SSL_free};
};

// A loopback TCP connection whose client end has the tunnel socket's
// options, and a TLS session over it with the given suite.
std::string connect_tls(tls_pair &t, const std::string &suite, const std::string &cert_dir)
{
    fd_owner listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return "loopback listener";
    t.client_fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int buffer = 32768, on = 1;
    setsockopt(t.client_fd.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(t.client_fd.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(t.client_fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(t.client_fd.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "loopback connect";
    t.server_fd.reset(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (t.server_fd.fd < 0)
        return "loopback accept";

    t.server_ctx.reset(SSL_CTX_new(TLS_server_method()));
    t.client_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!t.server_ctx || !t.client_ctx ||
        SSL_CTX_use_certificate_chain_file(t.server_ctx.get(), (cert_dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t.server_ctx.get(), (cert_dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        return "server certificate in " + cert_dir;
    if (suite.rfind("TLS_", 0) == 0) {
        if (SSL_CTX_set_ciphersuites(t.client_ctx.get(), suite.c_str()) != 1)
            return "suite " + suite;
    } else if (!suite.empty()) {
        SSL_CTX_set_max_proto_version(t.client_ctx.get(), TLS1_2_VERSION);
        if (SSL_CTX_set_cipher_list(t.client_ctx.get(), suite.c_str()) != 1)
            return "suite " + suite;
    }
    t.server.reset(SSL_new(t.server_ctx.get()));
    t.client.reset(SSL_new(t.client_ctx.get()));
    if (!t.server || !t.client || SSL_set_fd(t.server.get(), t.server_fd.fd) != 1 ||
        SSL_set_fd(t.client.get(), t.client_fd.fd) != 1)
        return "TLS objects";
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(t.server.get()) == 1; });
    const bool connected = SSL_connect(t.client.get()) == 1;
    if (!accepted.get() || !connected)
        return "TLS handshake";
    return {};
}

bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ssl_write_all(SSL *ssl, const unsigned char *p, size_t n)
{
    return n == 0 || SSL_write(ssl, p, static_cast<int>(n)) == static_cast<int>(n);
}

void put_be16(unsigned char *p, size_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

size_t header_size(int version)
{
    return version == 0 ? TUNNEL_HEADER_V0 : TUNNEL_HEADER_V1;
}

// Appends the tunnel frame that carries `payload`.
void append_frame(bytes &out, int version, const unsigned char *payload, size_t len)
{
    const size_t header = header_size(version);
    const size_t at = out.size();
    out.resize(at + header + len);
    put_be16(&out[at], header + len);
    put_be16(&out[at + 2], TUNNEL_FRAME_MAGIC);
    if (version == 1)
        put_be16(&out[at + 4], len);
    std::memcpy(&out[at + header], payload, len);
}

// IPv4 packets behind the PPP protocol field, their bytes random (so the
// escapes fall as in real traffic), each with its HDLC frame.
struct traffic {
    std::vector<bytes> packets, frames;
};

traffic make_traffic(size_t packet, size_t count)
{
    traffic t;
    std::mt19937 rng(21);
    for (size_t i = 0; i < count; ++i) {
        bytes p(packet);
        for (auto &b : p)
            b = static_cast<unsigned char>(rng());
        p[0] = 0x00;
        p[1] = 0x21;
        p[2] = 0x45;
        bytes f(HDLC_ENCODED_MAX(p.size()));
        f.resize(static_cast<size_t>(hdlc_encode(p.data(), f.data(), p.size())));
        t.packets.push_back(std::move(p));
        t.frames.push_back(std::move(f));
    }
    return t;
}

// ---------------------------------------------------------------------------
// The relay, one thread per direction.

struct relay_result {
    thread_counters used;
    double seconds = 0;
    unsigned long long bytes = 0;
};

relay_result finish(const thread_counters &before, std::chrono::steady_clock::time_point start,
                    unsigned long long moved)
{
    const thread_counters after = thread_now();
    relay_result r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.used = {after.cpu - before.cpu, after.user - before.user, after.calls - before.calls,
              after.sleeps - before.sleeps};
    r.bytes = moved;
    return r;
}

// pppd to gateway: reads take what the line has until it has no more or a
// record is full; the frames go out as records of up to 16 KB.
relay_result relay_up(int version, int pty, SSL *ssl)
{
    const auto start = std::chrono::steady_clock::now();
    const thread_counters before = thread_now();
    const size_t header = header_size(version);
    fcntl(pty, F_SETFL, fcntl(pty, F_GETFL) | O_NONBLOCK);
    bytes in(65536);
    bytes record;
    record.reserve(TUNNEL_FRAME_BUFSIZE + header + TTY_FRAME_BUFSIZE);
    unsigned long long moved = 0;
    bool ok = true;
    auto flush = [&] {
        ok = ok && ssl_write_all(ssl, record.data(), record.size());
        moved += record.size();
        record.clear();
    };
    auto add = [&](std::span<const unsigned char> frame) {
        if (record.size() + header + frame.size() > TUNNEL_FRAME_BUFSIZE)
            flush();
        if (version == 0) {
            append_frame(record, 0, frame.data(), frame.size());
            return ok;
        }
        // The packet is decoded straight into its place behind the header.
        const size_t at = record.size();
        record.resize(at + header + frame.size());
        const int len = hdlc_decode(frame.data(), &record[at + header], frame.size());
        if (len < 0) {
            record.resize(at);
            return ok;
        }
        record.resize(at + header + static_cast<size_t>(len));
        put_be16(&record[at], header + static_cast<size_t>(len));
        put_be16(&record[at + 2], TUNNEL_FRAME_MAGIC);
        put_be16(&record[at + 4], static_cast<size_t>(len));
        return ok;
    };
    hvc::tunnel::hdlc_splitter splitter;
    while (ok) {
        const ssize_t n = ::read(pty, in.data(), in.size());
        if (n > 0) {
            splitter.feed({in.data(), static_cast<size_t>(n)}, add);
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            if (!record.empty()) {
                flush();
                continue;
            }
            pollfd p{pty, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        break;
    }
    return finish(before, start, moved);
}

// Gateway to pppd: the records that have arrived are read, their frames
// taken out, and all of it goes to the line with one write.
relay_result relay_down(int version, int pty, SSL *ssl)
{
    const auto start = std::chrono::steady_clock::now();
    const thread_counters before = thread_now();
    SSL_set_read_ahead(ssl, 1);
    const size_t header = header_size(version);
    constexpr size_t room = 4 * TUNNEL_FRAME_BUFSIZE;
    bytes in(room + TUNNEL_FRAME_BUFSIZE);
    bytes out(2 * in.size() + 64);
    size_t have = 0;
    unsigned long long moved = 0;
    for (;;) {
        int n = SSL_read(ssl, in.data() + have, static_cast<int>(in.size() - have));
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
        while (SSL_has_pending(ssl) && have < room) {
            n = SSL_read(ssl, in.data() + have, static_cast<int>(in.size() - have));
            if (n <= 0)
                break;
            have += static_cast<size_t>(n);
        }
        size_t at = 0, out_len = 0;
        while (have - at >= header) {
            const size_t total = (static_cast<size_t>(in[at]) << 8) | in[at + 1];
            if (total < header || have - at < total)
                break;
            const unsigned char *payload = &in[at + header];
            const size_t len = total - header;
            if (version == 0) {
                std::memcpy(&out[out_len], payload, len);
                out_len += len;
            } else {
                out_len += static_cast<size_t>(hdlc_encode(payload, &out[out_len], len));
            }
            moved += total;
            at += total;
        }
        std::memmove(in.data(), in.data() + at, have - at);
        have -= at;
        if (!write_all(pty, out.data(), out_len))
            break;
    }
    return finish(before, start, moved);
}

} // namespace

floor_figures measure_floor(const floor_setup &setup)
{
    floor_figures f;
    fd_owner master, slave;
    {
        int m = -1, s = -1;
        if (openpty(&m, &s, nullptr, nullptr, nullptr) != 0) {
            f.error = "openpty";
            return f;
        }
        master.reset(m);
        slave.reset(s);
    }
    termios raw{};
    tcgetattr(slave.fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave.fd, TCSANOW, &raw);

    tls_pair tls;
    f.error = connect_tls(tls, setup.suite, setup.cert_dir);
    if (!f.error.empty())
        return f;

    const traffic t = make_traffic(setup.packet, 64);
    std::atomic<bool> stop{false};
    relay_result r;
    if (setup.up) {
        // pppd writes its frames back to back; the gateway takes what comes.
        bytes line;
        for (const bytes &fr : t.frames)
            line.insert(line.end(), fr.begin(), fr.end());
        std::thread pppd([&] {
            while (!stop && write_all(slave.fd, line.data(), line.size())) {
            }
            slave.reset();
        });
        std::thread gateway([&] {
            std::vector<unsigned char> sink(TUNNEL_FRAME_BUFSIZE);
            while (SSL_read(tls.server.get(), sink.data(), static_cast<int>(sink.size())) > 0) {
            }
        });
        std::thread relay([&] {
            r = relay_up(setup.version, master.fd, tls.client.get());
            // Whatever end is still busy sees the relay go.
            shutdown(tls.client_fd.fd, SHUT_RDWR);
            master.reset();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
        stop = true;
        pppd.join();
        relay.join();
        gateway.join();
    } else {
        // The gateway sends records of as many frames as fit in 16 KB.
        std::vector<bytes> records(1);
        for (size_t i = 0; i < t.packets.size(); ++i) {
            const bytes &payload = setup.version == 0 ? t.frames[i] : t.packets[i];
            if (records.back().size() + header_size(setup.version) + payload.size() > TUNNEL_FRAME_BUFSIZE)
                records.emplace_back();
            append_frame(records.back(), setup.version, payload.data(), payload.size());
        }
        std::thread gateway([&] {
            bool ok = true;
            while (ok && !stop)
                for (const bytes &rec : records)
                    ok = ok && ssl_write_all(tls.server.get(), rec.data(), rec.size());
            SSL_shutdown(tls.server.get());
            shutdown(tls.server_fd.fd, SHUT_WR);
        });
        std::thread pppd([&] {
            std::vector<unsigned char> sink(65536);
            while (::read(slave.fd, sink.data(), sink.size()) > 0) {
            }
        });
        std::thread relay([&] {
            r = relay_down(setup.version, master.fd, tls.client.get());
            shutdown(tls.client_fd.fd, SHUT_RDWR);
            master.reset();
        });
        std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
        stop = true;
        gateway.join();
        relay.join();
        pppd.join();
    }
    f.seconds = r.seconds;
    f.cpu = r.used.cpu;
    f.user = r.used.user;
    f.calls = r.used.calls;
    f.sleeps = r.used.sleeps;
    f.bytes = r.bytes;
    if (f.bytes == 0)
        f.error = "nothing moved";
    return f;
}

} // namespace bench
