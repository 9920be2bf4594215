/*
 * HTTP/1.1 helpers for the test gateway: finding the end of a request head, parsing it, reading
 * Content-Length, cookies and url-encoded forms, and rendering responses. Header names match
 * case-insensitively, and lookups return the first match. render_response can cut a response into
 * several pieces, with the cuts falling inside line endings and chunk lines. escape_line turns any
 * bytes into one printable line.
 */
#include "http.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace testgw {
namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    // A trailing '\r' is dropped as well, so the value of a CRLF line comes out without it.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string hex(std::size_t n)
{
    char buf[32];
    // Lowercase with no leading zeros, as chunk sizes are written: 300 becomes "12c".
    std::snprintf(buf, sizeof buf, "%zx", n);
    return buf;
}

// Chunk sizes: a five-byte chunk first, then a one-byte chunk, then larger
// ones, so that short bodies still take several chunks.
std::size_t chunk_size(std::size_t index)
{
    // Example: a 10-byte body goes out as chunks of 5, 1 and 4 bytes; from the fourth chunk on,
    // each takes up to 4000 bytes.
    static constexpr std::size_t sizes[] = {5, 1, 300};
    return index < std::size(sizes) ? sizes[index] : 4000;
}

} // namespace

bool iequals(std::string_view a, std::string_view b)
{
    // Only ASCII letters are folded, so any other byte must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::vector<std::string_view> split_fields(std::string_view text, char separator)
{
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto at = text.find(separator);
        // Empty fields are dropped: "a;;b;" yields just "a" and "b".
        if (at != 0)
            out.push_back(text.substr(0, at));
        text = at == std::string_view::npos ? std::string_view{} : text.substr(at + 1);
    }
    return out;
}

std::string_view HttpRequest::path() const
{
    std::string_view t = target;
    // With no '?', find gives npos and the whole target is the path.
    return t.substr(0, t.find('?'));
}

std::string_view HttpRequest::query() const
{
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

const std::string *HttpRequest::header(std::string_view name) const
{
    for (const auto &[k, v] : headers)
        if (iequals(k, name))
            return &v;
    return nullptr;
}

std::optional<std::string> HttpRequest::cookie(std::string_view name) const
{
    // Each Cookie header is searched in order, and the first item whose trimmed name equals name
    // exactly (case counts) wins.
    for (const auto &[k, v] : headers) {
        if (!iequals(k, "Cookie"))
            continue;
        for (std::string_view item : split_fields(v, ';')) {
            item = trim(item);
            auto eq = item.find('=');
            if (eq != std::string_view::npos && trim(item.substr(0, eq)) == name)
                return std::string(trim(item.substr(eq + 1)));
        }
    }
    return std::nullopt;
}

std::size_t find_head_end(std::string_view b)
{
    // A blank line may be "\n\n" or "\n\r\n". The result is the offset just past it, or 0 while
    // the head is incomplete. Example: "GET / HTTP/1.1\r\n\r\n" has its first '\n' at 15 and
    // returns 18.
    for (std::size_t i = b.find('\n'); i != std::string_view::npos; i = b.find('\n', i + 1)) {
        if (i + 1 < b.size() && b[i + 1] == '\n')
            return i + 2;
        if (i + 2 < b.size() && b[i + 1] == '\r' && b[i + 2] == '\n')
            return i + 3;
    }
    return 0;
}

bool parse_request_head(std::string_view head, HttpRequest &req, std::string &error)
{
    // Reset first, so headers from an earlier parse into the same object do not remain.
    req = HttpRequest{};
    bool first = true;
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view{} : head.substr(nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (first) {
            first = false;
            auto sp1 = line.find(' ');
            auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
            // The method and target must both be non-empty. The version is everything after the
            // second space.
            if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
                error = "bad request line";
                return false;
            }
            req.method = std::string(line.substr(0, sp1));
            req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
            req.version = std::string(line.substr(sp2 + 1));
            if (!req.version.starts_with("HTTP/")) {
                error = "bad request line";
                return false;
            }
            continue;
        }
        // The blank line ends the head; anything after it is ignored.
        if (line.empty())
            break;
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            error = "bad header line";
            return false;
        }
        req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    // Still set only when head held no line at all.
    if (first) {
        error = "empty head";
        return false;
    }
    return true;
}

std::optional<std::size_t> request_body_length(const HttpRequest &req)
{
    const std::string *v = req.header("Content-Length");
    // No Content-Length header means an empty body.
    if (!v)
        return 0;
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be digits that fit size_t: "12x", "-1" and an overflowing number all
    // give nullopt.
    if (v->empty() || ec != std::errc() || end != v->data() + v->size())
        return std::nullopt;
    return n;
}

std::string url_decode(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::map<std::string, std::string, std::less<>> parse_form(std::string_view body)
{
    std::map<std::string, std::string, std::less<>> form;
    for (std::string_view item : split_fields(body, '&')) {
        auto eq = item.find('=');
        std::string name = url_decode(item.substr(0, eq));
        // An item without '=' gets an empty value. For a repeated name, emplace keeps the first
        // value.
        std::string value = eq == std::string_view::npos ? std::string{} : url_decode(item.substr(eq + 1));
        form.emplace(std::move(name), std::move(value));
    }
    return form;
}

std::vector<std::string> render_response(const HttpResponse &r, BodyFraming framing, int split)
{
    // A raw response is sent as given, in one piece, without any framing.
    if (!r.raw.empty())
        return {r.raw};

    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
    for (const auto &[k, v] : r.headers)
        head += k + ": " + v + "\r\n";
    switch (framing) {
    case BodyFraming::content_length:
        head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
        break;
    case BodyFraming::chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case BodyFraming::until_close:
        head += "Connection: close\r\n";
        break;
    }
    head += "\r\n";

    std::vector<std::string> out;
    if (split > 0) {
        // head.size() - 4 is where the final "\r\n\r\n" begins, so split 1 to 3 cuts inside it.
        // Example: with split 1 the third piece starts with "\n\r\n".
        std::size_t cut = std::min<std::size_t>(10, head.size() - 4);
        std::size_t end_cut = head.size() - 4 + static_cast<std::size_t>(split);
        out.push_back(head.substr(0, cut));
        out.push_back(head.substr(cut, end_cut - cut));
        out.push_back(head.substr(end_cut));
    } else {
        out.push_back(head);
    }

    // The body rides in the last piece, so it reaches the socket in the same write as the head's
    // end.
    if (framing != BodyFraming::chunked) {
        out.back() += r.body;
        return out;
    }
    std::string_view body = r.body;
    for (std::size_t i = 0; !body.empty(); ++i) {
        std::size_t n = std::min(chunk_size(i), body.size());
        if (split > 0) {
            // The size line's "\r" and "\n" go into separate pieces, and each chunk's data and
            // closing CRLF get pieces of their own.
            out.back() += hex(n) + "\r";
            out.push_back("\n" + std::string(body.substr(0, n)));
            out.push_back("\r\n");
        } else {
            out.back() += hex(n) + "\r\n" + std::string(body.substr(0, n)) + "\r\n";
        }
        body.remove_prefix(n);
    }
    // The zero-size chunk and the empty trailer end the body.
    out.back() += "0\r\n\r\n";
    return out;
}

std::string escape_line(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            // Other control bytes and all bytes from 0x7F up become \xHH in uppercase; buf holds
            // those four characters and the NUL.
            if (c < 0x20 || c >= 0x7F) {
                char buf[5];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

} // namespace testgw
