// Work on the suite's databases (alert.db, wf.db, fw.db): done on one thread
// of its own, never on the loop. Users may open those files (the windows
// read alert.db as the user) and so hold SQLite's locks; every statement
// then waits out the busy time, and on the loop that would hold every
// peer's requests. One thread also keeps each database's process-wide
// connection to a single user.
#include "hvcservctl/servctl_daemon.h"

#include "common/log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Work waiting for the thread; more is refused (an alert is dropped, a tool
// answered busy) rather than held without end. The bound is on what the
// queue holds, not how many: a scan that finds many threats reports them
// in a burst faster than they are stored, and each must still be stored.
constexpr size_t kQueueMax = 65536;
constexpr size_t kQueueBytesMax = size_t{16} << 20;
// The task, its closure and its place in the queue, beyond the bytes the
// caller counts.
constexpr size_t kTaskOverhead = 256;
constexpr std::chrono::seconds kStopDrain{5};

struct task {
    uint64_t id;
    std::function<int()> work;
    size_t bytes;
};

struct worker_state {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<task> queue;
    size_t queued_bytes = 0;
    std::vector<std::pair<uint64_t, int>> done;
    bool stopping = false;
    // Past it, a stop drops what is still queued: a user's lock on a
    // database may hold each piece of work for SQLite's busy wait, and a
    // full queue of those must not hold the daemon's stop for minutes.
    std::chrono::steady_clock::time_point stop_by = std::chrono::steady_clock::time_point::max();
    uint64_t dropped_at_stop = 0;
    std::thread thread;
    int event = -1;

    // A program that drives the dispatcher without the daemon's main (a
    // test, the fuzz target) ends without servctl_db_stop.
    ~worker_state()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            stopping = true;
            stop_by = std::min(stop_by, std::chrono::steady_clock::now() + kStopDrain);
        }
        wake.notify_all();
        if (thread.joinable())
            thread.join();
        if (event >= 0)
            close(event);
    }
};

worker_state &state()
{
    static worker_state s;
    return s;
}

// The loop's own record of who waits for each piece of work; only the loop
// thread reads or changes it.
struct asker {
    gserv_sess_t *sess; // null once the asker has left, or when none waits
    int32_t seq;
};
std::map<uint64_t, asker> &askers()
{
    static std::map<uint64_t, asker> waiting;
    return waiting;
}
uint64_t last_id = 0;
uint64_t refused = 0;

void run_worker()
{
    worker_state &s = state();
    for (;;) {
        task t;
        {
            std::unique_lock<std::mutex> g(s.lock);
            s.wake.wait(g, [&] { return s.stopping || !s.queue.empty(); });
            if (s.stopping && std::chrono::steady_clock::now() >= s.stop_by) {
                s.dropped_at_stop += s.queue.size();
                s.queue.clear();
                s.queued_bytes = 0;
            }
            if (s.queue.empty())
                return;
            t = std::move(s.queue.front());
            s.queue.pop_front();
            s.queued_bytes -= t.bytes;
        }
        const int rc = t.work();
        {
            std::lock_guard<std::mutex> g(s.lock);
            s.done.emplace_back(t.id, rc);
        }
        const uint64_t one = 1;
        (void)!write(s.event, &one, sizeof(one));
    }
}

bool start_worker()
{
    worker_state &s = state();
    if (s.thread.joinable())
        return true;
    if (s.event < 0)
        s.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.event < 0)
        return false;
    // Signals are the loop's: the thread takes none of them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    try {
        s.thread = std::thread(run_worker);
    } catch (...) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return s.thread.joinable();
}

} // namespace

bool servctl_db_work(gserv_t *server, gserv_sess_t *sess, uint32_t uid, const char *what,
                     std::function<int()> work, size_t bytes)
{
    worker_state &s = state();
    bool queued = false;
    const uint64_t id = ++last_id;
    const size_t cost = bytes < kQueueBytesMax ? bytes + kTaskOverhead : kQueueBytesMax + 1;
    if (start_worker()) {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.stopping && s.queue.size() < kQueueMax && cost <= kQueueBytesMax - s.queued_bytes) {
            s.queue.push_back({id, std::move(work), cost});
            s.queued_bytes += cost;
            queued = true;
        }
    }
    if (!queued) {
        // One line per power of two refused: a flood costs the log little.
        ++refused;
        if ((refused & (refused - 1)) == 0)
            PLOG(uid, HVCC_LOG_WARN, "%s not done: the database work queue is full; %llu refused so far", what,
                 static_cast<unsigned long long>(refused));
        send_ret_to_client(server, sess, SCTL_RET_BUSY);
        return false;
    }
    s.wake.notify_one();
    askers()[id] = {sess, servctl_reply_seq()};
    return true;
}

int servctl_db_fd()
{
    return state().event;
}

void servctl_db_check(gserv_t *server)
{
    worker_state &s = state();
    if (s.event < 0)
        return;
    uint64_t count = 0;
    (void)!read(s.event, &count, sizeof(count));
    std::vector<std::pair<uint64_t, int>> done;
    {
        std::lock_guard<std::mutex> g(s.lock);
        done.swap(s.done);
    }
    const int32_t outer = servctl_reply_seq();
    for (const auto &[id, rc] : done) {
        const auto it = askers().find(id);
        if (it == askers().end())
            continue;
        const asker a = it->second;
        askers().erase(it);
        if (a.sess == nullptr)
            continue;
        servctl_set_reply_seq(a.seq);
        send_ret_to_client(server, a.sess, rc);
    }
    servctl_set_reply_seq(outer);
}

void servctl_forget_db_session(gserv_sess_t *sess)
{
    for (auto &[id, a] : askers())
        if (a.sess == sess)
            a.sess = nullptr;
}

void servctl_db_stop()
{
    worker_state &s = state();
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.stopping = true;
        s.stop_by = std::chrono::steady_clock::now() + kStopDrain;
    }
    s.wake.notify_all();
    // What was queued is done first, within the bound: stored alerts are
    // not lost to an ordinary stop.
    if (s.thread.joinable())
        s.thread.join();
    if (s.dropped_at_stop > 0)
        PLOG(0, HVCC_LOG_WARN, "%llu pieces of database work dropped at stop",
             static_cast<unsigned long long>(s.dropped_at_stop));
}
