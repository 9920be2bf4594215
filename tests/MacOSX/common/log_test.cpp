/*
 * Checks the hvcc logging module from outside. Each test points the process-wide log at a file in
 * a MacRoot sandbox, writes through hvcc_write_log* or HVCC_LOG_UID, then reads the file back with
 * lines_of and splits each line with parse. The LogTest fixture resets the file, level and console
 * flag before each test, because these settings persist between tests in one process. Tests that
 * depend on state set once per process, such as rate counters, the choice of file by owner, or the
 * default file, do their writes in a forked child through in_child or in a separate program. The
 * parent then inspects the files.
 */
#include "common/log.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "common/common.h"
#include "support/mac_root.h"

namespace {

// Reads the whole file in binary and splits on '\n' only, so a '\r' stays inside a line. A missing
// or empty file gives an empty vector, which the tests take to mean nothing was written. A final
// piece with no line feed gets '<no line feed>' appended, so size or equality checks on it fail
// rather than accept a cut-off line.
std::vector<std::string> lines_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        const size_t nl = all.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(all.substr(start) + "<no line feed>");
            break;
        }
        out.push_back(all.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// stat follows symbolic links, so a dangling link counts as absent.
bool exists(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Keeps only the permission and special bits (07777), not the file-type bits. A failed stat is
// ignored: the zeroed struct then gives 0, so a missing path fails any mode comparison.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Runs fn in a child process, where the module's process-wide state is still
// fresh, and gives its exit status.
template <class Fn> int in_child(Fn fn)
{
    // Flushing first keeps buffered stdout from being copied into the child and printed twice.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        fn();
        // _exit skips exit handlers and static destructors, so the copied process state is not
        // torn down or flushed a second time.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and gives 128, which the callers' checks
    // against 0 reject.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class LogTest : public testing::Test {
protected:
    // Each test starts with the log at test.log in the sandbox's logs folder, at INFO, with no
    // console copy; tests that need another file or level set it themselves.
    void SetUp() override
    {
        path_ = root_.logs_dir() + "/test.log";
        hvcc_set_full_log_file(path_.c_str());
        hvcc_set_log_level(HVCC_LOG_INFO);
        hvcc_set_log_to_console(0);
    }
    // Only the level is restored, because LevelFilter leaves it at its last row's value and the
    // level is process-wide.
    void TearDown() override { hvcc_set_log_level(HVCC_LOG_INFO); }

    hvc::test::MacRoot root_;
    std::string path_;
};

// All fields stay as text, so a non-numeric line number still compares as written.
struct log_line {
    std::string module, level, file, line, msg;
};

// "YYYYMMDD HH:MM:SS.mmm [module:LEVL] file:line message"
std::optional<log_line> parse(const std::string &text)
{
    // A 'd' in shape accepts any digit; every other character must match exactly, which covers the
    // timestamp and the opening bracket.
    const std::string shape = "dddddddd dd:dd:dd.ddd [";
    if (text.size() < shape.size())
        return std::nullopt;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return std::nullopt;
    log_line out;
    // The module ends at the first ':' after the bracket and the tag at the first '] '. close -
    // colon must be 5 so that the level is exactly four letters: in '[sslvpn:WARN] ' the ':' and
    // the ']' are 5 apart.
    const size_t colon = text.find(':', shape.size());
    const size_t close = text.find("] ", shape.size());
    if (colon == std::string::npos || close == std::string::npos || colon > close || close - colon != 5)
        return std::nullopt;
    out.module = text.substr(shape.size(), colon - shape.size());
    out.level = text.substr(colon + 1, 4);
    // The source field runs up to the next space, and rfind splits it at its last ':', so
    // 'libsslvpn:120' gives file 'libsslvpn' and line '120'. A line with no space after the source
    // is rejected.
    const size_t space = text.find(' ', close + 2);
    if (space == std::string::npos)
        return std::nullopt;
    const std::string where = text.substr(close + 2, space - close - 2);
    const size_t sep = where.rfind(':');
    if (sep == std::string::npos)
        return std::nullopt;
    out.file = where.substr(0, sep);
    out.line = where.substr(sep + 1);
    // The message is everything after that space, inner spaces included.
    out.msg = text.substr(space + 1);
    return out;
}

} // namespace

TEST_F(LogTest, LineFormat)
{
    // The path loses its folders and its extension; 'fn' is passed but must not appear in the
    // line.
    hvcc_write_logv("sslvpn", HVCC_LOG_WARN, "/src/MacOSX/vpn/libsslvpn.cpp", "fn", 120, "port %d of %s", 443,
                    "gw");
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    const auto m = parse(lines[0]);
    ASSERT_TRUE(m) << lines[0];
    EXPECT_EQ(m->module, "sslvpn");
    EXPECT_EQ(m->level, "WARN");
    EXPECT_EQ(m->file, "libsslvpn");
    EXPECT_EQ(m->line, "120");
    EXPECT_EQ(m->msg, "port 443 of gw");
    EXPECT_EQ(lines[0].find("fn"), std::string::npos);
    // hvcc_get_log_file reports the path given to hvcc_set_full_log_file unchanged.
    EXPECT_STREQ(hvcc_get_log_file(), path_.c_str());
}

TEST_F(LogTest, LevelFilter)
{
    // Each row gives the set level, the line's level, and the expected tag or nullptr for dropped.
    // Levels 0 to 3 are tagged EROR, WARN, INFO and DEBG, and a line is kept when its level is at
    // most the set one. Exceptions: level 4 is dropped even at set level 9, and -1 is written as
    // INFO at set level 0 but dropped at -2.
    struct Case {
        int set_level;
        int line_level;
        const char *written_as; // nullptr: dropped
    } cases[] = {
        {2, 0, "EROR"}, {2, 1, "WARN"}, {2, 2, "INFO"}, {2, 3, nullptr}, {3, 3, "DEBG"},
        {3, 4, nullptr}, {9, 4, nullptr}, {0, -1, "INFO"}, {0, 1, nullptr}, {-2, -1, nullptr},
    };
    for (const Case &c : cases) {
        // Removing the file and setting it again makes each row read only its own line.
        std::remove(path_.c_str());
        hvcc_set_full_log_file(path_.c_str());
        hvcc_set_log_level(c.set_level);
        // The getter returns the set value even outside 0..3, such as 9 or -2.
        EXPECT_EQ(hvcc_get_log_level(), c.set_level);
        hvcc_write_logv("m", c.line_level, "f.c", "fn", 1, "x");
        const auto lines = lines_of(path_);
        if (c.written_as == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.set_level << "/" << c.line_level;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u) << c.set_level << "/" << c.line_level;
        const auto m = parse(lines[0]);
        ASSERT_TRUE(m) << lines[0];
        EXPECT_EQ(m->level, c.written_as);
    }
}

TEST_F(LogTest, SourceNamesModulesAndLineFeeds)
{
    const std::string long_name(70, 'L');
    const std::string long_file = long_name + ".cpp";
    // Each row gives the text after the tag. It is the last path part with only its last extension
    // removed ('x.y.z' gives 'x.y'), or 'unknown' for an empty or null file. Base names are cut to
    // 62 of the 70 characters, one trailing line feed is dropped, and an empty or null message
    // leaves just the space after 'f:7'.
    struct Case {
        const char *module;
        const char *file;
        const char *msg;
        std::string line_end; // what follows "[module:INFO] "
    } cases[] = {
        {"mod", "/a/b/c.cpp", "m", "c:7 m"},
        {"mod", "dir/x.y.z", "m", "x.y:7 m"},
        {"mod", "noext", "m", "noext:7 m"},
        {"mod", "", "m", "unknown:7 m"},
        {"mod", nullptr, "m", "unknown:7 m"},
        {"mod", long_file.c_str(), "m", std::string(62, 'L') + ":7 m"},
        {"mod", "f.c", "ends\n", "f:7 ends"},
        {"mod", "f.c", "", "f:7 "},
        {"mod", "f.c", nullptr, "f:7 "},
    };
    for (const Case &c : cases) {
        std::remove(path_.c_str());
        hvcc_set_full_log_file(path_.c_str());
        // hvcc_write_logc gets the message with no format arguments and accepts a null message.
        hvcc_write_logc(c.module, HVCC_LOG_INFO, c.file, "fn", 7, c.msg);
        const auto lines = lines_of(path_);
        ASSERT_EQ(lines.size(), 1u) << (c.file ? c.file : "null");
        const std::string prefix = "[mod:INFO] ";
        const size_t at = lines[0].find(prefix);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(lines[0].substr(at + prefix.size()), c.line_end);
    }
    // An empty or null module is tagged 'unknown'.
    for (const char *module : {"", static_cast<const char *>(nullptr)}) {
        std::remove(path_.c_str());
        hvcc_set_full_log_file(path_.c_str());
        hvcc_write_logc(module, HVCC_LOG_INFO, "f.c", "fn", 1, "m");
        // .at(0) throws when nothing was written, and gtest reports that as a failure instead of
        // reading an empty vector.
        EXPECT_NE(lines_of(path_).at(0).find("[unknown:INFO] "), std::string::npos);
    }
}

TEST_F(LogTest, MessagesAreCutAt4094Characters)
{
    // 6000 characters through '%s' come out as 4094 after 'f:1 '; the +4 skips that four-character
    // marker.
    const std::string big(6000, 'q');
    hvcc_write_logv("m", HVCC_LOG_INFO, "f.c", "fn", 1, "%s", big.c_str());
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    const size_t start = lines[0].find("f:1 ") + 4;
    EXPECT_EQ(lines[0].size() - start, 4094u);
}

TEST_F(LogTest, ArgumentListVariantWritesUnknownSource)
{
    auto call = [](const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        // The va_list entry point has no file or line, so the line shows 'unknown:0'; ERROR is
        // tagged EROR.
        hvcc_write_log("servctl", HVCC_LOG_ERROR, fmt, ap);
        va_end(ap);
    };
    call("code %d", -3);
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[servctl:EROR] unknown:0 code -3"), std::string::npos) << lines[0];
}

TEST_F(LogTest, SizeCapRotatesToOneOlderFile)
{
    const std::string older = path_ + HVCC_LOG_OLDER_SUFFIX;
    // A file over the cap becomes the older file when chosen; one at the cap
    // stays where it is.
    for (const auto &[size, kept] : {std::pair{10000001, false}, std::pair{10000000, true}}) {
        std::filesystem::remove(older);
        { std::ofstream(path_, std::ios::trunc); }
        chmod(path_.c_str(), 0600); // as the log makes its files
        // truncate grows the empty file to the wanted size with zero bytes. The size is checked
        // when the file is chosen, so 10000001 bytes moves it to the older name and 10000000
        // leaves it in place.
        ASSERT_EQ(truncate(path_.c_str(), size), 0);
        hvcc_set_full_log_file(path_.c_str());
        EXPECT_EQ(exists(path_), kept) << size;
        EXPECT_EQ(exists(older), !kept) << size;
    }
    // The line that takes the count past the cap moves the file aside (over
    // the older one before it); the next line begins a new one.
    { std::ofstream(older, std::ios::trunc) << "oldest\n"; }
    { std::ofstream(path_, std::ios::trunc) << "first line\n"; }
    chmod(older.c_str(), 0600);
    chmod(path_.c_str(), 0600);
    // Ten bytes under HVCC_LOG_MAX_SIZE means any formatted line, being longer than ten bytes,
    // crosses the cap. The padding is zero bytes after 'first line\n', so the older file still
    // starts with 'first line'.
    ASSERT_EQ(truncate(path_.c_str(), HVCC_LOG_MAX_SIZE - 10), 0);
    hvcc_set_full_log_file(path_.c_str());
    hvcc_write_logc("m", HVCC_LOG_INFO, "f.c", "fn", 1, "this line passes the cap");
    // The crossing line is written first and the file is renamed after it, so no file exists at
    // path_ until the next line.
    EXPECT_FALSE(exists(path_));
    hvcc_write_logc("m", HVCC_LOG_INFO, "f.c", "fn", 2, "fresh");
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fresh"), std::string::npos);
    // The older file now holds the rotated log in place of 'oldest', and its last line is the one
    // that crossed the cap.
    const auto kept = lines_of(older);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept.front(), "first line");
    EXPECT_NE(kept.back().find("this line passes the cap"), std::string::npos);
}

