// The response reader. Every value taken from the gateway's head is bounded:
// the Content-Length is read as a decimal number (a leading 0 is not octal),
// chunk size lines are held to 511 bytes, and nothing is written past the
// caller's limit.
#include "vpn/vpnctl/http_parse_utils.h"

#include <errno.h>
#include <poll.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "login_pages.h"
#include "vpn/vpnctl/engine_mac.h"

namespace {

using hvc::mac_http::byte_source;

constexpr std::size_t max_size_line = 511;
constexpr std::size_t piece = 16384;

uint64_t content_length(std::string_view value)
{
    value = value.substr(0, 31);
    std::size_t i = value.find_first_not_of(" \t");
    uint64_t n = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        if (n > (UINT64_MAX - 9) / 10)
            return UINT64_MAX;
        n = n * 10 + static_cast<uint64_t>(value[i] - '0');
    }
    return n;
}

struct reader {
    byte_source &source;
    hvc::mac_http::response &out;
    std::size_t limit;
    std::string pending; // bytes read past what has been consumed

    // One more read appended to `pending`; false at the end of the stream.
    bool fill()
    {
        char scratch[piece];
        int n = source.read_some(scratch, sizeof scratch);
        if (n == byte_source::timed_out)
            out.timed_out = true;
        if (n <= 0) {
            dbg_msg(3, "SSL_read %d[%s] for response", n, n == 0 ? "end of stream" : "failed");
            return false;
        }
        pending.append(scratch, static_cast<std::size_t>(n));
        return true;
    }

    void keep(std::string_view data)
    {
        std::size_t room = limit - out.text.size();
        if (data.size() > room)
            out.truncated = true;
        out.text.append(data.substr(0, room));
    }

    // Moves `count` body bytes from pending and the source into the text;
    // false when the stream ended first.
    bool body(uint64_t count)
    {
        for (;;) {
            std::size_t from_pending = static_cast<std::size_t>(std::min<uint64_t>(count, pending.size()));
            keep(std::string_view(pending).substr(0, from_pending));
            pending.erase(0, from_pending);
            count -= from_pending;
            if (count == 0)
                return true;
            if (!fill())
                return false;
        }
    }

    bool head()
    {
        for (;;) {
            std::size_t end = pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                out.head_size = end + 4;
                if (out.head_size > limit) {
                    err_msg("response buffer is not large enough");
                    out.head_size = 0;
                    keep(pending);
                    return false;
                }
                keep(std::string_view(pending).substr(0, out.head_size));
                pending.erase(0, out.head_size);
                return true;
            }
            if (pending.size() >= limit) {
                err_msg("response buffer is not large enough");
                keep(pending);
                return false;
            }
            if (!fill()) {
                keep(pending);
                return false;
            }
        }
    }

    void chunked()
    {
        for (;;) {
            std::size_t crlf;
            while ((crlf = pending.find("\r\n")) == std::string::npos) {
                if (pending.size() > max_size_line || !fill())
                    return;
            }
            std::string line = pending.substr(0, std::min(crlf, pending.find(';')));
            pending.erase(0, crlf + 2);
            int size = strtonum(line.c_str(), static_cast<int>(line.size()));
            if (size <= 0)
                return;
            if (!body(static_cast<uint64_t>(size)))
                return;
            while (pending.size() < 2)
                if (!fill())
                    return;
            if (pending.compare(0, 2, "\r\n") != 0)
                return;
            pending.erase(0, 2);
        }
    }
};

} // namespace

namespace hvc::mac_http {

int tls_source::read_some(char *buf, int size)
{
    const int fd = SSL_get_fd(ssl_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds_);
    // false when the deadline passed before the socket was ready.
    auto wait_for = [&](short events) {
        for (;;) {
            int ms = -1;
            if (seconds_ > 0) {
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
        if (fd >= 0 && seconds_ > 0 && !SSL_has_pending(ssl_) && !wait_for(POLLIN))
            return timed_out;
        ERR_clear_error();
        int n = SSL_read(ssl_, buf, size);
        if (n > 0)
            return n;
        int err = SSL_get_error(ssl_, n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (fd < 0)
                return failed;
            if (!wait_for(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
                return timed_out;
            continue;
        }
        if (err == SSL_ERROR_SYSCALL && errno == EINTR)
            continue;
        return n == 0 || err == SSL_ERROR_ZERO_RETURN ? end_of_stream : failed;
    }
}

response read_response(byte_source &source, std::size_t limit, no_length_body rule)
{
    response out;
    reader r{source, out, limit, {}};
    if (!r.head())
        return out;
    const std::string_view head(out.text.data(), out.head_size);
    if (auto value = hvc::login_pages::between(head, "Content-Length: ", "\r\n")) {
        r.body(content_length(*value));
        return out;
    }
    dbg_msg(3, "no Content-Length");
    if (hvc::login_pages::find_nocase(head, "Transfer-Encoding: chunked") != std::string_view::npos) {
        r.chunked();
        return out;
    }
    if (rule == no_length_body::until_close)
        r.body(UINT64_MAX);
    return out;
}

int read_response_into(byte_source &source, char *buf, int size, bool *timed_out)
{
    if (timed_out)
        *timed_out = false;
    if (!buf || size <= 0)
        return 0;
    response r = read_response(source, static_cast<std::size_t>(size) - 1);
    memcpy(buf, r.text.data(), r.text.size());
    buf[r.text.size()] = '\0';
    if (timed_out)
        *timed_out = r.timed_out;
    return static_cast<int>(r.text.size());
}

} // namespace hvc::mac_http

extern "C" {

const char *strrstr(const char *text, const char *pattern)
{
    if (!text || !pattern || !*text)
        return nullptr;
    std::string_view t(text);
    std::size_t pos = hvc::login_pages::find_nocase(t, pattern, true);
    return pos == std::string_view::npos ? nullptr : text + pos;
}

int strtonum(const char *text, int count)
{
    uint32_t value = 0;
    for (int i = 0; text && i < count && text[i]; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit >= 0)
            value = value * 16 + static_cast<uint32_t>(digit);
    }
    return static_cast<int>(value);
}

} // extern "C"
