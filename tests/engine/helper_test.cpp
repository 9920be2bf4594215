// Starting the privileged helper: what the engine hands to it, and waiting
// for it. A recording program stands in for subproc.
#include "helper.h"
#include "log_name.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Reads in binary mode so NUL separators and the raw length bytes of the framed input come back
// unchanged.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Each entry runs up to its terminating NUL: "a\0b\0" gives {"a", "b"}, "\0" gives {""}, and an
// empty string gives no entries.
std::vector<std::string> split_nul(const std::string &s)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t end = s.find('\0', start);
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted the same way on
// every call, so a before-and-after comparison still balances.
int open_fds()
{
    int n = 0;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Each test gets a fresh temporary directory as the engine's home. The helper the engine starts is
// the file subproc inside it, which install or install_script puts in place before a run.
class HelperRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather
        // than a string literal. home_ copies the result before tmpl goes out of scope.
        char tmpl[] = "/tmp/hvc-helper-XXXXXX";
        home_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(home_); }

    void install(const std::string &program)
    {
        // Overwriting lets one test install twice, as the session-start test does with the binary
        // and then a script.
        fs::copy_file(program, subproc(), fs::copy_options::overwrite_existing);
        fs::permissions(subproc(), fs::perms::owner_all);
    }
    void install_script(const std::string &body)
    {
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete before it is made executable and run.
        std::ofstream(subproc()) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(subproc(), fs::perms::owner_all);
    }
    std::string subproc() const { return home_ + "/subproc"; }
    // Reaps through wait_subproc, the code under test, and returns the exit code. The EXPECTs are
    // not fatal, so the caller's ASSERT on the returned code still runs.
    int finish(pid_t pid)
    {
        int status = -1;
        EXPECT_GT(pid, 0);
        EXPECT_EQ(wait_subproc(pid, &status), 0);
        EXPECT_TRUE(WIFEXITED(status));
        return WEXITSTATUS(status);
    }
    // The 8-byte host-order length, then the data.
    static std::string framed(const std::string &data)
    {
        // For "hello" on a little-endian host this gives 05 00 00 00 00 00 00 00 followed by
        // hello, 13 bytes in all. An empty payload gives eight zero bytes.
        std::uint64_t len = data.size();
        return std::string(reinterpret_cast<const char *>(&len), 8) + data;
    }

    std::string home_;
};

}  // namespace

TEST_F(HelperRun, PassesArgumentsAndExactlyTheAnnouncedBytes)
{
    install(HVC_RECORD_ARGS);
    std::string binary;
    // All 256 byte values, NUL and 0xFF included, show that the input is passed through as bytes
    // and not as text.
    for (int i = 0; i < 256; ++i)
        binary.push_back(static_cast<char>(i));
    const std::string cases[] = {
        "",
        "10.10.0.0/255.255.0.0,172.16.5.0/255.255.255.0",
        binary,
        std::string(16383, 'x'),
        std::string(300000, 'y'),  // several pipe buffers: the writer loops
    };
    // Every run rewrites .argv and .stdin, so each check sees only the current case. The argv is
    // the helper's path, the command number and then the arguments.
    for (const auto &data : cases) {
        const char *args[] = {"198.51.100.7", "1", "corp.example", nullptr};
        pid_t pid = run_subproc_with_input(home_.c_str(), SUBPROC_SETUP_NETWORK, args, data.data(), data.size());
        ASSERT_EQ(finish(pid), 0);
        EXPECT_EQ(split_nul(read_file(subproc() + ".argv")),
                  (std::vector<std::string>{subproc(), "1", "198.51.100.7", "1", "corp.example"}));
        std::string got = read_file(subproc() + ".stdin");
        EXPECT_EQ(got.size(), data.size() + 8);
        // The sizes are compared on their own line, so a mismatch is reported as lengths instead
        // of printing up to 300000 bytes.
        EXPECT_TRUE(got == framed(data)) << "data of " << data.size() << " bytes arrived changed";
    }
}

