// The size check every property list passes before the library reads it,
// at its edges and in both forms, and the saver held to the same bounds:
// what a save writes a load takes, and what a load would refuse a save
// does not write.
#include "platform/plist/plist_bounds.h"
#include "platform/plist/plist_node.h"
#include "platform/plist/proplist.h"

#include "support/binary_plist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hvc::test::binary_plist;
using hvc::test::BinObject;

// A root dictionary of one key whose value is `arrays` nested arrays
// around the integer 0: 2 + arrays levels.
std::string binary_nested(uint32_t arrays)
{
    std::vector<BinObject> objects = {{BinObject::dict, {1, 2}}, {BinObject::key, {}}};
    for (uint32_t i = 0; i < arrays; ++i)
        objects.push_back({BinObject::array, {i + 3}});
    objects.push_back({BinObject::integer, {}});
    return binary_plist(objects);
}

std::string xml_nested(size_t arrays)
{
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "<array>";
    xml += "<integer>0</integer>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "</array>";
    return xml + "</dict></plist>";
}

// The attacker's list: a single-quoted attribute value that would make a
// reader taking single quotes skip every array up to the comment.
std::string single_quote_hidden(size_t arrays)
{
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\" x='>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "<array>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "</array>";
    return xml + "<!-- '> --></plist>";
}

// `head`, a dictionary of one key whose value is `arrays` nested arrays
// around an integer, then `tail`.
std::string xml_with(std::string_view head, std::string_view tail, size_t arrays)
{
    std::string xml = "<?xml version=\"1.0\"?>" + std::string(head) + "<dict><key>k</key>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "<array>";
    xml += "<integer>0</integer>";
    for (size_t i = 0; i < arrays; ++i)
        xml += "</array>";
    return xml + "</dict>" + std::string(tail);
}

// Arrays each holding the next one twice: 2 + 2^(levels + 1) - 1 objects
// once expanded, from a file of a few hundred bytes.
std::string binary_doubling(uint32_t levels)
{
    std::vector<BinObject> objects = {{BinObject::dict, {1, 2}}, {BinObject::key, {}}};
    for (uint32_t i = 0; i < levels; ++i)
        objects.push_back({BinObject::array, {i + 3, i + 3}});
    objects.push_back({BinObject::integer, {}});
    return binary_plist(objects);
}

TEST(PlistBounds, FilesAtTheBoundsAreTakenAndPastThemRefused)
{
    static_assert(pl::kMaxDepth == 256 && pl::kMaxObjects == 100000);
    struct Row {
        const char *what;
        std::string bytes;
        bool taken;
        // The library takes seconds over tens of thousands of shared
        // objects: there the check's verdict is enough.
        bool parse = true;
    };
    const std::vector<Row> rows = {
        {"binary, 256 levels", binary_nested(254), true},
        {"binary, 257 levels", binary_nested(255), false},
        {"XML, 256 levels", xml_nested(254), true},
        {"XML, 257 levels", xml_nested(255), false},
        {"binary, 65 537 objects expanded", binary_doubling(15), true, false},
        {"binary, 2 049 objects expanded", binary_doubling(10), true},
        {"binary, 131 073 objects expanded", binary_doubling(16), false},
        {"binary, an array holding itself",
         binary_plist({{BinObject::dict, {1, 2}}, {BinObject::key, {}}, {BinObject::array, {2}}}), false},
        {"binary, a reference past the objects",
         binary_plist({{BinObject::dict, {1, 7}}, {BinObject::key, {}}}), false},
        {"XML, an entity of its own",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"<true/>\">]><plist><dict><key>k</key>"
         "<array>&a;</array></dict></plist>",
         false},
        // The library skips only double-quoted values: a single quote must
        // not hide from the check the nesting the library then reads.
        {"XML, nesting behind a single-quoted value", single_quote_hidden(300), false},
        {"XML, a single quote inside a tag", xml_with("<plist version='1.0'>", "</plist>", 1), false},
        {"XML, a tag inside a comment", xml_with("<plist><!-- <array> -->", "</plist>", 1), false},
        {"XML, a tag inside CDATA", xml_with("<plist><string><![CDATA[<array>]]></string>", "</plist>", 0),
         false},
        {"XML, a processing instruction in the body", xml_with("<plist><?x y?>", "</plist>", 1), false},
        {"XML, a '<' inside a double-quoted value", xml_with("<plist version=\"<array>\">", "</plist>", 1),
         false},
        {"XML, a stored list with its document type and a comment",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<!-- written by us -->\n"
         "<plist version=\"1.0\"><dict><key>k</key><string>a &lt;b&gt; 'c'</string></dict></plist>\n",
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const char *why = pl::over_bounds(row.bytes);
        EXPECT_EQ(why == nullptr, row.taken) << (why ? why : "taken");
        if (row.parse)
            EXPECT_EQ(pl::parse_node(row.bytes) != nullptr, row.taken);
    }
}

// Dictionaries nested in a dictionary around an integer: 2 + nested levels.
pl::dict_ptr nested_dicts(int nested)
{
    auto root = std::make_shared<pl::dict>();
    pl::dict *at = root.get();
    for (int i = 0; i < nested; ++i) {
        auto sub = std::make_shared<pl::dict>();
        pl::dict *next = sub.get();
        at->entries.emplace("k", sub);
        at = next;
    }
    at->entries.emplace("n", int64_t{0});
    return root;
}

TEST(PlistBounds, TheSaverWritesWhatALoadTakesAndNothingPastIt)
{
    const auto at_bound = pl::to_xml(*nested_dicts(254));
    ASSERT_TRUE(at_bound.has_value());
    EXPECT_EQ(pl::over_bounds(*at_bound), nullptr);
    EXPECT_NE(pl::parse({reinterpret_cast<const unsigned char *>(at_bound->data()), at_bound->size()}), nullptr);
    EXPECT_FALSE(pl::to_xml(*nested_dicts(255)).has_value()) << "a save past the depth was written";

    // One dictionary shared 2^20 times over: small in memory, past the
    // object bound once written out.
    auto shared = std::make_shared<pl::dict>();
    shared->entries.emplace("n", int64_t{0});
    for (int i = 0; i < 20; ++i) {
        auto twice = std::make_shared<pl::dict>();
        twice->entries.emplace("a", shared);
        twice->entries.emplace("b", shared);
        shared = twice;
    }
    EXPECT_FALSE(pl::to_xml(*shared).has_value()) << "a save past the object bound was written";
}

}  // namespace

