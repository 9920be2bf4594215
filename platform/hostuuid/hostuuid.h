// The machine's hardware UUID, as the platform's host-UUID call gives it:
// 16 bytes. Read from the firmware's product UUID when this process may
// read it, else from the system's machine id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace hostuuid {

// The 16 bytes, or nothing when no source gives a UUID within the wait
// (the sources are files, which answer at once; the wait is accepted for
// the platform call's sake).
std::optional<std::array<uint8_t, 16>> get(int wait_seconds);

// 36 upper-case characters with hyphens (8-4-4-4-12).
std::string unparse_upper(const std::array<uint8_t, 16> &uuid);

// Parses 32 hexadecimal digits, with or without the hyphens of the usual
// form; nothing when the text is not a UUID.
std::optional<std::array<uint8_t, 16>> parse(const std::string &text);

} // namespace hostuuid
