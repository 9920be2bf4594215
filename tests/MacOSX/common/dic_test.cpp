/*
 * Tests for the settings store dic_t, a dictionary of texts, integers and nested dictionaries that
 * is saved to and loaded from property-list files or descriptors inside a MacRoot. Values go in
 * through setters, are saved, loaded back and read by kind. A loaded store rejects writes but
 * saves value kinds it cannot read unchanged. Text lists are kept as nested dictionaries keyed by
 * decimal index, and getters hand back copies or references the caller releases, so every result
 * is wrapped in a deleter.
 */
#include "common/dic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/mac_root.h"

namespace {

// dic_destroy releases the caller's reference, so results of dic_get_dic are wrapped too and a
// container keeps nested values alive on its own.
struct dic_deleter {
    void operator()(dic_t *d) const { dic_destroy(d); }
};
using dic_ptr = std::unique_ptr<dic_t, dic_deleter>;

struct text_deleter {
    void operator()(char *p) const { std::free(p); }
};
using text_ptr = std::unique_ptr<char, text_deleter>;

// Returns "<null>" when the key has no text, so missing and non-text values compare as ordinary
// strings.
std::string str_of(const dic_t *d, const char *key)
{
    text_ptr t(dic_get_str(d, key));
    return t ? std::string(t.get()) : std::string("<null>");
}

// Returns the list items in order, or "<null>" when dic_get_str_parray gives no array; the array
// and its texts are released here.
std::vector<std::string> list_of(const dic_t *d, const char *key)
{
    parray_t *arr = dic_get_str_parray(d, key);
    std::vector<std::string> out;
    if (arr == nullptr)
        return {"<null>"};
    for (int i = 0; i < parray_count(arr); ++i)
        out.emplace_back(static_cast<const char *>(parray_at(arr, i)));
    parray_destroy_free(arr);
    return out;
}

// Read in binary mode, so the saved bytes are compared exactly.
std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A settings file as the platform's property-list writer lays it out, with
// value kinds the stores do not use next to the ones they do.
const char *const plist_fixture = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>loglevel</key>
	<integer>3</integer>
	<key>negative</key>
	<integer>-7</integer>
	<key>big</key>
	<integer>4294967297</integer>
	<key>text_num</key>
	<string>42</string>
	<key>text_signed</key>
	<string> -17abc</string>
	<key>text_word</key>
	<string>abc</string>
	<key>ratio</key>
	<real>3.75</real>
	<key>flag</key>
	<true/>
	<key>blob</key>
	<data>AAEC</data>
	<key>names</key>
	<array>
		<string>a</string>
	</array>
	<key>escaped</key>
	<string>a &lt;b&gt; &amp; "c"</string>
	<key>servers</key>
	<dict>
		<key>0</key>
		<string>first.example</string>
		<key>2</key>
		<string>third.example</string>
	</dict>
</dict>
</plist>
)";

// Each test gets a new MacRoot; file() names a path in its configuration directory, the same
// directory the tests fill through root_.write with the full path.
class DicTest : public testing::Test {
protected:
    hvc::test::MacRoot root_;
    std::string file(const char *name) const { return root_.conf_dir() + "/" + name; }
};

} // namespace

