// Engine log lines: format, error text, levels, targets, and whole lines
// under concurrent writers.

#include "log.h"

#include "temp_files.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc_test::read_file;
using hvc_test::temp_dir;

// Read before any test changes it.
const int level_at_start = get_current_loglevel();

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size())
        lines.push_back(text.substr(start) + "<no line feed>");
    return lines;
}

// Splits "MM/DD/YYYY HH:MM:SS [pid] message"; false when the head is malformed.
bool split_line(const std::string &line, int *pid, std::string *message)
{
    static const std::string head = "dd/dd/dddd dd:dd:dd [";
    if (line.size() < head.size())
        return false;
    for (size_t i = 0; i < head.size(); i++) {
        const bool ok = head[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == head[i];
        if (!ok)
            return false;
    }
    const size_t close = line.find("] ", head.size());
    if (close == std::string::npos || close == head.size())
        return false;
    for (size_t i = head.size(); i < close; i++)
        if (!isdigit(static_cast<unsigned char>(line[i])))
            return false;
    *pid = std::stoi(line.substr(head.size(), close - head.size()));
    *message = line.substr(close + 2);
    return true;
}

std::string stamp(time_t t)
{
    struct tm local {};
    localtime_r(&t, &local);
    char buf[32];
    strftime(buf, sizeof buf, "%m/%d/%Y %T ", &local);
    return buf;
}

int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (!d)
        return -1;
    while (readdir(d))
        n++;
    closedir(d);
    return n;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        log_path = dir.file("test.log");
        ASSERT_EQ(begin_log(log_path.c_str()), 0);
        set_loglevel(1);
    }
    void TearDown() override
    {
        begin_log(nullptr);
        set_loglevel(1);
    }

    std::string log() const { return read_file(log_path); }

    temp_dir dir;
    std::string log_path;
};

TEST_F(LogTest, LineHasLocalTimeProcessIdAndMessage)
{
    time_t before = time(nullptr);
    err_msg("hello %d %s", 42, "world");
    time_t after = time(nullptr);

    auto lines = split_lines(log());
    ASSERT_EQ(lines.size(), 1u);
    const std::string tail = "[" + std::to_string(getpid()) + "] hello 42 world";
    bool matched = false;
    for (time_t t = before; t <= after; t++)
        matched = matched || lines[0] == stamp(t) + tail;
    EXPECT_TRUE(matched) << lines[0];
    int pid = 0;
    std::string message;
    ASSERT_TRUE(split_line(lines[0], &pid, &message));
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(message, "hello 42 world");
}

TEST_F(LogTest, ErrorTextIsThatOfTheFailedCall)
{
    ASSERT_LT(open(dir.file("missing/file").c_str(), O_RDONLY), 0);
    ASSERT_EQ(errno, ENOENT);
    err_ret("open %s", "file");
    // The caller may still look at the failed call's errno.
    EXPECT_EQ(errno, ENOENT);
    errno = EACCES;
    err_msg("no error text");

    auto lines = split_lines(log());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("] open file: " + std::string(strerror(ENOENT)))) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("] no error text")) << lines[1];
}

TEST_F(LogTest, MessageEndingInLineFeedLeavesEmptyLine)
{
    err_msg("first\n");
    err_msg("second");
    auto lines = split_lines(log());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("] first"));
    EXPECT_EQ(lines[1], "");
    EXPECT_TRUE(lines[2].ends_with("] second"));
}

TEST_F(LogTest, LongMessageIsWrittenWhole)
{
    std::string big(100000, 'x');
    errno = EPIPE;
    err_ret("%s", big.c_str());
    auto lines = split_lines(log());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] " + big + ": " + strerror(EPIPE)));
}

