// The gateway address as the main window's server and port fields give it:
// "host", "host:port" or a whole "https://host:port/realm" address.
#pragma once

#include <string>

namespace hvc::gui {

struct GatewayAddress {
    bool valid = false;  // an https address with a host
    std::string host;    // at most 511 bytes
    std::string realm;   // at most 127 bytes; empty: none
    long port = 443;
    // The port as the user wrote it (in the address or the port field), for
    // the message when it is out of range.
    std::string port_text;
};

// The port field counts when it holds a whole number; a port in the address
// wins when it is a number above 0. `port` may still be outside 1 to 65535:
// the caller refuses that.
GatewayAddress ResolveServerText(const std::string &server, const std::string &port_field);

} // namespace hvc::gui
