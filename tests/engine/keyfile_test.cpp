// Key-file reader: the line rules, the getters, and missing files.

#include "log.h"

#include "temp_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstring>
#include <string>

namespace {

using hvc_test::read_file;
using hvc_test::temp_dir;
using hvc_test::write_file;

// Turns a case's what text into a gtest parameter name, which may hold only letters, digits and
// underscores: "64-bit overflow is skipped" becomes "64_bit_overflow_is_skipped". Two texts
// differing only in such characters would give the same name.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
    std::string name;
    for (const char *p = info.param.what; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

// One key-file case for get_key_word: the file content, the expected return (0 found, -1 not) and
// the expected out value.
struct word_case {
    const char *what;
    std::string content;
    int result;
    int value; // 42 when the out argument must stay untouched
};

class KeyWordTest : public ::testing::TestWithParam<word_case> {};

TEST_P(KeyWordTest, ReadsLoglevel)
{
    const auto &c = GetParam();
    temp_dir dir;
    const std::string path = dir.file("config");
    write_file(path, c.content);
    // Preset to 42 so that cases expecting no write can tell whether get_key_word touched the out
    // argument.
    int value = 42;
    EXPECT_EQ(get_key_word(path.c_str(), "loglevel", &value), c.result);
    EXPECT_EQ(value, c.value);
}

// The key matches without regard to case but only when "=" follows it directly; blanks and tabs
// before the key and the value are skipped. The value is read with C base rules, so "010" is 8 and
// "0x10" is 16, and stops at the first non-digit. A line whose value has no digits, is negative or
// does not fit an int is passed over and a later line may decide; otherwise the first line wins.
// In the last case "loglevel=" plus 246 blanks fills the 255-character piece, so "7" starts a line
// without "=".
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyWordTest,
    ::testing::Values(
        word_case{"plain", "loglevel=3\n", 0, 3},
        word_case{"key case does not matter", "LogLevel=3\n", 0, 3},
        word_case{"blank before the equals sign misses", "loglevel =3\n", -1, 42},
        word_case{"blanks before the key and the value", " \t loglevel=  4\n", 0, 4},
        word_case{"tab and blank before hex", "loglevel=\t 0x10\n", 0, 16},
        word_case{"leading zero is octal", "loglevel=010\n", 0, 8},
        word_case{"zero", "loglevel=0\n", 0, 0},
        word_case{"letters count as missing", "loglevel=abc\n", -1, 42},
        word_case{"empty value counts as missing", "loglevel=\n", -1, 42},
        word_case{"blank value counts as missing", "loglevel=  \t\r\n", -1, 42},
        word_case{"value without digits lets a later line decide", "loglevel=abc\nloglevel=4\n", 0, 4},
        word_case{"negative is skipped", "loglevel=-1\nloglevel=2\n", 0, 2},
        word_case{"first accepted line decides", "loglevel=2\nloglevel=5\n", 0, 2},
        word_case{"number ends at a non-digit", "loglevel=12abc\n", 0, 12},
        word_case{"carriage return", "loglevel=5\r\n", 0, 5},
        word_case{"no final line feed", "loglevel=6", 0, 6},
        word_case{"64-bit overflow is skipped", "loglevel=9223372036854775808\nloglevel=3\n", 0, 3},
        word_case{"beyond an int is skipped", "loglevel=4294967296\nloglevel=3\n", 0, 3},
        word_case{"largest int", "loglevel=2147483647\n", 0, INT_MAX},
        word_case{"line without equals is skipped", "loglevel 3\nloglevel=1\n", 0, 1},
        word_case{"hash is part of the key", "#loglevel=3\n", -1, 42},
        word_case{"longer key", "loglevelx=3\n", -1, 42},
        word_case{"shorter key", "loglev=3\n", -1, 42},
        word_case{"other keys are passed over", "invalid_peer_cert_action=2\nloglevel=7\n", 0, 7},
        word_case{"second equals sign", "loglevel==3\n", -1, 42},
        word_case{"empty file", "", -1, 42},
        // Lines are read 255 characters at a time: the rest of a long line
        // is a line of its own.
        word_case{"rest of a long line", std::string(255, 'x') + "loglevel=6\n", 0, 6},
        word_case{"value cut off by the piece limit", "loglevel=" + std::string(246, ' ') + "7\n", -1, 42}),
    case_name<word_case>);

// The five values all differ, so a getter reading another getter's key would return a wrong
// number; get_sslopt reads disable_openssl_renegotiation and get_log_size_limit reads
// log_size_limit.
TEST(KeyFile, GettersReadTheirOwnKeys)
{
    temp_dir dir;
    const std::string path = dir.file("config");
    write_file(path, "loglevel=3\ndisable_openssl_renegotiation=1\ninvalid_peer_cert_action=2\n"
                     "log_size_limit=200000\ntunnel_setup_timeout=15\n");
    int level = -1, sslopt = -1, action = -1, limit = -1, timeout = -1;
    EXPECT_EQ(get_loglevel(path.c_str(), &level), 0);
    EXPECT_EQ(get_sslopt(path.c_str(), &sslopt), 0);
    EXPECT_EQ(get_invalid_peer_cert_action(path.c_str(), &action), 0);
    EXPECT_EQ(get_log_size_limit(path.c_str(), &limit), 0);
    EXPECT_EQ(get_tunnel_setup_timeout(path.c_str(), &timeout), 0);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(sslopt, 1);
    EXPECT_EQ(action, 2);
    EXPECT_EQ(limit, 200000);
    EXPECT_EQ(timeout, 15);
}

// A garbled certificate setting must not read as 0, which means "accept every
// certificate"; the caller keeps its default (ask).
TEST(KeyFile, GarbledCertificateActionIsNotAccept)
{
    temp_dir dir;
    const std::string path = dir.file("config");
    // A word, an empty value, a blank then a dash, and a value past 32 bits must each return -1
    // and leave the preset 1, reset before every read, in place.
    for (const char *line : {"invalid_peer_cert_action=reject\n", "invalid_peer_cert_action=\n",
                             "invalid_peer_cert_action= -\n", "invalid_peer_cert_action=4294967296\n"}) {
        write_file(path, line);
        int action = 1;
        EXPECT_EQ(get_invalid_peer_cert_action(path.c_str(), &action), -1) << line;
        EXPECT_EQ(action, 1) << line;
    }
}

TEST(KeyFile, MissingFileIsCreatedEmpty)
{
    temp_dir dir;
    const std::string path = dir.file("config");
    int value = 42;
    char text[16] = "untouched";
    // The first getter both fails with -1 and leaves an empty file behind, as access and read_file
    // then show.
    EXPECT_EQ(get_loglevel(path.c_str(), &value), -1);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(read_file(path), "");
    // Each file is removed before the next getter, so every getter meets a missing file and must
    // create it itself; none of them writes its out argument.
    unlink(path.c_str());
    EXPECT_EQ(get_sslopt(path.c_str(), &value), -1);
    unlink(path.c_str());
    EXPECT_EQ(get_invalid_peer_cert_action(path.c_str(), &value), -1);
    unlink(path.c_str());
    EXPECT_EQ(get_key_text(path.c_str(), "secret", text, sizeof text), -1);
    EXPECT_EQ(read_file(path), "");
    EXPECT_EQ(value, 42);
    EXPECT_STREQ(text, "untouched");
}

TEST(KeyFile, UncreatableFileIsLogged)
{
    temp_dir dir;
    const std::string log_path = dir.file("test.log"), path = dir.file("no-dir/config");
    // Logging goes to a file of its own so the fopen failure can be found; begin_log(nullptr) then
    // ends file logging before the file is read.
    ASSERT_EQ(begin_log(log_path.c_str()), 0);
    int value = 42;
    EXPECT_EQ(get_loglevel(path.c_str(), &value), -1);
    begin_log(nullptr);
    EXPECT_EQ(value, 42);
    std::string log = read_file(log_path);
    // The logged line carries the path and the strerror text of ENOENT, since the missing
    // directory makes the open fail.
    EXPECT_NE(log.find("] fopen " + path + ": " + strerror(ENOENT) + "\n"), std::string::npos) << log;
}

// A line that names a key with a blank before its "=" is still not read,
// and the log says so once.
TEST(KeyFile, ABlankBeforeTheEqualsSignIsReportedOnce)
{
    temp_dir dir;
    const std::string log_path = dir.file("test.log"), path = dir.file("config");
    write_file(path, "invalid_peer_cert_action =0\nother =1\n");
    ASSERT_EQ(begin_log(log_path.c_str()), 0);
    int value = 42;
    // Two reads of the same file must still leave a single notice, and the other key with a blank
    // before "=" is not reported because it was not asked for.
    EXPECT_EQ(get_invalid_peer_cert_action(path.c_str(), &value), -1);
    EXPECT_EQ(get_invalid_peer_cert_action(path.c_str(), &value), -1);
    begin_log(nullptr);
    EXPECT_EQ(value, 42);
    const std::string log = read_file(log_path);
    const std::string notice = path + ": the line for invalid_peer_cert_action has a blank before \"=\" and is not read";
    const size_t first = log.find(notice);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "once: " << log;
    EXPECT_EQ(log.find("other"), std::string::npos) << "only the key asked for: " << log;
}

// One case for get_key_text: size is the buffer size passed, result is 0 or -1, and text the
// expected buffer content.
struct text_case {
    const char *what;
    std::string content;
    size_t size;
    int result;
    std::string text; // "untouched" when nothing may be written
};

class KeyTextTest : public ::testing::TestWithParam<text_case> {};

TEST_P(KeyTextTest, ReadsSecret)
{
    const auto &c = GetParam();
    temp_dir dir;
    const std::string path = dir.file("config");
    write_file(path, c.content);
    // Preset so a case expecting no write can check the buffer kept its old text; the ASSERT keeps
    // size within out, so get_key_text is never told the buffer is larger than it is.
    char out[64] = "untouched";
    ASSERT_LE(c.size, sizeof out);
    EXPECT_EQ(get_key_text(path.c_str(), "secret", out, c.size), c.result);
    EXPECT_EQ(std::string(out), c.text);
}

// Unlike get_key_word, an empty value counts as found, so the first secret line wins with "".
// Blanks and tabs after "=" and the closing carriage return and line feed are removed, but a
// trailing space stays ("abc def "). The text is cut to size minus one characters plus a NUL: size
// 4 gives "abc", size 1 gives "".
INSTANTIATE_TEST_SUITE_P(
    Lines, KeyTextTest,
    ::testing::Values(text_case{"plain", "secret=Enc 0A1B\n", 64, 0, "Enc 0A1B"},
                      text_case{"trimmed", "SECRET= \t abc def \r\n", 64, 0, "abc def "},
                      text_case{"empty value is found", "secret=\nsecret=x\n", 64, 0, ""},
                      text_case{"no line feed", "other=1\nsecret=xyz", 64, 0, "xyz"},
                      text_case{"cut to the buffer", "secret=abcdef\n", 4, 0, "abc"},
                      text_case{"one-byte buffer", "secret=abcdef\n", 1, 0, ""},
                      text_case{"blank before the equals sign misses", "secret =abc\n", 64, -1, "untouched"},
                      text_case{"absent", "secrets=abc\n", 64, -1, "untouched"}),
    case_name<text_case>);

} // namespace
