// The SSL-VPN connection interface against the daemon stand-in: the connect
// request, the messages that reach the callback, the stop, and the questions
// of the login answered from another thread.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/gmsg.h"
#include "common/hvc_shm.h"
#include "support/mac_root.h"
#include "vpn/vpnctl/libsslvpn.h"
#include "vpnctrld.h"

using hvc::test::MacRoot;
using hvc::test::VpnCtrld;
using Clock = std::chrono::steady_clock;

namespace {

// One record per callback call; the arrival time is read inside the callback, so the failure test
// can measure the delay from its own start time to a given message.
struct seen_msg {
    uint32_t type;
    int errcode;
    std::string text; // "msg" element, or "" when none
    Clock::time_point at;
};

// What the callback received; answers questions from a thread of its own
// when told how.
struct inbox {
    // Guards msgs and answerers. The callback's thread, the answerer threads and the test thread
    // all reach them.
    std::mutex m;
    // Notified once per recorded message; wait_for sleeps on it until enough messages have
    // arrived.
    std::condition_variable cv;
    std::vector<seen_msg> msgs;
    // When set, it is called for the question types 4 to 7 on a thread of its own. When unset,
    // questions are recorded but never answered.
    std::function<void(sslvpn_conn_t *, uint32_t)> answer;
    // Every thread the callback starts. The destructor joins them, and box is declared after the
    // daemon, so the answerers finish before the daemon goes away.
    std::vector<std::thread> answerers;

    ~inbox()
    {
        for (auto &t : answerers)
            t.join();
    }

    // Receives the user pointer given to sslvpn_connect. Under the lock it copies the type, the
    // errcode and the "msg" text, wakes the waiters, and for a question type starts an answerer
    // that replies through conn.
    static void callback(sslvpn_conn_t *conn, gmsg_t *msg, void *user)
    {
        auto *self = static_cast<inbox *>(user);
        // Read before the lock is taken. A message without a "msg" element gives null here, which
        // is stored as "".
        const char *text = gmsg_get_str(msg, "msg");
        std::lock_guard lock(self->m);
        self->msgs.push_back({msg->msg_type, gmsg_get_int(msg, "errcode"), text ? text : "", Clock::now()});
        self->cv.notify_all();
        if (self->answer && msg->msg_type >= 4 && msg->msg_type <= 7) {
            uint32_t type = msg->msg_type;
            // The thread captures its own copy of the function, not a reference into box.
            auto answer = self->answer;
            // The answer comes after the callback has returned.
            self->answerers.emplace_back([conn, type, answer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                answer(conn, type);
            });
        }
    }

    // Returns false when fewer than n messages have arrived within ms. The default of 8000 ms
    // bounds every wait in these tests.
    bool wait_for(size_t n, int ms = 8000)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return msgs.size() >= n; });
    }

    // A snapshot of the types in arrival order, taken under the lock so it never sees a
    // half-pushed record.
    std::vector<uint32_t> types()
    {
        std::lock_guard lock(m);
        std::vector<uint32_t> out;
        for (auto &s : msgs)
            out.push_back(s.type);
        return out;
    }
};

// Zeroing the whole record first leaves every unset text empty and every flag at 0. So port,
// cookie and the scripts start empty unless a test sets them, and the strcpy calls need texts that
// fit their fields.
std::unique_ptr<sslvpn_conn_config_t> make_config(const char *server)
{
    auto c = std::make_unique<sslvpn_conn_config_t>();
    std::memset(c.get(), 0, sizeof *c);
    std::strcpy(c->server, server);
    std::strcpy(c->user, "alice");
    std::strcpy(c->password, "secret");
    std::strcpy(c->vpnname, "office");
    std::strcpy(c->plkversion, "5");
    c->loglevel = 2;
    return c;
}

// Lets unique_ptr release a parsed message with gmsg_release when it leaves scope.
struct gmsg_deleter {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using gmsg_ptr = std::unique_ptr<gmsg_t, gmsg_deleter>;

// Turns one frame the daemon received into a message. The tests assert that the result is non-null
// before they read any of its fields.
gmsg_ptr parse(const std::string &frame)
{
    return gmsg_ptr(gmsg_parse_buffer(frame.data(), static_cast<int>(frame.size())));
}

} // namespace

