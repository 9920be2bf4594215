// Encrypts one file into another with a password-keyed container.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Always 0; the destination is left empty when the key text is refused.
int encrypt_file(const char *src, const char *dst, const char *key);

#ifdef __cplusplus
}
#endif
