// Byte buffer and string routines.
#include "common/dbuf/dbuf.h"
#include "common/dbuf/strutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets unique_ptr release a buffer with dbuf_destroy when the test ends or an ASSERT returns
// early.
struct BufDeleter {
    void operator()(dbuf_t* b) const { dbuf_destroy(b); }
};
using Buf = std::unique_ptr<dbuf_t, BufDeleter>;

// For the memory the routines hand to the caller, which is released with free().
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Text = std::unique_ptr<char, FreeDeleter>;

// Returns the unread bytes: dbuf_len bytes starting at dbuf_data.
std::string unread(const dbuf_t* b)
{
    return std::string(reinterpret_cast<const char*>(dbuf_data(b)), dbuf_len(b));
}

TEST(Dbuf, FirstWriteAllocatesExactlyThenGrowsByAtLeast256)
{
    Buf b(dbuf_create());
    ASSERT_TRUE(b);
    // A new buffer has no storage until its first write.
    EXPECT_EQ(dbuf_data(b.get()), nullptr);
    ASSERT_EQ(dbuf_write(b.get(), "hello", 5), 0);
    // The first write sizes the storage exactly, so all 5 bytes are used and none are free.
    EXPECT_EQ(b->size, 5u);
    EXPECT_EQ(b->free, 0u);
    ASSERT_EQ(dbuf_write(b.get(), "0123456789", 10), 0);
    // The next write needs only 10 more bytes, but the storage grows by 256, giving 5 + 256 = 261.
    EXPECT_EQ(b->size, 5u + 256u);
    EXPECT_EQ(unread(b.get()), "hello0123456789");

    std::string big(1000, 'x');
    ASSERT_EQ(dbuf_write(b.get(), big.data(), static_cast<uint32_t>(big.size())), 0);
    EXPECT_EQ(b->size, 5u + 256u + 1000u);  // a write larger than 256 grows by its own length
    EXPECT_EQ(dbuf_len(b.get()), 1015u);
}

TEST(Dbuf, PartialReadThenWriteMovesTheRestToTheFront)
{
    // dbuf_createx sets aside 16 bytes up front, all of them free.
    Buf b(dbuf_createx(16));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, 16u);
    EXPECT_EQ(b->free, 16u);
    ASSERT_EQ(dbuf_write(b.get(), "abcdefghij", 10), 0);
    char got[4] = {};
    // Reading moves the read position forward; with a null destination the bytes are dropped.
    ASSERT_EQ(dbuf_read(b.get(), got, 4), 4u);
    EXPECT_EQ(std::string(got, 4), "abcd");
    EXPECT_EQ(dbuf_read(b.get(), nullptr, 2), 2u);  // discarded
    EXPECT_EQ(unread(b.get()), "ghij");

    // 4 unread + 12 new fit the 16 bytes only because the rest moved to the front.
    ASSERT_EQ(dbuf_write(b.get(), "KLMNOPQRSTUV", 12), 0);
    EXPECT_EQ(b->size, 16u);
    // After the move the read position is back at 0, and 4 + 12 fills all 16 bytes.
    EXPECT_EQ(b->rpos, 0u);
    EXPECT_EQ(b->free, 0u);
    EXPECT_EQ(unread(b.get()), "ghijKLMNOPQRSTUV");

    char all[100];
    EXPECT_EQ(dbuf_read(b.get(), all, sizeof all), 16u);  // never more than what is there
    EXPECT_EQ(dbuf_len(b.get()), 0u);
}

