// One datagram as any local user can send it to an observer's socket:
// whatever is taken is a notification exactly as a post would have sent
// it, and nothing else is.
#include "platform/distnote/distnote.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view datagram(reinterpret_cast<const char *>(data), size);
    const auto note = distnote::parse_datagram(datagram);
    const size_t nul = datagram.find('\0');
    const bool well_formed = size <= distnote::max_datagram && nul != std::string_view::npos && nul > 0;
    if (note.has_value() != well_formed)
        __builtin_trap();
    if (!note)
        return 0;
    const auto &[name, object] = *note;
    if (name.empty() || name.find('\0') != std::string::npos)
        __builtin_trap();
    // Nothing cut or added: name, separator and object are the datagram.
    if (name + std::string(1, '\0') + object != datagram)
        __builtin_trap();
    return 0;
}
