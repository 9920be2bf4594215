#include "common/gmsg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct msg_deleter {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_deleter>;

std::vector<unsigned char> serialise(const gmsg_t *m)
{
    int size = 0;
    unsigned char *buf = gmsg_gen_buffer(m, &size);
    EXPECT_NE(buf, nullptr);
    if (buf == nullptr)
        return {};
    std::vector<unsigned char> out(buf, buf + size);
    std::free(buf);
    return out;
}

std::vector<std::string> names(const gmsg_t *m)
{
    std::vector<std::string> out;
    for (const gmsg_elem_t *e = m->elems; e != nullptr; e = e->next)
        out.emplace_back(e->name);
    return out;
}

uint32_t le32(const std::vector<unsigned char> &b, size_t off)
{
    return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

} // namespace

TEST(Gmsg, EmptyMessageIsHeaderAndEndByte)
{
    msg_ptr m(gmsg_create(7, 0x01020304));
    const auto buf = serialise(m.get());
    ASSERT_EQ(buf.size(), 21u);
    EXPECT_EQ(le32(buf, 0), 21u);
    EXPECT_EQ(le32(buf, 4), 7u);
    EXPECT_EQ(le32(buf, 8), 0x01020304u);
    EXPECT_EQ(le32(buf, 12), 0u);
    EXPECT_EQ(std::vector<unsigned char>(buf.begin() + 16, buf.begin() + 20),
              (std::vector<unsigned char>{0xab, 0x74, 0xde, 0x45}));
    EXPECT_EQ(buf[20], 0);

    msg_ptr back(gmsg_parse_buffer(buf.data(), static_cast<int>(buf.size())));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->ctrl_type, 7u);
    EXPECT_EQ(back->msg_type, 0x01020304u);
    EXPECT_EQ(back->elem_count, 0);
    EXPECT_EQ(back->elems, nullptr);
}

TEST(Gmsg, ElementLayoutIsNameTypeBigEndianLengthValue)
{
    msg_ptr m(gmsg_create(1, 2));
    gmsg_add_str(m.get(), "ab", "xyz");
    const unsigned char raw[2] = {0xff, 0x00};
    gmsg_add_bin(m.get(), "k", raw, 2);
    const auto buf = serialise(m.get());
    // Newest first: "k" (bin) then "ab" (str).
    const std::vector<unsigned char> elems = {'k', 0, 0, 0, 0, 0, 2, 0xff, 0x00,
                                              'a', 'b', 0, 1, 0, 0, 0, 4, 'x', 'y', 'z', 0, 0};
    ASSERT_EQ(buf.size(), 20 + elems.size());
    EXPECT_EQ(le32(buf, 0), buf.size());
    EXPECT_EQ(std::vector<unsigned char>(buf.begin() + 20, buf.end()), elems);
}

TEST(Gmsg, ValueLengthLimits)
{
    struct Case {
        int len;
        bool added;
    } cases[] = {{0, false}, {-1, false}, {1, true}, {GMSG_MAX_VALUE_LEN, true}, {GMSG_MAX_VALUE_LEN + 1, false}};
    const std::vector<unsigned char> data(GMSG_MAX_VALUE_LEN + 1, 'v');
    for (const Case &c : cases) {
        msg_ptr m(gmsg_create(0, 0));
        EXPECT_EQ(gmsg_add_bin(m.get(), "v", data.data(), c.len), m.get());
        EXPECT_EQ(m->elem_count, c.added ? 1 : 0) << c.len;
        int len = -1;
        const void *p = gmsg_get_bin(m.get(), "v", &len);
        EXPECT_EQ(p != nullptr, c.added) << c.len;
        if (c.added) {
            EXPECT_EQ(len, c.len);
            // The stored value is followed by zero bytes, so it reads as a text.
            EXPECT_EQ(static_cast<const unsigned char *>(p)[c.len], 0);
        }
    }
}

