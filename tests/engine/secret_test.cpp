// Containers, their hex text, and interoperability with WinZip AES entries
// written and read by 7-Zip.
#include "enc_api.h"
#include "io.h"
#include "secret.h"

#include "temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;
using hvc_test::read_file;
using hvc_test::temp_dir;
using hvc_test::write_file;

// The key text the engine falls back on for stored secrets when its settings give none or an
// unusable one. The SecretStrength cases expect it to select a 12-byte salt.
constexpr char kEngineKey[] = "qv_9K8Green7Owl6Sailed5Past4B3Cold2Bay";

// Deleter for the texts that enc_enc_str and enc_dec_str return. They are released with free, so
// text_ptr owns them, and a null result stays an empty pointer.
struct c_text {
    void operator()(char *p) const { free(p); }
};
using text_ptr = std::unique_ptr<char, c_text>;

// Deterministic pseudo-random bytes: the same n and seed always give the same buffer, so a failing
// case can be rerun. Only the low byte of each generator output is kept.
bytes random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    bytes out(n);
    for (auto &b : out)
        b = static_cast<unsigned char>(gen());
    return out;
}

// Gives encrypt_buffer plaintext + 28 bytes of room, the amount it checks for, and len comes back
// as the real size, e.g. 40 + 24 with a 12-byte salt. On any failure the result is empty, and the
// code goes to rc when one is given.
bytes encrypt(const bytes &plain, const std::string &key, int *rc = nullptr)
{
    bytes out(plain.size() + 28);
    int len = static_cast<int>(out.size());
    int r = encrypt_buffer(plain.data(), static_cast<int>(plain.size()), out.data(), &len, key.c_str());
    if (rc)
        *rc = r;
    out.resize(r == ENC_OK ? len : 0);
    return out;
}

// Gives decrypt_buffer container length + 20 bytes of room, which it demands (19 fails in
// ResultCodes). The output keeps its reported length on ENC_OK and on ENC_ERR_AUTH and is emptied
// for every other code, which is returned.
int decrypt(const bytes &container, const std::string &key, bytes &plain)
{
    plain.assign(container.size() + 20, 0);
    int len = static_cast<int>(plain.size());
    int r = decrypt_buffer(container.data(), static_cast<int>(container.size()), plain.data(), &len, key.c_str());
    plain.resize(r == ENC_OK || r == ENC_ERR_AUTH ? len : 0);
    return r;
}

// One key text and the salt length in bytes it is expected to select.
struct strength_case {
    std::string key;
    size_t salt;
};

class SecretStrength : public ::testing::TestWithParam<strength_case> {};

TEST_P(SecretStrength, KeyLengthPicksSaltAndContainerRoundTrips)
{
    const auto &c = GetParam();
    // Lengths around the 16-byte block size, plus empty and multi-block ones; each length is also
    // its seed, so every size gets its own data.
    for (size_t n : {0u, 1u, 15u, 16u, 17u, 1025u, 3000u}) {
        bytes plain = random_bytes(n, static_cast<unsigned>(n));
        bytes container = encrypt(plain, c.key);
        // Container = salt + 2 verifier bytes + ciphertext as long as the plaintext + 10 code
        // bytes, so 17 bytes with an 8-byte salt give 37.
        ASSERT_EQ(container.size(), plain.size() + c.salt + 12) << "plaintext of " << n;
        bytes back;
        ASSERT_EQ(decrypt(container, c.key, back), ENC_OK);
        EXPECT_EQ(back, plain);
    }
}

// Key length bands: 8 to 31 characters give an 8-byte salt, 32 to 47 a 12-byte one, 48 to 128 a
// 16-byte one; each band is tested at its edges.
INSTANTIATE_TEST_SUITE_P(Keys, SecretStrength,
                         ::testing::Values(strength_case{std::string(8, 'k'), 8}, strength_case{std::string(31, 'k'), 8},
                                           strength_case{std::string(32, 'k'), 12},
                                           strength_case{kEngineKey, 12}, strength_case{std::string(47, 'k'), 12},
                                           strength_case{std::string(48, 'k'), 16},
                                           strength_case{std::string(128, 'k'), 16}));