TEST(LibSslvpn, NoLoginRequestMessagesAndStop)
{
    MacRoot root;
    // Four scripted replies follow the first request. The raw frame yields no callback, so the box
    // sees a locally made type 1 first, then the gmsg types 0, 2 and 9.
    VpnCtrld daemon(root, "on 1:1 gmsg 0\n"
                          "on 1:1 gmsg 2 state=up\n"
                          "on 1:1 raw 0 6 00000000\n"
                          "on 1:1 gmsg 9 other=1\n");
    auto cfg = make_config("gw.example.test");
    cfg->no_login = 1;
    cfg->exclusive_routing = 1;
    std::strcpy(cfg->ondisconnect_script, "/bin/down");
    inbox box;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    // sslvpn_connect makes the new record the global current connection. The question getters used
    // later depend on that.
    EXPECT_EQ(cur_connection, conn);
    std::memset(cfg.get(), 0, sizeof *cfg); // the library keeps its own copy
    ASSERT_TRUE(box.wait_for(4));
    EXPECT_EQ(box.types(), (std::vector<uint32_t> {1, 0, 2, 9}));

    // Before the stop, exactly one frame reaches the daemon: the connect request, with ctrl_type 1
    // and msg_type 1.
    auto msgs = daemon.wait_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    gmsg_ptr req = parse(msgs[0]);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->ctrl_type, 1u);
    EXPECT_EQ(req->msg_type, 1u);
    EXPECT_STREQ(gmsg_get_str(req.get(), "server"), "gw.example.test");
    // With no_login set, the name goes out unresolved, so server and ori_server match. Compare the
    // cookie test, where localhost becomes an address.
    EXPECT_STREQ(gmsg_get_str(req.get(), "ori_server"), "gw.example.test");
    // Port 443 appears although make_config left the port at 0.
    EXPECT_EQ(gmsg_get_int(req.get(), "port"), 443);
    EXPECT_STREQ(gmsg_get_str(req.get(), "user"), "alice");
    EXPECT_STREQ(gmsg_get_str(req.get(), "password"), "secret");
    // The cookie is sent as an empty string, not left out. An unset onconnect_script, by contrast,
    // is absent.
    EXPECT_STREQ(gmsg_get_str(req.get(), "cookie"), "");
    EXPECT_STREQ(gmsg_get_str(req.get(), "plkversion"), "5");
    EXPECT_STREQ(gmsg_get_str(req.get(), "vpnname"), "office");
    EXPECT_EQ(gmsg_get_int(req.get(), "loglevel"), 2);
    EXPECT_EQ(gmsg_get_int(req.get(), "calling_uid"), static_cast<int>(getuid()));
    EXPECT_EQ(gmsg_get_int(req.get(), "calling_gid"), static_cast<int>(getgid()));
    EXPECT_EQ(gmsg_get_str(req.get(), "onconnect_script"), nullptr);
    EXPECT_STREQ(gmsg_get_str(req.get(), "ondisconnect_script"), "/bin/down");
    // exclusive_routing = 1 is sent as the text "1". The cookie test shows the key absent when
    // routing is 0.
    EXPECT_STREQ(gmsg_get_str(req.get(), "exlrt_enabled"), "1");
    // su_userid is absent when running as root, and carries the caller's uid otherwise.
    if (getuid() == 0)
        EXPECT_EQ(gmsg_get_str(req.get(), "su_userid"), nullptr);
    else
        EXPECT_EQ(gmsg_get_int(req.get(), "su_userid"), static_cast<int>(getuid()));

    auto start = Clock::now();
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    // The first stop takes at least 500 ms and sends a second frame to the daemon, of msg_type 2.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
    msgs = daemon.wait_messages(2);
    ASSERT_EQ(msgs.size(), 2u);
    gmsg_ptr bye = parse(msgs[1]);
    ASSERT_NE(bye, nullptr);
    EXPECT_EQ(bye->msg_type, 2u);

    // The record stays readable; a second stop does nothing.
    EXPECT_EQ(conn->stopping, 1);
    EXPECT_EQ(conn->socket, -1);
    EXPECT_EQ(cur_connection, nullptr);
    // The second stop on the same record returns in under 400 ms and sends nothing. The extra 100
    // ms sleep lets any late frame show up before the count is checked.
    start = Clock::now();
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(daemon.messages().size(), 2u);
    EXPECT_EQ(sslvpn_disconnect(nullptr), -1);
}

