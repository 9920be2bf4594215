// CONNECT through an HTTP proxy, with Basic or NTLM when the proxy asks.
#include "proxy.h"

#include "coding.h"
#include "io.h"
#include "log.h"
#include "net.h"
#include "ntlm.h"
#include "shown_text.h"
#include "unique_fd.h"

#include <strings.h>

#include <cerrno>

namespace hvc::proxy {
namespace {

// The answer buffer holds answer_size - 1 = 16383 bytes, and read_head gives up with full when no
// blank line fits in it.
constexpr std::size_t answer_size = 16384;
// The Basic credentials travel base64-encoded in a buffer of this size.
constexpr std::size_t credentials_size = 16384;
// Each read_timeout call waits up to this many seconds, so a head that arrives in several pieces
// can take longer in total.
constexpr int read_seconds = 10;
constexpr std::string_view crlf = "\r\n";
// Ends the response head; head_len stops before it, so the head handed on never contains it.
constexpr std::string_view blank_line = "\r\n\r\n";
constexpr std::string_view firewall_tag = "X-Firewall-Tag: quorvane-sslvpn\r\n";

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The value of the first "Proxy-Authenticate: " header line; later ones do
// not count.
std::optional<std::string_view> first_proxy_authenticate(std::string_view head)
{
    // Matched case-insensitively, including the single space after the colon.
    constexpr std::string_view name = "Proxy-Authenticate: ";
    // The search starts after the first CRLF, which skips the status line; a head with no CRLF has
    // no header lines and yields nullopt.
    std::size_t eol = head.find(crlf);
    while (eol != std::string_view::npos) {
        std::size_t start = eol + crlf.size();
        eol = head.find(crlf, start);
        // The last header has no CRLF, because the head was cut before the blank line, so npos
        // takes the rest of the text.
        std::string_view line = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
        if (starts_with_nocase(line, name))
            return line.substr(name.size());
    }
    return std::nullopt;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    // Comparing sizes first keeps strncasecmp from reading past the shorter text.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_line_break(std::string_view s)
{
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool is_ipv6_literal(std::string_view host)
{
    // Any colon in a host that is not already bracketed counts as IPv6: "fe80::1" is bracketed,
    // "[::1]" is left as it is.
    return host.find(':') != std::string_view::npos && !host.starts_with('[');
}

std::optional<std::string> basic_credentials(std::string_view user, std::string_view pass)
{
    std::string plain;
    plain.reserve(user.size() + 1 + pass.size());
    plain.append(user).append(":").append(pass);
    // Base64 of n bytes takes 4*ceil(n/3) characters, plus one for the terminator; for user "ab"
    // and pass "cd", plain "ab:cd" is 5 bytes, giving 8 + 1 = 9.
    if (4 * ((plain.size() + 2) / 3) + 1 > credentials_size)
        return std::nullopt;
    std::string encoded(credentials_size, '\0');
    int n = base64_encode(reinterpret_cast<const unsigned char *>(plain.data()), encoded.data(),
                          static_cast<int>(plain.size()));
    // Keeps n - 1 characters; a count of zero or less leaves empty credentials, and
    // connect_request then sends no Proxy-Authorization line.
    encoded.resize(n > 0 ? static_cast<std::size_t>(n - 1) : 0);
    return encoded;
}

} // namespace

verdict judge_answer(std::string_view head, auth_state state)
{
    if (!head.starts_with("HTTP/1.0 ") && !head.starts_with("HTTP/1.1 "))
        return verdict::no_http_version;
    // The three characters after "HTTP/1.x ", e.g. "407" from "HTTP/1.1 407 Proxy..."; a shorter
    // head gives a shorter text, which ends up as other_status.
    std::string_view status = head.substr(9, 3);
    if (status == "200")
        return verdict::connected;
    if (status != "407")
        return verdict::other_status;
    // A 407 after any attempt at authentication is final, so proxy_begin retries at most once.
    if (state != auth_state::none)
        return verdict::denied;
    auto scheme = first_proxy_authenticate(head);
    if (!scheme)
        return verdict::no_auth_scheme;
    // Only a prefix is checked, so "Basic realm=..." matches; Basic is compared without regard to
    // case, NTLM with it.
    if (starts_with_nocase(*scheme, "Basic"))
        return verdict::want_basic;
    if (scheme->starts_with("NTLM"))
        return verdict::want_ntlm;
    return verdict::no_auth_scheme;
}

// Gives e.g. "[::1]:443" for host "::1" and port "443"; a CR or LF in either gives nullopt.
std::optional<std::string> connect_authority(std::string_view host, std::string_view port)
{
    if (has_line_break(host) || has_line_break(port))
        return std::nullopt;
    std::string out = host_header_value(host);
    out.append(":").append(port);
    return out;
}

std::string host_header_value(std::string_view host)
{
    if (is_ipv6_literal(host))
        return "[" + std::string(host) + "]";
    return std::string(host);
}

std::string connect_request(std::string_view authority, std::string_view basic_credentials)
{
    std::string r;
    r.reserve(128 + authority.size() + basic_credentials.size());
    // The trailing crlf after the firewall tag supplies the blank line that ends the request head.
    r.append("CONNECT ").append(authority).append(" HTTP/1.0\r\n");
    if (!basic_credentials.empty())
        r.append("Proxy-Authorization: Basic ").append(basic_credentials).append(crlf);
    r.append("User-Agent: " PROXY_USER_AGENT "\r\n").append(firewall_tag).append(crlf);
    return r;
}

head_status read_head(int fd, std::span<char> buf, std::size_t &used, std::size_t &head_len)
{
    // used counts every byte read, including any bytes that follow the blank line.
    used = 0;
    while (used < buf.size()) {
        ssize_t n = read_timeout(fd, buf.data() + used, buf.size() - used, read_seconds);
        // A -1 with errno EAGAIN is reported as timeout; any other -1, or 0, is reported as
        // closed.
        if (n == -1 && errno == EAGAIN)
            return head_status::timeout;
        if (n <= 0)
            return head_status::closed;
        // The blank line may straddle the previous read.
        std::size_t from = used >= 3 ? used - 3 : 0;
        used += static_cast<std::size_t>(n);
        std::size_t at = std::string_view(buf.data(), used).find(blank_line, from);
        if (at != std::string_view::npos) {
            head_len = at;
            return head_status::complete;
        }
    }
    return head_status::full;
}

std::string masked_for_log(std::string_view request)
{
    std::string out;
    out.reserve(request.size());
    while (!request.empty()) {
        std::size_t eol = request.find(crlf);
        std::size_t take = eol == std::string_view::npos ? request.size() : eol + crlf.size();
        std::string_view line = request.substr(0, take);
        request.remove_prefix(take);
        std::size_t colon = line.find(':');
        // A line without a colon gets an empty name and is copied unchanged.
        std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
        if (!equals_nocase(name, "Proxy-Authorization") && !equals_nocase(name, "Authorization")) {
            out.append(line);
            continue;
        }
        // Keep the scheme, hide the credentials.
        std::string_view value = line.substr(colon + 1);
        bool ends_line = value.ends_with(crlf);
        if (ends_line)
            value.remove_suffix(crlf.size());
        std::size_t lead = value.find_first_not_of(' ');
        std::size_t scheme_end = value.find(' ', lead == std::string_view::npos ? value.size() : lead);
        std::string_view kept = value.substr(0, scheme_end);
        // A value with no space after the scheme is kept whole, and the count reads 0.
        std::size_t hidden = scheme_end == std::string_view::npos ? 0 : value.size() - scheme_end - 1;
        out.append(name).append(":").append(kept);
        out.append(" <").append(std::to_string(hidden)).append(" characters hidden>");
        if (ends_line)
            out.append(crlf);
    }
    return out;
}

} // namespace hvc::proxy

// Returns the connected socket; -1 for most failures, -2 when the proxy answers with a status
// other than 200 or 407, -3 when do_ntlm_auth returns -2.
extern "C" int proxy_begin(const char *proxy_host, const char *proxy_port, const char *proxy_user,
                           const char *proxy_pass, const char *host, const char *port)
{
    using namespace hvc::proxy;
    std::string_view user = proxy_user != nullptr ? proxy_user : "";
    std::string_view pass = proxy_pass != nullptr ? proxy_pass : "";

    // A line break in the gateway's name would end the CONNECT line early and
    // let the rest of the name pose as headers of its own.
    auto authority = connect_authority(host, port);
    if (!authority) {
        err_msg("proxy_begin -> line break in gateway host or port, not sent");
        return -1;
    }

    auth_state state = auth_state::none;
    // Each pass opens a new connection. State moves from none to basic or ntlm; NTLM returns from
    // inside the switch, and a second 407 is denied, so there are at most two passes.
    for (;;) {
        // The socket closes on every return except those that release it to the caller.
        hvc::unique_fd fd(tcp_connect(proxy_host, proxy_port));
        if (!fd)
            return -1;

        std::string request;
        switch (state) {
        case auth_state::none:
            request = connect_request(*authority, {});
            break;
        case auth_state::basic: {
            auto credentials = basic_credentials(user, pass);
            if (!credentials) {
                err_msg("proxy_begin -> proxy credentials too long");
                return -1;
            }
            request = connect_request(*authority, *credentials);
            break;
        }
        case auth_state::ntlm: {
            std::string line = "CONNECT " + *authority + " HTTP/1.0";
            std::string host_value = host_header_value(host);
            // The temporary strings live until the end of the full call, so their c_str pointers
            // stay valid for do_ntlm_auth, which carries out the whole NTLM exchange on this
            // connection.
            const int rc = do_ntlm_auth(fd.get(), std::string(user).c_str(), std::string(pass).c_str(),
                                        line.c_str(), host_value.c_str(), PROXY_USER_AGENT, NTLM_MODE_PROXY);
            if (rc == 0)
                return fd.release();
            return rc == -2 ? -3 : -1;
        }
        }

        // Credentials are masked so that Basic secrets never reach the debug log.
        dbg_msg(1, "\nProxy <- %s\n", masked_for_log(request).c_str());
        if (writen(fd.get(), request.data(), request.size()) < 0) {
            err_ret("proxy_hook -> writen");
            return -1;
        }

        std::string answer(answer_size - 1, '\0');
        std::size_t used = 0, head_len = 0;
        switch (read_head(fd.get(), answer, used, head_len)) {
        case head_status::complete:
            break;
        case head_status::timeout:
            err_msg("proxy timeout\n");
            return -1;
        case head_status::closed:
            err_msg("proxy_hook -> read_timeout\n");
            return -1;
        case head_status::full:
            err_msg("proxy_hook -> no cariage return");
            return -1;
        }
        // Bytes read beyond the head are dropped.
        std::string_view head(answer.data(), head_len);
        dbg_msg(1, "Proxy -> %s", hvc::shown_text(head).c_str());

        switch (judge_answer(head, state)) {
        case verdict::connected:
            dbg_msg(1, "Proxy connection successful");
            return fd.release();
        case verdict::want_basic:
            dbg_msg(0, "proxy want 'Basic' authentification");
            // Leaving the switch sends the loop round again, so the Basic request goes out on a
            // fresh connection.
            state = auth_state::basic;
            break;
        case verdict::want_ntlm:
            err_msg("proxy want 'NTLM' authentification");
            state = auth_state::ntlm;
            break;
        case verdict::no_auth_scheme:
            err_msg("No valid proxy auth scheme");
            return -1;
        case verdict::denied:
            err_msg("Proxy denies authorization");
            return -1;
        case verdict::no_http_version:
            err_msg("proxy_hook -> no HTTP version");
            return -1;
        case verdict::other_status:
            err_msg("Error in proxy answer");
            // The distinct -2 tells the caller that the proxy answered, but with an unexpected
            // status.
            return -2;
        }
    }
}