// Lines other users cause are few a second each, then counted; root's and
// the lines of other users are not held back by one user's flood.
TEST_F(LogTest, LinesOfOneUserAreLimitedAndCounted)
{
    // Runs in a child so the per-uid counters start empty and end with it.
    const int status = in_child([&] {
        hvcc_set_full_log_file(path_.c_str());
        // 1000 lines in a tight loop from one uid far exceed HVCC_LOG_UID_LINES_PER_SECOND.
        for (int i = 0; i < 1000; ++i)
            HVCC_LOG_UID(65534, "servctl", HVCC_LOG_WARN, "refused request %d", i);
        HVCC_LOG_UID(1000, "servctl", HVCC_LOG_WARN, "another user");
        HVCC_LOG_UID(0, "servctl", HVCC_LOG_WARN, "root's own");
        // The next second admits the user again, after the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        // After more than a second this uid is admitted again, and the count of its dropped lines
        // is written just before its line.
        HVCC_LOG_UID(65534, "servctl", HVCC_LOG_WARN, "later");
    });
    ASSERT_EQ(status, 0);
    const auto lines = lines_of(path_);
    size_t refused = 0;
    for (const auto &l : lines)
        refused += l.find("refused request") != std::string::npos;
    // The flood may straddle a second: at most two seconds' worth.
    EXPECT_GE(refused, static_cast<size_t>(HVCC_LOG_UID_LINES_PER_SECOND));
    EXPECT_LE(refused, static_cast<size_t>(2 * HVCC_LOG_UID_LINES_PER_SECOND));
    // The file needs at least the admitted flood, the count and 'later'. The count must be second
    // to last because it comes right before the first admitted line of the new second.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[lines.size() - 2].find("more lines caused by uid 65534 were not written"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_NE(lines.back().find("later"), std::string::npos);
    bool other = false, root = false;
    for (const auto &l : lines) {
        other = other || l.find("another user") != std::string::npos;
        root = root || l.find("root's own") != std::string::npos;
    }
    EXPECT_TRUE(other);
    EXPECT_TRUE(root);
}

