// Encrypts one file into another with a password-keyed container.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 0; -1 when the source cannot be read whole, the key text is refused or
// the destination cannot be written. The destination is touched only once
// the container is made.
int encrypt_file(const char *src, const char *dst, const char *key);

#ifdef __cplusplus
}
#endif
