// Numbers typed into text fields, read the way the toolkit's text-to-long
// conversion reads them: optional leading blanks and a sign, then decimal
// digits up to the end of the text, within the range of a long.
#pragma once

#include <optional>
#include <string_view>

namespace hvc::gui {

// The value of a whole base-10 number, or nothing.
std::optional<long> ParseWholeNumber(std::string_view text);

// False for an empty text; with `check`, true only for a whole base-10
// number; without it, true for any non-empty text.
bool IsNumericText(std::string_view text, bool check);

// A TCP port: 1 to 65535.
bool IsPortNumber(long value);

} // namespace hvc::gui
