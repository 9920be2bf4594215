// Encrypts one file into another with a password-keyed container.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ENCRYPT_FILE_ERR_SOURCE = -1,      // no source, or it cannot be read whole
    ENCRYPT_FILE_ERR_DESTINATION = -2, // the destination cannot be opened
    ENCRYPT_FILE_ERR_KEY = -3,         // the key text is refused (or no memory)
    ENCRYPT_FILE_ERR_WRITE = -4,       // the container could not be written whole
};

// 0 when the destination holds the whole container; otherwise one of the
// codes above. The destination is touched only once the container is made,
// so a failure before that leaves it as it was.
int encrypt_file(const char *src, const char *dst, const char *key);

#ifdef __cplusplus
}
#endif
