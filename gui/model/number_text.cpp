#include "number_text.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace hvc::gui {

std::optional<long> ParseWholeNumber(std::string_view text)
{
    // strtol needs a terminated text, and must not stop at an embedded NUL
    // and call the rest a number.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const std::string copy(text);
    char *end = nullptr;
    errno = 0;
    const long value = std::strtol(copy.c_str(), &end, 10);
    if (errno == ERANGE || end == copy.c_str() || *end != '\0')
        return std::nullopt;
    // strtol takes "  " or "-" as no number at all (end stays at the start),
    // so a text of blanks and a sign alone is refused above.
    return value;
}

bool IsNumericText(std::string_view text, bool check)
{
    if (text.empty())
        return false;
    return !check || ParseWholeNumber(text).has_value();
}

bool IsPortNumber(long value)
{
    return value >= 1 && value <= 65535;
}

} // namespace hvc::gui
