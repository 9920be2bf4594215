// Both roles of the test peer's LCP/IPCP fed arbitrary packets, wired to
// each other so that the fuzzed packets land in the middle of real
// negotiations. Every control packet sent must be well formed.
#include "endpoint.h"

#include <cstdlib>
#include <deque>

namespace {

struct Side {
    std::deque<ppp::Bytes> out;
    std::unique_ptr<ppp::Endpoint> ep;

    explicit Side(ppp::EndpointConfig cfg)
    {
        ep = std::make_unique<ppp::Endpoint>(
            cfg, ppp::Endpoint::Handlers{
                     .send =
                         [this](std::uint16_t proto, std::span<const std::uint8_t> info) {
                             if (proto != ppp::proto_ip) {
                                 if (info.size() < 4 || static_cast<std::size_t>(info[2] << 8 | info[3]) != info.size())
                                     std::abort();
                             }
                             if (info.size() > 1500 || out.size() > 10000)
                                 std::abort();
                             ppp::Bytes p = {static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto)};
                             p.insert(p.end(), info.begin(), info.end());
                             out.push_back(std::move(p));
                         },
                     .ip = {},
                     .up = {},
                     .down = {},
                     .finished = {},
                     .log = {},
                 });
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ppp::EndpointConfig cc;
    cc.request_dns = true;
    cc.magic = 0x01020304;
    cc.echo_interval = std::chrono::milliseconds(1000);
    cc.echo_failure = 3;
    ppp::EndpointConfig sc;
    sc.role = ppp::Role::server;
    sc.local = 0x0A000001;
    sc.peer = 0x0A000002;
    sc.dns1 = 0x0A000035;
    sc.magic = 0x0A0B0C0D;
    Side client(cc), server(sc);
    client.ep->start();
    server.ep->start();

    // Input: records of [target][length][bytes]; target bit 0 picks the side,
    // bit 1 delivers what is queued first, bit 2 fires the timers.
    std::size_t i = 0;
    auto now = ppp::Clock::now();
    while (i + 2 <= size) {
        const std::uint8_t target = data[i];
        const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
        const std::span<const std::uint8_t> pkt(data + i + 2, len);
        i += 2 + len;
        Side &to = target & 1 ? server : client;
        Side &from = target & 1 ? client : server;
        if (target & 2) {
            for (int k = 0; k < 8 && !from.out.empty(); ++k) {
                const auto p = std::move(from.out.front());
                from.out.pop_front();
                to.ep->receive(p);
            }
        }
        to.ep->receive(pkt);
        if (target & 4) {
            now += std::chrono::seconds(5);
            to.ep->on_timer(now);
        }
        if (target & 8)
            to.ep->send_ip(pkt);
    }
    return 0;
}
