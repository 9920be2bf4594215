// The VPN control daemon's side of the socket as the library reads it: whole
// messages from a stream, tagged messages parsed from them, IPsec event
// records taken apart.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/gmsg.h"
#include "vpn/vpnctl/vpn_control_cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // A socket pair holds this much without a reader.
    if (size > 60000)
        return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    if (size > 0 && write(sv[1], data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    shutdown(sv[1], SHUT_WR);
    for (;;) {
        vpnctl_msg_hdr_t *msg = nullptr;
        if (ipseccon_recv(sv[0], &msg) != 0)
            break;
        if (msg->len < static_cast<int32_t>(sizeof *msg))
            __builtin_trap();
        if (msg->ctrl_type == VPNCTL_CTRL_GMSG) {
            gmsg_t *m = gmsg_parse_buffer(msg, msg->len);
            if (m) {
                gmsg_get_int(m, "errcode");
                gmsg_get_str(m, "msg");
                gmsg_release(m);
            }
        } else if (msg->msg_type == VPNCTL_IPSEC_EVENT && msg->len >= static_cast<int32_t>(sizeof(vpnctl_ipsec_event_t))) {
            int32_t event;
            std::memcpy(&event, reinterpret_cast<const char *>(msg) + 20, sizeof event);
            volatile unsigned char last = reinterpret_cast<const unsigned char *>(msg)[msg->len - 1];
            (void)last;
        }
        std::free(msg);
    }
    close(sv[0]);
    close(sv[1]);
    return 0;
}
