// Password-keyed containers in the WinZip AE layout, and their hex form.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ENC_OK = 0,
    ENC_ERR_SIZE = -3,
    ENC_ERR_VERIFIER = -4,
    ENC_ERR_AUTH = -5,
    ENC_ERR_KEY = -6,
    ENC_ERR_FORMAT = -7,
};

int encrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key);
int decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key);
int do_encrypt_decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len, int mode,
                              const char *key);
int bin2hex(const unsigned char *in, int count, char *out, int *capacity);
int hex2bin(const char *hex, int len, unsigned char *out, int *capacity);
int entropy_fun(unsigned char *buf, unsigned int len);

typedef struct aes_kit_key aes_kit_key;
int aes_cbc_encrypt(const unsigned char *in, unsigned char *out, int len, const aes_kit_key *key,
                    unsigned char iv[16], int enc);

#ifdef __cplusplus
}
#endif