TEST_F(HelperRun, CommandsWithoutArgumentsOrData)
{
    install(HVC_RECORD_ARGS);
    for (int cmd : {SUBPROC_RESTORE, SUBPROC_BACKUP_RESOLV, SUBPROC_SESSION_START}) {
        ASSERT_EQ(finish(run_subproc(home_.c_str(), cmd, nullptr)), 0);
        EXPECT_EQ(split_nul(read_file(subproc() + ".argv")),
                  (std::vector<std::string>{subproc(), std::to_string(cmd)}));
        // Commands without data still receive a length, namely zero.
        EXPECT_EQ(read_file(subproc() + ".stdin"), std::string(8, '\0'));
    }
    const char *server[] = {"10.77.0.1", nullptr};
    ASSERT_EQ(finish(run_subproc(home_.c_str(), SUBPROC_BACKUP_ROUTE, server)), 0);
    EXPECT_EQ(split_nul(read_file(subproc() + ".argv")), (std::vector<std::string>{subproc(), "2", "10.77.0.1"}));
}

TEST_F(HelperRun, RunScutilBuildsCommandOne)
{
    install(HVC_RECORD_ARGS);
    // run_scutil sends command 1. The flag is written in decimal, an empty domain goes as "0", and
    // a null network list goes as an empty framed payload, as the second call shows.
    ASSERT_EQ(finish(run_scutil(home_.c_str(), "198.51.100.7", 1, "", "10.1.0.0/255.255.0.0")), 0);
    EXPECT_EQ(split_nul(read_file(subproc() + ".argv")),
              (std::vector<std::string>{subproc(), "1", "198.51.100.7", "1", "0"}));
    EXPECT_EQ(read_file(subproc() + ".stdin"), framed("10.1.0.0/255.255.0.0"));

    ASSERT_EQ(finish(run_scutil(home_.c_str(), "10.0.0.1", 0, "corp.example", nullptr)), 0);
    EXPECT_EQ(split_nul(read_file(subproc() + ".argv")),
              (std::vector<std::string>{subproc(), "1", "10.0.0.1", "0", "corp.example"}));
    EXPECT_EQ(read_file(subproc() + ".stdin"), framed(""));
}

TEST_F(HelperRun, MissingHelperEndsWith255)
{
    // Nothing is installed, yet a process is started; the missing helper shows up as exit status
    // 255.
    pid_t pid = run_subproc(home_.c_str(), SUBPROC_RESTORE, nullptr);
    EXPECT_EQ(finish(pid), 255);
}

TEST_F(HelperRun, HelperThatReadsNothingNeitherKillsNorBlocksTheCaller)
{
    // The default SIGPIPE action would end the test process.
    struct sigaction dfl = {}, old = {};
    dfl.sa_handler = SIG_DFL;
    // SIGPIPE is set to its default action here, so the engine itself must keep the broken pipe
    // from ending the process. The old action is restored at the end of the test.
    sigaction(SIGPIPE, &dfl, &old);
    // The script closes its standard input at once, so writing the 1 MiB below meets a broken
    // pipe.
    install_script("exec 0<&-; exit 3");
    std::string big(1 << 20, 'z');
    int fds_before = open_fds();
    timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = run_subproc_with_input(home_.c_str(), SUBPROC_SETUP_NETWORK, nullptr, big.data(), big.size());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    EXPECT_EQ(finish(pid), 3);
    EXPECT_LT(t1.tv_sec - t0.tv_sec, 5) << "the writer kept retrying a broken pipe";
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE)) << "a SIGPIPE was left pending";
    EXPECT_EQ(open_fds(), fds_before) << "a pipe end was left open";
    sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(HelperRun, NoDescriptorIsLeftBehind)
{
    install(HVC_RECORD_ARGS);
    int before = open_fds();
    // Twenty runs, so that even one descriptor leaked per run changes the count.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(finish(run_subproc(home_.c_str(), SUBPROC_RESTORE, nullptr)), 0);
    EXPECT_EQ(open_fds(), before);
}

namespace {
// Written from the SIGALRM handler, hence volatile sig_atomic_t.
volatile sig_atomic_t alarms = 0;
void count_alarm(int) { alarms = alarms + 1; }
}  // namespace

