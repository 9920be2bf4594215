/*
 * Runs one server-side PPP Endpoint for a tunnel. input() deframes or unwraps each tunnel payload
 * into ep_.receive(), and the endpoint's send handler comes back through emit(), which frames the
 * packet for the chosen tunnel version and passes it to the output callback. A service thread
 * polls an eventfd and the TUN descriptor, forwards TUN datagrams to the client and runs the
 * endpoint timers. ep_, counters_ and frame_ are touched only under mu_, and cv_ is notified from
 * the up and finished handlers so that wait_opened() and wait_finished() return.
 */
#include "ppp.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace ppp {

namespace {

// Copies addresses, name servers and timer settings into a server-role endpoint configuration;
// framing, TUN and debug settings stay in ServerConfig.
EndpointConfig endpoint_config(const ServerConfig &c)
{
    EndpointConfig e;
    e.role = Role::server;
    e.local = c.local;
    e.peer = c.client;
    e.dns1 = c.dns1;
    e.dns2 = c.dns2;
    e.restart = c.restart;
    e.echo_interval = c.echo_interval;
    e.echo_failure = c.echo_failure;
    return e;
}

} // namespace

ServerLink::ServerLink(ServerConfig config, Output output)
    : cfg_(std::move(config)), output_(std::move(output)),
      ep_(endpoint_config(cfg_),
          Endpoint::Handlers{
              .send = [this](std::uint16_t proto, std::span<const std::uint8_t> info) { emit(proto, info); },
              .ip =
                  [this](std::span<const std::uint8_t> d) {
                      // With a TUN device the datagram is queued for the outbox thread, and push()
                      // can block while the outbox is at its byte limit; without one it goes to
                      // on_ip, and with neither it is counted and dropped.
                      ++counters_.ip_from_client;
                      if (outbox_)
                          outbox_->push(d);
                      else if (cfg_.on_ip)
                          cfg_.on_ip(d);
                  },
              .up = [this](const Addresses &) { cv_.notify_all(); },
              .down = {},
              .finished = [this](Finish) { cv_.notify_all(); },
              .log =
                  [this](std::string_view t) {
                      if (cfg_.log)
                          cfg_.log(t);
                  },
          })
{
    ep_.debug = cfg_.debug;
    // A TUN device needs both ends because configure() sets them as its address and point-to-point
    // peer; throwing here leaves no thread running, since the service thread starts only in
    // start().
    if (!cfg_.tun_name.empty()) {
        if (!cfg_.local || !cfg_.client)
            throw std::invalid_argument("ServerLink: a TUN device needs the local and the client address");
        tun_.emplace(cfg_.tun_name);
        tun_->configure(cfg_.local, cfg_.client, cfg_.mtu);
        // Keeps the name the kernel returned, which differs from cfg_.tun_name when that contains
        // "%d".
        tun_name_ = tun_->name();
        outbox_ = std::make_unique<TunOutbox>(*tun_);
    }
    // Non-blocking, so neither wake() nor the drain in service() can block.
    wake_fd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_fd_)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

ServerLink::~ServerLink()
{
    // The thread is joined in the body, before members are destroyed, while tun_ and outbox_ still
    // exist.
    quit_ = true;
    wake();
    if (thread_.joinable())
        thread_.join();
}

void ServerLink::start()
{
    {
        std::lock_guard lock(mu_);
        // A joinable thread marks a started link, so a second start() sends no second
        // Configure-Request.
        if (thread_.joinable())
            return;
        ep_.start();
    }
    thread_ = std::thread([this] { service(); });
}

void ServerLink::input(std::span<const std::uint8_t> payload)
{
    std::lock_guard lock(mu_);
    // Deadlines taken before and after, so the service thread, which may sleep up to a second on
    // an older deadline, is woken only when this input brought one nearer: no timer before and a
    // restart timer 3 s ahead after means a wake.
    const auto before = ep_.next_timeout();
    if (cfg_.framing == Framing::hdlc) {
        deframer_.feed(payload, [this](std::span<const std::uint8_t> pkt) { ep_.receive(pkt); });
        counters_.bad_frames = deframer_.bad_frames();
    } else {
        // Strips an optional FF 03 prefix; a payload shorter than two bytes goes to the endpoint
        // as it is.
        if (payload.size() >= 2 && payload[0] == 0xFF && payload[1] == 0x03)
            payload = payload.subspan(2);
        ep_.receive(payload);
    }
    const auto after = ep_.next_timeout();
    if (after && (!before || *after < *before))
        wake();
}

