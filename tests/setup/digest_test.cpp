// The digest that setup compares: whole files read in pieces, the same
// answer through a path and through a descriptor at any offset.
#include "digest.h"

#include <string.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// Builds the reference answer in one call to OpenSSL's SHA256, so the piecewise digests can be
// checked against it for inputs with no fixed expected string.
std::string hex_of(const std::string &data)
{
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char *>(data.data()), data.size(), md);
    char out[SHA256_HEX_SIZE];
    digest_to_hex(md, out);
    return out;
}

class DigestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkstemp makes the file and writes its made name over the XXXXXX in tmpl; path_ keeps
        // that name for write and TearDown.
        char tmpl[] = "/tmp/hvc-digest-XXXXXX";
        ASSERT_NE(mkstemp(tmpl), -1);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }
    // The trunc flag makes each write replace the previous case's content in the same file.
    void write(const std::string &data) { std::ofstream(path_, std::ios::binary | std::ios::trunc) << data; }

    std::string path_;
};

TEST_F(DigestTest, HexIsLowerCaseAndEndsWithNul)
{
    unsigned char bytes[32];
    // Byte i is i*8+7: byte 0 is 0x07, byte 1 is 0x0f, byte 31 is 0xff, which gives the expected
    // string read pair by pair.
    for (int i = 0; i < 32; i++)
        bytes[i] = static_cast<unsigned char>(i * 8 + 7);
    char out[SHA256_HEX_SIZE];
    // Filling with 'x' means the NUL that STREQ needs can only come from digest_to_hex.
    memset(out, 'x', sizeof out);
    digest_to_hex(bytes, out);
    EXPECT_STREQ(out, "070f171f272f373f474f575f676f777f878f979fa7afb7bfc7cfd7dfe7eff7ff");
}

// The 32768 and 32769 byte cases fill exactly one piece, and one piece plus a byte; 100000 bytes
// spans several pieces.
TEST_F(DigestTest, FilesOfEverySizeAroundThePieceSize)
{
    const struct {
        const char *name;
        std::string data;
        const char *expected; // nullptr: compare with the one-shot digest
    } cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"one piece", std::string(32768, 'p'), nullptr},
        {"a piece and a byte", std::string(32769, 'q'), nullptr},
        {"several pieces", std::string(100000, '\xa5'), nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.data);
        char out[SHA256_HEX_SIZE];
        ASSERT_EQ(sha256_file(path_.c_str(), out), 0);
        EXPECT_EQ(out, c.expected ? std::string(c.expected) : hex_of(c.data));
    }
}

TEST_F(DigestTest, DescriptorIsReadFromItsStart)
{
    const std::string data(70000, 'd');
    write(data);
    int fd = open(path_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Moving to offset 1234 first shows that sha256_fd rereads from the start and does not hash
    // only what follows the current position.
    ASSERT_EQ(lseek(fd, 1234, SEEK_SET), 1234);
    char out[SHA256_HEX_SIZE];
    EXPECT_EQ(sha256_fd(fd, out), 0);
    close(fd);
    EXPECT_EQ(out, hex_of(data));
}

TEST_F(DigestTest, UnreadableFileFails)
{
    char out[SHA256_HEX_SIZE];
    // Both a missing path and an invalid descriptor must return -1.
    EXPECT_EQ(sha256_file("/nonexistent/hvc/subproc", out), -1);
    EXPECT_EQ(sha256_fd(-1, out), -1);
}

} // namespace
