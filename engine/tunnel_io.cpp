// The tunnel's four I/O threads: TLS reader and TLS writer on the tunnel
// connection, pseudo-terminal reader and writer on pppd's line, joined by an
// outbound queue (pppd to gateway) and an inbound queue (gateway to pppd).
// A reader that has only a few short packets for a writer that waits writes
// them itself (hand_over), rather than waking the writer for them.
//
// The TLS reader and writer share one TLS object, which must never be used
// by two threads at once. The socket is non-blocking: each TLS call runs
// under the channel's lock, and the wait for the socket happens outside it,
// so the writer is never held up by a reader that waits for the gateway.
//
// Every wait also watches the stop descriptor, so io_loop can end all four
// threads and join them before the TLS object is closed under them.
#include "tunnel_io.h"

#include "hdlc.h"
#include "helper.h"
#include "https.h"
#include "log.h"
#include "message.h"
#include "unique_fd.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <signal.h>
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
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

using hvc::tunnel::frame_result;

// ---------------------------------------------------------------------------
// Packet buffers and queues

struct pkt_queue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    pkt_buf *head = nullptr;
    pkt_buf *tail = nullptr;
    int count = 0;
    int limit = PKT_QUEUE_LIMIT;
    bool closed = false;
    // The consumer works on frames it took, until it comes for more.
    bool consumer_busy = false;
    // A producer does the consumer's work.
    bool claimed = false;
};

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

// Packet buffers are reused: each packet would otherwise cost the
// allocator a round trip begun on one thread and ended on another. Buffers
// of up to pooled_capacity bytes (any frame of a 1500-byte link, framed or
// not) are kept on a short free list; larger ones come and go. Each buffer
// carries its capacity in front of the record, where the release finds it.
constexpr size_t pooled_capacity = 2 * TTY_FRAME_BUFSIZE;
constexpr size_t buffer_head = alignof(std::max_align_t);
static_assert(buffer_head >= sizeof(size_t));

class buffer_pool {
public:
    pkt_buf *take()
    {
        std::lock_guard lock(mutex_);
        if (count_ == 0)
            return nullptr;
        pkt_buf *buf = free_[--count_];
        ASAN_UNPOISON_MEMORY_REGION(buf, sizeof(pkt_buf) + pooled_capacity);
        return buf;
    }
    // False when the list is full and the buffer is the caller's to free.
    bool give(pkt_buf *buf)
    {
        std::lock_guard lock(mutex_);
        if (count_ == kept)
            return false;
        // A packet used after its release shows up under AddressSanitizer
        // as it would without the pool.
        ASAN_POISON_MEMORY_REGION(buf, sizeof(pkt_buf) + pooled_capacity);
        free_[count_++] = buf;
        return true;
    }

private:
    static constexpr size_t kept = 64;
    std::mutex mutex_;
    pkt_buf *free_[kept];
    size_t count_ = 0;
};

buffer_pool pool;

pkt_buf *alloc_pkt_buf(size_t capacity)
{
    pkt_buf *buf = nullptr;
    if (capacity <= pooled_capacity) {
        buf = pool.take();
        capacity = pooled_capacity;
    }
    if (!buf) {
        auto *raw = static_cast<unsigned char *>(std::malloc(buffer_head + sizeof(pkt_buf) + capacity));
        if (!raw)
            return nullptr;
        memcpy(raw, &capacity, sizeof capacity);
        buf = reinterpret_cast<pkt_buf *>(raw + buffer_head);
    }
    buf->data = buf->bytes;
    buf->len = 0;
    buf->next = nullptr;
    return buf;
}

// The consumer is woken only when the queue goes from empty to not empty:
// while it has frames it comes back for more without sleeping.
void append_locked(pkt_queue *q, pkt_buf *first, pkt_buf *last, int count)
{
    last->next = nullptr;
    if (q->tail)
        q->tail->next = first;
    else
        q->head = first;
    q->tail = last;
    const bool was_empty = q->count == 0;
    q->count += count;
    if (was_empty)
        q->not_empty.notify_one();
}

