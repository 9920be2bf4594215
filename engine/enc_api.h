// Stored-secret text: "Enc " and the hex form of a container keyed with the
// engine's key text.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

char *enc_enc_str(const char *text);
char *enc_dec_str(const char *text);

#ifdef __cplusplus
}
#endif
