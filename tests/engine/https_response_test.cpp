// The response reader over scripted reads: heads split between reads,
// Content-Length and chunked bodies, full buffers, ends and time-outs.
#include "https.h"
#include "log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "temp_files.h"

namespace {

// Hands out the scripted pieces one read at a time (a read never crosses a
// piece), then ends the stream or reports a time-out.
class scripted_source : public hvc::https::byte_source {
public:
    scripted_source(std::vector<std::string> pieces, int at_end = end_of_stream) : at_end_(at_end)
    {
        for (auto &p : pieces)
            pieces_.push_back(std::move(p));
    }
    int read_some(char *buf, int size) override
    {
        ++reads_;
        if (pieces_.empty())
            return at_end_;
        std::string &front = pieces_.front();
        size_t n = std::min(front.size(), static_cast<size_t>(size));
        front.copy(buf, n);
        front.erase(0, n);
        if (front.empty())
            pieces_.pop_front();
        return static_cast<int>(n);
    }
    // Bytes not yet read.
    std::string left() const
    {
        std::string s;
        for (const auto &p : pieces_)
            s += p;
        return s;
    }
    int reads() const { return reads_; }

private:
    std::deque<std::string> pieces_;
    int at_end_;
    int reads_ = 0;
};

std::string read_all(scripted_source &src, int size = 4096, int *result = nullptr)
{
    std::vector<char> buf(size, 'X');
    int n = hvc::https::read_response(src, buf.data(), size);
    if (result)
        *result = n;
    EXPECT_GE(n, 0);
    EXPECT_LT(n, size);
    EXPECT_EQ(buf[n], '\0');
    return std::string(buf.data(), n);
}

const std::string head_cl5 = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

TEST(ReadResponse, HeadEndSplitAnywhereBetweenReads)
{
    const std::string head = "HTTP/1.1 200 OK\r\nX: y\r\n\r\n";
    // Split the blank line after its first, second and third character.
    for (size_t cut = head.size() - 3; cut < head.size(); ++cut) {
        scripted_source src({head.substr(0, cut), head.substr(cut), "never read"});
        EXPECT_EQ(read_all(src), head) << "cut at " << cut;
        EXPECT_EQ(src.left(), "never read");
    }
}

TEST(ReadResponse, ContentLengthBodyInPieces)
{
    scripted_source src({head_cl5 + "he", "l", "lo"});
    EXPECT_EQ(read_all(src), head_cl5 + "hello");
}

TEST(ReadResponse, ContentLengthIsDecimal)
{
    // A leading zero must not make the value octal (010 would be 8).
    const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: 010\r\n\r\n";
    scripted_source src({head + "0123456789"});
    EXPECT_EQ(read_all(src), head + "0123456789");
}

// A body longer than the buffer is cut and marked, and nothing past the
// buffer is read: a gateway sending without end cannot hold the reader.
TEST(ReadResponse, BodyLargerThanTheBufferIsNotReadPastIt)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const std::string body(1000, 'b');
    scripted_source src({head + body.substr(0, 100), body.substr(100, 500), body.substr(600), "NEXT"});
    std::vector<char> buf(201);
    const auto extent = hvc::http::read_response(src, buf.data(), std::size_t{200});
    EXPECT_EQ(extent.size, 200u);
    EXPECT_TRUE(extent.truncated);
    EXPECT_EQ(std::string(buf.data(), extent.size), head + body.substr(0, 200 - head.size()));
    EXPECT_EQ(src.left().size(), head.size() + body.size() + 4 - 200);
}

TEST(ReadResponse, BodyToTheEndOfTheStreamIsCutOnlyWhenMoreArrives)
{
    const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
    for (size_t body_size : {10u, 11u, 5000u}) {
        scripted_source src({head + std::string(body_size, 'b')});
        std::vector<char> buf(head.size() + 11 + 1);
        const auto extent =
            hvc::http::read_response(src, buf.data(), head.size() + 11, hvc::http::no_length_body::until_close);
        EXPECT_EQ(extent.truncated, body_size > 11) << body_size;
        EXPECT_EQ(extent.size, head.size() + std::min<size_t>(body_size, 11)) << body_size;
        if (body_size > 11) {
            EXPECT_EQ(src.left().size(), body_size - 12) << body_size;
        }
    }
}

