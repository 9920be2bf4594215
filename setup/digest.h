// SHA-256 of the helper program, as setup compares it with the digest of the
// helper that was built and shipped with it.
#pragma once

#include <stddef.h>

// 64 lower-case hexadecimal characters and the NUL.
#define SHA256_HEX_SIZE 65

// Reads the file (mode "rb") in pieces of 32768 bytes and writes its digest
// as hexadecimal into out; 0, or -1 when the file cannot be opened or read.
int sha256_file(const char *path, char out[SHA256_HEX_SIZE]);
// The same for an open descriptor, read from its start whatever its offset.
int sha256_fd(int fd, char out[SHA256_HEX_SIZE]);
// "%02x" for each of the 32 bytes, then the NUL.
void digest_to_hex(const unsigned char digest[32], char out[SHA256_HEX_SIZE]);
