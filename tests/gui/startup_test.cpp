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
        std::string t = (fs::temp_directory_path() / "hvc-gui-XXXXXX").string();
        if (mkdtemp(t.data()))
            path_ = t;
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_script(const std::string &path, const std::string &body, mode_t mode = 0755)
{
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
    EXPECT_STREQ(FirstExistingPath({d.file("none").c_str(), link.c_str(), d.file("ip").c_str()}), link.c_str());
}

TEST(InstallCheck, SetUserIdBitWhoeverOwnsTheFile)
{
    TempDir d;
    write_script(d.file("subproc"), "true", 0755);
    EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 1);
    chmod(d.file("subproc").c_str(), 04755);
    EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 0);
    if (geteuid() == 0) {
        // Owned by somebody else the bit still counts.
        ASSERT_EQ(chown(d.file("subproc").c_str(), 65534, 65534), 0);
        chmod(d.file("subproc").c_str(), 04755);
        EXPECT_EQ(CheckHelperSetuid(d.file("subproc").c_str()), 0);
    }
    EXPECT_EQ(CheckHelperSetuid(d.file("missing").c_str()), -1);
}

TEST(InstallCheck, FirstRunProgramGetsItsArgumentAndIsWaitedFor)
{
    TempDir d;
    const std::string out = d.file("out");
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
    EXPECT_EQ(RunFirstRunProgram(d.file("setuplaunch").c_str()), 0);
    EXPECT_EQ(RunFirstRunProgram(d.file("missing").c_str()), 0);
}

// The lock is process-wide: each case runs in a child of its own.
int in_child(const std::function<int()> &body)
{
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
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

TEST(InstanceLock, ARegularFileIsReusedAndTheUmaskApplies)
{
    TempDir d;
    const std::string path = d.file("lock");
    EXPECT_EQ(in_child([&] {
                  umask(022);
                  char buf[256];
                  if (AcquireInstanceLock(path.c_str(), buf, sizeof buf) != 0)
                      return 1;
                  struct stat st {};
                  stat(path.c_str(), &st);
                  return (st.st_mode & 0777) == 0644 ? 0 : 2;
              }),
              0);
    // Left behind by a process that did not quit cleanly: taken over.
    ASSERT_TRUE(fs::exists(path));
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
                  return std::string(buf) == "Create lock file " + path + " error:No such file or directory" ? 0 : 2;
              }),
              0);
}

} // namespace
