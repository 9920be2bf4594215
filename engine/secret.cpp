// Password-keyed containers in the WinZip AE layout:
//   salt | 2-byte password verifier | AES-CTR ciphertext | 10-byte HMAC-SHA1
// Key material is PBKDF2-HMAC-SHA1 (1000 rounds) of the key text and salt:
// AES key, HMAC key, verifier. The counter mode is WinZip's, not the usual
// big-endian one: a little-endian block counter that starts at 1, which is
// why the keystream is built here from AES-ECB.
#include "secret.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace {

// Key texts shorter than 8 characters are refused with ENC_ERR_KEY by do_encrypt_decrypt_buffer
// and container_overhead; longer than 128 are refused with ENC_ERR_FORMAT by encrypt and decrypt.
constexpr int kMinKeyText = 8;
constexpr int kMaxKeyText = 128;
// Changing the round count changes every derived key, so containers made before could no longer be
// opened.
constexpr int kIterations = 1000;
constexpr int kVerifierLen = 2;
// Only the first 10 bytes of the 20-byte HMAC-SHA1 are stored and compared.
constexpr int kMacLen = 10;
constexpr int kBlock = 16;
// Room an encryption asks for beyond the input: the largest salt, verifier and code.
constexpr int kEncryptSlack = 28;
// decrypt wants room for in_len + 20 bytes, though the plaintext it writes is shorter than in_len
// by the salt, verifier and code.
constexpr int kDecryptSlack = 20;
constexpr unsigned char kEntropyByte = 0x5a;

struct strength {
    int key_len;  // AES key and HMAC key, each
    int salt_len;
};

// The container does not record its strength: both directions take it from the key text's length
// alone, e.g. 31 characters give {16, 8}, 32 give {24, 12}, 48 or more give {32, 16}.
strength strength_for(size_t key_text_len)
{
    if (key_text_len < 32)
        return {16, 8};
    if (key_text_len < 48)
        return {24, 12};
    return {32, 16};
}

// Gets only lengths from strength_for in this file, so the null case is not reached from
// ctr_crypt.
const EVP_CIPHER *aes_ecb(int key_len)
{
    switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    case 32: return EVP_aes_256_ecb();
    default: return nullptr;
    }
}

// Serves aes_cbc_encrypt both to check key->length and to pick the cipher.
const EVP_CIPHER *aes_cbc(int key_len)
{
    switch (key_len) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return nullptr;
    }
}

struct cipher_ctx_free {
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};
using cipher_ctx = std::unique_ptr<EVP_CIPHER_CTX, cipher_ctx_free>;

// AES key | HMAC key | verifier, wiped when it goes out of scope.
class key_material {
public:
    // key_len must be 16, 24 or 32, since bytes_ holds at most 2 * 32 + 2 bytes.
    explicit key_material(int key_len) : key_len_(key_len) {}
    ~key_material() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
    key_material(const key_material &) = delete;
    key_material &operator=(const key_material &) = delete;

    // Fills 2 * key_len + 2 bytes, e.g. key_len 16 gives 34: bytes 0-15 AES key, 16-31 HMAC key,
    // 32-33 verifier; the int casts hold because callers bound the key text to 128.
    bool derive(const char *key_text, size_t key_text_len, std::span<const unsigned char> salt)
    {
        return PKCS5_PBKDF2_HMAC(key_text, static_cast<int>(key_text_len), salt.data(),
                                 static_cast<int>(salt.size()), kIterations, EVP_sha1(), size(),
                                 bytes_.data()) == 1;
    }
    const unsigned char *aes_key() const { return bytes_.data(); }
    const unsigned char *mac_key() const { return bytes_.data() + key_len_; }
    const unsigned char *verifier() const { return bytes_.data() + 2 * key_len_; }
    int key_len() const { return key_len_; }

private:
    int size() const { return 2 * key_len_ + kVerifierLen; }
    int key_len_;
    // Sized for the strongest setting; weaker ones use its prefix.
    std::array<unsigned char, 2 * 32 + kVerifierLen> bytes_{};
};

