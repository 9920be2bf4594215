// The seam between the tunnel and whatever terminates PPP inside the gateway.
//
// Payloads cross it exactly as the tunnel frames carry them: for tunnel
// version 0 async-HDLC bytes (any split of the stream in, one whole frame
// per call out), for version 1 one bare PPP packet. The tunnel hands every
// payload from the client to `from_client`; the link answers through the
// `Send` it was made with, from any thread, never two calls at once. A link
// is made per tunnel connection and destroyed when the tunnel ends; once its
// destructor has returned it calls `Send` no more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace testgw {

struct Config;

class PppLink {
public:
    using Send = std::function<void(std::span<const std::uint8_t> payload)>;
    virtual ~PppLink() = default;

    // The tunnel is open: a link that speaks first does so now.
    virtual void start() {}
    virtual void from_client(std::span<const std::uint8_t> payload) = 0;
    // One line for the log once the link is up ("" while it is not).
    virtual std::string up_text() const { return {}; }
    // Counters for the log when the tunnel ends.
    virtual std::string summary() const { return {}; }
};

// The link chosen by --ppp: "echo" returns every packet as it came (after
// undoing and redoing the HDLC framing for version 0); "server" is the
// test bed's PPP server with its TUN device; "pppd" is a real pppd in the
// server role (make_pppd_link). Null with `error` set when it cannot be made.
// `half_ipcp`: the server link's side of the ipcp-half scenario.
std::unique_ptr<PppLink> make_ppp_link(const Config &config, int conn_id, PppLink::Send to_client,
                                       std::function<void(std::string_view)> log, std::string &error,
                                       bool half_ipcp = false);
std::unique_ptr<PppLink> make_pppd_link(const Config &config, int conn_id, PppLink::Send to_client,
                                        std::function<void(std::string_view)> log, std::string &error);

} // namespace testgw