void append_locked(pkt_queue *q, pkt_buf *buf)
{
    append_locked(q, buf, buf, 1);
}

void free_chain(pkt_buf *chain)
{
    while (chain) {
        pkt_buf *next = chain->next;
        free_pkt_buf(chain);
        chain = next;
    }
}

void put_be16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

unsigned get_be16(const unsigned char *p)
{
    return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

} // namespace

extern "C" {

pkt_buf *new_pkt_buf(const void *data, int len)
{
    if (len < 0 || (len > 0 && !data))
        return nullptr;
    pkt_buf *buf = alloc_pkt_buf(static_cast<size_t>(len));
    if (!buf) {
        err_msg("fail to malloc new buf");
        return nullptr;
    }
    if (len > 0)
        memcpy(buf->bytes, data, static_cast<size_t>(len));
    buf->len = len;
    return buf;
}

void free_pkt_buf(pkt_buf *buf)
{
    if (!buf)
        return;
    unsigned char *raw = reinterpret_cast<unsigned char *>(buf) - buffer_head;
    size_t capacity;
    memcpy(&capacity, raw, sizeof capacity);
    if (capacity == pooled_capacity && pool.give(buf))
        return;
    std::free(raw);
}

pkt_queue *pkt_queue_create(int limit)
{
    auto *q = new (std::nothrow) pkt_queue;
    if (q && limit > 0)
        q->limit = limit;
    return q;
}

int pkt_queue_push(pkt_buf *buf, pkt_queue *queue)
{
    if (!buf)
        return -1;
    buf->next = nullptr;
    return pkt_queue_push_chain(buf, queue);
}

int pkt_queue_push_chain(pkt_buf *first, pkt_queue *queue)
{
    if (!first || !queue)
        return -1;
    pkt_buf *last = first;
    int count = 1;
    for (; last->next; last = last->next)
        ++count;
    std::unique_lock lock(queue->mutex);
    queue->not_full.wait(lock, [queue] { return queue->closed || queue->count < queue->limit; });
    if (queue->closed) {
        lock.unlock();
        free_chain(first);
        return -1;
    }
    append_locked(queue, first, last, count);
    return 0;
}

int pkt_queue_push_always(pkt_buf *buf, pkt_queue *queue)
{
    if (!buf || !queue)
        return -1;
    std::unique_lock lock(queue->mutex);
    if (queue->closed) {
        lock.unlock();
        free_pkt_buf(buf);
        return -1;
    }
    append_locked(queue, buf);
    return 0;
}

pkt_buf *pkt_queue_pop_batch(pkt_queue *queue, int max_bytes)
{
    if (!queue)
        return nullptr;
    std::unique_lock lock(queue->mutex);
    queue->consumer_busy = false;
    queue->not_empty.wait(lock, [queue] { return queue->closed || (queue->head && !queue->claimed); });
    if (queue->closed)
        return nullptr;
    queue->consumer_busy = true;
    const bool was_full = queue->count >= queue->limit;
    pkt_buf *first = queue->head;
    pkt_buf *last = first;
    int total = first->len;
    int taken = 1;
    while (last->next && total + last->next->len <= max_bytes) {
        last = last->next;
        total += last->len;
        ++taken;
    }
    queue->head = last->next;
    if (!queue->head)
        queue->tail = nullptr;
    last->next = nullptr;
    queue->count -= taken;
    if (was_full)
        queue->not_full.notify_all();
    return first;
}

pkt_buf *pkt_queue_pop(pkt_queue *queue)
{
    return pkt_queue_pop_batch(queue, 0);
}

int pkt_queue_claim_idle(pkt_queue *queue)
{
    if (!queue)
        return 0;
    std::lock_guard lock(queue->mutex);
    if (queue->closed || queue->head || queue->consumer_busy || queue->claimed)
        return 0;
    queue->claimed = true;
    return 1;
}

void pkt_queue_release(pkt_queue *queue)
{
    if (!queue)
        return;
    std::lock_guard lock(queue->mutex);
    queue->claimed = false;
    if (queue->head)
        queue->not_empty.notify_one();
}

void pkt_queue_close(pkt_queue *queue)
{
    if (!queue)
        return;
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    queue->not_empty.notify_all();
    queue->not_full.notify_all();
}

void pkt_queue_destroy(pkt_queue *queue)
{
    if (!queue)
        return;
    free_chain(queue->head);
    delete queue;
}

// ---------------------------------------------------------------------------
// Frames

pkt_buf *wrap_tty_frame_v0(const unsigned char *frame, int len)
{
    if (!frame || len <= 0 || len > 0xffff - TUNNEL_HEADER_V0)
        return nullptr;
    pkt_buf *buf = alloc_pkt_buf(TUNNEL_HEADER_V0 + static_cast<size_t>(len));
    if (!buf) {
        err_msg("fail to malloc new buf for tty[v0]");
        return nullptr;
    }
    put_be16(buf->bytes, static_cast<unsigned>(len + TUNNEL_HEADER_V0));
    put_be16(buf->bytes + 2, TUNNEL_FRAME_MAGIC);
    memcpy(buf->bytes + TUNNEL_HEADER_V0, frame, static_cast<size_t>(len));
    buf->len = len + TUNNEL_HEADER_V0;
    return buf;
}

pkt_buf *wrap_tty_frame_v1(const unsigned char *frame, int len)
{
    if (!frame || len <= 0 || len > 0xffff - TUNNEL_HEADER_V1)
        return nullptr;
    // The packet is never longer than its frame, so it is decoded straight
    // into its place behind the header.
    pkt_buf *buf = alloc_pkt_buf(TUNNEL_HEADER_V1 + static_cast<size_t>(len));
    if (!buf) {
        err_msg("fail to malloc new buf for tty");
        return nullptr;
    }
    int n = hdlc_decode(frame, buf->bytes + TUNNEL_HEADER_V1, static_cast<size_t>(len));
    if (n < 0) {
        err_msg("rcv bad hdlc packet, ignore");
        free_pkt_buf(buf);
        return nullptr;
    }
    put_be16(buf->bytes, static_cast<unsigned>(n + TUNNEL_HEADER_V1));
    put_be16(buf->bytes + 2, TUNNEL_FRAME_MAGIC);
    put_be16(buf->bytes + 4, static_cast<unsigned>(n));
    buf->len = n + TUNNEL_HEADER_V1;
    return buf;
}

pkt_buf *wrap_ssl_frame_v1(const unsigned char *payload, int len)
{
    if (!payload || len <= 0) {
        err_msg("hdlc_encode failed");
        return nullptr;
    }
    pkt_buf *buf = alloc_pkt_buf(HDLC_ENCODED_MAX(len));
    if (!buf) {
        err_msg("fail to malloc new buf");
        return nullptr;
    }
    int n = hdlc_encode(payload, buf->bytes, static_cast<size_t>(len));
    if (n <= 0) {
        err_msg("hdlc_encode failed");
        free_pkt_buf(buf);
        return nullptr;
    }
    buf->len = n;
    return buf;
}

} // extern "C"