TEST(Dbuf, CopyResetAndParameterErrors)
{
    Buf b(dbuf_create());
    // A null buffer, null data or a zero length all give 2, the code dbuf_strerror names "Param
    // error".
    EXPECT_EQ(dbuf_write(nullptr, "x", 1), 2);
    EXPECT_EQ(dbuf_write(b.get(), nullptr, 1), 2);
    EXPECT_EQ(dbuf_write(b.get(), "x", 0), 2);
    EXPECT_EQ(dbuf_len(nullptr), 0u);
    EXPECT_EQ(dbuf_data(nullptr), nullptr);
    EXPECT_EQ(dbuf_reset(nullptr), 2);

    ASSERT_EQ(dbuf_write(b.get(), "12345", 5), 0);
    dbuf_read(b.get(), nullptr, 1);
    // dbuf_copy_data returns new memory holding only the unread bytes, "2345" after one byte was
    // dropped, and it is released with free().
    Text copy(reinterpret_cast<char*>(dbuf_copy_data(b.get())));
    ASSERT_TRUE(copy);
    EXPECT_EQ(std::string(copy.get(), 4), "2345");
    EXPECT_NE(static_cast<void*>(copy.get()), static_cast<void*>(dbuf_data(b.get())));

    // Reset empties the buffer but keeps its 5 bytes of storage, all free again.
    ASSERT_EQ(dbuf_reset(b.get()), 0);
    EXPECT_EQ(dbuf_len(b.get()), 0u);
    EXPECT_EQ(b->size, 5u);  // storage kept
    EXPECT_EQ(b->free, 5u);

    EXPECT_STREQ(dbuf_strerror(nullptr, 1), "Memory error");
    EXPECT_STREQ(dbuf_strerror(nullptr, 2), "Param error");
    // A code with no message of its own gives "Unknown error".
    EXPECT_STREQ(dbuf_strerror(nullptr, 7), "Unknown error");
}

TEST(Strings, DumpBuffer)
{
    const unsigned char bytes[] = {'a', ' ', '~', 0x00, 0xff, '!', 0x7f};
    // Printable bytes other than space appear as they are; space, NUL, 0xFF and 0x7F become a
    // backslash, two uppercase hex digits and a space.
    Text t(su_dump_buffer(bytes, sizeof bytes));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t.get(), "a\\20 ~\\00 \\FF !\\7F ");
    // A zero length or null input gives null instead of an empty string.
    EXPECT_EQ(su_dump_buffer(bytes, 0), nullptr);
    EXPECT_EQ(su_dump_buffer(nullptr, 3), nullptr);
}

TEST(Strings, TrimAndLowerInPlaceAndCopied)
{
    char text[] = " \t Mixed Case\t ";
    // A second argument of 1 returns a trimmed copy and leaves the input alone; 0 trims in place
    // and returns the input pointer.
    Text copy(su_trim(text, 1));
    EXPECT_STREQ(copy.get(), "Mixed Case");
    EXPECT_STREQ(text, " \t Mixed Case\t ");  // untouched by the copy
    EXPECT_EQ(su_trim(text, 0), text);
    EXPECT_STREQ(text, "Mixed Case");

    char blanks[] = " \t ";
    // Text that is all whitespace trims to an empty string.
    EXPECT_STREQ(su_trim(blanks, 0), "");

    // su_tolower follows the same rule: 1 returns a copy, 0 changes the input in place.
    Text low(su_tolower(text, 1));
    EXPECT_STREQ(low.get(), "mixed case");
    EXPECT_STREQ(text, "Mixed Case");
    su_tolower(text, 0);
    EXPECT_STREQ(text, "mixed case");
}

TEST(Strings, ParseVersion3)
{
    struct Case {
        const char* text;
        int rc, a, b, c;
    } cases[] = {
        {"5.4.1", 0, 5, 4, 1},
        {"10.15.7.2", 0, 10, 15, 7},
        {"1..", 0, 1, 0, 0},
        {"5.4", -2, 0, 0, 0},
        {"", -2, 0, 0, 0},
    };
    for (const auto& k : cases) {
        int a = 0, b = 0, c = 0;
        EXPECT_EQ(su_parse_version3(k.text, &a, &b, &c), k.rc) << k.text;
        if (k.rc == 0) {
            EXPECT_EQ(a, k.a) << k.text;
            EXPECT_EQ(b, k.b) << k.text;
            EXPECT_EQ(c, k.c) << k.text;
        }
    }
    int a;
    // A null text or any null output pointer gives -1, which is different from the -2 for too few
    // parts.
    EXPECT_EQ(su_parse_version3(nullptr, &a, &a, &a), -1);
    EXPECT_EQ(su_parse_version3("1.2.3", &a, nullptr, &a), -1);
}

