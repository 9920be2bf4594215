// Configuration import and export through the configuration tool stand-in,
// run on a pseudo-terminal.
#include "common/serv_api/config_import.h"
#include "mactools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using hvc::test::MacRoot;

// The record written when an import succeeds and copied into the output file on export; it is a
// full path under the MacRoot, so root_.read and root_.write reach the same file the tool uses.
constexpr const char* kRecord = "/Library/Application Support/Quorvane/Halvicorder/conf/hxconfig-imported";

// Each test gets a fresh MacRoot with the hxconfig tool installed at XMLCONF_TOOL_PATH and three
// inputs: one with no password, one locked with "s3cret" that also holds av_enabled=1, and one
// whose content the tool rejects.
class ConfigTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        hvc::test::install_mactool(root_, "hxconfig", XMLCONF_TOOL_PATH);
        root_.write("/cfg/plain.conf", "HXCONFIG 1\nwf_enabled=1\n");
        root_.write("/cfg/locked.conf", "HXCONFIG 1\npassword s3cret\nav_enabled=1\nfw_enabled=0\n");
        root_.write("/cfg/garbage.conf", "not a configuration\n");
    }
    // setenv changes the whole process, so the delay set by one test is cleared here; otherwise
    // every later test would wait for the tool too.
    void TearDown() override { unsetenv("MACTOOLS_HXCONFIG_DELAY"); }
    std::string file(const char* name) const { return root_.path(std::string("/cfg/") + name); }

    MacRoot root_;
    // Zeroed, so the buffer starts as an empty string before any call fills it.
    char result_[XMLCONF_RESULT_SIZE] = {};
};

TEST_F(ConfigTool, ImportOutcomes)
{
    // Each failure has its own code and exact message: -1 for a file that cannot be opened, -2 for
    // a missing password, -3 for a wrong one and -4 for content the tool rejects; 0 means success.
    struct Case {
        const char* file;
        const char* password;
        int code;
        const char* text;
    } cases[] = {
        {"plain.conf", nullptr, 0, "Import complete."},
        {"locked.conf", "s3cret", 0, "Import complete."},
        {"locked.conf", nullptr, -2, "Configuration file requires a password."},
        {"locked.conf", "wrong", -3, "Incorrect password for configuration file."},
        {"garbage.conf", nullptr, -4, "Error importing configuration file."},
        {"missing.conf", nullptr, -1, "Error opening configuration file, file may not exist."},
    };
    for (const auto& k : cases) {
        // The record is emptied before each case, so the check below sees only what this case
        // imported and a leftover from an earlier success cannot pass for one.
        root_.write(kRecord, "");
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(xmlconf_import(file(k.file).c_str(), nullptr, k.password, result_, 0, 0), k.code) << k.file;
        EXPECT_STREQ(result_, k.text) << k.file;
        // Each outcome is known as soon as the tool says it, not after the
        // dialogue's full ten seconds.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << k.file;
        // A successful import writes a "sections=" line into the record (see ImportCommandLines),
        // so finding it marks an import; value_or turns an unreadable record into "not imported".
        bool imported = root_.read(kRecord).value_or("").find("sections=") != std::string::npos;
        EXPECT_EQ(imported, k.code == 0) << k.file;
        // Only locked.conf holds av_enabled=1, so this shows the password case imported that
        // file's settings.
        if (k.code == 0 && k.password) {
            EXPECT_NE(root_.read(kRecord)->find("av_enabled=1"), std::string::npos);
        }
    }
}

TEST_F(ConfigTool, ImportCommandLines)
{
    ASSERT_EQ(xmlconf_import(file("plain.conf").c_str(), nullptr, nullptr, result_, 0, 0), 0);
    EXPECT_EQ(*root_.read(kRecord), "sections=all\nsource=file\nreplace=0\ndata=<none>\nwf_enabled=1\n");
    // xmlconf_import_to adds the extra data and a section name; the flags 1, 1 show up as
    // source=network and replace=1.
    ASSERT_EQ(xmlconf_import_to("extra data", file("plain.conf").c_str(), "webfilter", nullptr, result_, 1, 1), 0);
    EXPECT_EQ(*root_.read(kRecord), "sections=webfilter\nsource=network\nreplace=1\ndata=extra data\nwf_enabled=1\n");

    // With 2 as the source flag the call gives -5 and the start-failure text even though the tool
    // is installed.
    EXPECT_EQ(xmlconf_import(file("plain.conf").c_str(), nullptr, nullptr, result_, 2, 0), -5);
    EXPECT_STREQ(result_, "Error starting import/export tool, binary may not exist.");
    // An empty name fails early with -1 and its own message, and a null name gives the same code.
    EXPECT_EQ(xmlconf_import("", nullptr, nullptr, result_, 0, 0), -1);
    EXPECT_STREQ(result_, "No filename provided");
    EXPECT_EQ(xmlconf_import(nullptr, nullptr, nullptr, result_, 0, 0), -1);
}

