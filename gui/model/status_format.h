// The texts of the connection status window: byte counts, the time the
// connection has been up and the gateway address.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

namespace hvc::gui {

// Below 1024 the count itself; then K, M and G with three decimals
// (1024 -> "1.000 K"). snprintf's result.
int FormatByteCount(long long count, char *buf, size_t size);
std::string FormatByteCount(long long count);

// "%02d:%02d:%02d" of the seconds since connect_time (hours not wrapped);
// "---" when connect_time is 0 (no clock).
std::string FormatDuration(time_t connect_time, time_t now);

// "https://host:port/realm".
std::string FormatServerAddress(const char *host, long port, const char *realm);

} // namespace hvc::gui
