// Whole files of the settings stores: a replacement keeps the old file's
// owner and mode, and where it would not be safe the file is rewritten in
// place without losing its old text to a full disk.
#include "platform/fs/whole_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr uid_t kOther = 65533;

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct stat stat_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir))
        out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs `body` in a child; its exit status, or -1 when it did not exit.
int in_child(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(30);
        _exit(body());
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WholeFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/whole-file-XXXXXX";
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        chmod(dir_.c_str(), 0755);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string dir_;
};

TEST_F(WholeFile, AReplacementIsANewFileWithTheOldOwnerAndMode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the old file another group";
    const std::string path = dir_ + "/store.plist";
    put(path, "old text, longer than the new one");
    ASSERT_EQ(chown(path.c_str(), 0, kOther), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    const struct stat before = stat_of(path);

    const whole_file::write_result r = whole_file::replace_path(path.c_str(), "new");
    EXPECT_EQ(r.error, 0);
    EXPECT_FALSE(r.in_place);
    const struct stat after = stat_of(path);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten";
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_gid, kOther);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(bytes_of(path), "new");
    EXPECT_EQ(names_in(dir_), std::vector<std::string>{"store.plist"}) << "no temporary file is left";
}

TEST_F(WholeFile, ANewFileIsMadeAsBefore)
{
    const std::string path = dir_ + "/new.plist";
    const mode_t mask = umask(022);
    const whole_file::write_result r = whole_file::replace_path(path.c_str(), "text");
    umask(mask);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(bytes_of(path), "text");
    EXPECT_EQ(stat_of(path).st_mode & 07777, 0644u);
    EXPECT_EQ(whole_file::replace_path((dir_ + "/missing/x").c_str(), "t").error, ENOENT);
}

// Where a replacement would not be safe the file is rewritten where it
// lies: the same file (or the file behind the link) gets the new text. Root
// rewrites nothing in place: it refuses, and the file keeps its old text.
TEST_F(WholeFile, WhereAReplacementIsNotSafeTheFileIsRewrittenInPlace)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for folders and files of other owners";
    struct Row {
        const char *what;
        std::function<void(const std::string &dir, const std::string &file)> make;
        bool as_other;  // the writer is another user than root (root: refused)
    };
    const std::vector<Row> rows = {
        {"others may write the folder", [](auto &d, auto &) { chmod(d.c_str(), 0777); }, false},
        {"the folder's group may write it", [](auto &d, auto &) { chmod(d.c_str(), 0775); }, false},
        {"another user owns the folder", [](auto &d, auto &) { chown(d.c_str(), kOther, kOther); }, false},
        {"the writer may write the file, not the folder",
         [](auto &, auto &f) { chown(f.c_str(), kOther, kOther); }, true},
        // The writer owns folder and file, but not the file's group.
        {"the old group cannot be kept by this writer",
         [](auto &d, auto &f) {
             chown(d.c_str(), kOther, kOther);
             chown(f.c_str(), kOther, 0);
         },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string dir = dir_ + "/case";
        fs::remove_all(dir);
        fs::create_directory(dir);
        chmod(dir.c_str(), 0755);
        const std::string file = dir + "/store.plist";
        put(file, "the old text of the store");
        row.make(dir, file);
        const struct stat before = stat_of(file);
        const int code = in_child([&] {
            if (row.as_other && (setgid(kOther) != 0 || setuid(kOther) != 0))
                return 9;
            const whole_file::write_result r = whole_file::replace_path(file.c_str(), "new text");
            if (!row.as_other)
                return r.error != EPERM ? 4 : r.why == nullptr ? 3 : 0;
            return r.error != 0 ? 1 : !r.in_place ? 2 : r.why == nullptr ? 3 : 0;
        });
        EXPECT_EQ(code, 0) << "1: failed, 2: replaced, 3: no reason given, 4: root not refused";
        const struct stat after = stat_of(file);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(bytes_of(file), row.as_other ? "new text" : "the old text of the store") << "cut to the new length";
        EXPECT_EQ(names_in(dir), std::vector<std::string>{"store.plist"});
    }
}

