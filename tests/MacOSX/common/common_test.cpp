/*
 * Checks helpers of the common library against a scratch root and known values. The directory
 * helpers are compared with paths built by MacRoot, so they must follow the root each test sets
 * up, with and without a login name. The Base64 encoder and decoder are checked against fixed
 * vectors, against the OpenSSL encoder on random bytes, and on malformed input. Memory mapping is
 * checked for content and for descriptors left open, and file encryption for the size of what it
 * writes, for the outcome when inputs are bad, and for a round trip through decrypt_buffer.
 */
#include "common/base64.h"
#include "common/common.h"
#include "common/encrypt.h"
#include "common/mmap.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "secret.h"
#include "support/mac_root.h"

namespace {

// Reads a whole file as binary; a file that cannot be opened gives an empty string.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts entries of /proc/self/fd. The count includes the directory's own entries, so it only
// means something when compared with another call. It is 0 when the directory cannot be opened.
int open_fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

std::string enc(const std::string &bytes)
{
    // The buffer gets 4 spare bytes filled with '#', so a missing terminator would leave extra '#'
    // characters and fail the strlen check below.
    std::vector<char> out(static_cast<size_t>(Base64encode_len(static_cast<int>(bytes.size()))) + 4, '#');
    const int n = Base64Enc(out.data(), bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.data()));
    return std::string(out.data(), static_cast<size_t>(n));
}

} // namespace

TEST(Directories, DaemonAndUserPaths)
{
    hvc::test::MacRoot root;
    char buf[1024];
    ASSERT_EQ(hvcc_get_support_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.path("/Library/Application Support/Quorvane/Halvicorder"));
    ASSERT_EQ(hvcc_get_preference_path(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.path("/Library/Preferences/com.quorvane.Halvicorder.plist"));
    ASSERT_EQ(hvcc_get_conf_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.conf_dir());

    // With a login name: the support folder of the effective user, the
    // preferences of the login name.
    root.set_login("loginname");
    struct passwd *pw = getpwuid(geteuid());
    const std::string euser = pw ? pw->pw_name : "none";
    ASSERT_EQ(hvcc_get_support_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.path("/Users/" + euser + "/Library/Application Support/Quorvane/Halvicorder"));
    ASSERT_EQ(hvcc_get_preference_path(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.path("/Users/loginname/Library/Preferences/com.quorvane.Halvicorder.plist"));
    ASSERT_EQ(hvcc_get_conf_dir(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), root.conf_dir());
}

TEST(Directories, BufferLimits)
{
    hvc::test::MacRoot root;
    char small[10];
    std::memset(small, 'x', sizeof small);
    ASSERT_EQ(hvcc_get_support_dir(small, sizeof small), 0);
    // With 10 bytes, 9 characters of the path fit, followed by the terminator.
    EXPECT_EQ(std::string(small), root.path("/Library").substr(0, 9));
    // A size of 1 still succeeds and writes only the terminator.
    ASSERT_EQ(hvcc_get_preference_path(small, 1), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(hvcc_get_support_dir(small, 0), -1);
    EXPECT_EQ(hvcc_get_support_dir(nullptr, 10), -1);
    EXPECT_EQ(hvcc_get_preference_path(small, -1), -1);
}

TEST(Base64, EncodesStandardVectors)
{
    // RFC 4648 test vectors.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[plain, text] : vectors) {
        EXPECT_EQ(enc(plain), text) << plain;
        char out[16];
        // Base64encode counts the terminator: "Zm9v" returns 5.
        EXPECT_EQ(Base64encode(out, plain.data(), static_cast<int>(plain.size())),
                  static_cast<int>(text.size()) + 1);
        EXPECT_EQ(std::string(out), text);
    }
    char out[4] = "xyz";
    // A negative length returns 0 and writes an empty string over the old content.
    EXPECT_EQ(Base64Enc(out, "abc", -3), 0);
    EXPECT_STREQ(out, "");
    // Length includes the terminator: 3 bytes make 4 characters plus 1, and 4 bytes make 8 plus 1.
    EXPECT_EQ(Base64encode_len(3), 5);
    EXPECT_EQ(Base64encode_len(0), 1);
    EXPECT_EQ(Base64encode_len(4), 9);
}

TEST(Base64, AgreesWithAnIndependentCodecOnRandomBytes)
{
    // A fixed seed makes the random input the same on every run, so a failing length can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int len = 0; len < 200; ++len) {
        std::string bytes(static_cast<size_t>(len), '\0');
        for (char &c : bytes)
            c = static_cast<char>(rng());
        // len/3*4 plus 8 leaves room for the padded last group and the terminator that
        // EVP_EncodeBlock writes.
        std::vector<unsigned char> ref(static_cast<size_t>(len) / 3 * 4 + 8);
        const int ref_len = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(bytes.data()), len);
        const std::string text = enc(bytes);
        ASSERT_EQ(text, std::string(reinterpret_cast<char *>(ref.data()), static_cast<size_t>(ref_len))) << len;

        // Filled with 0xee so that a byte written past the decoded length would be visible.
        std::vector<unsigned char> back(text.size() / 4 * 3 + 1, 0xee);
        const int n = Base64Dec(back.data(), text.c_str(), static_cast<int>(text.size()));
        ASSERT_EQ(n, len);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), static_cast<size_t>(n)), bytes);
    }
}