TEST(Secret, ResultCodes)
{
    bytes plain = random_bytes(40, 1);
    bytes out(plain.size() + 28);

    int len = static_cast<int>(out.size());
    // A 7-character key text is refused with ENC_ERR_KEY in both directions.
    EXPECT_EQ(encrypt_buffer(plain.data(), 40, out.data(), &len, "1234567"), ENC_ERR_KEY);
    EXPECT_EQ(decrypt_buffer(plain.data(), 40, out.data(), &len, "1234567"), ENC_ERR_KEY);

    // The room check for 40 bytes is against 40 + 28, even though a 12-byte salt fills only 40 +
    // 24, which len reports afterwards.
    len = 40 + 27;
    EXPECT_EQ(encrypt_buffer(plain.data(), 40, out.data(), &len, kEngineKey), ENC_ERR_SIZE);
    len = 40 + 28;
    EXPECT_EQ(encrypt_buffer(plain.data(), 40, out.data(), &len, kEngineKey), ENC_OK);
    EXPECT_EQ(len, 40 + 24);

    // The kit takes key texts up to 128 characters.
    len = static_cast<int>(out.size());
    // 129 characters give ENC_ERR_FORMAT, not the short-key code.
    EXPECT_EQ(encrypt_buffer(plain.data(), 40, out.data(), &len, std::string(129, 'k').c_str()), ENC_ERR_FORMAT);

    bytes container = encrypt(plain, kEngineKey);
    bytes back;
    EXPECT_EQ(decrypt(container, "a different key text", back), ENC_ERR_VERIFIER);

    // Decryption asks for the container length + 20 of room.
    back.assign(container.size() + 19, 0);
    len = static_cast<int>(back.size());
    EXPECT_EQ(decrypt_buffer(container.data(), static_cast<int>(container.size()), back.data(), &len, kEngineKey),
              ENC_ERR_SIZE);

    // Shorter than salt and verifier; verifier right but no room for the code.
    bytes stub(container.begin(), container.begin() + 13);
    // 13 bytes: fewer than the 12 salt and 2 verifier bytes.
    EXPECT_EQ(decrypt(stub, kEngineKey, back), ENC_ERR_SIZE);
    // 23 bytes: salt, verifier and 9 more, one short of the 10 code bytes even with no ciphertext.
    bytes no_code(container.begin(), container.begin() + 12 + 2 + 9);
    EXPECT_EQ(decrypt(no_code, kEngineKey, back), ENC_ERR_SIZE);
}

TEST(Secret, AnyChangedByteAfterTheVerifierFailsAuthentication)
{
    bytes plain = random_bytes(33, 2);
    bytes container = encrypt(plain, kEngineKey);
    // Ciphertext: first, a later block, last; code: first and last byte.
    for (size_t i : {14ul, 30ul, 14ul + 32, 14ul + 33, container.size() - 1}) {
        bytes damaged = container;
        damaged[i] ^= 0x01;
        bytes back;
        EXPECT_EQ(decrypt(damaged, kEngineKey, back), ENC_ERR_AUTH) << "byte " << i;
    }
}

TEST(Secret, EqualInputsGiveDifferentContainers)
{
    // The salt is random, not the fixed generator output: two containers of the
    // same plaintext differ, and both read back.
    bytes plain = random_bytes(20, 3);
    bytes a = encrypt(plain, kEngineKey);
    bytes b = encrypt(plain, kEngineKey);
    EXPECT_NE(a, b);
    // The first 12 bytes are the salt chosen by this key length.
    EXPECT_NE(bytes(a.begin(), a.begin() + 12), bytes(b.begin(), b.begin() + 12));
    bytes back;
    ASSERT_EQ(decrypt(b, kEngineKey, back), ENC_OK);
    EXPECT_EQ(back, plain);
}