TEST_F(WholeFile, ALinkAtThePathIsFollowedAndStays)
{
    const std::string target = dir_ + "/target.plist";
    const std::string link = dir_ + "/store.plist";
    put(target, "old");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const whole_file::write_result r = whole_file::replace_path(link.c_str(), "new text through the link");
    EXPECT_EQ(r.error, 0);
    // Root's own link in root's folder: root replaces the file behind it
    // whole; another writer rewrites it in place.
    EXPECT_EQ(r.in_place, geteuid() != 0);
    EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
    EXPECT_EQ(bytes_of(target), "new text through the link");
}

// A user's save meets a link at the path: only the writer's own link in a
// folder nobody else can change is followed. Another user's link, dangling
// or not, in a folder others may write leads nowhere: nothing is made or
// changed where it points.
TEST_F(WholeFile, AUserFollowsOnlyItsOwnLinkInItsOwnFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    struct Row {
        const char *what;
        mode_t folder_mode;
        uid_t link_owner;
        bool dangling;
        bool followed;
    };
    const std::vector<Row> rows = {
        {"another user's dangling link in a shared folder", 01777, kOther, true, false},
        {"another user's link in a shared folder", 01777, kOther, false, false},
        {"the writer's own link in a shared folder", 01777, kWriter, false, false},
        {"another user's link in the writer's folder", 0755, kOther, false, false},
        {"the writer's own link in its folder", 0755, kWriter, false, true},
        // The writer's own link is followed only to what a file at the path
        // would have to be.
        {"the writer's own dangling link in its folder", 0755, kWriter, true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = dir_ + "/folder", victim = dir_ + "/victim";
        fs::remove_all(folder);
        fs::remove_all(victim);
        fs::create_directory(folder);
        fs::create_directory(victim);
        ASSERT_EQ(chown(folder.c_str(), row.folder_mode == 01777 ? 0 : kWriter, 0), 0);
        ASSERT_EQ(chmod(folder.c_str(), row.folder_mode), 0);
        ASSERT_EQ(chown(victim.c_str(), kWriter, kWriter), 0);
        const std::string target = victim + "/.profile", store = folder + "/store.plist";
        if (!row.dangling) {
            put(target, "the writer's own file");
            ASSERT_EQ(chown(target.c_str(), kWriter, kWriter), 0);
        }
        ASSERT_EQ(symlink(target.c_str(), store.c_str()), 0);
        ASSERT_EQ(lchown(store.c_str(), row.link_owner, row.link_owner), 0);
        const int code = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::write_result r = whole_file::replace_path(store.c_str(), "the store's text");
            return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
        });
        EXPECT_EQ(code, row.followed ? 0 : 1) << "0: written through the link, 1: refused, 2: other error";
        EXPECT_TRUE(S_ISLNK(stat_of(store).st_mode)) << "the link was replaced";
        if (row.dangling)
            EXPECT_FALSE(fs::exists(target)) << "a file was made where the link points";
        else
            EXPECT_EQ(bytes_of(target), row.followed ? "the store's text" : "the writer's own file");
    }
}

