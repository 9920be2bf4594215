// The engine routines as the macOS library has them: log calls over the
// common log, the macOS socket options, the two parsing helpers and the
// response reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/log.h"
#include "support/mac_root.h"
#include "vpn/vpnctl/engine_mac.h"
#include "vpn/vpnctl/http_parse_utils.h"

namespace {

// Reads the whole file into a string; a file that cannot be opened gives the empty string, so a
// missing log makes the find checks fail instead of crashing.
std::string read_text(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class MacLog : public ::testing::Test {
protected:
    hvc::test::MacRoot root;
    void SetUp() override
    {
        // The level is set before begin_log, and DebugLevelsFollowTheCommonLogLevel depends on it:
        // at level 2 a dbg_msg of level 0 is written and one of level 8 is not.
        hvcc_set_log_level(2);
        begin_log("/ignored/path.log");
    }
    // Rereads the file on every call, so each call sees the lines written up to then.
    std::string log() const { return read_text(root.path(std::string(root.support_dir) + "/Logs/sslvpn.log")); }
};

TEST_F(MacLog, BeginLogSelectsSslvpnLogWhateverThePath)
{
    EXPECT_EQ(begin_log("/somewhere/else.log"), 0);
    // hvcc_get_log_file names the common log's file, which shows that the path handed to begin_log
    // was not used.
    EXPECT_NE(std::string(hvcc_get_log_file()).find("/Logs/sslvpn.log"), std::string::npos);
    err_msg("first line %d", 7);
    EXPECT_NE(log().find("[sslvpn:EROR] unknown:0 first line 7"), std::string::npos) << log();
}

TEST_F(MacLog, DebugLevelsFollowTheCommonLogLevel)
{
    // At common level 2 the level-0 line is written as INFO and the level-8 one is dropped.
    // set_loglevel leaves that unchanged. Only raising the common level to 3 lets the level-8 line
    // through, as DEBG.
    dbg_msg(0, "level zero");
    dbg_msg(8, "level eight at two");
    set_loglevel(8); // changes nothing
    dbg_msg(8, "still not written");
    hvcc_set_log_level(3);
    dbg_msg(8, "level eight at three");
    const std::string text = log();
    EXPECT_NE(text.find("[sslvpn:INFO] unknown:0 level zero"), std::string::npos) << text;
    EXPECT_EQ(text.find("level eight at two"), std::string::npos) << text;
    EXPECT_EQ(text.find("still not written"), std::string::npos) << text;
    EXPECT_NE(text.find("[sslvpn:DEBG] unknown:0 level eight at three"), std::string::npos) << text;
}

TEST_F(MacLog, ErrRetAddsNoErrorText)
{
    // errno is cleared first, so the value saved after the failed open is the open's own. err_ret
    // must leave errno as it found it and must not add that error's strerror text.
    errno = 0;
    ASSERT_LT(open("/nonexistent/dir/file", O_RDONLY), 0);
    const int saved = errno;
    err_ret("open failed");
    EXPECT_EQ(errno, saved);
    const std::string text = log();
    EXPECT_NE(text.find("[sslvpn:EROR] unknown:0 open failed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(strerror(saved)), std::string::npos) << text;
}

// The fatal log calls write their line and return: library code never ends
// the process that hosts it (this test would not get past them).
TEST_F(MacLog, FatalCallsLogAndReturn)
{
    err_sys("system call %s failed", "x");
    err_quit("giving up on %d", 3);
    const std::string text = log();
    EXPECT_NE(text.find("[sslvpn:EROR] unknown:0 system call x failed"), std::string::npos) << text;
    EXPECT_NE(text.find("[sslvpn:EROR] unknown:0 giving up on 3"), std::string::npos) << text;
}

TEST_F(MacLog, ErrDoitMapsSyslogLevels)
{
    // Level 3, so that the level-7 case, mapped to DEBG, is written at all.
    hvcc_set_log_level(3);
    const struct {
        int level;
        const char *name;
    } cases[] = {{3, "EROR"}, {4, "INFO"}, {5, "INFO"}, {6, "INFO"}, {7, "DEBG"}, {0, "INFO"}, {42, "INFO"}};
    for (const auto &c : cases) {
        // err_doit takes a va_list, so this variadic lambda builds one from its own arguments.
        auto call = [](int level, const char *fmt, ...) {
            va_list ap;
            va_start(ap, fmt);
            err_doit(level, fmt, ap);
            va_end(ap);
        };
        call(c.level, "mapped %d", c.level);
        // Each message carries its own level number and a trailing newline, so a line from an
        // earlier case cannot satisfy a later search.
        const std::string want = std::string("[sslvpn:") + c.name + "] unknown:0 mapped " + std::to_string(c.level) + "\n";
        EXPECT_NE(log().find(want), std::string::npos) << want;
    }
}

TEST(MacParse, Strrstr)
{
    // ABC sits at 1 and 6 and abc at 11. Both needles give 11, so matching ignores case and
    // returns the last match, and "XABC" matches the lowercase x at 0. An empty needle gives the
    // end of the text. In "aaaa" the overlapping matches at 0, 1 and 2 resolve to 2.
    const char *text = "xABCyyABCzzabcq";
    EXPECT_EQ(strrstr(text, "ABC"), text + 11);
    EXPECT_EQ(strrstr(text, "abc"), text + 11);
    EXPECT_EQ(strrstr(text, "qx"), nullptr);
    EXPECT_EQ(strrstr(text, "XABC"), text);
    EXPECT_EQ(strrstr(text, ""), text + strlen(text));
    EXPECT_EQ(strrstr("", "a"), nullptr);
    EXPECT_EQ(strrstr("ab", "abc"), nullptr);
    const char *run = "aaaa";
    EXPECT_EQ(strrstr(run, "aa"), run + 2);
}

TEST(MacParse, Strtonum)
{
    // Trace "1a2G" with 4: the digits 1, a and 2 give 0x1a2, and G ends the number. "ff" with 1
    // reads one digit, 15. A count of 0 or below gives 0. The space in "1 0" is passed over (0x10,
    // not 0x100). The nine digits of "100000000" give 0. A count of 10 on "ab" stops at the
    // terminator.
    const struct {
        const char *text;
        int count;
        int want;
    } cases[] = {
        {"1a2G", 4, 0x1a2}, {"ff", 1, 15}, {"ff", 2, 255}, {"FF", 0, 0}, {"FF", -3, 0},
        {"1 0", 3, 0x10},   {"zz", 2, 0},  {"7fffffff", 8, 0x7fffffff}, {"100000000", 9, 0}, {"ab", 10, 0xab},
    };
    for (const auto &c : cases)
        EXPECT_EQ(strtonum(c.text, c.count), c.want) << c.text << " " << c.count;
}

// Serves a fixed byte string in the given piece sizes.
class pieces_source : public hvc::mac_http::byte_source {
public:
    pieces_source(std::string data, std::vector<int> sizes) : data_(std::move(data)), sizes_(std::move(sizes)) {}
    // Each call uses the next planned size, cut to the caller's size and to the bytes left; after
    // the plan runs out, pieces of up to 1 MiB follow. A planned size is used up even when it is
    // cut, so the plan counts reads, not bytes.
    int read_some(char *buf, int size) override
    {
        if (pos_ >= data_.size())
            return end_of_stream;
        int want = next_ < sizes_.size() ? sizes_[next_++] : 1 << 20;
        int n = static_cast<int>(std::min<size_t>({static_cast<size_t>(want), static_cast<size_t>(size), data_.size() - pos_}));
        memcpy(buf, data_.data() + pos_, static_cast<size_t>(n));
        pos_ += static_cast<size_t>(n);
        return n;
    }
    // The bytes not yet handed out; BodyBeyondTheBufferIsNotDrained uses it to show how far the
    // reader got.
    size_t left() const { return data_.size() - pos_; }

private:
    std::string data_;
    std::vector<int> sizes_;
    size_t pos_ = 0;
    size_t next_ = 0;
};

TEST(MacResponse, BodiesAreFramedAndBounded)
{
    const std::string head = "HTTP/1.1 200 OK\r\nX: y\r\n";
    // The head-split case's first read of head.size()+21 ends right after the blank line, and the
    // body then comes one byte per read. In the chunked split, head.size()+41 ends two bytes into
    // "hello", so the CRLF after the data comes two reads later. A Content-Length of 010 is still
    // ten bytes.
    const struct {
        const char *name;
        std::string wire;
        std::vector<int> pieces;
        int size;
        std::string want;
    } cases[] = {
        {"length", head + "Content-Length: 5\r\n\r\nhelloEXTRA", {}, 1000, head + "Content-Length: 5\r\n\r\nhello"},
        {"length with a leading zero is decimal", head + "Content-Length: 010\r\n\r\n0123456789", {}, 1000,
         head + "Content-Length: 010\r\n\r\n0123456789"},
        {"head end split after three bytes", head + "Content-Length: 2\r\n\r\nok", {static_cast<int>(head.size()) + 21, 1}, 1000,
         head + "Content-Length: 2\r\n\r\nok"},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", {}, 1000,
         head + "Transfer-Encoding: chunked\r\n\r\nhello"},
        {"chunked with the CRLF after the data in a later read",
         head + "Transfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n",
         {static_cast<int>(head.size()) + 41, 3}, 1000, head + "Transfer-Encoding: chunked\r\n\r\nhelloabc"},
        {"neither length nor chunks: the head alone", head + "\r\nbody", {}, 1000, head + "\r\n"},
        {"body cut to the buffer", head + "Content-Length: 10\r\n\r\n0123456789", {}, static_cast<int>(head.size()) + 26,
         head + "Content-Length: 10\r\n\r\n012"},
        {"stream ends inside the body", head + "Content-Length: 10\r\n\r\n012", {}, 1000,
         head + "Content-Length: 10\r\n\r\n012"},
        {"size line of a wrapping number ends the body", head + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nxx", {}, 1000,
         head + "Transfer-Encoding: chunked\r\n\r\n"},
    };
    // In "body cut to the buffer" the head with its blank line is head.size()+22 bytes, so a
    // buffer of head.size()+26 holds three body bytes and the NUL.
    for (const auto &c : cases) {
        pieces_source src(c.wire, c.pieces);
        // The 'Z' fill makes the NUL check prove that the reader wrote the terminator at buf[n];
        // max(n, 0) keeps a negative result from indexing outside the buffer.
        std::vector<char> buf(static_cast<size_t>(c.size), 'Z');
        int n = hvc::mac_http::read_response_into(src, buf.data(), c.size);
        EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(std::max(n, 0))), c.want) << c.name;
        EXPECT_EQ(buf[static_cast<size_t>(std::max(n, 0))], '\0') << c.name;
    }
}

TEST(MacResponse, HeadLargerThanTheBuffer)
{
    hvc::test::MacRoot root;
    // Opens the MacRoot's sslvpn.log, so the warning lands where it is read below.
    begin_log(nullptr);
    std::string wire = "HTTP/1.1 200 OK\r\n" + std::string(150, 'h') + "\r\n\r\n";
    pieces_source src(wire, {});
    char buf[100];
    // The 100-byte buffer takes 99 bytes of the oversized head plus the NUL, and the reader
    // returns that count.
    EXPECT_EQ(hvc::mac_http::read_response_into(src, buf, sizeof buf), 99);
    EXPECT_EQ(buf[99], '\0');
    EXPECT_NE(read_text(root.path(std::string(root.support_dir) + "/Logs/sslvpn.log")).find("response buffer is not large enough"),
              std::string::npos);
}

TEST(MacResponse, BodyBeyondTheBufferIsNotDrained)
{
    // A gateway's endless body must not be read on past the bound: the reader
    // stops at its buffer and the caller drops the connection.
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + std::string(3000, 'b') + "NEXT";
    // The source hands out the head, the body in three reads, then the rest.
    pieces_source src(wire, {41, 1000, 1000, 1000});
    // The head, 17 + 22 + 2 bytes, is exactly the first 41-byte piece, and 3004 bytes follow it. A
    // left() above 1004 means that fewer than two of the 1000-byte body pieces were taken, while
    // 199 bytes and the NUL fill the buffer.
    char buf[200];
    EXPECT_EQ(hvc::mac_http::read_response_into(src, buf, sizeof buf), 199);
    EXPECT_GT(src.left(), 1000u + 4u);
}

TEST(MacConnect, SetsTheMacOsSocketOptions)
{
    // The zeroed sin_port makes bind pick a free port, which getsockname then reports.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    int fd = tcp_connect_timeo("127.0.0.1", port.c_str(), 5);
    ASSERT_GE(fd, 0);
    // Every option is an int, so the one len serves all three getsockopt calls.
    int value = 0;
    len = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 20);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len);
    EXPECT_EQ(value, 1);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);

    // With the listener closed, nothing accepts at the port, so the same call gives -1 with errno
    // ECONNREFUSED.
    close(listener);
    errno = 0;
    EXPECT_EQ(tcp_connect_timeo("127.0.0.1", port.c_str(), 5), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
}

} // namespace