TEST_F(ConfigTool, MissingToolIsAStartFailure)
{
    // With the tool removed, import and export both report -5 with the same message.
    std::filesystem::remove(root_.path(XMLCONF_TOOL_PATH));
    EXPECT_EQ(xmlconf_import(file("plain.conf").c_str(), nullptr, nullptr, result_, 0, 0), -5);
    EXPECT_STREQ(result_, "Error starting import/export tool, binary may not exist.");
    EXPECT_EQ(xmlconf_export(file("out.conf").c_str(), nullptr, nullptr, result_), -5);
    EXPECT_STREQ(result_, "Error starting import/export tool, binary may not exist.");
}

TEST_F(ConfigTool, Export)
{
    // Export writes an "HXCONFIG 1" header, then a password line when one is given, then the
    // requested sections (all when null) and the record's settings.
    root_.write(kRecord, "sections=all\nwf_enabled=1\n");
    ASSERT_EQ(xmlconf_export(file("out.conf").c_str(), "webfilter", nullptr, result_), 0);
    EXPECT_STREQ(result_, "Export complete.");
    EXPECT_EQ(*root_.read("/cfg/out.conf"), "HXCONFIG 1\nsections=webfilter\nwf_enabled=1\n");

    ASSERT_EQ(xmlconf_export(file("locked-out.conf").c_str(), nullptr, "pw", result_), 0);
    EXPECT_EQ(*root_.read("/cfg/locked-out.conf"), "HXCONFIG 1\npassword pw\nsections=all\nwf_enabled=1\n");
    // And what was exported with a password imports with it.
    EXPECT_EQ(xmlconf_import(file("locked-out.conf").c_str(), nullptr, "pw", result_, 0, 0), 0);

    // The export's message for a missing name ends with a full stop, unlike the import's.
    EXPECT_EQ(xmlconf_export(nullptr, nullptr, nullptr, result_), -1);
    EXPECT_STREQ(result_, "No filename provided.");
}

TEST_F(ConfigTool, SilentToolIsWaitedForAfterTheDialogue)
{
    // Longer than the export's five one-second steps.
    setenv("MACTOOLS_HXCONFIG_DELAY", "6", 1);
    root_.write(kRecord, "x=1\n");
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(xmlconf_export(file("slow.conf").c_str(), nullptr, nullptr, result_), 0);
    // The tool is told to stay silent for six seconds, longer than the export's dialogue; the call
    // still takes at least that long and returns 0, so it waits for the tool instead of failing
    // when the dialogue ends.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    EXPECT_STREQ(result_, "Export complete.");
    EXPECT_NE(root_.read("/cfg/slow.conf").value_or("").find("x=1"), std::string::npos);
}

// Only a chunk that is exactly "password: " counts as a prompt, with no text before it and no line
// ending after it, while the import error is found inside other text; the empty chunk is other.
TEST(ConfigToolChunks, Classification)
{
    struct Case {
        const char* chunk;
        xmlconf_chunk want;
    } cases[] = {
        {"password: ", xmlconf_chunk::password_prompt},
        {"Enter password: ", xmlconf_chunk::other},  // glued to other text: not recognised
        {"password: \r\n", xmlconf_chunk::other},
        {"x Error importing y", xmlconf_chunk::import_error},
        {"Error: File does not exist: /a", xmlconf_chunk::file_missing},
        {"Error starting import/export tool.", xmlconf_chunk::start_error},
        {"", xmlconf_chunk::other},
    };
    for (const auto& k : cases)
        EXPECT_EQ(xmlconf_classify(k.chunk), k.want) << k.chunk;
}

}  // namespace