// XORs `data` with the WinZip AE keystream; encryption and decryption are the same.
bool ctr_crypt(const key_material &km, std::span<unsigned char> data)
{
    // ECB without padding encrypts each 16-byte counter block on its own and returns exactly as
    // many bytes as it is given.
    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), aes_ecb(km.key_len()), nullptr, km.aes_key(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;

    // Counter blocks are built and encrypted a batch at a time, so long inputs
    // cost one cipher call per kilobyte rather than one per block.
    constexpr size_t kBatchBlocks = 64;
    std::array<unsigned char, kBatchBlocks * kBlock> counters{};
    std::array<unsigned char, kBatchBlocks * kBlock> stream{};
    // Pre-incremented, so the first block uses counter 1; bytes 0-7 hold it little-endian (258
    // gives 0x02, 0x01, 0, ...) and bytes 8-15 stay zero, as they are never written.
    uint64_t counter = 0;
    bool ok = true;
    for (size_t pos = 0; pos < data.size() && ok;) {
        // Chunks are at most 1024 bytes, a multiple of 16, so only the last may be partial; a
        // 20-byte tail takes 2 blocks and uses 20 of the 32 stream bytes.
        size_t chunk = std::min(data.size() - pos, counters.size());
        size_t blocks = (chunk + kBlock - 1) / kBlock;
        for (size_t b = 0; b < blocks; ++b) {
            ++counter;
            unsigned char *c = counters.data() + b * kBlock;
            for (int i = 0; i < 8; ++i)
                c[i] = static_cast<unsigned char>(counter >> (8 * i));
        }
        int outl = 0;
        ok = EVP_EncryptUpdate(ctx.get(), stream.data(), &outl, counters.data(),
                               static_cast<int>(blocks * kBlock)) == 1;
        for (size_t i = 0; ok && i < chunk; ++i)
            data[pos + i] ^= stream[i];
        pos += chunk;
    }
    // The keystream is wiped; the counter blocks hold nothing secret.
    OPENSSL_cleanse(stream.data(), stream.size());
    return ok;
}

bool auth_code(const key_material &km, std::span<const unsigned char> ciphertext,
               std::array<unsigned char, EVP_MAX_MD_SIZE> &out)
{
    unsigned int len = 0;
    // The code covers the ciphertext only, not the salt or verifier.
    return HMAC(EVP_sha1(), km.mac_key(), km.key_len(), ciphertext.data(), ciphertext.size(), out.data(), &len) !=
           nullptr;
}

int encrypt(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key)
{
    size_t key_text_len = strlen(key);
    strength st = strength_for(key_text_len);
    // Widened to 64 bits so in_len + 28 cannot overflow; the room asked for is the same for every
    // strength.
    if (static_cast<int64_t>(*out_len) < static_cast<int64_t>(in_len) + kEncryptSlack)
        return ENC_ERR_SIZE;
    if (key_text_len > kMaxKeyText)
        return ENC_ERR_FORMAT;

    // The salt is written straight into the head of the output.
    std::span<unsigned char> salt(out, st.salt_len);
    if (RAND_bytes(salt.data(), st.salt_len) != 1)
        return ENC_ERR_FORMAT;
    key_material km(st.key_len);
    if (!km.derive(key, key_text_len, salt))
        return ENC_ERR_FORMAT;

    unsigned char *verifier = out + st.salt_len;
    memcpy(verifier, km.verifier(), kVerifierLen);
    // Plaintext is placed after salt and verifier, encrypted in place, then authenticated as
    // ciphertext.
    std::span<unsigned char> body(verifier + kVerifierLen, in_len);
    if (in_len > 0)
        memmove(body.data(), in, in_len);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    if (!ctr_crypt(km, body) || !auth_code(km, body, mac))
        return ENC_ERR_FORMAT;
    // E.g. 100 bytes under an 8-character key give 8 + 2 + 100 + 10 = 120.
    memcpy(body.data() + in_len, mac.data(), kMacLen);
    *out_len = st.salt_len + kVerifierLen + in_len + kMacLen;
    return ENC_OK;
}

int decrypt(const unsigned char *in, int in_len, unsigned char *out, int *out_len, const char *key)
{
    size_t key_text_len = strlen(key);
    strength st = strength_for(key_text_len);
    if (static_cast<int64_t>(*out_len) < static_cast<int64_t>(in_len) + kDecryptSlack)
        return ENC_ERR_SIZE;
    // Ensures salt and verifier can be read before any key is derived.
    if (in_len < st.salt_len + kVerifierLen)
        return ENC_ERR_SIZE;
    if (key_text_len > kMaxKeyText)
        return ENC_ERR_FORMAT;

    key_material km(st.key_len);
    if (!km.derive(key, key_text_len, std::span(in, st.salt_len)))
        return ENC_ERR_FORMAT;
    // The 2-byte verifier turns most wrong keys away early with its own code; one that passes by
    // chance is still caught by the code check.
    if (CRYPTO_memcmp(in + st.salt_len, km.verifier(), kVerifierLen) != 0)
        return ENC_ERR_VERIFIER;

    int rest = in_len - st.salt_len - kVerifierLen;
    // Exactly 10 bytes after the verifier is a valid container with empty plaintext.
    if (rest < kMacLen)
        return ENC_ERR_SIZE;
    std::span<const unsigned char> ciphertext(in + st.salt_len + kVerifierLen, rest - kMacLen);
    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    // The code is computed from the input before decryption but compared only after it, so on
    // ENC_ERR_AUTH `out` and out_len already hold the decrypted bytes.
    if (!auth_code(km, ciphertext, mac))
        return ENC_ERR_FORMAT;
    memmove(out, ciphertext.data(), ciphertext.size());
    *out_len = static_cast<int>(ciphertext.size());
    if (!ctr_crypt(km, std::span(out, ciphertext.size())))
        return ENC_ERR_FORMAT;
    // The stored code is the 10 bytes right after the ciphertext in `in`.
    if (CRYPTO_memcmp(ciphertext.data() + ciphertext.size(), mac.data(), kMacLen) != 0)
        return ENC_ERR_AUTH;
    return ENC_OK;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// The key is checked before the buffers; a null `in` is accepted only with in_len 0, and a mode
// other than 0 or 1 gives ENC_ERR_FORMAT.
extern "C" int do_encrypt_decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len,
                                         int mode, const char *key)
{
    if (!key || strlen(key) < kMinKeyText)
        return ENC_ERR_KEY;
    if ((!in && in_len > 0) || in_len < 0 || !out || !out_len)
        return ENC_ERR_SIZE;
    if (mode == 0)
        return encrypt(in, in_len, out, out_len, key);
    if (mode == 1)
        return decrypt(in, in_len, out, out_len, key);
    return ENC_ERR_FORMAT;
}

