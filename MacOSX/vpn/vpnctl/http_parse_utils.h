// HTTP response reading for the library's HTTPS clients (the engine's reader
// in the library's terms), and the two small text helpers of the macOS engine
// module: the last-occurrence search and the hexadecimal count reader.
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

#include "http_response.h"

namespace hvc::mac_http {

// The engine's response reader serves the library's HTTPS clients.
using hvc::http::byte_source;
using hvc::http::no_length_body;
using hvc::http::tls_source;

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
