// base64 and percent-encoding of texts that travel in HTTP.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Standard alphabet with "=" padding and no line breaks. Output needs
// 4 * ceil(len / 3) + 1 bytes; returns the output length with its NUL.
int base64_encode(const unsigned char *in, char *out, int len);
// Decodes the leading run of alphabet characters (it stops at "=", a line
// break or any other character). Output needs 3 * ceil(count / 4) bytes;
// returns the bytes written (no NUL).
int base64_decode(unsigned char *out, const char *in);

// Keeps letters, digits, "-", "." and "_"; every other byte becomes "%XX".
// Returns the output length with its NUL, or 0 (nothing written) when size
// is too small.
int url_encode(const char *text, char *out, size_t size);
// Decodes at most count bytes and adds a NUL (out needs count + 1 bytes).
// Stops at the end of the text; a "%" without two characters after it is
// copied as it is. Returns the number of bytes written before the NUL.
int url_decode(const char *encoded, char *out, int count);
int hex_digit_value(int c);

#ifdef __cplusplus
}
#endif
