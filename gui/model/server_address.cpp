#include "server_address.h"

#include "number_text.h"
#include "url.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace hvc::gui {

namespace {

constexpr size_t url_size = 1024;
constexpr size_t host_size = 512;
constexpr size_t realm_size = 128;

struct url_deleter {
    void operator()(url_parts *u) const { free_url(u); }
};

std::string cut(const char *text, size_t field_size)
{
    return std::string(text, strnlen(text, field_size - 1));
}

} // namespace

GatewayAddress ResolveServerText(const std::string &server, const std::string &port_field)
{
    GatewayAddress out;
    if (auto port = ParseWholeNumber(port_field)) {
        out.port = *port;
        out.port_text = port_field;
    } else {
        // The port stays 443 from its initialiser; only the text used in messages is set here.
        out.port_text = "443";
    }

    char url_text[url_size];
    if (server.find("://") != std::string::npos)
        snprintf(url_text, sizeof url_text, "%s", server.c_str());
    else
        snprintf(url_text, sizeof url_text, "https://%s", server.c_str());

    std::unique_ptr<url_parts, url_deleter> url(parse_url(url_text));
    // An unparsable address or any scheme other than https leaves valid false, with only the
    // port-field values set.
    if (!url || !url->scheme || strcmp(url->scheme, "https") != 0 || !url->host)
        return out;

    out.valid = true;
    out.host = cut(url->host, host_size);
    if (url->port) {
        const long port = strtol(url->port, nullptr, 10);
        // A port in the address that is zero, negative or not a number leaves the port field's
        // value.
        if (port > 0) {
            out.port = port;
            out.port_text = url->port;
        }
    }
    // A path of just "/" gives no realm.
    if (url->path && strcmp(url->path, "/") != 0)
        out.realm = cut(url->path, realm_size);
    return out;
}

} // namespace hvc::gui
