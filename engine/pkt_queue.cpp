// Frame buffers and the queues between the tunnel's threads.
#include "pkt_queue.h"

#include "log.h"

#include <sanitizer/asan_interface.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

struct pkt_queue {
    std::mutex mutex;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    int full_waiters = 0;
    // For pkt_queue_wait_idle, told only while someone waits.
    std::condition_variable idle;
    int idle_waiters = 0;
    pkt_buf *head = nullptr;
    pkt_buf *tail = nullptr;
    int count = 0;
    int peak = 0;
    int limit = PKT_QUEUE_LIMIT;
    bool closed = false;
    // The consumer works on frames it took, until it comes for more.
    bool consumer_busy = false;
    // A producer does the consumer's work.
    bool claimed = false;
    // The consumer has work besides the frames (wake_consumer).
    bool woken = false;
};

namespace {

// Packet buffers are reused: each packet would otherwise cost the
// allocator a round trip begun on one thread and ended on another. Buffers
// of up to pooled_capacity bytes (any frame of a 1500-byte link, framed or
// not) are kept on a short free list; larger ones come and go. Each buffer
// carries its capacity in front of the record, where the release finds it.
constexpr size_t pooled_capacity = 8192;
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
    q->peak = std::max(q->peak, q->count);
    if (was_empty)
        q->not_empty.notify_one();
}

// Work besides the frames (wake_consumer) counts as not yet dealt with.
bool idle_locked(const pkt_queue *q)
{
    return q->closed || (q->count == 0 && !q->consumer_busy && !q->claimed && !q->woken);
}

} // namespace

namespace hvc::tunnel {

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

void free_chain(pkt_buf *chain)
{
    while (chain) {
        pkt_buf *next = chain->next;
        free_pkt_buf(chain);
        chain = next;
    }
}

} // namespace hvc::tunnel

using hvc::tunnel::free_chain;

namespace {

pkt_buf *pop_batch(pkt_queue *queue, int max_bytes, bool *woken)
{
    if (!queue)
        return nullptr;
    std::unique_lock lock(queue->mutex);
    queue->consumer_busy = false;
    if (queue->idle_waiters > 0 && idle_locked(queue))
        queue->idle.notify_all();
    queue->not_empty.wait(lock, [queue, woken] {
        // A producer's claim keeps the consumer out of its other work too:
        // that work may be what the claim's holder left behind.
        return queue->closed || (!queue->claimed && (queue->head || (woken && queue->woken)));
    });
    if (queue->closed)
        return nullptr;
    queue->consumer_busy = true;
    if (woken && queue->woken) {
        queue->woken = false;
        *woken = true;
        return nullptr;
    }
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
    if (queue->full_waiters > 0)
        queue->not_full.notify_all();
    return first;
}

} // namespace

extern "C" {

pkt_buf *new_pkt_buf(const void *data, int len)
{
    if (len < 0 || (len > 0 && !data))
        return nullptr;
    pkt_buf *buf = hvc::tunnel::alloc_pkt_buf(static_cast<size_t>(len));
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
    return hvc::tunnel::push_chain_for(first, queue, -1);
}

int pkt_queue_push_if_room(pkt_buf *buf, pkt_queue *queue)
{
    if (!buf || !queue)
        return -1;
    std::unique_lock lock(queue->mutex);
    if (queue->closed || queue->count >= queue->limit) {
        lock.unlock();
        free_pkt_buf(buf);
        return -1;
    }
    append_locked(queue, buf, buf, 1);
    return 0;
}

pkt_buf *pkt_queue_pop_batch(pkt_queue *queue, int max_bytes)
{
    return pop_batch(queue, max_bytes, nullptr);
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
    // A wake-up not yet taken is the consumer's work too: the claim's holder
    // would add to what it left, past the consumer's bound.
    if (queue->closed || queue->head || queue->consumer_busy || queue->claimed || queue->woken)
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
    if (queue->head || queue->woken)
        queue->not_empty.notify_one();
    else if (queue->idle_waiters > 0 && idle_locked(queue))
        queue->idle.notify_all();
}

int pkt_queue_wait_idle(pkt_queue *queue, int timeout_ms)
{
    if (!queue)
        return 1;
    std::unique_lock lock(queue->mutex);
    ++queue->idle_waiters;
    const bool idle = queue->idle.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                           [queue] { return idle_locked(queue); });
    --queue->idle_waiters;
    return idle ? 1 : 0;
}

int pkt_queue_peak(pkt_queue *queue)
{
    if (!queue)
        return 0;
    std::lock_guard lock(queue->mutex);
    return queue->peak;
}

void pkt_queue_close(pkt_queue *queue)
{
    if (!queue)
        return;
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    queue->not_empty.notify_all();
    queue->not_full.notify_all();
    queue->idle.notify_all();
}

void pkt_queue_destroy(pkt_queue *queue)
{
    if (!queue)
        return;
    free_chain(queue->head);
    delete queue;
}

} // extern "C"

namespace hvc::tunnel {

int push_chain_for(pkt_buf *first, pkt_queue *queue, int timeout_ms)
{
    if (!first || !queue)
        return -1;
    pkt_buf *last = first;
    int count = 1;
    for (; last->next; last = last->next)
        ++count;
    std::unique_lock lock(queue->mutex);
    // The whole chain must fit, so that the limit holds; an empty queue
    // takes a chain of any length.
    auto fits = [queue, count] {
        return queue->closed || queue->count == 0 || queue->count + count <= queue->limit;
    };
    ++queue->full_waiters;
    bool room = true;
    if (timeout_ms < 0)
        queue->not_full.wait(lock, fits);
    else
        room = queue->not_full.wait_for(lock, std::chrono::milliseconds(timeout_ms), fits);
    --queue->full_waiters;
    if (!room)
        return 1;
    if (queue->closed) {
        lock.unlock();
        free_chain(first);
        return -1;
    }
    append_locked(queue, first, last, count);
    return 0;
}

void push_front(pkt_buf *first, pkt_queue *queue)
{
    if (!first || !queue)
        return;
    pkt_buf *last = first;
    int count = 1;
    for (; last->next; last = last->next)
        ++count;
    std::unique_lock lock(queue->mutex);
    if (queue->closed) {
        lock.unlock();
        free_chain(first);
        return;
    }
    last->next = queue->head;
    queue->head = first;
    if (!queue->tail)
        queue->tail = last;
    queue->count += count;
    queue->peak = std::max(queue->peak, queue->count);
    queue->not_empty.notify_one();
}

pkt_buf *pop_batch_or_wake(pkt_queue *queue, int max_bytes, bool &woken)
{
    woken = false;
    return pop_batch(queue, max_bytes, &woken);
}

void wake_consumer(pkt_queue *queue)
{
    if (!queue)
        return;
    std::lock_guard lock(queue->mutex);
    queue->woken = true;
    queue->not_empty.notify_all();
}

} // namespace hvc::tunnel
