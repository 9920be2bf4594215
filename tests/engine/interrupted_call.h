// Runs a blocking call on a thread of its own while SIGUSR1, caught by a
// handler that does nothing and without SA_RESTART, keeps arriving there.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace hvc_test {

struct interrupted_result {
    long long value = 0;
    int error = 0;
    double seconds = 0;
};

// A signal every 50 ms, for 5 s at the most, until fn returns: repeated,
// since one that lands before fn begins to wait is lost.
template <class Fn>
interrupted_result run_interrupted(Fn fn)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, &old);

    interrupted_result r;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        const auto start = std::chrono::steady_clock::now();
        r.value = fn();
        r.error = errno;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        done = true;
    });
    for (int i = 0; i < 100 && !done; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!done)
            pthread_kill(worker.native_handle(), SIGUSR1);
    }
    worker.join();
    sigaction(SIGUSR1, &old, nullptr);
    return r;
}

} // namespace hvc_test
