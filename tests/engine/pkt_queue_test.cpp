// The packet queues between the tunnel's threads on their own: the limit,
// chains, batches, the close, and the claim by which a producer does the
// consumer's work.
#include "pkt_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

using bytes = std::string;

// ---------------------------------------------------------------------------
// Queues

pkt_buf *buf_of(const bytes &b)
{
    return new_pkt_buf(b.data(), static_cast<int>(b.size()));
}

bytes text_of(pkt_buf *p)
{
    bytes b(reinterpret_cast<char *>(p->data), static_cast<size_t>(p->len));
    free_pkt_buf(p);
    return b;
}

TEST(PktQueue, FullQueueHoldsTheProducerUntilThereIsRoom)
{
    pkt_queue *q = pkt_queue_create(2);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    auto third = std::async(std::launch::async, [q] { return pkt_queue_push(buf_of("c"), q); });
    EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "a");
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(third.get(), 0);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "b");
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "c");
    pkt_queue_destroy(q);
}

TEST(PktQueue, CloseWakesWaitersAndRefusesMore)
{
    pkt_queue *q = pkt_queue_create(1);
    auto pop = std::async(std::launch::async, [q] { return pkt_queue_pop(q); });
    EXPECT_EQ(pop.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(pop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(pop.get(), nullptr);
    EXPECT_EQ(pkt_queue_push(buf_of("x"), q), -1);
    EXPECT_EQ(pkt_queue_push_if_room(buf_of("x"), q), -1);
    pkt_queue_destroy(q);
}

TEST(PktQueue, ClosingReleasesAProducerWaitingForRoom)
{
    pkt_queue *q = pkt_queue_create(1);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    auto push = std::async(std::launch::async, [q] { return pkt_queue_push(buf_of("b"), q); });
    EXPECT_EQ(push.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(push.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(push.get(), -1);
    pkt_queue_destroy(q); // frees "a"
}

TEST(PktQueue, BatchStaysWithinItsSizeAndKeepsOrder)
{
    pkt_queue *q = pkt_queue_create(8);
    for (const char *s : {"aaaa", "bbbb", "cc", "dddddd"})
        ASSERT_EQ(pkt_queue_push(buf_of(s), q), 0);
    pkt_buf *chain = pkt_queue_pop_batch(q, 10);
    std::vector<bytes> got;
    while (chain) {
        pkt_buf *next = chain->next;
        got.push_back(text_of(chain));
        chain = next;
    }
    EXPECT_EQ(got, (std::vector<bytes>{"aaaa", "bbbb", "cc"}));
    // A frame larger than the batch still comes out, alone.
    chain = pkt_queue_pop_batch(q, 2);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->next, nullptr);
    EXPECT_EQ(text_of(chain), "dddddd");
    pkt_queue_destroy(q);
}

pkt_buf *chain_of(std::initializer_list<const char *> texts)
{
    pkt_buf *first = nullptr, **link = &first;
    for (const char *t : texts) {
        *link = buf_of(t);
        link = &(*link)->next;
    }
    return first;
}

std::vector<bytes> texts_of(pkt_buf *chain)
{
    std::vector<bytes> got;
    while (chain) {
        pkt_buf *next = chain->next;
        got.push_back(text_of(chain));
        chain = next;
    }
    return got;
}

// A chain is one hand-off: it goes in behind what is queued, whole and in
// order, and a consumer waiting on the empty queue gets all of it at once.
TEST(PktQueue, ChainGoesInWholeBehindWhatIsQueued)
{
    pkt_queue *q = pkt_queue_create(8);
    auto waiting = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b", "c"}), q), 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(waiting.get()), (std::vector<bytes>{"a", "b", "c"}));

    ASSERT_EQ(pkt_queue_push(buf_of("d"), q), 0);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"e", "f"}), q), 0);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"d", "e", "f"}));
    pkt_queue_destroy(q);
}

