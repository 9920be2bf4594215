/*
 * Turns the command line into a Config and builds the help text. Each option is looked up in a
 * table of setters. A setter either copies its value into a Config field or checks it first:
 * numbers within a range, IPv4 addresses, host:port, or scenario names from kScenarios. The first
 * setter that fails ends parsing with a message. kScenarios serves both ends: its names are the
 * only ones --scenario accepts, and its descriptions are printed under the option list by
 * usage_text.
 */
#include "options.h"

#include "http.h"

#include <arpa/inet.h>

#include <charconv>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace testgw {
namespace {

// name is the exact word given to --scenario; what is the one-line help printed after it.
struct Scenario {
    const char *name;
    const char *what;
};

// Entries are printed in this order by usage_text. A name listed here is accepted by --scenario,
// but it only changes behaviour where code tests Config::has for it.
constexpr Scenario kScenarios[] = {
    {"plain", "ordinary login (also when no scenario is given)"},
    {"token", "the login page has the token field; a right login is answered ret=2, then the code is checked"},
    {"token-email", "as token, answered ret=3 with an e-mail address as tokeninfo"},
    {"token-sms", "as token, answered ret=4 with a phone number as tokeninfo"},
    {"token-drift", "as token; the right code is answered ret=5, then code must repeat it and code2 bring a new one"},
    {"token-ret1", "as token, but a right login is answered ret=1 without a cookie"},
    {"token-ret-long", "as token, but a right login is answered ret=22"},
    {"new-pin", "a right login is answered with the new-PIN page; a non-empty PIN is taken"},
    {"new-pin-idx", "as new-pin, the page also carries a hidden idx value"},
    {"password-change", "a right login is answered with the password-change page; the new password replaces the old"},
    {"cookie-on-login", "the login page itself sets the session cookie"},
    {"too-many-attempts", "the login page says \"Too many bad login attempts\""},
    {"chunked", "every response body is sent chunked"},
    {"no-length", "responses have neither Content-Length nor chunking; the gateway closes after each"},
    {"big-page", "the login page is larger than 64 KiB"},
    {"split-head", "each response head goes out in several TLS records, its final CRLFCRLF split after 3 bytes "
                   "(chunked bodies: size line, data and CRLF split as well)"},
    {"split-head-2", "as split-head, split after 2 bytes"},
    {"split-head-1", "as split-head, split after 1 byte"},
    {"stall-handshake", "accept TCP connections and never answer"},
    {"stall", "read the request for --fault-path and never answer"},
    {"stall-body", "answer --fault-path with the head and half the body, then nothing"},
    {"endless-body", "answer --fault-path with a Content-Length of 10^12 and body bytes until the client goes"},
    {"endless-chunks", "answer --fault-path with 16 KiB chunks until the client goes"},
    {"drip", "answer --fault-path one head byte every --fault-delay-ms (1000 when 0), never ending the head"},
    {"drop", "on the request for --fault-path close the connection, without a TLS close"},
    {"drop-body", "answer --fault-path with the head and half the body, then close without a TLS close"},
    {"no-text6", "the tunnel-parameter page has no text6 field"},
    {"no-text7", "the tunnel-parameter page has no text7 field"},
    {"no-version", "the tunnel-parameter page has no PLKversion"},
    {"limit-user", "the tunnel-parameter page carries the limited-user mark"},
    {"xml-options", "the XML has a client-config element with --client-config"},
    {"xml-dns", "the XML has a DNS suffix, --dns-suffix"},
    {"xml-split", "the XML has a split-tunnel list, --split"},
    {"xml-split-nomask", "the XML split-tunnel list has a node without a mask"},
    {"xml-split-empty", "the XML has an empty split-tunnel section"},
    {"xml-short", "the XML request is answered with 11 bytes"},
    {"xml-chunked", "the XML response is sent chunked"},
    {"frame-bad-magic", "tunnel: a frame with magic 0x4141 between two good ones"},
    {"frame-short", "tunnel: a frame whose total is below the header size between two good ones"},
    {"frame-oversize", "tunnel: a frame whose total is 16385 between two good ones"},
    {"frame-empty", "tunnel: a frame with an empty payload between two good ones"},
    {"frame-split", "tunnel: every frame goes out as two TLS records, header and payload"},
    {"tunnel-close", "tunnel: after one good frame, TLS close and disconnect"},
    {"tunnel-drop", "tunnel: after one good frame, disconnect without a TLS close"},
    {"tunnel-stall", "tunnel: once IPCP is up, nothing more is answered or relayed; the connection stays open"},
    {"tunnel-refuse", "tunnel: the tunnel request is answered by a TLS close, before any frame"},
    {"tunnel-silent", "tunnel: the tunnel request is taken, then nothing is ever answered or relayed"},
    {"tunnel-slow", "tunnel: the PPP link answers only --fault-delay-ms after the tunnel opened (what the client "
                    "sent meanwhile is taken then)"},
    {"ipcp-half", "tunnel: the PPP server acknowledges the client's IPCP request and never sends its own; LCP "
                  "echoes are still answered"},
    {"lcp-discard-flood", "tunnel: once IPCP is up, LCP Discard-Requests, 1000 to a TLS write, for --flood-ms"},
    {"lcp-discard-flood-distinct", "tunnel: the same flood, each Discard-Request with an identifier and magic "
                                   "number of its own"},
    {"hostile-text", "the new-PIN and password-change messages and the token-email/sms tokeninfo carry terminal "
                     "escapes, a bidi override, \"$\" and (tokeninfo) a line break with a forged login line"},
    {"separator-text", "the same messages and tokeninfo carry U+2028, U+2029, U+061C, U+00AD, U+FEFF and an emoji "
                       "sequence joined by U+200D"},
    {"posing-text", "the new-PIN and password-change messages begin as the client's own certificate question"},
    {"posing-joiner", "as posing-text, the messages begun by an invisible U+200D"},
    {"posing-space", "as posing-text, the messages begun by a space"},
    {"posing-lookalike", "as posing-text, the messages' first letter the Cyrillic Es (U+0421)"},
    {"posing-capitals", "as posing-text, the messages' first word in capital letters"},
    {"posing-c1", "as posing-text, in letters whose UTF-8 continuation byte 0x9b a Latin-1 terminal reads as CSI: "
                  "the screen cleared, the posed question alone, what follows it concealed"},
    {"posing-after-wall", "as posing-text, after 900 bytes 0x01 that a client shows as 3600 characters of escapes"},
};

// Linear search with an exact, case-sensitive match, so "Plain" or "plain " is unknown.
bool known_scenario(std::string_view name)
{
    for (const auto &s : kScenarios)
        if (name == s.name)
            return true;
    return false;
}

// Accepts only text that is wholly a number of type T within [low, high]. An empty string, a
// leading '+' or space, trailing characters, or a value outside T all fail, and out is left
// unchanged. Example: "0x10" fails, because from_chars reads 0 and stops at 'x', so end is not the
// end of the text.
template <class T>
bool parse_number(std::string_view text, T &out, T low, T high)
{
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

// Splits at the last colon so IPv6 hosts work: "[::1]:8443" and "::1:8443" both give host ::1 and
// port 8443. An empty host (":80") is refused. Brackets are stripped only when something lies
// between them, so "[]" stays as it is. listen_host is written even when the port then fails, but
// that failure ends parsing anyway. Port 0 is allowed and means any free port.
bool parse_listen(std::string_view text, Config &c)
{
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return false;
    std::string_view host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    c.listen_host = std::string(host);
    return parse_number<std::uint16_t>(text.substr(colon + 1), c.listen_port, 0, 65535);
}

// inet_pton with AF_INET accepts only dotted-decimal addresses. out receives the text exactly as
// written.
bool parse_ipv4(std::string_view text, std::string &out)
{
    in_addr a{};
    std::string t(text);
    if (inet_pton(AF_INET, t.c_str(), &a) != 1)
        return false;
    out = std::move(t);
    return true;
}

// "none" gives an empty list; otherwise one or two IPv4 addresses are required. A bad address, a
// third address, or a list with no fields fails. Example: "," fails, since split_fields drops
// empty fields and nothing is added. out is cleared first, so a repeated --ppp-dns replaces the
// earlier list.
bool parse_dns(std::string_view list, std::vector<std::string> &out)
{
    out.clear();
    if (list == "none")
        return true;
    for (std::string_view item : split_fields(list, ',')) {
        std::string addr;
        // The size test comes before push_back, so it trips on the third item, with two already
        // stored.
        if (!parse_ipv4(item, addr) || out.size() == 2)
            return false;
        out.push_back(std::move(addr));
    }
    return !out.empty();
}

// Scenarios accumulate across repeated --scenario options, and the set drops duplicates. Names
// before an unknown one are already added, but the parse fails regardless. This function writes
// error itself, so parse_options keeps this message instead of its generic one.
bool add_scenarios(std::string_view list, Config &c, std::string &error)
{
    for (std::string_view name : split_fields(list, ',')) {
        if (!known_scenario(name)) {
            error = "unknown scenario: " + std::string(name);
            return false;
        }
        c.scenarios.emplace(name);
    }
    return true;
}

} // namespace

// The help text: the fixed option list, then one line per kScenarios entry.
std::string usage_text()
{
    std::string u =
        "usage: hvc_testgw --cert PEM --key PEM [options]\n"
        "  --listen ADDR:PORT      where to listen (default 127.0.0.1:0, port 0 = any free port)\n"
        "  --port-file PATH        written once listening: the port in decimal and a newline\n"
        "  --cert PEM --key PEM    server certificate (chain) and key\n"
        "  --client-ca PEM         ask clients for a certificate and check it against this CA (logged)\n"
        "  --log PATH              request and event log\n"
        "  --scenario NAME[,NAME]  repeatable; see below\n"
        "  --user U --password P   the valid credentials (default demo / demo-pass)\n"
        "  --realm R               the realm a login must name (default empty)\n"
        "  --token CODE            the right token code (default 123456)\n"
        "  --next-token CODE       token-drift: the code that must follow (default any other code)\n"
        "  --cookie VALUE          every session gets this cookie, and it is valid from the start\n"
        "  --tunnel-version 0|1    PLKversion and tunnel framing (default 1)\n"
        "  --tunnel-addr HOST:PORT text3 (default the address and port the client reached)\n"
        "  --tunnel-text TEXT      text6 (default empty)\n"
        "  --exclusive N           text7 (default 0)\n"
        "  --dns-suffix S          xml-dns value (default corp.example.test)\n"
        "  --split LIST            xml-split list, ADDR/MASK[,ADDR/MASK...]\n"
        "                          (default 10.77.0.0/255.255.255.0,192.168.77.0/255.255.255.0)\n"
        "  --client-config ATTRS   xml-options attributes, verbatim\n"
        "                          (default save-password='on' keep-alive='off' auto-connect='on')\n"
        "  --fault-path PATH       where stall, stall-body, drop, drop-body strike (default /remote/logincheck)\n"
        "  --fault-count N         how often a fault strikes; 0 = every time (default 0)\n"
        "  --fault-delay-ms N      tunnel faults wait this long after the tunnel opens (default 0)\n"
        "  --flood-ms N            how long lcp-discard-flood floods (default 3000)\n"
        "  --ppp server|echo|pppd  what terminates PPP in the tunnel (default server); echo returns every\n"
        "                          packet as it came; pppd runs a real pppd as the server on a\n"
        "                          pseudo-terminal (needs a kernel with PPP and root)\n"
        "  --pppd PATH             the pppd that --ppp pppd runs (default /usr/sbin/pppd)\n"
        "  --pppd-log FILE         --ppp pppd: pppd logs with debug to FILE\n"
        "  --tun NAME|none         the PPP server's TUN device, made in the gateway's network namespace\n"
        "                          (needs root; \"%d\" in NAME takes a free number); none: IP is dropped\n"
        "                          (default none)\n"
        "  --ppp-local ADDR        the gateway's address on the PPP link (default 10.200.0.1)\n"
        "  --ppp-client ADDR       the address the client is given (default 10.200.0.2)\n"
        "  --ppp-dns ADDR[,ADDR]   name servers handed out; \"none\" for none (default 10.200.0.53)\n"
        "  --log-frames            log every tunnel frame and PPP control packet\n"
        "scenarios:\n";
    for (const auto &s : kScenarios) {
        u += "  ";
        u += s.name;
        std::size_t len = std::string_view(s.name).size();
        // Pads names to an 18-column field, so "plain" (5 characters) gets 13 spaces. Longer names
        // such as "lcp-discard-flood-distinct" (26) get a single space, which shifts their
        // descriptions right.
        u.append(len < 18 ? 18 - len : 1, ' ');
        u += s.what;
        u += '\n';
    }
    return u;
}

// Values may follow as the next argument or after '=' in the same argument. --log-frames is the
// only option without a value; "--log-frames=1" is split and then fails as an unknown option. A
// later option overwrites an earlier one, except --scenario, which accumulates. Setters write
// straight into c, so c may be partly filled when false is returned.
bool parse_options(int argc, char **argv, Config &c, std::string &error)
{
    using Setter = std::function<bool(std::string_view)>;
    // Makes a setter that stores the value verbatim and never fails. It captures the field by
    // reference, which holds because c outlives the table.
    auto text = [](std::string &field) -> Setter {
        return [&field](std::string_view v) {
            field = std::string(v);
            return true;
        };
    };
    // Keys are views of string literals; lookup compares contents, so a view into argv finds them.
    const std::map<std::string_view, Setter> options = {
        {"--listen", [&](std::string_view v) { return parse_listen(v, c); }},
        {"--port-file", text(c.port_file)},
        {"--cert", text(c.cert)},
        {"--key", text(c.key)},
        {"--client-ca", text(c.client_ca)},
        {"--log", text(c.log_path)},
        {"--scenario", [&](std::string_view v) { return add_scenarios(v, c, error); }},
        {"--user", text(c.user)},
        {"--password", text(c.password)},
        {"--realm", text(c.realm)},
        {"--token", text(c.token)},
        {"--next-token", text(c.next_token)},
        {"--cookie", text(c.cookie)},
        {"--tunnel-version", [&](std::string_view v) { return parse_number(v, c.tunnel_version, 0, 1); }},
        {"--tunnel-addr", text(c.tunnel_addr)},
        {"--tunnel-text", text(c.tunnel_text)},
        {"--exclusive", [&](std::string_view v) { return parse_number(v, c.exclusive, -1000000, 1000000); }},
        {"--dns-suffix", text(c.dns_suffix)},
        {"--split", text(c.split)},
        {"--client-config", text(c.client_config)},
        {"--fault-path", text(c.fault_path)},
        {"--fault-count", [&](std::string_view v) { return parse_number(v, c.fault_count, 0u, 1000000u); }},
        {"--fault-delay-ms", [&](std::string_view v) { return parse_number(v, c.fault_delay_ms, 0u, 600000u); }},
        {"--flood-ms", [&](std::string_view v) { return parse_number(v, c.flood_ms, 0u, 600000u); }},
        {"--ppp",
         [&](std::string_view v) {
             // c.ppp is assigned before the value is checked. A bad value stays in c, but parsing
             // stops with an error.
             c.ppp = std::string(v);
             return v == "echo" || v == "server" || v == "pppd";
         }},
        {"--pppd", text(c.pppd_program)},
        {"--pppd-log", text(c.pppd_log)},
        {"--tun", text(c.tun)},
        {"--ppp-local", [&](std::string_view v) { return parse_ipv4(v, c.ppp_local); }},
        {"--ppp-client", [&](std::string_view v) { return parse_ipv4(v, c.ppp_client); }},
        {"--ppp-dns", [&](std::string_view v) { return parse_dns(v, c.ppp_dns); }},
    };

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--log-frames") {
            c.log_frames = true;
            continue;
        }
        std::string_view value;
        bool inline_value = false;
        // Only "--" arguments are split, and only at the first '=': "--user=a=b" sets user to
        // "a=b". Any other argument is looked up whole.
        if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inline_value = true;
        }
        auto it = options.find(arg);
        if (it == options.end()) {
            error = "unknown option: " + std::string(arg);
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= argc) {
                error = "missing value for " + std::string(arg);
                return false;
            }
            // The next argument is taken as the value whatever it looks like: "--user --password"
            // sets user to "--password".
            value = argv[++i];
        }
        if (!it->second(value)) {
            // Keeps a message a setter already wrote, such as add_scenarios' unknown-scenario
            // text.
            if (error.empty())
                error = "bad value for " + std::string(arg) + ": " + std::string(value);
            return false;
        }
    }
    // Checked after the loop, so --cert and --key may appear anywhere. They are the only options
    // without a usable default.
    if (c.cert.empty() || c.key.empty()) {
        error = "--cert and --key are required";
        return false;
    }
    return true;
}

} // namespace testgw
