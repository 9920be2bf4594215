// Process, kext-tool and lock routines, against real processes and the
// kext tool stand-ins.
#include "common/dbuf/locks.h"
#include "common/dbuf/psutils.h"
#include "mactools.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using hvc::test::MacRoot;
namespace fs = std::filesystem;

// A child process started from a copy of a system program under a name of
// our choosing, killed and reaped on destruction.
class NamedChild {
public:
    // Copies program to /tmp/<name> under the root, makes it owner-executable, then forks and runs
    // it with the copy's path as argv[0]. If execv fails, the child exits 127. The parent then
    // polls ps_get_pid every 10 ms for up to 200 tries, about two seconds, and carries on even if
    // the name never shows.
    NamedChild(const MacRoot& root, const std::string& name, const char* program, std::vector<std::string> args)
    {
        path_ = root.path("/tmp/" + name);
        fs::create_directories(fs::path(path_).parent_path());
        fs::copy_file(program, path_, fs::copy_options::overwrite_existing);
        fs::permissions(path_, fs::perms::owner_all);
        // argv points into path_ and into the by-value args; both stay alive until after execv,
        // which happens inside this constructor.
        std::vector<char*> argv{path_.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            execv(path_.c_str(), argv.data());
            _exit(127);
        }
        // Wait until the exec has happened, so /proc shows the new path.
        for (int i = 0; i < 200 && ps_get_pid(name.c_str()) != pid_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL and then reaping means a test that stops early leaves no process behind; nothing is
    // done once reap has already run.
    ~NamedChild()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap();
        }
    }
    // Returns the raw wait status, or 0 if the child was already reaped; setting pid_ to -1 makes
    // a second reap and the destructor do nothing.
    int reap()
    {
        int status = 0;
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    pid_t pid() const { return pid_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

std::string text_of(const dbuf_t* b)
{
    // Uses the buffer's length rather than a terminator, so embedded NULs are kept and no trailing
    // NUL is needed.
    return std::string(reinterpret_cast<const char*>(dbuf_data(b)), dbuf_len(b));
}

TEST(Process, FindsByPathSuffixAndReportsPath)
{
    MacRoot root;
    // The test's own pid is part of the name, so no other process ends with the same text.
    std::string unique = "hvcx" + std::to_string(getpid()) + "fmon";
    NamedChild child(root, unique, "/bin/sleep", {"30"});
    ASSERT_GT(child.pid(), 0);

    // The name matches the end of the path, with no "/" needed before it.
    std::string tail = std::to_string(getpid()) + "fmon";
    EXPECT_EQ(ps_get_pid(unique.c_str()), child.pid());
    EXPECT_EQ(ps_get_pid(tail.c_str()), child.pid());
    // One extra character breaks the match, and a name that is not found gives 0.
    EXPECT_EQ(ps_get_pid((unique + "x").c_str()), 0);
    EXPECT_EQ(ps_get_pid(nullptr), 0);

    char buf[1024];
    ASSERT_EQ(ps_get_path(child.pid(), buf, sizeof buf), 0);
    EXPECT_EQ(fs::canonical(buf), fs::canonical(child.path()));
    // With 8 bytes the path is cut to 7 characters plus a NUL and the call still returns 0; a null
    // buffer or a zero size gives -1, and a pid with no process gives -2.
    char small[8];
    ASSERT_EQ(ps_get_path(child.pid(), small, sizeof small), 0);
    EXPECT_EQ(std::strlen(small), 7u);
    EXPECT_EQ(ps_get_path(child.pid(), nullptr, 10), -1);
    EXPECT_EQ(ps_get_path(child.pid(), buf, 0), -1);
    EXPECT_EQ(ps_get_path(0x7ffffff0, buf, sizeof buf), -2);
}

TEST(Process, SafeKillTermThenKill)
{
    MacRoot root;
    // One process that ends on SIGTERM, one that ignores it.
    std::string polite = "hvcpolite" + std::to_string(getpid());
    NamedChild a(root, polite, "/bin/sleep", {"30"});
    // ps_safe_kill sends SIGTERM first, and sleep dies of it, so the status names SIGTERM.
    EXPECT_EQ(ps_safe_kill(polite.c_str()), 0);
    int status = a.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

    std::string stubborn = "hvcstubborn" + std::to_string(getpid());
    // The shell must have set its trap before the signal comes.
    const std::string ready = root.path("/tmp/stubborn.ready");
    // The script ignores TERM, creates the file named by $0, which is the ready path passed after
    // the script, and then loops for ever.
    NamedChild b(root, stubborn, "/bin/sh", {"-c", "trap '' TERM; : > \"$0\"; while :; do sleep 0.05; done", ready});
    for (int i = 0; i < 500 && !fs::exists(ready); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(ready));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ps_safe_kill(stubborn.c_str()), 0);
    // At least 900 ms must pass before a process that survives SIGTERM is killed with SIGKILL.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    status = b.reap();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A name with no matching process still counts as success.
    EXPECT_EQ(ps_safe_kill(("hvcnobody" + std::to_string(getpid())).c_str()), 0);
}

TEST(Process, PidFiles)
{
    MacRoot root;
    std::string path = root.path("/var/run/test.pid");
    ASSERT_EQ(ps_write_pid_to_file(path.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // The pid is written in decimal followed by one NUL byte, with mode 0644.
    EXPECT_EQ(content, std::to_string(getpid()) + std::string(1, '\0'));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(ps_get_pid_from_file(path.c_str()), getpid());
    EXPECT_EQ(ps_write_pid_to_file(root.path("/no/such/dir/x.pid").c_str()), -1);

    struct Case {
        const char* content;
        int want;
    } cases[] = {{"  \t4321xyz", 4321}, {"abc", 0}, {"", 0}};
    for (const auto& k : cases) {
        root.write("/var/run/case.pid", k.content);
        EXPECT_EQ(ps_get_pid_from_file(root.path("/var/run/case.pid").c_str()), k.want) << k.content;
    }
    EXPECT_EQ(ps_get_pid_from_file(root.path("/var/run/missing.pid").c_str()), 0);
    EXPECT_EQ(ps_get_pid_from_file(nullptr), -1);
}

TEST(Process, RuntoolCollectsBothStreams)
{
    dbuf_t* out = dbuf_create();
    dbuf_t* err = dbuf_create();
    // More than a pipe holds on both streams: the reader must serve both.
    char sh[] = "/bin/sh", c[] = "-c",
         script[] = "i=0; while [ $i -lt 3000 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done; cat";
    char* argv[] = {sh, c, script, nullptr};
    ASSERT_EQ(ps_runtool(argv, out, err), 0);
    std::string o = text_of(out), e = text_of(err);
    // rfind with position 0 checks that the output starts with "out0".
    EXPECT_EQ(o.rfind("out0\n", 0), 0u);
    EXPECT_NE(o.find("out2999\n"), std::string::npos);
    EXPECT_EQ(e.find("out"), std::string::npos);
    EXPECT_NE(e.find("err2999\n"), std::string::npos);
    dbuf_destroy(out);
    dbuf_destroy(err);

    char* quiet[] = {sh, c, script, nullptr};
    EXPECT_EQ(ps_runtool(quiet, nullptr, nullptr), 0);  // either buffer may be missing
    char missing[] = "/no/such/program";
    char* nothere[] = {missing, nullptr};
    // A program that cannot be run gives -8, and a null argv gives -1.
    EXPECT_EQ(ps_runtool(nothere, nullptr, nullptr), -8);
    EXPECT_EQ(ps_runtool(nullptr, nullptr, nullptr), -1);
}

TEST(Process, Popen3GivesStreamsAndRawStatus)
{
    ps_pipes_t p{-1, -1, -1};
    char sh[] = "/bin/sh", c[] = "-c", script[] = "read x; echo got:$x; echo oops >&2; exit 3";
    char* argv[] = {sh, c, script, nullptr};
    // popen3 returns the child's pid and fills in the write end of its input and the read ends of
    // its output and error; pclose3 returns the raw wait status.
    pid_t pid = popen3(&p, "/bin/sh", argv);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(write(p.in, "hi\n", 3), 3);
    char buf[64] = {};
    ASSERT_GT(read(p.out, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "got:hi\n");
    std::memset(buf, 0, sizeof buf);
    ASSERT_GT(read(p.err, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "oops\n");
    int status = pclose3(pid, &p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    char* bad[] = {sh, nullptr};
    // A failed exec still yields a pid; the failure only shows later as exit status 1 from
    // pclose3.
    pid = popen3(&p, "/no/such/prog", bad);
    ASSERT_GT(pid, 0);
    status = pclose3(pid, &p);
    EXPECT_EQ(WEXITSTATUS(status), 1);  // the failed exec
}

TEST(Process, CloseallLeavesOnlyDevNull)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        // After closeall, descriptor 0 must be /dev/null, descriptors 1 and 2 must refer to the
        // same device, and the inherited pipe write end must be closed, so that F_GETFD fails.
        closeall();
        // The pipe's write end is closed: nothing reaches the parent, which
        // sees end of file once this child exits.
        char link[256] = {};
        int ok = readlink("/proc/self/fd/0", link, sizeof link - 1) > 0 && std::strcmp(link, "/dev/null") == 0;
        struct stat a {}, b {};
        ok = ok && fstat(1, &a) == 0 && fstat(2, &b) == 0 && a.st_rdev == b.st_rdev;
        ok = ok && fcntl(fds[1], F_GETFD) == -1;
        _exit(ok ? 0 : 1);
    }
    // The parent closes its own write end first; otherwise the read below would block instead of
    // seeing end of file.
    close(fds[1]);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Kext, LoadListUnload)
{
    MacRoot root;
    hvc::test::install_kext_tools(root);
    const char* id = "com.quorvane.hvc.kext.avkern2";
    // ps_kext_is_run looks for the text anywhere in the list printed by the tools that
    // install_kext_tools placed under the root.
    EXPECT_EQ(ps_kext_is_run(id), 0);
    ASSERT_EQ(ps_load_kext(id, 1), 0);
    EXPECT_EQ(ps_kext_is_run(id), 1);
    EXPECT_EQ(ps_kext_is_run("avkern2"), 1);  // anywhere in the list

    // A load by path; the log records each load with the list after it.
    ASSERT_EQ(ps_load_kext("/Library/Extensions/netkern.kext", 0), 0);
    EXPECT_EQ(ps_kext_is_run("netkern"), 1);
    // The load log lives under the support folder and records a "load <id>" line for each load,
    // followed by the list.
    auto log = root.read(std::string(MacRoot::support_dir) + "/Logs/loadednkes.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find(std::string("load ") + id + "\n"), std::string::npos);
    EXPECT_NE(log->find("load /Library/Extensions/netkern.kext\n"), std::string::npos);
    EXPECT_NE(log->find(std::string(id) + " (1.0.0)"), std::string::npos);

    EXPECT_EQ(ps_unload_kext(id, 1), 0);
    EXPECT_EQ(ps_kext_is_run(id), 0);
    EXPECT_EQ(ps_unload_kext(id, 1), 3);  // the tool's own status: not loaded
    // With MACTOOLS_KEXT_SIGNAL set to 9, the unload returns 2 instead of a tool status, and
    // netkern stays listed.
    setenv("MACTOOLS_KEXT_SIGNAL", "9", 1);
    EXPECT_EQ(ps_unload_kext("netkern", 1), 2);
    unsetenv("MACTOOLS_KEXT_SIGNAL");
    EXPECT_EQ(ps_kext_is_run("netkern"), 1);
}

TEST(Kext, OversizedLogStartsAgainAndIdsAreNotShellText)
{
    MacRoot root;
    hvc::test::install_kext_tools(root);
    std::string log = std::string(MacRoot::support_dir) + "/Logs/loadednkes.log";
    {
        std::ofstream big(root.path(log));
        // One byte over ten million; after the next load the log must have been started afresh and
        // be under 10000 bytes.
        big << std::string(10000001, 'x');
    }
    std::string marker = root.path("/tmp/injected");
    // The id is passed as one argument, so it is logged and listed exactly as given, and the touch
    // commands after ";" never run.
    std::string evil = "com.x; touch " + marker + " #";
    ASSERT_EQ(ps_load_kext(evil.c_str(), 1), 0);
    auto content = root.read(log);
    ASSERT_TRUE(content);
    EXPECT_LT(content->size(), 10000u);
    EXPECT_NE(content->find("load " + evil), std::string::npos);
    EXPECT_EQ(ps_kext_is_run(evil.c_str()), 1);
    std::string other = root.path("/tmp/injected2");
    EXPECT_EQ(ps_kext_is_run(("nosuch; touch " + other).c_str()), 0);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(other));
}

TEST(Kext, MissingToolsAreNotFailuresOfTheCall)
{
    MacRoot root;  // no tools installed
    // With no tools installed, a load still returns 0, and the check finds nothing.
    EXPECT_EQ(ps_load_kext("com.x", 1), 0);  // the tool's status is not looked at
    EXPECT_EQ(ps_unload_kext("com.x", 1), 127);
    EXPECT_EQ(ps_kext_is_run("com.x"), 0);
}

TEST(Locks, InterProcessLockIsExclusive)
{
    MacRoot root;
    fs::create_directories(root.path("/tmp"));
    ipclock_t* lock = ipclock_create("hvcservctl", IPCLOCK_VAR_RUN);
    ASSERT_NE(lock, nullptr);
    // IPCLOCK_VAR_RUN places the lock file at /var/run/.<name> under the root; flags of 0 use
    // /tmp/.<name> instead.
    EXPECT_EQ(std::string(lock->path), root.path("/var/run/.hvcservctl"));
    EXPECT_TRUE(fs::exists(root.path("/var/run/.hvcservctl")));

    // ready tells the parent whether the child got the lock; go tells the child when to exit and
    // so release it.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        ipclock_t* mine = ipclock_create("hvcservctl", IPCLOCK_VAR_RUN);
        int rc = mine ? ipclock_lock(mine, 1) : -1;
        char c = rc == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(go[0], &c, 1);  // hold it until told
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto start = std::chrono::steady_clock::now();
    // A lock call with 0 must fail at once, in under 500 ms, while the child holds the lock;
    // islocked is 0 because it reports only whether this handle holds the lock.
    EXPECT_EQ(ipclock_lock(lock, 0), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(ipclock_islocked(lock), 0);

    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status;
    // The child's exit releases its lock without any unlock call, so the parent's next try
    // succeeds.
    waitpid(pid, &status, 0);
    EXPECT_EQ(ipclock_lock(lock, 0), 0);
    EXPECT_EQ(ipclock_islocked(lock), 1);
    EXPECT_EQ(ipclock_unlock(lock), 0);
    EXPECT_EQ(ipclock_islocked(lock), 0);
    EXPECT_EQ(ipclock_destroy(lock), 0);

    ipclock_t* tmp = ipclock_create("other", 0);
    ASSERT_NE(tmp, nullptr);
    EXPECT_EQ(std::string(tmp->path), root.path("/tmp/.other"));
    ipclock_destroy(tmp);

    EXPECT_EQ(ipclock_create(nullptr, 0), nullptr);
    // With flag 1 the path is /var/run/.x/y, whose folder does not exist.
    EXPECT_EQ(ipclock_create("x/y", 1), nullptr);  // folder missing: cannot open
    EXPECT_EQ(ipclock_lock(nullptr, 0), -1);
    EXPECT_EQ(ipclock_unlock(nullptr), -1);
    EXPECT_EQ(ipclock_islocked(nullptr), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);
}

TEST(Locks, ThreadLockSerialises)
{
    HMP_tl m;
    ASSERT_EQ(HMP_tl_init(&m), 0);
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            HMP_tl_lock(&m);
            ++counter;
            HMP_tl_unlock(&m);
        }
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    // Two threads each add 20000 under the lock; exactly 40000 shows that no increment was lost.
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(HMP_tl_destroy(&m), 0);
}

}  // namespace
