// The response reader. Every value taken from a head is bounded: the
// Content-Length is read as a decimal number (a leading 0 is not octal),
// chunk size lines are held to 511 bytes and their sizes to 31 bits, and
// nothing is written past the caller's limit. Bytes go straight into the
// caller's buffer; only chunk framing passes through a small pending string.
#include "http_response.h"

#include <ctype.h>
#include <errno.h>
#include <poll.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "coding.h"
#include "log.h"
#include "login_pages.h"

namespace {

using hvc::http::byte_source;

std::atomic<int> read_timeout{HTTPS_DEFAULT_READ_TIMEOUT};
thread_local bool last_timed_out = false;
thread_local bool last_too_large = false;

constexpr size_t max_size_line = 511;
// A chunk size beyond this is no size a gateway sends; it ends the body
// rather than have the reader wait for gigabytes.
constexpr uint64_t max_chunk_size = INT32_MAX;

// Notes whether any read of the response ran into its time limit.
class tracking_source final : public byte_source {
public:
    explicit tracking_source(byte_source &inner) : inner_(inner) {}
    int read_some(char *buf, int size) override
    {
        int n = inner_.read_some(buf, size);
        if (n == byte_source::timed_out)
            saw_timeout = true;
        return n;
    }
    bool saw_timeout = false;

private:
    byte_source &inner_;
};

// The Content-Length value: decimal digits after optional blanks; 0 when there are none.
uint64_t content_length(std::string_view value)
{
    value = value.substr(0, 31);
    size_t i = value.find_first_not_of(" \t");
    uint64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (n > (UINT64_MAX - 9) / 10)
            return UINT64_MAX;
        n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    return n;
}

// The chunk size of a size line: hexadecimal digits before any extension (";");
// other characters are skipped. nullopt for a line without digits or an absurd size.
std::optional<uint64_t> chunk_size(std::string_view line)
{
    line = line.substr(0, line.find(';'));
    uint64_t n = 0;
    bool any = false;
    for (char c : line) {
        if (!isxdigit(static_cast<unsigned char>(c)))
            continue;
        n = n * 16 + static_cast<uint64_t>(hex_digit_value(c));
        if (n > max_chunk_size)
            return std::nullopt;
        any = true;
    }
    if (!any)
        return std::nullopt;
    return n;
}

// A chunked body after the head; `pending` holds the bytes already read past the head.
// Data goes to buf[len..cap); a body that does not fit is cut and not read further.
void read_chunked(byte_source &source, std::string pending, char *buf, hvc::http::response_extent &out, size_t cap)
{
    auto fill = [&]() {
        char scratch[4096];
        int n = source.read_some(scratch, sizeof scratch);
        if (n <= 0) {
            dbg_msg(2, "SSL_read %d[%s] for response", n, n == 0 ? "end of stream" : "failed");
            return false;
        }
        pending.append(scratch, static_cast<size_t>(n));
        return true;
    };
    auto append = [&](const char *data, size_t n) {
        size_t k = std::min(n, cap - out.size);
        memcpy(buf + out.size, data, k);
        out.size += k;
        if (k < n)
            out.truncated = true;
        return k == n;
    };

    for (;;) {
        size_t crlf;
        while ((crlf = pending.find("\r\n")) == std::string::npos) {
            if (pending.size() > max_size_line || !fill())
                return;
        }
        auto size = chunk_size(std::string_view(pending).substr(0, crlf));
        pending.erase(0, crlf + 2);
        if (!size || *size == 0)
            return;

        uint64_t left = *size;
        size_t from_pending = static_cast<size_t>(std::min<uint64_t>(left, pending.size()));
        if (!append(pending.data(), from_pending))
            return;
        pending.erase(0, from_pending);
        left -= from_pending;
        if (left > 0) {
            size_t direct = static_cast<size_t>(std::min<uint64_t>(left, cap - out.size));
            size_t got = hvc::http::read_fully(source, buf + out.size, direct);
            out.size += got;
            left -= got;
            if (got < direct)
                return;
            if (left > 0) {
                out.truncated = true;
                return;
            }
        }

        while (pending.size() < 2)
            if (!fill())
                return;
        if (pending.compare(0, 2, "\r\n") != 0)
            return;
        pending.erase(0, 2);
    }
}

// Body bytes of a known count (UINT64_MAX: to the end of the stream) after the
// head, `extra` of which already sit in the buffer behind it. What does not fit
// is not read: a gateway that sends without end must not hold the reader.
void read_body(byte_source &source, uint64_t body, size_t extra, char *buf, hvc::http::response_extent &out,
               size_t cap)
{
    const size_t room = cap - out.head_size;
    const size_t arrived = static_cast<size_t>(std::min<uint64_t>(body, extra));
    const size_t kept = std::min(arrived, room);
    if (kept < arrived)
        out.truncated = true;
    out.size = out.head_size + kept;
    uint64_t left = body - arrived;
    size_t direct = static_cast<size_t>(std::min<uint64_t>(left, room - kept));
    size_t got = hvc::http::read_fully(source, buf + out.size, direct);
    out.size += got;
    left -= got;
    if (got < direct || left == 0)
        return;
    // A body of known length that is longer than the room is cut; one that runs
    // to the end of the stream is cut only when a byte more arrives.
    char probe;
    if (body != UINT64_MAX || source.read_some(&probe, 1) > 0)
        out.truncated = true;
}

} // namespace

