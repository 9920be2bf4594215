/*
 * Carries PPP over a pair of line descriptors: bytes read from the line pass through the Deframer
 * into the Endpoint, whose outgoing packets are HDLC-encoded into tx_ and written out by
 * flush_line. When the endpoint reports the link up, a TUN device is made with the agreed
 * addresses, and IP packets pass between it and the endpoint. run() drives everything from one
 * poll loop that also watches a stop descriptor and feeds the endpoint's timer. Hooks carry log
 * lines, addresses and interface events to the caller.
 */
#include "line_link.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace ppp {

namespace {

constexpr std::size_t read_chunk = 65536;
// Beyond this much unsent line data the TUN device is not read.
constexpr std::size_t tx_high_water = 256 * 1024;

// Milliseconds to wait in poll: one second when no timer is due, else the time to the deadline
// plus one, held to 0..1000. A deadline 250.4 ms away truncates to 250 and waits 251, so poll
// wakes after the deadline rather than just before it.
int poll_timeout(const Endpoint &ep)
{
    const auto t = ep.next_timeout();
    if (!t)
        return 1000;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
}

} // namespace

hvc::unique_fd nonblocking_copy(int fd, int access_mode)
{
    // Opening the tty again gives a file description of our own, so its
    // O_NONBLOCK does not leak to the other holders of the line.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    hvc::unique_fd f(::open(path.c_str(), access_mode | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (f)
        return f;
    // The fallback duplicate shares the file description, so the O_NONBLOCK set on it is seen by
    // every holder of the line.
    f.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!f)
        throw std::system_error(errno, std::generic_category(), "dup");
    const int fl = ::fcntl(f.get(), F_GETFL);
    if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK");
    return f;
}

// Outgoing frames only accumulate in tx_ here, encoded with the control-character map the endpoint
// gives for their protocol; nothing reaches the line until flush_line runs.
LineLink::LineLink(int in_fd, int out_fd, LineConfig config, Hooks hooks)
    : cfg_(std::move(config)), hooks_(std::move(hooks)), in_(nonblocking_copy(in_fd, O_RDONLY)),
      out_(nonblocking_copy(out_fd, O_WRONLY)),
      ep_(cfg_.ppp,
          Endpoint::Handlers{
              .send = [this](std::uint16_t proto,
                             std::span<const std::uint8_t> info) { hdlc_encode(proto, info, ep_.tx_accm(proto), tx_); },
              .ip =
                  [this](std::span<const std::uint8_t> d) {
                      // IP goes to the TUN device once it exists, else to the caller's ip hook.
                      if (outbox_)
                          outbox_->push(d);
                      else if (hooks_.ip)
                          hooks_.ip(d);
                  },
              .up = [this](const Addresses &a) { on_up(a); },
              .down = [this] { on_down(); },
              .finished = {},
              .log = [this](std::string_view t) { log(t); },
          }),
      rx_(read_chunk)
{
}

void LineLink::log(std::string_view text) const
{
    if (hooks_.log)
        hooks_.log(text);
}

void LineLink::on_up(const Addresses &a)
{
    log("local  IP address " + format_ipv4(a.local));
    log("remote IP address " + format_ipv4(a.peer));
    if (a.dns1)
        log("primary   DNS address " + format_ipv4(a.dns1));
    if (a.dns2)
        log("secondary DNS address " + format_ipv4(a.dns2));
    if (hooks_.up)
        hooks_.up(a);
    // With no interface name no TUN device is made, and received IP goes to the ip hook.
    if (cfg_.ifname.empty())
        return;
    try {
        tun_.emplace(cfg_.ifname);
        // The interface MTU is the smaller of the configured MTU and the peer's MRU: 1500 against
        // 1400 gives 1400.
        const int mtu = std::min<int>(cfg_.mtu, ep_.peer_mru());
        tun_->configure(a.local, a.peer, mtu);
        outbox_ = std::make_unique<TunOutbox>(*tun_);
        log("Using interface " + tun_->name());
        if (hooks_.interface_up)
            hooks_.interface_up(tun_->name());
    } catch (const std::system_error &e) {
        log(std::string("cannot make the interface: ") + e.what());
        outbox_.reset();
        tun_.reset();
        // A failed interface asks run() for an orderly close, and interface_failed() lets the
        // caller report it.
        interface_failed_ = true;
        close_wanted_ = true;
    }
}