TEST(Gmsg, EmptyTextIsOneByteValue)
{
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_str(m.get(), "e", "");
    ASSERT_EQ(m->elem_count, 1);
    EXPECT_EQ(m->elems->value_len, 1);
    ASSERT_NE(gmsg_get_str(m.get(), "e"), nullptr);
    EXPECT_STREQ(gmsg_get_str(m.get(), "e"), "");

    gmsg_add_str(m.get(), "n", nullptr);
    EXPECT_EQ(m->elem_count, 1);
}

TEST(Gmsg, LongNamesAreCutTo31Characters)
{
    const std::string name40(40, 'n');
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_str(m.get(), name40.c_str(), "v");
    ASSERT_EQ(m->elem_count, 1);
    EXPECT_EQ(m->elems->name_len, 31);
    EXPECT_EQ(gmsg_get_str(m.get(), name40.c_str()), nullptr);
    EXPECT_STREQ(gmsg_get_str(m.get(), name40.substr(0, 31).c_str()), "v");

    const auto buf = serialise(m.get());
    msg_ptr back(gmsg_parse_buffer(buf.data(), static_cast<int>(buf.size())));
    EXPECT_STREQ(gmsg_get_str(back.get(), name40.substr(0, 31).c_str()), "v");
}

TEST(Gmsg, LookupIgnoresCaseDeleteDoesNot)
{
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_str(m.get(), "Server", "gw");
    EXPECT_STREQ(gmsg_get_str(m.get(), "sERVER"), "gw");
    EXPECT_EQ(gmsg_delete(m.get(), "server"), 0);
    EXPECT_EQ(m->elem_count, 1);
    EXPECT_EQ(gmsg_delete(m.get(), "Server"), 0);
    EXPECT_EQ(m->elem_count, 0);
    EXPECT_EQ(m->elems, nullptr);
    EXPECT_EQ(gmsg_delete(m.get(), ""), -1);
    EXPECT_EQ(gmsg_delete(m.get(), nullptr), -1);
    EXPECT_EQ(gmsg_delete(nullptr, "x"), -1);
}

TEST(Gmsg, DeleteRemovesFirstMatchOnlyAndKeepsOthersLinked)
{
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_int(m.get(), "a", 1);
    gmsg_add_int(m.get(), "b", 2);
    gmsg_add_int(m.get(), "a", 3);
    gmsg_add_int(m.get(), "c", 4);
    ASSERT_EQ(gmsg_delete(m.get(), "a"), 0);
    EXPECT_EQ(names(m.get()), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(gmsg_get_int(m.get(), "a"), 1);
    EXPECT_EQ(m->elem_count, 3);
}

TEST(Gmsg, RoundTripReversesOrderSoLookupsFindTheEarliest)
{
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_int(m.get(), "n", 1);
    gmsg_add_int(m.get(), "n", 2);
    EXPECT_EQ(gmsg_get_int(m.get(), "n"), 2);
    msg_ptr dup(gmsg_duplicate(m.get()));
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->elem_count, 2);
    EXPECT_EQ(gmsg_get_int(dup.get(), "n"), 1);
    msg_ptr again(gmsg_duplicate(dup.get()));
    EXPECT_EQ(gmsg_get_int(again.get(), "n"), 2);
}