namespace hvc::http {

int set_read_timeout(int seconds)
{
    return read_timeout.exchange(seconds);
}

int read_timeout_seconds()
{
    return read_timeout.load();
}

bool last_read_timed_out()
{
    return last_timed_out;
}

bool last_response_too_large()
{
    return last_too_large;
}

int tls_source::read_some(char *buf, int size)
{
    const int limit = seconds_;
    const int fd = SSL_get_fd(ssl_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
    // Waits for the socket until the deadline; false when the time ran out.
    auto wait_for = [&](short events) {
        for (;;) {
            int ms = -1;
            if (limit > 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
            }
            pollfd waiting{fd, events, 0};
            int ready = poll(&waiting, 1, ms);
            if (ready > 0 || (ready < 0 && errno != EINTR))
                return true; // the read that follows reports an error itself
            if (ready == 0)
                return false;
        }
    };
    for (;;) {
        // Wait here rather than inside the library, so that the limit holds
        // whatever time-out the socket itself carries.
        if (fd >= 0 && limit > 0 && !SSL_has_pending(ssl_) && !wait_for(POLLIN)) {
            timed_out_ = true;
            return byte_source::timed_out;
        }
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, size);
        if (n > 0)
            return n;
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (fd < 0)
                return failed;
            if (!wait_for(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                timed_out_ = true;
                return byte_source::timed_out;
            }
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno == EINTR)
            continue;
        dbg_msg(2, "SSL_read %d[%d|%s] for response", n, err, tls_error_text().c_str());
        return n == 0 || err == SSL_ERROR_ZERO_RETURN ? end_of_stream : failed;
    }
}

size_t read_fully(byte_source &source, char *buf, size_t count)
{
    size_t got = 0;
    while (got < count) {
        int want = static_cast<int>(std::min<size_t>(count - got, 1 << 20));
        int n = source.read_some(buf + got, want);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

response_extent read_response(byte_source &from, char *buf, size_t limit, no_length_body rule)
{
    tracking_source source(from);
    response_extent out;
    const size_t cap = limit;
    size_t len = 0;
    size_t head_end = std::string_view::npos;
    buf[0] = '\0';

    while (head_end == std::string_view::npos) {
        if (len == cap) {
            err_msg("response buffer is not large enough");
            buf[cap] = '\0';
            out.size = cap;
            out.truncated = true;
            out.timed_out = source.saw_timeout;
            return out;
        }
        int n = source.read_some(buf + len, static_cast<int>(std::min<size_t>(cap - len, 16384)));
        if (n <= 0) {
            buf[len] = '\0';
            out.size = len;
            out.timed_out = source.saw_timeout;
            return out;
        }
        size_t from_pos = len >= 3 ? len - 3 : 0;
        len += static_cast<size_t>(n);
        size_t end = std::string_view(buf, len).find("\r\n\r\n", from_pos);
        if (end != std::string_view::npos)
            head_end = end + 4;
    }

    out.head_size = head_end;
    out.size = head_end;
    const std::string_view head(buf, head_end);
    const size_t extra = len - head_end;
    if (auto value = hvc::login_pages::between(head, "Content-Length: ", "\r\n")) {
        read_body(source, content_length(*value), extra, buf, out, cap);
    } else {
        dbg_msg(3, "no Content-Length");
        if (hvc::login_pages::find_nocase(head, "Transfer-Encoding: chunked") != std::string_view::npos) {
            std::string pending(buf + head_end, extra);
            read_chunked(source, std::move(pending), buf, out, cap);
        } else if (rule == no_length_body::until_close) {
            read_body(source, UINT64_MAX, extra, buf, out, cap);
        }
    }
    buf[out.size] = '\0';
    out.timed_out = source.saw_timeout;
    return out;
}

int read_response(byte_source &source, char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    return static_cast<int>(read_response(source, buf, static_cast<size_t>(size) - 1).size);
}

std::string tls_error_text()
{
    unsigned long e = ERR_peek_last_error();
    if (e == 0)
        return errno ? strerror(errno) : "no error";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

} // namespace hvc::http

extern "C" {

int get_response(SSL *ssl, char *buf, int size)
{
    hvc::http::tls_source source(ssl, read_timeout.load());
    if (!buf || size <= 0)
        return 0;
    const auto extent = hvc::http::read_response(source, buf, static_cast<size_t>(size) - 1);
    last_timed_out = source.timed_out();
    last_too_large = extent.truncated;
    return static_cast<int>(extent.size);
}

int ssl_readn(SSL *ssl, void *buf, int count)
{
    hvc::http::tls_source source(ssl, read_timeout.load());
    size_t want = count > 0 ? static_cast<size_t>(count) : 0;
    size_t got = hvc::http::read_fully(source, static_cast<char *>(buf), want);
    last_timed_out = source.timed_out();
    return got == want ? 0 : -1;
}

} // extern "C"
