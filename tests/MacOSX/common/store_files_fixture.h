// One fixture for the files of every settings store: a save killed at a
// random point, a full disk, a FIFO or an over-size file at the store's
// path, and readers while another process saves. A store takes part through
// one row: how to save one of two versions of its record to a path, and
// which version a load of the path found.
#pragma once

#include "platform/plist/proplist.h"
#include "support/binary_plist.h"
#include "support/mac_root.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace hvc::test {

struct StoreRow {
    const char *name;
    // The store's file name.
    const char *file;
    // Saves version 0 (small) or 1 (large) of the record to the path: the
    // store's save result. Empty for a store that only loads.
    std::function<int(const std::string &path, int version)> save;
    // Loads the path into a new record: the version it holds, whole, or -1
    // when the load failed or found anything else.
    std::function<int(const std::string &path)> load;
    // For a store that reads only its own path (a macOS path): that path.
    const char *fixed_path = nullptr;
    // The load reads a descriptor the test opened: the caller, not the
    // store, chose that file.
    bool loads_by_descriptor = false;
    // The plain dictionary store, which is no settings store of its own.
    bool plain_dictionary = false;
    // The entries of a file of the store holding what it does not
    // understand (keys it does not know; numbers out of its range, of 64
    // bits, or of another kind where it reads a number), as XML.
    const char *not_understood = nullptr;
    // Loads the path into a new record, sets `changed_key`'s field to 0
    // when asked, and saves the record back to the path: the save's result.
    std::function<int(const std::string &path, bool change)> load_and_save;
    const char *changed_key = nullptr;
};

// How a child process ended.
struct ChildEnd {
    bool exited = false;
    int code = -1;    // exit status when it exited
    int signal = 0;   // the signal that ended it otherwise
};

// Runs `body` in a child process that exits with its result and is ended
// by SIGALRM after `seconds`.
inline ChildEnd in_child(const std::function<int()> &body, unsigned seconds)
{
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(seconds);
        _exit(body());
    }
    ChildEnd end;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return end;
    end.exited = WIFEXITED(status);
    end.code = end.exited ? WEXITSTATUS(status) : -1;
    end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return end;
}

inline std::string describe(const ChildEnd &e)
{
    if (e.exited)
        return "exited with " + std::to_string(e.code);
    if (e.signal == SIGALRM)
        return "hung (ended after its time)";
    return "ended by signal " + std::to_string(e.signal);
}

inline std::string file_bytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child that saves the two versions in turn until it is killed.
class Saver {
public:
    Saver(const StoreRow &row, const std::string &path)
    {
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // Never outlives the test, however that ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1)
                _exit(1);
            for (int n = 1;; ++n)
                row.save(path, n % 2);
        }
    }
    ~Saver() { stop(); }
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

inline void PrintTo(const StoreRow &row, std::ostream *os)
{
    *os << row.name;
}

class StoreFileTest : public ::testing::TestWithParam<StoreRow> {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root_.path("/stores"));
        path_ = GetParam().fixed_path ? root_.path(GetParam().fixed_path)
                                      : root_.path(std::string("/stores/") + GetParam().file);
    }

    MacRoot root_;
    std::string path_;
};

// A save killed at any point leaves the old file or the new one, never a
// file that does not load. The kill comes at a random time, or at once when
// the file at the path is seen with a size that neither version has, that
// is, in the middle of being written.
TEST_P(StoreFileTest, AKilledSaveLeavesTheOldOrTheNewFile)
{
    if (!GetParam().save)
        GTEST_SKIP() << GetParam().name << " only loads its file";
    const StoreRow &row = GetParam();
    auto size_now = [&] {
        struct stat st {};
        return stat(path_.c_str(), &st) == 0 ? st.st_size : off_t{-1};
    };
    ASSERT_EQ(row.save(path_, 0), 0);
    const off_t small = size_now();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(row.save(path_, 1), 0);
    const auto save_time = std::max<std::chrono::steady_clock::duration>(std::chrono::microseconds(200),
                                                                          std::chrono::steady_clock::now() - start);
    const off_t large = size_now();
    std::mt19937 rng(20261214);
    for (int kill_no = 0; kill_no < 16; ++kill_no) {
        Saver saver(row, path_);
        ASSERT_TRUE(saver.started());
        const auto kill_at = std::chrono::steady_clock::now() + save_time * 2 * (rng() % 1000) / 1000;
        while (std::chrono::steady_clock::now() < kill_at) {
            const off_t size = size_now();
            if (size != small && size != large)
                break;
        }
        saver.stop();
        const int version = row.load(path_);
        ASSERT_TRUE(version == 0 || version == 1) << "after kill " << kill_no << " the file does not load whole";
    }
}