// The writer's own link, in its own folder, to another user's file planted
// where others can put names: the text does not go there either.
TEST_F(WholeFile, AUsersOwnLinkLeadsIntoNoOtherUsersPlantedFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    const std::string home = dir_ + "/home", shared = dir_ + "/shared";
    fs::create_directory(home);
    fs::create_directory(shared);
    ASSERT_EQ(chown(home.c_str(), kWriter, kWriter), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string planted = shared + "/store.plist", link = home + "/store.plist";
    put(planted, "planted");
    ASSERT_EQ(chown(planted.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
    ASSERT_EQ(symlink(planted.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kWriter, kWriter), 0);
    const int code = in_child([&] {
        if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
            return 9;
        const whole_file::write_result r = whole_file::replace_path(link.c_str(), "the writer's settings");
        return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
    });
    EXPECT_EQ(code, 1) << "0: written into the planted file, 2: another error";
    EXPECT_EQ(bytes_of(planted), "planted");
}

// The writer's own link, in its own folder, leads where another user can
// change a name on the way: a folder shared without the sticky bit, a
// folder of the writer's on such a share (which the other user can move
// away and replace), or a sticky share where the link names what the other
// user put there. Neither the save nor a read goes where the other user
// chose, and the file there keeps its text. Where nobody else can change a
// name on the way the link is followed, through a sticky folder too.
TEST_F(WholeFile, AUsersOwnLinkLeadsThroughNoNameAnotherUserCanChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    enum class on_share { nothing, writers_folder, writers_folder_swapped };
    struct Row {
        const char *what;
        mode_t share_mode;
        on_share writer;
        const char *link;  // where the writer's link points, from its folder
        bool followed;
    };
    const std::vector<Row> rows = {
        {"the other user's link at the name, on a share", 0777, on_share::nothing, "SHARE/store.plist", false},
        {"the writer's folder on a share, swapped by the other user", 0777, on_share::writers_folder_swapped,
         "SHARE/writer/store.plist", false},
        {"the other user's link at the name, on a sticky share", 01777, on_share::nothing, "SHARE/store.plist", false},
        {"the writer's folder on a share, not swapped", 0777, on_share::writers_folder, "SHARE/writer/store.plist",
         false},
        {"the writer's folder on a sticky share", 01777, on_share::writers_folder, "SHARE/writer/store.plist", true},
        {"a relative link up to the writer's own folder", 0755, on_share::nothing, "../keep/own.plist", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string home = dir_ + "/home", prefs = home + "/prefs", keep = home + "/keep", share = dir_ + "/share",
                          sub = share + "/writer", precious = keep + "/authorized_keys", own = keep + "/own.plist";
        fs::remove_all(home);
        fs::remove_all(share);
        for (const std::string &d : {home, prefs, keep})
            fs::create_directory(d);
        fs::create_directory(share);
        for (const std::string &d : {home, prefs, keep})
            ASSERT_EQ(chown(d.c_str(), kWriter, kWriter), 0);
        ASSERT_EQ(chmod(share.c_str(), row.share_mode), 0);
        put(precious, "ssh-ed25519 AAAA the writer's key\n");
        put(own, "the writer's own settings");
        for (const std::string &f : {precious, own})
            ASSERT_EQ(chown(f.c_str(), kWriter, kWriter), 0);
        if (row.writer != on_share::nothing) {
            fs::create_directory(sub);
            ASSERT_EQ(chown(sub.c_str(), kWriter, kWriter), 0);
            put(sub + "/store.plist", "the writer's own settings");
            ASSERT_EQ(chown((sub + "/store.plist").c_str(), kWriter, kWriter), 0);
        }
        std::string target = row.link;
        if (target.rfind("SHARE", 0) == 0)
            target = share + target.substr(5);
        const std::string link = prefs + "/store.plist";
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), kWriter, kWriter), 0);
        if (!row.followed && row.writer != on_share::writers_folder) {
            ASSERT_EQ(in_child([&] {
                          if (setgid(kOther) != 0 || setuid(kOther) != 0)
                              return 9;
                          if (row.writer == on_share::writers_folder_swapped &&
                              (rename(sub.c_str(), (share + "/moved").c_str()) != 0 || mkdir(sub.c_str(), 0755) != 0))
                              return 1;
                          return symlink(precious.c_str(), target.c_str()) == 0 ? 0 : 2;
                      }),
                      0);
        }
        const std::string lands = target[0] == '/' ? target : prefs + "/" + target;
        const std::string before = row.followed ? bytes_of(lands) : "";
        const int code = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::read_result read = whole_file::read_path(link.c_str());
            if (row.followed != read.text.has_value() || (!row.followed && read.error != EPERM))
                return 3;
            if (row.followed && *read.text != before)
                return 4;
            const whole_file::write_result r = whole_file::replace_path(link.c_str(), "the store's text");
            return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
        });
        EXPECT_EQ(code, row.followed ? 0 : 1)
            << "0: written through the link, 1: refused, 2: other error, 3: read (or refused) wrongly, 4: read another file";
        EXPECT_EQ(bytes_of(precious), "ssh-ed25519 AAAA the writer's key\n") << "the file the other user chose changed";
        EXPECT_TRUE(S_ISLNK(stat_of(link).st_mode));
        if (row.followed) {
            EXPECT_EQ(bytes_of(lands), "the store's text");
        } else if (row.writer == on_share::writers_folder) {
            EXPECT_EQ(bytes_of(sub + "/store.plist"), "the writer's own settings");
        }
    }
}

