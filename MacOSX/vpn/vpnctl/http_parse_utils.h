// HTTP response reading shared by the library's HTTPS clients: the response
// of one request (head and body, Content-Length or chunked) read from any
// byte source into a bounded buffer, and the two small text helpers that the
// chunk sizes and the last-occurrence searches use.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The last place in text where pattern occurs, compared case-insensitively
// over the pattern's length; the end of the text for an empty pattern; null
// when it does not occur and for an empty text.
const char *strrstr(const char *text, const char *pattern);
// The first `count` characters read as hexadecimal; characters that are not
// hexadecimal digits are skipped; 0 for a count of 0 or less. Wraps at 32 bits.
int strtonum(const char *text, int count);

#ifdef __cplusplus
}

#include <cstddef>
#include <string>

#include <openssl/types.h>

namespace hvc::mac_http {

// Where a response comes from: one read of at most `size` bytes.
class byte_source {
public:
    enum { end_of_stream = 0, failed = -1, timed_out = -2 };
    virtual ~byte_source() = default;
    virtual int read_some(char *buf, int size) = 0;
};

// A TLS connection as a byte source. Each read waits at most `seconds` for
// the peer (0 or less: no limit), so a peer that stops answering ends the
// response instead of holding the caller.
class tls_source final : public byte_source {
public:
    tls_source(SSL *ssl, int seconds) : ssl_(ssl), seconds_(seconds) {}
    int read_some(char *buf, int size) override;

private:
    SSL *ssl_;
    int seconds_;
};

enum class no_length_body {
    ignore,     // a response without Content-Length or chunking is its head alone
    until_close // its body runs to the end of the stream
};

struct response {
    std::string text;          // head and the body as far as it fits
    std::size_t head_size = 0; // 0 when no complete head arrived
    bool truncated = false;    // the limit cut the head or the body
    bool timed_out = false;    // a read ran into its time limit
};

// Reads one response into at most `limit` bytes. A body longer than the room
// left is read to its end and dropped, so that the stream stays in step.
response read_response(byte_source &source, std::size_t limit, no_length_body rule = no_length_body::ignore);

// read_response into a caller's buffer of `size` bytes, NUL-terminated; the
// bytes placed.
int read_response_into(byte_source &source, char *buf, int size, bool *timed_out = nullptr);

} // namespace hvc::mac_http
#endif