// On a full disk the save fails and the old file stays byte for byte, with
// nothing else left beside it.
TEST_P(StoreFileTest, AFullDiskFailsTheSaveAndKeepsTheOldFile)
{
    if (!GetParam().save)
        GTEST_SKIP() << GetParam().name << " only loads its file";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a small file system of its own";
    const StoreRow &row = GetParam();
    const std::string dir = root_.path("/small");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + row.file;
    enum : int { ok, no_namespace, first_save, fill, saved_anyway, changed, not_loaded, left_over };
    const ChildEnd end = in_child(
        [&]() -> int {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
                return no_namespace;
            if (row.save(path, 0) != 0)
                return first_save;
            const std::string before = file_bytes(path);
            const std::string filler = dir + "/filler";
            const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                return fill;
            static char block[65536];
            for (size_t chunk = sizeof block; chunk > 0; chunk /= 2)
                while (write(fd, block, chunk) == static_cast<ssize_t>(chunk)) {
                }
            close(fd);
            if (row.save(path, 1) == 0)
                return saved_anyway;
            if (file_bytes(path) != before)
                return changed;
            if (row.load(path) != 0)
                return not_loaded;
            for (const auto &entry : std::filesystem::directory_iterator(dir))
                if (entry.path() != path && entry.path() != filler)
                    return left_over;
            return ok;
        },
        60);
    if (end.exited && end.code == no_namespace)
        GTEST_SKIP() << "no mount namespace with a tmpfs here";
    static const char *const what[] = {"ok", "", "the first save failed", "the disk could not be filled",
                                       "the save said it succeeded on a full disk", "the old file changed",
                                       "the old file no longer loads", "a file was left beside the store"};
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, ok) << (end.code >= 0 && end.code < 8 ? what[end.code] : "?");
}

// A FIFO at the path: the load and the save fail at once, and the FIFO
// stays.
TEST_P(StoreFileTest, AFifoAtThePathFailsAtOnce)
{
    const StoreRow &row = GetParam();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
    const ChildEnd end = in_child(
        [&]() -> int {
            if (row.load(path_) != -1)
                return 1;
            if (row.save && row.save(path_, 0) == 0)
                return 2;
            struct stat st {};
            return lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) ? 0 : 3;
        },
        10);
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, 0) << "1: loaded, 2: saved into the FIFO, 3: the FIFO was replaced";
}

// A file far over any settings file's size is refused without being read.
TEST_P(StoreFileTest, AnOverSizeFileIsRefused)
{
    const StoreRow &row = GetParam();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    {
        const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ftruncate(fd, off_t{40} << 30) == 0;
        close(fd);
        if (!sized)
            GTEST_SKIP() << "this file system takes no sparse file of 40 GB";
    }
    const ChildEnd end = in_child([&] { return row.load(path_) == -1 ? 0 : 1; }, 10);
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, 0) << "the load took it";
}

// While another process saves, every load by path gets a whole file, the
// old or the new one.
TEST_P(StoreFileTest, ReadersDuringSavesAlwaysLoad)
{
    if (!GetParam().save)
        GTEST_SKIP() << GetParam().name << " only loads its file";
    const StoreRow &row = GetParam();
    ASSERT_EQ(row.save(path_, 0), 0);
    Saver saver(row, path_);
    ASSERT_TRUE(saver.started());
    std::set<int> seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int loads = 0;
    while (loads < 60 || (seen.size() < 2 && std::chrono::steady_clock::now() < deadline)) {
        const int version = row.load(path_);
        ASSERT_TRUE(version == 0 || version == 1) << "load " << loads << " failed during saves";
        seen.insert(version);
        ++loads;
        if (std::chrono::steady_clock::now() > deadline)
            break;
    }
    saver.stop();
    EXPECT_EQ(seen.size(), 2u) << "the saves were not seen by the readers";
}


