// Stored-secret text: "Enc " and the lower-case hex of a container made with
// the engine's key text. The key text is the `stored_secret_key` setting of
// the engine's key file, so an installation can choose its own; without it the
// long-standing text applies, which keeps existing settings files readable.
#include "enc_api.h"

#include "io.h"
#include "log.h"
#include "secret.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kPrefix[] = "Enc ";
constexpr size_t kPrefixLen = sizeof kPrefix - 1;
constexpr char kDefaultKeyText[] = "qv_9K8Green7Owl6Sailed5Past4B3Cold2Bay";
constexpr char kKeySetting[] = "stored_secret_key";
// The container routines take key texts of 8 to 128 characters; a setting
// outside that range counts as missing.
constexpr size_t kMinKeyText = 8;
constexpr size_t kMaxKeyText = 128;

// The engine's key text, wiped when it goes out of scope.
class engine_key {
public:
    engine_key()
    {
        const char *home = get_home_path();
        if (home && *home) {
            std::string file = std::string(home) + "/config";
            if (get_key_text(file.c_str(), kKeySetting, buf_, sizeof buf_) == 0) {
                size_t n = strnlen(buf_, sizeof buf_);
                if (n >= kMinKeyText && n <= kMaxKeyText && n < sizeof buf_)
                    return;
            }
        }
        OPENSSL_cleanse(buf_, sizeof buf_);
        memcpy(buf_, kDefaultKeyText, sizeof kDefaultKeyText);
    }
    ~engine_key() { OPENSSL_cleanse(buf_, sizeof buf_); }
    engine_key(const engine_key &) = delete;
    engine_key &operator=(const engine_key &) = delete;

    const char *text() const { return buf_; }

private:
    char buf_[256] = {};
};

// Heap copy for the C callers, who free it with free().
char *heap_copy(const char *text, size_t len)
{
    char *out = static_cast<char *>(malloc(len + 1));
    if (out) {
        memcpy(out, text, len);
        out[len] = '\0';
    }
    return out;
}

} // namespace

extern "C" char *enc_enc_str(const char *text)
{
    if (!text)
        return nullptr;
    size_t plain_len = strlen(text) + 1;  // the NUL travels inside the container
    if (plain_len > INT_MAX / 4)
        return nullptr;

    std::vector<unsigned char> container(plain_len + 28);
    int container_len = static_cast<int>(container.size());
    engine_key key;
    if (encrypt_buffer(reinterpret_cast<const unsigned char *>(text), static_cast<int>(plain_len),
                       container.data(), &container_len, key.text()) != ENC_OK)
        return nullptr;

    int hex_cap = 2 * container_len + 1;
    char *out = static_cast<char *>(malloc(kPrefixLen + hex_cap));
    if (!out)
        return nullptr;
    memcpy(out, kPrefix, kPrefixLen);
    if (bin2hex(container.data(), container_len, out + kPrefixLen, &hex_cap) != ENC_OK) {
        free(out);
        return nullptr;
    }
    return out;
}

extern "C" char *enc_dec_str(const char *text)
{
    if (!text)
        return nullptr;
    size_t len = strlen(text);
    if (strncmp(text, kPrefix, kPrefixLen) != 0)
        return heap_copy(text, len);
    if (len >= INT_MAX)
        return nullptr;

    std::vector<unsigned char> container(len + 1);
    int container_len = static_cast<int>(container.size());
    if (hex2bin(text + kPrefixLen, static_cast<int>(len - kPrefixLen), container.data(), &container_len) != ENC_OK)
        return nullptr;

    // Zeroed and one longer than any plaintext, so the result always ends with a NUL.
    char *out = static_cast<char *>(calloc(len + 1, 1));
    if (!out)
        return nullptr;
    int out_len = static_cast<int>(len + 1);
    engine_key key;
    if (decrypt_buffer(container.data(), container_len, reinterpret_cast<unsigned char *>(out), &out_len,
                       key.text()) != ENC_OK) {
        OPENSSL_cleanse(out, len + 1);
        free(out);
        return nullptr;
    }
    return out;
}

extern "C" size_t enc_enc_str_len(size_t text_len)
{
    engine_key key;
    return kPrefixLen + 2 * (text_len + 1 + container_overhead(key.text()));
}
