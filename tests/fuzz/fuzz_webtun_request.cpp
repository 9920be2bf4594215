// The tunnel request a web page writes into webtun: server, cookie, split
// list and exclusive-routing flag, separated here by NUL bytes. Whatever is
// accepted must be what the checks promise the VPN control daemon.
#include "MacOSX/vpn/sslvpn/Firefox_SslVpn/gateway_policy.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    std::string_view parts[3];
    for (auto &part : parts) {
        const size_t nul = rest.find('\0');
        part = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    const int32_t exclusive = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]) - 128;
    std::string why;
    const auto request = webtun::check_request(parts[0], parts[1], parts[2], exclusive, why);
    const std::string line = webtun::shown(parts[0]);
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            __builtin_trap();
    if (!request)
        return 0;
    if (request->port < 0 || request->port > 65535 || request->host.empty() || request->host.size() > 253 ||
        request->host != webtun::normal_host(request->host))
        __builtin_trap();
    for (unsigned char c : request->cookie)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\')
            __builtin_trap();
    for (unsigned char c : request->split_tunnel + request->host + request->routes_text())
        if (c < 0x20 || c >= 0x7f)
            __builtin_trap();
    if (request->routes.empty() != request->split_tunnel.empty())
        __builtin_trap();
    // What the question says of the routes: a share below 100% unless
    // every public address is covered, and a request without a split list
    // covers them all.
    const int share = request->public_share();
    if (share < 0 || share > 10000 || (share == 10000) != request->all_traffic() ||
        (request->routes.empty() && !request->all_traffic()))
        __builtin_trap();
    return 0;
}
