// base64 and percent-encoding of texts that travel in HTTP.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Output needs 4 * ceil(len / 3) + 1 bytes; returns the output length with its NUL.
int base64_encode(const unsigned char *in, char *out, int len);
// Output needs 3 * ceil(count / 4) bytes; returns the bytes written (no NUL).
int base64_decode(unsigned char *out, const char *in);

int url_encode(const char *text, char *out, size_t size);
int url_decode(const char *encoded, char *out, int count);
int hex_digit_value(int c);

#ifdef __cplusplus
}
#endif