namespace hvc::tunnel {

frame_result check_header(const unsigned char *header, size_t header_size, size_t buf_size)
{
    frame_result r;
    r.total = get_be16(header);
    r.magic = get_be16(header + 2);
    if (r.magic != TUNNEL_FRAME_MAGIC)
        r.kind = frame_result::bad_magic;
    else if (r.total > buf_size)
        r.kind = frame_result::too_large;
    else if (r.total < header_size)
        r.kind = frame_result::too_short;
    else
        r.kind = frame_result::frame;
    return r;
}

frame_result read_frame(frame_source &source, std::span<unsigned char> buf, size_t header_size)
{
    if (buf.size() < header_size || !source.read_exact(buf.data(), header_size))
        return {};
    frame_result r = check_header(buf.data(), header_size, buf.size());
    if (r.kind != frame_result::frame)
        return r;
    size_t payload = r.total - header_size;
    if (payload > 0 && !source.read_exact(buf.data() + header_size, payload)) {
        r.kind = frame_result::read_failed;
        return r;
    }
    r.payload = buf.subspan(header_size, payload);
    return r;
}

int repeat_guard::check(std::span<const unsigned char> frame, unsigned char *out)
{
    if (frame.size() > short_frame) {
        count_ = 0;
        return -1;
    }
    if (count_ == 0) {
        std::memcpy(ref_.data(), frame.data(), frame.size());
        ref_len_ = frame.size();
        count_ = 1;
        return -1;
    }
    if (frame.size() != ref_len_ || std::memcmp(frame.data(), ref_.data(), ref_len_) != 0) {
        count_ = 0;
        return -1;
    }
    if (++count_ <= 2)
        return -1;
    count_ = 0;
    return hdlc_rewrite_as_config_request(frame.data(), frame.size(), out);
}

} // namespace hvc::tunnel