// The limit holds a chain back as it holds a frame; the chain's frames all
// count, and a closed queue frees the chain it refuses.
TEST(PktQueue, ChainWaitsForRoomAndCountsEveryFrame)
{
    pkt_queue *q = pkt_queue_create(2);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b"}), q), 0);
    auto more = std::async(std::launch::async, [q] { return pkt_queue_push_chain(chain_of({"c", "d"}), q); });
    EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a", "b"}));
    ASSERT_EQ(more.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(more.get(), 0);
    auto refused = std::async(std::launch::async, [q] { return pkt_queue_push_chain(chain_of({"e"}), q); });
    EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(refused.get(), -1);
    pkt_queue_destroy(q); // frees "c" and "d"
}

// A chain goes in only when all of it fits, so the queue never holds more
// than its limit; only an empty queue takes a chain longer than the limit.
TEST(PktQueue, ChainWaitsUntilAllOfItFits)
{
    pkt_queue *q = pkt_queue_create(4);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b", "c"}), q), 0);
    auto more = std::async(std::launch::async, [q] { return pkt_queue_push_chain(chain_of({"d", "e"}), q); });
    EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout) << "the chain went past the limit";
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1)), (std::vector<bytes>{"a"}));
    ASSERT_EQ(more.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(more.get(), 0);
    EXPECT_EQ(pkt_queue_peak(q), 4);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"b", "c", "d", "e"}));
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"f", "g", "h", "i", "j", "k"}), q), 0);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"f", "g", "h", "i", "j", "k"}));
    pkt_queue_destroy(q);
}

// The consumer's own push (the repeated-packet copy) never waits and never
// takes the queue past its limit, however often it comes.
TEST(PktQueue, PushIfRoomNeverGoesPastTheLimit)
{
    pkt_queue *q = pkt_queue_create(2);
    ASSERT_EQ(pkt_queue_push_if_room(buf_of("a"), q), 0);
    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(pkt_queue_push_if_room(buf_of("c"), q), -1);
    EXPECT_EQ(pkt_queue_peak(q), 2);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a", "b"}));
    ASSERT_EQ(pkt_queue_push_if_room(buf_of("d"), q), 0);
    EXPECT_EQ(text_of(pkt_queue_pop(q)), "d");
    pkt_queue_destroy(q);
}

// Waiting until what was pushed has been dealt with: not while frames are
// queued, nor while the consumer works on frames it took or a producer
// holds a claim; at once when the consumer is back for more or the queue
// closes, and never longer than the time given.
TEST(PktQueue, WaitIdleEndsWhenTheConsumerIsBackForMore)
{
    pkt_queue *q = pkt_queue_create(8);
    EXPECT_EQ(pkt_queue_wait_idle(q, 0), 1) << "nothing was ever pushed";
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pkt_queue_wait_idle(q, 100), 0) << "a frame is queued";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

    pkt_buf *taken = pkt_queue_pop_batch(q, 1000);
    EXPECT_EQ(pkt_queue_wait_idle(q, 50), 0) << "the consumer works on what it took";
    auto idle = std::async(std::launch::async, [q] { return pkt_queue_wait_idle(q, 5000); });
    EXPECT_EQ(idle.wait_for(100ms), std::future_status::timeout);
    auto consumer = std::async(std::launch::async, [q, taken] {
        free_pkt_buf(taken);
        return pkt_queue_pop_batch(q, 1000);
    });
    ASSERT_EQ(idle.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(idle.get(), 1);

    ASSERT_EQ(pkt_queue_claim_idle(q), 1);
    EXPECT_EQ(pkt_queue_wait_idle(q, 50), 0) << "a producer does the consumer's work";
    pkt_queue_release(q);
    EXPECT_EQ(pkt_queue_wait_idle(q, 0), 1);

    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(consumer.get()), (std::vector<bytes>{"b"}));
    auto closing = std::async(std::launch::async, [q] { return pkt_queue_wait_idle(q, 5000); });
    EXPECT_EQ(closing.wait_for(100ms), std::future_status::timeout);
    pkt_queue_close(q);
    ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(closing.get(), 1);
    pkt_queue_destroy(q);
}

TEST(PktQueue, PeakCountsTheMostFramesHeldAtOnce)
{
    pkt_queue *q = pkt_queue_create(8);
    EXPECT_EQ(pkt_queue_peak(q), 0);
    ASSERT_EQ(pkt_queue_push_chain(chain_of({"a", "b", "c"}), q), 0);
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a", "b", "c"}));
    ASSERT_EQ(pkt_queue_push(buf_of("d"), q), 0);
    EXPECT_EQ(pkt_queue_peak(q), 3);
    pkt_queue_destroy(q);
}

