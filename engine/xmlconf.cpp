// The gateway's XML client configuration. The answer is scraped with plain
// marker searches rather than an XML parser: the gateway writes a fixed,
// flat document, and each value is cut to its field, so nothing the gateway
// sends can reach beyond a buffer.
#include "xmlconf.h"

#include "https.h"
#include "log.h"
#include "shown_text.h"

#include <errno.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Field sizes (with their NUL) that the scraped values are cut to.
constexpr size_t client_config_size = 256;
constexpr size_t option_size = 64;
constexpr size_t addr_node_size = 256;
constexpr size_t addr_value_size = 64;
// The list stops growing here; a whole item always fits after it.
constexpr size_t split_soft_limit = 16352;
constexpr size_t split_hard_limit = XML_SPLIT_TUNNEL_SIZE - 1;

// Answers this short are not a configuration at all.
constexpr int shortest_answer = 11;

constexpr int read_scratch = 8192;

xml_settings current{};

// The text between the first start marker and the next end marker, cut to
// a field of `size` bytes; nullopt when either marker is missing.
std::optional<std::string_view> between(std::string_view text, std::string_view start, std::string_view end,
                                        size_t size)
{
    size_t from = text.find(start);
    if (from == std::string_view::npos)
        return std::nullopt;
    from += start.size();
    size_t to = text.find(end, from);
    if (to == std::string_view::npos)
        return std::nullopt;
    return text.substr(from, std::min(to - from, size - 1));
}

int option_value(std::string_view client_config, std::string_view attribute)
{
    auto value = between(client_config, attribute, "'", option_size);
    if (!value)
        return -1;
    return value->size() == 2 && strncasecmp(value->data(), "on", 2) == 0 ? 1 : 0;
}

void copy_field(char *out, size_t size, std::string_view value)
{
    size_t n = std::min(value.size(), size - 1);
    memcpy(out, value.data(), n);
    out[n] = '\0';
}

void parse_client_options(std::string_view text, xml_settings &out)
{
    auto cc = between(text, "<client-config", "/>", client_config_size);
    if (!cc || cc->empty()) {
        out.save_password = out.keep_alive = out.auto_connect = -1;
        return;
    }
    out.save_password = option_value(*cc, "save-password='");
    out.keep_alive = option_value(*cc, "keep-alive='");
    out.auto_connect = option_value(*cc, "auto-connect='");
}

// The split list between the section's tags. A node without an address or a
// mask makes the whole list untrustworthy, so it is dropped, and the tunnel
// keeps the list the login gave.
void parse_split_tunnel(std::string_view text, xml_settings &out)
{
    constexpr std::string_view open_tag = "<split-tunnel-info>";
    size_t begin = text.find(open_tag);
    if (begin == std::string_view::npos)
        return;
    err_msg("xml parsing split tunnel info");
    std::string_view rest = text.substr(begin + open_tag.size());
    rest = rest.substr(0, rest.find("</split-tunnel-info>"));

    std::string list;
    for (;;) {
        if (list.size() >= split_soft_limit)
            break;
        auto node = between(rest, "<addr ", "/>", addr_node_size);
        if (!node) {
            err_msg("failed get addr node. rest: %s", hvc::shown_text(rest).c_str());
            break;
        }
        std::string node_text(*node);
        auto ip = between(*node, "ip='", "'", addr_value_size);
        if (!ip) {
            err_msg("failed get ip. buf: %s", hvc::shown_text(node_text).c_str());
            return;
        }
        auto mask = between(*node, " mask='", "'", addr_value_size);
        if (!mask) {
            err_msg("failed get mask. buf: %s", hvc::shown_text(node_text).c_str());
            return;
        }
        // Whole items only: a list cut inside an item would name a network
        // that the gateway never sent.
        if (list.size() + ip->size() + 1 + mask->size() + 1 > split_hard_limit + 1)
            break;
        list.append(*ip).append("/").append(*mask).append(",");
        size_t consumed = static_cast<size_t>(node->data() - rest.data()) + node->size();
        size_t close = rest.find("/>", consumed);
        rest = rest.substr(close + 2);
    }
    if (!list.empty())
        list.pop_back();
    copy_field(out.split_tunnel, sizeof out.split_tunnel, list);
    err_msg("xml parse split tunnel info success. Buffer length: %d bytes", static_cast<int>(list.size()));
}