namespace {

std::string errno_string(int e)
{
    char text[128];
    return strerror_r(e, text, sizeof text);
}

bool interrupted(int e)
{
    return e == EINTR || e == ERESTART;
}

// The owner of the TLS object while the threads run.
class tls_channel {
public:
    enum { stopped = -1000 };

    tls_channel(SSL *ssl, int fd, int stop_fd)
        : ssl_(ssl), fd_(fd), stop_fd_(stop_fd), reader_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          writer_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
    {
    }

    SSL *ssl() const { return ssl_; }

    // Decrypted or received bytes that a read would take without waiting.
    bool has_pending()
    {
        std::lock_guard lock(mutex_);
        return SSL_has_pending(ssl_) == 1;
    }
    bool usable() const { return reader_kick_ && writer_kick_; }

    // Bytes read (> 0), stopped, or the failed call's result with its TLS
    // error in *err and errno kept.
    int read(void *buf, int count, int *err)
    {
        for (;;) {
            int n, e, saved;
            {
                std::lock_guard lock(mutex_);
                ERR_clear_error();
                n = SSL_read(ssl_, buf, count);
                e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
                saved = errno;
                reader_waits_ = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
                // What the writer waited for may have been taken in here.
                if (writer_wants_read_) {
                    writer_wants_read_ = false;
                    kick(writer_kick_);
                }
            }
            if (n > 0)
                return n;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, reader_kick_))
                    return stopped;
                continue;
            }
            if (e == SSL_ERROR_SYSCALL && interrupted(saved))
                continue;
            *err = e;
            errno = saved;
            return n;
        }
    }

    int write(const void *buf, int count, int *err)
    {
        for (;;) {
            int n, e, saved;
            {
                std::lock_guard lock(mutex_);
                ERR_clear_error();
                n = SSL_write(ssl_, buf, count);
                e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
                saved = errno;
                writer_wants_read_ = e == SSL_ERROR_WANT_READ;
                // Gateway bytes this call took off the socket would never
                // wake the reader's poll. A reader that is not waiting finds
                // them itself, without the two calls a kick costs.
                if (reader_waits_ && SSL_has_pending(ssl_)) {
                    reader_waits_ = false;
                    kick(reader_kick_);
                }
            }
            if (n > 0)
                return n;
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                if (!wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writer_kick_))
                    return stopped;
                continue;
            }
            if (e == SSL_ERROR_SYSCALL && interrupted(saved))
                continue;
            *err = e;
            errno = saved;
            return n;
        }
    }

private:
    static void kick(const hvc::unique_fd &fd)
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
    }

    // False once the tunnel is being stopped.
    bool wait(short events, const hvc::unique_fd &kick_fd)
    {
        pollfd p[3] = {{fd_, events, 0}, {kick_fd.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 3, -1) < 0)
            return errno == EINTR;
        if (p[2].revents)
            return false;
        if (p[1].revents) {
            uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(kick_fd.get(), &count, sizeof count);
        }
        return true;
    }

    std::mutex mutex_;
    SSL *ssl_;
    int fd_;
    int stop_fd_;
    hvc::unique_fd reader_kick_;
    hvc::unique_fd writer_kick_;
    bool writer_wants_read_ = false;
    bool reader_waits_ = false;
};

