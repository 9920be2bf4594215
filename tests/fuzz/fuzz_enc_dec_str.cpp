// Stored-secret texts as they come out of settings files: any bytes.

#include "enc_api.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *in = text.c_str();  // up to the first NUL, as a C caller passes it
    char *out = enc_dec_str(in);
    // Anything but a stored-secret text comes back as it was.
    if (strncmp(in, "Enc ", 4) != 0 && (!out || strcmp(out, in) != 0))
        __builtin_trap();
    free(out);

    // And every text survives being stored.
    if (strlen(in) <= 256) {
        char *stored = enc_enc_str(in);
        char *back = stored ? enc_dec_str(stored) : nullptr;
        if (!back || strcmp(back, in) != 0)
            __builtin_trap();
        free(stored);
        free(back);
    }
    return 0;
}
