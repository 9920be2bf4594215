// Frames on their way between the tunnel's threads: one allocation per
// frame, and bounded first-in first-out queues that hand frames over in
// chains. A producer that finds the consumer idle may claim the queue and do
// the consumer's work itself, rather than waking it for a few short packets.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Frames a queue holds before its producer waits.
#define PKT_QUEUE_LIMIT 256

// One queued frame; the bytes live in the same allocation.
typedef struct pkt_buf {
    unsigned char *data;
    int len;
    struct pkt_buf *next;
    unsigned char bytes[];
} pkt_buf;

// A copy of len bytes; null without memory.
pkt_buf *new_pkt_buf(const void *data, int len);
void free_pkt_buf(pkt_buf *buf);

// First-in first-out list of frames with its lock; bounded.
typedef struct pkt_queue pkt_queue;

pkt_queue *pkt_queue_create(int limit);
// Appends; waits while the queue is full. 0; -1 once the queue is closed
// (the frame is freed then).
int pkt_queue_push(pkt_buf *buf, pkt_queue *queue);
// Appends a chain of frames linked through `next` with one hand-off: waits
// until the whole chain fits within the limit (or the queue is empty), then
// takes it. 0; -1 once the queue is closed (the chain is freed then).
int pkt_queue_push_chain(pkt_buf *first, pkt_queue *queue);
// Appends only when the queue has room, never waiting: for the consumer
// itself, which must never wait for room that only it can make. 0; -1 when
// the queue is full or closed (the frame is freed then).
int pkt_queue_push_if_room(pkt_buf *buf, pkt_queue *queue);
// Waits while the queue is empty; the first frame, or null once closed.
pkt_buf *pkt_queue_pop(pkt_queue *queue);
// Waits for the first frame, then takes the frames behind it as long as
// their total stays within max_bytes; a chain through `next`, or null once
// closed.
pkt_buf *pkt_queue_pop_batch(pkt_queue *queue, int max_bytes);
// For a producer that can do the consumer's work itself: 1 when nothing is
// queued, no wake-up waits for the consumer, and it is not at work on frames
// it took (it waits, or has not come for frames yet); the consumer then takes nothing until
// pkt_queue_release. 0 otherwise: hand the frames over as usual.
int pkt_queue_claim_idle(pkt_queue *queue);
// Ends a claim; frames pushed meanwhile go to the consumer now.
void pkt_queue_release(pkt_queue *queue);
// Waits until every frame pushed so far has been dealt with: the queue is
// empty and its consumer has come back for more (or has not begun). 1 then,
// or once the queue is closed; 0 when timeout_ms passed first.
int pkt_queue_wait_idle(pkt_queue *queue, int timeout_ms);
// The most frames the queue has held at once.
int pkt_queue_peak(pkt_queue *queue);
// Wakes every waiter; pushes and pops fail from now on.
void pkt_queue_close(pkt_queue *queue);
// Frees every queued frame and the queue.
void pkt_queue_destroy(pkt_queue *queue);

#ifdef __cplusplus
}

namespace hvc::tunnel {

// pkt_queue_pop_batch that also returns, with null and woken set, once
// wake_consumer was called since its last return and no claim is held: the
// consumer has work besides the frames (the TLS writer, bytes the reader
// left to send; the pseudo-terminal writer, the rest of a frame the TLS
// reader began on the line). It counts as at work until it comes back.
pkt_buf *pop_batch_or_wake(pkt_queue *queue, int max_bytes, bool &woken);
void wake_consumer(pkt_queue *queue);
// For a claim's holder: frames it took on but could not finish go back in
// front of what was queued meanwhile, without waiting (the queue was empty
// when it claimed it, so they fit). Freed once the queue is closed.
void push_front(pkt_buf *first, pkt_queue *queue);
// pkt_queue_push_chain that gives up after timeout_ms: 1 then, and the chain
// is still the caller's.
int push_chain_for(pkt_buf *first, pkt_queue *queue, int timeout_ms);

// A frame buffer with room for capacity bytes, its length 0.
pkt_buf *alloc_pkt_buf(size_t capacity);
void free_chain(pkt_buf *chain);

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
    static constexpr size_t full_bytes = 16384;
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

} // namespace hvc::tunnel
#endif