namespace {

// What a load reads a save writes back exactly, or the save is refused: an
// unsigned integer past the signed range, a text with a NUL inside.
TEST(PlistValues, AValueRoundTripsExactlyOrTheSaveIsRefused)
{
    const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                            "<key>max</key><integer>18446744073709551615</integer>"
                            "<key>neg</key><integer>-1</integer>"
                            "<key>big</key><integer>9223372036854775808</integer></dict></plist>";
    const pl::dict_ptr d = pl::parse({reinterpret_cast<const unsigned char *>(xml.data()), xml.size()});
    ASSERT_NE(d, nullptr);
    const auto back = pl::to_xml(*d);
    ASSERT_TRUE(back.has_value());
    EXPECT_NE(back->find("<integer>18446744073709551615</integer>"), std::string::npos) << *back;
    EXPECT_NE(back->find("<integer>9223372036854775808</integer>"), std::string::npos) << *back;
    EXPECT_NE(back->find("<integer>-1</integer>"), std::string::npos) << *back;

    pl::dict with_nul;
    with_nul.entries.emplace("name", std::string("a\0b", 3));
    EXPECT_FALSE(pl::to_xml(with_nul).has_value()) << "a text was cut at its NUL";
}

}  // namespace

namespace {

// An integer the library would read as another number is refused in both
// forms; the edges of what it reads exactly are taken and written back as
// they were.
TEST(PlistValues, AnIntegerBeyond64BitsIsRefusedAndTheEdgesRoundTrip)
{
    struct Case {
        std::string text;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"18446744073709551615", true},       {"-9223372036854775808", true},
        {"9223372036854775807", true},        {"0", true},
        {"18446744073709551616", false},      {"1208925819614629174706176", false},
        {"-1208925819614629174706176", false}, {"-9223372036854775809", false},
        {"-18446744073709551615", false},     {"0x10000000000000000", false},
        {"--1", false},                        {" -1", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>n</key><integer>" + c.text +
                                "</integer></dict></plist>";
        EXPECT_EQ(pl::over_bounds(xml) == nullptr, c.taken);
        const pl::dict_ptr d = pl::parse({reinterpret_cast<const unsigned char *>(xml.data()), xml.size()});
        ASSERT_EQ(d != nullptr, c.taken);
        if (c.taken) {
            const auto back = pl::to_xml(*d);
            ASSERT_TRUE(back.has_value());
            EXPECT_NE(back->find("<integer>" + c.text + "</integer>"), std::string::npos) << *back;
        }
    }
    const auto wide = [](uint64_t high, uint64_t low) {
        return binary_plist({{BinObject::dict, {1, 2}}, {BinObject::key, {}}, {BinObject::wide_integer, {}, high, low}});
    };
    const std::string max = wide(0, ~0ULL);
    const pl::dict_ptr d = pl::parse({reinterpret_cast<const unsigned char *>(max.data()), max.size()});
    ASSERT_NE(d, nullptr);
    const auto back = pl::to_xml(*d);
    ASSERT_TRUE(back.has_value());
    EXPECT_NE(back->find("<integer>18446744073709551615</integer>"), std::string::npos) << *back;
    for (const std::string &refused : {wide(1, 0), wide(~0ULL, ~0ULL)}) {
        EXPECT_NE(pl::over_bounds(refused), nullptr);
        EXPECT_EQ(pl::parse({reinterpret_cast<const unsigned char *>(refused.data()), refused.size()}), nullptr);
    }
}

}  // namespace
