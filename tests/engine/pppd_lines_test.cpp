// pppd's log lines through their pipe into the engine's log: whole lines,
// cut when long, made safe, bounded by the log's limit, and a reader that
// neither holds pppd up nor waits for a pppd that never ends.
#include "pppd_lines.h"

#include "log.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc_test::read_file;
using hvc_test::temp_dir;

// The texts of the log's lines, without their time and process prefix.
std::vector<std::string> texts(const std::string &log)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos)
            end = log.size();
        std::string line = log.substr(start, end - start);
        const size_t at = line.find("] ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 2));
        start = end + 1;
    }
    return out;
}

struct pipe_pair {
    hvc::unique_fd r, w;
    pipe_pair()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) == 0) {
            r.reset(fds[0]);
            w.reset(fds[1]);
        }
    }
};

bool write_all(int fd, const std::string &s)
{
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

class PppdLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(begin_log(log_path().c_str()), 0);
        set_log_size_limit(LOG_SIZE_LIMIT_DEFAULT);
    }
    void TearDown() override { begin_log(nullptr); }
    std::string log_path() const { return dir_.file("engine.log"); }

    temp_dir dir_;
};

TEST_F(PppdLines, EachLineArrivesWholeSafeAndCut)
{
    const std::string longest(hvc::pppd_lines::longest_line, 'l');
    struct row {
        const char *name;
        std::vector<std::string> writes;  // one write each; the pipe then closes
        std::vector<std::string> logged;
    } rows[] = {
        {"two lines in one write", {"rcvd one\nsent two\n"}, {"pppd: rcvd one", "pppd: sent two"}},
        {"a line over three writes", {"par", "ti", "al\n"}, {"pppd: partial"}},
        {"the last line without its end", {"first\nlast"}, {"pppd: first", "pppd: last"}},
        {"empty lines and a carriage return", {"\n\ncr line\r\n\n"}, {"pppd: cr line"}},
        {"control characters", {"x\x1b[2Jy\x07z\n"}, {"pppd: x\\x1b[2Jy\\x07z"}},
        {"the helper's own line", {"subproc: refused: why; nothing was changed\n"},
         {"subproc: refused: why; nothing was changed"}},
        {"a line as long as allowed", {longest + "\nafter longest\n"}, {"pppd: " + longest, "pppd: after longest"}},
        {"a line far too long, in pieces",
         {std::string(3000, 'a'), std::string(3000, 'a'), "aa\nafter long\n"},
         {"pppd: " + std::string(hvc::pppd_lines::longest_line, 'a') + "...", "pppd: after long"}},
        {"a line too long at the pipe's end", {std::string(5000, 'b')},
         {"pppd: " + std::string(hvc::pppd_lines::longest_line, 'b') + "..."}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(truncate(log_path().c_str(), 0), 0);
        pipe_pair p;
        ASSERT_TRUE(p.r);
        {
            hvc::pppd_lines reader(std::move(p.r));
            for (const auto &w : row.writes) {
                ASSERT_TRUE(write_all(p.w.get(), w));
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            p.w.reset();
        }
        EXPECT_EQ(texts(read_file(log_path())), row.logged);
    }
}

// A gateway makes pppd log as fast as it can, each line different: pppd is
// never held up for long, and the log stays within its limit.
TEST_F(PppdLines, FloodStaysWithinTheLogLimit)
{
    set_log_size_limit(LOG_SIZE_LIMIT_MIN);
    pipe_pair p;
    ASSERT_TRUE(p.r);
    const auto start = std::chrono::steady_clock::now();
    size_t written = 0;
    {
        hvc::pppd_lines reader(std::move(p.r));
        std::string batch;
        for (int i = 0; i < 100000; ++i) {
            batch += "rcvd [LCP DiscReq id=" + std::to_string(i) + " magic=0x0]\n";
            if (batch.size() > 8192) {
                ASSERT_TRUE(write_all(p.w.get(), batch));
                written += batch.size();
                batch.clear();
            }
        }
        ASSERT_TRUE(write_all(p.w.get(), batch + "the end of the flood\n"));
        p.w.reset();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    struct stat st {};
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_GT(written, static_cast<size_t>(4 * LOG_SIZE_LIMIT_MIN));
    EXPECT_LE(st.st_size, LOG_SIZE_LIMIT_MIN + 2048);
    const std::string log = read_file(log_path());
    EXPECT_NE(log.find("the log reached its limit"), std::string::npos);
    EXPECT_NE(log.find("pppd: the end of the flood"), std::string::npos);
}

// pppd still runs (a tunnel that failed before it stopped pppd): the
// reader ends within its wait for the last lines, and takes what came.
TEST_F(PppdLines, EndsWithoutWaitingForAPppdThatGoesOn)
{
    ASSERT_EQ(truncate(log_path().c_str(), 0), 0);
    pipe_pair p;
    ASSERT_TRUE(p.r);
    auto reader = std::make_unique<hvc::pppd_lines>(std::move(p.r));
    ASSERT_TRUE(write_all(p.w.get(), "still running\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto start = std::chrono::steady_clock::now();
    reader.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, hvc::pppd_lines::last_lines_wait + std::chrono::milliseconds(500));
    EXPECT_EQ(texts(read_file(log_path())), std::vector<std::string>{"pppd: still running"});
    // pppd's next line finds no reader: it is refused, never waited on.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(p.w.get(), "x\n", 2), -1);
}

} // namespace
