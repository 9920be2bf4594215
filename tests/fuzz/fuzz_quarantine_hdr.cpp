// Quarantine file header reader over arbitrary file contents.
#include "common/serv_api/antivirus/quarantine.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The input bytes are opened as a read-only stream, so the reader works on them as it would on
    // a file.
    FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!f)
        return 0;
    quart_hdr_t hdr;
    char path[1024], desc[128];
    // When the header is read successfully, the returned path and description must be no longer
    // than the lengths the header records.
    if (_get_hdr(f, &hdr, path, sizeof path, desc, sizeof desc) == 0) {
        if (std::strlen(path) > hdr.path_len || std::strlen(desc) > hdr.desc_len)
            __builtin_trap();
    }
    std::fclose(f);
    return 0;
}
