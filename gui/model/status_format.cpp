/*
 * Turns connection statistics into the status window's texts: byte counts scaled by powers of
 * 1024, the time connected as hours, minutes and seconds, and the gateway address as an https URL.
 */
#include "status_format.h"

#include <cstdio>

namespace hvc::gui {

int FormatByteCount(long long count, char *buf, size_t size)
{
    constexpr long long kilo = 1024;
    constexpr long long mega = kilo * 1024;
    constexpr long long giga = mega * 1024;
    // Each unit is divided out as a double. For example, 1536 is below mega, so it prints 1536 /
    // 1024 = 1.5 as "1.500 K"; negative counts are below kilo and print as they are.
    if (count < kilo)
        return snprintf(buf, size, "%lld", count);
    if (count < mega)
        return snprintf(buf, size, "%.3lf K", static_cast<double>(count) / kilo);
    if (count < giga)
        return snprintf(buf, size, "%.3lf M", static_cast<double>(count) / mega);
    return snprintf(buf, size, "%.3lf G", static_cast<double>(count) / giga);
}

std::string FormatByteCount(long long count)
{
    char buf[64];
    FormatByteCount(count, buf, sizeof buf);
    return buf;
}

std::string FormatDuration(time_t connect_time, time_t now)
{
    if (connect_time == 0)
        return "---";
    // A clock set back while connected shows zero rather than negative parts.
    const long long elapsed = now > connect_time ? static_cast<long long>(now - connect_time) : 0;
    char buf[64];
    // For example, 3725 seconds gives 3725 / 3600 = 1, (3725 / 60) % 60 = 2 and 3725 % 60 = 5,
    // which prints "01:02:05"; 100 hours prints as "100:00:00".
    snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", elapsed / 3600, (elapsed / 60) % 60, elapsed % 60);
    return buf;
}

std::string FormatServerAddress(const char *host, long port, const char *realm)
{
    std::string out = "https://";
    out += host ? host : "";
    out += ":" + std::to_string(port) + "/";
    out += realm ? realm : "";
    return out;
}

} // namespace hvc::gui
