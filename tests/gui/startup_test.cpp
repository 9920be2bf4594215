// The installation checks and the single-instance lock.
#include "install_check.h"
#include "instance_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>
#include <filesystem>
#include <fstream>
#include <string>

using namespace hvc::gui;
namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer must be
        // writable; if it fails, path_ stays empty.
        std::string t = (fs::temp_directory_path() / "hvc-gui-XXXXXX").string();
        if (mkdtemp(t.data()))
            path_ = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; anything that cannot be
        // removed is left behind without a report.
        fs::remove_all(path_, ec);
    }
    // Joins with a plain '/', so file("") gives the directory itself with a trailing slash, which
    // OtherUsersCannotTakeIt uses to chown the temporary directory.
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_script(const std::string &path, const std::string &body, mode_t mode = 0755)
{
    // The temporary ofstream is flushed and closed at the end of this statement, so chmod applies
    // to a complete file.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
}

TEST(InstallCheck, FirstExistingPathFollowsLinks)
{
    TempDir d;
    write_script(d.file("ip"), "true");
    fs::create_symlink(d.file("ip"), d.file("link"));
    fs::create_symlink(d.file("nothing"), d.file("dangling"));
    EXPECT_EQ(FirstExistingPath({d.file("none").c_str(), d.file("dangling").c_str()}), nullptr);
    const std::string link = d.file("link");
    // Of the three candidates the link comes first among those that exist, so it is expected over
    // the later "ip"; the dangling link in the first call counts as missing.
    EXPECT_STREQ(FirstExistingPath({d.file("none").c_str(), link.c_str(), d.file("ip").c_str()}), link.c_str());
}

TEST(InstallCheck, SetUserIdBitWhoeverOwnsTheFile)
{
    TempDir d;
    write_script(d.file("subproc"), "true", 0755);
    // Results: 1 without the set-user-ID bit, 0 with it, -1 when the file cannot be found.
    EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 1);
    chmod(d.file("subproc").c_str(), 04755);
    EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 0);
    // Only root may give the file to another owner, here uid and gid 65534.
    if (geteuid() == 0) {
        // Owned by somebody else the bit still counts.
        ASSERT_EQ(chown(d.file("subproc").c_str(), 65534, 65534), 0);
        // On Linux, chown clears the set-user-ID bit of a regular file even when root calls it, so
        // the bit is set again.
        chmod(d.file("subproc").c_str(), 04755);
        EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 0);
    }
    EXPECT_EQ(CheckHelperSetuid(d.file("missing").c_str()), -1);
}

TEST(InstallCheck, FirstRunProgramGetsItsArgumentAndIsWaitedFor)
{
    TempDir d;
    const std::string out = d.file("out");
    // The script writes only after 0.2 s, so the file holds the line only if the call waited for
    // the child; the exit status 3 must not become the result, which stays 0; "$0 $#:$1" checks
    // that argv[0] is the path and the single argument is "1".
    write_script(d.file("setuplaunch"), "sleep 0.2; echo \"$0 $#:$1\" > " + out + "; exit 3");
    ASSERT_EQ(RunFirstRunProgram(d.file("setuplaunch").c_str()), 0);
    std::ifstream in(out);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, d.file("setuplaunch") + " 1:1");
}

TEST(InstallCheck, AProgramThatCannotRunIsNoFailureToStart)
{
    TempDir d;
    std::ofstream(d.file("setuplaunch")) << "not a program";
    chmod(d.file("setuplaunch").c_str(), 0644);
    // A text file without execute bits and a missing path both still give 0.
    EXPECT_EQ(RunFirstRunProgram(d.file("setuplaunch").c_str()), 0);
    EXPECT_EQ(RunFirstRunProgram(d.file("missing").c_str()), 0);
}