extern "C" int encrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len,
                              const char *key)
{
    return do_encrypt_decrypt_buffer(in, in_len, out, out_len, 0, key);
}

extern "C" int decrypt_buffer(const unsigned char *in, int in_len, unsigned char *out, int *out_len,
                              const char *key)
{
    return do_encrypt_decrypt_buffer(in, in_len, out, out_len, 1, key);
}

extern "C" int container_overhead(const char *key)
{
    if (!key || strlen(key) < kMinKeyText)
        return ENC_ERR_KEY;
    // E.g. an 8-character key adds 20 bytes, a 48-character key 28.
    return strength_for(strlen(key)).salt_len + kVerifierLen + kMacLen;
}

extern "C" int bin2hex(const unsigned char *in, int count, char *out, int *capacity)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    // Capacity must fit two digits per byte plus the NUL; on success it becomes the digit count,
    // e.g. count 3 needs 7 and is set to 6.
    if (!in || !out || !capacity || count < 0 ||
        static_cast<int64_t>(*capacity) < 2 * static_cast<int64_t>(count) + 1)
        return ENC_ERR_SIZE;
    for (int i = 0; i < count; ++i) {
        out[2 * i] = kDigits[in[i] >> 4];
        out[2 * i + 1] = kDigits[in[i] & 0x0f];
    }
    out[2 * count] = '\0';
    *capacity = 2 * count;
    return ENC_OK;
}

extern "C" int hex2bin(const char *hex, int len, unsigned char *out, int *capacity)
{
    // Odd lengths are refused; capacity counts bytes, no NUL, and is set before decoding because
    // bad digits never fail the call.
    if (!hex || !out || !capacity || len < 0 || len % 2 != 0 || *capacity < len / 2)
        return ENC_ERR_SIZE;
    *capacity = len / 2;
    for (int i = 0; i < len / 2; ++i) {
        // Like a base-16 conversion of the pair: leading valid digits count.
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0)
            out[i] = 0;
        else if (lo < 0)
            out[i] = static_cast<unsigned char>(hi);
        else
            out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return ENC_OK;
}

extern "C" int entropy_fun(unsigned char *buf, unsigned int len)
{
    // E.g. len 20 sets 8 bytes and returns 8.
    unsigned int n = std::min(len, 8u);
    if (buf)
        memset(buf, kEntropyByte, n);
    return buf ? static_cast<int>(n) : 0;
}

extern "C" int aes_cbc_encrypt(const unsigned char *in, unsigned char *out, int len, const aes_kit_key *key,
                               unsigned char iv[16], int enc)
{
    // Encryption takes any length; decryption only whole blocks.
    if (!in || !out || !key || !iv || (enc != 0 && enc != 1) || len < 0 || !aes_cbc(key->length) ||
        (enc == 0 && len % kBlock != 0))
        return -1;

    cipher_ctx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), aes_cbc(key->length), nullptr, key->bytes, iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return ENC_ERR_FORMAT;

    // E.g. len 40 gives 32 bytes in whole blocks and an 8-byte tail.
    int whole = len - len % kBlock;
    std::array<unsigned char, kBlock> next_iv{};
    // The next chaining value for decryption is the last ciphertext block, saved from `in`.
    if (enc == 0 && whole > 0)
        memcpy(next_iv.data(), in + whole - kBlock, kBlock);  // before `out` may overwrite it
    int outl = 0;
    if (whole > 0 && EVP_CipherUpdate(ctx.get(), out, &outl, in, whole) != 1)
        return ENC_ERR_FORMAT;
    if (whole < len) {
        std::array<unsigned char, kBlock> last{};
        // The tail is zero-filled to a block in `last`; for len 40 this writes 48 output bytes.
        memcpy(last.data(), in + whole, len - whole);
        if (EVP_CipherUpdate(ctx.get(), out + whole, &outl, last.data(), kBlock) != 1)
            return ENC_ERR_FORMAT;
        whole += kBlock;
    }
    // The vector becomes the last ciphertext block so a later call continues the chain; with len 0
    // it is left as it was.
    if (whole > 0)
        memcpy(iv, enc == 1 ? out + whole - kBlock : next_iv.data(), kBlock);
    return ENC_OK;
}
