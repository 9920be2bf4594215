// The test gateway's parsers on their own: request heads, forms, frames.
#include "frames.h"
#include "http.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace testgw;

// find_head_end returns the offset one past the blank line that ends the head, or 0 while no blank
// line has arrived. For example, "GET / HTTP/1.1\r\n" is 16 bytes and "A: b\r\n" brings it to 22,
// so the final CRLF ends the head at 24, where "body" starts.
TEST(TestGatewayParts, HeadEndsAtTheFirstBlankLineOfEitherKind)
{
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nbody"), 24u);
    // The explicit length keeps the trailing NUL in the input. The LF-only head is 15 + 5 + 1 = 21
    // bytes, so the NUL is left outside the head.
    EXPECT_EQ(find_head_end(std::string_view("GET / HTTP/1.1\nA: b\n\n\0", 22)), 21u);
    // A lone CR after the last header is not yet a blank line, so the head is still incomplete.
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r"), 0u);
    EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n"), 0u);
    EXPECT_EQ(find_head_end(""), 0u);
}

TEST(TestGatewayParts, RequestHeadParsesWithEitherLineEnd)
{
    for (std::string nl : {"\r\n", "\n"}) {
        HttpRequest r;
        std::string error;
        // The query keeps its percent escapes, and the spaces around "abc" in the Cookie header
        // must not end up in the cookie's value.
        std::string head = "GET /remote/login?realm=a%20b HTTP/1.1" + nl + "Host: x:1" + nl +
                           "Cookie: a=1; SVPNCOOKIE=abc ; z=2" + nl + nl;
        ASSERT_TRUE(parse_request_head(head, r, error)) << error;
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path(), "/remote/login");
        EXPECT_EQ(r.query(), "realm=a%20b");
        // The lookup is by "host" while the header was sent as "Host", so header names must match
        // regardless of case.
        ASSERT_NE(r.header("host"), nullptr);
        EXPECT_EQ(*r.header("host"), "x:1");
        EXPECT_EQ(r.cookie("SVPNCOOKIE"), "abc");
        EXPECT_EQ(r.cookie("b"), std::nullopt);
    }
    HttpRequest r;
    std::string error;
    // A request line that is not method, path and version is refused, and so is a header line
    // without a colon.
    EXPECT_FALSE(parse_request_head("GARBAGE\r\n\r\n", r, error));
    EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nno colon\r\n\r\n", r, error));
}

TEST(TestGatewayParts, ContentLengthIsPlainDecimal)
{
    // The request carries only the Content-Length header under test.
    auto length = [](const char *value) {
        HttpRequest r;
        r.headers.emplace_back("Content-Length", value);
        return request_body_length(r);
    };
    EXPECT_EQ(length("12"), 12u);
    // Leading zeros are accepted, but a hex prefix, a sign or an empty value gives nullopt. A
    // request with no Content-Length has a body length of 0, not nullopt.
    EXPECT_EQ(length("012"), 12u);
    EXPECT_EQ(length("0x12"), std::nullopt);
    EXPECT_EQ(length("-1"), std::nullopt);
    EXPECT_EQ(length(""), std::nullopt);
    EXPECT_EQ(request_body_length(HttpRequest{}), 0u);
}

TEST(TestGatewayParts, FormValuesAreDecoded)
{
    // Here "+" becomes a space. "realm=" and a bare "code" both give a present key with an empty
    // value, and the first "username" wins over the duplicate.
    auto f = parse_form("username=a%26b&credential=x+y%25&realm=&code&username=second");
    EXPECT_EQ(f["username"], "a&b");
    EXPECT_EQ(f["credential"], "x y%");
    EXPECT_EQ(f.count("realm"), 1u);
    EXPECT_EQ(f["code"], "");
    // Escapes that are cut short or not hex are copied literally, and decoding continues after
    // them: "%zz%41" keeps "%zz" and still turns "%41" into "A".
    EXPECT_EQ(url_decode("%4"), "%4");
    EXPECT_EQ(url_decode("%zz%41"), "%zzA");
}

