/*
 * Measures what one relay thread costs in CPU time, read and write system calls and voluntary
 * sleeps while it carries tunnel traffic between a pseudo-terminal and a loopback TLS connection.
 * measure_floor opens a raw pty pair and a TLS pair, builds random IPv4-in-PPP packets with their
 * HDLC frames, and starts far-end threads: the pppd side on the slave pty and the gateway side on
 * the server TLS end. One relay thread then runs on the master pty and the client TLS end for
 * setup.seconds. Going up, it cuts the pty stream into frames and packs them into tunnel records;
 * coming down, it unpacks records and writes them to the pty. Thread counters taken before and
 * after the relay run fill floor_figures, whose error text is empty only on success.
 */
#include "floor.h"

#include "hdlc.h"
#include "io.h"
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
#include <deque>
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
    // cpu is user plus system seconds; user is also kept on its own.
    double cpu = 0, user = 0;
    // calls sums syscr and syscw; sleeps counts voluntary context switches.
    long long calls = 0, sleeps = 0;
};

double seconds_of(const timeval &t)
{
    // Example: tv_sec 2 and tv_usec 500000 give 2.5.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

thread_counters thread_now()
{
    thread_counters c;
    rusage ru{};
    // RUSAGE_THREAD counts only the calling thread, so before and after must both be taken on the
    // relay's own thread. The result is not checked; on failure ru stays zeroed.
    getrusage(RUSAGE_THREAD, &ru);
    c.user = seconds_of(ru.ru_utime);
    c.cpu = c.user + seconds_of(ru.ru_stime);
    c.sleeps = ru.ru_nvcsw;
    // If the file cannot be opened the loop reads nothing and calls stays 0.
    std::ifstream io("/proc/thread-self/io");
    // rfind with position 0 matches only at the start of the line; substr(6) skips the
    // six-character label and stoll skips the blanks after it.
    for (std::string line; std::getline(io, line);)
        if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0)
            c.calls += std::stoll(line.substr(6));
    return c;
}

// ---------------------------------------------------------------------------
// The ends.

