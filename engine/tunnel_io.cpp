// The tunnel's four I/O threads, in the order the data passes them:
//   gateway to pppd: TLS reader -> inbound queue -> pseudo-terminal writer
//   pppd to gateway: pseudo-terminal reader -> outbound queue -> TLS writer
// A reader that has only a few short packets for a writer that waits writes
// them itself, rather than waking the writer for them; as far as that write
// goes without waiting, the rest is the writer's. The
// queues are in pkt_queue.cpp, the frames in tunnel_frames.cpp, the shared
// TLS connection in tls_channel.cpp.
//
// Every wait also watches the stop descriptor, so io_loop can end all four
// threads and join them before the TLS object is closed under them.
//
// The end: the first thread to see either side end starts a bound of a
// second (begin_end). Within it the frames already in hand still go where
// they were going, pppd's while its line is open and the gateway's while
// the connection takes them; then that thread says it has finished, or the
// bound runs out, and io_loop stops the rest.
#include "tunnel_io.h"

#include "hdlc.h"
#include "helper.h"
#include "log.h"
#include "message.h"
#include "tls_channel.h"
#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using hvc::tunnel::frame_chain;
using hvc::tunnel::frame_result;
using hvc::tunnel::free_chain;
using hvc::tunnel::pop_batch_or_wake;
using hvc::tunnel::push_chain_for;
using hvc::tunnel::wake_consumer;
using hvc::tunnel::tls_channel;
using hvc::tunnel::tls_failure;

