// hvc_tunnel_driver: one tunnel process for the namespace tests. It plays
// the part of the session process's fork: a session record with the given
// helper directory and gateway, the accepted certificate's fingerprint, and
// the message socket on the given descriptor; then run_tunnel. SIGINT and
// SIGTERM stop the tunnel the way the session process does: when run_tunnel
// does not come back in time (stuck in a name lookup, say), the process
// ends anyway.
//
//   hvc_tunnel_driver HOME HOST PORT VERSION EXCLUSIVE COOKIE FINGERPRINT MSG_FD [TUNNEL_TEXT]
//
// At the end it prints "result rc=R rx=N tx=N up=F" with run_tunnel's result
// and the statistics, and exits 0 when run_tunnel returned 0.
#include "records.h"
#include "tunnel.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

void on_stop(int)
{
    tunnel_stop();
    tunnel_stop_helpers();
    alarm(5);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 9 || argc > 10) {
        fprintf(stderr, "usage: %s HOME HOST PORT VERSION EXCLUSIVE COOKIE FINGERPRINT MSG_FD [TUNNEL_TEXT]\n",
                argv[0]);
        return 2;
    }
    auto *shared = static_cast<sslvpn_shared_state *>(
        mmap(nullptr, SSLVPN_SHARED_STATE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED)
        return 2;
    static sslvpn_session session;
    session.shared = shared;
    session.home = argv[1];
    session.gateway.host = argv[2];
    snprintf(session.gateway.addr, sizeof session.gateway.addr, "%s", argv[2]);
    session.gateway.port = atoi(argv[3]);
    session.gateway.family = 2;
    session.msg_sock = atoi(argv[8]);
    // Like the session process's socket: not for the helpers.
    fcntl(session.msg_sock, F_SETFD, FD_CLOEXEC);
    session.cmd_sock = -1;
    if (tunnel_set_gateway_fingerprint(argv[7]) != 0) {
        fprintf(stderr, "bad fingerprint\n");
        return 2;
    }

    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    int rc = run_tunnel(&session, argc > 9 ? argv[9] : "", argv[6], atoi(argv[4]), atoi(argv[5]));
    tunnel_stop_helpers();
    printf("result rc=%d rx=%llu tx=%llu up=%d\n", rc, static_cast<unsigned long long>(shared->bytes_received),
           static_cast<unsigned long long>(shared->bytes_sent), shared->link_up);
    fflush(stdout);
    munmap(shared, SSLVPN_SHARED_STATE_SIZE);
    return rc == 0 ? 0 : 3;
}