TEST_F(LogTest, DebugLinesFollowTheLevel)
{
    EXPECT_EQ(level_at_start, 1);
    struct row {
        int log_level, msg_level;
        bool written;
    } rows[] = {
        {1, 0, true}, {1, 1, true}, {1, 2, false}, {2, 2, true}, {3, 2, true},
        {0, 0, true}, {0, 1, false}, {8, 8, true}, {5, 8, false},
    };
    int row_number = 0;
    for (const auto &r : rows) {
        set_loglevel(r.log_level);
        EXPECT_EQ(get_current_loglevel(), r.log_level);
        size_t size_before = log().size();
        dbg_msg(r.msg_level, "level %d at %d", r.msg_level, r.log_level);
        // err_msg is written at any level (a text of its own each time: a
        // repeat within a second would only be counted).
        err_msg("always %d", ++row_number);
        std::string added = log().substr(size_before);
        auto lines = split_lines(added);
        EXPECT_EQ(lines.size(), r.written ? 2u : 1u) << "level " << r.log_level << ", message " << r.msg_level;
        EXPECT_EQ(added.find("level " + std::to_string(r.msg_level)) != std::string::npos, r.written);
    }
}

TEST_F(LogTest, BeginLogSwitchesFilesAndClosesTheOldOne)
{
    const std::string other = dir.file("other.log");
    const int fds_before = count_open_fds();
    for (int i = 0; i < 20; i++)
        ASSERT_EQ(begin_log((i % 2 ? log_path : other).c_str()), 0);
    EXPECT_EQ(count_open_fds(), fds_before);

    ASSERT_EQ(begin_log(other.c_str()), 0);
    err_msg("to other");
    EXPECT_EQ(log(), "");
    EXPECT_NE(read_file(other).find("] to other\n"), std::string::npos);

    // Appends, never truncates.
    ASSERT_EQ(begin_log(other.c_str()), 0);
    err_msg("again");
    EXPECT_EQ(split_lines(read_file(other)).size(), 2u);
}

