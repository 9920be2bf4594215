// HTTP as the gateway speaks it: request heads in (CRLF or bare LF lines),
// responses out, cut into TLS records the way a scenario wants.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testgw {

struct HttpRequest {
    std::string method;
    std::string target; // as sent, query included
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string_view path() const; // target without its query
    std::string_view query() const;
    // First header of that name (case-insensitive).
    const std::string *header(std::string_view name) const;
    // Value of cookie `name` from the Cookie headers; nullopt when absent.
    std::optional<std::string> cookie(std::string_view name) const;
};

// Length of the head at the front of `buffer`, blank line included; 0 while
// the blank line has not arrived. A line may end in CRLF or in LF alone.
std::size_t find_head_end(std::string_view buffer);

// Parses a head as found by find_head_end. False with `error` set for a
// head that is not a request.
bool parse_request_head(std::string_view head, HttpRequest &request, std::string &error);

// Content-Length of the request: 0 when absent; nullopt when it is not a
// plain decimal number.
std::optional<std::size_t> request_body_length(const HttpRequest &request);

// application/x-www-form-urlencoded body into names and decoded values. A
// name given twice keeps its first value.
std::map<std::string, std::string, std::less<>> parse_form(std::string_view body);
std::string url_decode(std::string_view text);

bool iequals(std::string_view a, std::string_view b);

// The non-empty fields of `text` between separators.
std::vector<std::string_view> split_fields(std::string_view text, char separator);

struct HttpResponse {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw; // when set, sent as it is instead of all of the above
};

enum class BodyFraming { content_length, chunked, until_close };

// The response as the TLS records to write, in order. `split_head_end`
// 1 to 3 cuts the head's final CRLFCRLF after that many bytes (and cuts the
// head once more in its first line, and chunked bodies at every line);
// 0 writes head and body in one record.
std::vector<std::string> render_response(const HttpResponse &response, BodyFraming framing, int split_head_end);

// A byte string as one printable line: \\ \r \n \t \0 and \xHH escapes.
std::string escape_line(std::string_view bytes);

} // namespace testgw