// The lock is process-wide: each case runs in a child of its own.
int in_child(const std::function<int()> &body)
{
    // The child leaves with _exit so gtest and atexit handlers do not run twice; its result is cut
    // to 0..255, so -1 arrives as 255, and a child ended by a signal reads as 100.
    pid_t pid = fork();
    if (pid == 0)
        _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstQuits)
{
    TempDir d;
    const std::string path = d.file("lock");
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    // A plain fork rather than in_child, since this holder must keep the lock while the parent
    // starts another child; it reports 'y' on ready and waits on go before it releases.
    pid_t first = fork();
    if (first == 0) {
        char buf[256];
        int rc = AcquireInstanceLock(path.c_str(), buf, sizeof buf);
        char c = rc == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);
        ReleaseInstanceLock();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // Runs while the first holder still waits on go, so the attempt must fail with -1 and exactly
    // this message.
    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  if (AcquireInstanceLock(path.c_str(), buf, sizeof buf) != -1)
                      return 1;
                  return std::string(buf) == "Another Halvicorder SSLVPN instance is running" ? 0 : 2;
              }),
              0);

    (void)!write(go[1], "x", 1);
    int status = 0;
    waitpid(first, &status, 0);
    // After the last holder releases, the lock file is expected to be removed.
    EXPECT_FALSE(fs::exists(path)) << "released last: the file goes with the lock";

    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  return AcquireInstanceLock(path.c_str(), buf, sizeof buf);
              }),
              0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST(InstanceLock, ALinkAtThePathIsReplacedNotFollowed)
{
    TempDir d;
    const std::string path = d.file("lock");
    const std::string target = d.file("victim");
    fs::create_symlink(target, path);
    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  return AcquireInstanceLock(path.c_str(), buf, sizeof buf);
              }),
              0);
    EXPECT_FALSE(fs::exists(target)) << "the link's target must not be created";
    // symlink_status does not follow the link, so this checks that the link itself was replaced by
    // a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

TEST(InstanceLock, ARegularFileIsReusedAndOnlyTheUserMayOpenIt)
{
    TempDir d;
    const std::string path = d.file("lock");
    EXPECT_EQ(in_child([&] {
                  // With the umask at zero, a 0600 mode can come only from the lock code.
                  umask(0);
                  char buf[256];
                  if (AcquireInstanceLock(path.c_str(), buf, sizeof buf) != 0)
                      return 1;
                  struct stat st {};
                  stat(path.c_str(), &st);
                  return (st.st_mode & 0777) == 0600 ? 0 : 2;
              }),
              0);
    // Left behind by a process that did not quit cleanly: taken over.
    ASSERT_TRUE(fs::exists(path));
    // The child before ended through _exit without ReleaseInstanceLock, so the file stays, and
    // this second acquisition must reuse it.
    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  return AcquireInstanceLock(path.c_str(), buf, sizeof buf);
              }),
              0);
}

TEST(InstanceLock, ADirectoryThatCannotGoIsReported)
{
    TempDir d;
    const std::string path = d.file("lock");
    // A directory that is not empty cannot be removed, which forces the refusal reported below.
    fs::create_directories(path + "/inside");
    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  if (AcquireInstanceLock(path.c_str(), buf, sizeof buf) != -1)
                      return 1;
                  const std::string want = "Can not create lock file, please remove '" + path +
                                           "' if no other Halvicorder SSLVPN instance is running";
                  return std::string(buf) == want ? 0 : 2;
              }),
              0);
}

TEST(InstanceLock, AnUncreatableFileNamesTheReason)
{
    TempDir d;
    const std::string path = d.file("no-such-dir/lock");
    EXPECT_EQ(in_child([&] {
                  char buf[256];
                  if (AcquireInstanceLock(path.c_str(), buf, sizeof buf) != -1)
                      return 1;
                  // The text after "error:" is the strerror text of ENOENT, since the parent
                  // folder does not exist.
                  return std::string(buf) == "Create lock file " + path + " error:No such file or directory" ? 0 : 2;
              }),
              0);
}