TEST(Base64, DecoderEdges)
{
    struct Case {
        const char *text;
        int result;
        std::vector<unsigned char> written; // first bytes of the output
    } cases[] = {
        {"QUI=", 2, {'A', 'B', 0}},
        {"QQ==", 1, {'A', 0, 0}},
        {"QUJD", 3, {'A', 'B', 'C'}},
        {"QUJ", -1, {}},
        {"", 0, {}},
        {"====", -1, {0, 0, 0}},
        {"Q*==", 1, {'@'}}, // characters outside the alphabet count as 0
    };
    for (const Case &c : cases) {
        unsigned char out[8];
        std::memset(out, 0xee, sizeof out);
        EXPECT_EQ(Base64Dec(out, c.text, static_cast<int>(std::strlen(c.text))), c.result) << c.text;
        for (size_t i = 0; i < c.written.size(); ++i)
            EXPECT_EQ(out[i], c.written[i]) << c.text << " byte " << i;
        if (c.result == -1 && c.written.empty()) {
            EXPECT_EQ(out[0], 0xee) << c.text;
        }
    }
    const std::pair<char, int> values[] = {{'A', 0}, {'Z', 25}, {'a', 26}, {'z', 51}, {'0', 52},
                                           {'9', 61}, {'+', 62}, {'/', 63}, {'=', 0},  {'*', 0}};
    for (const auto &[c, v] : values)
        EXPECT_EQ(GetBase64Value(c), v) << c;
}