// The writer's path leads through its own folder on a share without the
// sticky bit, and the other user swaps that folder for a link of theirs: to
// the writer's private folder, which holds a file of the same name a level
// down, or to a folder of the other user's. The link stands in the folder
// part of the path, neither at its last name nor at the folder's own name,
// yet it is another user's link where another user can change names:
// neither the save nor the read goes where the other user chose. Nor when
// the other user puts a folder of their own at the name instead of a link.
TEST_F(WholeFile, AUsersPathLeadsThroughNoLinkAnotherUserPlacedInItsFolderPart)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    enum class swap_to { writers_keep, others_folder, others_empty_folder, others_own_folder, others_own_empty_folder };
    struct Row {
        const char *what;
        mode_t share_mode;
        swap_to to;
    };
    const std::vector<Row> rows = {
        {"swapped for a link to the writer's private folder", 0777, swap_to::writers_keep},
        {"swapped for a link to the other user's folder and file", 0777, swap_to::others_folder},
        {"swapped for a link to the other user's empty folder", 0777, swap_to::others_empty_folder},
        {"planted on a sticky share before the writer made its folder", 01777, swap_to::writers_keep},
        {"swapped for a folder of the other user's holding a file, no link at all", 0777, swap_to::others_own_folder},
        {"swapped for an empty folder of the other user's, no link at all", 0777, swap_to::others_own_empty_folder},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string share = dir_ + "/share", sub = share + "/writer", keep = dir_ + "/keep",
                          others = dir_ + "/others", path = sub + "/prefs/store.plist";
        for (const std::string &d : {share, keep, others})
            fs::remove_all(d);
        for (const std::string &d : {share, keep, keep + "/prefs", others, others + "/prefs"})
            fs::create_directory(d);
        ASSERT_EQ(chmod(share.c_str(), row.share_mode), 0);
        for (const std::string &d : {keep, keep + "/prefs"}) {
            ASSERT_EQ(chown(d.c_str(), kWriter, kWriter), 0);
            ASSERT_EQ(chmod(d.c_str(), 0700), 0);
        }
        for (const std::string &d : {others, others + "/prefs"}) {
            ASSERT_EQ(chown(d.c_str(), kOther, kOther), 0);
            ASSERT_EQ(chmod(d.c_str(), 0777), 0);
        }
        put(keep + "/prefs/store.plist", "the writer's private settings");
        ASSERT_EQ(chown((keep + "/prefs/store.plist").c_str(), kWriter, kWriter), 0);
        if (row.to == swap_to::others_folder) {
            put(others + "/prefs/store.plist", "the other user's choice");
            ASSERT_EQ(chown((others + "/prefs/store.plist").c_str(), kOther, kOther), 0);
        }
        if (row.share_mode == 0777) {
            fs::create_directory(sub);
            fs::create_directory(sub + "/prefs");
            for (const std::string &d : {sub, sub + "/prefs"})
                ASSERT_EQ(chown(d.c_str(), kWriter, kWriter), 0);
            put(path, "the writer's shared settings");
            ASSERT_EQ(chown(path.c_str(), kWriter, kWriter), 0);
        }
        const std::string to = row.to == swap_to::writers_keep ? keep : others;
        ASSERT_EQ(in_child([&] {
                      if (setgid(kOther) != 0 || setuid(kOther) != 0)
                          return 9;
                      if (row.share_mode == 0777 && rename(sub.c_str(), (share + "/moved").c_str()) != 0)
                          return 1;
                      if (row.to == swap_to::others_own_folder || row.to == swap_to::others_own_empty_folder) {
                          if (mkdir(sub.c_str(), 0777) != 0 || chmod(sub.c_str(), 0777) != 0 ||
                              mkdir((sub + "/prefs").c_str(), 0777) != 0 || chmod((sub + "/prefs").c_str(), 0777) != 0)
                              return 3;
                          if (row.to == swap_to::others_own_folder)
                              put(path, "the other user's choice");
                          return 0;
                      }
                      return symlink(to.c_str(), sub.c_str()) == 0 ? 0 : 2;
                  }),
                  0);
        const int read = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::read_result r = whole_file::read_path(path.c_str());
            if (!r.text)
                return r.error == EPERM || r.error == ELOOP || r.error == ENOENT ? 1 : 2;
            return *r.text == "the other user's choice" ? 3 : *r.text == "the writer's private settings" ? 4 : 5;
        });
        const int save = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::write_result r = whole_file::replace_path(path.c_str(), "the store's text");
            return r.error == 0 ? 0 : r.error == EPERM || r.error == ELOOP ? 1 : 2;
        });
        EXPECT_EQ(read, 1) << "1: refused or missing, 3: read the other user's file, 4: read the writer's private file";
        EXPECT_EQ(save, 1) << "0: written where the other user's link led, 1: refused, 2: other error";
        EXPECT_EQ(bytes_of(keep + "/prefs/store.plist"), "the writer's private settings");
        EXPECT_FALSE(row.to == swap_to::others_own_empty_folder && fs::exists(path))
            << "the writer's text was left in the other user's folder: " << bytes_of(path);
        EXPECT_FALSE(row.to == swap_to::others_empty_folder && fs::exists(others + "/prefs/store.plist"))
            << "the writer's text was left in the other user's folder: " << bytes_of(others + "/prefs/store.plist");
    }
}