// A log handed over for a path stays the log when the path is begun again
// (in this process or a child that inherits it), even when the name leads
// to another file by then; another path switches as ever.
TEST_F(LogTest, HandedOverLogIsKeptForItsPath)
{
    const std::string named = dir.file("named.log");
    const std::string given = dir.file("given.log");
    const int fd = open(given.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(begin_log_fd(fd, named.c_str()), 0);
    EXPECT_EQ(log_handed_over(named.c_str()), 1);
    EXPECT_EQ(log_handed_over(given.c_str()), 0);
    hvc_test::write_file(named, "someone else's\n");
    ASSERT_EQ(begin_log(named.c_str()), 0);
    err_msg("mine");
    EXPECT_EQ(read_file(named), "someone else's\n");
    EXPECT_NE(read_file(given).find("] mine\n"), std::string::npos);
    EXPECT_EQ(begin_log_fd(-1, named.c_str()), -1);

    ASSERT_EQ(begin_log(log_path.c_str()), 0);
    EXPECT_EQ(log_handed_over(named.c_str()), 0);
    err_msg("back");
    EXPECT_NE(log().find("] back\n"), std::string::npos);
    EXPECT_EQ(read_file(given).find("back"), std::string::npos);
}

TEST_F(LogTest, UnopenableTargetSendsLinesToStandardError)
{
    err_msg("before");
    EXPECT_EQ(begin_log(dir.file("no/such/dir.log").c_str()), -1);
    const int fds_after = count_open_fds();
    testing::internal::CaptureStderr();
    err_msg("to stderr %d", 7);
    std::string err = testing::internal::GetCapturedStderr();
    auto err_lines = split_lines(err);
    int pid = 0;
    std::string message;
    ASSERT_EQ(err_lines.size(), 1u) << err;
    ASSERT_TRUE(split_line(err_lines[0], &pid, &message)) << err;
    EXPECT_EQ(message, "to stderr 7");
    EXPECT_EQ(split_lines(log()).size(), 1u);
    // The earlier file was closed.
    EXPECT_EQ(begin_log(log_path.c_str()), 0);
    EXPECT_EQ(count_open_fds(), fds_after + 1);
}

// Lines written while holding, before any log is open, go to the log that
// opens next, ahead of its own lines; when none opens they go to standard
// error after all. Nothing reaches standard error while they are held.
TEST_F(LogTest, HeldLinesGoToTheLogThatOpensNext)
{
    struct hold_case {
        const char *name;
        std::string target; // empty: holding is ended without a log
        bool to_file;
    };
    const hold_case cases[] = {
        {"log opens", dir.file("held.log"), true},
        {"log cannot open", dir.file("no/such/dir.log"), false},
        {"holding ended", "", false},
    };
    int case_number = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Texts of their own in each case: a repeat within a second would
        // only be counted.
        const std::string first = "first " + std::to_string(++case_number);
        begin_log(nullptr);
        testing::internal::CaptureStderr();
        hold_log_lines(1);
        err_msg("%s", first.c_str());
        dbg_msg(1, "second %d", case_number);
        const std::string while_held = testing::internal::GetCapturedStderr();
        EXPECT_EQ(while_held, "");
        testing::internal::CaptureStderr();
        if (c.target.empty())
            hold_log_lines(0);
        else
            EXPECT_EQ(begin_log(c.target.c_str()), c.to_file ? 0 : -1);
        err_msg("after %d", case_number);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string where = c.to_file ? read_file(c.target) : err;
        std::vector<std::string> messages;
        for (const auto &line : split_lines(where)) {
            int pid = 0;
            std::string message;
            ASSERT_TRUE(split_line(line, &pid, &message)) << line;
            messages.push_back(message);
        }
        EXPECT_EQ(messages, (std::vector<std::string>{first, "second " + std::to_string(case_number),
                                                      "after " + std::to_string(case_number)}))
            << where;
        if (c.to_file) {
            EXPECT_EQ(err, "");
        }
    }
    // Holding again drops what an earlier hold kept (a fork's parent writes it).
    begin_log(nullptr);
    hold_log_lines(1);
    err_msg("parent's");
    hold_log_lines(1);
    err_msg("child's");
    ASSERT_EQ(begin_log(log_path.c_str()), 0);
    const std::string text = log();
    EXPECT_EQ(text.find("parent's"), std::string::npos) << text;
    EXPECT_NE(text.find("child's"), std::string::npos) << text;
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalCallsWriteTheirLineThenEnd)
{
    errno = ENOSPC;
    EXPECT_EXIT(err_sys("sys %d", 1), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(err_quit("quit %d", 2), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(err_dump("dump %d", 3), testing::KilledBySignal(SIGABRT), "");
    std::string text = log();
    EXPECT_NE(text.find("] sys 1: " + std::string(strerror(ENOSPC)) + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] quit 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("] dump 3: "), std::string::npos) << text;
}

// Threads of this process and forked processes append to one file at once;
// every line must arrive whole. Lines are long enough to need the writer's
// larger buffer and to pass the pipe atomicity size.
TEST_F(LogTest, ConcurrentWritersNeverInterleaveLines)
{
    constexpr int threads = 6, processes = 3, lines_each = 150;
    // Some 4.7 MB in all: above the default size limit, which is not what
    // this test is about.
    set_log_size_limit(64LL << 20);
    auto write_lines = [](char letter) {
        for (int i = 0; i < lines_each; i++) {
            std::string body(500 + (i * 97) % 6000, letter);
            err_msg("%c %d %s", letter, i, body.c_str());
        }
    };

    std::vector<pid_t> children;
    for (int p = 0; p < processes; p++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_lines(static_cast<char>('p' + p));
            _exit(0);
        }
        children.push_back(pid);
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back(write_lines, static_cast<char>('a' + t));
    for (auto &w : workers)
        w.join();
    for (pid_t pid : children) {
        int status = -1;
        for (int tries = 0; tries < 300 && waitpid(pid, &status, WNOHANG) == 0; tries++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::map<char, int> per_writer;
    auto lines = split_lines(log());
    ASSERT_EQ(lines.size(), static_cast<size_t>((threads + processes) * lines_each));
    for (const auto &line : lines) {
        int pid = 0, i = -1;
        std::string message;
        char letter = 0;
        int body_at = 0;
        ASSERT_TRUE(split_line(line, &pid, &message)) << line.substr(0, 80);
        ASSERT_EQ(sscanf(message.c_str(), "%c %d %n", &letter, &i, &body_at), 2) << line.substr(0, 80);
        EXPECT_EQ(message.substr(body_at), std::string(500 + (i * 97) % 6000, letter)) << line.substr(0, 80);
        per_writer[letter]++;
    }
    EXPECT_EQ(per_writer.size(), static_cast<size_t>(threads + processes));
    for (const auto &[letter, n] : per_writer)
        EXPECT_EQ(n, lines_each) << letter;
    set_log_size_limit(LOG_SIZE_LIMIT_DEFAULT);
}

TEST_F(LogTest, DaemonInitDetachesAndLogsToTheFile)
{
    const std::string path = dir.file("daemon.log");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int probe = open("/dev/null", O_RDONLY);
        // The first fork's parent (this child) exits 0 inside daemon_init.
        int rc = daemon_init(path.c_str());
        char cwd[256] = "?";
        if (!getcwd(cwd, sizeof cwd))
            strcpy(cwd, "?");
        mode_t mask = umask(0);
        err_msg("detached rc=%d pid=%d sid=%d cwd=%s umask=%o probe=%d", rc, static_cast<int>(getpid()),
                static_cast<int>(getsid(0)), cwd, static_cast<unsigned>(mask), fcntl(probe, F_GETFD) >= 0 ? 1 : 0);
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string text;
    for (int tries = 0; tries < 100 && text.find('\n') == std::string::npos; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = read_file(path);
    }
    auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    int line_pid = 0, rc = -1, pid = 0, sid = 0, probe = -1;
    unsigned mask = 1;
    char cwd[64] = "";
    std::string message;
    ASSERT_TRUE(split_line(lines[0], &line_pid, &message)) << text;
    ASSERT_EQ(sscanf(message.c_str(), "detached rc=%d pid=%d sid=%d cwd=%63s umask=%o probe=%d", &rc, &pid, &sid, cwd,
                     &mask, &probe),
              6)
        << message;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(line_pid, pid);
    EXPECT_STREQ(cwd, "/");
    EXPECT_EQ(mask, 0u);
    EXPECT_NE(pid, child);
    // The grandchild runs in a new session, which the first child leads.
    EXPECT_NE(sid, getsid(0));
    EXPECT_NE(sid, pid);
    EXPECT_EQ(probe, 0) << "a descriptor of the caller is still open";
}

// A line whose text came less than a second ago is counted, not written;
// the count follows in a line of its own once the second is over. Lines of
// other texts in between do not end the counting.
TEST_F(LogTest, RepeatsWithinASecondAreWrittenOnceWithACount)
{
    // In a process of its own, which starts with no lines of earlier tests
    // still being counted.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 1000; i++) {
            err_msg("pppd may die...trying to fix it");
            err_msg("rcv:%d bytes", 16);
        }
        err_msg("different");
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        err_msg("after the second");
        err_msg("pppd may die...trying to fix it");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> messages;
    for (const auto &line : split_lines(log())) {
        int pid = 0;
        std::string message;
        ASSERT_TRUE(split_line(line, &pid, &message)) << line;
        messages.push_back(message);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "pppd may die...trying to fix it",
                            "rcv:16 bytes",
                            "different",
                            "repeated 999 more times within a second: pppd may die...trying to fix it",
                            "repeated 999 more times within a second: rcv:16 bytes",
                            "after the second",
                            "pppd may die...trying to fix it",
                        }));
}

// Many different lines between the repeats (each written, since each is
// new) do not push the repeated one out of the count.
TEST_F(LogTest, ManyOtherLinesDoNotHideARepeat)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 500; i++) {
            err_msg("flood");
            err_msg("other %d", i);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        err_msg("end");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    size_t floods = 0, others = 0;
    std::string count;
    for (const auto &line : split_lines(log())) {
        int pid = 0;
        std::string message;
        ASSERT_TRUE(split_line(line, &pid, &message)) << line;
        floods += message == "flood";
        others += message.rfind("other ", 0) == 0;
        if (message.rfind("repeated ", 0) == 0)
            count = message;
    }
    EXPECT_EQ(floods, 1u);
    EXPECT_EQ(others, 500u);
    EXPECT_EQ(count, "repeated 499 more times within a second: flood");
}