// A producer may do the consumer's work only while nothing is queued and the
// consumer waits; meanwhile the consumer takes nothing, and what was pushed
// during the claim reaches it, in order, at the release.
TEST(PktQueue, ClaimOnlyAnIdleEmptyQueueAndHoldTheConsumerOff)
{
    pkt_queue *q = pkt_queue_create(8);
    ASSERT_EQ(pkt_queue_push(buf_of("a"), q), 0);
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "frames are waiting";

    // The consumer took "a" and is at work on it until it comes back.
    EXPECT_EQ(texts_of(pkt_queue_pop_batch(q, 1000)), (std::vector<bytes>{"a"}));
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "the consumer is busy";

    auto consumer = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1) << "empty, and the consumer waits";
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "one claim at a time";
    ASSERT_EQ(pkt_queue_push(buf_of("b"), q), 0);
    ASSERT_EQ(pkt_queue_push_if_room(buf_of("c"), q), 0);
    EXPECT_EQ(consumer.wait_for(200ms), std::future_status::timeout) << "the consumer took frames during a claim";
    pkt_queue_release(q);
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(consumer.get()), (std::vector<bytes>{"b", "c"}));

    // A claim held at the close leaves the consumer nothing to wait for.
    auto last = std::async(std::launch::async, [q] { return pkt_queue_pop_batch(q, 1000); });
    EXPECT_EQ(last.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1);
    pkt_queue_close(q);
    ASSERT_EQ(last.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(last.get(), nullptr);
    EXPECT_EQ(pkt_queue_claim_idle(q), 0) << "closed";
    pkt_queue_release(q);
    pkt_queue_destroy(q);
}

// What a claim's holder could not finish: the frames it gives back go before
// those queued meanwhile, and a wake-up for the rest of its work waits for
// the release and counts as work not yet dealt with.
TEST(PktQueue, ClaimHoldersLeftoversComeFirstAndItsWakeWaitsForTheRelease)
{
    pkt_queue *q = pkt_queue_create(8);
    bool woken = false;
    auto consumer = std::async(std::launch::async, [q, &woken] {
        return hvc::tunnel::pop_batch_or_wake(q, 1000, woken);
    });
    EXPECT_EQ(consumer.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1);
    ASSERT_EQ(pkt_queue_push_if_room(buf_of("copy"), q), 0);
    hvc::tunnel::push_front(chain_of({"b", "c"}), q);
    pkt_queue_release(q);
    ASSERT_EQ(consumer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(texts_of(consumer.get()), (std::vector<bytes>{"b", "c", "copy"}));
    EXPECT_FALSE(woken);

    auto again = std::async(std::launch::async, [q, &woken] {
        return hvc::tunnel::pop_batch_or_wake(q, 1000, woken);
    });
    EXPECT_EQ(again.wait_for(100ms), std::future_status::timeout);
    ASSERT_EQ(pkt_queue_claim_idle(q), 1);
    hvc::tunnel::wake_consumer(q);
    EXPECT_EQ(again.wait_for(200ms), std::future_status::timeout) << "woken during a claim";
    pkt_queue_release(q);
    EXPECT_EQ(pkt_queue_wait_idle(q, 0), 0) << "the wake-up's work is not done";
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(again.get(), nullptr);
    EXPECT_TRUE(woken);
    pkt_queue_close(q);
    pkt_queue_destroy(q);

    // A wake-up not yet taken is work the consumer has: no claim goes past
    // it, else a claim's holder adds to that work without end.
    pkt_queue *waiting = pkt_queue_create(8);
    hvc::tunnel::wake_consumer(waiting);
    EXPECT_EQ(pkt_queue_claim_idle(waiting), 0) << "claimed past a wake-up not yet taken";
    EXPECT_EQ(texts_of(hvc::tunnel::pop_batch_or_wake(waiting, 1000, woken)), std::vector<bytes>{});
    EXPECT_TRUE(woken);
    pkt_queue_destroy(waiting);
}

} // namespace