// The process's running tunnel, for ssl_read_full and the signal-safe stop.
std::atomic<tls_channel *> active_channel{nullptr};
std::atomic<int> done_fd{-1};
std::atomic<bool> stop_requested{false};
std::atomic<bool> stopping{false};
std::atomic<pid_t> setup_network_pid{0};
std::atomic<bool> down_sent{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "the stop is signal-safe only with lock-free atomics");

void signal_done()
{
    int fd = done_fd.load();
    if (fd >= 0) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
}

// One down code per tunnel: both TLS threads may see the same broken
// connection, and a stop that we asked for is no failure at all.
void send_down(tunnel_ctx *ctx)
{
    if (active_channel.load() && (stopping.load() || down_sent.exchange(true)))
        return;
    send_int_msg(ctx->msg_sock, SSLVPN_MSG_DOWN, SSLVPN_DOWN_TLS_FAILED);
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

// A frame that breaks the layout ends the tunnel with down code 6 rather
// than reading on out of step; a failed read has said why already.
void report_bad_frame(tunnel_ctx *ctx, const frame_result &r)
{
    switch (r.kind) {
    case frame_result::frame:
    case frame_result::read_failed:
        return;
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
    send_down(ctx);
}

// What goes to pppd's line passes here, whichever thread writes it.
struct tty_output {
    hvc::tunnel::repeat_guard guard;
    unsigned char rewritten[hvc::tunnel::repeat_guard::out_size];
    // The frames of a batch go to pppd with one write.
    static constexpr int max_frames = 64;
    iovec iov[max_frames];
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
};

bool wait_fd(int fd, short events, int stop_fd)
{
    pollfd p[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    return p[1].revents == 0;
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

// Sends a chain of frames, as many to a TLS record as it holds, and frees
// it; false when the tunnel is stopping or the write failed (reported, and
// the loop told to end).
bool send_frames(io_threads *io, pkt_buf *batch, std::vector<unsigned char> &joined)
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
        int err = SSL_ERROR_NONE;
        int n = io->channel->write(data, len, &err);
        if (n == tls_channel::stopped) {
            free_chain(batch);
            return false;
        }
        if (n != len) {
            if (n <= 0)
                err_msg("ssl write failed[%s]", hvc::https::tls_error_text().c_str());
            else
                err_msg("partial ssl write[%d of %d]", n, len);
            free_chain(batch);
            send_down(ctx);
            signal_done();
            return false;
        }
        while (batch != rest) {
            pkt_buf *next = batch->next;
            PKT_LOG("sent:%d", batch->len);
            if (ctx->shared)
                ctx->shared->bytes_sent += static_cast<uint64_t>(batch->len);
            free_pkt_buf(batch);
            batch = next;
        }
    }
    return true;
}

void ssl_write_thread(io_threads *io)
{
    err_msg("ssl write thread started");
    pkt_buf *batch = pkt_queue_pop(io->outbound);
    if (!batch)
        return;
    err_msg("begin to write to ssl");
    std::vector<unsigned char> joined;
    while (batch && send_frames(io, batch, joined))
        batch = pkt_queue_pop_batch(io->outbound, TUNNEL_FRAME_BUFSIZE);
}

// Frames gathered for one hand-off to a queue.
class frame_chain {
public:
    frame_chain() = default;
    frame_chain(const frame_chain &) = delete;
    frame_chain &operator=(const frame_chain &) = delete;
    ~frame_chain() { free_chain(first_); }

    // Where a chain is handed over before it is complete: a record's worth
    // of bytes, so the consumer starts on it, or as many frames as a pppd
    // batch holds, so that small frames do not pile up beyond the queue's
    // limit (each takes a pooled buffer).
    static constexpr size_t full_bytes = TUNNEL_FRAME_BUFSIZE;
    static constexpr int full_frames = 64;

    void add(pkt_buf *p)
    {
        p->next = nullptr;
        *link_ = p;
        link_ = &p->next;
        bytes_ += static_cast<size_t>(p->len);
        ++count_;
    }
    bool full() const { return bytes_ >= full_bytes || count_ >= full_frames; }
    size_t bytes() const { return bytes_; }
    // The chain, which is the caller's now; null when empty.
    pkt_buf *take()
    {
        pkt_buf *chain = first_;
        first_ = nullptr;
        link_ = &first_;
        bytes_ = 0;
        count_ = 0;
        return chain;
    }

private:
    pkt_buf *first_ = nullptr;
    pkt_buf **link_ = &first_;
    size_t bytes_ = 0;
    int count_ = 0;
};

// A chain this small, with its consumer waiting, is written by the thread
// that made it: handing over a few short packets (TCP acknowledgements,
// interactive traffic) would cost a wake-up and a sleep for each burst.
// Bigger chains are handed over, so that reading one end and writing the
// other go on side by side.
constexpr size_t direct_max_bytes = 2048;

// Gives the frames gathered to the queue's consumer, or writes them here
// through write(pkt_buf *chain) when they are few and it waits; false once
// the queue is closed or the write failed.
template <class Write>
bool hand_over(frame_chain &frames, pkt_queue *queue, Write &&write)
{
    const size_t bytes = frames.bytes();
    pkt_buf *chain = frames.take();
    if (!chain)
        return true;
    if (bytes <= direct_max_bytes && pkt_queue_claim_idle(queue)) {
        const bool ok = write(chain);
        pkt_queue_release(queue);
        return ok;
    }
    return pkt_queue_push_chain(chain, queue) == 0;
}

// Writes the frames to pppd's line and frees them; false when the line is
// gone or the tunnel is stopping (the loop is told to end).
bool write_frames_to_tty(io_threads *io, pkt_buf *batch);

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
        signal_done();
        return;
    }

    std::thread writer;
    start_thread(writer, ssl_write_thread, io, "tls write", "pthread_create ssl write");
    auto to_tty = [io](pkt_buf *chain) { return write_frames_to_tty(io, chain); };

    // Each read takes what the connection has (several records when they
    // have arrived), and every whole frame in it goes to the inbound queue
    // with one hand-off; a partial frame waits at the front for the rest.
    std::vector<unsigned char> buf(4 * TUNNEL_FRAME_BUFSIZE);
    size_t begin = 0, end = 0;
    bool sniffing = true;
    for (;;) {
        frame_chain frames;
        char *address = nullptr;
        frame_result bad;
        bool pushed = true;
        begin += hvc::tunnel::cut_frames({buf.data() + begin, end - begin}, header, bad,
                                         [&](std::span<const unsigned char> payload) {
                                             const int len = static_cast<int>(payload.size());
                                             if (len == 0 || !pushed)
                                                 return;
                                             if (ctx->shared)
                                                 ctx->shared->bytes_received += static_cast<uint64_t>(len);
                                             PKT_LOG("rcv:%d bytes", len);
                                             if (sniffing && !address)
                                                 address = sniff(payload.data(), payload.size());
                                             if (pkt_buf *p = wrap(payload.data(), len))
                                                 frames.add(p);
                                             if (frames.full())
                                                 pushed = hand_over(frames, io->inbound, to_tty);
                                         });
        const bool broken = bad.kind != frame_result::frame;
        if (broken)
            report_bad_frame(ctx, bad);
        pushed = pushed && hand_over(frames, io->inbound, to_tty);
        if (address) {
            if (ctx->shared)
                ctx->shared->link_up = 1;
            err_msg("Got local address from ppp, interface will be  up");
            std::free(address);
            sniffing = false;
        }
        if (broken || !pushed)
            break;
        if (begin > 0) {
            std::memmove(buf.data(), buf.data() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        int n = ssl_read_some(ctx, buf.data() + end, static_cast<int>(buf.size() - end));
        while (n > 0) {
            end += static_cast<size_t>(n);
            if (buf.size() - end < TUNNEL_FRAME_BUFSIZE || !io->channel->has_pending())
                break;
            n = ssl_read_some(ctx, buf.data() + end, static_cast<int>(buf.size() - end));
        }
        if (n < 0)
            break;
    }
    signal_done();
    writer.join();
}

// Writes the frames whole, several with one call; false when the line is
// gone (logged) or the tunnel is stopping.
bool write_tty(io_threads *io, iovec *iov, int count)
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
            return false;
        }
        if (interrupted(errno))
            continue;
        if (errno == EAGAIN) {
            if (!wait_fd(fd, POLLOUT, io->stop_fd))
                return false;
            continue;
        }
        err_msg("write to tty failed[%s]", errno_string(errno).c_str());
        return false;
    }
    return true;
}

