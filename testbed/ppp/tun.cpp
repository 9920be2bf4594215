/*
 * Creates and configures a Linux TUN device and carries datagrams through it, along with a queue
 * thread that writes to it. TunDevice opens /dev/net/tun non-blocking and binds a name with
 * TUNSETIFF; configure() then sets address, /32 netmask, peer, MTU and the up flags through ioctls
 * on a short-lived AF_INET socket. TunOutbox gathers pushed datagrams under one mutex, and its
 * thread swaps out the whole queue and writes it with the lock released.
 */
#include "tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ppp {

namespace {

[[noreturn]] void fail(const std::string &what)
{
    // Reads errno, so it must follow the failing call directly.
    throw std::system_error(errno, std::generic_category(), what);
}

ifreq make_ifreq(const std::string &name)
{
    ifreq ifr{};
    // With the zeroed ifreq this keeps the name NUL-terminated; the constructor rejects names that
    // would be cut.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    return ifr;
}

void set_addr(sockaddr &sa, Ipv4 a)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // htonl turns the host-order value into network order: 0x0AC80001 is stored as bytes 0A C8 00
    // 01.
    sin.sin_addr.s_addr = htonl(a);
    std::memcpy(&sa, &sin, sizeof sin);
}

} // namespace

// 65536 bytes hold the largest IPv4 datagram.
TunDevice::TunDevice(const std::string &name) : buf_(65536)
{
    if (name.empty() || name.size() >= IFNAMSIZ)
        throw std::system_error(EINVAL, std::generic_category(), "TUN device name '" + name + "'");
    // Non-blocking, so read_one() returns -1 instead of waiting when nothing is queued.
    fd_.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd_)
        fail("open /dev/net/tun");
    ifreq ifr = make_ifreq(name);
    // IFF_NO_PI gives bare IP packets with no packet-information header, which read_batch relies
    // on when it checks the version nibble of byte 0.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd_.get(), TUNSETIFF, &ifr) < 0)
        fail("TUNSETIFF " + name);
    // The kernel writes back the name it chose, with "%d" filled in.
    name_ = ifr.ifr_name;
}

void TunDevice::configure(Ipv4 local, Ipv4 peer, int mtu)
{
    hvc::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        fail("socket");
    ifreq ifr = make_ifreq(name_);
    set_addr(ifr.ifr_addr, local);
    if (::ioctl(s.get(), SIOCSIFADDR, &ifr) < 0)
        fail("SIOCSIFADDR " + name_);
    // A fresh ifreq each time, as the address, netmask and destination fields share one union.
    ifr = make_ifreq(name_);
    set_addr(ifr.ifr_netmask, 0xFFFFFFFF);
    if (::ioctl(s.get(), SIOCSIFNETMASK, &ifr) < 0)
        fail("SIOCSIFNETMASK " + name_);
    ifr = make_ifreq(name_);
    set_addr(ifr.ifr_dstaddr, peer);
    if (::ioctl(s.get(), SIOCSIFDSTADDR, &ifr) < 0)
        fail("SIOCSIFDSTADDR " + name_);
    ifr = make_ifreq(name_);
    ifr.ifr_mtu = mtu;
    if (::ioctl(s.get(), SIOCSIFMTU, &ifr) < 0)
        fail("SIOCSIFMTU " + name_);
    ifr = make_ifreq(name_);
    // Flags are read and OR-ed so the ones already set stay.
    if (::ioctl(s.get(), SIOCGIFFLAGS, &ifr) < 0)
        fail("SIOCGIFFLAGS " + name_);
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) < 0)
        fail("SIOCSIFFLAGS " + name_);
}

long TunDevice::read_one()
{
    for (;;) {
        // Each read yields one datagram; EINTR is retried, and EAGAIN on an empty device returns
        // -1.
        const ssize_t n = ::read(fd_.get(), buf_.data(), buf_.size());
        if (n >= 0)
            return n;
        if (errno != EINTR)
            return -1;
    }
}

bool TunDevice::write(std::span<const std::uint8_t> datagram)
{
    for (;;) {
        const ssize_t n = ::write(fd_.get(), datagram.data(), datagram.size());
        // A short write counts as refused.
        if (n >= 0)
            return static_cast<std::size_t>(n) == datagram.size();
        if (errno != EINTR)
            return false;
    }
}

TunOutbox::TunOutbox(TunDevice &tun, std::size_t limit) : tun_(tun), limit_(limit)
{
    thread_ = std::thread([this] { run(); });
}

TunOutbox::~TunOutbox()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so run() cannot miss it between its check and its wait.
        stop_ = true;
    }
    work_.notify_one();
    thread_.join();
}

void TunOutbox::push(std::span<const std::uint8_t> datagram)
{
    std::unique_lock lock(mutex_);
    // An empty queue accepts a datagram of any size, so an oversized one cannot wait forever: with
    // limit 1 MiB and 1,048,000 bytes queued, a 1500-byte push waits.
    while (!bytes_.empty() && bytes_.size() + datagram.size() > limit_) {
        // Tells run() that a pusher waits on room_.
        full_ = true;
        room_.wait(lock);
    }
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    lengths_.push_back(static_cast<std::uint32_t>(datagram.size()));
    // A writer that is busy comes back for this without being woken.
    if (idle_) {
        idle_ = false;
        work_.notify_one();
    }
}

void TunOutbox::run()
{
    Bytes bytes;
    std::vector<std::uint32_t> lengths;
    std::unique_lock lock(mutex_);
    for (;;) {
        // idle_ is true only while the writer waits, so push() notifies only then; the loop
        // absorbs spurious wakeups.
        while (lengths_.empty() && !stop_) {
            idle_ = true;
            work_.wait(lock);
        }
        // Returns only with stop_ set and the queue empty, so everything pushed before destruction
        // is written.
        if (lengths_.empty())
            return;
        // Swapping with the emptied locals takes the batch in constant time and gives their
        // capacity back to the queue.
        bytes.swap(bytes_);
        lengths.swap(lengths_);
        if (full_) {
            full_ = false;
            // Room is announced before the writes, so a pusher refills while this batch goes out.
            room_.notify_one();
        }
        lock.unlock();
        // A datagram the device refuses is lost, as one the wire drops.
        std::size_t at = 0;
        for (std::uint32_t len : lengths) {
            tun_.write(std::span<const std::uint8_t>(bytes.data() + at, len));
            at += len;
        }
        // clear() keeps capacity for the next swap.
        bytes.clear();
        lengths.clear();
        lock.lock();
    }
}

} // namespace ppp
