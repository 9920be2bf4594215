// testbed_ppp: a small PPP implementation for the test bed (RFC 1661 LCP,
// RFC 1332 IPCP, RFC 1877 name servers, RFC 1662 async HDLC), written apart
// from the engine's framing code so that the two cannot share a mistake.
//
// For the test gateway: ppp::ServerLink terminates the PPP link that arrives
// over the tunnel and routes its IPv4 traffic through a TUN device.
//
//   ppp::ServerConfig cfg;
//   cfg.framing  = version == 0 ? ppp::Framing::hdlc : ppp::Framing::packets;
//   cfg.tun_name = "gw0";                                  // made in the calling thread's netns
//   cfg.local    = *ppp::parse_ipv4("10.200.0.1");         // the gateway's end of the link
//   cfg.client   = *ppp::parse_ipv4("10.200.0.2");         // assigned to the client by IPCP
//   cfg.dns1     = *ppp::parse_ipv4("10.200.0.53");        // optional; 0 refuses the option
//   ppp::ServerLink link(cfg, [&](std::span<const std::uint8_t> payload) {
//       write_tunnel_frame(payload);   // add the version-0 or version-1 header, send over TLS
//   });
//   link.start();                      // sends the first LCP Configure-Request
//   ... for every tunnel frame read from TLS: link.input(frame_payload);
//   link.close();                      // optional: LCP Terminate-Request
//   // ~ServerLink removes the TUN device.
//
// What goes in and out, per call, is one tunnel payload:
//   Framing::hdlc    (tunnel version 0): async-HDLC bytes, flags and escapes
//                    included. input() accepts any split of the byte stream;
//                    each output call carries exactly one complete frame
//                    7E FF 03 ... FCS 7E (LCP always escaped with the default
//                    map, other protocols with the map the client asked for).
//   Framing::packets (tunnel version 1): one bare PPP packet, starting with
//                    its two-byte protocol field; no flags, no escapes, no
//                    FCS. input() also accepts a packet that still starts
//                    with address and control (FF 03).
//
// Call start() before input(): until then the link drops what arrives. The
// Configure-Ack that answers the client's IPCP request repeats the client's
// options in the client's order (IP-Address first when it sends it first).
//
// Threads: every public call is safe from any thread. The output callback
// runs either on the thread that called input()/start()/close() or on the
// link's own service thread (which reads the TUN device and runs the
// protocol timers); calls are never concurrent. The callback must not call
// back into the ServerLink.
//
// The lower layers are usable on their own: hdlc.h (framing), endpoint.h
// (LCP/IPCP at packet level), tun.h (TUN device), line_link.h (an endpoint
// on a tty, as the pppd stand-in `hvc_pppd` uses it).
#pragma once

#include "endpoint.h"
#include "hdlc.h"
#include "tun.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

namespace ppp {

enum class Framing {
    hdlc,    // tunnel version 0
    packets, // tunnel version 1
};

struct ServerConfig {
    Framing framing = Framing::packets;
    // TUN device to create in the calling thread's network namespace, with
    // `local` as its address and `client` as its point-to-point peer.
    // Empty: no device; datagrams from the client go to `on_ip` and
    // send_ip() injects datagrams towards the client.
    std::string tun_name;
    Ipv4 local = 0;  // the gateway's own address on the link
    Ipv4 client = 0; // the address IPCP assigns to the client
    Ipv4 dns1 = 0;   // name servers handed out (RFC 1877); 0 refuses the option
    Ipv4 dns2 = 0;
    int mtu = 1500;
    std::chrono::milliseconds restart{3000}; // Configure/Terminate-Request retransmission
    std::chrono::milliseconds echo_interval{0}; // LCP echo to the client; 0: none
    int echo_failure = 0;                    // unanswered echoes that end the link; 0: never
    bool debug = false;                      // log every control packet
    // Acknowledge the client's IPCP request but never send our own: IPCP
    // completes in one direction only, LCP (echoes included) goes on.
    bool withhold_ipcp_request = false;
    std::function<void(std::string_view)> log;
    std::function<void(std::span<const std::uint8_t>)> on_ip; // only without a TUN device
};

class ServerLink {
public:
    using Output = std::function<void(std::span<const std::uint8_t> payload)>;

    struct Counters {
        std::uint64_t ip_from_client = 0; // datagrams received over the link
        std::uint64_t ip_to_client = 0;   // datagrams sent over the link
        std::uint64_t bad_frames = 0;     // HDLC frames dropped (bad FCS, aborted, oversized)
    };

    // Creates and configures the TUN device (when named). Throws
    // std::system_error when it cannot, std::invalid_argument when a TUN
    // device is asked for without both addresses.
    ServerLink(ServerConfig config, Output output);
    // Stops the service thread and removes the TUN device; sends nothing.
    ~ServerLink();
    ServerLink(const ServerLink &) = delete;
    ServerLink &operator=(const ServerLink &) = delete;

    // Begins negotiating (first Configure-Request) and starts the service thread.
    void start();
    // One tunnel payload from the client's side.
    void input(std::span<const std::uint8_t> payload);
    // LCP Terminate-Request; the link finishes on the ack or after the retries.
    void close();
    // Sends one IPv4 datagram to the client (for links without a TUN device);
    // false while IPCP is not opened.
    bool send_ip(std::span<const std::uint8_t> datagram);

    bool opened() const;
    bool finished() const;
    Finish finish_reason() const;
    Addresses addresses() const; // valid once opened
    Counters counters() const;
    const std::string &tun_name() const { return tun_name_; } // the name the kernel gave
    // Block until IPCP is opened / the link is finished, or the time is up.
    bool wait_opened(std::chrono::milliseconds timeout) const;
    bool wait_finished(std::chrono::milliseconds timeout) const;

private:
    void emit(std::uint16_t protocol, std::span<const std::uint8_t> info);
    void service();
    void wake();

    ServerConfig cfg_;
    Output output_;
    std::optional<TunDevice> tun_;
    // Declared after tun_: it goes first and writes what it holds.
    std::unique_ptr<TunOutbox> outbox_;
    std::string tun_name_;
    Deframer deframer_;
    Bytes frame_;
    Counters counters_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Endpoint ep_;
    hvc::unique_fd wake_fd_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace ppp
