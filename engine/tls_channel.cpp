// The tunnel's TLS connection between its reader and its writer.
//
// The TLS object works on two growing memory buffers. The reader takes the
// gateway's bytes off the socket into the read buffer, the writer sends what
// the write buffer holds. A record that the gateway does not take thus never
// stops the reader, and a key update's or renegotiation's answer made by the
// reader is sent by the writer, behind whatever it had begun. A gateway
// that leaves the answers unread, far beyond any record of the writer's,
// ends the connection: waiting for it to read would leave its end unseen.
//
// Only the reader drives a handshake: a write made while one is under way
// would read the gateway's handshake messages from the writer's side and
// break the connection, so the writer waits until the reader has finished
// it.
#include "tls_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>

namespace hvc::tunnel {

namespace {

bool wants_io(int e)
{
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

bool would_block_errno(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK;
}

int ms_until(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

} // namespace

bool tls_failure::closed() const
{
    return error == SSL_ERROR_ZERO_RETURN;
}

tls_failure describe_tls_failure(int error, int saved_errno, bool first)
{
    tls_failure f;
    f.error = error;
    f.saved_errno = saved_errno;
    f.first = first;
    if (!first) {
        f.reason = "connection ended";
    } else if (unsigned long code = ERR_peek_last_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        f.reason = text;
    } else if (saved_errno != 0) {
        char text[128];
        f.reason = strerror_r(saved_errno, text, sizeof text);
    } else {
        f.reason = "the gateway closed the connection";
    }
    return f;
}

tls_channel::tls_channel(SSL *ssl, int fd, int stop_fd)
    : ssl_(ssl), fd_(fd), stop_fd_(stop_fd), reader_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      writer_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), in_(read_high)
{
    if (!ssl_)
        return;
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) {
        BIO_free(rbio_);
        BIO_free(wbio_);
        rbio_ = wbio_ = nullptr;
        return;
    }
    // An empty read buffer asks for more until the socket's end is marked.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    // Read-ahead would let the library keep a renegotiation request for a
    // later call, which may be a write; a partial write would leave records
    // half made.
    SSL_set_read_ahead(ssl_, 0);
    // A record one caller could not make is made by another, from its own
    // buffer.
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_clear_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

tls_channel::~tls_channel()
{
    if (ssl_ && rbio_)
        SSL_set_fd(ssl_, fd_);
}

int tls_channel::read(void *buf, int count, bool may_wait, bool *more, tls_failure *failure)
{
    for (;;) {
        int n, e;
        bool wake;
        {
            std::lock_guard lock(mutex_);
            if (over_cap_locked()) {
                failure->error = SSL_ERROR_SSL;
                failure->saved_errno = 0;
                failure->first = note_end();
                failure->reason = failure->first ? "the gateway does not read: more than " +
                                                       std::to_string(unsent_cap) + " bytes wait to be sent"
                                                 : "connection ended";
                return -1;
            }
            ERR_clear_error();
            n = SSL_read(ssl_, buf, count);
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            if (n > 0) {
                *more = SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0;
            } else if (!wants_io(e)) {
                const bool first = note_end();
                // The socket's own error says more than the library's
                // "unexpected eof" that it caused.
                if (read_errno_ != 0) {
                    ERR_clear_error();
                    *failure = describe_tls_failure(e, read_errno_, first);
                } else {
                    *failure = describe_tls_failure(e, 0, first);
                }
            }
            wake = writer_needed_locked();
        }
        if (wake)
            wake_writer();
        if (n > 0)
            return n;
        if (e == SSL_ERROR_WANT_READ) {
            const int filled = fill(may_wait);
            if (filled != 1)
                return filled;
            continue;
        }
        if (e == SSL_ERROR_WANT_WRITE) // a growing buffer always takes more
            continue;
        return n;
    }
}

int tls_channel::fill(bool may_wait)
{
    for (;;) {
        size_t room;
        {
            std::lock_guard lock(mutex_);
            if (read_end_)
                return 1;
            room = read_high - std::min(read_high, static_cast<size_t>(BIO_ctrl_pending(rbio_)));
        }
        if (room == 0)
            return 1;
        const ssize_t r = ::recv(fd_, in_.data(), room, MSG_DONTWAIT);
        const int saved = errno;
        if (r > 0) {
            std::lock_guard lock(mutex_);
            BIO_write(rbio_, in_.data(), static_cast<int>(r));
            return 1;
        }
        if (r < 0 && saved == EINTR)
            continue;
        if (r < 0 && would_block_errno(saved)) {
            {
                // Once the socket takes no more, what has arrived is all
                // there will be.
                std::lock_guard lock(mutex_);
                if (write_failed_) {
                    mark_read_end_locked();
                    return 1;
                }
            }
            if (!may_wait)
                return would_block;
            if (!wait(fd_, POLLIN, reader_kick_))
                return stopped;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (r < 0)
            read_errno_ = saved;
        mark_read_end_locked();
        return 1;
    }
}

bool tls_channel::over_cap_locked()
{
    // Once the socket takes no more, nothing is sent and the answers made
    // to what is left to read are bounded by the socket: it is read to its
    // end.
    return !write_failed_ && unsent_ + static_cast<size_t>(BIO_ctrl_pending(wbio_)) > unsent_cap;
}

void tls_channel::mark_read_end_locked()
{
    // Read on to the last bytes, then the end.
    BIO_set_mem_eof_return(rbio_, 0);
    read_end_ = true;
}

int tls_channel::write(const void *buf, int count, bool may_wait, tls_failure *failure)
{
    for (;;) {
        int n = 0, e = SSL_ERROR_NONE;
        bool in_init, failed_before;
        {
            std::lock_guard lock(mutex_);
            failed_before = write_failed_;
            in_init = !failed_before && !ended_ && SSL_in_init(ssl_);
            // Only the caller that waits is woken when the handshake ends.
            if (may_wait)
                writer_in_init_ = in_init;
            if (!failed_before && !in_init) {
                ERR_clear_error();
                n = SSL_write(ssl_, buf, count);
                e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
                if (n <= 0 && !wants_io(e)) {
                    *failure = describe_tls_failure(e, 0, note_end());
                } else if (n <= 0 && ended_) {
                    // A handshake the reader can no longer finish.
                    *failure = describe_tls_failure(SSL_ERROR_SYSCALL, 0, false);
                    return -1;
                }
            }
        }
        if (failed_before) {
            *failure = describe_tls_failure(SSL_ERROR_SYSCALL, 0, false);
            return -1;
        }
        if (in_init || wants_io(e)) {
            // A caller that must not wait leaves the record to the writer:
            // the handshake may never end, and that caller has to go on to
            // see its own side's end.
            if (!may_wait)
                return would_block;
            // What the reader made for the handshake goes out meanwhile.
            const int sent = flush(true, failure);
            if (sent != 1)
                return sent;
            // The flush's wait may have taken the reader's wake-up.
            bool still;
            {
                std::lock_guard lock(mutex_);
                still = !ended_ && SSL_in_init(ssl_);
            }
            // Without a handshake under way the library's wish is odd:
            // asked again shortly, never in a loop that ignores the stop.
            if (!wait(-1, 0, writer_kick_, still ? -1 : 10))
                return stopped;
            continue;
        }
        if (n <= 0)
            return n;
        const int sent = flush(may_wait, failure);
        return sent == 1 ? n : sent;
    }
}

int tls_channel::flush(bool may_wait, tls_failure *failure)
{
    std::unique_lock send(send_mutex_, std::defer_lock);
    if (may_wait)
        send.lock();
    else if (!send.try_lock())
        return 1; // the thread that sends takes these bytes too
    for (;;) {
        if (out_at_ == out_.size()) {
            out_.clear();
            out_at_ = 0;
            std::lock_guard lock(mutex_);
            if (write_failed_) {
                *failure = describe_tls_failure(SSL_ERROR_SYSCALL, 0, false);
                return -1;
            }
            const size_t pending = BIO_ctrl_pending(wbio_);
            if (pending > 0) {
                out_.resize(pending);
                BIO_read(wbio_, out_.data(), static_cast<int>(pending));
            }
            unsent_ = out_.size();
            if (out_.empty())
                return 1;
        }
        const ssize_t r = ::send(fd_, out_.data() + out_at_, out_.size() - out_at_, MSG_NOSIGNAL | MSG_DONTWAIT);
        const int saved = errno;
        if (r > 0) {
            out_at_ += static_cast<size_t>(r);
            std::lock_guard lock(mutex_);
            unsent_ = out_.size() - out_at_;
            continue;
        }
        if (r < 0 && saved == EINTR)
            continue;
        if (r < 0 && would_block_errno(saved)) {
            if (!may_wait)
                return 1;
            if (!wait(fd_, POLLOUT, writer_kick_))
                return stopped;
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            write_failed_ = true;
            unsent_ = 0;
            ERR_clear_error();
            *failure = describe_tls_failure(SSL_ERROR_SYSCALL, r < 0 ? saved : EPIPE, note_end());
        }
        out_.clear();
        out_at_ = 0;
        // The reader marks the end once the socket has nothing more.
        kick(reader_kick_);
        return -1;
    }
}

size_t tls_channel::unsent()
{
    std::lock_guard lock(mutex_);
    return unsent_ + static_cast<size_t>(BIO_ctrl_pending(wbio_));
}

bool tls_channel::write_failed()
{
    std::lock_guard lock(mutex_);
    return write_failed_;
}

void tls_channel::close_notify(std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard lock(mutex_);
        if (write_failed_)
            return;
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }
    for (;;) {
        tls_failure f;
        if (flush(false, &f) != 1 || unsent() == 0)
            return;
        const int left = ms_until(deadline);
        pollfd p{fd_, POLLOUT, 0};
        if (left == 0 || ::poll(&p, 1, left) == 0)
            return;
    }
}

bool tls_channel::writer_needed_locked()
{
    if (BIO_ctrl_pending(wbio_) > 0)
        return true;
    // A handshake that has ended, or that nobody can finish any more: the
    // writer waiting for it goes on (and, at the end, drops its frames at
    // once rather than holding the end's drain for its whole bound).
    if (writer_in_init_ && (ended_ || !SSL_in_init(ssl_))) {
        writer_in_init_ = false;
        return true;
    }
    return false;
}

void tls_channel::wake_writer()
{
    kick(writer_kick_);
    if (writer_wanted_)
        writer_wanted_();
}

void tls_channel::kick(const hvc::unique_fd &fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
}

bool tls_channel::wait(int fd, short events, const hvc::unique_fd &kick_fd, int timeout_ms)
{
    pollfd p[3] = {{fd, events, 0}, {kick_fd.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 3, timeout_ms) < 0)
        return errno == EINTR;
    if (p[2].revents)
        return false;
    if (p[1].revents) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(kick_fd.get(), &count, sizeof count);
    }
    return true;
}

bool tls_channel::note_end()
{
    const bool first = !ended_;
    ended_ = true;
    return first;
}

} // namespace hvc::tunnel