TEST(Mmap, MapsWholeFilesAndLeavesNothingOpen)
{
    hvc::test::MacRoot root;
    const std::string path = root.path("/data.bin");
    std::string content(10000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    root.write("/data.bin", content);

    // Taken before mapping; an equal count afterwards shows that start_mmap_file closed its own
    // descriptor.
    const int fds = open_fd_count();
    int len = 0;
    void *p = start_mmap_file(path.c_str(), &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(open_fd_count(), fds);
    ASSERT_EQ(len, 10000);
    EXPECT_EQ(std::memcmp(p, content.data(), content.size()), 0);
    EXPECT_EQ(end_mmap(p, len), 0);

    // The descriptor stays open and the mapping starts at the first byte
    // whatever the descriptor's offset.
    const int fd = open(path.c_str(), O_RDONLY);
    // The offset is moved to 500, yet the mapping below must still start at byte 0.
    lseek(fd, 500, SEEK_SET);
    p = start_mmap_fd(fd, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, content.data(), content.size()), 0);
    // F_GETFD succeeding shows that start_mmap_fd left the caller's descriptor open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    end_mmap(p, len);
    close(fd);

    root.write("/empty", "");
    // An empty file maps to null, as do a missing file, an empty or null path, a null length
    // pointer and descriptor -1.
    EXPECT_EQ(start_mmap_file(root.path("/empty").c_str(), &len), nullptr);
    EXPECT_EQ(start_mmap_file(root.path("/missing").c_str(), &len), nullptr);
    EXPECT_EQ(start_mmap_file("", &len), nullptr);
    EXPECT_EQ(start_mmap_file(nullptr, &len), nullptr);
    EXPECT_EQ(start_mmap_file(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(start_mmap_fd(-1, &len), nullptr);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(EncryptFile, ContainerSizeFollowsTheKeyText)
{
    hvc::test::MacRoot root;
    const std::string src = root.path("/plain.txt"), dst = root.path("/sealed.bin");
    const std::string plain = "settings that must not be readable\n" + std::string(1000, 'z');
    root.write("/plain.txt", plain);
    struct Case {
        std::string key;
        // Keys shorter than 8 characters are refused. Keys of 8 to 31 characters add 20 bytes to
        // the size, and a 48-character key adds 28.
        size_t overhead; // 0: refused, the destination as it was
    } cases[] = {{"1234567", 0}, {"12345678", 20}, {std::string(31, 'k'), 20}, {std::string(48, 'k'), 28}};
    for (const Case &c : cases) {
        // The destination is rewritten before each case, so a refused key can be shown to leave it
        // as it was.
        root.write("/sealed.bin", "earlier content");
        EXPECT_EQ(encrypt_file(src.c_str(), dst.c_str(), c.key.c_str()), c.overhead == 0 ? ENCRYPT_FILE_ERR_KEY : 0);
        if (c.overhead == 0) {
            EXPECT_EQ(read_all(dst), "earlier content") << "a refused key text leaves the destination alone";
            continue;
        }
        struct stat st {};
        ASSERT_EQ(stat(dst.c_str(), &st), 0) << c.key.size();
        ASSERT_EQ(static_cast<size_t>(st.st_size), plain.size() + c.overhead) << c.key.size();
        const std::string sealed = read_all(dst);
        // The plain text must not appear in the sealed file.
        EXPECT_EQ(sealed.find("settings"), std::string::npos);
        std::vector<unsigned char> out(sealed.size() + 32);
        // out_len passes the buffer's capacity in and is read back as the length of the decrypted
        // text.
        int out_len = static_cast<int>(out.size());
        ASSERT_EQ(decrypt_buffer(reinterpret_cast<const unsigned char *>(sealed.data()),
                                 static_cast<int>(sealed.size()), out.data(), &out_len, c.key.c_str()),
                  ENC_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data()), static_cast<size_t>(out_len)), plain);
    }
}

TEST(EncryptFile, MissingSourceOrDestinationFolder)
{
    hvc::test::MacRoot root;
    const std::string dst = root.path("/out.bin");
    // A missing source returns ENCRYPT_FILE_ERR_SOURCE and creates no destination file.
    EXPECT_EQ(encrypt_file(root.path("/missing").c_str(), dst.c_str(), "12345678"), ENCRYPT_FILE_ERR_SOURCE);
    EXPECT_NE(access(dst.c_str(), F_OK), 0);
    root.write("/out.bin", "kept");
    EXPECT_EQ(encrypt_file(root.path("/missing").c_str(), dst.c_str(), "12345678"), ENCRYPT_FILE_ERR_SOURCE);
    EXPECT_EQ(read_all(dst), "kept") << "an unreadable source leaves the destination alone";
    root.write("/in", "x");
    EXPECT_EQ(encrypt_file(root.path("/in").c_str(), root.path("/no/dir/out").c_str(), "12345678"),
              ENCRYPT_FILE_ERR_DESTINATION);
    // A null source and a null destination both report ENCRYPT_FILE_ERR_SOURCE; only a null key
    // reports ENCRYPT_FILE_ERR_KEY.
    EXPECT_EQ(encrypt_file(nullptr, dst.c_str(), "12345678"), ENCRYPT_FILE_ERR_SOURCE);
    EXPECT_EQ(encrypt_file(root.path("/in").c_str(), nullptr, "12345678"), ENCRYPT_FILE_ERR_SOURCE);
    EXPECT_EQ(encrypt_file(root.path("/in").c_str(), dst.c_str(), nullptr), ENCRYPT_FILE_ERR_KEY);
    // A full device takes nothing: the failed write is reported.
    if (access("/dev/full", W_OK) == 0)
        EXPECT_EQ(encrypt_file(root.path("/in").c_str(), "/dev/full", "12345678"), ENCRYPT_FILE_ERR_WRITE);
}
