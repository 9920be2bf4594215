// Local message transport of the service controller: a server that the
// daemon drives from its own poll loop, and a client through which every
// suite service talks to it. Both carry tagged messages (common/gmsg.h) as
// frames on a Unix-domain stream socket; a frame is exactly the buffer form
// of one message, whose first header word is the frame's total length.
#pragma once

#include "common/dbuf/dbuf.h"
#include "common/gmsg.h"
#include "common/parray.h"

#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GSERV_KIND_UNIX 1
// gserv_conf_t.flags: the listening descriptor is the caller's (launchd's);
// the server neither binds nor closes it.
#define GSERV_FLAG_GIVEN_FD 1

#define GSERV_FRAME_MIN 20      // the header alone
#define GSERV_FRAME_MAX 20000   // larger frames are dropped by the server
#define GSERV_RECV_CHUNK 4096   // bytes read per readiness event
#define GSERV_SEND_TIMEOUT 2    // seconds (client connections)
#define GSERV_OUT_QUEUE_MAX (128 * 1024) // bytes a session may leave unread

typedef struct gserv gserv_t;
typedef struct gserv_sess gserv_sess_t;
typedef struct gserv_conn gserv_conn_t;

typedef int (*gserv_sess_cb)(gserv_t *server, gserv_sess_t *sess);
typedef int (*gserv_packet_cb)(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg);
typedef int (*gserv_frame_cb)(gserv_conn_t *conn, gmsg_t *msg, void *user_data);

typedef struct gserv_conf {
    int32_t kind;
    int32_t flags;
    int32_t fd;          // with GSERV_FLAG_GIVEN_FD
    char path[1024];
    uint16_t mode;       // applied to the socket file after binding
    gserv_sess_cb connected;
    gserv_sess_cb disconnected;
    gserv_packet_cb got_packet;
} gserv_conf_t;

struct gserv {
    int32_t fd;          // listening descriptor, -1 until set
    int32_t flags;
    parray_t *sessions;  // gserv_sess_t *
    gserv_sess_cb connected;
    gserv_sess_cb disconnected;
    gserv_packet_cb got_packet;
};

struct gserv_sess {
    int32_t fd;          // non-blocking
    dbuf_t *buf;         // received, not yet parsed
    void *data;          // the owner's record
    uint32_t skip;       // bytes still to drop of an oversized frame
    dbuf_t *out;         // sent frames the peer has not taken yet
    int32_t doomed;      // stopped reading: closed at its next event
    uint32_t peer_uid;   // the peer's user as the kernel names it; UINT32_MAX unknown
    int32_t may_pass;    // the kernel cannot refuse descriptors the peer passes
};

typedef struct gserv_conn_conf {
    char path[1024];
    void *user_data;
    gserv_frame_cb callback;
} gserv_conn_conf_t;

struct gserv_conn {
    int32_t fd;
    dbuf_t *buf;
    void *user_data;
    gserv_frame_cb callback;
};

// Server side.
gserv_t *gserv_create(const gserv_conf_t *conf);
int gserv_destroy(gserv_t *server);
int gserv_handle_event(gserv_t *server, int fd);
// Takes over a connected descriptor as a new session (accept does this);
// null when memory runs out (the descriptor is then closed).
gserv_sess_t *gserv_add_session(gserv_t *server, int fd);
int gserv_close_session(gserv_t *server, gserv_sess_t *sess);
void gserv_set_session_data(gserv_t *server, gserv_sess_t *sess, void *data);
void *gserv_get_session_data(gserv_t *server, gserv_sess_t *sess);
// Queues the frame behind what the session has not taken yet and sends
// what the socket takes now; never blocks. A peer whose unread output would
// pass GSERV_OUT_QUEUE_MAX is cut off: its socket is shut down and the
// session closes at its next event. 0, or -1 when the frame was not queued.
int gserv_send_msg(gserv_t *server, gserv_sess_t *sess, const gmsg_t *msg);
// Sends one message with ancillary data (a passed descriptor) after the
// queued output, at once or not at all: a session that cannot take it now
// is cut off as above. 0, or -1.
int gserv_sendmsg_now(gserv_t *server, gserv_sess_t *sess, const struct msghdr *mh);
// 1 when the session has output waiting for the socket (poll it for
// POLLOUT); gserv_handle_writable sends more of it.
int gserv_session_wants_write(const gserv_sess_t *sess);
int gserv_handle_writable(gserv_t *server, int fd);
// 0 while the session is not to be read: it may pass descriptors and their
// closer has no room for more. Leave it out of the poll set (its hang-up
// would wake the loop all the while) and wait on gserv_room_fd().
int gserv_session_wants_read(const gserv_sess_t *sess);
// Readable when the closer has room again; -1 while every session is read.
int gserv_room_fd(const gserv_t *server);
int gserv_session_count(const gserv_t *server);
gserv_sess_t *gserv_session_at(const gserv_t *server, int index);
int gserv_fill_read_set(const gserv_t *server, fd_set *set);

// Both sides: one send of the whole frame; 0 only when all of it went out.
int gserv_sendfd(int fd, const gmsg_t *msg);

// Client side.
gserv_conn_t *gserv_connect(const gserv_conn_conf_t *conf);
int gserv_disconnect(gserv_conn_t *conn);
// One frame at once; -1 for a frame over GSERV_FRAME_MAX, which the server
// would drop unanswered.
int gserv_send(gserv_conn_t *conn, const gmsg_t *msg);
gmsg_t *gserv_recv(gserv_conn_t *conn, int timeout);
int recv_timeout(int fd, void *buf, int size, int timeout);
int gserv_handle_recv(gserv_conn_t *conn);

#ifdef __cplusplus
}
#endif
