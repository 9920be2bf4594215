/*
 * Builds the PPP terminator for one tunnel connection from the --ppp choice and wraps each kind
 * behind PppLink. The echo link hands version 1 payloads straight back; for version 0 it deframes
 * the client's HDLC stream and re-encodes each packet as one whole frame. The server link forwards
 * every client payload to ppp::ServerLink and only reads its state for the log. Any --ppp value
 * other than echo or pppd gets the server link.
 */
#include "ppp_link.h"

#include "options.h"
#include "ppp.h"

#include <exception>
#include <string_view>

namespace testgw {
namespace {

class EchoLink final : public PppLink {
public:
    // Only tunnel version 0 carries HDLC; every other version is treated as bare packets.
    EchoLink(int version, Send send) : hdlc_(version == 0), send_(std::move(send)) {}

    void from_client(std::span<const std::uint8_t> payload) override
    {
        if (!hdlc_) {
            send_(payload);
            return;
        }
        // The deframer keeps a partial frame between calls, so one call may send no frame or
        // several.
        deframer_.feed(payload, [this](std::span<const std::uint8_t> packet) {
            // frame_ is reused scratch, cleared so each frame sent holds just this packet.
            frame_.clear();
            ppp::hdlc_encode(packet, ppp::accm_all, frame_);
            send_(frame_);
        });
    }

    std::string summary() const override
    {
        // Bare packets have no framing to count, so version 1 adds nothing to the end-of-tunnel
        // line.
        if (!hdlc_)
            return {};
        return " hdlc-good=" + std::to_string(deframer_.good_frames()) +
               " hdlc-bad=" + std::to_string(deframer_.bad_frames());
    }

private:
    bool hdlc_;
    Send send_;
    ppp::Deframer deframer_;
    ppp::Bytes frame_;
};

class ServerLink final : public PppLink {
public:
    ServerLink(ppp::ServerConfig cfg, Send send) : link_(std::move(cfg), std::move(send)) {}

    void start() override { link_.start(); }
    void from_client(std::span<const std::uint8_t> payload) override { link_.input(payload); }

    std::string up_text() const override
    {
        if (!link_.opened())
            return {};
        ppp::Addresses a = link_.addresses();
        return "local=" + ppp::format_ipv4(a.local) + " client=" + ppp::format_ipv4(a.peer) +
               " tun=" + (link_.tun_name().empty() ? std::string("none") : link_.tun_name());
    }

    std::string summary() const override
    {
        ppp::ServerLink::Counters c = link_.counters();
        return " ip-from-client=" + std::to_string(c.ip_from_client) + " ip-to-client=" +
               std::to_string(c.ip_to_client) + " hdlc-bad=" + std::to_string(c.bad_frames) +
               " ppp-finish=" + ppp::finish_text(link_.finish_reason());
    }

private:
    ppp::ServerLink link_;
};

} // namespace

std::unique_ptr<PppLink> make_ppp_link(const Config &config, int conn_id, PppLink::Send to_client,
                                       std::function<void(std::string_view)> log, std::string &error,
                                       bool half_ipcp)
{
    if (config.ppp == "echo")
        return std::make_unique<EchoLink>(config.tunnel_version, std::move(to_client));
    if (config.ppp == "pppd")
        return make_pppd_link(config, conn_id, std::move(to_client), std::move(log), error);

    ppp::ServerConfig cfg;
    cfg.framing = config.tunnel_version == 0 ? ppp::Framing::hdlc : ppp::Framing::packets;
    if (config.tun != "none")
        cfg.tun_name = config.tun;
    cfg.local = *ppp::parse_ipv4(config.ppp_local);
    cfg.client = *ppp::parse_ipv4(config.ppp_client);
    // Only the first two DNS entries are used: with three given, the third is dropped.
    if (!config.ppp_dns.empty())
        cfg.dns1 = *ppp::parse_ipv4(config.ppp_dns[0]);
    if (config.ppp_dns.size() > 1)
        cfg.dns2 = *ppp::parse_ipv4(config.ppp_dns[1]);
    cfg.debug = config.log_frames;
    // half_ipcp reaches only this server link; the echo and pppd links never see it.
    cfg.withhold_ipcp_request = half_ipcp;
    // Each line is prefixed with the connection, so text "lcp up" on connection 7 logs as "ppp
    // conn=7 lcp up".
    cfg.log = [log = std::move(log), conn_id](std::string_view text) {
        log("ppp conn=" + std::to_string(conn_id) + " " + std::string(text));
    };
    // A throwing ServerLink constructor becomes a null return with its message in error, as the
    // header promises.
    try {
        return std::make_unique<ServerLink>(std::move(cfg), std::move(to_client));
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}

} // namespace testgw