// A forked process has written none of its parent's lines: its first line
// is written even when the parent wrote the same text a moment ago.
TEST_F(LogTest, AForkedProcessWritesItsOwnFirstLine)
{
    err_msg("same text");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        err_msg("same text");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    std::map<int, int> per_process;
    for (const auto &line : split_lines(log())) {
        int pid = 0;
        std::string message;
        ASSERT_TRUE(split_line(line, &pid, &message)) << line;
        EXPECT_EQ(message, "same text");
        per_process[pid]++;
    }
    EXPECT_EQ(per_process, (std::map<int, int>{{getpid(), 1}, {child, 1}}));
}

// The file never grows far past its limit, whoever writes: at the limit it
// is emptied through its descriptor and starts again with a line that says
// how much was dropped. A second process with a descriptor of its own on
// the same file keeps to the same limit.
TEST_F(LogTest, TheFileStaysUnderItsSizeLimit)
{
    const long long limit = LOG_SIZE_LIMIT_MIN;
    set_log_size_limit(limit);
    EXPECT_EQ(get_current_log_size_limit(), limit);
    const std::string body(200, 'x');
    const size_t longest_line = 400;

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (begin_log(log_path.c_str()) != 0)
            _exit(2);
        for (int i = 0; i < 2000; i++)
            err_msg("child %d %s", i, body.c_str());
        _exit(0);
    }
    long long largest = 0;
    for (int i = 0; i < 2000; i++) {
        err_msg("parent %d %s", i, body.c_str());
        struct stat st {};
        ASSERT_EQ(stat(log_path.c_str(), &st), 0);
        largest = std::max<long long>(largest, st.st_size);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child may have written (and emptied the file) after the parent's
    // last line; the line after both have done is the one that must stand.
    err_msg("parent last %s", body.c_str());
    set_log_size_limit(LOG_SIZE_LIMIT_DEFAULT);

    // Two writers at most one line each past the limit before one of them
    // empties the file.
    EXPECT_LE(largest, limit + 2 * static_cast<long long>(longest_line));
    const std::string text = log();
    EXPECT_LE(text.size(), static_cast<size_t>(limit) + 2 * longest_line);
    EXPECT_NE(text.find("] parent last " + body + "\n"), std::string::npos);
    const std::string dropped = "the log reached its limit of 65536 bytes: the ";
    const size_t at = text.find(dropped);
    ASSERT_NE(at, std::string::npos) << text.substr(0, 300);
    const long long count = std::stoll(text.substr(at + dropped.size()));
    EXPECT_GT(count, limit);
    EXPECT_LE(count, limit + 2 * static_cast<long long>(longest_line));
    for (const auto &line : split_lines(text)) {
        int pid = 0;
        std::string message;
        EXPECT_TRUE(split_line(line, &pid, &message)) << line.substr(0, 80);
    }
}

