// Classification of the configuration tool's output chunks.
#include "common/serv_api/config_import.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view chunk(reinterpret_cast<const char*>(data), size);
    // A chunk classed as a password prompt must be exactly "password: "; any other text given that
    // class stops the run.
    xmlconf_chunk kind = xmlconf_classify(chunk);
    if (kind == xmlconf_chunk::password_prompt && chunk != "password: ")
        __builtin_trap();
    return 0;
}
