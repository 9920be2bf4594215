// Standard base64 (A-Z a-z 0-9 + /, "=" padding), in the two call styles the
// macOS modules use.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Writes the text and a NUL; returns its length without the NUL.
int Base64Enc(char *out, const void *in, int count);
int GetBase64Value(char c);
// len must be a multiple of 4 (else -1); returns the decoded byte count.
// The output is not terminated and needs len / 4 * 3 bytes.
int Base64Dec(unsigned char *out, const char *text, int len);
int Base64encode_len(int count);
// Writes the text and a NUL; returns the bytes written, NUL included.
int Base64encode(char *out, const void *in, int count);

#ifdef __cplusplus
}
#endif