TEST(Gmsg, EmptyNameEndsTheElementList)
{
    msg_ptr m(gmsg_create(0, 0));
    gmsg_add_str(m.get(), "first", "1");
    gmsg_add_str(m.get(), "", "lost");
    gmsg_add_str(m.get(), "last", "3");
    EXPECT_EQ(m->elem_count, 3);
    // Serialised newest first: "last", then the nameless one, then "first".
    msg_ptr back(gmsg_duplicate(m.get()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(names(back.get()), (std::vector<std::string>{"last"}));
}

TEST(Gmsg, GetIntReadsLeadingDigits)
{
    struct Case {
        const char *value;
        int expected;
    } cases[] = {{"123abc", 123}, {"abc", 0}, {"-45", -45}, {"", 0}, {"2147483647", 2147483647},
                 {"99999999999", 2147483647}};
    for (const Case &c : cases) {
        msg_ptr m(gmsg_create(0, 0));
        gmsg_add_str(m.get(), "v", c.value);
        EXPECT_EQ(gmsg_get_int(m.get(), "v"), c.expected) << c.value;
    }
    msg_ptr m(gmsg_create(0, 0));
    EXPECT_EQ(gmsg_get_int(m.get(), "missing"), -1);
    gmsg_add_int(m.get(), "i", -2147483647 - 1);
    EXPECT_EQ(gmsg_get_int(m.get(), "i"), -2147483647 - 1);
    EXPECT_STREQ(gmsg_get_str(m.get(), "i"), "-2147483648");
}

TEST(Gmsg, NestedMessageRoundTrip)
{
    msg_ptr inner(gmsg_create(3, 4));
    gmsg_add_str(inner.get(), "user", "alice");
    gmsg_add_int(inner.get(), "port", 443);
    msg_ptr outer(gmsg_create(1, 2));
    gmsg_add_msg(outer.get(), "conf", inner.get());
    gmsg_add_str(outer.get(), "after", "x");
    ASSERT_EQ(outer->elem_count, 2);

    msg_ptr wire(gmsg_duplicate(outer.get()));
    msg_ptr sub(gmsg_get_msg(wire.get(), "CONF"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->ctrl_type, 3u);
    EXPECT_EQ(sub->msg_type, 4u);
    EXPECT_STREQ(gmsg_get_str(sub.get(), "user"), "alice");
    EXPECT_EQ(gmsg_get_int(sub.get(), "port"), 443);
    EXPECT_EQ(gmsg_get_msg(wire.get(), "none"), nullptr);

    // Nothing is added for a missing name or nested message.
    EXPECT_EQ(gmsg_add_msg(outer.get(), "", inner.get()), outer.get());
    EXPECT_EQ(gmsg_add_msg(outer.get(), "x", nullptr), outer.get());
    EXPECT_EQ(outer->elem_count, 2);
}

TEST(Gmsg, NestedMessageOverValueLimitIsNotAdded)
{
    msg_ptr inner(gmsg_create(0, 0));
    const std::string big(GMSG_MAX_VALUE_LEN - 100, 'b');
    gmsg_add_str(inner.get(), "a", big.c_str());
    gmsg_add_str(inner.get(), "b", "more than the rest fits");
    gmsg_add_str(inner.get(), "c", std::string(200, 'c').c_str());
    msg_ptr outer(gmsg_create(0, 0));
    EXPECT_EQ(gmsg_add_msg(outer.get(), "n", inner.get()), outer.get());
    EXPECT_EQ(outer->elem_count, 0);
}

TEST(Gmsg, ParserDropsOutOfRangeValuesButMovesPastThem)
{
    // One element with a declared length of 0, then a valid one.
    std::vector<unsigned char> buf = {0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x74, 0xde, 0x45};
    const unsigned char zero_len[] = {'z', 0, 1, 0, 0, 0, 0};
    const unsigned char ok[] = {'o', 'k', 0, 1, 0, 0, 0, 2, 'y', 0};
    buf.insert(buf.end(), std::begin(zero_len), std::end(zero_len));
    buf.insert(buf.end(), std::begin(ok), std::end(ok));
    buf.push_back(0);
    msg_ptr m(gmsg_parse_buffer(buf.data(), static_cast<int>(buf.size())));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->ctrl_type, 5u);
    EXPECT_EQ(m->msg_type, 6u);
    EXPECT_EQ(names(m.get()), (std::vector<std::string>{"ok"}));
    EXPECT_STREQ(gmsg_get_str(m.get(), "ok"), "y");
}

// The parser must stay inside the given length whatever the buffer claims:
// every cut of a valid buffer parses (under the address sanitizer) to a
// prefix of its elements.
TEST(Gmsg, ParserStaysWithinTruncatedBuffers)
{
    msg_ptr m(gmsg_create(9, 9));
    gmsg_add_str(m.get(), "one", "1");
    gmsg_add_int(m.get(), "two", 2);
    gmsg_add_bin(m.get(), "three", "\0\1\2", 3);
    const auto full = serialise(m.get());
    for (size_t cut = 1; cut <= full.size(); ++cut) {
        // A heap copy of exactly `cut` bytes, so any over-read is reported.
        std::unique_ptr<unsigned char[]> part(new unsigned char[cut]);
        std::memcpy(part.get(), full.data(), cut);
        msg_ptr p(gmsg_parse_buffer(part.get(), static_cast<int>(cut)));
        ASSERT_NE(p, nullptr) << cut;
        const auto got = names(p.get());
        const std::vector<std::string> all = {"one", "two", "three"};
        ASSERT_LE(got.size(), all.size());
        // Parsed lists hold the sender's order reversed: the earliest sent last.
        const std::vector<std::string> expect_tail(all.end() - static_cast<long>(got.size()), all.end());
        EXPECT_EQ(got, expect_tail) << cut;
        if (cut == full.size()) {
            EXPECT_EQ(got.size(), 3u);
        }
    }
    EXPECT_EQ(gmsg_parse_buffer(full.data(), 0), nullptr);
    EXPECT_EQ(gmsg_parse_buffer(nullptr, 10), nullptr);
}

TEST(Gmsg, PrintAllShowsEveryType)
{
    msg_ptr inner(gmsg_create(0, 0));
    gmsg_add_str(inner.get(), "s", "in");
    msg_ptr m(gmsg_create(2, 5));
    gmsg_add_str(m.get(), "text", "hello");
    gmsg_add_int(m.get(), "num", 12);
    gmsg_add_bin(m.get(), "raw", "\x01", 1);
    gmsg_add_msg(m.get(), "sub", inner.get());
    gmsg_add_element(m.get(), "odd", "?", 1, 9);
    testing::internal::CaptureStdout();
    gmsg_print_all(m.get());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "control type: 2, message type: 5, key count: 5\n"
                   "odd => unknown type 9\n"
                   "sub => msg\n===sub msg===\n"
                   "control type: 0, message type: 0, key count: 1\n"
                   "s => in\n"
                   "===end sub msg===\n"
                   "raw => binary\n"
                   "num => 12\n"
                   "text => hello\n");
}

TEST(Gmsg, NullArguments)
{
    EXPECT_EQ(gmsg_add_element(nullptr, "a", "b", 1, 1), nullptr);
    EXPECT_EQ(gmsg_add_bin(nullptr, "a", "b", 1), nullptr);
    EXPECT_EQ(gmsg_create_element(nullptr, "b", 1), nullptr);
    int size = 0;
    EXPECT_EQ(gmsg_gen_buffer(nullptr, &size), nullptr);
    msg_ptr m(gmsg_create(0, 0));
    EXPECT_EQ(gmsg_gen_buffer(m.get(), nullptr), nullptr);
    EXPECT_EQ(gmsg_duplicate(nullptr), nullptr);
    EXPECT_EQ(gmsg_get_str(nullptr, "a"), nullptr);
    EXPECT_EQ(gmsg_get_bin(m.get(), "a", nullptr), nullptr);
    gmsg_release(nullptr);

    // An element made alone is one heap block with a zero-filled value.
    gmsg_elem_t *e = gmsg_create_element("x", nullptr, 8);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->value_len, 8);
    for (int i = 0; i < 8 + 4; ++i)
        EXPECT_EQ(e->value[i], 0);
    std::free(e);
}