TEST(LibSslvpn, CookieSkipsLoginButNameIsResolved)
{
    MacRoot root;
    // An empty script means the daemon never replies, so only the locally made type 1 message
    // reaches the box.
    VpnCtrld daemon(root, "");
    auto cfg = make_config("localhost");
    std::strcpy(cfg->cookie, "SESSION-COOKIE");
    std::strcpy(cfg->split_tunnel, "10.0.0.0/8");
    inbox box;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    auto msgs = daemon.wait_messages(1);
    ASSERT_EQ(msgs.size(), 1u);
    gmsg_ptr req = parse(msgs[0]);
    ASSERT_NE(req, nullptr);
    std::string server = gmsg_get_str(req.get(), "server");
    // The connect resolves localhost, and either address family is accepted; ori_server keeps the
    // name as given.
    EXPECT_TRUE(server == "127.0.0.1" || server == "::1") << server;
    EXPECT_STREQ(gmsg_get_str(req.get(), "ori_server"), "localhost");
    EXPECT_STREQ(gmsg_get_str(req.get(), "cookie"), "SESSION-COOKIE");
    EXPECT_STREQ(gmsg_get_str(req.get(), "split_tunnel"), "10.0.0.0/8");
    EXPECT_EQ(gmsg_get_str(req.get(), "exlrt_enabled"), nullptr);
    EXPECT_EQ(box.types(), (std::vector<uint32_t> {1}));
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
}

// daemon says whether a VpnCtrld runs; errcode is what the type 3 message must carry; min_ms is
// the least time from connect to that message.
struct failure_case {
    const char *name;
    const char *server;
    bool daemon;
    int errcode;
    int min_ms;
};

// Lets gtest print a case by its name instead of by its raw bytes.
void PrintTo(const failure_case &c, std::ostream *os)
{
    *os << c.name;
}

class LibSslvpnFailure : public ::testing::TestWithParam<failure_case> {};

// sslvpn_connect returns a record even when the connection cannot be made. The failure arrives
// later as a type 3 message after the type 1.
TEST_P(LibSslvpnFailure, ReportedAfterConnecting)
{
    const failure_case &c = GetParam();
    MacRoot root;
    std::unique_ptr<VpnCtrld> daemon;
    if (c.daemon)
        daemon = std::make_unique<VpnCtrld>(root, "");
    auto cfg = make_config(c.server);
    // A cookie is set, as in the test whose name says a cookie skips the login.
    std::strcpy(cfg->cookie, "C");
    inbox box;
    auto start = Clock::now();
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(box.wait_for(2));
    // The extra 200 ms lets any second report arrive, so the size check catches duplicates.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard lock(box.m);
        ASSERT_EQ(box.msgs.size(), 2u);
        EXPECT_EQ(box.msgs[0].type, 1u);
        EXPECT_EQ(box.msgs[1].type, 3u);
        EXPECT_EQ(box.msgs[1].errcode, c.errcode);
        EXPECT_GE(box.msgs[1].at - start, std::chrono::milliseconds(c.min_ms));
    }
    EXPECT_EQ(conn->stopping, 0); // stays current until the caller stops it
    EXPECT_EQ(cur_connection, conn);
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    if (daemon) {
        // No frame reached the daemon at all, neither a connect request nor a stop.
        EXPECT_TRUE(daemon->messages().empty());
    }
}

// An unresolvable name is reported as -120 with no minimum delay. With no daemon listening, the
// report is -113 after at least 2900 ms.
INSTANTIATE_TEST_SUITE_P(Cases, LibSslvpnFailure,
                         ::testing::Values(failure_case {"unresolvable", "no-such-host.invalid", true, -120, 0},
                                           failure_case {"no_daemon", "127.0.0.1", false, -113, 2900}),
                         [](const auto &info) { return std::string(info.param.name); });