void LineLink::on_down()
{
    if (hooks_.down)
        hooks_.down();
    if (tun_) {
        log("removing interface " + tun_->name());
        // The outbox refers to the TUN device, so it is dropped first.
        outbox_.reset();
        tun_.reset();
    }
}

bool LineLink::read_line()
{
    // At most 16 full reads per call, so a busy line cannot keep the loop from the TUN device, the
    // stop descriptor and the timer; a short read means the line is drained.
    for (int rounds = 0; rounds < 16; ++rounds) {
        const ssize_t n = ::read(in_.get(), rx_.data(), rx_.size());
        if (n > 0) {
            deframer_.feed(std::span<const std::uint8_t>(rx_.data(), static_cast<std::size_t>(n)),
                           [this](std::span<const std::uint8_t> pkt) { ep_.receive(pkt); });
            if (static_cast<std::size_t>(n) < rx_.size())
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return true;
        // End of file or a hard error; the caller treats false as the lower layer going down.
        log(n == 0 ? "line closed" : std::string("line read failed: ") + std::strerror(errno));
        return false;
    }
    return true;
}

bool LineLink::flush_line()
{
    while (pending() > 0) {
        const ssize_t n = ::write(out_.get(), tx_.data() + tx_off_, pending());
        if (n > 0) {
            tx_off_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        log(std::string("line write failed: ") + std::strerror(errno));
        return false;
    }
    // Sent bytes are dropped only when all of them or over half are gone: of 1000 queued, 600 sent
    // moves the other 400 to the front, while 300 sent just keeps the offset.
    if (tx_off_ == tx_.size()) {
        tx_.clear();
        tx_off_ = 0;
    } else if (tx_off_ > tx_.size() / 2) {
        tx_.erase(tx_.begin(), tx_.begin() + static_cast<std::ptrdiff_t>(tx_off_));
        tx_off_ = 0;
    }
    return true;
}

Finish LineLink::run(int stop_fd)
{
    ep_.start();
    bool stopping = false;
    while (!ep_.finished()) {
        // Frames queued by the last receive or timer go out before waiting again.
        if (!flush_line()) {
            ep_.lower_down();
            break;
        }
        // A close is started once; the loop goes on so its frames are flushed while the endpoint
        // finishes.
        if (close_wanted_ && !stopping) {
            stopping = true;
            ep_.close();
            continue;
        }
        // The stop descriptor is never read, so it leaves the poll set once stopping, or it would
        // wake poll at once on every round. TUN reads pause above tx_high_water so the line sets
        // the pace, and poll skips a descriptor of -1.
        pollfd fds[4] = {
            {in_.get(), POLLIN, 0},
            {out_.get(), static_cast<short>(pending() ? POLLOUT : 0), 0},
            {tun_ && pending() < tx_high_water ? tun_->fd() : -1, POLLIN, 0},
            {stopping ? -1 : stop_fd, POLLIN, 0},
        };
        const int r = ::poll(fds, 4, poll_timeout(ep_));
        if (r < 0 && errno != EINTR) {
            log(std::string("poll failed: ") + std::strerror(errno));
            ep_.lower_down();
            break;
        }
        if (r > 0) {
            if (fds[3].revents) {
                log("terminating the link");
                close_wanted_ = true;
            }
            if (fds[0].revents && !read_line()) {
                ep_.lower_down();
                break;
            }
            // POLLERR and POLLHUP are reported even when no events are asked for.
            if (fds[1].revents & (POLLERR | POLLHUP)) {
                log("line hung up");
                ep_.lower_down();
                break;
            }
            if (tun_ && (fds[2].revents & POLLIN))
                tun_->read_batch([this](std::span<const std::uint8_t> d) { ep_.send_ip(d); });
        }
        ep_.on_timer(Clock::now());
    }
    // A last best-effort flush; then the interface is removed and the down hook runs if the
    // endpoint finished without doing so.
    flush_line();
    if (tun_)
        on_down();
    return ep_.finish_reason();
}

} // namespace ppp