TEST(Secret, RoutinesRunOnSeveralThreads)
{
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 4; ++i) {
                bytes plain = random_bytes(50 + t * 7 + i, t * 100 + i);
                bytes back;
                if (decrypt(encrypt(plain, kEngineKey), kEngineKey, back) != ENC_OK || back != plain)
                    ++failures[t];
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST(Secret, HexConversions)
{
    const unsigned char in[] = {0x00, 0x7f, 0xa5, 0xff};
    char hex[9];
    int cap = 8;
    // bin2hex needs two characters per byte plus the terminating NUL, so 4 bytes need 9. cap comes
    // back as 8, the digit count.
    EXPECT_EQ(bin2hex(in, 4, hex, &cap), ENC_ERR_SIZE);
    cap = 9;
    ASSERT_EQ(bin2hex(in, 4, hex, &cap), ENC_OK);
    EXPECT_EQ(cap, 8);
    EXPECT_STREQ(hex, "007fa5ff");

    // cap is the output room in bytes. An odd digit count, or room under half the digit count,
    // gives ENC_ERR_SIZE, and digits may be in either case.
    struct {
        const char *hex;
        int cap;
        int rc;
        bytes out;
    } cases[] = {
        {"007fA5ff", 4, ENC_OK, {0x00, 0x7f, 0xa5, 0xff}},
        {"a", 4, ENC_ERR_SIZE, {}},
        {"a5b6", 1, ENC_ERR_SIZE, {}},
        // Leading valid digits of a pair count; a pair that starts badly is 0.
        {"ag", 1, ENC_OK, {0x0a}},
        {"ga", 1, ENC_OK, {0x00}},
        {"zz0F", 2, ENC_OK, {0x00, 0x0f}},
    };
    for (const auto &c : cases) {
        // Prefilled with 0xee, so any byte the conversion fails to write shows in the comparison.
        bytes out(4, 0xee);
        int capacity = c.cap;
        int len = static_cast<int>(strlen(c.hex));
        ASSERT_EQ(hex2bin(c.hex, len, out.data(), &capacity), c.rc) << c.hex;
        if (c.rc == ENC_OK) {
            EXPECT_EQ(capacity, len / 2);
            EXPECT_EQ(bytes(out.begin(), out.begin() + capacity), c.out) << c.hex;
        }
    }
}

TEST(Secret, EntropyCallbackFillsAtMostEightBytes)
{
    unsigned char buf[12];
    memset(buf, 0, sizeof buf);
    // The count returned is the request capped at 8, and byte 8 must stay untouched by a 12-byte
    // request.
    EXPECT_EQ(entropy_fun(buf, 0), 0);
    EXPECT_EQ(entropy_fun(buf, 12), 8);
    EXPECT_EQ(memcmp(buf, buf + 1, 7), 0);
    EXPECT_EQ(buf[8], 0);
}

// AES-128 CBC vectors of NIST SP 800-38A, F.2.1 and F.2.2.
TEST(Secret, AesCbcMatchesNistVectors)
{
    // The second field is the key length in bytes; a length of 20 is refused further down.
    aes_kit_key key{{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c},
                    16};
    const bytes iv0 = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                       0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const bytes plain = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a,
                         0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e, 0x51};
    const bytes cipher = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d,
                          0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72, 0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78, 0xb2};

    bytes iv = iv0, out(32);
    // The last argument is 1 to encrypt and 0 to decrypt. Both ways, the vector is updated in
    // place to the last ciphertext block.
    ASSERT_EQ(aes_cbc_encrypt(plain.data(), out.data(), 32, &key, iv.data(), 1), 0);
    EXPECT_EQ(out, cipher);
    EXPECT_EQ(iv, bytes(cipher.begin() + 16, cipher.end()));

    // Block by block, the vector carries the chain.
    iv = iv0;
    ASSERT_EQ(aes_cbc_encrypt(plain.data(), out.data(), 16, &key, iv.data(), 1), 0);
    ASSERT_EQ(aes_cbc_encrypt(plain.data() + 16, out.data() + 16, 16, &key, iv.data(), 1), 0);
    EXPECT_EQ(out, cipher);

    iv = iv0;
    ASSERT_EQ(aes_cbc_encrypt(cipher.data(), out.data(), 32, &key, iv.data(), 0), 0);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(iv, bytes(cipher.begin() + 16, cipher.end()));

    // A partial last block is completed with zero bytes.
    bytes partial(plain.begin(), plain.begin() + 20), padded = partial;
    padded.resize(32, 0);
    bytes a(32), b(32);
    iv = iv0;
    ASSERT_EQ(aes_cbc_encrypt(partial.data(), a.data(), 20, &key, iv.data(), 1), 0);
    iv = iv0;
    ASSERT_EQ(aes_cbc_encrypt(padded.data(), b.data(), 32, &key, iv.data(), 1), 0);
    EXPECT_EQ(a, b);

    // Each of these is refused with -1: a decrypt length that is not a multiple of 16, a direction
    // other than 0 or 1, no key, and a key length of 20.
    EXPECT_EQ(aes_cbc_encrypt(cipher.data(), out.data(), 20, &key, iv.data(), 0), -1);
    EXPECT_EQ(aes_cbc_encrypt(cipher.data(), out.data(), 16, &key, iv.data(), 2), -1);
    EXPECT_EQ(aes_cbc_encrypt(cipher.data(), out.data(), 16, nullptr, iv.data(), 1), -1);
    aes_kit_key bad = key;
    bad.length = 20;
    EXPECT_EQ(aes_cbc_encrypt(cipher.data(), out.data(), 16, &bad, iv.data(), 1), -1);
}