TEST_F(LogTest, ConsoleCopy)
{
    // The console copy must equal the file's line plus '\n', byte for byte.
    hvcc_set_log_to_console(1);
    testing::internal::CaptureStdout();
    hvcc_write_logv("m", HVCC_LOG_INFO, "f.c", "fn", 3, "to both");
    const std::string out = testing::internal::GetCapturedStdout();
    hvcc_set_log_to_console(0);
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(out, lines[0] + "\n");

    // An unopenable file loses the line; the console still gets it.
    hvcc_set_full_log_file((root_.root() + "/missing/dir/x.log").c_str());
    // The folder does not exist, so the file cannot be opened, yet the console copy is still
    // expected.
    hvcc_set_log_to_console(1);
    testing::internal::CaptureStdout();
    hvcc_write_logv("m", HVCC_LOG_INFO, "f.c", "fn", 3, "console only");
    const std::string only = testing::internal::GetCapturedStdout();
    hvcc_set_log_to_console(0);
    EXPECT_NE(only.find("console only"), std::string::npos);
}

TEST_F(LogTest, ThreadsWriteWholeLines)
{
    // 4 threads write 200 lines each, every line over 100 characters, so interleaved writes would
    // show as a wrong count or as a line that parse rejects.
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                hvcc_write_logv("thr", HVCC_LOG_INFO, "f.c", "fn", t, "thread %d line %d %s", t, i,
                                std::string(100, 'a' + t).c_str());
        });
    for (auto &th : pool)
        th.join();
    const auto lines = lines_of(path_);
    // Exactly 800 lines: none lost and none split.
    ASSERT_EQ(lines.size(), static_cast<size_t>(threads * per_thread));
    for (const auto &line : lines)
        ASSERT_TRUE(parse(line) && parse(line)->module == "thr") << line;
}