void ServerLink::close()
{
    std::lock_guard lock(mu_);
    ep_.close();
    // Makes the service thread recompute its poll timeout from any timer close() just set.
    wake();
}

bool ServerLink::send_ip(std::span<const std::uint8_t> datagram)
{
    std::lock_guard lock(mu_);
    if (!ep_.send_ip(datagram))
        return false;
    ++counters_.ip_to_client;
    return true;
}

bool ServerLink::opened() const
{
    std::lock_guard lock(mu_);
    return ep_.opened();
}

bool ServerLink::finished() const
{
    std::lock_guard lock(mu_);
    return ep_.finished();
}

Finish ServerLink::finish_reason() const
{
    std::lock_guard lock(mu_);
    return ep_.finish_reason();
}

Addresses ServerLink::addresses() const
{
    std::lock_guard lock(mu_);
    return ep_.addresses();
}

ServerLink::Counters ServerLink::counters() const
{
    std::lock_guard lock(mu_);
    return counters_;
}

bool ServerLink::wait_opened(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mu_);
    // The predicate is checked under mu_ before waiting, so an up or finish that happened earlier
    // returns at once.
    return cv_.wait_for(lock, timeout, [this] { return ep_.opened(); });
}

bool ServerLink::wait_finished(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return ep_.finished(); });
}

void ServerLink::emit(std::uint16_t protocol, std::span<const std::uint8_t> info)
{
    constexpr std::uint8_t configure_request = 1;
    // Only IPCP code 1 is dropped, at the last step, so the endpoint runs as usual while the
    // client never sees our request.
    if (cfg_.withhold_ipcp_request && protocol == proto_ipcp && !info.empty() && info[0] == configure_request)
        return;
    // frame_ is reused, so the span given to output_ holds only until the next emit.
    frame_.clear();
    if (cfg_.framing == Framing::hdlc) {
        hdlc_encode(protocol, info, ep_.tx_accm(protocol), frame_);
    } else {
        frame_.reserve(2 + info.size());
        // Protocol high byte first: protocol 0x0021 with a 20-byte datagram gives 00 21 then the
        // 20 bytes, 22 in all.
        frame_.push_back(static_cast<std::uint8_t>(protocol >> 8));
        frame_.push_back(static_cast<std::uint8_t>(protocol));
        frame_.insert(frame_.end(), info.begin(), info.end());
    }
    if (output_)
        output_(frame_);
}

void ServerLink::wake()
{
    const std::uint64_t one = 1;
    // Adds one to the eventfd counter; several wakes before the thread reads merge into one
    // readable event.
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_.get(), &one, sizeof one);
}

void ServerLink::service()
{
    while (!quit_) {
        int timeout = 1000;
        {
            std::lock_guard lock(mu_);
            if (auto t = ep_.next_timeout()) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count();
                // duration_cast truncates, so 1 ms is added to avoid waking just before the
                // deadline: 250.6 ms ahead gives 250, then 251; a past deadline gives 0, a far one
                // 1000.
                timeout = static_cast<int>(std::clamp<long long>(ms + 1, 0, 1000));
            }
        }
        // fd -1 makes poll ignore the entry when there is no TUN device.
        pollfd fds[2] = {{wake_fd_.get(), POLLIN, 0}, {tun_ ? tun_->fd() : -1, POLLIN, 0}};
        // On EINTR both revents stay 0 from the initializer, so only the timers run.
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            std::uint64_t v;
            [[maybe_unused]] const ssize_t n = ::read(wake_fd_.get(), &v, sizeof v);
        }
        std::lock_guard lock(mu_);
        // At most 64 datagrams per pass; any left keep the descriptor readable for the next poll.
        if (tun_ && (fds[1].revents & POLLIN))
            tun_->read_batch([this](std::span<const std::uint8_t> d) {
                // Datagrams that arrive while IPCP is not opened are dropped uncounted.
                if (ep_.send_ip(d))
                    ++counters_.ip_to_client;
            });
        // Runs on every pass, woken or timed out; the endpoint decides which deadlines have
        // passed.
        ep_.on_timer(Clock::now());
    }
}

} // namespace ppp
