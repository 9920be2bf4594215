// HTTP proxy traversal: a CONNECT to the gateway through an HTTP proxy,
// with Basic or NTLM authentication when the proxy asks for it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PROXY_USER_AGENT "Mozilla/5.0 (Mac OS X)"

// Returns a socket that reaches host:port through the proxy; -1 on failure,
// -2 when the proxy answered with a status other than 200 and 407, -3 when
// its answer was longer than the bound of its kind.
// A null user or password counts as the empty text.
int proxy_begin(const char *proxy_host, const char *proxy_port, const char *proxy_user,
                const char *proxy_pass, const char *host, const char *port);

#ifdef __cplusplus
}

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hvc::proxy {

enum class auth_state { none, basic, ntlm };

enum class verdict {
    connected,       // 200
    want_basic,      // 407 asking for Basic, first attempt
    want_ntlm,       // 407 asking for NTLM, first attempt
    no_auth_scheme,  // 407 without a scheme we speak
    denied,          // 407 to our credentials
    no_http_version, // not an HTTP/1.x answer
    other_status,    // anything else
};

// Judges the head of a proxy's answer (up to, not including, the blank line).
verdict judge_answer(std::string_view head, auth_state state);

// "host:port" as it goes into a CONNECT line: an IPv6 literal is bracketed.
// nullopt when host or port holds a CR or LF.
std::optional<std::string> connect_authority(std::string_view host, std::string_view port);
// The host as it goes into a Host header: an IPv6 literal is bracketed.
std::string host_header_value(std::string_view host);

// The CONNECT request for the plain (empty credentials) or Basic attempt.
std::string connect_request(std::string_view authority, std::string_view basic_credentials);

// Reads an HTTP head with 10-second timed reads into `buf` until it holds
// "\r\n\r\n" or is full. `used` is the byte count read, `head_len` the length
// of the head before the blank line (when complete).
enum class head_status { complete, full, timeout, closed };
head_status read_head(int fd, std::span<char> buf, std::size_t &used, std::size_t &head_len);

// The request text with the value of its authorization header replaced by
// its length, fit for the log.
std::string masked_for_log(std::string_view request);

} // namespace hvc::proxy
#endif