TEST_F(LogTest, DefaultFileIsWrittenOnlyByItsOwner)
{
    // Remove the Logs folder, so the first line must make it.
    std::filesystem::remove_all(root_.logs_dir());
    // The child sets no file, so the default hvcc.log in the logs folder must be chosen, and the
    // folder made again.
    const std::string expected = root_.logs_dir() + "/hvcc.log";
    // HVC_LOG_CHILD names a separate program, so the default is chosen in a process never given a
    // file; that program prints the path it chose.
    FILE *child = popen(HVC_LOG_CHILD, "r");
    ASSERT_NE(child, nullptr);
    char chosen[2048] = {};
    const bool got = fgets(chosen, sizeof chosen, child) != nullptr;
    // pclose gives the child's wait status, and 0 means it exited normally with 0.
    ASSERT_EQ(pclose(child), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(chosen), expected + "\n");
    // The child sets umask 022, so the modes checked are the log's own: 0755 for the new folder,
    // and for the file 0600 as root or 0640 otherwise.
    EXPECT_EQ(mode_of(root_.logs_dir()), 0755u);
    EXPECT_EQ(mode_of(expected), geteuid() == 0 ? 0600u : 0640u) << "root's log is root's alone";
    EXPECT_EQ(lines_of(expected).size(), 1u);
}

