// One fixture for the files of every settings store: a save killed at a
// random point, a full disk, a FIFO or an over-size file at the store's
// path, and readers while another process saves. A store takes part through
// one row: how to save one of two versions of its record to a path, and
// which version a load of the path found.
#pragma once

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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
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

}  // namespace hvc::test
