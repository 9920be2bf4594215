// Stored-secret text: "Enc " and the hex form of a container keyed with the
// engine's key text: the `stored_secret_key` setting of the helper directory's
// `config`, or the built-in text when that is missing or not 8 to 128 characters.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

char *enc_enc_str(const char *text);
char *enc_dec_str(const char *text);
// Length of the text enc_enc_str gives for a text of `text_len` characters
// under the engine's current key text.
size_t enc_enc_str_len(size_t text_len);

#ifdef __cplusplus
}
#endif
