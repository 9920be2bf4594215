// The test peer's HDLC deframer on arbitrary bytes, split at arbitrary
// points; every packet it lets through must survive encoding and deframing
// again unchanged.
#include "hdlc.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t chunk = data[0] % 17 + 1;
    std::span<const std::uint8_t> in(data + 1, size - 1);
    ppp::Deframer d(2048);
    std::vector<ppp::Bytes> packets;
    for (std::size_t i = 0; i < in.size(); i += chunk)
        d.feed(in.subspan(i, std::min(chunk, in.size() - i)),
               [&](std::span<const std::uint8_t> p) { packets.emplace_back(p.begin(), p.end()); });
    for (const auto &p : packets) {
        if (p.empty() || p.size() > 2048)
            std::abort();
        ppp::Bytes frame;
        ppp::hdlc_encode(p, data[0] & 1 ? ppp::accm_all : 0, frame);
        ppp::Deframer again;
        int n = 0;
        again.feed(frame, [&](std::span<const std::uint8_t> q) {
            ++n;
            if (!std::equal(q.begin(), q.end(), p.begin(), p.end()))
                std::abort();
        });
        if (n != 1)
            std::abort();
    }
    return 0;
}
