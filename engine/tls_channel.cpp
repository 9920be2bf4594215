// The tunnel's TLS connection between its reader and its writer.
//
// The one case the two threads must stay apart for: with the writer's record
// sent only in part, a key update request from the gateway (or a TLS 1.2
// renegotiation request) makes the library write its answer in the middle of
// that record, and the connection fails ("bad length"). So while a record is
// pending the reader takes nothing in; the writer finishes the record when
// the socket has room and wakes the reader. The reader waits without the
// lock, so the writer is never held up by it.
#include "tls_channel.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>

namespace hvc::tunnel {

namespace {

bool interrupted(int e)
{
    return e == EINTR || e == ERESTART;
}

bool wants_io(int e)
{
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// A call that did not end the connection: it waits for the socket, or a
// signal interrupted it.
bool goes_on(int e, int saved_errno)
{
    return e == SSL_ERROR_NONE || wants_io(e) || (e == SSL_ERROR_SYSCALL && interrupted(saved_errno));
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
        f.reason = "connection ended";
    }
    return f;
}

tls_channel::tls_channel(SSL *ssl, int fd, int stop_fd)
    : ssl_(ssl), fd_(fd), stop_fd_(stop_fd), reader_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      writer_kick_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

int tls_channel::read(void *buf, int count, bool may_wait, bool *more, tls_failure *failure)
{
    for (;;) {
        if (reader_next_ != reader_wait::none) {
            if (!may_wait)
                return would_block;
            const bool on_socket = reader_next_ != reader_wait::writer;
            const short events = reader_next_ == reader_wait::writable ? POLLOUT : POLLIN;
            if (!wait(on_socket ? fd_ : -1, events, reader_kick_))
                return stopped;
            reader_next_ = reader_wait::none;
        }
        int n, e, saved;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            if (write_pending_) {
                reader_deferred_ = true;
                reader_next_ = reader_wait::writer;
                continue;
            }
            reader_deferred_ = false;
            ERR_clear_error();
            n = SSL_read(ssl_, buf, count);
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            saved = errno;
            reader_waits_ = wants_io(e);
            // What the writer waited for may have been taken in here.
            if (writer_wants_read_) {
                writer_wants_read_ = false;
                kick(writer_kick_);
            }
            if (n > 0)
                *more = SSL_has_pending(ssl_) == 1;
            else if (!goes_on(e, saved))
                first = note_end();
        }
        if (n > 0)
            return n;
        if (wants_io(e)) {
            reader_next_ = e == SSL_ERROR_WANT_READ ? reader_wait::readable : reader_wait::writable;
            continue;
        }
        if (goes_on(e, saved))
            continue;
        *failure = describe_tls_failure(e, saved, first);
        return n;
    }
}

int tls_channel::write(const void *buf, int count, tls_failure *failure)
{
    for (;;) {
        int n, e, saved;
        bool first = false;
        {
            std::lock_guard lock(mutex_);
            ERR_clear_error();
            n = SSL_write(ssl_, buf, count);
            e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
            saved = errno;
            writer_wants_read_ = e == SSL_ERROR_WANT_READ;
            write_pending_ = e == SSL_ERROR_WANT_WRITE;
            // Gateway bytes this call took off the socket would never wake
            // the reader's poll; nor would the end of the pending record. A
            // reader that is not waiting finds them itself, without the two
            // calls a kick costs.
            bool wake = false;
            if (reader_deferred_ && !write_pending_) {
                reader_deferred_ = false;
                wake = true;
            }
            if (reader_waits_ && SSL_has_pending(ssl_)) {
                reader_waits_ = false;
                wake = true;
            }
            if (wake)
                kick(reader_kick_);
            if (n <= 0 && !goes_on(e, saved))
                first = note_end();
        }
        if (n > 0)
            return n;
        if (wants_io(e)) {
            if (!wait(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writer_kick_))
                return stopped;
            continue;
        }
        if (goes_on(e, saved))
            continue;
        *failure = describe_tls_failure(e, saved, first);
        return n;
    }
}

void tls_channel::kick(const hvc::unique_fd &fd)
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
}

bool tls_channel::wait(int fd, short events, const hvc::unique_fd &kick_fd)
{
    pollfd p[3] = {{fd, events, 0}, {kick_fd.get(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(p, 3, -1) < 0)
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