// Command 7 hands the new log back on the socket it gets as standard
// input: the engine takes it only when it is a plain file of its own user,
// open for appending. A helper that refuses hands nothing.
TEST_F(HelperRun, SessionStartTakesTheHandedOverLog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: subproc works only as root";
    install(HVC_SUBPROC);
    // -2 tells an untouched fd apart from the -1 stored on refusal.
    int fd = -2;
    ASSERT_EQ(run_session_start(home_.c_str(), &fd), 0);
    ASSERT_GE(fd, 0);
    struct stat given {}, named {};
    ASSERT_EQ(fstat(fd, &given), 0);
    ASSERT_EQ(stat((home_ + "/" + hvc::engine_log_name(getuid())).c_str(), &named), 0);
    // Equal inodes show that the handed-over descriptor is the log file named by engine_log_name
    // for this user.
    EXPECT_EQ(given.st_ino, named.st_ino);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    close(fd);

    install_script("read x; echo 'subproc: refused: no; nothing was changed' >&2; exit 2");
    fd = -2;
    // A refusing helper still gives a return of 0, with no descriptor handed back.
    EXPECT_EQ(run_session_start(home_.c_str(), &fd), 0);
    EXPECT_EQ(fd, -1);
}

// Command 1's lines go to the watcher, when one is set, on a pipe of its
// own; without a watcher they stay on our standard error.
TEST_F(HelperRun, NetworkSetupLinesGoToTheWatcher)
{
    install_script("cat >/dev/null; echo 'subproc: refused: a reason; nothing was changed' >&2; exit 2");
    // The watcher lambda captures nothing, so it reports through static locals.
    static pid_t seen_pid;
    static int seen_fd;
    seen_pid = 0;
    seen_fd = -1;
    set_network_setup_watcher([](pid_t pid, int fd) {
        seen_pid = pid;
        seen_fd = fd;
    });
    pid_t pid = run_scutil(home_.c_str(), "10.0.0.1", 0, "", "");
    // The watcher is cleared right away, so the second run at 245 goes without one.
    set_network_setup_watcher(nullptr);
    EXPECT_EQ(finish(pid), 2);
    EXPECT_EQ(seen_pid, pid);
    ASSERT_GE(seen_fd, 0);
    std::string lines;
    char buf[256];
    ssize_t n;
    // Reads until end of file, which comes after the helper, already reaped by finish, has exited.
    while ((n = read(seen_fd, buf, sizeof buf)) > 0)
        lines.append(buf, static_cast<size_t>(n));
    close(seen_fd);
    EXPECT_EQ(lines, "subproc: refused: a reason; nothing was changed\n");

    seen_pid = 0;
    pid = run_scutil(home_.c_str(), "10.0.0.1", 0, "", "");
    EXPECT_EQ(finish(pid), 2);
    EXPECT_EQ(seen_pid, 0);
}

TEST(WaitSubproc, RetriesInterruptedWaitsAndReapsOnlyItsChild)
{
    // This child exits at once, so a wait for any child could reap it by mistake.
    pid_t other = fork();
    if (other == 0)
        _exit(9);
    pid_t slow = fork();
    if (slow == 0) {
        // 300 ms against a 20 ms timer gives about 15 interruptions, well above the 2 required.
        usleep(300000);
        _exit(7);
    }
    // Signals without SA_RESTART interrupt the wait again and again.
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_alarm;
    // sa_flags stays zero, so SA_RESTART is absent and each alarm interrupts the wait.
    sigaction(SIGALRM, &sa, &old);
    itimerval every = {{0, 20000}, {0, 20000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    int status = -1;
    int r = wait_subproc(slow, &status);
    // The timer is stopped before the old handler is restored, so no SIGALRM can meet the default
    // action, which ends the process.
    itimerval off = {};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);

    EXPECT_EQ(r, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_GT(alarms, 2);
    // The other child is still there to be reaped by whoever owns it.
    int other_status = -1;
    // This waitpid succeeds only if wait_subproc left the other child alone.
    EXPECT_EQ(waitpid(other, &other_status, 0), other);
    EXPECT_EQ(WEXITSTATUS(other_status), 9);
    EXPECT_EQ(wait_subproc(slow, &status), -1) << "a reaped child was waited for twice";
    EXPECT_EQ(wait_subproc(-1, &status), -1) << "wait_subproc must never wait for any child";
}
