// Key files as a user may edit them: any bytes, any line lengths.

#include "log.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

const std::string &scratch_file()
{
    static const std::string path = [] {
        char tmpl[] = "/tmp/fuzz-keyfile-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd < 0)
            abort();
        close(fd);
        return std::string(tmpl);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string &path = scratch_file();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    for (const char *key : {"loglevel", "invalid_peer_cert_action", "secret", ""}) {
        int value = -7;
        int rc = get_key_word(path.c_str(), key, &value);
        if ((rc == 0 && value < 0) || (rc != 0 && (rc != -1 || value != -7)))
            __builtin_trap();

        // A buffer size taken from the input, so that cutting is exercised.
        const size_t out_size = size ? 1 + data[0] % 64 : 16;
        char out[65];
        memset(out, 'Z', sizeof out);
        rc = get_key_text(path.c_str(), key, out, out_size);
        if (rc == 0 && strnlen(out, out_size) >= out_size)
            __builtin_trap();
        if (out[out_size] != 'Z')
            __builtin_trap();
    }
    return 0;
}
