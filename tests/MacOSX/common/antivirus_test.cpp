// Quarantine files, the AV kernel control (against the avkernd stand-in)
// and the AV engine loader (against the libav stand-ins).
#include "common/log.h"
#include "common/serv_api/antivirus/av_engine.h"
#include "common/serv_api/antivirus/av_kext.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "av_kernel.h"
#include "mactools.h"
#include "platform/kernctl/kernctl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sched.h>
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using hvc::test::MacRoot;
namespace fs = std::filesystem;

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Quarantine : public ::testing::Test {
protected:
    void SetUp() override
    {
        qdir_ = root_.path("/quarantine");
        fs::create_directories(qdir_);
        fs::create_directories(root_.path("/home/docs"));
    }
    std::string make(const std::string& name, const std::string& content, mode_t mode = 0640)
    {
        std::string p = root_.path("/home/docs/" + name);
        root_.write("/home/docs/" + name, content);
        chmod(p.c_str(), mode);
        return p;
    }
    MacRoot root_;
    std::string qdir_;
};

TEST_F(Quarantine, FileFormatAndRestoreToFormerPath)
{
    std::string content = "MZ\x90\x00 evil payload " + std::string(70000, 'A') + "tail";
    std::string path = make("invoice.exe", content, 0751);
    char qname[1024] = {};
    ASSERT_EQ(quart_file(qdir_.c_str(), path.c_str(), "EICAR-Test", qname), 0);
    EXPECT_EQ(std::string(qname), qdir_ + "/invoice.exe.0");
    EXPECT_FALSE(fs::exists(path));

    std::string q = slurp(qname);
    ASSERT_EQ(q.size(), 192 + path.size() + 10 + content.size());
    quart_hdr_t hdr;
    std::memcpy(&hdr, q.data(), sizeof hdr);
    EXPECT_EQ(hdr.magic, 0x3209u);
    EXPECT_EQ(hdr.version, 1u);
    EXPECT_EQ(hdr.hdr_len, 192 + path.size() + 10);
    EXPECT_EQ(hdr.one, 1u);
    EXPECT_EQ(hdr.size_mod, 16 + content.size() % 16);
    EXPECT_EQ(hdr.path_len, path.size());
    EXPECT_EQ(hdr.desc_len, 10u);
    EXPECT_EQ(hdr.uid, getuid());
    EXPECT_EQ(hdr.mode & 07777, 0751);
    EXPECT_TRUE(S_ISREG(hdr.mode));
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    EXPECT_EQ(hdr.year, tm.tm_year + 1900);
    EXPECT_EQ(hdr.month, tm.tm_mon + 1);
    EXPECT_EQ(q.substr(192, path.size()), path);
    EXPECT_EQ(q.substr(192 + path.size(), 10), "EICAR-Test");
    // The checksum covers header, path and description with its own field 0.
    std::string head = q.substr(0, hdr.hdr_len);
    head[12] = head[13] = 0;
    EXPECT_EQ(hdr.checksum, quart_checksum(head.data(), head.size()));
    // The content is scrambled, not stored as it was.
    EXPECT_EQ(q.find("evil payload"), std::string::npos);

    char p[1024], d[128];
    ASSERT_EQ(quart_get_hdr(qname, &hdr, p, sizeof p, d, sizeof d), 0);
    EXPECT_EQ(std::string(p), path);
    EXPECT_STREQ(d, "EICAR-Test");

    ASSERT_EQ(quart_resotre_file(qname), 0);
    EXPECT_FALSE(fs::exists(qname));
    EXPECT_EQ(slurp(path), content);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
}