TEST_F(DicTest, SavedStoreLoadsBackTheSameValues)
{
    dic_ptr d(dic_create());
    ASSERT_NE(d, nullptr);
    const std::string chinese = "\xe4\xb8\xad\xe6\x96\x87\xe8\xae\xbe\xe7\xbd\xae"; // three CJK words
    ASSERT_EQ(dic_set_str(d.get(), "server", "gw.example.com"), 0);
    ASSERT_EQ(dic_set_str(d.get(), "markup", "<a href=\"x\">&amp;</a>"), 0);
    ASSERT_EQ(dic_set_str(d.get(), "chinese", chinese.c_str()), 0);
    // An empty text and both int extremes are stored to check that these edges survive a save and
    // load.
    ASSERT_EQ(dic_set_str(d.get(), "empty", ""), 0);
    ASSERT_EQ(dic_set_int(d.get(), "port", 443), 0);
    ASSERT_EQ(dic_set_int(d.get(), "minus", -1), 0);
    ASSERT_EQ(dic_set_int(d.get(), "min", INT_MIN), 0);
    ASSERT_EQ(dic_set_int(d.get(), "max", INT_MAX), 0);
    dic_ptr nested(dic_create());
    dic_set_str(nested.get(), "inner", "value");
    dic_set_int(nested.get(), "depth", 2);
    // The nested dictionary counts as one value, making the nine keys checked after loading.
    ASSERT_EQ(dic_set_dic(d.get(), "nested", nested.get()), 0);
    ASSERT_EQ(dic_save_to_file(d.get(), file("store.plist").c_str()), 0);

    const std::string xml = read_all(file("store.plist"));
    // The saved file is XML with a version 1.0 plist root, with the negative integer and the
    // nested key written as shown.
    EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
    EXPECT_NE(xml.find("<integer>-1</integer>"), std::string::npos);
    EXPECT_NE(xml.find("<key>nested</key>"), std::string::npos);

    dic_ptr back(dic_load_from_file(file("store.plist").c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dic_get_count(back.get()), 9);
    EXPECT_EQ(str_of(back.get(), "server"), "gw.example.com");
    // Markup characters survive the round trip: the writer escapes them and the loader turns them
    // back.
    EXPECT_EQ(str_of(back.get(), "markup"), "<a href=\"x\">&amp;</a>");
    EXPECT_EQ(str_of(back.get(), "chinese"), chinese);
    EXPECT_EQ(str_of(back.get(), "empty"), "");
    EXPECT_EQ(dic_get_int(back.get(), "port"), 443);
    EXPECT_EQ(dic_get_int(back.get(), "minus"), -1);
    EXPECT_EQ(dic_get_int(back.get(), "min"), INT_MIN);
    EXPECT_EQ(dic_get_int(back.get(), "max"), INT_MAX);
    dic_ptr inner(dic_get_dic(back.get(), "nested"));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(str_of(inner.get(), "inner"), "value");
    EXPECT_EQ(dic_get_int(inner.get(), "depth"), 2);
}

TEST_F(DicTest, ReadsValuesByKind)
{
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/f.plist", plist_fixture);
    dic_ptr d(dic_load_from_file(file("f.plist").c_str()));
    ASSERT_NE(d, nullptr);
    // 4294967297 is 2^32 + 1 and reads as 1, its low 32 bits. Number texts are read from the
    // start, so " -17abc" gives -17 and "abc" gives 0, and 3.75 gives 3. True, data, arrays,
    // dictionaries and missing keys all give -1, the same as a stored -1.
    struct IntCase {
        const char *key;
        int expected;
    } ints[] = {{"loglevel", 3},   {"negative", -7}, {"big", 1},      {"text_num", 42}, {"text_signed", -17},
                {"text_word", 0},  {"ratio", 3},     {"flag", -1},    {"blob", -1},     {"names", -1},
                {"servers", -1},   {"missing", -1}};
    for (const IntCase &c : ints)
        EXPECT_EQ(dic_get_int(d.get(), c.key), c.expected) << c.key;
    // Only string values come back as text; an integer or a dictionary gives null.
    EXPECT_EQ(str_of(d.get(), "text_num"), "42");
    // Entities in the file are turned back into characters when it is loaded.
    EXPECT_EQ(str_of(d.get(), "escaped"), "a <b> & \"c\"");
    EXPECT_EQ(str_of(d.get(), "loglevel"), "<null>");
    EXPECT_EQ(str_of(d.get(), "servers"), "<null>");
    EXPECT_EQ(dic_get_dic(d.get(), "loglevel"), nullptr);
    // A null store or null key gives -1.
    EXPECT_EQ(dic_get_int(nullptr, "loglevel"), -1);
    EXPECT_EQ(dic_get_int(d.get(), nullptr), -1);

    // A gap in the numbering loses nothing: {"0", "2"} gives both, in order.
    EXPECT_EQ(list_of(d.get(), "servers"), (std::vector<std::string>{"first.example", "third.example"}));
}

TEST_F(DicTest, LoadedStoreIsReadOnlyAndSavesItsOtherValuesUnchanged)
{
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/f.plist", plist_fixture);
    dic_ptr d(dic_load_from_file(file("f.plist").c_str()));
    ASSERT_NE(d, nullptr);
    // On a loaded store both setters return -1 and the value stays 3.
    EXPECT_EQ(dic_set_str(d.get(), "loglevel", "x"), -1);
    EXPECT_EQ(dic_set_int(d.get(), "loglevel", 1), -1);
    EXPECT_EQ(dic_get_int(d.get(), "loglevel"), 3);
    // A dictionary taken from a loaded store is read-only as well.
    dic_ptr servers(dic_get_dic(d.get(), "servers"));
    EXPECT_EQ(dic_set_str(servers.get(), "1", "x"), -1);

    ASSERT_EQ(dic_save_to_file(d.get(), file("copy.plist").c_str()), 0);
    const std::string xml = read_all(file("copy.plist"));
    // Value kinds the store cannot read are still written out on save.
    for (const char *part : {"<true/>", "<data>", "<array>", "<real>3.75"})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    dic_ptr again(dic_load_from_file(file("copy.plist").c_str()));
    ASSERT_NE(again, nullptr);
    // Reloading gives the same count, so no key was lost.
    EXPECT_EQ(dic_get_count(again.get()), dic_get_count(d.get()));
}

// A text holding a NUL byte, among the values the stores do not read, is
// not cut at it on a save: the writer cannot hold it whole, so the save is
// refused and nothing is written.
TEST_F(DicTest, ATextHoldingANulIsNeverCutOnSave)
{
    using namespace std::string_literals;
    // The s suffix makes a std::string, so the two NUL bytes inside the array text reach the file
    // whole.
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/nul.plist",
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>list</key>"
                "<array><string>ab\0\0cdefgh</string></array><key>k</key><string>v</string></dict></plist>"s);
    dic_ptr d(dic_load_from_file(file("nul.plist").c_str()));
    ASSERT_NE(d, nullptr);
    // The save fails and leaves no file, instead of writing a text cut short at the NUL.
    EXPECT_NE(dic_save_to_file(d.get(), file("nul2.plist").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(file("nul2.plist"))) << "a cut text was written";
}

TEST_F(DicTest, LoadRefusesWhatIsNotAStore)
{
    // Each case must fail both from a path and from an open descriptor.
    struct Case {
        const char *name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"garbage", "this is not a property list"},
        {"array_root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>a</string></array></plist>"},
        {"string_root", "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>a</string></plist>"},
        {"truncated", std::string(plist_fixture).substr(0, 300)},
    };
    for (const Case &c : cases) {
        const std::string path = file(c.name);
        root_.write(std::string("/Library/Application Support/Quorvane/Halvicorder/conf/") + c.name, c.content);
        EXPECT_EQ(dic_load_from_file(path.c_str()), nullptr) << c.name;
        const int fd = open(path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(dic_load_from_fd(fd), nullptr) << c.name;
        close(fd);
    }
    EXPECT_EQ(dic_load_from_file(file("missing").c_str()), nullptr);
    EXPECT_EQ(dic_load_from_file(""), nullptr);
    EXPECT_EQ(dic_load_from_file(nullptr), nullptr);
    // Descriptor 0 and an invalid descriptor also give null.
    EXPECT_EQ(dic_load_from_fd(0), nullptr);
    EXPECT_EQ(dic_load_from_fd(-1), nullptr);
}

// A binary property list whose dictionary has keys that are no texts (found
// by the fuzz target of the settings store) loads as what its keys can say,
// or not at all; it never ends the process.
TEST_F(DicTest, ABinaryListWithKeysThatAreNoTextsNeverEndsTheProcess)
{
    static const unsigned char odd_keys[] = {
        0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd3, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x5f, 0x10, 0x0f, 0x6c,
        0x6f, 0x63, 0x6b, 0x5f, 0x70, 0x77, 0x64, 0x5f, 0x65, 0x6e, 0x63, 0x5f, 0x76, 0x32, 0x58, 0x6c, 0x72, 0x00, 0x00,
        0x00, 0x76, 0x65, 0x6c, 0x5e, 0x8d, 0x96, 0x5f, 0x74, 0x61, 0x62, 0x5f, 0x68, 0x69, 0x64, 0x65, 0x5f, 0x61, 0x76,
        0x56, 0x45, 0x6e, 0x63, 0x20, 0x30, 0x30, 0x10, 0x01, 0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x08,
        0x0f, 0x22, 0x2a, 0x39, 0x40, 0x42, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4b,
    };
    const std::string path = file("odd-keys.plist");
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/odd-keys.plist",
                std::string(reinterpret_cast<const char *>(odd_keys), sizeof odd_keys));
    // The load runs in a child process, so an abort or crash ends only the child; the parent
    // passes only when the child exits with 0.
    const pid_t pid = fork();
    if (pid == 0) {
        dic_t *d = dic_load_from_file(path.c_str());
        if (d != nullptr) {
            // Counting and destroying also touch the loaded keys, so they run inside the child
            // too.
            dic_get_count(d);
            dic_destroy(d);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the load ended the process";
}

TEST_F(DicTest, LoadFromDescriptorLeavesItOpen)
{
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/f.plist", plist_fixture);
    const int fd = open(file("f.plist").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    dic_ptr d(dic_load_from_fd(fd));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dic_get_int(d.get(), "loglevel"), 3);
    // F_GETFD succeeds only on an open descriptor, so the load did not close it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
}

TEST_F(DicTest, SaveToDescriptorReplacesLongerContent)
{
    const std::string path = file("fd.plist");
    // The file starts 5000 bytes longer than what will be saved, so any leftover would show up as
    // 'X'.
    root_.write("/Library/Application Support/Quorvane/Halvicorder/conf/fd.plist",
                std::string(plist_fixture) + std::string(5000, 'X'));
    dic_ptr d(dic_create());
    dic_set_str(d.get(), "k", "v");
    const int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(dic_save_to_fd(d.get(), fd), 0);
    close(fd);
    const std::string xml = read_all(path);
    // No 'X' remains, so the file was cut to the new content, which ends with "</plist>" and a
    // newline.
    EXPECT_EQ(xml.find('X'), std::string::npos);
    EXPECT_EQ(xml.rfind("</plist>"), xml.size() - std::string("</plist>\n").size());
    dic_ptr back(dic_load_from_file(path.c_str()));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(dic_get_count(back.get()), 1);
    EXPECT_EQ(str_of(back.get(), "k"), "v");

    EXPECT_EQ(dic_save_to_fd(d.get(), -1), -1);
    EXPECT_EQ(dic_save_to_fd(nullptr, 1), -1);
    // A descriptor that takes no writes gives a short write.
    const int ro = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(dic_save_to_fd(d.get(), ro), -2);
    close(ro);
}

TEST_F(DicTest, SaveToFileErrors)
{
    dic_ptr d(dic_create());
    // A null store or path gives -1 and the path the store refuses gives -2; a missing directory
    // gives some code below -2.
    EXPECT_EQ(dic_save_to_file(nullptr, file("x").c_str()), -1);
    EXPECT_EQ(dic_save_to_file(d.get(), nullptr), -1);
    EXPECT_EQ(dic_save_to_file(d.get(), "/\xff\xfe/bad"), -2);
    const int missing_dir = dic_save_to_file(d.get(), (root_.root() + "/no/such/dir/x.plist").c_str());
    EXPECT_LT(missing_dir, -2);
}

TEST_F(DicTest, TextListRoundTripKeepsOrder)
{
    // Twelve items make indexes up to 11, so a text order of keys ("10" before "2") would differ
    // from the list order.
    parray_t *texts = parray_create(0);
    std::vector<std::string> expected;
    for (int i = 0; i < 12; ++i) {
        expected.push_back("server" + std::to_string(i));
        parray_add(texts, strdup(expected.back().c_str()));
    }
    dic_ptr d(dic_create());
    ASSERT_EQ(dic_set_str_parray(d.get(), "list", texts), 0);
    // The texts are released right after the call, and the saved values show the store does not
    // depend on them.
    parray_destroy_free(texts);
    ASSERT_EQ(dic_save_to_file(d.get(), file("l.plist").c_str()), 0);
    dic_ptr back(dic_load_from_file(file("l.plist").c_str()));
    EXPECT_EQ(list_of(back.get(), "list"), expected);

    // The list is stored as a nested dictionary keyed by decimal index, so "10" holds the eleventh
    // item.
    dic_ptr nested(dic_get_dic(back.get(), "list"));
    EXPECT_EQ(str_of(nested.get(), "10"), "server10");
}

TEST_F(DicTest, TextListEdges)
{
    dic_ptr d(dic_create());
    // A null item is left out without a gap in the numbering.
    const char *a = "a", *c = "c";
    parray_t *gap = parray_create(0);
    parray_add(gap, const_cast<char *>(a));
    // The null slot is written straight into items and count, bypassing parray_add.
    gap->items[gap->count++] = nullptr; // a null slot, as a caller's array may hold
    parray_add(gap, const_cast<char *>(c));
    ASSERT_EQ(dic_set_str_parray(d.get(), "gap", gap), 0);
    // parray_destroy, not parray_destroy_free, because the items are literals.
    parray_destroy(gap);
    EXPECT_EQ(list_of(d.get(), "gap"), (std::vector<std::string>{"a", "c"}));
    dic_ptr gap_dic(dic_get_dic(d.get(), "gap"));
    EXPECT_EQ(str_of(gap_dic.get(), "1"), "c");

    // A text that cannot be stored fails the whole list, and what was there stays.
    parray_t *bad = parray_create(0);
    parray_add(bad, const_cast<char *>(a));
    parray_add(bad, const_cast<char *>("\xc3\x28"));
    EXPECT_EQ(dic_set_str_parray(d.get(), "gap", bad), -3);
    parray_destroy(bad);
    EXPECT_EQ(list_of(d.get(), "gap"), (std::vector<std::string>{"a", "c"}));

    // Keys that are not decimal indexes ("01", "x", "-1") are not list items;
    // indexes are read in numeric order, not text order.
    dic_ptr odd(dic_create());
    // "01", "x" and "-1" are skipped, and "9" comes before "10" because the order is numeric.
    for (const char *k : {"10", "9", "01", "x", "-1"})
        dic_set_str(odd.get(), k, k);
    dic_set_dic(d.get(), "odd", odd.get());
    EXPECT_EQ(list_of(d.get(), "odd"), (std::vector<std::string>{"9", "10"}));

    parray_t *none = parray_create(0);
    // An empty array stores an empty dictionary, yet reading it back as a list gives null, the
    // same as a missing key.
    ASSERT_EQ(dic_set_str_parray(d.get(), "empty", none), 0);
    parray_destroy(none);
    dic_ptr empty(dic_get_dic(d.get(), "empty"));
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(dic_get_count(empty.get()), 0);
    EXPECT_EQ(list_of(d.get(), "empty"), std::vector<std::string>{"<null>"});
    EXPECT_EQ(list_of(d.get(), "missing"), std::vector<std::string>{"<null>"});

    // Values that are not texts are skipped.
    dic_ptr mixed(dic_create());
    dic_set_str(mixed.get(), "0", "zero");
    dic_set_int(mixed.get(), "1", 1);
    dic_set_str(mixed.get(), "2", "two");
    dic_set_dic(d.get(), "mixed", mixed.get());
    EXPECT_EQ(list_of(d.get(), "mixed"), (std::vector<std::string>{"zero", "two"}));
    // A null array gives -1.
    EXPECT_EQ(dic_set_str_parray(d.get(), "x", nullptr), -1);
}

TEST_F(DicTest, SettersAndKeys)
{
    dic_ptr d(dic_create());
    // A text value the store refuses gives -3, a refused key -2 and a null argument -1; nothing
    // was added, and an empty store returns no key array.
    EXPECT_EQ(dic_set_str(d.get(), "k", "\xc3\x28"), -3);
    EXPECT_EQ(dic_set_str(d.get(), "\xff", "v"), -2);
    EXPECT_EQ(dic_set_int(d.get(), "\xff", 1), -2);
    EXPECT_EQ(dic_set_str(d.get(), nullptr, "v"), -1);
    EXPECT_EQ(dic_set_str(d.get(), "k", nullptr), -1);
    EXPECT_EQ(dic_set_str(nullptr, "k", "v"), -1);
    EXPECT_EQ(dic_get_count(d.get()), 0);
    EXPECT_EQ(dic_get_keys(d.get()), nullptr);

    dic_set_str(d.get(), "k", "old");
    dic_set_int(d.get(), "k", 5); // replaces the text
    EXPECT_EQ(str_of(d.get(), "k"), "<null>");
    EXPECT_EQ(dic_get_int(d.get(), "k"), 5);
    // A second key that is not plain ASCII brings the count to 2.
    dic_set_str(d.get(), "\xe5\x90\x8d", "name");

    const int n = dic_get_count(d.get());
    ASSERT_EQ(n, 2);
    // dic_get_keys returns n key copies in an array, and each copy and the array are released with
    // free(); the order is not fixed, so a set compares them.
    char **keys = dic_get_keys(d.get());
    ASSERT_NE(keys, nullptr);
    std::set<std::string> got;
    for (int i = 0; i < n; ++i) {
        got.insert(keys[i]);
        std::free(keys[i]);
    }
    std::free(keys);
    EXPECT_EQ(got, (std::set<std::string>{"k", "\xe5\x90\x8d"}));

    // dic_has_key takes pl_string_t keys made by pl_string_create; matching is case-sensitive, so
    // "K" is absent while "k" is present.
    pl_string_t *present = pl_string_create("\xe5\x90\x8d");
    pl_string_t *absent = pl_string_create("K");
    EXPECT_EQ(dic_has_key(d.get(), present), 1);
    EXPECT_EQ(dic_has_key(d.get(), absent), 0);
    EXPECT_EQ(dic_has_key(d.get(), nullptr), -1);
    text_ptr copy(Copy_CFStringRefToCString(present));
    EXPECT_STREQ(copy.get(), "\xe5\x90\x8d");
    EXPECT_EQ(Copy_CFStringRefToCString(nullptr), nullptr);
    // pl_string_create gives null for a byte string it cannot convert.
    EXPECT_EQ(pl_string_create("\xc3"), nullptr);
    // The key strings are released with pl_string_release, separately from any store.
    pl_string_release(present);
    pl_string_release(absent);
    EXPECT_EQ(dic_destroy(nullptr), -1);
}

TEST_F(DicTest, NestedDictionaryIsSharedNotCopied)
{
    dic_ptr outer(dic_create());
    dic_ptr inner(dic_create());
    ASSERT_EQ(dic_set_dic(outer.get(), "in", inner.get()), 0);
    // The value is set after storing and is seen through the container, so the container holds the
    // same dictionary, not a copy.
    dic_set_str(inner.get(), "later", "seen");
    inner.reset(); // the container keeps its own reference
    dic_ptr again(dic_get_dic(outer.get(), "in"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(str_of(again.get(), "later"), "seen");

    // A dictionary cannot be stored inside itself.
    EXPECT_EQ(dic_set_dic(again.get(), "loop", outer.get()), -1);
    EXPECT_EQ(dic_set_dic(outer.get(), "self", outer.get()), -1);
    // The refused cycles leave outer in a state it can still save.
    EXPECT_EQ(dic_save_to_file(outer.get(), file("o.plist").c_str()), 0);
    EXPECT_EQ(dic_set_dic(outer.get(), "x", nullptr), -1);
}

TEST_F(DicTest, ShowPrintsTheDescription)
{
    dic_ptr d(dic_create());
    dic_set_str(d.get(), "alpha", "one");
    dic_set_int(d.get(), "beta", 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dic_show(d.get()), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 checks that the output starts with this header.
    EXPECT_EQ(out.rfind("\n\tDictionary description is: \n", 0), 0u);
    EXPECT_NE(out.find("alpha = one;"), std::string::npos);
    EXPECT_NE(out.find("beta = 2;"), std::string::npos);
    // A null store prints nothing and gives -1.
    EXPECT_EQ(dic_show(nullptr), -1);
}