TEST(ReadResponse, ShortContentLengthBodyKeepsWhatArrived)
{
    scripted_source src({head_cl5 + "he"});
    EXPECT_EQ(read_all(src), head_cl5 + "he");
}

TEST(ReadResponse, NeitherLengthNorChunkedGivesTheHeadOnly)
{
    const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
    scripted_source src({head + "body bytes"});
    EXPECT_EQ(read_all(src), head);
}

const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(ReadResponse, ChunkedBodies)
{
    struct {
        std::vector<std::string> pieces;
        std::string body;
    } cases[] = {
        {{chunked_head + "5\r\nhello\r\n0\r\n\r\n"}, "hello"},
        // The CRLF after the data comes in a later read than the data.
        {{chunked_head + "5\r\nhello", "\r\n0\r\n\r\n"}, "hello"},
        {{chunked_head + "5\r\nhello\r", "\n0\r\n\r\n"}, "hello"},
        // Size line, data and CRLF split every way.
        {{chunked_head, "5", "\r\nhe", "llo", "\r", "\n", "A\r\n0123456789\r\n", "0\r\n\r\n"}, "hello0123456789"},
        // Upper-case hex and a chunk extension.
        {{chunked_head + "B;name=x\r\nhello world\r\n0\r\n\r\n"}, "hello world"},
        // A body cut off by the end of the stream keeps what arrived.
        {{chunked_head + "A\r\nhello"}, "hello"},
    };
    for (auto &c : cases) {
        scripted_source src(c.pieces);
        EXPECT_EQ(read_all(src), chunked_head + c.body);
    }
}

TEST(ReadResponse, ChunkedBodyLargerThanTheBufferIsNotReadPastIt)
{
    const std::string chunk(300, 'c');
    // Endless chunks: the reader stops at its buffer.
    std::vector<std::string> pieces{chunked_head + "12C\r\n" + chunk.substr(0, 10), chunk.substr(10) + "\r\n"};
    for (int i = 0; i < 1000; ++i)
        pieces.push_back("12C\r\n" + chunk + "\r\n");
    scripted_source src(pieces);
    std::vector<char> buf(128);
    const auto extent = hvc::http::read_response(src, buf.data(), std::size_t{127});
    EXPECT_EQ(extent.size, 127u);
    EXPECT_TRUE(extent.truncated);
    EXPECT_EQ(std::string(buf.data(), extent.size), chunked_head + chunk.substr(0, 127 - chunked_head.size()));
    EXPECT_LE(src.reads(), 4);
}

TEST(ReadResponse, HeadLargerThanTheBuffer)
{
    hvc_test::temp_dir dir;
    ASSERT_EQ(begin_log(dir.file("log").c_str()), 0);
    std::string head = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(150, 'h') + "\r\n\r\n";
    scripted_source src({head});
    int n = 0;
    std::string got = read_all(src, 100, &n);
    EXPECT_EQ(n, 99);
    EXPECT_EQ(got, head.substr(0, 99));
    EXPECT_NE(hvc_test::read_file(dir.file("log")).find("response buffer is not large enough"), std::string::npos);
    begin_log("/dev/null");
}

TEST(ReadResponse, EndsOnEndOfStreamOrTimeOut)
{
    scripted_source nothing({});
    EXPECT_EQ(read_all(nothing), "");

    scripted_source half_head({"HTTP/1.1 200 OK\r\nX: "});
    EXPECT_EQ(read_all(half_head), "HTTP/1.1 200 OK\r\nX: ");

    scripted_source stalled({head_cl5 + "he"}, hvc::https::byte_source::timed_out);
    EXPECT_EQ(read_all(stalled), head_cl5 + "he");
    EXPECT_EQ(stalled.reads(), 2);
}

} // namespace