bool write_frames_to_tty(io_threads *io, pkt_buf *batch)
{
    tty_output &out = io->tty;
    bool ok = true;
    int count = 0;
    for (pkt_buf *p = batch; p && ok; p = p->next) {
        PKT_LOG("write to tty");
        out.iov[count] = {p->data, static_cast<size_t>(p->len)};
        int fixed = out.guard.check({p->data, static_cast<size_t>(p->len)}, out.rewritten);
        if (fixed >= 0) {
            err_msg("pppd may die...trying to fix it");
            pkt_queue_push_always(new_pkt_buf(p->data, p->len), io->inbound);
            out.iov[count] = {out.rewritten, static_cast<size_t>(fixed)};
        }
        ++count;
        // The replacement's buffer serves one frame at a time.
        if (count == tty_output::max_frames || fixed >= 0 || !p->next) {
            ok = write_tty(io, out.iov, count);
            count = 0;
        }
    }
    free_chain(batch);
    if (!ok)
        signal_done();
    return ok;
}

void tty_write_thread(io_threads *io)
{
    err_msg("tty write thread started");
    while (pkt_buf *batch = pkt_queue_pop_batch(io->inbound, 4 * TUNNEL_FRAME_BUFSIZE)) {
        if (!write_frames_to_tty(io, batch))
            return;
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
        signal_done();
        return;
    }

    std::thread writer;
    start_thread(writer, tty_write_thread, io, "tty write", "pthread_create tty write");

    // A read takes what the line has; the frames of all the reads that find
    // data go to the outbound queue with one hand-off when the line runs
    // dry, or as soon as the chain is full, so the writer starts on them
    // while this thread reads on.
    hvc::tunnel::hdlc_splitter splitter;
    std::vector<unsigned char> in(4 * TUNNEL_FRAME_BUFSIZE);
    frame_chain frames;
    std::vector<unsigned char> joined;
    auto to_tls = [&](pkt_buf *chain) { return send_frames(io, chain, joined); };
    auto hold = [&](std::span<const unsigned char> frame) {
        if (pkt_buf *p = wrap(frame.data(), static_cast<int>(frame.size())))
            frames.add(p);
        return !frames.full() || hand_over(frames, io->outbound, to_tls);
    };
    bool failed = false;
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
            if (!hand_over(frames, io->outbound, to_tls) || !wait_fd(ctx->pty_master, POLLIN, io->stop_fd))
                break;
            continue;
        }
        err_msg("read error from tty[%s]", errno_string(errno).c_str());
        failed = true;
        break;
    }
    if (failed)
        err_msg("rcv frame from tty fail");
    signal_done();
    writer.join();
}

