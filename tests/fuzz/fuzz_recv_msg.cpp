// Session units from an untrusted peer: any byte stream through a socket pair.

#include "message.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The first byte picks a small receive buffer now and then, so that
    // skipping is exercised without 16 KB inputs.
    if (size < 1 || size > 65536)
        return 0;
    const size_t bufsize = data[0] < 0x80 ? SSLVPN_MSG_BUFSIZE : data[0] - 0x80;
    ++data;
    --size;

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int sndbuf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof sndbuf);
    size_t off = 0;
    while (off < size) {
        const ssize_t n = write(sv[0], data + off, size - off);
        if (n <= 0)
            break;
        off += static_cast<size_t>(n);
    }
    close(sv[0]);

    std::vector<uint8_t> buf(bufsize ? bufsize : 1);
    for (;;) {
        const int n = recv_msg(sv[1], buf.data(), bufsize);
        if (n < 0)
            break;
        if (static_cast<size_t>(n) > bufsize)
            __builtin_trap();
    }
    close(sv[1]);
    return 0;
}