TEST_F(LogTest, ChosenFilesLiveInTheSupportFolders)
{
    std::filesystem::remove_all(root_.logs_dir());
    // A system daemon: the system support folder.
    ASSERT_EQ(in_child([&] {
                  hvcc_set_log_file("servctl.log");
                  hvcc_write_logv("servctl", HVCC_LOG_INFO, "f.c", "fn", 1, "daemon");
              }),
              0);
    EXPECT_EQ(lines_of(root_.logs_dir() + "/servctl.log").size(), 1u);

    // A user's process: the user's support folder; the root variant stays
    // in the system folder whoever the user is.
    root_.set_login("someone");
    // hvcc_get_support_dir returns 0 and fills dir for the login just set; the folder is made here
    // so the child's Logs folder has a parent.
    char dir[1024];
    ASSERT_EQ(hvcc_get_support_dir(dir, sizeof dir), 0);
    std::filesystem::create_directories(dir);
    ASSERT_EQ(in_child([&] {
                  hvcc_set_log_file("sslvpn.log");
                  hvcc_write_logv("sslvpn", HVCC_LOG_INFO, "f.c", "fn", 1, "user");
                  // In the same process, hvcc_set_root_log_file still writes to the system logs
                  // folder.
                  hvcc_set_root_log_file("root.log");
                  hvcc_write_logv("sslvpn", HVCC_LOG_INFO, "f.c", "fn", 1, "root");
              }),
              0);
    EXPECT_EQ(lines_of(std::string(dir) + "/Logs/sslvpn.log").size(), 1u);
    EXPECT_EQ(lines_of(root_.logs_dir() + "/root.log").size(), 1u);
}

TEST(LogLevels, MapsBetweenGatewayAndLocalLevels)
{
    // Gateway level to local level: 0 to 3 all give 0, 4 gives 1, 5 and 6 give 2, and 7, 8 and -1
    // give 3.
    const int to_mac[][2] = {{0, 0}, {3, 0}, {4, 1}, {5, 2}, {6, 2}, {7, 3}, {8, 3}, {-1, 3}};
    for (const auto &c : to_mac)
        EXPECT_EQ(hvcc_log_level_plk_to_mac(c[0]), c[1]) << c[0];
    // Local level to gateway level: 0 gives 3, 1 gives 4, 2 gives 6, and 3, 4 and -1 give 7, the
    // highest shown.
    const int to_plk[][2] = {{0, 3}, {1, 4}, {2, 6}, {3, 7}, {4, 7}, {-1, 7}};
    for (const auto &c : to_plk)
        EXPECT_EQ(hvcc_log_level_mac_to_plk(c[0]), c[1]) << c[0];
}

