// base64 and percent-encoding: lengths, padding, stops, and bounds.

#include "coding.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Inputs are copied into buffers of their exact size, so that AddressSanitizer
// sees any read past them.
std::unique_ptr<char[]> exact_copy(const std::string &text)
{
    // The extra byte holds the terminating NUL that c_str guarantees, so the copy ends exactly at
    // the terminator and nothing readable lies past it.
    auto copy = std::make_unique<char[]>(text.size() + 1);
    memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

// Each row checks the return value and the text. base64_encode returns the encoded length plus one
// for the NUL it writes, so "fo" gives "Zm8=" and 5.
TEST(Base64, EncodesStandardVectors)
{
    struct row {
        std::string in, out;
    } rows[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto &r : rows) {
        // The size is 4 * ceil(len / 3) + 1, filled with '#'; for "fo" that is 4 * 1 + 1 = 5. The
        // test fails if the encoder leaves out the NUL or writes past the buffer.
        std::vector<char> out(4 * ((r.in.size() + 2) / 3) + 1, '#');
        int n = base64_encode(reinterpret_cast<const unsigned char *>(r.in.data()), out.data(),
                              static_cast<int>(r.in.size()));
        EXPECT_EQ(n, static_cast<int>(r.out.size()) + 1) << r.out;
        EXPECT_STREQ(out.data(), r.out.c_str());
    }
}

TEST(Base64, MatchesOpenSslAndRoundTrips)
{
    std::mt19937 rng(7);
    for (int len = 0; len < 300; len++) {
        std::vector<unsigned char> in(len);
        for (auto &b : in)
            b = static_cast<unsigned char>(rng());
        std::vector<char> ours(4 * ((len + 2) / 3) + 1);
        std::vector<unsigned char> theirs(ours.size());
        int n = base64_encode(in.data(), ours.data(), len);
        // EVP_EncodeBlock returns the length without the NUL, hence m + 1 on the next line. The
        // fixed seed makes every run use the same bytes.
        int m = EVP_EncodeBlock(theirs.data(), in.data(), len);
        ASSERT_EQ(n, m + 1);
        ASSERT_STREQ(ours.data(), reinterpret_cast<const char *>(theirs.data()));

        auto text = exact_copy(ours.data());
        // 3 * ceil(chars / 4) is at least the decoded size. For len 4 there are 8 chars, so 3 *
        // ((8 + 3) / 4) = 6 bytes, and the resize below trims to 4 before comparing.
        std::vector<unsigned char> back(3 * ((strlen(text.get()) + 3) / 4));
        ASSERT_EQ(base64_decode(back.data(), text.get()), len);
        back.resize(len);
        ASSERT_EQ(back, in);
    }
}

TEST(Base64, DecodeStopsAtTheFirstCharacterOutsideTheAlphabet)
{
    struct row {
        std::string in, out;
    } rows[] = {
        {"Zm9vYmFy", "foobar"}, {"Zm9vYg==", "foob"},   {"Zm8=", "fo"},
        {"Zm8", "fo"},          {"Zg", "f"},            {"Zm9vY", "foo"}, // a single leftover character gives nothing
        {"", ""},               {"Zm9v\nYmFy", "foo"},  {"Zm9v YmFy", "foo"},
        {"Zm9v=YmFy", "foo"},   {"=Zm9v", ""},          {"Zm9v-_", "foo"},
    };
    for (const auto &r : rows) {
        auto in = exact_copy(r.in);
        // The leading run of alphabet characters is what decode consumes. For "Zm9vY" the count is
        // 5, which gives 3 * 2 = 6 bytes plus the marker.
        const size_t count = strspn(in.get(), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        // The documented size, and a marker just past it.
        std::vector<unsigned char> out(3 * ((count + 3) / 4) + 1, 0xEE);
        int n = base64_decode(out.data(), in.get());
        EXPECT_EQ(n, static_cast<int>(r.out.size())) << r.in;
        EXPECT_EQ(std::string(out.begin(), out.begin() + n), r.out) << r.in;
        // The 0xEE marker in the last byte proves decode wrote nothing beyond the documented size.
        EXPECT_EQ(out.back(), 0xEE) << r.in;
    }
}

TEST(UrlEncode, LengthsAndBufferSize)
{
    char out[32];
    // The returned length counts the NUL: 9 characters give 10.
    EXPECT_EQ(url_encode("a b/c", out, sizeof out), 10);
    EXPECT_STREQ(out, "a%20b%2Fc");

    memset(out, '#', sizeof out);
    // A buffer one byte too small returns 0, and the check below shows that not one byte was
    // written.
    EXPECT_EQ(url_encode("a b/c", out, 9), 0);
    EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
    EXPECT_EQ(url_encode("a b/c", out, 10), 10);
    EXPECT_STREQ(out, "a%20b%2Fc");

    struct row {
        const char *in, *out;
    } rows[] = {
        {"", ""},
        {"AZaz09-._", "AZaz09-._"},
        {"~!*'()", "%7E%21%2A%27%28%29"},
        {"\xc3\xa9+&=%", "%C3%A9%2B%26%3D%25"},
        {"\x01\x7f", "%01%7F"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(url_encode(r.in, out, sizeof out), static_cast<int>(strlen(r.out)) + 1) << r.out;
        EXPECT_STREQ(out, r.out);
    }
    // With a zero-size buffer even the NUL does not fit, so the result is 0.
    EXPECT_EQ(url_encode("", out, 0), 0);
}

TEST(UrlDecode, NeverReadsPastTheText)
{
    struct row {
        std::string in;
        int count;
        std::string out;
    } rows[] = {
        {"a%20b%2Fc", 9, "a b/c"}, // the count of encoded bytes is more than the text gives
        {"a%20b%2Fc", 5, "a b/c"},
        {"a%20b", 2, "a "},
        {"%41%42", 100, "AB"},
        {"%41%42", 1, "A"},
        {"ab", 10, "ab"},
        {"%4", 10, "%4"},  // too short for an escape: copied as it is
        {"%", 10, "%"},
        {"ab%", 3, "ab%"},
        {"ab%4", 4, "ab%4"},
        {"%e9%E9", 2, "\xe9\xe9"},
        {"a+b", 3, "a+b"},
        {"%00x", 4, std::string("\0x", 2)},
        {"abc", 0, ""},
        {"abc", -5, ""},
        {"", 4, ""},
    };
    for (const auto &r : rows) {
        auto in = exact_copy(r.in);
        // count + 1 bytes, so count decoded bytes plus the NUL fit. A count of zero or less still
        // gets one byte, because the test reads out[n] even then.
        auto out = std::make_unique<char[]>(r.count > 0 ? r.count + 1 : 1);
        int n = url_decode(in.get(), out.get(), r.count);
        // count limits the decoded bytes, not the encoded ones: "a%20b" with 2 gives "a ". The
        // "%00x" row decodes to two bytes, the first zero, so callers must use the returned length
        // rather than strlen.
        EXPECT_EQ(n, static_cast<int>(r.out.size())) << r.in << " / " << r.count;
        EXPECT_EQ(std::string(out.get(), n), r.out) << r.in;
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(UrlDecode, HexDigitValues)
{
    for (int c = 0; c < 256; c++) {
        if (!isxdigit(c))
            continue;
        const char digit[2] = {static_cast<char>(c), '\0'};
        EXPECT_EQ(hex_digit_value(c), static_cast<int>(strtol(digit, nullptr, 16))) << digit;
    }
    // Other characters give their code less 87.
    EXPECT_EQ(hex_digit_value('g'), 16);
    // 'G' is 71, so this gives -16.
    EXPECT_EQ(hex_digit_value('G'), 'G' - 87);
}

TEST(UrlCoding, RoundTrip)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 500; i++) {
        // Bytes run from 1 to 255, never zero, so c_str ends exactly where the text does.
        std::string text(rng() % 200, ' ');
        for (auto &c : text)
            c = static_cast<char>(1 + rng() % 255);
        // 3 * size + 1 is the worst case: every byte as %XX, plus the NUL.
        std::vector<char> encoded(3 * text.size() + 1);
        int n = url_encode(text.c_str(), encoded.data(), encoded.size());
        ASSERT_GT(n, 0);
        std::vector<char> decoded(n);
        // The count n - 1 is the encoded length, which is never less than the decoded length, so
        // the output fits in n bytes with its NUL. The next line relies on that NUL.
        ASSERT_EQ(url_decode(encoded.data(), decoded.data(), n - 1), static_cast<int>(text.size()));
        ASSERT_EQ(std::string(decoded.data()), text);
    }
}

} // namespace
