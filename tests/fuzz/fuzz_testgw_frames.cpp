// The test gateway's tunnel frame reader over arbitrary bytes, both
// versions: frames never reach past the input, and a frame read back
// encodes to the bytes it came from.
#include "frames.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    for (int version : {0, 1}) {
        testgw::FrameReader reader(version);
        std::size_t consumed = 0;
        for (;;) {
            std::size_t before = consumed;
            auto r = reader.next(in, consumed);
            if (r.status != testgw::FrameReader::Status::frame)
                break;
            if (consumed > in.size() || consumed <= before)
                __builtin_trap();
            if (testgw::encode_frame(version, r.payload) != in.substr(before, consumed - before))
                __builtin_trap();
        }
    }
    return 0;
}