// A read of the tunnel connection that remembers how it failed.
class xml_source final : public hvc::https::byte_source {
public:
    explicit xml_source(SSL *ssl) : ssl_(ssl) {}
    int read_some(char *buf, int size) override
    {
        if (broke_)
            return failed;
        for (;;) {
            ERR_clear_error();
            int n = SSL_read(ssl_, buf, std::min(size, read_scratch - 1));
            if (n > 0)
                return n;
            int err = SSL_get_error(ssl_, n);
            if (err == SSL_ERROR_SYSCALL && (errno == EINTR || errno == ERESTART))
                continue;
            broke_ = true;
            result_ = n;
            return n == 0 || err == SSL_ERROR_ZERO_RETURN ? end_of_stream : failed;
        }
    }
    bool broke() const { return broke_; }
    // The failed read's result.
    int result() const { return result_; }

private:
    SSL *ssl_;
    bool broke_ = false;
    int result_ = 0;
};

void dump_answer(const char *buf, int len)
{
    // The gateway's answer as text: its line breaks escaped like everything
    // else, so that no line of it can pose as a line of the log.
    dbg_msg(1, "[xml config]: GET /remote/zantisslvpn_xml ... (received %d bytes): \n%s\n----\n", len,
            hvc::shown_text(std::string_view(buf, static_cast<size_t>(std::max(len, 0)))).c_str());
}

} // namespace

extern "C" {

int get_between(const char *text, const char *start, const char *end, char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    out[0] = '\0';
    if (!text || !start || !end)
        return 0;
    auto value = between(text, start, end, static_cast<size_t>(size));
    if (!value)
        return 0;
    copy_field(out, static_cast<size_t>(size), *value);
    return static_cast<int>(value->size());
}

void parse_xml_settings(const char *response, xml_settings *out)
{
    if (!out)
        return;
    *out = xml_settings{};
    std::string_view text = response ? response : "";
    parse_client_options(text, *out);
    if (auto dns = between(text, "dns domain='", "'", sizeof out->dns_suffix)) {
        copy_field(out->dns_suffix, sizeof out->dns_suffix, *dns);
        err_msg("dns suffix: %s\n", hvc::shown_text(out->dns_suffix).c_str());
    }
    parse_split_tunnel(text, *out);
}

int fetch_xml_config(tunnel_ctx *ctx, SSL *ssl)
{
    // Until a configuration has been read the gateway's options are unknown,
    // not "off": a client must not drop a saved password because a fetch failed.
    current = xml_settings{};
    current.save_password = current.keep_alive = current.auto_connect = -1;
    if (!ctx || !ssl)
        return -5;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[XML_RESPONSE_SIZE]);
    if (!buf)
        return -1;

    std::string request = "GET /remote/zantisslvpn_xml HTTP/1.1\r\nHost: sslvpn\r\nCookie: SVPNCOOKIE=";
    request.append(ctx->cookie ? ctx->cookie : "").append("\r\n\r\n");
    ERR_clear_error();
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
        return -4;
    struct timespec pause = {0, 100000};
    nanosleep(&pause, nullptr);

    xml_source source(ssl);
    int len = hvc::https::read_response(source, buf.get(), XML_RESPONSE_SIZE);
    if (source.broke()) {
        bool head_done = std::string_view(buf.get(), static_cast<size_t>(len)).find("\r\n\r\n") != std::string_view::npos;
        err_msg(head_done ? "error: GetHttpResponse(2) = %d\n" : "error: GetHttpResponse(1) = %d\n", source.result());
        dump_answer(buf.get(), len);
        return -5;
    }
    dump_answer(buf.get(), std::min(len, XML_RESPONSE_SIZE - 2));
    if (len <= shortest_answer)
        return -5;
    parse_xml_settings(buf.get(), &current);
    return 0;
}

void get_xml_settings(xml_settings *out)
{
    if (out)
        *out = current;
}

int ssl_read_all(SSL *ssl, void *buf, int count)
{
    if (!ssl || !buf || count <= 0)
        return -2;
    char *p = static_cast<char *>(buf);
    while (count > 0) {
        ERR_clear_error();
        int n = SSL_read(ssl, p, count);
        if (n > 0) {
            p += n;
            count -= n;
            continue;
        }
        int err = SSL_get_error(ssl, n);
        if (err == SSL_ERROR_SYSCALL && (errno == EINTR || errno == ERESTART))
            continue;
        return -1;
    }
    return 0;
}

} // extern "C"
