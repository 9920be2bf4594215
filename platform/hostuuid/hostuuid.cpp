/*
 * Reads the machine's UUID from a fixed list of files and converts between its 16 bytes and text.
 * get tries each file in turn, from_file keeps only the first line, and parse turns that line into
 * bytes or gives nothing. Example: the first two hex digits "a3" give byte 0xA3.
 */
#include "platform/hostuuid/hostuuid.h"

#include <cctype>
#include <cstdio>
#include <fstream>

namespace hostuuid {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Lower-casing first lets 'A' to 'F' decode the same as 'a' to 'f'.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::array<uint8_t, 16>> from_file(const char *path)
{
    std::ifstream in(path);
    std::string line;
    // Leading blanks are not trimmed, so a line that starts with a space fails parse.
    if (!in || !std::getline(in, line))
        return std::nullopt;
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.pop_back();
    return parse(line);
}

} // namespace

std::optional<std::array<uint8_t, 16>> parse(const std::string &text)
{
    std::array<uint8_t, 16> out{};
    size_t digits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '-') {
            // Hyphens only where the usual form has them.
            if (digits != 8 && digits != 12 && digits != 16 && digits != 20)
                return std::nullopt;
            continue;
        }
        const int v = hex_value(c);
        if (v < 0 || digits >= 32)
            return std::nullopt;
        // An even digit sets the high half of its byte and an odd digit ORs in the low half. For
        // "a3", digit 0 stores 0xA0 and digit 1 makes it 0xA3.
        out[digits / 2] = static_cast<uint8_t>(digits % 2 ? (out[digits / 2] | v) : (v << 4));
        ++digits;
    }
    if (digits != 32)
        return std::nullopt;
    return out;
}

std::optional<std::array<uint8_t, 16>> get(int)
{
    // The first file that yields a UUID wins. The wait argument is never used, and a machine id of
    // 32 bare digits parses as well.
    for (const char *path : {"/sys/class/dmi/id/product_uuid", "/etc/machine-id", "/var/lib/dbus/machine-id"})
        if (auto u = from_file(path))
            return u;
    return std::nullopt;
}

std::string unparse_upper(const std::array<uint8_t, 16> &u)
{
    // 36 characters plus the terminating NUL.
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                  u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
    return buf;
}

} // namespace hostuuid