namespace {

// Per-packet lines: only formatted when this level is on.
constexpr int packet_log_level = 5;

bool packet_logging()
{
    return get_current_loglevel() >= packet_log_level;
}

#define PKT_LOG(...)                                                                                               \
    do {                                                                                                           \
        if (packet_logging())                                                                                      \
            dbg_msg(packet_log_level, __VA_ARGS__);                                                                \
    } while (0)

std::string errno_string(int e)
{
    char text[128];
    return strerror_r(e, text, sizeof text);
}

bool interrupted(int e)
{
    return e == EINTR || e == ERESTART;
}

// The session's statistics are read by other processes while one thread
// each writes them: whole stores, no lock.
void add_to(uint64_t &counter, uint64_t n)
{
    std::atomic_ref<uint64_t> c(counter);
    c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// The tunnel's state that a stop from anywhere reaches

// The process's running tunnel, for ssl_read_full and the signal-safe stop.
std::atomic<tls_channel *> active_channel{nullptr};
std::atomic<int> done_fd{-1};
std::atomic<bool> stop_requested{false};
std::atomic<bool> stopping{false};
std::atomic<pid_t> setup_network_pid{0};
// This tunnel's own interface as the network set-up reported it (index 0:
// not yet).
std::atomic<int> reported_ifindex{0};
// The tunnel's down code is taken by a cause (io_claim_down).
std::atomic<bool> down_sent{false};
std::atomic<int> last_peak_outbound{0};
std::atomic<int> last_peak_inbound{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the stop is signal-safe only with lock-free atomics");

// The done signal is one descriptor for the life of the process, made by
// the first io_loop and never closed: a stop may come from any thread or a
// signal handler at any time, also while an io_loop ends, and must never
// write to a descriptor that has been closed or reused meanwhile.
int done_descriptor()
{
    static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

void signal_done()
{
    int fd = done_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

// Which side ended first, and the bound that begins then.
enum class end_side { none, gateway, pppd };
std::mutex end_mutex;
end_side first_end = end_side::none;
std::chrono::steady_clock::time_point end_deadline;
// The first end holds the tunnel's down code from the moment it is seen,
// though io_loop tells the gateway's only at clean-up, up to the end's bound
// later: a deadline or a failed set-up step in that time must not put its
// own cause in the user's face instead.
bool gateway_end_claimed = false;
// io_loop's clean-up has taken the side that ended first; an end seen from
// then on is the stop's doing, and would hold a code that nobody sends.
bool end_settled = false;
std::atomic<bool> finished{false};
constexpr auto end_bound = std::chrono::seconds(1);

void begin_end(end_side side)
{
    {
        std::lock_guard lock(end_mutex);
        if (first_end == end_side::none) {
            first_end = side;
            end_deadline = std::chrono::steady_clock::now() + end_bound;
            // pppd's end takes the code too, though nothing here sends one
            // for it: the session process tells it once the tunnel returns.
            if (!end_settled) {
                const bool took = io_claim_down() != 0;
                if (side == end_side::gateway)
                    gateway_end_claimed = took;
            }
        }
    }
    signal_done();
}

// A thread has seen the end through: io_loop need not wait for the bound.
void finish()
{
    finished.store(true);
    signal_done();
}

int end_ms_left_locked()
{
    if (first_end == end_side::none)
        return static_cast<int>(std::chrono::milliseconds(end_bound).count());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_deadline -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(left.count(), 0));
}

// Milliseconds left of the end's bound; the whole bound before it began.
int end_ms_left()
{
    std::lock_guard lock(end_mutex);
    return end_ms_left_locked();
}

// Milliseconds left of the end's bound; -1 before any end has begun.
int end_ms_left_if_begun()
{
    std::lock_guard lock(end_mutex);
    return first_end == end_side::none ? -1 : end_ms_left_locked();
}

// Forgets signals meant for an io_loop that has ended.
void clear_done(int fd)
{
    uint64_t count;
    while (::read(fd, &count, sizeof count) > 0) {
    }
}

// A read's failure: both TLS threads may see the same broken connection,
// and a stop that we asked for is no failure at all.
void send_down(tunnel_ctx *ctx)
{
    if (active_channel.load() && stopping.load())
        return;
    io_send_down(ctx->msg_sock, SSLVPN_DOWN_TLS_FAILED);
}

void log_read_failure(const tls_failure &f)
{
    if (f.closed())
        err_msg("ssl read: the gateway closed the connection (TLS close)");
    // A reason that is the socket's own error names it once.
    else if (f.saved_errno == 0 || f.reason == errno_string(f.saved_errno))
        err_msg("ssl read failed[%s]", f.reason.c_str());
    else
        err_msg("ssl read failed[%s]:[%s]", f.reason.c_str(), errno_string(f.saved_errno).c_str());
}

// A frame that breaks the layout ends the tunnel with down code 6 rather
// than reading on out of step; a failed read has said why already.
bool log_bad_frame(const frame_result &r)
{
    switch (r.kind) {
    case frame_result::frame:
    case frame_result::read_failed:
        return false;
    case frame_result::bad_magic:
        err_msg("invalid frame[%u]", r.magic);
        break;
    case frame_result::too_large:
        err_msg("ssl_buf is not large enough, meet large packet[%u]", r.total);
        break;
    case frame_result::too_short:
        err_msg("invalid frame length[%u]", r.total);
        break;
    }
    return true;
}

class channel_source final : public hvc::tunnel::frame_source {
public:
    explicit channel_source(tunnel_ctx *ctx) : ctx_(ctx) {}
    bool read_exact(unsigned char *buf, size_t count) override
    {
        return ssl_read_full(ctx_, buf, static_cast<int>(count)) == 0;
    }

private:
    tunnel_ctx *ctx_;
};

// What goes to pppd's line passes here, whichever thread writes it.
struct tty_output {
    hvc::tunnel::repeat_guard guard;
    unsigned char rewritten[hvc::tunnel::repeat_guard::out_size];
    // The guard's line is written at most once a second: a gateway that
    // repeats a packet without end must not fill the log.
    std::chrono::steady_clock::time_point guard_logged{};
    // The frames of a batch go to pppd with one write.
    static constexpr int max_frames = 64;
    iovec iov[max_frames];
    // What the TLS reader began writing but the line did not take at once:
    // the rest of its batch, already past the guard, written first by
    // whoever writes next. At most one batch of the reader's.
    std::string pending;
};

// What the threads share; lives on io_loop's stack until every thread is
// joined.
struct io_threads {
    tunnel_ctx *ctx;
    pkt_queue *outbound;
    pkt_queue *inbound;
    int stop_fd;
    tls_channel *channel;
    // Used by the one thread that writes the line: the pseudo-terminal
    // writer, or the TLS reader while it holds the inbound queue's claim.
    tty_output tty;
    // pppd's end of the line has closed: what is meant for it is dropped.
    std::atomic<bool> tty_gone{false};
    // The gateway's end has begun while its connection may take more: the
    // pseudo-terminal reader takes what the line holds, hands it on and
    // stops reading. The kick wakes it from its wait for the line.
    std::atomic<bool> gateway_ending{false};
    hvc::unique_fd tty_reader_kick;
    // The pseudo-terminal reader has handed on all it will read.
    std::mutex tty_reader_mutex{};
    std::condition_variable tty_reader_cv{};
    bool tty_reader_done = false;
};

void tty_reader_finished(io_threads *io)
{
    {
        std::lock_guard lock(io->tty_reader_mutex);
        io->tty_reader_done = true;
    }
    io->tty_reader_cv.notify_all();
}

// The gateway's end: the pseudo-terminal reader takes what the line holds
// now and hands it on.
void stop_reading_pppd(io_threads *io)
{
    io->gateway_ending.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(io->tty_reader_kick.get(), &one, sizeof one);
}

// What the pseudo-terminal reader read from pppd is then behind what is
// queued for the gateway, or the end's bound has run out: the queue's drain
// covers it.
void wait_for_pppds_last(io_threads *io)
{
    std::unique_lock lock(io->tty_reader_mutex);
    io->tty_reader_cv.wait_for(lock, std::chrono::milliseconds(end_ms_left()), [io] { return io->tty_reader_done; });
}

// The descriptor's revents (0 when only the kick came), or -1 once the
// tunnel is stopping.
int wait_fd(int fd, short events, int stop_fd, int kick_fd = -1)
{
    pollfd p[3] = {{fd, events, 0}, {stop_fd, POLLIN, 0}, {kick_fd, POLLIN, 0}};
    while (::poll(p, 3, -1) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return p[1].revents ? -1 : p[0].revents;
}

bool hung_up(int fd)
{
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
}

// Named, so that ps, top and the benchmark tell the four apart.
void start_thread(std::thread &t, void (*fn)(io_threads *), io_threads *io, const char *name, const char *what)
{
    try {
        t = std::thread(fn, io);
        pthread_setname_np(t.native_handle(), name);
    } catch (const std::system_error &) {
        err_sys("%s", what);
    }
}

// Writes the frames to pppd's line and frees them; false once the tunnel is
// stopping. Frames for a line that is gone are dropped. Without may_wait
// nothing waits for pppd: the rest of what was begun is kept in
// io->tty.pending, and the frames not begun are left in *rest.
bool write_frames_to_tty(io_threads *io, pkt_buf *batch, bool may_wait = true, pkt_buf **rest = nullptr);
// Sends the frames to the gateway and frees them; false once the tunnel is
// stopping. Without may_wait, what the socket does not take at once is left
// to the writer, and the frames that a handshake under way keeps from being
// made into records are left in *held, for the writer's queue. Frames for a
// connection that has failed are dropped.
bool send_frames(io_threads *io, pkt_buf *batch, std::vector<unsigned char> &joined, bool may_wait,
                 pkt_buf **held = nullptr);
void ssl_write_thread(io_threads *io);

// ---------------------------------------------------------------------------
// Gateway to pppd: the TLS reader

// Gives the frames read from the gateway to the pseudo-terminal writer, or
// writes them here when they are few and the writer waits; false once
// the tunnel is stopping or the end's bound has run out. This thread must
// see the gateway's handshakes, so it never waits for pppd's line: what the
// line does not take at once is left to the writer. When the writer's queue
// is full, reading stops until it has room, so that pppd's pace holds the
// gateway back. That wait lasts while no end has begun, however slow pppd
// is: what follows in the socket, the gateway's end included, is pppd's as
// much as what came before. Once an end has begun (pppd's hang-up, a stop,
// a failure elsewhere), the frames in hand get what is left of its bound.
bool hand_to_pppd(io_threads *io, frame_chain &frames)
{
    const size_t bytes = frames.bytes();
    pkt_buf *chain = frames.take();
    if (!chain)
        return true;
    if (bytes <= hvc::tunnel::direct_max_bytes && pkt_queue_claim_idle(io->inbound)) {
        pkt_buf *rest = nullptr;
        write_frames_to_tty(io, chain, false, &rest);
        const bool begun = !io->tty.pending.empty();
        hvc::tunnel::push_front(rest, io->inbound);
        pkt_queue_release(io->inbound);
        if (begun && !rest)
            wake_consumer(io->inbound);
        return true;
    }
    // An end that begins meanwhile is noticed within a tenth of its bound.
    constexpr int recheck_ms = 100;
    for (;;) {
        const int left = end_ms_left_if_begun();
        const int pushed = push_chain_for(chain, io->inbound, left < 0 ? recheck_ms : std::min(left, recheck_ms));
        if (pushed <= 0)
            return pushed == 0;
        if (left == 0) {
            free_chain(chain);
            return false;
        }
    }
}

// Reads what the connection has into buf behind end: waits for the first
// bytes, then takes what the library already holds without waiting again,
// so that the frames in hand are never held back for a record that has not
// come. False once reading has ended: the tunnel is stopping, or the
// connection failed or closed (logged, and *failed set).
bool read_records(io_threads *io, std::vector<unsigned char> &buf, size_t &end, bool *failed)
{
    bool may_wait = true;
    for (;;) {
        bool more = false;
        tls_failure f;
        const int n = io->channel->read(buf.data() + end, static_cast<int>(buf.size() - end), may_wait, &more, &f);
        if (n > 0) {
            end += static_cast<size_t>(n);
            if (!more || buf.size() - end < TUNNEL_FRAME_BUFSIZE)
                return true;
            may_wait = false;
            continue;
        }
        if (n == tls_channel::would_block)
            return true;
        if (n == tls_channel::stopped)
            return false;
        // A failure the writer found first has been told already.
        if (f.first)
            log_read_failure(f);
        *failed = true;
        return false;
    }
}

void ssl_read_thread(io_threads *io)
{
    tunnel_ctx *ctx = io->ctx;
    err_msg("ssl read thread started");
    using wrap_fn = pkt_buf *(*)(const unsigned char *, int);
    using sniff_fn = char *(*)(const unsigned char *, size_t);
    size_t header;
    wrap_fn wrap;
    sniff_fn sniff;
    if (ctx->version == 0) {
        header = TUNNEL_HEADER_V0;
        wrap = [](const unsigned char *p, int n) { return new_pkt_buf(p, n); };
        sniff = ppp_local_address_v0;
        ppp_local_address_v0_reset();
    } else if (ctx->version == 1) {
        header = TUNNEL_HEADER_V1;
        wrap = wrap_ssl_frame_v1;
        sniff = ppp_local_address_v1;
    } else {
        err_msg("invalid PLK version:%d", ctx->version);
        finish();
        return;
    }

    std::thread writer;
    start_thread(writer, ssl_write_thread, io, "tls write", "pthread_create ssl write");

    // Each read takes what the connection has (several records when they
    // have arrived), and every whole frame in it goes to the inbound queue
    // with one hand-off; a partial frame waits at the front for the rest.
    // When reading ends, the whole frames read before the end still go.
    std::vector<unsigned char> buf(4 * TUNNEL_FRAME_BUFSIZE);
    size_t begin = 0, end = 0;
    bool sniffing = true;
    bool reading = true;
    bool failed = false;
    bool pushed = true;
    for (;;) {
        frame_chain frames;
        char *address = nullptr;
        frame_result bad;
        begin += hvc::tunnel::cut_frames({buf.data() + begin, end - begin}, header, bad,
                                         [&](std::span<const unsigned char> payload) {
                                             const int len = static_cast<int>(payload.size());
                                             if (len == 0 || !pushed)
                                                 return;
                                             if (ctx->shared)
                                                 add_to(ctx->shared->bytes_received, static_cast<uint64_t>(len));
                                             PKT_LOG("rcv:%d bytes", len);
                                             if (sniffing && !address)
                                                 address = sniff(payload.data(), payload.size());
                                             if (pkt_buf *p = wrap(payload.data(), len))
                                                 frames.add(p);
                                             if (frames.full())
                                                 pushed = hand_to_pppd(io, frames);
                                         });
        pushed = pushed && hand_to_pppd(io, frames);
        // The gateway's acknowledgement is one direction of IPCP only: the
        // link counts as up once the network set-up reports the interface.
        if (address) {
            err_msg("Got local address from ppp, interface will be  up");
            std::free(address);
            sniffing = false;
        }
        if (log_bad_frame(bad))
            failed = true;
        if (failed || !pushed || !reading)
            break;
        if (begin > 0) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        reading = read_records(io, buf, end, &failed);
    }
    // The tunnel ends once pppd has the frames that came before the end
    // (stopping pppd must not overtake them), and the gateway those that
    // pppd sent before it while the connection takes them. The gateway's
    // end begins here, when this thread has read it and handed on what it
    // read before it; what the socket held is then in the queue.
    if (failed) {
        begin_end(end_side::gateway);
        if (pushed) {
            const bool takes_more = !io->channel->write_failed();
            if (takes_more)
                stop_reading_pppd(io);
            if (!io->tty_gone.load())
                pkt_queue_wait_idle(io->inbound, end_ms_left());
            if (takes_more) {
                wait_for_pppds_last(io);
                pkt_queue_wait_idle(io->outbound, end_ms_left());
            }
        }
        finish();
    }
    writer.join();
}

// ---------------------------------------------------------------------------
// Gateway to pppd: the pseudo-terminal writer

// pppd's end of the line is gone; only the pseudo-terminal reader, which
// sees the hang-up itself, decides that the tunnel ends. A write that fails
// otherwise starts the end's bound, as the reader may never see it.
void line_gone(io_threads *io, bool failed)
{
    io->tty_gone.store(true);
    if (failed)
        begin_end(end_side::pppd);
}

enum class tty_write { done, full, stopping };

// Writes the frames whole, several with one call; stopping once the tunnel
// is stopping. A line that is gone ends the writing (done). Without
// may_wait, full when the line takes no more now: iov and count then
// describe what is left.
tty_write write_tty(io_threads *io, iovec *&iov, int &count, bool may_wait)
{
    const int fd = io->ctx->pty_master;
    while (count > 0) {
        ssize_t n = ::writev(fd, iov, count);
        if (n > 0) {
            while (count > 0 && static_cast<size_t>(n) >= iov->iov_len) {
                n -= static_cast<ssize_t>(iov->iov_len);
                ++iov;
                --count;
            }
            if (count > 0) {
                iov->iov_base = static_cast<unsigned char *>(iov->iov_base) + n;
                iov->iov_len -= static_cast<size_t>(n);
            }
            continue;
        }
        if (n == 0) {
            err_msg("write 0 to tty, pppd die?");
            line_gone(io, true);
            return tty_write::done;
        }
        if (interrupted(errno))
            continue;
        if (errno == EAGAIN) {
            if (!may_wait)
                return tty_write::full;
            const int ready = wait_fd(fd, POLLOUT, io->stop_fd);
            if (ready < 0)
                return tty_write::stopping;
            // A hang-up or error never makes room: no retry.
            if (ready & (POLLHUP | POLLERR)) {
                line_gone(io, false);
                return tty_write::done;
            }
            continue;
        }
        if (errno == EIO) { // pppd's end has closed
            line_gone(io, false);
            return tty_write::done;
        }
        err_msg("write to tty failed[%s]", errno_string(errno).c_str());
        line_gone(io, true);
        return tty_write::done;
    }
    return tty_write::done;
}

// What is left of a write that the line did not finish, kept for the next.
void keep_pending(std::string &pending, const iovec *iov, int count)
{
    std::string left;
    for (int i = 0; i < count; ++i)
        left.append(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
    pending = std::move(left);
}

bool write_frames_to_tty(io_threads *io, pkt_buf *batch, bool may_wait, pkt_buf **rest)
{
    tty_output &out = io->tty;
    if (rest)
        *rest = nullptr;
    if (io->tty_gone.load())
        out.pending.clear();
    if (!out.pending.empty()) {
        iovec one{out.pending.data(), out.pending.size()};
        iovec *iov = &one;
        int count = 1;
        const tty_write w = write_tty(io, iov, count, may_wait);
        if (w == tty_write::stopping) {
            free_chain(batch);
            return false;
        }
        if (w == tty_write::full) {
            out.pending.erase(0, out.pending.size() - iov->iov_len);
            *rest = batch;
            return true;
        }
        out.pending.clear();
    }
    bool ok = true;
    int count = 0;
    pkt_buf *p = batch;
    for (; p && ok && !io->tty_gone.load(); p = p->next) {
        PKT_LOG("write to tty");
        out.iov[count] = {p->data, static_cast<size_t>(p->len)};
        int fixed = out.guard.check({p->data, static_cast<size_t>(p->len)}, out.rewritten);
        if (fixed >= 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - out.guard_logged >= std::chrono::seconds(1)) {
                err_msg("pppd may die...trying to fix it");
                out.guard_logged = now;
            }
            // The copy goes behind what is queued only while there is room:
            // this thread empties the queue and must never wait for it.
            pkt_queue_push_if_room(new_pkt_buf(p->data, p->len), io->inbound);
            out.iov[count] = {out.rewritten, static_cast<size_t>(fixed)};
        }
        ++count;
        // The replacement's buffer serves one frame at a time.
        if (count == tty_output::max_frames || fixed >= 0 || !p->next) {
            iovec *iov = out.iov;
            const tty_write w = write_tty(io, iov, count, may_wait);
            if (w == tty_write::full) {
                keep_pending(out.pending, iov, count);
                *rest = p->next;
                p->next = nullptr;
                break;
            }
            ok = w != tty_write::stopping;
            count = 0;
        }
    }
    free_chain(batch);
    return ok;
}

void tty_write_thread(io_threads *io)
{
    err_msg("tty write thread started");
    for (;;) {
        // Woken besides the frames when the TLS reader left the rest of a
        // write it began.
        bool woken = false;
        pkt_buf *batch = pop_batch_or_wake(io->inbound, 4 * TUNNEL_FRAME_BUFSIZE, woken);
        if (!batch && !woken)
            return;
        if (!write_frames_to_tty(io, batch))
            return;
    }
}

// ---------------------------------------------------------------------------
// pppd to gateway: the pseudo-terminal reader

// Gives the frames to the TLS writer, or sends them here when they are few
// and the writer waits; false once the tunnel is stopping. This thread alone
// sees pppd's end, so it never waits for the gateway: what the socket does
// not take at once, and the frames a handshake holds up, are left to the
// writer. While the writer is held up by the gateway, pppd's hang-up must
// not go unseen: it starts the end.
bool hand_to_gateway(io_threads *io, frame_chain &frames, std::vector<unsigned char> &joined)
{
    const size_t bytes = frames.bytes();
    pkt_buf *chain = frames.take();
    if (!chain)
        return true;
    if (bytes <= hvc::tunnel::direct_max_bytes && pkt_queue_claim_idle(io->outbound)) {
        pkt_buf *held = nullptr;
        const bool ok = send_frames(io, chain, joined, false, &held);
        const bool left = io->channel->unsent() > 0;
        pkt_queue_release(io->outbound);
        if (left)
            wake_consumer(io->outbound);
        if (!ok || !held)
            return ok;
        // Nothing was queued meanwhile: this thread is the only producer.
        chain = held;
    }
    bool hang_up_seen = false;
    for (;;) {
        const int pushed = push_chain_for(chain, io->outbound, 100);
        if (pushed <= 0)
            return pushed == 0;
        if (!hang_up_seen && hung_up(io->ctx->pty_master)) {
            hang_up_seen = true;
            io->tty_gone.store(true);
            begin_end(end_side::pppd);
        }
    }
}

void tty_read_thread(io_threads *io)
{
    tunnel_ctx *ctx = io->ctx;
    err_msg("tty read thread started");
    pkt_buf *(*wrap)(const unsigned char *, int);
    if (ctx->version == 0) {
        wrap = wrap_tty_frame_v0;
    } else if (ctx->version == 1) {
        wrap = wrap_tty_frame_v1;
    } else {
        err_msg("invalid PLK version:%d", ctx->version);
        finish();
        return;
    }

    std::thread writer;
    start_thread(writer, tty_write_thread, io, "tty write", "pthread_create tty write");

    // A read takes what the line has; the frames of all the reads that find
    // data go to the outbound queue with one hand-off when the line runs
    // dry, or as soon as the chain is full, so the writer starts on them
    // while this thread reads on. pppd's end is seen here only: the line is
    // read until it says so (0 or EIO), so that nothing pppd wrote before it
    // is lost.
    hvc::tunnel::hdlc_splitter splitter;
    std::vector<unsigned char> in(4 * TUNNEL_FRAME_BUFSIZE);
    frame_chain frames;
    std::vector<unsigned char> joined;
    auto hold = [&](std::span<const unsigned char> frame) {
        if (pkt_buf *p = wrap(frame.data(), static_cast<int>(frame.size())))
            frames.add(p);
        return !frames.full() || hand_to_gateway(io, frames, joined);
    };
    bool failed = false;
    // Read since the gateway's end was seen: what the line held then, and
    // not what pppd writes on without end.
    size_t swept = 0;
    for (;;) {
        ssize_t n = ::read(ctx->pty_master, in.data(), in.size());
        if (n > 0) {
            auto s = splitter.feed({in.data(), static_cast<size_t>(n)}, hold);
            if (s == hvc::tunnel::hdlc_splitter::status::stopped)
                break;
            if (s == hvc::tunnel::hdlc_splitter::status::too_large) {
                err_msg("rcv large hdlc frame, buf too small");
                failed = true;
                break;
            }
            if (io->gateway_ending.load() && (swept += static_cast<size_t>(n)) >= in.size()) {
                hand_to_gateway(io, frames, joined);
                break;
            }
            continue;
        }
        if (n == 0) {
            err_msg("tty closed");
            failed = true;
            break;
        }
        if (interrupted(errno))
            continue;
        if (errno == EAGAIN) {
            if (!hand_to_gateway(io, frames, joined) || io->gateway_ending.load())
                break;
            // A hang-up shows as readable: the next read says EIO.
            if (wait_fd(ctx->pty_master, POLLIN, io->stop_fd, io->tty_reader_kick.get()) < 0)
                break;
            continue;
        }
        err_msg("read error from tty[%s]", errno_string(errno).c_str());
        failed = true;
        break;
    }
    if (failed) {
        err_msg("rcv frame from tty fail");
        io->tty_gone.store(true);
        begin_end(end_side::pppd);
        // The frames read before the end go while the connection takes them.
        const bool handed = hand_to_gateway(io, frames, joined);
        tty_reader_finished(io);
        if (handed && !io->channel->write_failed())
            pkt_queue_wait_idle(io->outbound, end_ms_left());
        finish();
    }
    tty_reader_finished(io);
    writer.join();
}

// ---------------------------------------------------------------------------
// pppd to gateway: the TLS writer

// The first failure of the connection is told once, and starts the end: the
// reader then takes what has arrived and ends.
void write_failed(const tls_failure &f)
{
    if (!f.first)
        return;
    err_msg("ssl write failed[%s]", f.reason.c_str());
    begin_end(end_side::gateway);
}

// As many frames go to a TLS record as it holds.
bool send_frames(io_threads *io, pkt_buf *batch, std::vector<unsigned char> &joined, bool may_wait, pkt_buf **held)
{
    tunnel_ctx *ctx = io->ctx;
    joined.resize(TUNNEL_FRAME_BUFSIZE);
    while (batch) {
        // The frames from batch up to rest go out as one record.
        pkt_buf *rest = batch->next;
        int len = batch->len;
        while (rest && len + rest->len <= static_cast<int>(joined.size())) {
            len += rest->len;
            rest = rest->next;
        }
        const unsigned char *data = batch->data;
        if (batch->next != rest) {
            size_t at = 0;
            for (pkt_buf *p = batch; p != rest; p = p->next) {
                memcpy(joined.data() + at, p->data, static_cast<size_t>(p->len));
                at += static_cast<size_t>(p->len);
            }
            data = joined.data();
        }
        tls_failure f;
        int n = io->channel->write(data, len, may_wait, &f);
        if (n == tls_channel::stopped) {
            free_chain(batch);
            return false;
        }
        if (n == tls_channel::would_block && held) {
            *held = batch;
            return true;
        }
        if (n != len) {
            // What pppd sends meanwhile is dropped: the connection has ended.
            free_chain(batch);
            if (n > 0)
                err_msg("partial ssl write[%d of %d]", n, len);
            else
                write_failed(f);
            return true;
        }
        while (batch != rest) {
            pkt_buf *next = batch->next;
            PKT_LOG("sent:%d", batch->len);
            if (ctx->shared)
                add_to(ctx->shared->bytes_sent, static_cast<uint64_t>(batch->len));
            free_pkt_buf(batch);
            batch = next;
        }
    }
    return true;
}

void ssl_write_thread(io_threads *io)
{
    err_msg("ssl write thread started");
    std::vector<unsigned char> joined;
    bool begun = false;
    for (;;) {
        // Woken besides the frames when the reader made bytes to send (a
        // handshake's, a key update's answer) or a direct send left some.
        bool woken = false;
        pkt_buf *batch = pop_batch_or_wake(io->outbound, begun ? TUNNEL_FRAME_BUFSIZE : 0, woken);
        if (woken) {
            tls_failure f;
            const int sent = io->channel->flush(true, &f);
            if (sent == tls_channel::stopped)
                return;
            if (sent < 0)
                write_failed(f);
            continue;
        }
        if (!batch)
            return;
        if (!begun) {
            err_msg("begin to write to ssl");
            begun = true;
        }
        if (!send_frames(io, batch, joined, true))
            return;
    }
}

// ---------------------------------------------------------------------------
// io_loop's own steps

bool done_now(int fd, int timeout_ms);

// The tunnel is ending: a thread has seen an end, or a stop was asked for.
bool tunnel_ending()
{
    if (stop_requested.load() || finished.load())
        return true;
    std::lock_guard lock(end_mutex);
    return first_end != end_side::none;
}

// Until the network set-up reports this tunnel's own interface up, or the
// tunnel ends: no time limit of its own, the set-up deadline ends a tunnel
// whose interface never comes. Every waker sets its state before it
// signals, so clearing first loses no wake.
bool wait_for_interface_report(int done_fd)
{
    for (;;) {
        clear_done(done_fd);
        if (tunnel_ending())
            return false;
        if (reported_ifindex.load() > 0)
            return true;
        done_now(done_fd, -1);
    }
}

bool done_now(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

void set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void start_network_setup(tunnel_ctx *ctx)
{
    sslvpn_session *s = ctx->session;
    if (!s || !s->home) {
        err_msg("no session to set up the network for");
        return;
    }
    const char *server = s->proxy.host && *s->proxy.host ? s->proxy.addr : s->gateway.addr;
    pid_t pid = run_scutil(s->home, server, ctx->exclusive_routing, ctx->dns_suffix,
                           ctx->tunnel_text ? ctx->tunnel_text : "");
    if (pid > 0)
        setup_network_pid.store(pid);
}

} // namespace

extern "C" {

int ssl_read_some(tunnel_ctx *ctx, void *buf, int count)
{
    if (!ctx || !ctx->ssl || !buf || count <= 0)
        return -1;
    tls_channel *channel = active_channel.load();
    if (channel && channel->ssl() != ctx->ssl)
        channel = nullptr;
    for (;;) {
        tls_failure f;
        int n;
        if (channel) {
            bool more;
            n = channel->read(buf, count, true, &more, &f);
            if (n == tls_channel::stopped)
                return -1;
        } else {
            ERR_clear_error();
            n = SSL_read(ctx->ssl, buf, count);
            if (n <= 0) {
                const int e = SSL_get_error(ctx->ssl, n);
                const int saved = errno;
                if (e == SSL_ERROR_SYSCALL && interrupted(saved))
                    continue;
                f = hvc::tunnel::describe_tls_failure(e, saved, true);
            }
        }
        if (n <= 0) {
            log_read_failure(f);
            send_down(ctx);
            return -1;
        }
        return n;
    }
}

int ssl_read_full(tunnel_ctx *ctx, void *buf, int count)
{
    if (!ctx || !buf || count < 0)
        return -1;
    auto *p = static_cast<unsigned char *>(buf);
    while (count > 0) {
        const int n = ssl_read_some(ctx, p, count);
        if (n < 0)
            return -1;
        p += n;
        count -= n;
    }
    return 0;
}

unsigned char *ssl_read_frame(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len, int header_size)
{
    if (!ctx || !buf || size <= 0 || !payload_len || (header_size != TUNNEL_HEADER_V0 && header_size != TUNNEL_HEADER_V1))
        return nullptr;
    *payload_len = 0;
    channel_source source(ctx);
    frame_result r = hvc::tunnel::read_frame(source, {buf, static_cast<size_t>(size)}, static_cast<size_t>(header_size));
    if (r.kind == frame_result::frame) {
        *payload_len = static_cast<int>(r.payload.size());
        return r.payload.data();
    }
    if (log_bad_frame(r))
        send_down(ctx);
    return nullptr;
}

unsigned char *ssl_read_frame_v0(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len)
{
    return ssl_read_frame(ctx, buf, size, payload_len, TUNNEL_HEADER_V0);
}

unsigned char *ssl_read_frame_v1(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len)
{
    return ssl_read_frame(ctx, buf, size, payload_len, TUNNEL_HEADER_V1);
}

int ppp_interface_up(void)
{
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int up = 0;
    for (ifaddrs *i = list; i && !up; i = i->ifa_next)
        up = i->ifa_name && strstr(i->ifa_name, "ppp") && (i->ifa_flags & IFF_UP);
    freeifaddrs(list);
    return up;
}

void io_loop_stop(void)
{
    stop_requested.store(true);
    signal_done();
}

int io_loop_stop_requested(void)
{
    return stop_requested.load() ? 1 : 0;
}

pid_t io_setup_network_pid(void)
{
    return setup_network_pid.load();
}

void io_interface_reported(int ifindex)
{
    if (ifindex <= 0 || reported_ifindex.exchange(ifindex) > 0)
        return;
    signal_done();
}

int io_interface_up(void)
{
    return reported_ifindex.load() > 0 ? 1 : 0;
}

int io_claim_down(void)
{
    return down_sent.exchange(true) ? 0 : 1;
}

int io_send_down(int msg_sock, int code)
{
    if (!io_claim_down())
        return 0;
    send_int_msg(msg_sock, SSLVPN_MSG_DOWN, code);
    return 1;
}

void io_down_code_reset(void)
{
    down_sent.store(false);
}

void io_loop(tunnel_ctx *ctx)
{
    if (!ctx)
        return;
    err_msg("begin io loop");
    const int done = done_descriptor();
    hvc::unique_fd stop(eventfd(0, EFD_CLOEXEC));
    pkt_queue *outbound = pkt_queue_create(PKT_QUEUE_LIMIT);
    pkt_queue *inbound = pkt_queue_create(PKT_QUEUE_LIMIT);
    tls_channel channel(ctx->ssl, ctx->sock, stop.get());
    // Without it the gateway's end would wait out its whole bound for the
    // pseudo-terminal reader.
    hvc::unique_fd tty_reader_kick(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (done < 0 || !stop || !outbound || !inbound || !channel.usable() || !tty_reader_kick)
        err_sys("io loop set-up");

    stopping.store(false);
    finished.store(false);
    reported_ifindex.store(0);
    {
        std::lock_guard lock(end_mutex);
        first_end = end_side::none;
        gateway_end_claimed = false;
        end_settled = false;
    }
    clear_done(done);
    done_fd.store(done);
    if (stop_requested.load())
        signal_done();
    set_nonblocking(ctx->sock);
    set_nonblocking(ctx->pty_master);
    channel.on_writer_wanted([outbound] { wake_consumer(outbound); });
    active_channel.store(&channel);

    io_threads io{.ctx = ctx,
                  .outbound = outbound,
                  .inbound = inbound,
                  .stop_fd = stop.get(),
                  .channel = &channel,
                  .tty = {},
                  .tty_reader_kick = std::move(tty_reader_kick)};
    std::thread ssl_reader, tty_reader;
    err_msg("launch ssl read thread");
    start_thread(ssl_reader, ssl_read_thread, &io, "tls read", "pthread_create");
    err_msg("launch tty read thread");
    start_thread(tty_reader, tty_read_thread, &io, "tty read", "pthread_create tty read");

    // The network set-up starts with the tunnel and waits for the tunnel's
    // own interface, which pppd makes once IPCP has completed both ways;
    // the tunnel runs when it says so, and not before. A tunnel that has
    // ended first is not reported as running.
    start_network_setup(ctx);
    if (wait_for_interface_report(done)) {
        err_msg("ppp interface is up");
        if (ctx->shared)
            std::atomic_ref<int>(ctx->shared->link_up).store(1, std::memory_order_relaxed);
        send_text_msg(ctx->msg_sock, SSLVPN_MSG_STATUS, "Tunnel running");
        send_text_msg(ctx->msg_sock, SSLVPN_MSG_BUTTON, "1Disconnect");
    }

    err_msg("main thread waiting on condition");
    // Until a thread has seen the end through, or the end's bound has run
    // out, or a stop.
    for (;;) {
        clear_done(done);
        if (stop_requested.load() || finished.load())
            break;
        int wait_ms = -1;
        {
            std::lock_guard lock(end_mutex);
            if (first_end != end_side::none)
                wait_ms = end_ms_left_locked();
        }
        if (wait_ms == 0)
            break;
        done_now(done, wait_ms);
    }
    err_msg("io loop cleanup...");
    std::chrono::steady_clock::time_point close_by;
    bool tell_gateways_end;
    {
        std::lock_guard lock(end_mutex);
        close_by = first_end != end_side::none ? end_deadline : std::chrono::steady_clock::now() + end_bound;
        tell_gateways_end = gateway_end_claimed;
        end_settled = true;
    }
    // The tunnel's end is settled: a deadline or route watch that outlives
    // io_loop must not tell its own code for it.
    io_claim_down();
    if (tell_gateways_end)
        send_int_msg(ctx->msg_sock, SSLVPN_MSG_DOWN, SSLVPN_DOWN_TLS_FAILED);
    stopping.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    pkt_queue_close(outbound);
    pkt_queue_close(inbound);
    ssl_reader.join();
    tty_reader.join();
    active_channel.store(nullptr);
    // What was made is sent, the close notice last, before the socket is
    // closed.
    channel.close_notify(close_by);
    stop_requested.store(false);
    last_peak_outbound.store(pkt_queue_peak(outbound));
    last_peak_inbound.store(pkt_queue_peak(inbound));
    pkt_queue_destroy(outbound);
    pkt_queue_destroy(inbound);
    err_msg("io loop finished");
}

} // extern "C"

namespace hvc::tunnel {

queue_peaks last_queue_peaks()
{
    return {last_peak_outbound.load(), last_peak_inbound.load()};
}

} // namespace hvc::tunnel