// However the daemon's side of the channel ends, the caller that still
// wants the tunnel hears of it exactly once.
TEST(LibSslvpn, DaemonGoneIsReportedOnce)
{
    // Each ending gets a fresh root and daemon. The script replies with type 2 and then ends the
    // channel in the given way.
    for (const char *ending : {"close", "truncated 1 2 00000000", "shortheader"}) {
        SCOPED_TRACE(ending);
        MacRoot root;
        VpnCtrld daemon(root, std::string("on 1:1 gmsg 2 state=up\non 1:1 ") + ending + "\n");
        auto cfg = make_config("127.0.0.1");
        cfg->no_login = 1;
        inbox box;
        sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
        ASSERT_NE(conn, nullptr);
        ASSERT_TRUE(box.wait_for(3));
        // The 300 ms pause gives a duplicate report time to appear before the count of three is
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        {
            std::lock_guard lock(box.m);
            ASSERT_EQ(box.msgs.size(), 3u);
            EXPECT_EQ(box.msgs[1].type, 2u);
            EXPECT_EQ(box.msgs[2].type, 3u);
            EXPECT_EQ(box.msgs[2].errcode, -113);
        }
        EXPECT_EQ(cur_connection, conn); // still the caller's to stop
        EXPECT_EQ(sslvpn_disconnect(conn), 0);
        // Still exactly 1, 2, 3 after the stop, so stopping a channel that is already gone adds no
        // report.
        EXPECT_EQ(box.types(), (std::vector<uint32_t> {1, 2, 3}));
    }
}

