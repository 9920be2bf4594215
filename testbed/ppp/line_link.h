// A PPP endpoint on a serial-style byte stream (a pseudo-terminal, a socket)
// in async HDLC framing, with the IPv4 side on a TUN device that is made when
// IPCP opens and removed when it closes: what pppd does on a tty.
//
// run() is a poll loop over the line, the TUN device, a stop descriptor and
// the protocol timers. Line input is read in large chunks and deframed in
// memory; everything for the line is framed into one buffer and written in
// as few writes as the line takes; TUN reads are batched and pause while
// the line is backed up. Datagrams for the TUN device are written by a
// thread of their own (TunOutbox): each write runs the kernel's receive path
// for the datagram, TCP included, and the line would go unread meanwhile.
#pragma once

#include "endpoint.h"
#include "tun.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ppp {

struct LineConfig {
    EndpointConfig ppp;
    // TUN device made when IPCP opens ("%d" takes the first free number);
    // empty: no device, datagrams go to Hooks::ip.
    std::string ifname = "ppp%d";
    // Interface MTU; the peer's MRU lowers it.
    int mtu = 1500;
};

class LineLink {
public:
    struct Hooks {
        // IPCP opened, before the interface is made.
        std::function<void(const Addresses &)> up;
        // The interface is up with the negotiated addresses.
        std::function<void(const std::string &ifname)> interface_up;
        // IPCP closed; the interface is about to go.
        std::function<void()> down;
        // Datagrams from the peer when there is no TUN device.
        std::function<void(std::span<const std::uint8_t>)> ip;
        std::function<void(std::string_view)> log;
    };

    // The descriptors stay the caller's; the link reads and writes its own
    // non-blocking duplicates.
    LineLink(int in_fd, int out_fd, LineConfig config, Hooks hooks);

    // Runs until the link is over. When `stop_fd` (if >= 0) becomes readable
    // the link is terminated gracefully (Terminate-Request, then the ack or
    // the time-out); the caller drains stop_fd itself.
    Finish run(int stop_fd = -1);

    Endpoint &endpoint() { return ep_; }
    std::uint64_t bad_frames() const { return deframer_.bad_frames(); }
    // IPCP opened but the interface could not be made (the link was closed).
    bool interface_failed() const { return interface_failed_; }

private:
    void log(std::string_view text) const;
    void on_up(const Addresses &a);
    void on_down();
    bool read_line();
    bool flush_line();
    std::size_t pending() const { return tx_.size() - tx_off_; }

    LineConfig cfg_;
    Hooks hooks_;
    hvc::unique_fd in_;
    hvc::unique_fd out_;
    Deframer deframer_;
    Endpoint ep_;
    std::optional<TunDevice> tun_;
    // Declared after tun_: it goes first and writes what it holds.
    std::unique_ptr<TunOutbox> outbox_;
    Bytes rx_;
    Bytes tx_;
    std::size_t tx_off_ = 0;
    bool close_wanted_ = false;
    bool interface_failed_ = false;
};

// A non-blocking descriptor for the same file as `fd` that does not share
// `fd`'s file status flags where the file can be opened again (ttys).
hvc::unique_fd nonblocking_copy(int fd, int access_mode);

} // namespace ppp
