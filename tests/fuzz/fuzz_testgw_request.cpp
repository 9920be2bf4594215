// The test gateway's request reading over arbitrary bytes: head end, head,
// body length, cookie and form parsing, and the log line escaping.
#include "http.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::size_t head = testgw::find_head_end(in);
    if (head > in.size())
        __builtin_trap();
    testgw::HttpRequest req;
    std::string error;
    if (testgw::parse_request_head(in.substr(0, head ? head : in.size()), req, error)) {
        (void)req.path();
        (void)req.query();
        (void)req.cookie("SVPNCOOKIE");
        (void)testgw::request_body_length(req);
    }
    auto form = testgw::parse_form(in.substr(head));
    (void)form;
    std::string line = testgw::escape_line(in);
    if (line.find('\n') != std::string::npos || line.find('\r') != std::string::npos)
        __builtin_trap();
    return 0;
}