// A descriptor that appends, or that cannot write, is refused before a byte
// is written: an offset write would land at its end and the cut to length
// keep the old text's start.
TEST_F(WholeFile, ADescriptorThatAppendsIsRefusedAndTheFileStays)
{
    const std::string path = dir_ + "/store.plist";
    const std::string old_text = "the old text, longer than the new one";
    struct Row {
        const char *what;
        int flags;
    };
    for (const Row &row : {Row{"appending", O_WRONLY | O_APPEND}, Row{"appending, read and write", O_RDWR | O_APPEND},
                           Row{"read only", O_RDONLY}}) {
        SCOPED_TRACE(row.what);
        put(path, old_text);
        const int fd = open(path.c_str(), row.flags | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_NE(whole_file::rewrite_fd(fd, "new").error, 0);
        close(fd);
        EXPECT_EQ(bytes_of(path), old_text);
    }
}

// A user's save where others can put names writes into no file of another
// user's: that user may have put it there to read what comes.
TEST_F(WholeFile, AUserWritesIntoNoOtherUsersFileWhereOthersCanPutNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    struct Row {
        const char *what;
        uid_t file_owner;
        bool written;
        uid_t folder_owner = 0;
        mode_t folder_mode = 01777;
    };
    const std::vector<Row> rows = {
        {"another user's file, writable by all", kOther, false},
        {"the writer's own file", kWriter, true},
        // The folder's owner may open it to others, or put names in it, at
        // any moment, whatever its mode now.
        {"another user's file in that user's folder", kOther, false, kOther, 0755},
        {"another user's file in that user's folder without write bits", kOther, false, kOther, 0555},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string folder = dir_ + "/shared";
        fs::remove_all(folder);
        fs::create_directory(folder);
        const std::string store = folder + "/store.plist";
        put(store, "planted");
        ASSERT_EQ(chown(store.c_str(), row.file_owner, row.file_owner), 0);
        ASSERT_EQ(chmod(store.c_str(), 0666), 0);
        ASSERT_EQ(chown(folder.c_str(), row.folder_owner, row.folder_owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), row.folder_mode), 0);
        const int code = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::write_result r = whole_file::replace_path(store.c_str(), "the writer's settings");
            return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
        });
        EXPECT_EQ(code, row.written ? 0 : 1) << "0: written, 1: refused, 2: other error";
        EXPECT_EQ(bytes_of(store), row.written ? "the writer's settings" : "planted");
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"store.plist"});
    }
}

// The writer's own link, in its own folder, as the name of the folder that
// holds the store (a preferences folder moved elsewhere and linked back):
// the read goes through it, and so must the save, however the path is
// spelt.
TEST_F(WholeFile, AUsersOwnLinkAsTheStoresFolderTakesTheSaveAsItGivesTheRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    for (const char *spelt : {"prefs/store.plist", "prefs/./store.plist"}) {
        SCOPED_TRACE(spelt);
        const std::string home = dir_ + "/home", real = home + "/real";
        fs::remove_all(home);
        fs::create_directory(home);
        fs::create_directory(real);
        put(real + "/store.plist", "the writer's settings");
        ASSERT_EQ(symlink("real", (home + "/prefs").c_str()), 0);
        for (const std::string &p : {home, real, real + "/store.plist", home + "/prefs"})
            ASSERT_EQ(lchown(p.c_str(), kWriter, kWriter), 0);
        const std::string path = home + "/" + spelt;
        const int code = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::read_result read = whole_file::read_path(path.c_str());
            if (!read.text || *read.text != "the writer's settings")
                return 3;
            const whole_file::write_result r = whole_file::replace_path(path.c_str(), "the store's text");
            return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
        });
        EXPECT_EQ(code, 0) << "1: refused, 2: other error, 3: not read";
        EXPECT_EQ(bytes_of(real + "/store.plist"), "the store's text");
    }
}