// The lock is beside the profile store, whatever the environment says: a
// session with a runtime folder and one without (su, ssh, cron) of the same
// user meet the same lock, and the second is refused.
TEST(InstanceLock, OneLockPerUserWhateverTheEnvironment)
{
    TempDir d;
    const std::string store = d.file("home");
    const std::string run = d.file("run");
    fs::create_directories(store);
    chmod(store.c_str(), 0700);
    fs::create_directory(run);
    chmod(run.c_str(), 0700);
    // getenv's pointer may be invalidated by setenv or unsetenv, so the value is copied into kept
    // before the loop changes the variable.
    const char *saved = getenv("XDG_RUNTIME_DIR");
    const std::string kept = saved ? saved : "";
    struct Case {
        const char *name;
        const char *xdg; // nullptr: not set
    };
    const std::vector<Case> cases = {
        {"not set", nullptr}, {"the user's own 0700 folder", "run"}, {"relative", "relative/run"}, {"empty", ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.xdg)
            setenv("XDG_RUNTIME_DIR", std::string(c.xdg) == "run" ? run.c_str() : c.xdg, 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        // Each case expects the same path, built only from store.
        EXPECT_EQ(InstanceLockPath(store), store + "/.halvicordersslvpn.lock");
    }

    // The first client runs with the runtime folder, the second without.
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    char msg[256];
    // Taken in this process rather than a child, so the second attempt below, made with the
    // variable unset, must meet the same lock and be refused.
    ASSERT_EQ(AcquireInstanceLock(InstanceLockPath(store).c_str(), msg, sizeof msg), 0) << msg;
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(AcquireInstanceLock(InstanceLockPath(store).c_str(), msg, sizeof msg), -1);
    EXPECT_STREQ(msg, "Another Halvicorder SSLVPN instance is running");
    EXPECT_TRUE(fs::is_empty(run)) << "nothing is put in the runtime folder";
    ReleaseInstanceLock();

    // The variable is put back as it was, or unset if it had no value.
    if (saved)
        setenv("XDG_RUNTIME_DIR", kept.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// Nobody else can keep this user's lock: not in a folder others can write
// (refused, nothing made there), not by a file of theirs at the path, not
// by holding a lock on a file they could open.
TEST(InstanceLock, OtherUsersCannotTakeIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the user and another user are played by two accounts";
    // The client runs as 65534, and the "other user" is root itself, uid 0.
    const uid_t user = 65534, other = 0;
    TempDir d;
    const std::string home = d.file("home");
    fs::create_directories(home);
    // The temporary directory is made root's with mode 0755, so only home, given to the user, is a
    // folder the user may change.
    ASSERT_EQ(chown(d.file("").c_str(), 0, 0), 0);
    chmod(d.file("").c_str(), 0755);
    ASSERT_EQ(chown(home.c_str(), user, user), 0);
    chmod(home.c_str(), 0755);
    const std::string path = home + "/.halvicordersslvpn.lock";
    // The user's client, as the user.
    auto acquire_as_user = [&](const std::string &lock, std::string *message) {
        int out[2];
        if (pipe(out) != 0)
            return -2;
        const int rc = in_child([&] {
            close(out[0]);
            // setgid must come before setuid: once the uid is no longer root, the group can no
            // longer be changed.
            if (setgid(user) != 0 || setuid(user) != 0)
                return 9;
            char buf[256] = "";
            const int got = AcquireInstanceLock(lock.c_str(), buf, sizeof buf);
            (void)!write(out[1], buf, strlen(buf));
            return got == 0 ? 0 : 1;
        });
        // The parent closes its write end before reading, so read sees end of input if the child
        // wrote nothing.
        close(out[1]);
        char text[256] = "";
        const ssize_t n = read(out[0], text, sizeof text - 1);
        close(out[0]);
        if (message)
            *message = n > 0 ? std::string(text, static_cast<size_t>(n)) : "";
        return rc;
    };
    std::string message;

    // A file at the path that is not only the user's is not kept: another
    // user's (as left by another user's client), or one of the user's that
    // others could open, each also with another user's lock held on it. A
    // new file of the user's alone takes its place and the client starts.
    struct Case {
        const char *name;
        uid_t owner;
        mode_t mode;
        bool held;
    };
    for (const Case &c : {Case{"another user's file", other, 0644, false},
                          Case{"another user's file, locked", other, 0666, true},
                          Case{"the user's file others could open, locked", user, 0666, true}}) {
        SCOPED_TRACE(c.name);
        std::ofstream(path) << "";
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        chmod(path.c_str(), c.mode);
        // Opened by root before the client runs; in the held cases an exclusive flock sits on this
        // file, so a client that reused it instead of replacing it would be refused.
        const int held = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        if (c.held) {
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        EXPECT_EQ(acquire_as_user(path, &message), 0) << message;
        close(held);
        struct stat st {};
        // lstat checks the path itself: the file there must now be the user's with mode 0600, not
        // the planted one.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        fs::remove(path);
    }

    // A folder others can write (a shared one such as /tmp, sticky or not,
    // or one of the user's group): refused, and nothing is made there.
    for (const mode_t mode : {01777, 0777, 0775}) {
        SCOPED_TRACE(mode);
        const std::string shared = d.file("shared");
        fs::create_directories(shared);
        chmod(shared.c_str(), mode);
        ASSERT_EQ(chown(shared.c_str(), user, user), 0);
        const std::string lock = shared + "/halvicordersslvpn.lock";
        // Exit code 1 is the refusal path of acquire_as_user.
        EXPECT_EQ(acquire_as_user(lock, &message), 1);
        EXPECT_EQ(message, "Can not create lock file " + lock + ": other users can change its folder");
        EXPECT_FALSE(fs::exists(lock));
        fs::remove_all(shared);
    }
}

} // namespace