// ---- stored-secret text ----

// The container inside a stored-secret text.
bytes from_text(const char *text)
{
    // Sized for the digits after "Enc " with room to spare; hex2bin sets cap to the bytes it
    // wrote. A text without the exact prefix, or with digits hex2bin refuses, gives an empty
    // container.
    bytes container(strlen(text) / 2);
    int cap = static_cast<int>(container.size());
    if (strncmp(text, "Enc ", 4) != 0 ||
        hex2bin(text + 4, static_cast<int>(strlen(text) - 4), container.data(), &cap) != ENC_OK)
        return {};
    container.resize(cap);
    return container;
}


TEST(StoredSecret, EmptyTextIsTheNulAlone)
{
    // The stored plaintext includes its terminating NUL, so even the empty text makes a container:
    // 1 + 12 salt + 12 = 25 bytes, which is 50 hex digits, or 54 characters with "Enc ".
    text_ptr enc(enc_enc_str(""));
    ASSERT_TRUE(enc);
    std::string s = enc.get();
    EXPECT_EQ(s.size(), 54u);
    EXPECT_EQ(s.substr(0, 4), "Enc ");
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    text_ptr dec(enc_dec_str(s.c_str()));
    ASSERT_TRUE(dec);
    EXPECT_STREQ(dec.get(), "");
}

TEST(StoredSecret, RoundTripAndLength)
{
    for (const std::string &pw : std::vector<std::string>{"a", "p@ss word", std::string(220, 'x'), "\xc3\xa9t\xc3\xa9"}) {
        text_ptr enc(enc_enc_str(pw.c_str()));
        ASSERT_TRUE(enc);
        // n bytes with a 12-byte salt make n + 25 container bytes, so 2n + 50 digits plus "Enc ".
        // 220 characters give 494; the UTF-8 text counts by bytes.
        EXPECT_EQ(strlen(enc.get()), 2 * pw.size() + 54);
        EXPECT_EQ(enc_enc_str_len(pw.size()), 2 * pw.size() + 54);
        text_ptr dec(enc_dec_str(enc.get()));
        ASSERT_TRUE(dec);
        EXPECT_EQ(pw, dec.get());
    }
}

TEST(StoredSecret, SameTextTwiceGivesDifferentTexts)
{
    // Deliberately unlike the fixed-salt generator: equal passwords must not
    // show as equal texts in a settings file.
    text_ptr a(enc_enc_str("same password"));
    text_ptr b(enc_enc_str("same password"));
    ASSERT_TRUE(a && b);
    EXPECT_STRNE(a.get(), b.get());
    text_ptr da(enc_dec_str(a.get())), db(enc_dec_str(b.get()));
    ASSERT_TRUE(da && db);
    EXPECT_STREQ(da.get(), "same password");
    EXPECT_STREQ(db.get(), "same password");
}

