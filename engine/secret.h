// Password-keyed containers in the WinZip AE layout, and their hex form.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Result codes of the buffer routines.
enum {
    ENC_OK = 0,
    ENC_ERR_SIZE = -3,
    ENC_ERR_VERIFIER = -4,
    ENC_ERR_AUTH = -5,
    ENC_ERR_KEY = -6,
    ENC_ERR_FORMAT = -7,
};

// Containers are salt | 2-byte verifier | ciphertext | 10-byte code; the key
// text (8 to 128 characters) picks AES-128, -192 or -256 at 8, 32 and 48
// characters, with a salt of 8, 12 or 16 bytes from the system's random
// generator, so equal inputs give different containers.
int encrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key);
int decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key);
int do_encrypt_decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, int mode,
                              const char *key);
// How many bytes a container adds to its plaintext under `key` (salt,
// verifier, code), or ENC_ERR_KEY.
int container_overhead(const char *key);
int bin2hex(const unsigned char *in, int count, char *out, int *capacity);
int hex2bin(const char *hex, int len, unsigned char *out, int *capacity);
// Entropy source of the fixed-salt generator: at most 8 bytes of one value.
int entropy_fun(unsigned char *buf, unsigned int len);

// Key for aes_cbc_encrypt: the AES key bytes and their count (16, 24 or 32).
typedef struct aes_kit_key {
    unsigned char bytes[32];
    int length;
} aes_kit_key;

// 0, or -1 for a missing buffer, key or vector, a bad key length, enc other
// than 0 or 1, or a decryption length that is not a multiple of 16; -7 when
// the cipher fails. Encryption completes a final partial block with zero
// bytes, so `out` needs room for the length rounded up to 16.
int aes_cbc_encrypt(const unsigned char *in, unsigned char *out, int len, const aes_kit_key *key,
                    unsigned char iv[16], int enc);

#ifdef __cplusplus
}
#endif