// Where others can put names, the name the writer saves to may be a second
// name of one of the writer's own files elsewhere, put there by another
// user (a Mac lets any user link any file it can reach; here root puts the
// link for them). The file is the writer's, so the owner check passes, and
// the in-place rewrite would land in that other file.
TEST_F(WholeFile, AUserWritesIntoNoSecondNameOfItsOwnFileWhereOthersCanPutNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kWriter = 65534;
    for (const mode_t share_mode : {mode_t{01777}, mode_t{0777}}) {
        SCOPED_TRACE(share_mode == 01777 ? "a sticky share" : "a share without the sticky bit");
        const std::string home = dir_ + "/home", share = dir_ + "/share";
        fs::remove_all(home);
        fs::remove_all(share);
        fs::create_directory(home);
        fs::create_directory(share);
        ASSERT_EQ(chown(home.c_str(), kWriter, kWriter), 0);
        ASSERT_EQ(chmod(share.c_str(), share_mode), 0);
        const std::string rc = home + "/.profile", store = share + "/store.plist";
        put(rc, "export PATH=/usr/bin\n");
        ASSERT_EQ(chown(rc.c_str(), kWriter, kWriter), 0);
        ASSERT_EQ(link(rc.c_str(), store.c_str()), 0);
        const int code = in_child([&] {
            if (setgid(kWriter) != 0 || setuid(kWriter) != 0)
                return 9;
            const whole_file::write_result r = whole_file::replace_path(store.c_str(), "the store's text");
            return r.error == 0 ? 0 : r.error == EPERM ? 1 : 2;
        });
        EXPECT_EQ(code, 1) << "0: written, 1: refused, 2: other error";
        EXPECT_EQ(bytes_of(rc), "export PATH=/usr/bin\n") << "the writer's other file was rewritten";
    }
}

// Root's path leads through a folder a user may change: the user swaps the
// names of two of root's own folders there, so that the path names the
// other one. Every folder root's file lies under is root's and closed, yet
// which of root's files is read and overwritten is the user's choice.
TEST_F(WholeFile, RootTakesNoFileThroughAFolderAUserCanRename)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kUser = 65534;
    const std::string user = dir_ + "/user", meant = user + "/vpn", other = user + "/firewall";
    fs::create_directory(user);
    ASSERT_EQ(chown(user.c_str(), kUser, kUser), 0);
    for (const std::string &d : {meant, other})
        fs::create_directory(d);
    put(meant + "/store.plist", "root's vpn settings");
    put(other + "/store.plist", "root's firewall settings");
    ASSERT_EQ(in_child([&] {
                  if (setgid(kUser) != 0 || setuid(kUser) != 0)
                      return 9;
                  return rename(meant.c_str(), (user + "/away").c_str()) == 0 && rename(other.c_str(), meant.c_str()) == 0
                             ? 0
                             : 1;
              }),
              0);
    const whole_file::read_result read = whole_file::read_path((meant + "/store.plist").c_str());
    EXPECT_FALSE(read.text.has_value()) << "read: " << read.text.value_or("");
    const whole_file::write_result saved = whole_file::replace_path((meant + "/store.plist").c_str(), "root's new vpn settings");
    EXPECT_EQ(saved.error, EPERM);
    EXPECT_EQ(bytes_of(meant + "/store.plist"), "root's firewall settings") << "the other file of root's was overwritten";
}

// Another user's folder that others may search but not list: a file in it
// that the reader may read is read, as any program of the user's reads it;
// one the reader may not read stays unread.
TEST_F(WholeFile, AUserReadsWhatItMayReadInAFolderOthersMaySearchOnly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kReader = 65534;
    const std::string folder = dir_ + "/others";
    fs::create_directory(folder);
    struct Row {
        const char *what;
        mode_t mode;
        int error;  // 0: read
    };
    const std::vector<Row> rows = {
        {"a file others may read", 0644, 0},
        {"a file only its owner may read", 0600, EACCES},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = folder + "/pub.plist";
        put(file, "the other user's public settings");
        ASSERT_EQ(chown(file.c_str(), kOther, kOther), 0);
        ASSERT_EQ(chmod(file.c_str(), row.mode), 0);
        ASSERT_EQ(chown(folder.c_str(), kOther, kOther), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0711), 0);
        const int got = in_child([&] {
            if (setgid(kReader) != 0 || setuid(kReader) != 0)
                return 99;
            const whole_file::read_result r = whole_file::read_path(file.c_str());
            if (r.text)
                return *r.text == "the other user's public settings" ? 0 : 98;
            return r.error;
        });
        EXPECT_EQ(got, row.error) << std::strerror(got);
    }
}