TEST(StoredSecret, DecodeCases)
{
    text_ptr good(enc_enc_str("secret"));
    ASSERT_TRUE(good);
    std::string changed = good.get();
    // One hex digit of the ciphertext (after "Enc ", 12 salt and 2 verifier bytes).
    size_t digit = 4 + 2 * 14 + 1;
    changed[digit] = changed[digit] == '0' ? '1' : '0';
    bytes back;
    EXPECT_EQ(decrypt(from_text(changed.c_str()), kEngineKey, back), ENC_ERR_AUTH);

    // A valid container under another key text, NUL included as the engine stores it, wrapped as
    // "Enc " + hex; it must not decode under the engine key. bin2hex writes from offset 4, and the
    // resize drops its terminating NUL.
    bytes other = encrypt({'s', 'e', 'c', 'r', 'e', 't', 0}, "another key text of forty characters!!!");
    std::string foreign(4 + 2 * other.size() + 1, '\0');
    int cap = static_cast<int>(foreign.size() - 4);
    ASSERT_EQ(bin2hex(other.data(), static_cast<int>(other.size()), foreign.data() + 4, &cap), ENC_OK);
    foreign.replace(0, 4, "Enc ");
    foreign.resize(4 + cap);

    // A text that lacks "Enc " exactly, case and space included, comes back unchanged; one that
    // has it but fails to decode gives null. The truncated case keeps 20 bytes, fewer than the 24
    // that salt, verifier and code need.
    struct {
        std::string in;
        const char *out;  // null: no result
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"enc 00ff", "enc 00ff"},
        {"Enc", "Enc"},
        {std::string(good.get()) + "0", nullptr},  // odd number of digits
        {"Enc ", nullptr},
        {changed, nullptr},
        {foreign, nullptr},
        {std::string(good.get()).substr(0, 4 + 2 * 20), nullptr},
    };
    for (const auto &c : cases) {
        text_ptr out(enc_dec_str(c.in.c_str()));
        if (!c.out) {
            EXPECT_FALSE(out) << c.in;
        } else {
            ASSERT_TRUE(out) << c.in;
            EXPECT_STREQ(out.get(), c.out);
        }
    }
    EXPECT_EQ(enc_enc_str(nullptr), nullptr);
    EXPECT_EQ(enc_dec_str(nullptr), nullptr);
}

// The key text comes from `stored_secret_key` in the helper directory's config.
TEST(StoredSecret, KeyTextFromTheEngineSettings)
{
    temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    // The engine's helper directory becomes DIR/helper, made next. The config inside is rewritten
    // between calls, and each change is expected to apply to the next enc_enc_str.
    ASSERT_EQ(init_home_path((dir.path() + "/prog").c_str(), "helper"), 0);
    ASSERT_EQ(mkdir(dir.file("helper").c_str(), 0700), 0);
    const std::string config = dir.file("helper/config");
    const std::string custom = "site-chosen key text for stored passwords 01";

    // The space after = is not part of the key text: decryption below uses custom without it.
    write_file(config, "loglevel=1\nstored_secret_key= " + custom + "\n");
    text_ptr enc(enc_enc_str("pw"));
    ASSERT_TRUE(enc);
    EXPECT_EQ(strlen(enc.get()), 2 * 2 + 54);  // 44 characters: still AES-192
    bytes container = from_text(enc.get());
    bytes back;
    ASSERT_EQ(decrypt(container, custom, back), ENC_OK);
    EXPECT_EQ(back, (bytes{'p', 'w', 0}));
    // Under the engine key the verifier already differs.
    EXPECT_EQ(decrypt(container, kEngineKey, back), ENC_ERR_VERIFIER);
    text_ptr dec(enc_dec_str(enc.get()));
    ASSERT_TRUE(dec);
    EXPECT_STREQ(dec.get(), "pw");

    // A setting the container routines cannot take counts as missing.
    for (const char *setting : {"stored_secret_key=short\n", "stored_secret_key=\n", "other=1\n"}) {
        write_file(config, setting);
        text_ptr e(enc_enc_str("pw"));
        ASSERT_TRUE(e);
        EXPECT_EQ(decrypt(from_text(e.get()), kEngineKey, back), ENC_OK) << setting;
    }
    // Longer than 47 characters: a 16-byte salt.
    write_file(config, "stored_secret_key=" + std::string(60, 'L') + "\n");
    // 60 characters select a 16-byte salt, so "pw" makes 2 + 1 + 16 + 12 = 31 bytes: 62 digits
    // plus 4.
    EXPECT_EQ(enc_enc_str_len(2), 2 * 2 + 62);
    text_ptr wide(enc_enc_str("pw"));
    ASSERT_TRUE(wide);
    EXPECT_EQ(strlen(wide.get()), 2 * 2 + 62u);
    get_home_path()[0] = '\0';  // back to no helper directory for later tests
}

