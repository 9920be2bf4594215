// Repetition: many connect / traffic / disconnect cycles of one session, and
// many sessions made and destroyed in one client process, leave nothing
// behind. Counts: HVC_REL_CYCLES (CI 3) and HVC_REL_SESSIONS (CI 20); the
// long run is HVC_REL_CYCLES=200 HVC_REL_SESSIONS=50.
#include "rel_bed.h"
#include "session.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using namespace std::chrono_literals;
using hvc_rel::count_from_env;

TEST(Repetition, ConnectTrafficDisconnectCyclesLeaveNothingBehind)
{
    hvc_test::vpn_bed bed("rep", {}, true);
    if (!bed.ok())
        GTEST_SKIP() << bed.why();
    hvc_rel::driven_session s(bed);
    ASSERT_TRUE(s.ready()) << s.driver().output();
    const pid_t client = s.client_pid();
    // The client and its session process are all that may stay.
    const auto idle_pids = hvc_rel::settled_pids(bed);
    ASSERT_EQ(idle_pids.size(), 2u);
    const std::string fd_dir = "/proc/" + std::to_string(client) + "/fd";
    const std::string task_dir = "/proc/" + std::to_string(client) + "/task";
    const int fds = hvc_rel::entries(fd_dir);
    const int threads = hvc_rel::entries(task_dir);
    ASSERT_GT(fds, 0);

    const int cycles = count_from_env("HVC_REL_CYCLES", 3);
    for (int i = 1; i <= cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        ASSERT_TRUE(s.connect(false));
        auto ping = bed.ping(2);
        ASSERT_EQ(ping.status, 0) << ping.out << ping.err;
        s.driver().send_line("stats");
        ASSERT_TRUE(s.driver().expect("stats:", 5s));
        ASSERT_TRUE(s.driver().expect("\n", 5s));
        ASSERT_TRUE(s.disconnect());
        ASSERT_TRUE(hvc_rel::left_as_before(bed, idle_pids));
        EXPECT_EQ(hvc_rel::entries(fd_dir), fds);
        EXPECT_EQ(hvc_rel::entries(task_dir), threads);
    }
    // Each cycle said "Tunnel running" once, and nothing went down.
    EXPECT_EQ(s.driver().count("status:Tunnel running\n"), static_cast<size_t>(cycles));
    EXPECT_EQ(s.driver().count("down:"), 0u) << s.driver().output();
    ASSERT_TRUE(s.exit());
    EXPECT_TRUE(hvc_rel::left_as_before(bed, {}));
    RecordProperty("cycles", cycles);
}

// A port on loopback that refuses connections, so that each connect runs
// the login child and fails fast.
int closed_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

size_t allocated_bytes()
{
    if (__sanitizer_get_current_allocated_bytes)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

// Reaps adopted session processes; true once none is left.
bool no_children_left(std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        pid_t r = waitpid(-1, nullptr, WNOHANG);
        if (r < 0 && errno == ECHILD)
            return true;
        if (r == 0) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(10ms);
        }
    }
}

TEST(Repetition, ManySessionsInOneClientProcessLeaveNothingBehind)
{
    hvc_test::temp_dir home;
    const char *old = getenv("HOME");
    const std::string old_home = old ? old : "";
    setenv("HOME", home.path().c_str(), 1);
    // Session processes leave us by a double fork; as a subreaper this
    // process adopts them, so that their end can be seen and waited for.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const int port = closed_port();

    auto one = [&](bool with_login) {
        const char *error = nullptr;
        sslvpn_session *s = sslvpn_session_create(home.path().c_str(), "127.0.0.1", port, nullptr, "demo",
                                                  "demo-pass", nullptr, 0, nullptr, nullptr, nullptr, nullptr, &error);
        ASSERT_NE(s, nullptr) << (error ? error : "");
        if (with_login) {
            ASSERT_EQ(sslvpn_session_connect(s), 0);
            int code = 0;
            for (int i = 0; i < 1000 && code == 0; ++i) {
                code = sslvpn_session_take_down_code(s);
                if (code == 0)
                    std::this_thread::sleep_for(10ms);
            }
            EXPECT_EQ(code, 2) << "the failed login is reported";
        }
        sslvpn_session_destroy(s);
    };

    // A first round warms up what is made once per process.
    one(true);
    ASSERT_TRUE(no_children_left(10s));
    const int fds = hvc_rel::entries("/proc/self/fd");
    const int threads = hvc_rel::entries("/proc/self/task");
    const size_t bytes = allocated_bytes();

    const int sessions = count_from_env("HVC_REL_SESSIONS", 20);
    for (int i = 0; i < sessions; ++i) {
        SCOPED_TRACE("session " + std::to_string(i));
        one(i % 2 == 0);
        if (::testing::Test::HasFatalFailure())
            break;
    }
    EXPECT_TRUE(no_children_left(20s)) << "session processes still run";
    EXPECT_EQ(hvc_rel::entries("/proc/self/fd"), fds);
    EXPECT_EQ(hvc_rel::entries("/proc/self/task"), threads);
    // Allocations come back: a leak of even one record per session would
    // show as a steady rise.
    const size_t after = allocated_bytes();
    EXPECT_LT(after, bytes + 64 * 1024) << "allocated before " << bytes << ", after " << after;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    setenv("HOME", old_home.c_str(), 1);
    RecordProperty("sessions", sessions);
}

} // namespace
