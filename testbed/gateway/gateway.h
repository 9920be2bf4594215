// What every connection of one gateway run shares.
#pragma once

#include "options.h"
#include "portal.h"
#include "request_log.h"
#include "tls.h"

#include <atomic>

#include "engine/unique_fd.h"

namespace testgw {

struct Gateway {
    const Config &config;
    RequestLog &log;
    Portal &portal;
    SSL_CTX *tls;

    // True while the run's fault budget (--fault-count, 0 = unlimited) lasts.
    bool take_fault()
    {
        if (config.fault_count == 0)
            return true;
        return faults_taken.fetch_add(1) < config.fault_count;
    }
    std::atomic<unsigned> faults_taken{0};
};

// Serves one accepted connection until it ends: TLS, requests, and the
// tunnel when one is asked for.
void serve_connection(Gateway &gateway, hvc::unique_fd fd, int id);

// Runs the tunnel on a connection whose /remote/sslvpn-tunnel request head
// has been read (its trailing NUL not yet).
void run_tunnel(Gateway &gateway, TlsConn &conn, int id);

// Holds a connection open without answering until the peer goes away or
// the socket is shut down.
void stall(int fd);

} // namespace testgw