namespace {

// What another user could leave at the log's name: the line must not land
// anywhere but in a regular file with one name, and the target is untouched.
TEST_F(LogTest, PlantedLinksTakeNoLine)
{
    // A sandbox file whose content must stay exactly as written.
    const std::string target = root_.path("/etc/target");
    root_.write("/etc/target", "root's\n");
    struct row {
        const char *name;
        void (*plant)(const std::string &target, const std::string &at);
    };
    // Each row puts something other than a new regular file at the log's path: a symbolic or hard
    // link to the target, or a folder.
    const row rows[] = {
        {"symbolic link", [](const std::string &t, const std::string &at) {
             std::filesystem::create_symlink(t, at);
         }},
        {"hard link", [](const std::string &t, const std::string &at) { std::filesystem::create_hard_link(t, at); }},
        {"folder", [](const std::string &, const std::string &at) { std::filesystem::create_directory(at); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(path_);
        r.plant(target, path_);
        hvcc_set_full_log_file(path_.c_str());
        hvcc_write_logv("servctl", HVCC_LOG_INFO, "f.c", "fn", 1, "attacker's line");
        // Only the target's content is compared; value_or("") turns a missing target into a
        // mismatch.
        EXPECT_EQ(root_.read("/etc/target").value_or(""), "root's\n");
        // Cleared after each row so the next plant and later tests start with no file there.
        std::filesystem::remove_all(path_);
    }
}

TEST_F(LogTest, OneCallIsOneLineWhateverTheMessageHolds)
{
    std::remove(path_.c_str());
    hvcc_set_full_log_file(path_.c_str());
    // Written raw, the line feed and the copied prefix after it would read as a second line.
    hvcc_write_logv("servctl", HVCC_LOG_INFO, "f.c", "fn", 1, "finish scan: %s",
                    "a.log\n20261213 00:00:00.000 [servctl:EROR] forged\r\x1b[2Jtab\there\n");
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 1u);
    // Line feed, carriage return and escape appear as \n, \r and \x1b, the tab is kept as is, and
    // the final line feed is dropped.
    const std::string tail = "finish scan: a.log\\n20261213 00:00:00.000 [servctl:EROR] forged\\r\\x1b[2Jtab\there";
    EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail);
}

// A user's text can neither turn a line around, hide part of it, nor fill
// it: marks and controls are escaped whoever writes, a user's message is cut.
TEST_F(LogTest, MarksControlsAndLongTextOfAUserAreEscapedAndCut)
{
    struct Case {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"a\xE2\x80\xAE" "b", "a\\u202eb"},       // right-to-left override
        {"a\xE2\x81\xA7" "b", "a\\u2067b"},       // right-to-left isolate
        {"a\xE2\x80\x8F" "b", "a\\u200fb"},       // right-to-left mark
        {"a\xC2\x85" "b", "a\\x85b"},             // next line, a C1 control
        {"a\xFF\xC3" "b", "a\\xff\\xc3b"},        // not UTF-8
        {"a\xE2\x80\x8D" "b", "a\xE2\x80\x8D" "b"}, // joiner, kept
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    // A uid of its own for each line, within its allowance.
    unsigned uid = 61000;
    // Each case gets its own uid from 61000 upward, so the per-uid limit never drops one of these
    // lines.
    for (const Case &c : cases) {
        std::remove(path_.c_str());
        hvcc_set_full_log_file(path_.c_str());
        hvcc_write_logv_uid(uid++, "m", HVCC_LOG_INFO, "f.c", "fn", 1, "name %s", c.raw.c_str());
        const auto lines = lines_of(path_);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].substr(lines[0].find("f:1 ") + 4), "name " + c.shown) << c.shown;
    }
    std::remove(path_.c_str());
    hvcc_set_full_log_file(path_.c_str());
    // 4000 characters is past HVCC_LOG_UID_MAX_MESSAGE for a uid's line but under the 4094 cut for
    // other lines.
    const std::string big(4000, 'u');
    hvcc_write_logv_uid(uid, "m", HVCC_LOG_INFO, "f.c", "fn", 1, "%s", big.c_str());
    hvcc_write_logv("m", HVCC_LOG_INFO, "f.c", "fn", 1, "%s", big.c_str());
    const auto lines = lines_of(path_);
    ASSERT_EQ(lines.size(), 2u);
    // The suffix counts the cut bytes: 3488 is 4000 minus HVCC_LOG_UID_MAX_MESSAGE, so this
    // literal and that constant must change together.
    EXPECT_EQ(lines[0].substr(lines[0].find("f:1 ") + 4),
              std::string(HVCC_LOG_UID_MAX_MESSAGE, 'u') + " [3488 bytes more not written]");
    EXPECT_EQ(lines[1].substr(lines[1].find("f:1 ") + 4), big) << "root's own line is not cut";
}