TEST_F(Quarantine, SameBaseNameGetsNextNumberAndRestoreIntoFolder)
{
    fs::create_directories(root_.path("/home/docs/sub"));
    std::string a = make("report.pdf", "first");
    std::string b = make("sub/report.pdf", "second", 0604);
    char qa[1024], qb[1024];
    ASSERT_EQ(quart_file(qdir_.c_str(), a.c_str(), nullptr, qa), 0);
    ASSERT_EQ(quart_file(qdir_.c_str(), b.c_str(), "", qb), 0);
    EXPECT_EQ(std::string(qa), qdir_ + "/report.pdf.0");
    EXPECT_EQ(std::string(qb), qdir_ + "/report.pdf.1");

    std::string dest = root_.path("/restored");
    fs::create_directories(dest);
    ASSERT_EQ(quart_resotre_file2(qb, dest.c_str()), 0);
    EXPECT_EQ(slurp(dest + "/report.pdf"), "second");
    struct stat st {};
    ASSERT_EQ(stat((dest + "/report.pdf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, getuid());
    EXPECT_EQ(st.st_gid, getgid());
    EXPECT_FALSE(fs::exists(qb));
    EXPECT_TRUE(fs::exists(qa));
}

// Root restores a user's quarantined file into the user's folder, where the
// user has put a link at the file's name to a file of root's. Whichever way
// the restore is asked for, root's file keeps its text and its owner.
TEST_F(Quarantine, ARootRestoreWritesThroughNoLinkAUserPutAtTheName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act for a user";
    constexpr uid_t kUser = 65534;
    const std::string home = root_.path("/home/nobody"), victim = root_.path("/etc/precious");
    struct Row {
        const char *what;
        int (*restore)(const char *qfile, const std::string &home);
    };
    const std::vector<Row> rows = {
        {"into an opened folder",
         [](const char *q, const std::string &h) {
             const int dir = open(h.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
             const int rc = quart_restore_at(q, dir);
             close(dir);
             return rc;
         }},
        {"into a folder by name", [](const char *q, const std::string &h) { return quart_resotre_file2(q, h.c_str()); }},
        {"back where it came from", [](const char *q, const std::string &) { return quart_resotre_file(q); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(home);
        fs::create_directories(home);
        ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
        root_.write("/etc/precious", "root's own\n");
        chmod(victim.c_str(), 0644);
        root_.write("/home/nobody/mine", "the user's quarantined file\n");
        ASSERT_EQ(chown((home + "/mine").c_str(), kUser, kUser), 0);
        char qname[1024] = {};
        ASSERT_EQ(quart_file(qdir_.c_str(), (home + "/mine").c_str(), "Test", qname), 0);
        // The user's link, in the user's folder (the test root above it is
        // not the user's to enter, so root puts it there for them).
        ASSERT_EQ(symlink(victim.c_str(), (home + "/mine").c_str()), 0);
        ASSERT_EQ(lchown((home + "/mine").c_str(), kUser, kUser), 0);
        EXPECT_NE(row.restore(qname, home), 0);
        EXPECT_EQ(slurp(victim), "root's own\n");
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "root's file was given to the user";
        fs::remove(qname);
    }
}

// Runs `body` in a child that may write no file past 1 MiB and is ended
// after 10 seconds: its exit status, or -1 when it was killed (it waited
// for ever, or wrote without end).
int bounded_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const struct rlimit one_mib {1 << 20, 1 << 20};
        setrlimit(RLIMIT_FSIZE, &one_mib);
        alarm(10);
        _exit(body());
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Root's scanner quarantines a path in a user's folder that the user has
// made something else than the user's regular file: a link on the way or
// at the name, a FIFO, a device. Nothing of root's is copied or removed,
// nothing waits or fills the disk, and the quarantine folder stays empty.
TEST_F(Quarantine, RootTakesOnlyTheOwnersRegularFileAtTheName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act for a user";
    constexpr uid_t kUser = 65534;
    const std::string user = root_.path("/home/user"), secret = root_.path("/rootonly");
    struct Row {
        const char *what;
        std::string path;                      // quarantined, below the user's folder
        std::function<void()> plant;           // what the user put there
    };
    const std::vector<Row> rows = {
        {"a folder on the path is the user's link to root's private folder", "/d/precious",
         [&] {
             ASSERT_EQ(symlink(secret.c_str(), (user + "/d").c_str()), 0);
             ASSERT_EQ(lchown((user + "/d").c_str(), kUser, kUser), 0);
         }},
        {"the name is the user's link to root's file", "/precious",
         [&] {
             ASSERT_EQ(symlink((secret + "/precious").c_str(), (user + "/precious").c_str()), 0);
             ASSERT_EQ(lchown((user + "/precious").c_str(), kUser, kUser), 0);
         }},
        {"a FIFO", "/fifo",
         [&] {
             ASSERT_EQ(mkfifo((user + "/fifo").c_str(), 0666), 0);
             ASSERT_EQ(chown((user + "/fifo").c_str(), kUser, kUser), 0);
         }},
        {"the user's link to a device", "/zero",
         [&] {
             ASSERT_EQ(symlink("/dev/zero", (user + "/zero").c_str()), 0);
             ASSERT_EQ(lchown((user + "/zero").c_str(), kUser, kUser), 0);
         }},
        {"a device", "/zero",
         [&] {
             ASSERT_EQ(mknod((user + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
             ASSERT_EQ(chown((user + "/zero").c_str(), kUser, kUser), 0);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string &d : {user, secret, qdir_})
            fs::remove_all(d);
        fs::create_directories(qdir_);
        fs::create_directories(user);
        ASSERT_EQ(chown(user.c_str(), kUser, kUser), 0);
        root_.write("/rootonly/precious", "root only: hunter2\n");
        ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
        ASSERT_EQ(chmod((secret + "/precious").c_str(), 0600), 0);
        row.plant();
        const std::string path = user + row.path;
        EXPECT_EQ(bounded_child([&] { return quart_file(qdir_.c_str(), path.c_str(), "Test.Virus", nullptr) == -1 ? 0 : 1; }),
                  0)
            << "0: refused, 1: taken, -1: waited or wrote without end";
        EXPECT_EQ(slurp(secret + "/precious"), "root only: hunter2\n") << "root's file was removed";
        EXPECT_TRUE(fs::is_empty(qdir_)) << "something was put in quarantine";
        EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << "the user's entry was removed";
    }
}

// What root takes into quarantine is root's to read alone, whoever could
// read the file: the copy may hold a file only root could read.
TEST_F(Quarantine, TheCopyIsRootsAlone)
{
    const std::string path = make("public.txt", "anyone may read this", 0644);
    char qname[1024] = {};
    ASSERT_EQ(quart_file(qdir_.c_str(), path.c_str(), nullptr, qname), 0);
    struct stat st {};
    ASSERT_EQ(stat(qname, &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, geteuid());
}

// A user's file deep in the user's own folders goes into quarantine and
// back by its former path or into a folder named; where the way there
// leads through something the user does not alone control (a link of the
// user's, a folder others can write, another user's sticky folder), or
// the file is root's, root neither writes nor takes anything there.
TEST_F(Quarantine, ARestoreByPathReachesTheOwnersOwnFoldersAndNoOneElses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act for a user";
    constexpr uid_t kUser = 65534, kOther = 65533;
    const std::string home = root_.path("/home/alice"), secret = root_.path("/rootonly");
    enum class way { own, link_to_roots, open_to_others, others_sticky, roots_file };
    struct Row {
        const char *what;
        way how;
        bool by_folder;  // quart_resotre_file2 into the former folder, else quart_resotre_file
        bool restored;
    };
    const std::vector<Row> rows = {
        {"back to the user's folder two levels down", way::own, false, true},
        {"into the user's folder two levels down, named", way::own, true, true},
        {"a folder on the way became the user's link to root's folder", way::link_to_roots, false, false},
        {"the same, named", way::link_to_roots, true, false},
        {"a folder on the way others can write", way::open_to_others, false, false},
        {"another user's sticky folder on the way", way::others_sticky, false, false},
        {"root's file through the user's folders", way::roots_file, false, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (const std::string &d : {home, secret, qdir_})
            fs::remove_all(d);
        fs::create_directories(qdir_);
        // The user's tree: home/a/b/file, or home/share/a/b/file where the
        // share is another user's sticky folder.
        const std::string top = row.how == way::others_sticky ? home + "/share" : home;
        fs::create_directories(top + "/a/b");
        fs::create_directories(secret + "/b");
        ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
        // Root's file lay in root's folders, in what is the user's folder by
        // the time it is restored.
        for (const std::string &d : {home, top, top + "/a", top + "/a/b"})
            if (row.how != way::roots_file)
                ASSERT_EQ(chown(d.c_str(), kUser, kUser), 0);
        const uid_t owner = row.how == way::roots_file ? 0 : kUser;
        const std::string file = top + "/a/b/file";
        root_.write(file.substr(root_.root().size()), "the quarantined text\n");
        ASSERT_EQ(chown(file.c_str(), owner, owner), 0);
        char qname[1024] = {};
        ASSERT_EQ(quart_file(qdir_.c_str(), file.c_str(), "Test", qname), 0);
        ASSERT_FALSE(fs::exists(file));
        switch (row.how) {
        case way::link_to_roots:
            fs::remove_all(top + "/a");
            ASSERT_EQ(symlink(secret.c_str(), (top + "/a").c_str()), 0);
            ASSERT_EQ(lchown((top + "/a").c_str(), kUser, kUser), 0);
            break;
        case way::open_to_others:
            ASSERT_EQ(chmod((top + "/a").c_str(), 0777), 0);
            break;
        case way::others_sticky:
            ASSERT_EQ(chown(top.c_str(), kOther, kOther), 0);
            ASSERT_EQ(chmod(top.c_str(), 01777), 0);
            break;
        case way::roots_file:
            ASSERT_EQ(chown(home.c_str(), kUser, kUser), 0);
            break;
        default:
            break;
        }
        const int rc = row.by_folder ? quart_resotre_file2(qname, (top + "/a/b").c_str()) : quart_resotre_file(qname);
        if (row.restored) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(slurp(file), "the quarantined text\n");
            struct stat st {};
            EXPECT_TRUE(stat(file.c_str(), &st) == 0 && st.st_uid == kUser) << "not back as the user's";
            EXPECT_FALSE(fs::exists(qname));
        } else {
            EXPECT_EQ(rc, -9);
            EXPECT_TRUE(fs::exists(qname));
            EXPECT_FALSE(fs::exists(fs::symlink_status(secret + "/b/file"))) << "root wrote into root's folder";
            if (row.how != way::link_to_roots)
                EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << "root wrote where others choose";
        }
    }
}

// Whatever the scanner takes out of a user's folder can be put back: a
// file whose name is as long as a name may be, or whose name others' finds
// have used up, is quarantined in a form that the restore reads; one that
// lies deep enough that its path does not fit the header is left where it
// is. Never removed for good.
TEST_F(Quarantine, ATakenFileCanAlwaysBeGivenBack)
{
    struct Row {
        const char *what;
        std::string name;   // the file's name
        std::string folders; // below home/docs, where it lies
        int before;          // files of the same name quarantined before it
        int taken;           // quart_file's result
        std::string tail = ""; // what the scanner's name has after the file's
    };
    std::string deep;
    while (deep.size() < 1100)
        deep += std::string(100, 'd') + "/";
    const std::vector<Row> rows = {
        {"a name of the longest length a folder allows", std::string(255, 'n'), "", 0, 0},
        {"a name two short of it, quarantined ten times before", std::string(253, 'n'), "", 10, 0},
        {"a path longer than a thousand characters", "evil.exe", deep, 0, -1},
        {"a common name that others' finds have taken 1 024 times", "invoice.exe", "", QUART_MAX_INDEX, 0},
        {"a file named as a folder, with a slash at the end", "evil.exe", "", 0, -1, "/"},
        {"a file named as a folder, as its own \".\"", "evil.exe", "", 0, -1, "/."},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(root_.path("/home/docs"));
        fs::remove_all(qdir_);
        fs::create_directories(qdir_);
        for (int i = 0; i < row.before; ++i) {
            fs::create_directories(root_.path("/home/docs/old" + std::to_string(i)));
            const std::string old = make("old" + std::to_string(i) + "/" + row.name, "an older find\n");
            ASSERT_EQ(quart_file(qdir_.c_str(), old.c_str(), "EICAR-Test", nullptr), 0) << i;
        }
        fs::create_directories(root_.path("/home/docs/" + row.folders));
        const std::string path = make(row.folders + row.name, "the payload\n");
        char qname[1024] = {};
        const int taken = quart_file(qdir_.c_str(), (path + row.tail).c_str(), "EICAR-Test", qname);
        EXPECT_EQ(taken, row.taken);
        if (taken != 0) {
            EXPECT_EQ(slurp(path), "the payload\n") << "refused, and the file gone";
            EXPECT_EQ(std::distance(fs::directory_iterator(qdir_), fs::directory_iterator()), row.before)
                << "refused, yet a quarantine file left";
            continue;
        }
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(quart_resotre_file(qname), 0) << "quarantined, but no restore reads it back";
        EXPECT_EQ(slurp(path), "the payload\n");
    }
}

// A file named to the scanner relative to where it runs is not taken: its
// name would be stored as given and put back relative to wherever the
// restore runs, not where the file lay.
TEST_F(Quarantine, ARelativeNameIsLeftWhereTheFileLies)
{
    const std::string path = make("relative.txt", "the payload\n");
    struct back_to {
        fs::path was = fs::current_path();
        ~back_to() { fs::current_path(was); }
    } keep;
    fs::current_path(root_.path("/home/docs"));
    for (const char *name : {"relative.txt", "./relative.txt", "../docs/relative.txt"}) {
        SCOPED_TRACE(name);
        char qname[1024] = {};
        EXPECT_EQ(quart_file(qdir_.c_str(), name, "EICAR-Test", qname), -1);
        EXPECT_EQ(slurp(path), "the payload\n");
        EXPECT_TRUE(fs::is_empty(qdir_));
    }
}

// A user's file that the scanner finds is taken wherever it lies in
// folders the user may write but does not own: an application folder that
// root's group may write (as /Applications is), or another user's open
// folder in a sticky one (as in /tmp). Root follows no link there and
// removes the name only while it names the file copied, so nothing of
// anyone else's is reached; refusing leaves the find where it is.
TEST_F(Quarantine, AFindInASharedFolderIsTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act for a user";
    constexpr uid_t kUser = 65534, kOther = 65533;
    struct Row {
        const char *what;
        std::string top;      // root's, with its mode
        mode_t top_mode;
        std::string mid;      // below it, with its owner and mode
        uid_t mid_owner;
        mode_t mid_mode;
        std::string own;      // the user's folders below that
    };
    const std::vector<Row> rows = {
        {"an application folder that root's group may write", "/Applications", 0775, "/Evil.app", kUser, 0755,
         "/Contents/MacOS"},
        {"another user's open folder in a sticky one", "/tmp", 01777, "/project", kOther, 0777, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(qdir_);
        fs::create_directories(qdir_);
        const std::string top = root_.path(row.top), mid = top + row.mid, own = mid + row.own;
        fs::remove_all(top);
        fs::create_directories(own);
        ASSERT_EQ(chmod(top.c_str(), row.top_mode), 0);
        ASSERT_EQ(chown(mid.c_str(), row.mid_owner, row.mid_owner), 0);
        ASSERT_EQ(chmod(mid.c_str(), row.mid_mode), 0);
        for (std::string d = own; d.size() > mid.size(); d = fs::path(d).parent_path())
            ASSERT_EQ(chown(d.c_str(), kUser, kUser), 0);
        const std::string file = own + "/evil";
        root_.write(file.substr(root_.root().size()), "the find\n");
        ASSERT_EQ(chown(file.c_str(), kUser, kUser), 0);
        char qname[1024] = {};
        EXPECT_EQ(quart_file(qdir_.c_str(), file.c_str(), "EICAR-Test", qname), 0) << "the find stays";
        EXPECT_FALSE(fs::exists(file));
    }
}

// A file that holds a few bytes on disk but claims a large size (a sparse
// file any user can make in a moment) does not make root's quarantine
// copy take that size: the copy is root's, outside the user's quota, and
// kept until it is culled, so each such file would take that much of
// root's disk for nothing the user paid for.
TEST_F(Quarantine, ASparseFileTakesNoMoreRoomInQuarantineThanItHeld)
{
    constexpr off_t kClaimed = off_t{256} << 20;
    const std::string path = make("sparse.bin", "MZ the find at the start\n");
    ASSERT_EQ(truncate(path.c_str(), kClaimed), 0);
    struct stat held {};
    ASSERT_EQ(stat(path.c_str(), &held), 0);
    ASSERT_LT(held.st_blocks * 512, off_t{1} << 20) << "the file system keeps no holes";
    char qname[1024] = {};
    const int rc = quart_file(qdir_.c_str(), path.c_str(), "EICAR-Test", qname);
    if (rc != 0) {
        EXPECT_TRUE(fs::exists(path)) << "refused, and the file gone";
        return;
    }
    struct stat copy {};
    ASSERT_EQ(stat(qname, &copy), 0);
    EXPECT_LT(copy.st_blocks * 512, held.st_blocks * 512 + (off_t{1} << 20))
        << "a file of " << held.st_blocks * 512 << " bytes on disk took " << copy.st_blocks * 512
        << " in quarantine";
}

// Root's quarantine copies are kept until culled, outside any user's
// quota: a copy that would leave root's file system with less than a
// reserve free is not made, and the find stays where it is. The quarantine
// folder is a small file system of its own, seen only by a child.
TEST_F(Quarantine, ACopyLeavesRootsDiskItsReserve)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    struct Row {
        const char *what;
        size_t size;
        int taken;
    };
    const Row rows[] = {
        {"a file that leaves the reserve free", size_t{1} << 20, 0},
        {"a file that would eat into the reserve", size_t{8} << 20, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = make("big.bin", std::string(row.size, 'x'));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // 70 MB: room for the first file and the reserve, not the second.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", qdir_.c_str(), "tmpfs", 0, "size=70m,mode=0700") != 0)
                _exit(100);
            _exit(quart_file(qdir_.c_str(), path.c_str(), "EICAR-Test", nullptr) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_NE(WEXITSTATUS(status), 100) << "no file system of its own";
        EXPECT_EQ(WEXITSTATUS(status) == 0 ? 0 : -1, row.taken);
        EXPECT_EQ(fs::exists(path), row.taken != 0) << "the find's place does not match the result";
        fs::remove(path);
    }
}

// The reserve counts files as well as bytes: finds of a few bytes each,
// taken one after another (the user's own names freed each time, so no
// quota of the user's is charged), leave root's file system able to make
// files. The quarantine folder is a small file system of its own, seen
// only by a child.
TEST_F(Quarantine, SmallFindsLeaveRootsDiskFilesToMake)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small file system";
    constexpr int kFinds = 80;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Room for many times the bytes, and 64 files.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", qdir_.c_str(), "tmpfs", 0, "size=100m,nr_inodes=64,mode=0700") != 0)
            _exit(100);
        int taken = 0;
        for (; taken < kFinds; ++taken) {
            const std::string path = make("eicar" + std::to_string(taken) + ".com", "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR");
            if (quart_file(qdir_.c_str(), path.c_str(), "EICAR-Test", nullptr) != 0)
                break;
        }
        struct statvfs fs {};
        if (statvfs(qdir_.c_str(), &fs) != 0)
            _exit(101);
        std::fprintf(stderr, "%d taken; %llu bytes and %llu files free\n", taken,
                     static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize,
                     static_cast<unsigned long long>(fs.f_favail));
        _exit(fs.f_favail > 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 100) << "no file system of its own";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the quarantine took root's file system's last free file";
}

// What a program writes to the file while root copies it is not lost: a
// file that changed during the copy stays, with all that was written, and
// its unfinished copy goes.
TEST_F(Quarantine, AFileWrittenDuringTheCopyStays)
{
    const std::string path = make("growing.log", std::string(size_t{32} << 20, 'x'));
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
        while (!stop) {
            if (write(fd, "y", 1) == 1)
                ++written;
        }
    });
    while (written == 0)
        std::this_thread::yield();
    const int rc = quart_file(qdir_.c_str(), path.c_str(), "EICAR-Test", nullptr);
    stop = true;
    writer.join();
    close(fd);
    EXPECT_EQ(rc, -1);
    ASSERT_TRUE(fs::exists(path)) << "removed, with what was written during the copy";
    EXPECT_EQ(fs::file_size(path), (size_t{32} << 20) + written);
    EXPECT_TRUE(fs::is_empty(qdir_));
}

TEST_F(Quarantine, RefusedFiles)
{
    char out[1024];
    EXPECT_EQ(quart_file(qdir_.c_str(), root_.path("/home/docs/none").c_str(), nullptr, out), -1);
    EXPECT_EQ(quart_file(root_.path("/noqdir").c_str(), make("x", "data").c_str(), nullptr, out), -1);
    EXPECT_TRUE(fs::exists(root_.path("/home/docs/x")));  // not moved

    // A description the restore could not read back: nothing is taken.
    std::string path = make("victim", "payload");
    std::string longdesc(128, 'd');
    EXPECT_EQ(quart_file(qdir_.c_str(), path.c_str(), longdesc.c_str(), out), -1);
    EXPECT_EQ(slurp(path), "payload");
    EXPECT_TRUE(fs::is_empty(qdir_));
    longdesc.pop_back();
    ASSERT_EQ(quart_file(qdir_.c_str(), path.c_str(), longdesc.c_str(), out), 0);
    ASSERT_EQ(quart_resotre_file(out), 0);
    EXPECT_EQ(slurp(path), "payload");

    // Header faults, each with its code; none of them is restored.

    std::string other = make("victim2", "payload");
    ASSERT_EQ(quart_file(qdir_.c_str(), other.c_str(), "short", out), 0);
    std::string good = slurp(out);
    struct Case {
        const char* what;
        std::string bytes;
        int code;
    } cases[] = {
        {"short header", good.substr(0, 100), -3},
        {"other magic", std::string("\x10\x32\0\0", 4) + good.substr(4), -8},
        {"path cut off", good.substr(0, 192 + 5), -5},
        {"description cut off", good.substr(0, 192 + other.size() + 3), -7},
        {"description too long", good.substr(0, 48) + std::string("\0\x01\0\0", 4) + good.substr(52), -6},
    };
    for (const auto& k : cases) {
        std::string f = qdir_ + "/case";
        std::ofstream(f, std::ios::binary | std::ios::trunc) << k.bytes;
        quart_hdr_t hdr;
        char p[1024], d[256];
        EXPECT_EQ(quart_get_hdr(f.c_str(), &hdr, p, sizeof p, d, sizeof d), k.code) << k.what;
        EXPECT_EQ(quart_resotre_file(f.c_str()), k.code) << k.what;
        EXPECT_TRUE(fs::exists(f)) << k.what;
    }
    quart_hdr_t hdr;
    char small[8], d[256];
    EXPECT_EQ(quart_get_hdr(out, &hdr, small, sizeof small, d, sizeof d), -4);
    EXPECT_EQ(quart_get_hdr(qdir_.c_str(), nullptr, small, 8, d, 8), -1);
    EXPECT_EQ(quart_get_hdr((qdir_ + "/none").c_str(), &hdr, small, 8, d, 8), -2);
    EXPECT_EQ(quart_resotre_file((qdir_ + "/none").c_str()), -2);
}

TEST_F(Quarantine, RestoreThatCannotWriteKeepsTheQuarantineFile)
{
    std::string path = make("doc.txt", "keep me");
    char out[1024];
    ASSERT_EQ(quart_file(qdir_.c_str(), path.c_str(), nullptr, out), 0);
    EXPECT_LT(quart_resotre_file2(out, root_.path("/no/such/folder").c_str()), 0);
    EXPECT_TRUE(fs::exists(out));
    ASSERT_EQ(quart_resotre_file(out), 0);
    EXPECT_EQ(slurp(path), "keep me");
}

TEST(Checksum, InternetChecksum)
{
    // Words 0x0201 and 0x0403 (little-endian) and an odd 0x05.
    const unsigned char d[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(quart_checksum(d, 5), static_cast<uint16_t>(~(0x0201 + 0x0403 + 0x05)));
    const unsigned char ff[] = {0xff, 0xff, 0xff, 0xff, 0x01, 0x00};
    EXPECT_EQ(quart_checksum(ff, 6), 0xfffe);  // carries folded back in
}

// The kernel-control stand-in, started under the test's root.
class AvKern : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kern_.ready()); }
    static std::string trust_list() { return hvc::test::AvKernel::trusted(); }
    MacRoot root_;
    hvc::test::AvKernel kern_;
};

TEST_F(AvKern, TrustedListAndBypass)
{
    EXPECT_EQ(trust_list(), "");
    ASSERT_EQ(av_add_trust_proc(4242), 0);
    ASSERT_EQ(av_add_trust_proc(77), 0);
    std::string list = trust_list();
    EXPECT_NE(list.find("pid 4242, unit: "), std::string::npos) << list;
    EXPECT_NE(list.find("pid 77, unit: "), std::string::npos) << list;
    EXPECT_NE(list.find(", rm_ondisconnect: 0\n"), std::string::npos) << list;
    EXPECT_EQ(av_del_trust_proc(4242), 0);
    EXPECT_EQ(av_del_trust_proc(4242), -2);
    EXPECT_EQ(trust_list().find("4242"), std::string::npos);

    // The bypass lasts as long as its connection.
    int fd = av_bypass_scan();
    ASSERT_GE(fd, 0);
    std::string mine = "pid " + std::to_string(getpid()) + ",";
    list = trust_list();
    EXPECT_NE(list.find(mine), std::string::npos) << list;
    EXPECT_NE(list.find("rm_ondisconnect: 1"), std::string::npos) << list;
    close(fd);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = trust_list().find(mine) == std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST(AvKernAbsent, CallsFailWithoutTheControl)
{
    MacRoot root;
    testing::internal::CaptureStderr();
    EXPECT_EQ(avkern_ctl_connect(), -1);
    EXPECT_EQ(av_bypass_scan(), -1);
    EXPECT_EQ(av_add_trust_proc(1), -1);
    EXPECT_EQ(av_del_trust_proc(1), -1);
    EXPECT_EQ(av_print_trust_proc(), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ioctl"), std::string::npos) << err;
}

class AvEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        hvcc_set_full_log_file(root_.path("/aveng.log").c_str());
        hvcc_set_log_level(3);
        std::string sig = "01002003000000000042\nEICAR:58354f2150254041505b345c\nmini:deadbeef\n";
        root_.write(AV_MAIN_SIG_PATH, sig);
        root_.write(AV_EXT_SIG_PATH, "01002005000000000000\nextra:cafe\n");
        fs::create_directories(fs::path(root_.path(AV_ENGINE_PATH)).parent_path());
        fs::copy_file(hvc::test::mactools_dir() + "/libav_full.so", root_.path(AV_ENGINE_PATH));
    }
    void TearDown() override { aveng_unload_functions(); }
    std::string log_text() { return slurp(root_.path("/aveng.log")); }
    MacRoot root_;
};

TEST_F(AvEngine, SignatureVersions)
{
    EXPECT_EQ(std::string(av_get_engine_path()), root_.path(AV_ENGINE_PATH));
    EXPECT_EQ(std::string(av_get_main_sig_path()), root_.path(AV_MAIN_SIG_PATH));
    EXPECT_EQ(std::string(av_get_ext_sig_path()), root_.path(AV_EXT_SIG_PATH));

    char v[32];
    ASSERT_EQ(av_get_av_sig_version_full(av_get_main_sig_path(), v, sizeof v), 0);
    EXPECT_STREQ(v, "01002003000000000042");
    char shortv[6];
    ASSERT_EQ(av_get_av_sig_version_full(av_get_main_sig_path(), shortv, sizeof shortv), 0);
    EXPECT_STREQ(shortv, "01002");
    int major = -1, minor = -1;
    ASSERT_EQ(av_get_mainsig_version_n(av_get_main_sig_path(), &major, &minor), 0);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);

    struct Case {
        const char* content;
        int code;
    } cases[] = {{"0100200300000000004x\n", -3}, {"0123", -3}};
    for (const auto& k : cases) {
        root_.write("/sig", k.content);
        std::memset(v, 'z', sizeof v);
        EXPECT_EQ(av_get_av_sig_version_full(root_.path("/sig").c_str(), v, sizeof v), k.code) << k.content;
        EXPECT_STREQ(v, "000000000000000");
        EXPECT_EQ(av_get_mainsig_version_n(root_.path("/sig").c_str(), &major, &minor), -2);
    }
    EXPECT_EQ(av_get_av_sig_version_full(root_.path("/nosig").c_str(), v, sizeof v), -2);
    EXPECT_STREQ(v, "000000000000000");
    EXPECT_EQ(av_get_av_sig_version_full(nullptr, v, sizeof v), -1);
    EXPECT_EQ(av_get_mainsig_version_n(nullptr, &major, &minor), -1);
}

TEST_F(AvEngine, LoadForwardAndVerify)
{
    char version[64] = "untouched";
    aveng_avGetEngineVersion(version, sizeof version);  // not loaded: nothing happens
    EXPECT_STREQ(version, "untouched");
    EXPECT_EQ(aveng_verifySigFile(av_get_main_sig_path()), -1);
    EXPECT_EQ(aveng_avSigPatchSetOptions(1), -1);

    ASSERT_EQ(aveng_load_functions(av_get_engine_path()), 0);
    EXPECT_NE(libhandle, nullptr);
    EXPECT_EQ(aveng_avSigPatchSetOptions(3), 0);
    aveng_avGetEngineVersion(version, sizeof version);
    EXPECT_STREQ(version, "mactools-av 1.2.3");

    EXPECT_EQ(aveng_verifySigFile(av_get_main_sig_path()), 0);
    root_.write("/bad-sig", "01002003000000000042\nbroken line\n");
    EXPECT_EQ(aveng_verifySigFile(root_.path("/bad-sig").c_str()), -4);
    EXPECT_EQ(aveng_verifySigFile(root_.path("/none").c_str()), -2);

    // The extension file patched in; the loaded handle then finds its signature.
    ASSERT_EQ(aveng_avSigPatch(av_get_main_sig_path(), av_get_ext_sig_path()), 0);
    char v[32];
    ASSERT_EQ(av_get_av_sig_version_full(av_get_main_sig_path(), v, sizeof v), 0);
    EXPECT_STREQ(v, "01002005000000000000");
    void* handle = nullptr;
    av_scan_options_t opts{};
    opts.size = sizeof opts;
    ASSERT_EQ(aveng_avScanLoad(&handle, av_get_main_sig_path(), &opts), 0);
    auto scan = reinterpret_cast<int (*)(void*, const void*, size_t, char*, int)>(dlsym(libhandle, "avScanBuffer"));
    ASSERT_NE(scan, nullptr);
    char name[32] = {};
    EXPECT_EQ(scan(handle, "xx\xca\xfeyy", 6, name, sizeof name), 1);
    EXPECT_STREQ(name, "extra");
    EXPECT_EQ(scan(handle, "clean", 5, name, sizeof name), 0);
    EXPECT_EQ(aveng_avScanDestroy(handle, &opts), 0);

    EXPECT_EQ(aveng_unload_functions(), 0);
    EXPECT_EQ(libhandle, nullptr);
    EXPECT_EQ(aveng_avScanDestroy(nullptr, &opts), -1);
}

TEST_F(AvEngine, MissingEntryPointsAreReportedInOrder)
{
    struct Case {
        const char* variant;
        int code;
        const char* line;
    } cases[] = {
        {"avGetEngineVersion", -2, "Unable to find the right fasle_get_sigversion"},
        {"avSigPatch", -3, "Unable to find the right avSigPatch\n"},
        {"avSigPatchSetOptions", -4, "Unable to find the right avSigPatchSetOptions"},
        {"avScanLoad", -5, "Unable to find the right avScanLoad"},
        {"avScanDestroy", -6, "Unable to find the right avScanDestroy"},
    };
    for (const auto& k : cases) {
        std::string lib = hvc::test::mactools_dir() + "/libav_" + k.variant + ".so";
        EXPECT_EQ(aveng_load_functions(lib.c_str()), k.code) << k.variant;
        EXPECT_EQ(libhandle, nullptr) << k.variant;
        EXPECT_NE(log_text().find(std::string("[LIBAVENG:EROR]")), std::string::npos);
        EXPECT_NE(log_text().find(k.line), std::string::npos) << k.variant;
        EXPECT_EQ(aveng_verifySigFile(av_get_main_sig_path()), -1) << k.variant;
    }
    std::string missing = root_.path("/no/libav.dylib");
    EXPECT_EQ(aveng_load_functions(missing.c_str()), -1);
    EXPECT_NE(log_text().find("failed to load " + missing + ": "), std::string::npos);
}

}  // namespace
