// The tunnel's TLS connection, shared by its reader and its writer thread.
//
// No TLS call waits on the socket: the TLS object reads from and writes to
// memory, the reader fills its read buffer from the socket and the writer
// empties its write buffer to it. One lock covers every call on the TLS
// object and both buffers; the socket calls and their waits happen outside
// it, so a record that the gateway does not take never keeps the reader from
// reading, nor the reader's wait the writer from writing. A gateway that
// leaves the reader's answers unread, far beyond what the writer's records
// ever reach, ends the connection. Every wait also watches the stop
// descriptor, so that the threads can be ended before the TLS object is
// freed under them.
#pragma once

#include "unique_fd.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace hvc::tunnel {

// How a TLS call ended the connection, found by the thread that made it:
// the library keeps its error reasons per thread, and errno is the one of
// the thread that made the socket call.
struct tls_failure {
    int error = 0;       // SSL_get_error's code
    int saved_errno = 0; // errno of the failed call
    // This call ended the connection; else the other thread's call had
    // ended it already and said why.
    bool first = false;
    // The library's reason, else errno's text, else that the gateway closed
    // the connection; "connection ended" when not first.
    std::string reason;

    bool closed() const; // the gateway's close notice
};

// What a failed call says: its reason as the library queued it in this
// thread, else errno's text, else that the gateway closed the connection.
tls_failure describe_tls_failure(int error, int saved_errno, bool first);

class tls_channel {
public:
    static constexpr int stopped = -1000;
    static constexpr int would_block = -1001;
    // The socket is not read while the read buffer holds this much.
    static constexpr size_t read_high = 64 * 1024;
    // The reader's call fails, ending the connection, once this much waits
    // to be sent: only answers the reader made (to key updates, to
    // handshakes) get there, for a gateway that asks for them and reads
    // nothing, and they would grow with what it sends. The writer leaves
    // itself one record and a direct send at most, far below.
    static constexpr size_t unsent_cap = 256 * 1024;

    // Puts the TLS object on memory buffers; the destructor gives it its
    // socket back, so that its owner can close it as before.
    tls_channel(SSL *ssl, int fd, int stop_fd);
    ~tls_channel();
    tls_channel(const tls_channel &) = delete;
    tls_channel &operator=(const tls_channel &) = delete;

    SSL *ssl() const { return ssl_; }
    bool usable() const { return rbio_ && wbio_ && reader_kick_ && writer_kick_; }
    // Called, besides the writer's own wake-up, when a call other than the
    // writer's left bytes to send or ended a handshake: the writer may be
    // waiting for frames rather than for the channel. Set before use.
    void on_writer_wanted(std::function<void()> wake) { writer_wanted_ = std::move(wake); }

    // The reader's call. Bytes read (> 0), with *more set when the
    // connection holds bytes a read could take without waiting. Without
    // may_wait, would_block where the read would have to wait. stopped
    // once the tunnel is being stopped; else the failed call's result
    // (<= 0) with *failure filled.
    int read(void *buf, int count, bool may_wait, bool *more, tls_failure *failure);
    // The writer's call: count once the record is made and sent (with
    // may_wait) or handed to the socket as far as it takes it now (without),
    // stopped, or the failed call's result with *failure filled. A record is
    // never made during a handshake: with may_wait the call waits for the
    // reader to finish it, without it returns would_block at once and
    // nothing of buf was taken.
    int write(const void *buf, int count, bool may_wait, tls_failure *failure);
    // Sends what the TLS object has made; 1 once all of it is sent (or, without
    // may_wait, as much as the socket takes now), stopped, or -1 with *failure
    // filled.
    int flush(bool may_wait, tls_failure *failure);
    // Bytes made but not yet sent.
    size_t unsent();
    // The connection no longer takes writes.
    bool write_failed();
    // At the end, with no other thread left: the close notice, sent with
    // whatever else is made until the deadline.
    void close_notify(std::chrono::steady_clock::time_point deadline);

private:
    static void kick(const hvc::unique_fd &fd);
    // False once the tunnel is being stopped. fd -1 watches only the kick.
    bool wait(int fd, short events, const hvc::unique_fd &kick_fd, int timeout_ms = -1);
    // Notes under the lock that a call ended the connection; true for the
    // first such call.
    bool note_end();
    // Under the lock, after a call by the reader: what the writer must know.
    bool writer_needed_locked();
    void wake_writer();
    // The reader's: more bytes in the read buffer, or its end marked. 1, or
    // would_block without may_wait, or stopped.
    int fill(bool may_wait);
    // The reader's, under the lock: what waits to be sent is beyond the cap.
    bool over_cap_locked();
    void mark_read_end_locked();

    std::mutex mutex_;
    SSL *ssl_;
    BIO *rbio_ = nullptr; // owned by ssl_
    BIO *wbio_ = nullptr; // owned by ssl_
    int fd_;
    int stop_fd_;
    hvc::unique_fd reader_kick_;
    hvc::unique_fd writer_kick_;
    std::function<void()> writer_wanted_;
    // Under mutex_:
    bool ended_ = false;
    bool read_end_ = false;      // the read buffer's end is marked
    int read_errno_ = 0;         // the socket read's error that marked it
    bool write_failed_ = false;  // the socket takes no more
    bool writer_in_init_ = false; // the writer waits for a handshake to end
    // The sender's (whoever holds send_mutex_): taken from the write buffer,
    // not yet sent; unsent_ mirrors its size under mutex_.
    std::mutex send_mutex_;
    std::string out_;
    size_t out_at_ = 0;
    size_t unsent_ = 0;
    // The reader's own.
    std::vector<char> in_;
};

} // namespace hvc::tunnel
