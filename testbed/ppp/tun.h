// A TUN device (IFF_TUN | IFF_NO_PI) that carries the IPv4 side of a PPP link.
// The device lives in the network namespace of the thread that creates it
// and disappears when the object is destroyed.
#pragma once

#include "endpoint.h"
#include "engine/unique_fd.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ppp {

class TunDevice {
public:
    // Creates the device; a name with "%d" takes the first free number.
    // Throws std::system_error.
    explicit TunDevice(const std::string &name);

    // Point-to-point address, /32, MTU, and up (ioctl on an AF_INET socket
    // of the calling thread's namespace). Throws std::system_error.
    void configure(Ipv4 local, Ipv4 peer, int mtu);

    int fd() const { return fd_.get(); }
    const std::string &name() const { return name_; }

    // Reads waiting datagrams without blocking, at most `max`, and calls
    // fn(std::span<const uint8_t>) for each IPv4 one (others are dropped).
    // Returns how many were read; 0 when none was waiting.
    template <class F>
    std::size_t read_batch(F &&fn, std::size_t max = 64)
    {
        std::size_t n = 0;
        for (; n < max; ++n) {
            const long got = read_one();
            if (got < 0)
                break;
            if (got > 0 && (buf_[0] >> 4) == 4)
                fn(std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(got)));
        }
        return n;
    }

    // Hands one IPv4 datagram to the kernel; false when it was refused.
    bool write(std::span<const std::uint8_t> datagram);

private:
    long read_one(); // -1 when nothing is waiting

    hvc::unique_fd fd_;
    std::string name_;
    Bytes buf_;
};

// Datagrams queued for a TUN device and written in order by a thread of
// its own: each write runs the kernel's receive path for the datagram, TCP
// included, and the thread that deframes them would wait for it meanwhile.
// The queue holds up to `limit` bytes; a push beyond waits for room, so a
// slow device holds the line back as writing it inline would.
class TunOutbox {
public:
    explicit TunOutbox(TunDevice &tun, std::size_t limit = 1 << 20);
    // Writes what is queued, then ends the thread.
    ~TunOutbox();
    TunOutbox(const TunOutbox &) = delete;
    TunOutbox &operator=(const TunOutbox &) = delete;

    void push(std::span<const std::uint8_t> datagram);

private:
    void run();

    TunDevice &tun_;
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable room_;
    // Datagrams back to back, with their lengths beside them.
    Bytes bytes_;
    std::vector<std::uint32_t> lengths_;
    bool idle_ = false;
    bool full_ = false;
    bool stop_ = false;
    std::thread thread_;
};

} // namespace ppp