// ---- WinZip AES entries made and read by 7-Zip ----

uint16_t le16(const std::string &s, size_t at)
{
    // Little-endian reads at byte offset at; the caller keeps at + 1, or at + 3 for le32, inside
    // s.
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

uint32_t le32(const std::string &s, size_t at)
{
    return le16(s, at) | static_cast<uint32_t>(le16(s, at + 2)) << 16;
}

// Appends low byte first; put32 below appends its low half first the same way.
void put16(std::string &s, unsigned v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
}

void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xffff);
    put16(s, v >> 16);
}

// What first_ae_entry found in the AE extra field and the entry data; the defaults mean nothing
// was found.
struct ae_entry {
    int strength = 0;     // 1 AES-128, 2 AES-192, 3 AES-256
    int method = -1;      // the actual compression method
    bytes data;           // salt, verifier, ciphertext, code
};

// The first entry of a zip file, read from its local file header.
ae_entry first_ae_entry(const std::string &zip)
{
    // Keeps strength 0, method -1 and no data without the signature, the encryption flag and
    // method 99. It does the same when bit 3 moves the sizes to a trailing descriptor and the
    // header's size is zero.
    ae_entry e;
    if (zip.size() < 30 || le32(zip, 0) != 0x04034b50u)
        return e;
    // Local header fields at fixed offsets: flags 6, method 8, compressed size 18, name length 26,
    // extra length 28; the name and extra follow from 30.
    uint16_t flags = le16(zip, 6), method = le16(zip, 8);
    uint32_t size = le32(zip, 18);
    size_t name_len = le16(zip, 26), extra_len = le16(zip, 28);
    if (!(flags & 1) || method != 99 || (flags & 8 && size == 0))
        return e;
    // Each extra field is id, length, then data. The AE field is 0x9901 with 7 data bytes, laid
    // out as version (2), "AE", strength (1), real method (2); so at+8 is the strength and at+9
    // the method.
    for (size_t at = 30 + name_len; at + 4 <= 30 + name_len + extra_len;) {
        uint16_t id = le16(zip, at), len = le16(zip, at + 2);
        if (id == 0x9901 && len == 7 && zip.compare(at + 6, 2, "AE") == 0) {
            e.strength = static_cast<unsigned char>(zip[at + 8]);
            e.method = le16(zip, at + 9);
        }
        at += 4 + len;
    }
    size_t data_at = 30 + name_len + extra_len;
    // The data stays empty when the stated size runs past the end of the file.
    if (data_at + size <= zip.size())
        e.data.assign(zip.begin() + data_at, zip.begin() + data_at + size);
    return e;
}

// A zip with one stored AE-2 entry holding `container`.
std::string make_ae_zip(const std::string &name, const bytes &container, size_t plain_len, int strength)
{
    // The 11-byte AE extra field, used the same in both headers.
    std::string extra;
    put16(extra, 0x9901);
    put16(extra, 7);
    put16(extra, 2);  // AE-2: no CRC
    extra += "AE";
    extra += static_cast<char>(strength);
    put16(extra, 0);  // stored

    // The fields from version needed to extra length, which both headers share in this order. The
    // central header adds "made by" before them and comment through offset after. The CRC stays 0
    // because AE-2 carries none.
    auto common = [&](std::string &s) {
        put16(s, 51);     // version needed
        put16(s, 1);      // encrypted
        put16(s, 99);     // AE
        put16(s, 0);      // time
        put16(s, 0x21);   // date: 1980-01-01
        put32(s, 0);      // CRC
        put32(s, static_cast<uint32_t>(container.size()));
        put32(s, static_cast<uint32_t>(plain_len));
        put16(s, static_cast<unsigned>(name.size()));
        put16(s, static_cast<unsigned>(extra.size()));
    };
    std::string zip;
    put32(zip, 0x04034b50);
    common(zip);
    zip += name + extra;
    zip.append(container.begin(), container.end());

    std::string central;
    put32(central, 0x02014b50);
    put16(central, 51);  // made by
    common(central);
    put16(central, 0);   // comment
    put16(central, 0);   // disk
    put16(central, 0);   // internal attributes
    put32(central, 0);   // external attributes
    put32(central, 0);   // local header offset
    central += name + extra;

    // The central directory starts right after the entry data; the end record gives this offset
    // and the directory's size.
    uint32_t central_at = static_cast<uint32_t>(zip.size());
    zip += central;
    put32(zip, 0x06054b50);
    // End record: disk 0, directory on disk 0, one entry on this disk and one in all, then the
    // directory size and offset, and an empty comment.
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 1);
    put16(zip, 1);
    put32(zip, static_cast<uint32_t>(central.size()));
    put32(zip, central_at);
    put16(zip, 0);
    return zip;
}

