// The service controller's frame reader: untrusted bytes from a connected
// service, split into frames, checked and parsed into tagged messages that
// are read the way the dispatcher reads them.
#include "common/gmsg.h"
#include "common/simple_server/gserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdint>

namespace {

// Installed as the server's got_packet callback, it reads the named fields the way the dispatcher
// does and discards their values; a nested "ServMsg" also gets an added field and is serialised,
// so the parser's output is modified and rebuilt, not only read.
int read_like_dispatcher(gserv_t *, gserv_sess_t *, gmsg_t *msg)
{
    (void)gmsg_get_int(msg, "ServID");
    (void)gmsg_get_str(msg, "FilePath");
    int len = 0;
    (void)gmsg_get_bin(msg, "ExtAuthRef", &len);
    if (gmsg_t *inner = gmsg_get_msg(msg, "ServMsg")) {
        gmsg_add_int(inner, "ServID", 1);
        int size = 0;
        if (unsigned char *buf = gmsg_gen_buffer(inner, &size))
            free(buf);
        // The nested message returned by gmsg_get_msg is released here once it has been used.
        gmsg_release(inner);
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 60000)
        return 0;
    // listen_pair only supplies the descriptor for a given-fd server, while conn is the session
    // itself: conn[0] goes to the server and the test writes the input into conn[1].
    int listen_pair[2], conn[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, listen_pair) != 0)
        return 0;
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, conn) != 0) {
        close(listen_pair[0]);
        close(listen_pair[1]);
        return 0;
    }
    gserv_conf_t conf{};
    conf.kind = GSERV_KIND_UNIX;
    conf.flags = GSERV_FLAG_GIVEN_FD;
    conf.fd = listen_pair[0];
    conf.got_packet = read_like_dispatcher;
    gserv_t *server = gserv_create(&conf);
    gserv_sess_t *sess = server ? gserv_add_session(server, conn[0]) : nullptr;
    if (sess != nullptr) {
        // The first byte picks the piece size, so frames split across reads.
        const size_t piece = data[0] == 0 || size == 0 ? 4096 : data[0] * 17u;
        // The first byte only chooses the piece size, so it is never sent.
        size_t at = size > 0 ? 1 : 0;
        // The loop ends once the server holds no session, for example after it drops one over a
        // bad frame.
        while (at < size && gserv_session_count(server) > 0) {
            const size_t n = std::min(piece, size - at);
            if (write(conn[1], data + at, n) != static_cast<ssize_t>(n))
                break;
            at += n;
            // A zero-timeout poll lets every byte now readable be handled before the next piece is
            // written.
            pollfd p{conn[0], POLLIN, 0};
            while (gserv_session_count(server) > 0 && poll(&p, 1, 0) > 0)
                gserv_handle_event(server, conn[0]);
        }
    } else if (server == nullptr) {
        // conn[0] is closed by the test only when no server was created.
        close(conn[0]);
    }
    gserv_destroy(server);
    close(conn[1]);
    close(listen_pair[0]);
    close(listen_pair[1]);
    return 0;
}