// Rewritten in place on a full disk, the file keeps its old text byte for
// byte: the room for the new one is taken before anything is written.
TEST_F(WholeFile, InPlaceOnAFullDiskTheOldTextStays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a small file system of its own";
    const std::string small = dir_ + "/small";
    fs::create_directory(small);
    enum { ok = 0, no_namespace = 77 };
    const int code = in_child([&]() -> int {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0)
            return no_namespace;
        const std::string file = small + "/store.plist";
        const std::string old_text(5000, 'o');
        put(file, old_text);
        const int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        static char block[4096];
        while (write(fd, block, sizeof block) > 0) {
        }
        close(fd);
        // Root writes nothing in place; a user whose file lies in a folder
        // others may write does.
        if (chown(file.c_str(), kOther, kOther) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
            return 3;
        const whole_file::write_result r = whole_file::replace_path(file.c_str(), std::string(20000, 'n'));
        if (r.error != ENOSPC || !r.in_place)
            return 1;
        return bytes_of(file) == old_text ? ok : 2;
    });
    if (code == no_namespace)
        GTEST_SKIP() << "no mount namespace with a tmpfs here";
    EXPECT_EQ(code, ok) << "1: not refused for want of room in place, 2: the old text changed, 3: no user";
}

TEST_F(WholeFile, ADescriptorIsRewrittenFromItsFirstByte)
{
    const std::string path = dir_ + "/fd.plist";
    put(path, "a longer old text");
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    lseek(fd, 5, SEEK_SET);
    EXPECT_EQ(whole_file::rewrite_fd(fd, "short").error, 0);
    const whole_file::read_result back = whole_file::read_fd(fd);
    close(fd);
    EXPECT_EQ(back.text.value_or("<none>"), "short");
    EXPECT_EQ(bytes_of(path), "short");
}

TEST_F(WholeFile, OnlyRegularFilesWithinTheLimitAreRead)
{
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(whole_file::read_path(fifo.c_str()).error, EINVAL) << "refused at once, not waited on";
    EXPECT_EQ(whole_file::read_path(dir_.c_str()).error, EISDIR);
    EXPECT_EQ(whole_file::read_path((dir_ + "/none").c_str()).error, ENOENT);
    const std::string big = dir_ + "/big";
    put(big, std::string(100, 'x'));
    EXPECT_EQ(whole_file::read_path(big.c_str(), 99).error, EFBIG);
    EXPECT_EQ(whole_file::read_path(big.c_str(), 100).text.value_or(""), std::string(100, 'x'));
    EXPECT_EQ(whole_file::replace_path(fifo.c_str(), "x").error, EINVAL) << "nothing is written into a FIFO";
    EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
}

}  // namespace

namespace {

// Saves killed midway leave their temporaries; the next save removes those
// older than a minute whose lock it gets, and nothing else: a live
// writer's (locked), a young one, one with a second name, another file's.
TEST_F(WholeFile, ASaveRemovesWhatKilledSavesLeftAndNothingElse)
{
    const std::string path = dir_ + "/store.plist";
    put(path, "old");
    auto make = [&](const std::string &name, bool old_enough) {
        const std::string p = dir_ + "/" + name;
        put(p, "left by a killed save");
        if (old_enough) {
            const struct timespec times[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
            utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
        }
        return p;
    };
    make(".store.plist.killed01", true);
    make(".store.plist.killed02", true);
    const std::string live = make(".store.plist.livewrit", true);
    const int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    make(".store.plist.young001", false);
    const std::string linked = make(".store.plist.twonames", true);
    ASSERT_EQ(link(linked.c_str(), (dir_ + "/second-name").c_str()), 0);
    make(".other.plist.killed01", true);

    ASSERT_EQ(whole_file::replace_path(path.c_str(), "new").error, 0);
    close(held);
    EXPECT_EQ(bytes_of(path), "new");
    EXPECT_EQ(names_in(dir_), (std::vector<std::string>{".other.plist.killed01", ".store.plist.livewrit",
                                                        ".store.plist.twonames", ".store.plist.young001",
                                                        "second-name", "store.plist"}));
}

}  // namespace
