// Helper directory, whole-buffer loops, timed reads and writes, pid file.

#include "io.h"
#include "unique_fd.h"

#include "interrupted_call.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc::unique_fd;
using clock_type = std::chrono::steady_clock;

// Owns both ends of a pipe; resetting one end closes it, which is how the tests make the peer go
// away.
struct pipe_pair {
    unique_fd rd, wr;
};

// p starts at -1 so that a failed pipe call yields two invalid descriptors rather than garbage,
// and EXPECT lets the caller go on and fail at its own checks.
pipe_pair make_pipe()
{
    int p[2] = {-1, -1};
    EXPECT_EQ(pipe(p), 0);
    return {unique_fd(p[0]), unique_fd(p[1])};
}

// A write to a pipe whose reader is gone must fail, not end the test.
struct ignore_sigpipe {
    // The destructor sets SIGPIPE back to its default, not to whatever disposition was in force
    // before the guard.
    ignore_sigpipe() { signal(SIGPIPE, SIG_IGN); }
    ~ignore_sigpipe() { signal(SIGPIPE, SIG_DFL); }
};

// Uses the monotonic steady clock, so a wall-clock change during a wait cannot push a timing bound
// either way.
double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Returns an empty string when getcwd fails, for example when the working directory's path does
// not fit in HOME_PATH_SIZE bytes.
std::string current_dir()
{
    char buf[HOME_PATH_SIZE];
    return getcwd(buf, sizeof buf) ? buf : "";
}

// init_home_path keeps the program path up to and including its last slash and appends name; a
// relative path is first prefixed with the working directory and a slash, and "./" is kept as
// written. For "bin/client" and "helper" the result is cwd + "/bin/helper"; an empty name leaves
// only the directory and its slash.
TEST(HomePath, Cases)
{
    const std::string cwd = current_dir();
    ASSERT_FALSE(cwd.empty());
    struct row {
        const char *program, *name;
        std::string expected;
    } rows[] = {
        {"/usr/local/bin/client", "helper", "/usr/local/bin/helper"},
        {"/opt/x/client", "helper", "/opt/x/helper"},
        {"client", "helper", cwd + "/helper"},
        {"./client", "helper", cwd + "/./helper"},
        {"bin/client", "helper", cwd + "/bin/helper"},
        {"/opt/x/setup", "", "/opt/x/"},
        {"/client", "helper", "/helper"},
    };
    // Each row sets the path afresh; get_home_path returns the path stored by the latest call.
    for (const auto &r : rows) {
        EXPECT_EQ(init_home_path(r.program, r.name), 0) << r.program;
        EXPECT_EQ(std::string(get_home_path()), r.expected) << r.program;
    }
}

TEST(HomePath, LongestPathFitsAndOneMoreIsRefused)
{
    // "/" + k letters + "/" + "helper": 4095 characters is the most the buffer holds.
    const std::string fits = "/" + std::string(4095 - 8, 'a') + "/client";
    // fits is 1 + 4087 + 7 = 4095 characters, and swapping "client" for "helper" keeps the result
    // at 4095.
    ASSERT_EQ(init_home_path(fits.c_str(), "helper"), 0);
    EXPECT_EQ(strlen(get_home_path()), 4095u);

    // A known path is stored first so the refused call below can be shown to leave it in place.
    ASSERT_EQ(init_home_path("/kept/client", "helper"), 0);
    // One more letter makes the result 4096 characters, so init_home_path returns -1.
    const std::string too_long = "/" + std::string(4095 - 7, 'a') + "/client";
    EXPECT_EQ(init_home_path(too_long.c_str(), "helper"), -1);
    EXPECT_STREQ(get_home_path(), "/kept/helper");
}

// Three bytes and then end of stream cannot fill a 10-byte buffer, so readn reports -1 instead of
// a short count; a zero-length request succeeds with 0.
TEST(WholeBuffer, ReadnFailsWhenTheStreamEndsEarly)
{
    auto p = make_pipe();
    ASSERT_EQ(write(p.wr.get(), "abc", 3), 3);
    p.wr.reset();
    char buf[10];
    EXPECT_EQ(readn(p.rd.get(), buf, sizeof buf), -1);
    EXPECT_EQ(readn(p.rd.get(), buf, 0), 0);
}

TEST(WholeBuffer, LargeTransferArrivesWhole)
{
    auto p = make_pipe();
    // One MiB is far more than a pipe holds, so writen and readn must each loop over partial
    // transfers; the reader runs on its own thread because writen would otherwise block on the
    // full pipe.
    std::vector<unsigned char> sent(1 << 20), got(sent.size());
    for (size_t i = 0; i < sent.size(); i++)
        sent[i] = static_cast<unsigned char>(i * 131 + (i >> 9));
    // Starts at 1, which is neither success nor failure, so the check fails if readn never stored
    // its result.
    int read_result = 1;
    std::thread reader([&] { read_result = readn(p.rd.get(), got.data(), got.size()); });
    EXPECT_EQ(writen(p.wr.get(), sent.data(), sent.size()), 0);
    reader.join();
    EXPECT_EQ(read_result, 0);
    EXPECT_EQ(got, sent);
}