TEST_F(LogTest, WideModesOfEarlierVersionsAreMovedAside)
{
    std::filesystem::remove_all(root_.logs_dir());
    std::filesystem::create_directories(root_.logs_dir());
    // Both the folder (0777) and the file (0666) are writable by others.
    chmod(root_.logs_dir().c_str(), 0777);
    // Written through the support_dir path form, which names the same file as log.
    root_.write(std::string(hvc::test::MacRoot::support_dir) + "/Logs/servctl.log", "old line\n");
    const std::string log = root_.logs_dir() + "/servctl.log";
    chmod(log.c_str(), 0666);
    // Runs in a child so the root log file is chosen fresh, and the modes are checked at that
    // choice.
    ASSERT_EQ(in_child([] {
                  hvcc_set_root_log_file("servctl.log");
                  hvcc_write_logv("servctl", HVCC_LOG_INFO, "f.c", "fn", 1, "new line");
              }),
              0);
    // The folder is narrowed back to 0755.
    EXPECT_EQ(mode_of(root_.logs_dir()), 0755u);
    // The file others could write is history nobody can vouch for: it is
    // moved aside whole, and a fresh file of root's alone tells where.
    EXPECT_EQ(mode_of(log), 0600u);
    const auto lines = lines_of(log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("moved aside to " + log + ".aside-"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("new line"), std::string::npos);
    size_t aside = 0;
    // Exactly one entry named servctl.log.aside-… must hold only the old line.
    for (const auto &e : std::filesystem::directory_iterator(root_.logs_dir()))
        aside += e.path().filename().string().rfind("servctl.log.aside-", 0) == 0 && lines_of(e.path().string()) ==
                                                                                       std::vector<std::string>{"old line"};
    EXPECT_EQ(aside, 1u);
}

// Root's log takes no file it did not make: another user's file, a FIFO or
// a folder at the log's or the older file's name is moved aside, and the
// lines, the rotation included, go to root's own new files.
TEST_F(LogTest, PlantedFilesAreMovedAsideNeverWritten)
{
    // chown to another user needs root, and the rows test root's log.
    if (geteuid() != 0)
        GTEST_SKIP() << "root's log";
    const std::string log = root_.logs_dir() + "/servctl.log";
    const std::string older = log + HVCC_LOG_OLDER_SUFFIX;
    struct planted {
        const char *what;
        std::function<void()> plant;
        std::string at;
    };
    // The rows plant a regular file owned by uid 65534, a FIFO at the log's name, and a folder at
    // the older file's name.
    const std::vector<planted> rows = {
        {"another user's file", [&] { std::ofstream(log) << "nobody's history\n"; chown(log.c_str(), 65534, 65534); chmod(log.c_str(), 0600); }, log},
        {"a FIFO", [&] { mkfifo(log.c_str(), 0600); }, log},
        {"a folder as the older file", [&] { std::filesystem::create_directories(older + "/inside"); }, older},
    };
    for (const planted &row : rows) {
        SCOPED_TRACE(row.what);
        std::filesystem::remove_all(root_.logs_dir());
        std::filesystem::create_directories(root_.logs_dir());
        row.plant();
        struct stat before {};
        // lstat records the planted thing's inode without following links, so it can be found
        // again after the move.
        ASSERT_EQ(lstat(row.at.c_str(), &before), 0);
        ASSERT_EQ(in_child([&] {
                      hvcc_set_root_log_file("servctl.log");
                      // The start line is expected first in the new file.
                      hvcc_set_log_start_line("servctl", "started");
                      hvcc_write_logv("servctl", HVCC_LOG_INFO, "f.c", "fn", 1, "line one");
                  }),
                  0);
        struct stat now {};
        ASSERT_EQ(lstat(log.c_str(), &now), 0);
        // The log must end up as a regular file owned by root with mode 0600.
        EXPECT_TRUE(S_ISREG(now.st_mode));
        EXPECT_EQ(now.st_uid, 0u);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        const auto lines = lines_of(log);
        // The start line first, then where the planted thing went.
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_NE(lines[0].find("[servctl:INFO] started"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("moved aside"), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find("line one"), std::string::npos);
        // The planted thing is whole, under its new name.
        bool found = false;
        for (const auto &e : std::filesystem::directory_iterator(root_.logs_dir())) {
            struct stat st {};
            // An inode match shows the planted thing was renamed whole, not copied or made again.
            found |= e.path().filename().string().find(".aside-") != std::string::npos &&
                     lstat(e.path().c_str(), &st) == 0 && st.st_ino == before.st_ino;
        }
        EXPECT_TRUE(found);
    }
}

} // namespace
