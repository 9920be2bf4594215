// One end of a PPP link at packet level: LCP (RFC 1661) and IPCP (RFC 1332,
// with the name-server options of RFC 1877), in a client or a server role.
//
// The endpoint does no I/O. Feed it every received PPP packet with receive();
// it hands the packets it wants sent to Handlers::send, IPv4 datagrams from
// the peer to Handlers::ip, and reports IPCP opening and the end of the link.
// Time is the caller's: call on_timer() once next_timeout() has passed.
// Not thread-safe; one owner drives it.
#pragma once

#include "hdlc.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ppp {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t proto_ip = 0x0021;
inline constexpr std::uint16_t proto_ipcp = 0x8021;
inline constexpr std::uint16_t proto_lcp = 0xC021;

// IPv4 address as a host-order number (10.0.0.1 is 0x0A000001); 0 means none.
using Ipv4 = std::uint32_t;
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 a);

enum class Role { client, server };

struct EndpointConfig {
    Role role = Role::client;
    // Client: the address to ask for (0: let the server assign one).
    // Server: its own address on the link.
    Ipv4 local = 0;
    // Server: the address the client gets. Client: the server's address it
    // expects (0: whatever the server says).
    Ipv4 peer = 0;
    // Server: name servers handed out (0: the option is refused).
    Ipv4 dns1 = 0;
    Ipv4 dns2 = 0;
    // Client: ask for the primary and secondary name servers.
    bool request_dns = false;
    // Client: take the server's address even when `peer` names another.
    bool accept_remote = true;
    // MRU to ask the peer for; 1500 is the default and is not asked for.
    std::uint16_t mru = 1500;
    std::chrono::milliseconds restart{3000};
    int max_configure = 10;
    int max_terminate = 2;
    // Naks in a row before an option the peer insists on is rejected instead.
    int max_failure = 10;
    // LCP echo: 0 switches it off. After `echo_failure` unanswered requests
    // (0: never) the link is closed.
    std::chrono::milliseconds echo_interval{0};
    int echo_failure = 0;
    // Magic number; 0 draws a random one.
    std::uint32_t magic = 0;
};

struct Addresses {
    Ipv4 local = 0;
    Ipv4 peer = 0;
    Ipv4 dns1 = 0;
    Ipv4 dns2 = 0;
};

// Why the link ended.
enum class Finish {
    none,
    closed,             // close() was called
    peer_terminated,    // the peer sent Terminate-Request
    negotiation_failed, // configuration never converged or IPCP could not open
    echo_timeout,       // the peer stopped answering LCP echo
    lower_down,         // lower_down(): the line went away
};
const char *finish_text(Finish f);

class Endpoint {
public:
    struct Handlers {
        // A packet to transmit: protocol and the bytes after the protocol field.
        std::function<void(std::uint16_t protocol, std::span<const std::uint8_t> info)> send;
        // An IPv4 datagram from the peer (only while IPCP is opened).
        std::function<void(std::span<const std::uint8_t> datagram)> ip;
        std::function<void(const Addresses &)> up; // IPCP opened
        std::function<void()> down;                // IPCP left the opened state
        std::function<void(Finish)> finished;      // LCP is finished: the link is over
        std::function<void(std::string_view)> log; // optional
    };

    Endpoint(EndpointConfig config, Handlers handlers);
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    // The line is there: begin negotiating.
    void start();
    // One packet, starting with its protocol field (1 or 2 bytes).
    void receive(std::span<const std::uint8_t> packet);
    // Sends one IPv4 datagram; false (dropped) while IPCP is not opened.
    bool send_ip(std::span<const std::uint8_t> datagram);
    // Terminate-Request; the link finishes on the peer's ack or time-out.
    void close();
    // The line is gone: finish at once.
    void lower_down();

    std::optional<Clock::time_point> next_timeout() const;
    void on_timer(Clock::time_point now);

    bool opened() const;  // IPCP opened
    bool finished() const { return finish_ != Finish::none; }
    Finish finish_reason() const { return finish_; }
    const Addresses &addresses() const { return addresses_; }
    // Control-character map to frame a packet of this protocol with.
    std::uint32_t tx_accm(std::uint16_t protocol) const;
    // Largest packet the peer takes (its MRU).
    std::uint16_t peer_mru() const;
    std::uint64_t echo_replies() const { return echo_replies_; }

    bool debug = false; // log every control packet

private:
    class Fsm;
    class Lcp;
    class Ipcp;
    friend class Fsm;
    friend class Lcp;
    friend class Ipcp;

    void send(std::uint16_t protocol, std::span<const std::uint8_t> info);
    void log(std::string_view text) const;
    void set_reason(Finish why);
    void finish(Finish why);
    void lcp_up();
    void lcp_down();
    void ipcp_up(const Addresses &a);
    void ipcp_down();
    void ipcp_finished();
    void ipcp_protocol_rejected();
    void echo_answered();
    void echo_tick(Clock::time_point now);

    EndpointConfig cfg_;
    Handlers h_;
    std::unique_ptr<Lcp> lcp_;
    std::unique_ptr<Ipcp> ipcp_;
    Addresses addresses_;
    Finish finish_ = Finish::none;
    Finish pending_reason_ = Finish::none; // reason to report once LCP finishes
    std::optional<Clock::time_point> echo_due_;
    int echo_outstanding_ = 0;
    std::uint8_t echo_id_ = 0;
    std::uint64_t echo_replies_ = 0;
};

} // namespace ppp