TEST(WholeBuffer, WritenFailsWhenTheReaderIsGone)
{
    ignore_sigpipe guard;
    auto p = make_pipe();
    p.rd.reset();
    EXPECT_EQ(writen(p.wr.get(), "abc", 3), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(Timed, ReadTimesOutWithEagain)
{
    auto p = make_pipe();
    char buf[8];
    auto start = clock_type::now();
    // Cleared so the EAGAIN checked below can only come from read_timeout.
    errno = 0;
    // Nothing is written, so the one-second wait runs out; the lower bound shows it really waited
    // and the upper bound catches a hang.
    EXPECT_EQ(read_timeout(p.rd.get(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(seconds_since(start), 0.9);
    EXPECT_LT(seconds_since(start), 5);

    start = clock_type::now();
    // A zero timeout still fails with -1 but returns at once.
    EXPECT_EQ(read_timeout(p.rd.get(), buf, sizeof buf, 0), -1);
    EXPECT_LT(seconds_since(start), 0.5);
}

TEST(Timed, ReadReturnsWhatOneReadGetsAndMinusTwoAtEnd)
{
    auto p = make_pipe();
    ASSERT_EQ(write(p.wr.get(), "hello", 5), 5);
    char buf[64];
    // Returns what one read delivers, 5 of the 64 bytes asked for, without waiting to fill the
    // buffer.
    EXPECT_EQ(read_timeout(p.rd.get(), buf, sizeof buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    p.wr.reset();
    // With the writer closed, end of stream gives -2, set apart from the -1 of a timeout.
    EXPECT_EQ(read_timeout(p.rd.get(), buf, sizeof buf, 5), -2);
}

TEST(Timed, WriteTimesOutOnAFullPipe)
{
    ignore_sigpipe guard;
    auto p = make_pipe();
    ASSERT_EQ(fcntl(p.wr.get(), F_SETFL, O_NONBLOCK), 0);
    std::vector<char> chunk(65536, 'x');
    // Writes until the non-blocking pipe refuses more; a partial write returns a positive count
    // and keeps the loop going.
    while (write(p.wr.get(), chunk.data(), chunk.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    auto start = clock_type::now();
    errno = 0;
    EXPECT_EQ(write_timeout(p.wr.get(), "y", 1, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GE(seconds_since(start), 0.9);

    // With the reader gone and SIGPIPE ignored, write_timeout returns -2 rather than the -1 of a
    // timeout.
    p.rd.reset();
    EXPECT_EQ(write_timeout(p.wr.get(), "y", 1, 1), -2);
}

// Descriptor numbers past a select set's 1024 wait like any other.
TEST(Timed, DescriptorsAbove1023)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // Only the soft limit is raised, and only to 1600, enough for descriptors 1500 and 1501; the
    // raised limit stays for the rest of the process.
    if (lim.rlim_cur < 1600) {
        if (lim.rlim_max < 1600)
            GTEST_SKIP() << "descriptor limit below 1600";
        lim.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    }
    auto p = make_pipe();
    // dup2 places copies at fixed numbers above 1023; both the copies and the original pair are
    // closed when the test ends.
    unique_fd rd(dup2(p.rd.get(), 1500)), wr(dup2(p.wr.get(), 1501));
    ASSERT_EQ(rd.get(), 1500);
    ASSERT_EQ(wr.get(), 1501);

    char buf[8];
    EXPECT_EQ(read_timeout(rd.get(), buf, sizeof buf, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(write_timeout(wr.get(), "abc", 3, 1), 3);
    EXPECT_EQ(read_timeout(rd.get(), buf, sizeof buf, 1), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

// A signal during the wait ends it like a time-out.
TEST(Timed, SignalEndsTheWait)
{
    auto p = make_pipe();
    auto r = hvc_test::run_interrupted([&] {
        char buf[8];
        return read_timeout(p.rd.get(), buf, sizeof buf, 20);
    });
    // A 10-second bound against a 20-second limit shows the wait ended early rather than by timing
    // out.
    EXPECT_EQ(r.value, -1);
    EXPECT_EQ(r.error, EAGAIN);
    EXPECT_LT(r.seconds, 10);
}

TEST(PidFile, HoldsTheProcessIdAndANul)
{
    hvc_test::temp_dir dir;
    const std::string path = dir.file("pid");
    // The old content is longer than any process id, so the exact comparison below also shows
    // write_pid truncates the file to the id and one NUL byte.
    hvc_test::write_file(path, "a much longer old content");
    EXPECT_EQ(write_pid(path.c_str()), 0);
    EXPECT_EQ(hvc_test::read_file(path), std::to_string(getpid()) + std::string(1, '\0'));
    // A path in a directory that does not exist makes write_pid return -1.
    EXPECT_EQ(write_pid(dir.file("no-dir/pid").c_str()), -1);
}

} // namespace
