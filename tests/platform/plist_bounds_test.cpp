// The size check every property list passes before the library reads it,
// at its edges and in both forms, and the saver held to the same bounds:
// what a save writes a load takes, and what a load would refuse a save
// does not write.
#include "platform/plist/plist_bounds.h"
#include "platform/plist/plist_node.h"
#include "platform/plist/proplist.h"

#include "support/binary_plist.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A root dictionary of one key whose value is an array referring `refs`
// times to one text of `bytes` bytes: the library builds a copy for each.
std::string binary_shared_text(BinObject::Kind kind, size_t bytes, uint32_t refs)
{
    return binary_plist({{BinObject::dict, {1, 2}},
                         {BinObject::key, {}},
                         {BinObject::array, std::vector<uint32_t>(refs, 3)},
                         {kind, {}, 0, 0, std::string(bytes, 'a')}});
}

// A root dictionary of one key whose value is `value`.
std::string binary_holding(BinObject value)
{
    return binary_plist({{BinObject::dict, {1, 2}}, {BinObject::key, {}}, std::move(value)});
}

// An XML list of the key "k" and a text of `bytes` bytes: kMaxBytes in all
// for kMaxBytes - 1.
std::string xml_text(size_t bytes)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>" + std::string(bytes, 'a') +
           "</string></dict></plist>";
}

// Nesting behind document types declared inside the body, whose first '>'
// stands in a quoted name: a check ending the declaration there counts
// closing tags that the library, reading on to the "]>" of the internal
// subset, never sees, and it builds 200 levels for each batch.
std::string doctype_hidden_nesting(size_t batches)
{
    std::string open200, close200;
    for (int i = 0; i < 200; ++i) {
        open200 += "<array>";
        close200 += "</array>";
    }
    std::string x = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (size_t b = 0; b < batches; ++b)
        x += open200 + "<!DOCTYPE a \"x>\" [" + close200 + "]>";
    x += "<true/>";
    for (size_t b = 0; b < batches; ++b)
        x += "<!DOCTYPE a \"x>\" [" + open200 + "]>" + close200;
    return x + "</plist>";
}

// A root dictionary of one key whose value is an array of `numbers`
// references, each to an object number of its own, all of which the
// offset table places at one object: an array of `refs` references to one
// integer, or a 16-bit text of `refs` units. Each number alone is within the
// bounds; the whole is only refused once enough of them are counted.
// References and offsets take 4 bytes.
std::string binary_one_object_many_numbers(uint32_t numbers, uint32_t refs, bool text)
{
    std::string out = "bplist00";
    auto be = [&](uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i)
            out += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto counted = [&](unsigned char kind, uint32_t n) {
        out += static_cast<char>(kind | 0x0f);
        out += '\x12';
        be(n, 4);
    };
    const uint32_t leaf = numbers + 3;
    const uint64_t dict_at = out.size();
    out += '\xd1';
    be(1, 4);
    be(2, 4);
    const uint64_t key_at = out.size();
    out += "\x51k";
    const uint64_t top_at = out.size();
    counted(0xa0, numbers);
    for (uint32_t i = 0; i < numbers; ++i)
        be(3 + i, 4);
    const uint64_t shared_at = out.size();
    if (text) {
        counted(0x60, refs);
        for (uint32_t i = 0; i < refs; ++i)
            out += std::string("\0a", 2);
    } else {
        counted(0xa0, refs);
        for (uint32_t i = 0; i < refs; ++i)
            be(leaf, 4);
    }
    const uint64_t leaf_at = out.size();
    out += std::string("\x10\x00", 2);
    const uint64_t table = out.size();
    for (uint64_t at : {dict_at, key_at, top_at})
        be(at, 4);
    for (uint32_t i = 0; i < numbers; ++i)
        be(shared_at, 4);
    be(leaf_at, 4);
    out += std::string(6, '\0');
    out += '\x04';
    out += '\x04';
    be(numbers + 4, 8);
    be(0, 8);
    be(table, 8);
    return out;
}