bool have_7z()
{
    // Only this fixed path is tried; PATH is not searched.
    return access("/usr/bin/7z", X_OK) == 0;
}

int run_7z(const std::vector<std::string> &args)
{
    // The child sends standard output and error to /dev/null and runs 7z with the given arguments,
    // exiting with 127 if execv fails. The parent returns the exit status, or -1 when fork or
    // waitpid fails or 7z ends by a signal.
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>("7z")};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv("/usr/bin/7z", argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct zip_case {
    const char *method;
    std::string key;
    int strength;
};

class WinZipAes : public ::testing::TestWithParam<zip_case> {};

TEST_P(WinZipAes, DecryptsAnEntryWrittenBy7Zip)
{
    if (!have_7z())
        GTEST_SKIP() << "needs 7z (p7zip-full)";
    const auto &c = GetParam();
    temp_dir dir;
    bytes content = random_bytes(2500, 7);  // several keystream batches
    const std::string data_file = dir.file("payload.bin"), zip = dir.file("x.zip");
    write_file(data_file, std::string(content.begin(), content.end()));
    // -mx0 stores the file uncompressed, so the entry's real method is 0 and its data is the
    // container alone.
    ASSERT_EQ(run_7z({"a", "-tzip", "-mx0", std::string("-mem=") + c.method, "-p" + c.key, zip, data_file}), 0);

    ae_entry e = first_ae_entry(read_file(zip));
    ASSERT_EQ(e.strength, c.strength);
    ASSERT_EQ(e.method, 0) << "stored, not compressed";
    // The salt is 4 + 4 × strength bytes (8, 12 or 16), followed by 2 verifier and 10 code bytes.
    ASSERT_EQ(e.data.size(), content.size() + (4 + 4 * c.strength) + 12);

    bytes back;
    ASSERT_EQ(decrypt(e.data, c.key, back), ENC_OK);
    EXPECT_EQ(back, content);
    // A key one character longer is caught by the verifier, before the code is checked.
    EXPECT_EQ(decrypt(e.data, c.key + "x", back), ENC_ERR_VERIFIER);
}

TEST_P(WinZipAes, SevenZipExtractsOurContainer)
{
    if (!have_7z())
        GTEST_SKIP() << "needs 7z (p7zip-full)";
    const auto &c = GetParam();
    temp_dir dir;
    bytes content = random_bytes(1500, 8);
    bytes container = encrypt(content, c.key);
    const std::string zip = dir.file("ours.zip");
    // The strength written in the AE field must match the salt the key length chose.
    write_file(zip, make_ae_zip("entry.bin", container, content.size(), c.strength));

    ASSERT_EQ(run_7z({"x", "-y", "-p" + c.key, "-o" + dir.file("out"), zip}), 0);
    std::string got = read_file(dir.file("out/entry.bin"));
    EXPECT_EQ(bytes(got.begin(), got.end()), content);
    // A wrong key text is caught by 7-Zip as well.
    EXPECT_NE(run_7z({"x", "-y", "-p" + c.key + "x", "-o" + dir.file("bad"), zip}), 0);
}

// Each key lies in the band whose salt fits its strength: 17 characters give 8 bytes, kEngineKey
// 12, and 55 characters 16.
INSTANTIATE_TEST_SUITE_P(Strengths, WinZipAes,
                         ::testing::Values(zip_case{"AES128", "eight-to-31-chars", 1},
                                           zip_case{"AES192", kEngineKey, 2},
                                           zip_case{"AES256", std::string(48, 'W') + "-longer", 3}));

} // namespace
