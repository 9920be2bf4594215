// Reading one HTTP response off a TLS connection, shared by the engine's
// login client and the macOS library's HTTPS clients: the byte sources, the
// read time-out, the response reader (head, then a Content-Length, chunked or
// to-the-end body) into a bounded buffer, and get_response / ssl_readn.
#pragma once

#include <openssl/types.h>

#define HTTPS_DEFAULT_READ_TIMEOUT 30

#ifdef __cplusplus
extern "C" {
#endif

// Reads one response (head and body, NUL-terminated) into buf; the bytes placed.
int get_response(SSL *ssl, char *buf, int size);
// 0 when exactly count bytes were read; -1 when a read returned 0 or less.
int ssl_readn(SSL *ssl, void *buf, int count);

#ifdef __cplusplus
}

#include <cstddef>
#include <string>

namespace hvc::http {

// Where a response comes from: one read of at most `size` bytes.
class byte_source {
public:
    enum { end_of_stream = 0, failed = -1, timed_out = -2 };
    virtual ~byte_source() = default;
    virtual int read_some(char *buf, int size) = 0;
};

// A TLS connection as a byte source. Each read waits at most `seconds` for the
// peer (0 or less: no limit), so a peer that stops answering ends the response
// instead of holding the caller.
class tls_source final : public byte_source {
public:
    tls_source(SSL *ssl, int seconds) : ssl_(ssl), seconds_(seconds) {}
    int read_some(char *buf, int size) override;
    bool timed_out() const { return timed_out_; }

private:
    SSL *ssl_;
    int seconds_;
    bool timed_out_ = false;
};

enum class no_length_body {
    ignore,     // a response without Content-Length or chunking is its head alone
    until_close // its body runs to the end of the stream
};

struct response_extent {
    std::size_t size = 0;      // the bytes placed (buf[size] is the NUL)
    std::size_t head_size = 0; // 0 when no complete head fits
    bool truncated = false;    // the limit cut the head or the body
    bool timed_out = false;    // a read ran into its time limit
};

// Reads one response into buf[0..limit) and NUL-terminates it (buf holds
// limit + 1 bytes). A head or body longer than the room left is cut and marked
// truncated; nothing past the room is read, so the connection is out of step
// and only good for closing.
response_extent read_response(byte_source &source, char *buf, std::size_t limit,
                              no_length_body rule = no_length_body::ignore);
// The same into a buffer of `size` bytes; the bytes placed, 0 for no buffer.
int read_response(byte_source &source, char *buf, int size);
// Reads until `count` bytes arrived or the source ends; the bytes read.
std::size_t read_fully(byte_source &source, char *buf, std::size_t count);

// Seconds that one read of get_response / ssl_readn may wait (30 unless
// changed; 0 or less: no limit). Returns the previous value.
int set_read_timeout(int seconds);
int read_timeout_seconds();
// True when the last get_response or ssl_readn of this thread ended on the time-out.
bool last_read_timed_out();
// True when the last get_response of this thread did not fit its buffer.
bool last_response_too_large();

// The TLS library's text for its last queued error, else the errno text.
std::string tls_error_text();

} // namespace hvc::http
#endif