// One object under many numbers costs the check no more than the bounds
// it is held to: a file of about a megabyte is judged at once, however its
// numbers and references multiply, and a small one within the bounds is
// still taken.
TEST(PlistBounds, OneObjectUnderManyNumbersIsJudgedAtOnce)
{
    struct Row {
        const char *what;
        std::string bytes;
        bool taken;
    };
    const std::vector<Row> rows = {
        {"99 996 numbers for one array of 99 999 references",
         binary_one_object_many_numbers(99996, 99999, false), false},
        {"99 996 numbers for one 16-bit text of 100 000 units", binary_one_object_many_numbers(99996, 100000, true),
         false},
        {"300 numbers for one array of 300 references (90 303 objects)",
         binary_one_object_many_numbers(300, 300, false), true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const auto start = std::chrono::steady_clock::now();
        const char *why = pl::over_bounds(row.bytes);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(why == nullptr, row.taken) << (why ? why : "taken");
        // The quadratic walk took minutes over these files; a linear one
        // takes milliseconds, even under the sanitizers.
        EXPECT_LT(took, std::chrono::seconds(2)) << row.bytes.size() << " bytes";
    }
}

TEST(PlistBounds, FilesAtTheBoundsAreTakenAndPastThemRefused)
{
    static_assert(pl::kMaxDepth == 256 && pl::kMaxObjects == 100000 && pl::kMaxBytes == 8 << 20);
    constexpr size_t MB = 1 << 20;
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
        // Bytes as the library holds them, each reference counted.
        {"binary, a text of 1 MB less a byte shared 8 times, and a key",
         binary_shared_text(BinObject::ascii, MB - 1, 8), true},
        {"binary, a text of 1 MB shared 8 times, and a key", binary_shared_text(BinObject::ascii, MB, 8), false},
        {"binary, a text of 1 MB shared 500 times", binary_shared_text(BinObject::ascii, MB, 500), false},
        {"binary, a 16-bit text of 2 MB (3 MB held) shared 3 times", binary_shared_text(BinObject::utf16, 2 * MB, 3),
         false},
        {"XML, 8 MB of text", xml_text(pl::kMaxBytes - 1), true},
        {"XML, 8 MB and a byte of text", xml_text(pl::kMaxBytes), false},
        // What the library would cut, or could not take as a key.
        {"binary, a text with a NUL inside", binary_holding({BinObject::ascii, {}, 0, 0, std::string("a\0b", 3)}),
         false},
        {"binary, a 16-bit text with a NUL unit",
         binary_holding({BinObject::utf16, {}, 0, 0, std::string("\0a\0\0", 4)}), false},
        {"binary, a key with a NUL inside",
         binary_plist({{BinObject::dict, {1, 2}}, {BinObject::ascii, {}, 0, 0, std::string("k\0j", 3)},
                       {BinObject::integer, {}}}),
         false},
        {"binary, a key that is no text",
         binary_plist({{BinObject::dict, {1, 2}}, {BinObject::integer, {}}, {BinObject::integer, {}}}), false},
        // Markup the library reads on past where a plain reading ends.
        {"XML, nesting behind document types in the body", doctype_hidden_nesting(2), false},
        {"XML, a plain document type in the body", xml_with("<plist><!DOCTYPE plist>", "</plist>", 1), false},
        {"XML, a document type whose quoted name holds a '>'",
         xml_with("<!DOCTYPE plist \"x>\"><plist>", "</plist>", 1), false},
        {"XML, another declaration", xml_with("<!ELEMENT plist ANY><plist>", "</plist>", 1), false},
        {"XML, a processing instruction whose quoted text holds '?>'",
         xml_with("<?x \"?>\" ?><plist>", "</plist>", 1), false},
        {"XML, a quote in a tag's name", xml_with("<plist\"x\">", "</plist>", 1), false},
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

    // Bytes are bounded as written: nine texts of 1 MB, and one of 2 MB
    // that the writer's escapes make 10 MB; seven are written.
    pl::dict texts, escaped;
    for (char key = 'a'; key < 'a' + 9; ++key)
        texts.entries.emplace(std::string(1, key), std::string(1 << 20, 'x'));
    escaped.entries.emplace("k", std::string(2 << 20, '&'));
    EXPECT_FALSE(pl::to_xml(texts).has_value()) << "a save past the byte bound was written";
    EXPECT_FALSE(pl::to_xml(escaped).has_value()) << "a save past the byte bound was written";
    texts.entries.erase("i");
    texts.entries.erase("h");
    EXPECT_TRUE(pl::to_xml(texts).has_value());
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

    // A binary list's date is read as it is: one with a fraction of a
    // second, which the XML form cannot say, is kept by the load and
    // refused by the save; a whole second is written back.
    struct Date {
        double seconds;
        const char *written;  // nullptr: the save is refused
    };
    for (const Date &date : {Date{1.5, nullptr}, Date{1.0, "<date>2001-01-01T00:00:01Z</date>"},
                             Date{-0.25, nullptr}}) {
        SCOPED_TRACE(date.seconds);
        const std::string bytes = binary_holding({BinObject::date, {}, 0, 0, {}, date.seconds});
        const pl::dict_ptr read = pl::parse({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
        ASSERT_NE(read, nullptr);
        ASSERT_EQ(read->entries.count("k"), 1u);
        const auto written = pl::to_xml(*read);
        ASSERT_EQ(written.has_value(), date.written != nullptr) << written.value_or("");
        if (written)
            EXPECT_NE(written->find(date.written), std::string::npos) << *written;
    }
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

namespace {

// A list the check takes is read in time that grows with its size, not
// with its square: a long array, the value of a key, is within every bound
// (one level, under 100 000 objects, a byte of text). Read from the binary
// form it costs no more than the same array read from the XML form, whose
// reader already builds it so (the sanitizers make both slow alike; the
// release build read the binary one in 10 s, the XML one in 0.1 s).
TEST(PlistBounds, AListTheCheckTakesIsReadAtOnce)
{
    constexpr uint32_t kItems = 60000;
    std::string xml = "<plist version=\"1.0\"><dict><key>k</key><array>";
    for (uint32_t i = 0; i < kItems; ++i)
        xml += "<integer>0</integer>";
    xml += "</array></dict></plist>";
    const std::string binary = binary_plist({{BinObject::dict, {1, 2}},
                                             {BinObject::key, {}},
                                             {BinObject::array, std::vector<uint32_t>(kItems, 3)},
                                             {BinObject::integer, {}}});
    auto read_time = [](const std::string &bytes) {
        EXPECT_EQ(pl::over_bounds(bytes), nullptr);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NE(pl::parse({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()}), nullptr);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double from_xml = read_time(xml), from_binary = read_time(binary);
    EXPECT_LT(from_binary, 1.25 * from_xml + 0.5) << "binary " << from_binary << " s, XML " << from_xml << " s";
}

}  // namespace
