// The floor under the tunnel's data path: what moving the tunnel's bytes
// costs with the same kinds of ends and the same work, and nothing else.
//
// The ends are a pseudo-terminal pair (pppd's line; raw, as pppd sets it)
// and a TLS connection over loopback TCP with the cipher suite the tunnel
// negotiated and the tunnel socket's options. Between them one thread
// relays in the simplest way that does the tunnel's work: up, it reads what
// the pseudo-terminal has, cuts HDLC frames, makes tunnel frames (version 1:
// decodes them) and writes them as TLS records of up to 16 KB; down, it
// reads records, takes the frames out (version 1: HDLC-encodes the packets)
// and writes them to the pseudo-terminal with one call. Helper threads play
// pppd and the gateway as fast as they can; only the relay thread is
// measured, from inside the kernel's accounting of that thread.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct floor_figures {
    double seconds = 0;       // the relay's wall time
    double cpu = 0;           // its CPU seconds, user and system
    double user = 0;          // its user CPU seconds
    unsigned long long bytes = 0; // tunnel frame bytes moved, headers included
    long long calls = 0;      // read and write calls (the kernel's count)
    long long sleeps = 0;     // voluntary context switches
    std::string error;        // set when the floor could not be measured

    double gb() const { return static_cast<double>(bytes) / 1e9; }
    double mbit() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0; }
};

struct floor_setup {
    int version = 1;          // tunnel frame version, 0 or 1
    bool up = true;           // pppd to gateway; false: gateway to pppd
    std::string suite;        // TLS cipher suite name; empty: OpenSSL's default
    double seconds = 5;
    // The data's pace in Mbit/s of tunnel frames; 0: as fast as it goes.
    // The tunnel's CPU per GB is set beside the floor's at the same pace,
    // since fewer bytes per wake-up cost more per byte.
    double mbit = 0;
    std::size_t packet = 1400; // PPP packet size, protocol field included
    std::string cert_dir;     // holds server.pem and server.key for the gateway end
};

floor_figures measure_floor(const floor_setup &setup);

} // namespace bench
