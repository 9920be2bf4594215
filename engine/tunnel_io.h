// The tunnel's I/O: four threads move PPP between pppd's pseudo-terminal and
// the TLS connection through two bounded packet queues (pkt_queue.h), in the
// frames of tunnel_frames.h.
#pragma once

#include "pkt_queue.h"
#include "records.h"
#include "tunnel_frames.h"

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Runs the tunnel until one of its threads ends (or io_loop_stop is
// called), then stops the others and returns.
void io_loop(tunnel_ctx *ctx);
// Ends a running io_loop, or the next one before it starts. Safe in a
// signal handler and from any thread, also while an io_loop ends.
void io_loop_stop(void);
// 1 once io_loop_stop was called and no io_loop has taken it yet.
int io_loop_stop_requested(void);
// The running network set-up helper (command 1), 0 when none. Safe in a
// signal handler.
pid_t io_setup_network_pid(void);

// 1 when an interface whose name holds "ppp" is up, else 0. Any process's
// interface counts: the tunnel's own is known only by the report below.
int ppp_interface_up(void);
// The network set-up's report that this tunnel's own interface (by index)
// is up: the tunnel runs from here on. The first report of an io_loop
// counts. Thread-safe.
void io_interface_reported(int ifindex);
// 1 once the running io_loop has had that report, else 0.
int io_interface_up(void);
// A tunnel's end is told with one down code, whoever sees it: every sender
// of a down code in this process goes through here. The first cause seen
// takes the code at that moment, though it may tell it later (io_loop tells
// the gateway's end at its clean-up). 1 for the first caller since
// io_down_code_reset, which must send the code (with what it says before
// it); else 0 and nothing is sent. Thread-safe.
int io_claim_down(void);
// Sends code on msg_sock when io_claim_down gives this call the code: 1
// when sent, else 0.
int io_send_down(int msg_sock, int code);
// A new tunnel, whose down code is still to be told: before anything of it
// may send one.
void io_down_code_reset(void);

// What one read of the tunnel connection gives, at most count bytes (> 0);
// -1 as for ssl_read_full.
int ssl_read_some(tunnel_ctx *ctx, void *buf, int count);
// Exactly count bytes from the tunnel connection. -1 when reading must stop;
// a failed read also sends down code 6 to the client.
int ssl_read_full(tunnel_ctx *ctx, void *buf, int count);
// Reads one frame into buf (header included). The payload with its length,
// or null when reading must stop: a failed read, or a frame that breaks the
// layout (bad magic, a total below the header or above size), which ends
// the tunnel with down code 6 rather than reading on out of step.
unsigned char *ssl_read_frame(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len, int header_size);
unsigned char *ssl_read_frame_v0(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len);
unsigned char *ssl_read_frame_v1(tunnel_ctx *ctx, unsigned char *buf, int size, int *payload_len);

#ifdef __cplusplus
}

namespace hvc::tunnel {

// The most frames each queue held during the last io_loop.
struct queue_peaks {
    int outbound;
    int inbound;
};
queue_peaks last_queue_peaks();

} // namespace hvc::tunnel
#endif
