// Descriptors a peer passed, closed on a thread of their own: the last
// close of one can hold the closing thread for as long as the sender likes
// (a connection lingering over unsent bytes, a socket still holding such
// a one, however deeply, a file whose flush never ends), and a loop that
// serves other users must never be the one held. Header-only, for the
// services and the notification layer alike.
#pragma once

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace hvc {

class passed_closer {
public:
    // At most `capacity` descriptors wait for the thread before a giver is
    // told to stop taking more.
    explicit passed_closer(size_t capacity) : state_(std::make_shared<state>()), owner_(getpid())
    {
        state_->capacity = capacity;
        // Readable from the start: nothing waits yet.
        state_->room = eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK);
        if (state_->room < 0)
            return;
        try {
            // Detached: whoever drops the closer never waits for a close.
            std::thread([s = state_] { run(*s); }).detach();
            started_ = true;
        } catch (...) {
        }
    }
    // The thread closes what is left, then ends.
    ~passed_closer()
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        state_->done = true;
        state_->wake.notify_one();
    }
    passed_closer(const passed_closer &) = delete;
    passed_closer &operator=(const passed_closer &) = delete;

    // The one closer of the process, started at its first use; what waits
    // stays well below the descriptors a process may usually hold.
    static passed_closer &shared()
    {
        static passed_closer closer(256);
        return closer;
    }

    bool ok() const { return started_; }

    // Takes `fd` over, whatever it returns: it is closed by the thread,
    // never by the caller. False when more than the capacity wait (the
    // thread is held): whoever passed them is then to be cut off, so that
    // it cannot keep passing more. Never waits for a close.
    bool give(int fd)
    {
        if (fd < 0)
            return true;
        // A child forked from the process has no such thread; it is not
        // the loop the thread keeps free.
        if (!started_ || getpid() != owner_) {
            close_now(fd);
            return started_;
        }
        const std::lock_guard<std::mutex> hold(state_->lock);
        if (state_->fds.empty()) {
            uint64_t drained;
            (void)!read(state_->room, &drained, sizeof drained);
        }
        state_->fds.push_back(fd);
        state_->wake.notify_one();
        return state_->fds.size() <= state_->capacity;
    }

    // How many more fit before the capacity.
    size_t room() const
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        return state_->fds.size() < state_->capacity ? state_->capacity - state_->fds.size() : 0;
    }

    // Readable while nothing waits for the thread: a loop that stopped
    // reading what may pass descriptors waits on this, never on a readable
    // descriptor it leaves unread. -1 without the thread.
    int room_fd() const { return started_ ? state_->room : -1; }

    // Whether fewer than `room` more fit before the capacity.
    bool full(size_t room = 1) const
    {
        const std::lock_guard<std::mutex> hold(state_->lock);
        return state_->fds.size() + room > state_->capacity;
    }

private:
    struct state {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<int> fds;
        size_t capacity = 0;
        bool done = false;
        int room = -1; // an eventfd, readable while `fds` is empty
        state() = default;
        state(const state &) = delete;
        state &operator=(const state &) = delete;
        ~state()
        {
            if (room >= 0)
                close(room);
        }
    };

    // A connection that would linger over unsent bytes is reset instead:
    // the thread is then held only by what a passed socket holds inside.
    static void close_now(int fd)
    {
        const struct linger now = {1, 0};
        // Fails, harmlessly, on what is not a socket.
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(fd);
    }

    static void run(state &s)
    {
        std::unique_lock<std::mutex> hold(s.lock);
        for (;;) {
            s.wake.wait(hold, [&] { return s.done || !s.fds.empty(); });
            if (s.fds.empty())
                return;
            const int fd = s.fds.front();
            s.fds.pop_front();
            if (s.fds.empty()) {
                const uint64_t one = 1;
                (void)!write(s.room, &one, sizeof one);
            }
            hold.unlock();
            close_now(fd);
            hold.lock();
        }
    }

    std::shared_ptr<state> state_;
    pid_t owner_;
    bool started_ = false;
};

} // namespace hvc