struct fd_owner {
    // -1 means no descriptor is owned.
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int f) : fd(f) {}
    // Copying is deleted so that each descriptor is closed exactly once.
    fd_owner(const fd_owner &) = delete;
    fd_owner &operator=(const fd_owner &) = delete;
    ~fd_owner() { reset(); }
    // Closes the descriptor held before taking the new one; with no argument it only closes.
    void reset(int f = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

using ssl_ctx_ptr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using ssl_ptr = std::unique_ptr<SSL, decltype(&SSL_free)>;

// Members are destroyed in reverse order, so both SSL objects are freed before their contexts, and
// the sockets close last.
struct tls_pair {
    fd_owner client_fd, server_fd;
    ssl_ctx_ptr client_ctx{nullptr, SSL_CTX_free}, server_ctx{nullptr, SSL_CTX_free};
    ssl_ptr client{nullptr, SSL_free}, server{nullptr, SSL_free};
};

// A loopback TCP connection whose client end has the tunnel socket's
// options, and a TLS session over it with the given suite.
std::string connect_tls(tls_pair &t, const std::string &suite, const std::string &cert_dir)
{
    // The listener is bound to port 0, so the kernel picks a port, and getsockname writes it back
    // into a for connect to use; the listener closes on return while the accepted socket lives on
    // in t.
    fd_owner listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener.fd, 1) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr *>(&a), &alen) != 0)
        return "loopback listener";
    t.client_fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The 32 KB buffers and TCP_NODELAY are set on the client end only, which is the relay's end.
    const int buffer = 32768, on = 1;
    setsockopt(t.client_fd.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    setsockopt(t.client_fd.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(t.client_fd.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (connect(t.client_fd.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return "loopback connect";
    // The connection is already complete in the backlog, so a blocking connect followed by accept
    // works on one thread.
    t.server_fd.reset(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    if (t.server_fd.fd < 0)
        return "loopback accept";

    t.server_ctx.reset(SSL_CTX_new(TLS_server_method()));
    t.client_ctx.reset(SSL_CTX_new(TLS_client_method()));
    if (!t.server_ctx || !t.client_ctx ||
        SSL_CTX_use_certificate_chain_file(t.server_ctx.get(), (cert_dir + "/server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(t.server_ctx.get(), (cert_dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        return "server certificate in " + cert_dir;
    // Names beginning "TLS_" are TLS 1.3 suites; any other non-empty name is a TLS 1.2 cipher
    // list, and the client is capped at 1.2 so that the list decides; an empty suite keeps the
    // defaults.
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
    // Both handshakes block, so running them on one thread would deadlock; the server's runs
    // asynchronously while the client connects, and get() waits for it.
    auto accepted = std::async(std::launch::async, [&] { return SSL_accept(t.server.get()) == 1; });
    const bool connected = SSL_connect(t.client.get()) == 1;
    if (!accepted.get() || !connected)
        return "TLS handshake";
    // An empty text means success; any other text names the step that failed.
    return {};
}

bool write_all(int fd, const unsigned char *p, size_t n)
{
    // True only when writen returns 0.
    return writen(fd, p, n) == 0;
}

// Only the low 16 bits are kept; for example, 1500 becomes 0x05 0xDC.
void put_be16(unsigned char *p, size_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

size_t header_size(int version)
{
    // Any version other than 0 uses the version 1 header.
    return version == 0 ? TUNNEL_HEADER_V0 : TUNNEL_HEADER_V1;
}

// Appends the tunnel frame that carries `payload`.
void append_frame(bytes &out, int version, const unsigned char *payload, size_t len)
{
    // The frame is a big-endian total length (header plus payload), the magic word and, for
    // version 1 only, the payload length. Example: version 1 with 100 bytes of payload writes
    // header+100 first and 100 third.
    const size_t header = header_size(version);
    const size_t at = out.size();
    // out may already hold earlier frames; at is where this frame begins.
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
    // packets[i] and frames[i] are the same packet, raw and HDLC-encoded.
    std::vector<bytes> packets, frames;
};

traffic make_traffic(size_t packet, size_t count)
{
    traffic t;
    // The fixed seed makes every run carry the same bytes.
    std::mt19937 rng(21);
    for (size_t i = 0; i < count; ++i) {
        bytes p(packet);
        for (auto &b : p)
            b = static_cast<unsigned char>(rng());
        // 0x00 0x21 is the PPP protocol field for IPv4, and 0x45 begins an IPv4 header without
        // options; packet must be at least 3 bytes.
        p[0] = 0x00;
        p[1] = 0x21;
        p[2] = 0x45;
        // The buffer is sized for the worst case and then cut to the length hdlc_encode returns.
        bytes f(HDLC_ENCODED_MAX(p.size()));
        f.resize(static_cast<size_t>(hdlc_encode(p.data(), f.data(), p.size())));
        t.packets.push_back(std::move(p));
        t.frames.push_back(std::move(f));
    }
    return t;
}

// ---------------------------------------------------------------------------
// The relay: one thread, both directions, both descriptors non-blocking.

struct relay_result {
    thread_counters used;
    double seconds = 0;
    // Counts record bytes both ways: each record written up whole, and each record total parsed
    // coming down.
    unsigned long long bytes = 0;
};

class relay {
public:
    // Both descriptors become non-blocking. Read-ahead lets OpenSSL take more than one record per
    // socket read, and the moving-buffer mode lets a retried SSL_write pass the same bytes from a
    // different address.
    relay(int version, int pty, SSL *ssl, int sock)
        : version_(version), header_(header_size(version)), pty_(pty), ssl_(ssl), sock_(sock)
    {
        fcntl(pty, F_SETFL, fcntl(pty, F_GETFL) | O_NONBLOCK);
        fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
        SSL_set_read_ahead(ssl, 1);
        SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    relay_result run(const std::atomic<bool> &stop)
    {
        const auto start = std::chrono::steady_clock::now();
        const thread_counters before = thread_now();
        // One pass moves data up, then down; ok_ turns false on end of file or a hard error and
        // ends the loop.
        while (!stop && ok_) {
            read_line();
            write_records();
            read_records();
            write_line();
            if (!ok_)
                break;
            // Data OpenSSL already holds decrypted does not show on the socket, so poll is skipped
            // and the loop goes round at once while some is pending and the line has room.
            const bool more = SSL_has_pending(ssl_) == 1 && line_pending() < line_limit;
            // The pty is read only while fewer than record_limit records wait; the socket is read
            // only while the line is below line_limit, and watched for writing only after an
            // SSL_write asked for a retry. poll waits at most 100 ms, so stop is seen within that
            // time.
            pollfd p[2] = {
                {pty_, static_cast<short>((records_.size() < record_limit ? POLLIN : 0) | (line_pending() ? POLLOUT : 0)),
                 0},
                {sock_, static_cast<short>((line_pending() < line_limit ? POLLIN : 0) | (want_write_ ? POLLOUT : 0)), 0},
            };
            if (!more)
                ::poll(p, 2, 100);
        }
        const thread_counters after = thread_now();
        relay_result r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.used = {after.cpu - before.cpu, after.user - before.user, after.calls - before.calls,
                  after.sleeps - before.sleeps};
        r.bytes = moved_;
        return r;
    }

private:
    // Both limits are back-pressure: full queues stop the reads that fill them.
    static constexpr size_t record_limit = 4;        // records waiting for the socket
    static constexpr size_t line_limit = 65536;      // bytes waiting for the line

    // Bytes of line_ from line_off_ on that are not yet written.
    size_t line_pending() const { return line_.size() - line_off_; }

    // Up: what the line has, cut into frames, framed into records.
    void read_line()
    {
        while (records_.size() < record_limit) {
            // End of file, or any error other than EAGAIN, ends the relay; EAGAIN only means
            // nothing more for now.
            const ssize_t n = ::read(pty_, in_.data(), in_.size());
            if (n <= 0) {
                ok_ = n < 0 && errno == EAGAIN;
                return;
            }
            // The record limit is checked only between reads, so one read can add frames past it.
            splitter_.feed({in_.data(), static_cast<size_t>(n)}, [this](std::span<const unsigned char> f) {
                add_frame(f);
                return true;
            });
        }
    }

    // A new record is begun when none exists, when the frame would take the last one past
    // TUNNEL_FRAME_BUFSIZE, or when the only record is the one awaiting a retried write.
    void add_frame(std::span<const unsigned char> frame)
    {
        // A record whose write waits to be retried is never touched.
        if (records_.empty() || records_.back().size() + header_ + frame.size() > TUNNEL_FRAME_BUFSIZE ||
            (records_.size() == 1 && want_write_))
            records_.emplace_back();
        bytes &rec = records_.back();
        // Version 0 carries the HDLC frame itself.
        if (version_ == 0) {
            append_frame(rec, 0, frame.data(), frame.size());
            return;
        }
        // The packet is decoded straight into its place behind the header.
        const size_t at = rec.size();
        rec.resize(at + header_ + frame.size());
        // The decoded packet is written into room sized by the encoded frame; on failure the
        // reserved bytes are cut off and the frame is dropped.
        const int len = hdlc_decode(frame.data(), &rec[at + header_], frame.size());
        if (len < 0) {
            rec.resize(at);
            return;
        }
        rec.resize(at + header_ + static_cast<size_t>(len));
        // The header is written after decoding, since only then is the length known.
        put_be16(&rec[at], header_ + static_cast<size_t>(len));
        put_be16(&rec[at + 2], TUNNEL_FRAME_MAGIC);
        put_be16(&rec[at + 4], static_cast<size_t>(len));
    }

    void write_records()
    {
        while (!records_.empty()) {
            const bytes &rec = records_.front();
            // Partial-write mode is not enabled, so a positive return means the whole record went
            // out.
            const int n = SSL_write(ssl_, rec.data(), static_cast<int>(rec.size()));
            if (n > 0) {
                moved_ += rec.size();
                records_.pop_front();
                want_write_ = false;
                continue;
            }
            const int e = SSL_get_error(ssl_, n);
            // On WANT_WRITE or WANT_READ the front record stays to be retried with the same bytes;
            // any other error ends the relay.
            want_write_ = e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ;
            ok_ = want_write_;
            return;
        }
    }

    // Down: the records that have arrived, their frames made ready for the line.
    void read_records()
    {
        while (line_pending() < line_limit) {
            // New bytes land after the have_ bytes left over from the last read.
            const int n = SSL_read(ssl_, tls_in_.data() + have_, static_cast<int>(tls_in_.size() - have_));
            if (n <= 0) {
                const int e = SSL_get_error(ssl_, n);
                ok_ = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                return;
            }
            have_ += static_cast<size_t>(n);
            size_t at = 0;
            // A frame is taken only when whole; fewer than header_ bytes, an incomplete frame or a
            // total below header_ stop the parse.
            while (have_ - at >= header_) {
                // The first two bytes give the total, for example 0x05 0xDC gives 1500.
                const size_t total = (static_cast<size_t>(tls_in_[at]) << 8) | tls_in_[at + 1];
                if (total < header_ || have_ - at < total)
                    break;
                const unsigned char *payload = &tls_in_[at + header_];
                const size_t len = total - header_;
                const size_t end = line_.size();
                // Version 0 payloads are already HDLC frames and are copied as they are; version 1
                // payloads are packets and are encoded here.
                if (version_ == 0) {
                    line_.insert(line_.end(), payload, payload + len);
                } else {
                    line_.resize(end + HDLC_ENCODED_MAX(len));
                    line_.resize(end + static_cast<size_t>(hdlc_encode(payload, &line_[end], len)));
                }
                moved_ += total;
                at += total;
            }
            // The unparsed tail of a partial frame moves to the front for the next read.
            std::memmove(tls_in_.data(), tls_in_.data() + at, have_ - at);
            have_ -= at;
        }
    }

    void write_line()
    {
        while (line_pending() > 0) {
            // A short write advances line_off_; EAGAIN stops with the rest kept for later.
            const ssize_t n = ::write(pty_, line_.data() + line_off_, line_pending());
            if (n <= 0) {
                ok_ = n < 0 && errno == EAGAIN;
                break;
            }
            line_off_ += static_cast<size_t>(n);
        }
        // Once everything is written the buffer is emptied so it does not grow without bound; a
        // partial write keeps its offset.
        if (line_off_ == line_.size()) {
            line_.clear();
            line_off_ = 0;
        }
    }

    const int version_;
    const size_t header_;
    const int pty_;
    SSL *const ssl_;
    const int sock_;
    bool ok_ = true;
    bool want_write_ = false;
    unsigned long long moved_ = 0;
    hvc::tunnel::hdlc_splitter splitter_;
    bytes in_ = bytes(65536);
    std::deque<bytes> records_;
    // Room for a leftover partial frame plus a full new read.
    bytes tls_in_ = bytes(2 * TUNNEL_FRAME_BUFSIZE);
    size_t have_ = 0;
    bytes line_;
    size_t line_off_ = 0;
};

// ---------------------------------------------------------------------------
// The far ends. The receiving end of the data answers every second packet
// with a short one, as a TCP receiver acknowledges, so that the relay
// carries what the tunnel carries under iperf3: data one way, acks the other.

constexpr size_t ack_packet = 54; // protocol field, IPv4 and TCP headers with timestamps

// Holds a sender to its pace: call after each piece sent.
class pacer {
public:
    // A rate of 0 or less turns pacing off; 100 Mbit gives 12.5e6 bytes per second.
    explicit pacer(double mbit) : bytes_per_second_(mbit * 1e6 / 8) {}
    void sent(size_t n)
    {
        if (bytes_per_second_ <= 0)
            return;
        total_ += static_cast<double>(n);
        // Sleeps until the moment the bytes sent so far are due, counted from construction: at
        // 12.5e6 bytes per second, 25e6 bytes are due 2 s after start. A sender that is behind
        // returns at once and catches up.
        std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(total_ / bytes_per_second_)));
    }

private:
    const double bytes_per_second_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    double total_ = 0;
};

// pppd's end: writes its frames, a burst of `pieces` at a time, while `stop`
// is unset; or reads and answers every second frame's worth of bytes with an
// ack frame.
void pppd_sender(int fd, const std::vector<bytes> &pieces, double mbit, const std::atomic<bool> &stop)
{
    pacer pace(mbit);
    // Cycles through pieces, which must not be empty; stop is checked only between pieces, and a
    // failed write ends the thread.
    for (size_t i = 0; !stop; i = (i + 1) % pieces.size()) {
        if (!write_all(fd, pieces[i].data(), pieces[i].size()))
            return;
        pace.sent(pieces[i].size());
    }
}

void pppd_receiver(int fd, size_t per_ack, const bytes &ack_frame)
{
    // owed carries leftover bytes across reads: with per_ack 3000, a 7000-byte read sends two acks
    // and leaves 1000.
    std::vector<unsigned char> sink(65536);
    size_t owed = 0;
    for (;;) {
        const ssize_t n = ::read(fd, sink.data(), sink.size());
        if (n <= 0)
            return;
        for (owed += static_cast<size_t>(n); owed >= per_ack; owed -= per_ack)
            if (per_ack && !write_all(fd, ack_frame.data(), ack_frame.size()))
                return;
    }
}

// Reads until end of file or an error; here it empties the slave side of what the relay writes
// down.
void drain(int fd)
{
    std::vector<unsigned char> sink(65536);
    while (::read(fd, sink.data(), sink.size()) > 0) {
    }
}

// The gateway's end, on a non-blocking socket: sends `records` in a loop
// while `stop` is unset (or nothing when there are none) and reads what
// comes, answering every `per_ack` bytes of it with `ack` (when set).
void gateway_end(SSL *ssl, int fd, const std::vector<bytes> &records, size_t per_ack, const bytes &ack, double mbit,
                 const std::atomic<bool> &stop)
{
    pacer pace(mbit);
    // Non-blocking, so one thread can both write and read.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<unsigned char> sink(TUNNEL_FRAME_BUFSIZE);
    std::deque<const bytes *> out;
    size_t next = 0, owed = 0;
    while (!stop) {
        // At most one data record is queued ahead; acks are appended behind it.
        if (out.empty() && !records.empty()) {
            out.push_back(&records[next]);
            next = (next + 1) % records.size();
        }
        bool want_write = false;
        while (!out.empty()) {
            const int n = SSL_write(ssl, out.front()->data(), static_cast<int>(out.front()->size()));
            if (n > 0) {
                // Only data records are paced, never acks.
                if (out.front() != &ack)
                    pace.sent(out.front()->size());
                out.pop_front();
                if (out.empty() && !records.empty()) {
                    out.push_back(&records[next]);
                    next = (next + 1) % records.size();
                }
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                return;
            // A WANT_READ on a write does not set want_write, so poll does not wait for POLLOUT
            // then.
            want_write = e == SSL_ERROR_WANT_WRITE;
            break;
        }
        bool got = false;
        for (;;) {
            const int n = SSL_read(ssl, sink.data(), static_cast<int>(sink.size()));
            if (n <= 0) {
                const int e = SSL_get_error(ssl, n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    return;
                break;
            }
            got = true;
            // With per_ack 0 no acks are queued; every entry points at the one ack buffer.
            for (owed += static_cast<size_t>(n); per_ack && owed >= per_ack; owed -= per_ack)
                out.push_back(&ack);
        }
        // Waits only when idle: nothing was read and either the write is blocked or there is
        // nothing to send. A sender with records keeps spinning.
        if (!got && (want_write || records.empty())) {
            pollfd p{fd, static_cast<short>(POLLIN | (want_write ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 100);
        }
    }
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
    // Raw mode makes the line discipline pass bytes unchanged, with no echo or translation.
    termios raw{};
    tcgetattr(slave.fd, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave.fd, TCSANOW, &raw);

    tls_pair tls;
    f.error = connect_tls(tls, setup.suite, setup.cert_dir);
    if (!f.error.empty())
        return f;

    // 64 packets of setup.packet bytes, and one 54-byte ack packet.
    const traffic t = make_traffic(setup.packet, 64);
    const traffic acks = make_traffic(ack_packet, 1);
    const size_t header = header_size(setup.version);
    // Every second data frame as the receiving end sees it earns an ack.
    const size_t data_frame = setup.up ? header + (setup.version == 0 ? t.frames[0].size() : setup.packet)
                                       : t.frames[0].size();
    const size_t per_ack = 2 * data_frame;

    // The relay stops first, so its counters cover only its own run; the ends stop after.
    std::atomic<bool> stop{false}, relay_stop{false};
    std::vector<std::thread> ends;
    if (setup.up) {
        // pppd writes what it has in bursts of a few frames.
        std::vector<bytes> bursts;
        for (size_t i = 0; i < t.frames.size(); ++i) {
            // Eight frames per burst.
            if (i % 8 == 0)
                bursts.emplace_back();
            bursts.back().insert(bursts.back().end(), t.frames[i].begin(), t.frames[i].end());
        }
        bytes ack;
        // The ack carries the HDLC frame for version 0 and the raw packet for version 1, as data
        // does.
        append_frame(ack, setup.version, setup.version == 0 ? acks.frames[0].data() : acks.packets[0].data(),
                     setup.version == 0 ? acks.frames[0].size() : acks.packets[0].size());
        // bursts and ack are copied into their threads; the rest is taken by reference to locals
        // that outlive the joins.
        ends.emplace_back([&, bursts] { pppd_sender(slave.fd, bursts, setup.mbit, stop); });
        ends.emplace_back([&] { drain(slave.fd); });
        ends.emplace_back([&, ack] {
            // With no records the gateway only reads and acks, unpaced.
            gateway_end(tls.server.get(), tls.server_fd.fd, {}, per_ack, ack, 0, stop);
        });
    } else {
        // The gateway sends records of as many frames as fit in 16 KB.
        std::vector<bytes> records(1);
        // Records are filled with frames up to TUNNEL_FRAME_BUFSIZE each; the first starts empty.
        for (size_t i = 0; i < t.packets.size(); ++i) {
            const bytes &payload = setup.version == 0 ? t.frames[i] : t.packets[i];
            if (records.back().size() + header + payload.size() > TUNNEL_FRAME_BUFSIZE)
                records.emplace_back();
            append_frame(records.back(), setup.version, payload.data(), payload.size());
        }
        ends.emplace_back(
            [&, records] { gateway_end(tls.server.get(), tls.server_fd.fd, records, 0, {}, setup.mbit, stop); });
        ends.emplace_back([&] { pppd_receiver(slave.fd, per_ack, acks.frames[0]); });
    }
    relay_result r;
    // The relay is built and run inside the worker thread, so thread_now measures that thread.
    std::thread worker([&] { r = relay(setup.version, master.fd, tls.client.get(), tls.client_fd.fd).run(relay_stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
    relay_stop = true;
    worker.join();
    // The ends stop on their flag or when their descriptor goes.
    stop = true;
    // Shutting the client socket and closing the master make any end blocked in a read or write
    // get end of file or an error and return, so the joins finish.
    shutdown(tls.client_fd.fd, SHUT_RDWR);
    master.reset();
    for (std::thread &e : ends)
        e.join();

    f.seconds = r.seconds;
    f.cpu = r.used.cpu;
    f.user = r.used.user;
    f.calls = r.used.calls;
    f.sleeps = r.used.sleeps;
    f.bytes = r.bytes;
    // A run that moved no bytes counts as failed, even with its figures filled in.
    if (f.bytes == 0)
        f.error = "nothing moved";
    return f;
}

} // namespace bench
