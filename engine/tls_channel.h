// The tunnel's TLS connection, shared by its reader and its writer thread.
//
// A TLS object must never be used by two threads at once. The socket is
// non-blocking: each TLS call runs under the channel's lock, and the wait
// for the socket happens outside it, so the writer is never held up by a
// reader that waits for the gateway. Every wait also watches the stop
// descriptor, so that the threads can be ended before the TLS object is
// freed under them.
#pragma once

#include "unique_fd.h"

#include <mutex>
#include <string>

typedef struct ssl_st SSL;

namespace hvc::tunnel {

// How a TLS call ended the connection, found by the thread that made it:
// the library keeps its error reasons per thread.
struct tls_failure {
    int error = 0;       // SSL_get_error's code
    int saved_errno = 0; // errno right after the call
    // This call ended the connection; else the other thread's call had
    // ended it already and said why.
    bool first = false;
    // The library's reason, or "connection ended" when there is none here.
    std::string reason;

    bool closed() const; // the gateway's close notice
};

// What a failed call says: its reason as the library queued it in this
// thread, else errno's text, else that the connection ended.
tls_failure describe_tls_failure(int error, int saved_errno, bool first);

class tls_channel {
public:
    static constexpr int stopped = -1000;
    static constexpr int would_block = -1001;

    tls_channel(SSL *ssl, int fd, int stop_fd);

    SSL *ssl() const { return ssl_; }
    bool usable() const { return reader_kick_ && writer_kick_; }

    // The reader's call. Bytes read (> 0), with *more set when the
    // connection holds bytes a read could take without waiting. Without
    // may_wait, would_block where the read would have to wait; the next
    // read that may wait then waits first in the direction the library
    // asked for. stopped once the tunnel is being stopped; else the failed
    // call's result (<= 0) with *failure filled.
    int read(void *buf, int count, bool may_wait, bool *more, tls_failure *failure);
    // The writer's call: count once all of it is written, stopped, or the
    // failed call's result with *failure filled. A record the library could
    // only partly send is retried with the same bytes and length, as it
    // requires.
    int write(const void *buf, int count, tls_failure *failure);

private:
    enum class reader_wait { none, readable, writable, writer };

    static void kick(const hvc::unique_fd &fd);
    // False once the tunnel is being stopped. fd -1 watches only the kick.
    bool wait(int fd, short events, const hvc::unique_fd &kick_fd);
    // Notes under the lock that a call ended the connection; true for the
    // first such call.
    bool note_end();

    std::mutex mutex_;
    SSL *ssl_;
    int fd_;
    int stop_fd_;
    hvc::unique_fd reader_kick_;
    hvc::unique_fd writer_kick_;
    // Under mutex_:
    bool writer_wants_read_ = false;
    bool reader_waits_ = false;
    // The writer's record went out only in part and must be finished first.
    bool write_pending_ = false;
    // The reader waits for that record to be finished.
    bool reader_deferred_ = false;
    bool ended_ = false;
    // The reader's own: what its next waiting read waits for first.
    reader_wait reader_next_ = reader_wait::none;
};

} // namespace hvc::tunnel