TEST(TestGatewayParts, FrameReaderTakesWholeFramesAndNamesDefects)
{
    struct Case {
        int version;
        std::string bytes;
        FrameReader::Status status;
        std::size_t consumed;
    };
    using S = FrameReader::Status;
    // A version 0 header is total then magic, two big-endian bytes each; version 1 adds a two-byte
    // payload length. The total counts the header, so 0x0006 is 4 + 2 bytes. A total below the
    // header size is bad_total, a length field that disagrees with total − 6 is bad_length_field,
    // and a partial frame is need_more. No bytes are consumed unless a frame comes out.
    const Case cases[] = {
        {0, std::string("\x00\x06\x50\x50", 4) + "ab", S::frame, 6},
        {1, std::string("\x00\x08\x50\x50\x00\x02", 6) + "ab", S::frame, 8},
        {1, std::string("\x00\x06\x50\x50\x00\x00", 6), S::frame, 6},
        {0, std::string("\x00\x06\x50\x50", 4) + "a", S::need_more, 0},
        {1, std::string("\x00\x08\x50", 3), S::need_more, 0},
        {0, std::string("\x00\x06\x41\x41", 4) + "ab", S::bad_magic, 0},
        {0, std::string("\x00\x03\x50\x50", 4), S::bad_total, 0},
        {1, std::string("\x00\x05\x50\x50\x00\x00", 6), S::bad_total, 0},
        {1, std::string("\x00\x08\x50\x50\x00\x03", 6) + "ab", S::bad_length_field, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.bytes));
        FrameReader reader(k.version);
        std::size_t consumed = 0;
        auto r = reader.next(k.bytes, consumed);
        EXPECT_EQ(r.status, k.status);
        EXPECT_EQ(consumed, k.consumed);
        if (r.status == S::frame) {
            // The payload is everything after the 4- or 6-byte header.
            EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), k.bytes.substr(k.version == 0 ? 4 : 6));
        }
    }
}

TEST(TestGatewayParts, EncodedFramesReadBack)
{
    for (int version : {0, 1}) {
        std::string payload(1000, 'x');
        std::string two = encode_frame(version, std::span(reinterpret_cast<const std::uint8_t *>(payload.data()),
                                                          payload.size()));
        two += two;
        FrameReader reader(version);
        std::size_t consumed = 0;
        // next() starts reading at `consumed` and advances it, so successive calls on the same
        // buffer walk the two frames. Once `consumed` reaches the end, the next call reports
        // need_more.
        EXPECT_EQ(reader.next(two, consumed).payload.size(), 1000u);
        EXPECT_EQ(reader.next(two, consumed).payload.size(), 1000u);
        EXPECT_EQ(consumed, two.size());
        EXPECT_EQ(reader.next(two, consumed).status, FrameReader::Status::need_more);
    }
}

TEST(TestGatewayParts, RenderedChunksAddUpToTheBody)
{
    HttpResponse r;
    r.body = std::string(5000, 'b');
    // Each split value must still render to a valid chunked stream. Only the concatenation of the
    // pieces is checked.
    for (int split : {0, 1, 2, 3}) {
        std::string all;
        for (const auto &s : render_response(r, BodyFraming::chunked, split))
            all += s;
        std::size_t at = find_head_end(all);
        ASSERT_GT(at, 0u);
        std::string body;
        // Each chunk is a hex size line, that many bytes, then CRLF. A size of 0 ends the body.
        for (;;) {
            std::size_t eol = all.find("\r\n", at);
            // std::stoul in base 16 stops at the first character that is not hex, so a size line
            // ending in CRLF parses cleanly.
            std::size_t n = std::stoul(all.substr(at, eol - at), nullptr, 16);
            at = eol + 2;
            if (n == 0)
                break;
            body += all.substr(at, n);
            EXPECT_EQ(all.substr(at + n, 2), "\r\n");
            at += n + 2;
        }
        EXPECT_EQ(body, r.body);
        // After the zero-size chunk only one CRLF may remain, so no trailer headers are sent.
        EXPECT_EQ(all.substr(at), "\r\n");
    }
}

} // namespace