TEST(LibSslvpn, ItsOwnStopIsNotReported)
{
    MacRoot root;
    // Here the channel closing is scripted around the library's own stop. Only types 1 and 2 reach
    // the box, with no type 3.
    VpnCtrld daemon(root, "on 1:1 gmsg 2 state=up\non 1:2 close\n");
    auto cfg = make_config("127.0.0.1");
    cfg->no_login = 1;
    inbox box;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(box.wait_for(2));
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    EXPECT_EQ(daemon.wait_messages(2).size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(box.types(), (std::vector<uint32_t> {1, 2}));
}

TEST(LibSslvpn, QuestionsWithoutConnectionReturnAtOnce)
{
    // Relies on every earlier test having stopped its connection.
    ASSERT_EQ(cur_connection, nullptr);
    char buf[16] = "keep";
    // With no connection, each getter returns at once and leaves its output untouched: the token
    // and certificate getters return 0, the other two return -1, and every sender returns -1.
    EXPECT_EQ(get_token_from_gui(nullptr, "Token:", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "keep");
    EXPECT_EQ(get_new_password_answer_from_gui(nullptr, "New:", buf, sizeof buf), -1);
    int32_t answer = 42;
    EXPECT_EQ(get_invalid_cert_answer_from_gui(nullptr, &answer, nullptr), 0);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(get_limited_user_answer_from_gui(nullptr, &answer), -1);
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(sslvpn_send_token(nullptr, "x"), -1);
    EXPECT_EQ(sslvpn_send_new_password_answer(nullptr, "x"), -1);
    EXPECT_EQ(sslvpn_send_invalid_peer_cert_answer(nullptr, 1), -1);
    EXPECT_EQ(sslvpn_send_limited_user_answer(nullptr, 1), -1);
}

TEST(LibSslvpn, QuestionsAnsweredFromAnotherThread)
{
    MacRoot root;
    VpnCtrld daemon(root, "");
    auto cfg = make_config("127.0.0.1");
    cfg->no_login = 1;
    inbox box;
    std::string long_token(70, 'T');
    // Captured by reference in the answer function, so assigning "" later changes the next token
    // answer.
    std::string token_answer = long_token;
    // Longer than a token answer keeps, separators and all.
    std::string new_password = std::string(200, 'p') + "|&`+%";
    // 200 'p' plus the five separators make 205 characters; 50 'q' bring the text to exactly 255.
    new_password += std::string(255 - new_password.size(), 'q');
    box.answer = [&](sslvpn_conn_t *conn, uint32_t type) {
        switch (type) {
        case VPN_SERVER_MSG_TOKEN_REQUEST:
            sslvpn_send_token(conn, token_answer.c_str());
            break;
        case VPN_SERVER_MSG_NEW_PASSWORD:
            // Too long for any login buffer: refused, and the question waits.
            EXPECT_EQ(sslvpn_send_new_password_answer(conn, std::string(256, 'x').c_str()), -2);
            EXPECT_EQ(sslvpn_send_new_password_answer(conn, new_password.c_str()), 0);
            break;
        case VPN_SERVER_MSG_INVALID_CERT:
            sslvpn_send_invalid_peer_cert_answer(conn, 1);
            break;
        case VPN_SERVER_MSG_LIMITED_USER:
            sslvpn_send_limited_user_answer(conn, 5);
            break;
        }
    };
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    // Waits for the connect request, so the questions below find a current connection.
    daemon.wait_messages(1);

    char buf[256] = "";
    // Each getter call sends a type 4 to 7 question to the callback. It returns once the answerer
    // thread has replied through the matching sender.
    EXPECT_EQ(get_token_from_gui(nullptr, "Enter token$code", buf, sizeof buf), 0);
    // The 70-character answer is kept as 63 characters, even though buf holds 256.
    EXPECT_EQ(std::string(buf), long_token.substr(0, 63));

    // An empty token answer leaves the buffer as it was.
    token_answer = "";
    std::strcpy(buf, "previous");
    EXPECT_EQ(get_token_from_gui(nullptr, "again", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "previous");

    // A new password comes back whole, or not at all when the buffer is too small.
    char whole[256] = "";
    // Returns 1 with all 255 characters in a 256-byte buffer. A 255-byte buffer has no room for
    // the NUL, so that call returns -1 and leaves small as it was.
    EXPECT_EQ(get_new_password_answer_from_gui(nullptr, "New password", whole, sizeof whole), 1);
    EXPECT_EQ(std::string(whole), new_password);
    char small[255] = "keep";
    EXPECT_EQ(get_new_password_answer_from_gui(nullptr, "New password", small, sizeof small), -1);
    EXPECT_STREQ(small, "keep");

    int32_t answer = 0;
    int trust_marker = 0;
    // The third pointer is kept on the connection record as conn->trust.
    EXPECT_EQ(get_invalid_cert_answer_from_gui(nullptr, &answer, &trust_marker), 0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(conn->trust, &trust_marker);

    EXPECT_EQ(get_limited_user_answer_from_gui(nullptr, &answer), 0);
    EXPECT_EQ(answer, 5);

    {
        std::lock_guard lock(box.m);
        std::vector<std::pair<uint32_t, std::string>> got;
        for (auto &s : box.msgs)
            got.emplace_back(s.type, s.text);
        std::vector<std::pair<uint32_t, std::string>> want = {
            {1, ""}, {4, "Enter token$code"}, {4, "again"}, {6, "New password"}, {6, "New password"}, {5, ""}, {7, ""}};
        EXPECT_EQ(got, want);
    }
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
}

TEST(LibSslvpn, StopReleasesAQuestionThatIsNeverAnswered)
{
    MacRoot root;
    VpnCtrld daemon(root, "");
    auto cfg = make_config("127.0.0.1");
    cfg->no_login = 1;
    inbox box;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    daemon.wait_messages(1);
    int32_t answer = 9;
    // box.answer is unset, so nothing ever answers this question; the asker blocks until the stop.
    std::thread asker([&] { get_limited_user_answer_from_gui(nullptr, &answer); });
    // Waiting for the type 7 question ensures the asker is already waiting when the stop comes.
    ASSERT_TRUE(box.wait_for(2));
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
    asker.join();
    EXPECT_EQ(answer, 0); // no answer counts as giving up
}

TEST(LibSslvpn, StatisticsPublishedByTheDaemon)
{
    MacRoot root;
    // The statistics come before the type 2 reply in the script, so waiting for that reply orders
    // the read after them.
    VpnCtrld daemon(root, "on 1:1 stats 4096 8192\non 1:1 gmsg 2\n");
    uint64_t sent = 1, recv = 1;
    // Works with a null connection and reads 0 from the status file before anything connects.
    ASSERT_EQ(sslvpn_get_statistics(nullptr, &sent, &recv), 0);
    EXPECT_EQ(sent, 0u); // a fresh status file holds empty texts
    EXPECT_EQ(recv, 0u);
    auto cfg = make_config("127.0.0.1");
    cfg->no_login = 1;
    inbox box;
    sslvpn_conn_t *conn = sslvpn_connect(cfg.get(), inbox::callback, &box);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(box.wait_for(2));
    ASSERT_EQ(sslvpn_get_statistics(conn, &sent, &recv), 0);
    EXPECT_EQ(sent, 4096u);
    EXPECT_EQ(recv, 8192u);
    EXPECT_EQ(sslvpn_disconnect(conn), 0);
}