TEST(LogSizeLimit, ComesFromTheKeyFileWithADefaultAndAFloor)
{
    temp_dir dir;
    struct row {
        const char *name;
        std::string config;
        long long limit;
    } rows[] = {
        {"set", "log_size_limit=1048576\n", 1048576},
        {"missing", "loglevel=2\n", LOG_SIZE_LIMIT_DEFAULT},
        {"below the floor", "log_size_limit=100\n", LOG_SIZE_LIMIT_MIN},
        {"negative", "log_size_limit=-1\n", LOG_SIZE_LIMIT_DEFAULT},
    };
    for (const auto &r : rows) {
        const std::string path = dir.file(std::string(r.name) + ".config");
        hvc_test::write_file(path, r.config);
        set_log_size_limit(12345678);
        apply_log_size_limit(path.c_str());
        EXPECT_EQ(get_current_log_size_limit(), r.limit) << r.name;
    }
    set_log_size_limit(LOG_SIZE_LIMIT_DEFAULT);
}

TEST(IsLinkOrDir, Cases)
{
    temp_dir dir;
    const std::string plain = dir.file("plain"), linked = dir.file("linked"), second = dir.file("second");
    hvc_test::write_file(plain, "x");
    hvc_test::write_file(linked, "y");
    ASSERT_EQ(link(linked.c_str(), second.c_str()), 0);
    ASSERT_EQ(symlink(plain.c_str(), dir.file("to-plain").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("nothing").c_str(), dir.file("dangling").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);

    struct row {
        std::string path;
        int expected;
    } rows[] = {
        {plain, 0},
        {dir.file("nothing"), 1},
        {dir.file("to-plain"), 1},
        {dir.file("dangling"), 1},
        {linked, 1},
        {second, 1},
        {dir.file("sub"), 1},
        {"", 1},
    };
    for (const auto &r : rows)
        EXPECT_EQ(is_link_or_dir(r.path.c_str()), r.expected) << r.path;
}

} // namespace
