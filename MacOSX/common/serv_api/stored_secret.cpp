#include "common/serv_api/stored_secret.h"

#include "common/common.h"
#include "io.h"
#include "log.h"
#include "secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace store {

namespace {

constexpr char kSecretPrefix[] = "Enc ";
constexpr size_t kSecretPrefixLen = sizeof kSecretPrefix - 1;
constexpr size_t kMaxPlain = kSecretMaxPlain;
constexpr int kContainerArea = 284;
constexpr int kPlainArea = kSecretPlainArea;
// Room behind the largest container for the container routines' slack.
constexpr int kSlackArea = kContainerArea + 32;

}  // namespace

size_t secret_text_length(size_t plain_len, size_t key_len)
{
    const size_t salt = key_len < 32 ? 8 : key_len < 48 ? 12 : 16;
    return kSecretPrefixLen + 2 * (salt + 2 + plain_len + 10);
}

char *dup_text(std::string_view s)
{
    char *p = static_cast<char *>(std::malloc(s.size() + 1));
    if (p) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

char *encode_secret(const char *text, const char *key)
{
    if (text == nullptr || key == nullptr)
        return nullptr;
    const size_t len = strnlen(text, kMaxPlain);
    unsigned char container[kContainerArea];
    int container_len = sizeof container;
    if (encrypt_buffer(reinterpret_cast<const unsigned char *>(text), static_cast<int>(len), container,
                       &container_len, key) != ENC_OK)
        return nullptr;
    char hex[2 * kContainerArea + 1];
    int hex_len = sizeof hex;
    if (bin2hex(container, container_len, hex, &hex_len) != ENC_OK)
        return nullptr;
    std::string out(kSecretPrefix);
    out.append(hex, static_cast<size_t>(hex_len));
    return dup_text(out);
}

namespace {

std::optional<std::string> decode(const char *value, const char *key, decode_room room)
{
    if (value == nullptr || key == nullptr || std::strncmp(value, kSecretPrefix, kSecretPrefixLen) != 0)
        return std::nullopt;
    const char *hex = value + kSecretPrefixLen;
    const size_t hex_len = strnlen(hex, 2 * kContainerArea + 1);
    if (hex_len % 2 != 0 || hex_len > 2 * static_cast<size_t>(kContainerArea))
        return std::nullopt;
    unsigned char container[kContainerArea];
    int container_len = sizeof container;
    if (hex2bin(hex, static_cast<int>(hex_len), container, &container_len) != ENC_OK)
        return std::nullopt;
    unsigned char plain[kSlackArea];
    int plain_len = room == decode_room::with_slack ? kSlackArea : kPlainArea;
    std::optional<std::string> result;
    // The plain text must fit the 256-byte area with its NUL whatever room
    // the decryption had.
    if (decrypt_buffer(container, container_len, plain, &plain_len, key) == ENC_OK && plain_len >= 0 &&
        plain_len < kPlainArea)
        result.emplace(reinterpret_cast<const char *>(plain),
                       strnlen(reinterpret_cast<const char *>(plain), static_cast<size_t>(plain_len)));
    OPENSSL_cleanse(plain, sizeof plain);
    return result;
}

}  // namespace

char *decode_secret(const char *value, const char *key, decode_room room)
{
    std::optional<std::string> plain = decode(value, key, room);
    char *result = plain && !plain->empty() ? dup_text(*plain) : nullptr;
    if (plain)
        OPENSSL_cleanse(plain->data(), plain->size());
    return result;
}

std::optional<std::string> decode_secret_text(const char *value, const char *key)
{
    return decode(value, key, decode_room::with_slack);
}

namespace {

// Key texts shorter or longer are refused by the container routines.
constexpr size_t kMinKeyText = 8;
constexpr size_t kMaxKeyText = 128;

std::string conf_dir()
{
    char dir[1024];
    return hvcc_get_conf_dir(dir, sizeof dir) == 0 ? std::string(dir) : std::string();
}

std::string key_file_in(const std::string &dir)
{
    return dir + "/" + kKeyFileName;
}

// A key file that is there but cannot be read (or is no regular file, which
// its reader would wait on) may name another key text than the built-in
// one: nothing is encrypted or decrypted then, so that no secret is made
// with, or judged by, a key the installation did not choose.
bool key_file_usable(const std::string &file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    return regular;
}

}  // namespace

std::optional<std::string> key_text(const char *setting, const char *builtin)
{
    const std::string file = key_file_in(conf_dir());
    if (!key_file_usable(file))
        return std::nullopt;
    char value[kMaxKeyText + 2] = {};
    std::string out = builtin;
    if (access(file.c_str(), F_OK) == 0 && get_key_text(file.c_str(), setting, value, sizeof value) == 0) {
        const size_t n = std::strlen(value);
        if (n >= kMinKeyText && n <= kMaxKeyText)
            out.assign(value, n);
    }
    OPENSSL_cleanse(value, sizeof value);
    return out;
}

bool use_suite_key_file()
{
    const std::string dir = conf_dir();
    char *home = get_home_path();
    const bool pointed = dir == home;
    if (!dir.empty() && access(key_file_in(dir).c_str(), F_OK) == 0) {
        // The engine reads "<home>/config"; the home path is the folder of
        // its first argument followed by the second.
        const size_t slash = dir.rfind('/');
        if (!pointed && slash != std::string::npos)
            init_home_path(dir.c_str(), dir.c_str() + slash + 1);
    } else {
        // On macOS the home path serves only this lookup; without the file
        // the routines take their built-in key text and create nothing.
        home[0] = '\0';
    }
    return key_file_usable(key_file_in(dir));
}

}  // namespace store