// Root meets a store file a user could have placed or could swap: a link of
// the user's at the path (to a root file, or dangling), a second name of a
// root file, a file of the user's, a folder others may write. The load
// finds nothing, the save is refused, the file the path leads to keeps its
// bytes and nothing is made anywhere. A link of root's in root's own
// folder is still followed: the file it names is replaced.
TEST_P(StoreFileTest, RootTakesNoFileAUserCouldPlace)
{
    const StoreRow &row = GetParam();
    if (!row.save)
        GTEST_SKIP() << row.name << " only loads its file";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uid_t user = 65534;
    namespace fs = std::filesystem;
    const fs::path store(path_);
    const fs::path folder = store.parent_path();
    fs::create_directories(folder);
    ASSERT_EQ(row.save(path_, 0), 0);
    const std::string good = file_bytes(path_);
    fs::remove(store);
    // Root's file elsewhere, in a folder only root can change.
    const fs::path safe = fs::path(root_.path("/root-only"));
    fs::create_directories(safe);
    const fs::path target = safe / "target";
    const fs::path absent = safe / "absent";
    const std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    struct Case {
        const char *name;
        std::function<void()> place;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"a user's link to a root file",
         [&] { fs::create_symlink(target, store); ASSERT_EQ(lchown(path_.c_str(), user, user), 0); }, false},
        {"a user's dangling link",
         [&] { fs::create_symlink(absent, store); ASSERT_EQ(lchown(path_.c_str(), user, user), 0); }, false},
        {"a second name of a root file", [&] { fs::create_hard_link(target, store); }, false},
        {"a user's file",
         [&] {
             std::ofstream(path_, std::ios::binary) << good;
             ASSERT_EQ(chown(path_.c_str(), user, user), 0);
         },
         false},
        {"a folder others may write",
         [&] {
             std::ofstream(path_, std::ios::binary) << good;
             fs::permissions(folder, fs::perms::all);
         },
         false},
        {"a folder of a user's",
         [&] {
             std::ofstream(path_, std::ios::binary) << good;
             ASSERT_EQ(chown(folder.c_str(), user, user), 0);
         },
         false},
        {"root's file that others may write",
         [&] {
             std::ofstream(path_, std::ios::binary) << good;
             fs::permissions(store, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
         },
         false},
        {"root's link in root's folder", [&] { fs::create_symlink(target, store); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(store);
        fs::remove(absent);
        ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        std::ofstream(target, std::ios::binary | std::ios::trunc) << (c.allowed ? good : passwd);
        c.place();
        std::set<fs::path> before;
        for (const auto &e : fs::directory_iterator(folder))
            before.insert(e.path());
        const std::string at_path = fs::is_symlink(store) || !fs::exists(store) ? std::string() : file_bytes(path_);
        if (c.allowed) {
            EXPECT_EQ(row.load(path_), 0);
            EXPECT_EQ(row.save(path_, 1), 0);
            EXPECT_EQ(row.load(path_), 1);
            EXPECT_TRUE(fs::is_symlink(store)) << "the link itself was replaced";
            continue;
        }
        if (!row.loads_by_descriptor)
            EXPECT_EQ(row.load(path_), -1) << "loaded";
        EXPECT_NE(row.save(path_, 1), 0) << "saved";
        EXPECT_EQ(file_bytes(target.string()), passwd) << "root's file changed";
        EXPECT_FALSE(fs::exists(absent)) << "a file was made through the link";
        if (!at_path.empty())
            EXPECT_EQ(file_bytes(path_), at_path) << "the file at the path changed";
        std::set<fs::path> after;
        for (const auto &e : fs::directory_iterator(folder))
            after.insert(e.path());
        EXPECT_EQ(before, after) << "a file was made or removed beside the store";
    }
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    fs::permissions(folder, fs::perms::owner_all);
}

// Root's new store is nobody else's to write, whatever umask root runs
// with; a store others may write would be refused by root's next load.
TEST_P(StoreFileTest, RootMakesNoStoreOthersMayWrite)
{
    const StoreRow &row = GetParam();
    if (!row.save)
        GTEST_SKIP() << row.name << " only loads its file";
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    const ChildEnd end = in_child(
        [&]() -> int {
            umask(0);
            if (row.save(path_, 0) != 0)
                return 1;
            struct stat st {};
            if (stat(path_.c_str(), &st) != 0 || (st.st_mode & 022) != 0)
                return 2;
            return row.load(path_) == 0 ? 0 : 3;
        },
        10);
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, 0) << "1: not saved, 2: others may write it, 3: root's next load refused it";
}

// Files that a small size makes a huge or endless tree: nesting far past
// any bound in both forms (in XML also hidden where a plain reading of the
// markup does not look), references that expand past a gigabyte of objects
// or of text, a cycle, an XML document type of its own. The root is a dictionary of one
// key, as a store's file is.
inline std::vector<std::pair<std::string, std::string>> hostile_plists()
{
    std::vector<std::pair<std::string, std::string>> files;
    auto rooted = [](std::vector<BinObject> below) {
        // Object 0 is the root dictionary, 1 its key, 2 the first below.
        std::vector<BinObject> all = {{BinObject::dict, {1, 2}}, {BinObject::key, {}}};
        for (BinObject &o : below) {
            for (uint32_t &r : o.refs)
                r += 2;
            all.push_back(std::move(o));
        }
        return all;
    };
    {
        std::vector<BinObject> deep;
        for (uint32_t i = 0; i < 100000; ++i)
            deep.push_back({BinObject::array, {i + 1}});
        deep.push_back({BinObject::integer, {}});
        files.emplace_back("binary arrays 100000 deep", binary_plist(rooted(std::move(deep))));
    }
    {
        std::vector<BinObject> doubling;
        for (uint32_t i = 0; i < 28; ++i)
            doubling.push_back({BinObject::array, {i + 1, i + 1}});
        doubling.push_back({BinObject::integer, {}});
        files.emplace_back("binary references expanding to 2^28 objects", binary_plist(rooted(std::move(doubling))));
    }
    {
        std::vector<BinObject> wide;
        std::vector<uint32_t> refs(2000, 1);
        wide.push_back({BinObject::array, refs});
        wide.push_back({BinObject::array, refs});
        wide.push_back({BinObject::integer, {}});
        for (uint32_t &r : wide[1].refs)
            r = 2;
        files.emplace_back("binary shared arrays expanding to 4 million objects", binary_plist(rooted(std::move(wide))));
    }
    files.emplace_back("binary text of 1 MB shared 500 times",
                       binary_plist(rooted({{BinObject::array, std::vector<uint32_t>(500, 1)},
                                            {BinObject::ascii, {}, 0, 0, std::string(1 << 20, 'a')}})));
    {
        // Document types inside the body, each hiding 200 closing tags
        // behind a quoted '>' and an internal subset: 40 000 levels.
        std::string open200, close200;
        for (int i = 0; i < 200; ++i) {
            open200 += "<array>";
            close200 += "</array>";
        }
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
        for (int b = 0; b < 200; ++b)
            xml += open200 + "<!DOCTYPE a \"x>\" [" + close200 + "]>";
        xml += "<true/>";
        for (int b = 0; b < 200; ++b)
            xml += "<!DOCTYPE a \"x>\" [" + open200 + "]>" + close200;
        files.emplace_back("XML nesting hidden behind document types in the body", xml + "</dict></plist>");
    }
    files.emplace_back("binary cycle",
                       binary_plist(rooted({{BinObject::array, {1}}, {BinObject::array, {0}}})));
    files.emplace_back("binary dictionary holding itself",
                       binary_plist({{BinObject::dict, {1, 0}}, {BinObject::key, {}}}));
    {
        const size_t n = 1000000;
        std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
        xml.reserve(xml.size() + n * 15 + 30);
        for (size_t i = 0; i < n; ++i)
            xml += "<array>";
        for (size_t i = 0; i < n; ++i)
            xml += "</array>";
        xml += "</dict></plist>";
        files.emplace_back("XML arrays 1000000 deep", std::move(xml));
    }
    files.emplace_back("XML with an entity of its own",
                       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"<array><true/><true/></array>\">]>"
                       "<plist version=\"1.0\"><dict><key>k</key><array>&a;&a;&a;&a;</array></dict></plist>");
    return files;
}

// Each of the files above, at the store's path: the load fails, nothing
// crashes and nothing hangs.
TEST_P(StoreFileTest, AHugeOrEndlessTreeIsRefused)
{
    const StoreRow &row = GetParam();
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    for (const auto &[what, bytes] : hostile_plists()) {
        SCOPED_TRACE(what);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        const ChildEnd end = in_child([&] { return row.load(path_) == -1 ? 0 : 1; }, 20);
        ASSERT_TRUE(end.exited) << describe(end);
        EXPECT_EQ(end.code, 0) << "the load took it";
    }
}

// A save over a file that is there and does not load (a stray "<" at its
// start, the bytes of no property list, a number the reader would take as
// another: beyond 64 bits in either form, a text it would cut at a NUL) is refused with its own result,
// whatever the record, and the file keeps its bytes.
TEST_P(StoreFileTest, ASaveOverAFileThatDoesNotLoadIsRefused)
{
    const StoreRow &row = GetParam();
    if (!row.save || row.plain_dictionary)
        GTEST_SKIP() << row.name << " has no store's save";
    constexpr int kFileDoesNotLoad = -6;
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    ASSERT_EQ(row.save(path_, 0), 0);
    const std::string good = file_bytes(path_);
    const auto with_key = [&good](const std::string &entry) {
        std::string bytes = good;
        return bytes.insert(bytes.find("<dict>") + 6, entry);
    };
    const std::string wide_binary = binary_plist(
        {{BinObject::dict, {1, 2}}, {BinObject::key, {}}, {BinObject::wide_integer, {}, 1ULL << 16, 0}});
    // A text the reader would cut at its NUL, which no save could write.
    const std::string nul_binary = binary_plist(
        {{BinObject::dict, {1, 2}}, {BinObject::key, {}}, {BinObject::ascii, {}, 0, 0, std::string("keep\0this", 9)}});
    for (const std::string &broken :
         {"<" + good, std::string("\x01\x02 no list"), good.substr(0, good.size() / 2),
          with_key("<key>newer</key><integer>1208925819614629174706176</integer>"),
          with_key("<key>newer</key><integer>-1208925819614629174706176</integer>"),
          with_key("<key>newer</key><integer>-18446744073709551615</integer>"), wide_binary, nul_binary}) {
        SCOPED_TRACE(broken.substr(0, 200));
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << broken;
        EXPECT_EQ(row.load(path_), -1) << "the load took it";
        for (int version : {0, 1}) {
            EXPECT_EQ(row.save(path_, version), kFileDoesNotLoad);
            EXPECT_EQ(file_bytes(path_), broken) << "the file changed";
        }
    }
    // An empty file holds nothing to lose.
    std::ofstream(path_, std::ios::binary | std::ios::trunc).flush();
    EXPECT_EQ(row.save(path_, 1), 0);
    EXPECT_EQ(row.load(path_), 1);
}

// Whether `now` holds what `was` held: the same value, or for a dictionary
// every entry of it (a store may write keys the file lacked).
inline bool holds(const pl::value &was, const pl::value &now)
{
    const auto *w = std::get_if<pl::dict_ptr>(&was);
    const auto *n = std::get_if<pl::dict_ptr>(&now);
    if (!w || !n || !*w || !*n)
        return pl::same(was, now);
    for (const auto &[key, value] : (*w)->entries) {
        const auto it = (*n)->entries.find(key);
        if (it == (*n)->entries.end() || !holds(value, it->second))
            return false;
    }
    return true;
}

// A file holding what the store does not understand, loaded and saved
// again: every entry comes back as the file held it, and a value the caller
// changes is written as changed, the others still as they were.
TEST_P(StoreFileTest, WhatAStoreDoesNotUnderstandOutlivesASave)
{
    const StoreRow &row = GetParam();
    if (!row.load_and_save)
        GTEST_SKIP() << row.name << " has no record to save";
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    const std::string file = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>") +
                             row.not_understood + "</dict></plist>";
    const auto parsed = [](const std::string &bytes) {
        return pl::parse({reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()});
    };
    const pl::dict_ptr before = parsed(file);
    ASSERT_NE(before, nullptr);
    for (bool change : {false, true}) {
        SCOPED_TRACE(change ? "with a change" : "left as loaded");
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << file;
        ASSERT_EQ(row.load_and_save(path_, change), 0);
        const pl::dict_ptr after = parsed(file_bytes(path_));
        ASSERT_NE(after, nullptr);
        for (const auto &[key, was] : before->entries) {
            const auto now = after->entries.find(key);
            ASSERT_NE(now, after->entries.end()) << key << " went missing";
            if (change && key == row.changed_key) {
                const auto *n = std::get_if<int64_t>(&now->second);
                EXPECT_TRUE(n && *n == 0) << key << " was not written as changed";
            } else {
                pl::dict one, other;
                one.entries.emplace(key, was);
                other.entries.emplace(key, now->second);
                EXPECT_TRUE(holds(was, now->second))
                    << key << " was rewritten:\n" << pl::describe(one) << "now\n" << pl::describe(other);
            }
        }
    }
}

}  // namespace hvc::test