// Until an up ppp interface shows, for at most a minute: checked again as
// soon as the kernel reports a link or address change (and once a second
// besides), so that the tunnel is reported running when the interface is,
// not up to a second later.
enum class interface_wait { up, not_up, ended };

interface_wait wait_for_ppp_interface(int done_fd)
{
    hvc::unique_fd changes(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    sockaddr_nl groups{};
    groups.nl_family = AF_NETLINK;
    groups.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (changes && bind(changes.get(), reinterpret_cast<sockaddr *>(&groups), sizeof groups) != 0)
        changes.reset();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p[2] = {{done_fd, POLLIN, 0}, {changes ? changes.get() : -1, POLLIN, 0}};
        if (::poll(p, 1, 0) > 0)
            return interface_wait::ended;
        if (ppp_interface_up())
            return interface_wait::up;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return interface_wait::not_up;
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), 1000));
        if (::poll(p, 2, wait_ms) < 0 && errno != EINTR)
            return interface_wait::not_up;
        if (p[0].revents)
            return interface_wait::ended;
        if (p[1].revents) {
            char drain[4096];
            while (::recv(changes.get(), drain, sizeof drain, 0) > 0) {
            }
        }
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
    auto *p = static_cast<unsigned char *>(buf);
    for (;;) {
        int err = SSL_ERROR_NONE;
        int n;
        if (channel) {
            n = channel->read(p, count, &err);
            if (n == tls_channel::stopped)
                return -1;
        } else {
            ERR_clear_error();
            n = SSL_read(ctx->ssl, p, count);
            if (n <= 0) {
                err = SSL_get_error(ctx->ssl, n);
                if (err == SSL_ERROR_SYSCALL && interrupted(errno))
                    continue;
            }
        }
        if (n <= 0) {
            int saved = errno;
            if (err == SSL_ERROR_ZERO_RETURN)
                err_msg("ssl read: the gateway closed the connection (TLS close)");
            else
                err_msg("ssl read failed[%s]:[%s]", hvc::https::tls_error_text().c_str(), errno_string(saved).c_str());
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
    report_bad_frame(ctx, r);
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

void io_loop(tunnel_ctx *ctx)
{
    if (!ctx)
        return;
    err_msg("begin io loop");
    hvc::unique_fd done(eventfd(0, EFD_CLOEXEC));
    hvc::unique_fd stop(eventfd(0, EFD_CLOEXEC));
    pkt_queue *outbound = pkt_queue_create(PKT_QUEUE_LIMIT);
    pkt_queue *inbound = pkt_queue_create(PKT_QUEUE_LIMIT);
    tls_channel channel(ctx->ssl, ctx->sock, stop.get());
    if (!done || !stop || !outbound || !inbound || !channel.usable())
        err_sys("io loop set-up");

    stopping.store(false);
    down_sent.store(false);
    done_fd.store(done.get());
    if (stop_requested.load())
        signal_done();
    set_nonblocking(ctx->sock);
    set_nonblocking(ctx->pty_master);
    // One socket read takes every record that has arrived, rather than two
    // reads (header, then body) per record.
    SSL_set_read_ahead(ctx->ssl, 1);
    active_channel.store(&channel);

    io_threads io{ctx, outbound, inbound, stop.get(), &channel, {}};
    std::thread ssl_reader, tty_reader;
    err_msg("launch ssl read thread");
    start_thread(ssl_reader, ssl_read_thread, &io, "tls read", "pthread_create");
    err_msg("launch tty read thread");
    start_thread(tty_reader, tty_read_thread, &io, "tty read", "pthread_create tty read");

    // A tunnel that has already ended is not reported as running.
    const interface_wait link = wait_for_ppp_interface(done.get());
    const bool ended = link == interface_wait::ended;
    if (link == interface_wait::up) {
        err_msg("ppp interface is up");
        start_network_setup(ctx);
    } else if (link == interface_wait::not_up) {
        err_msg("ppp interface is not up!!!");
    }
    if (!ended) {
        send_text_msg(ctx->msg_sock, SSLVPN_MSG_STATUS, "Tunnel running");
        send_text_msg(ctx->msg_sock, SSLVPN_MSG_BUTTON, "1Disconnect");
    }

    err_msg("main thread waiting on condition");
    done_now(done.get(), -1);
    err_msg("io loop cleanup...");
    stopping.store(true);
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop.get(), &one, sizeof one);
    pkt_queue_close(outbound);
    pkt_queue_close(inbound);
    ssl_reader.join();
    tty_reader.join();
    active_channel.store(nullptr);
    done_fd.store(-1);
    stop_requested.store(false);
    pkt_queue_destroy(outbound);
    pkt_queue_destroy(inbound);
    err_msg("io loop finished");
}

} // extern "C"