TEST(Strings, IsDecNumber)
{
    // Only a non-empty run of digits counts; a sign or a letter makes the result 0.
    EXPECT_EQ(su_is_dec_number("0123456789"), 1);
    EXPECT_EQ(su_is_dec_number(""), 0);
    EXPECT_EQ(su_is_dec_number(nullptr), 0);
    EXPECT_EQ(su_is_dec_number("12a"), 0);
    EXPECT_EQ(su_is_dec_number("-1"), 0);
}

TEST(Strings, SepStrSkipsEmptyTokens)
{
    // Any character of ",;" splits the text; empty tokens are dropped, but spaces are kept, so "
    // beta" keeps its leading space.
    parray_t* arr = su_sep_str(",,alpha, beta;;gamma,", ",;");
    ASSERT_NE(arr, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < parray_count(arr); ++i)
        got.emplace_back(static_cast<const char*>(parray_at(arr, i)));
    // parray_destroy_free releases the tokens as well as the array.
    parray_destroy_free(arr);
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", " beta", "gamma"}));

    // Empty text, an empty separator set or null give no array, while text made only of separators
    // gives an empty array.
    EXPECT_EQ(su_sep_str("", ","), nullptr);
    EXPECT_EQ(su_sep_str("a,b", ""), nullptr);
    EXPECT_EQ(su_sep_str(nullptr, ","), nullptr);
    parray_t* none = su_sep_str(",,,", ",");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(parray_count(none), 0);
    parray_destroy_free(none);
}

TEST(Strings, TruncateStr)
{
    // The result holds at most width - 1 characters. For width 10 that is 9 = 3 + "..." + 3, and
    // text of width or more characters is shortened. Width 4 leaves room only for the dots, and
    // width 3 not even for them, so the result is null.
    struct Case {
        const char* text;
        int width;
        const char* want;  // null: no result
    } cases[] = {
        {"abcdefghijkl", 10, "abc...jkl"},
        {"abcdefghij", 10, "abc...hij"},  // exactly the width is shortened too
        {"abcdefghi", 10, "abcdefghi"},   // shorter is copied
        {"abcdefghijkl", 4, "..."},
        {"abcdefghijkl", 3, nullptr},
    };
    for (const auto& k : cases) {
        Text t(su_truncate_str(k.text, k.width));
        if (!k.want) {
            EXPECT_EQ(t, nullptr) << k.text << " " << k.width;
        } else {
            ASSERT_TRUE(t) << k.text;
            EXPECT_STREQ(t.get(), k.want) << k.text << " " << k.width;
        }
    }
}

TEST(Strings, ReplaceStr)
{
    struct Case {
        const char* text;
        const char* pat;
        const char* rep;
        const char* want;
    } cases[] = {
        {"a=b=c", "=", "%3D", "a%3Db%3Dc"},
        {"aaaa", "aa", "b", "bb"},        // non-overlapping, left to right
        {"aaa", "aa", "xaa", "xaaa"},     // the replacement is not scanned again
        {"abc", "", "z", "abc"},          // empty pattern: a copy
        {"abc", "abc", "", ""},
        {"abc", "x", "y", "abc"},
    };
    for (const auto& k : cases) {
        // len starts at -1, so the check proves the call wrote the result length; passing a null
        // pointer skips that.
        int len = -1;
        Text t(su_replace_str(k.text, k.pat, k.rep, &len));
        ASSERT_TRUE(t) << k.text;
        EXPECT_STREQ(t.get(), k.want) << k.text << " / " << k.pat;
        EXPECT_EQ(len, static_cast<int>(std::strlen(k.want)));
    }
    Text no_len(su_replace_str("xyx", "x", "ab", nullptr));
    EXPECT_STREQ(no_len.get(), "abyab");
}

}  // namespace
