// The session interface: its client half on socket pairs the test plays the
// session process on, and whole sessions whose session process really runs
// (logins that fail fast, or a test gateway on loopback whose tunnel cannot
// start in a helper directory without helpers). No root needed.
#include "log.h"
#include "log_name.h"
#include "session.h"
#include "session_proc.h"

#include "hostile_cert.h"
#include "message.h"
#include "session_events.h"
#include "support/hostile_proxy.h"
#include "support/test_gateway.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct unit {
    int32_t type = -1;
    std::string text;
    int32_t value = 0;
    int length = 0;
};

// The next unit on fd within the time, or nullopt.
std::optional<unit> read_unit(int fd, std::chrono::milliseconds limit)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE + 1);
    int n = recv_msg(fd, buf.data(), SSLVPN_MSG_BUFSIZE);
    if (n < 4)
        return std::nullopt;
    unit u;
    u.length = n;
    memcpy(&u.type, buf.data(), 4);
    buf[static_cast<size_t>(n)] = '\0';
    u.text = buf.data() + 4;
    if (n >= 8)
        memcpy(&u.value, buf.data() + 4, 4);
    return u;
}

// Calls take(buf, size) until it gives something; its text, or nullopt.
template <class Take>
std::optional<std::string> poll_text(Take take, size_t size = 16384, std::chrono::milliseconds limit = 5s)
{
    std::vector<char> buf(size);
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int n = take(buf.data(), buf.size());
        if (n > 0) {
            EXPECT_EQ(static_cast<size_t>(n), strlen(buf.data()) + 1);
            return std::string(buf.data());
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// The client half with the test as its session process.
class ClientHalf : public ::testing::Test {
protected:
    void SetUp() override
    {
        int cmd[2], msg[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmd), 0);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, msg), 0);
        cmd_peer_ = cmd[1];
        msg_peer_ = msg[1];
        s_ = hvc::session::attach(cmd[0], msg[0]);
        ASSERT_NE(s_, nullptr);
    }
    void TearDown() override
    {
        sslvpn_session_destroy(s_);
        close(cmd_peer_);
        close(msg_peer_);
    }
    void send_text(int type, const std::string &text) { ASSERT_EQ(send_text_msg(msg_peer_, type, text.c_str()), 0); }
    void send_int(int type, int value) { ASSERT_EQ(send_int_msg(msg_peer_, type, value), 0); }

    sslvpn_session *s_ = nullptr;
    int cmd_peer_ = -1;
    int msg_peer_ = -1;
};

using getter = int (*)(sslvpn_session *, char *, size_t);

struct text_case {
    const char *name;
    int type;
    getter get;
    size_t field;
};

void PrintTo(const text_case &c, std::ostream *os)
{
    *os << c.name;
}

class StoredText : public ClientHalf, public ::testing::WithParamInterface<text_case> {};

// A text longer than its buffer is cut to the buffer less one, and taken once.
TEST_P(StoredText, CutToItsBufferAndTakenOnce)
{
    const auto &c = GetParam();
    const std::string text(300, 'x');
    send_text(c.type, text);
    auto got = poll_text([&](char *b, size_t n) { return c.get(s_, b, n); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, text.substr(0, c.field - 1));
    char buf[64];
    EXPECT_EQ(c.get(s_, buf, sizeof buf), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, StoredText,
                         ::testing::Values(text_case{"status", SSLVPN_MSG_STATUS, sslvpn_session_get_status, 256},
                                           text_case{"notice", SSLVPN_MSG_NOTICE, sslvpn_session_get_notice, 256},
                                           text_case{"button", SSLVPN_MSG_BUTTON, sslvpn_session_get_button, 16}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientHalf, TakenTextIsCutToTheCallersBuffer)
{
    send_text(SSLVPN_MSG_STATUS, "Tunnel running");
    auto got = poll_text([&](char *b, size_t n) { return sslvpn_session_get_status(s_, b, n); }, 7);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "Tunnel");
    EXPECT_EQ(sslvpn_session_get_status(s_, nullptr, 10), 0);
}

TEST_F(ClientHalf, PolledPromptIsTakenOnceAndItsAnswerSentBack)
{
    send_text(SSLVPN_MSG_PROMPT, "Token code:");
    auto got = poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "Token code:");
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_prompt(s_, buf, sizeof buf), 0);
    // Nothing goes back before the answer.
    EXPECT_FALSE(read_unit(msg_peer_, 200ms));

    sslvpn_session_answer_prompt(s_, "424242");
    auto u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, SSLVPN_MSG_PROMPT);
    EXPECT_EQ(u->text, "424242");
    EXPECT_EQ(u->length, 4 + 7);
}

// The answer never lands where a poller looks for the next question.
TEST_F(ClientHalf, AnswerIsNeverShownAsAPrompt)
{
    send_text(SSLVPN_MSG_PROMPT, "ChangePassword:expired");
    // Wait until the thread waits for the answer, without taking the prompt.
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
        pthread_mutex_lock(&s_->mutex);
        waiting = s_->prompt[0] != '\0';
        pthread_mutex_unlock(&s_->mutex);
        if (!waiting)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(waiting);
    sslvpn_session_answer_prompt(s_, "new-secret");
    auto u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "new-secret");
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_prompt(s_, buf, sizeof buf), 0);
}

TEST_F(ClientHalf, AnswerGivenBeforeThePromptIsDropped)
{
    sslvpn_session_answer_prompt(s_, "stale");
    send_text(SSLVPN_MSG_PROMPT, "Token code:");
    ASSERT_TRUE(poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); }));
    EXPECT_FALSE(read_unit(msg_peer_, 300ms));
    sslvpn_session_answer_prompt(s_, nullptr);
    auto u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "");
    EXPECT_EQ(u->length, 5);
}

TEST_F(ClientHalf, LongAnswerArrivesCutTo16383)
{
    send_text(SSLVPN_MSG_PROMPT, "Token code:");
    ASSERT_TRUE(poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); }));
    sslvpn_session_answer_prompt(s_, std::string(20000, 'a').c_str());
    auto u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, std::string(16383, 'a'));
}

TEST_F(ClientHalf, PromptCallbackAnswersAtOnceAndNullIsEmpty)
{
    hvc_test::session_events ev;
    int asked = 0;
    ev.answer = [&](const std::string &) { return ++asked == 1 ? std::string("yes") : std::string(); };
    ev.attach(s_);
    send_text(SSLVPN_MSG_PROMPT, "Certificate:x");
    auto u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "yes");

    // A callback that answers null.
    sslvpn_session_set_prompt_callback(
        s_, [](void *, const char *) -> const char * { return nullptr; }, nullptr);
    send_text(SSLVPN_MSG_PROMPT, "Token code:");
    u = read_unit(msg_peer_, 5s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, SSLVPN_MSG_PROMPT);
    EXPECT_EQ(u->text, "");
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_prompt(s_, buf, sizeof buf), 0);
}

TEST_F(ClientHalf, DownCodeAndFlagAreStoredUntilTaken)
{
    send_int(SSLVPN_MSG_DOWN, SSLVPN_DOWN_TLS_FAILED);
    send_text(SSLVPN_MSG_FLAG, "");
    send_text(SSLVPN_MSG_STATUS, "after");
    ASSERT_TRUE(poll_text([&](char *b, size_t n) { return sslvpn_session_get_status(s_, b, n); }));
    EXPECT_EQ(sslvpn_session_take_down_code(s_), SSLVPN_DOWN_TLS_FAILED);
    EXPECT_EQ(sslvpn_session_take_down_code(s_), 0);
    EXPECT_EQ(sslvpn_session_take_flag(s_), 1);
    EXPECT_EQ(sslvpn_session_take_flag(s_), 0);
}

// A window polls the down code now and then: the routes' failure (2), which
// ends its keep-alive as it ends the command line's, and the session
// process's "tunnel closed" (3) right after it may both come between two
// polls. The 2 is what the poll takes.
TEST_F(ClientHalf, AFailedStartIsNotHiddenByTheEndThatFollowsIt)
{
    const std::vector<std::vector<int>> between_polls = {
        {SSLVPN_DOWN_START_FAILED, SSLVPN_DOWN_TUNNEL_CLOSED},
        {SSLVPN_DOWN_SETUP_TIMEOUT, SSLVPN_DOWN_START_FAILED, SSLVPN_DOWN_TUNNEL_CLOSED},
        {SSLVPN_DOWN_TUNNEL_CLOSED, SSLVPN_DOWN_START_FAILED, SSLVPN_DOWN_SESSION_KILLED},
    };
    for (size_t i = 0; i < between_polls.size(); ++i) {
        for (int code : between_polls[i])
            send_int(SSLVPN_MSG_DOWN, code);
        const std::string mark = "polled " + std::to_string(i);
        send_text(SSLVPN_MSG_STATUS, mark.c_str());
        ASSERT_EQ(poll_text([&](char *b, size_t n) { return sslvpn_session_get_status(s_, b, n); }), mark);
        EXPECT_EQ(sslvpn_session_take_down_code(s_), SSLVPN_DOWN_START_FAILED) << "row " << i;
        EXPECT_EQ(sslvpn_session_take_down_code(s_), 0) << "row " << i;
    }
}

TEST_F(ClientHalf, CallbacksGetEveryTypeAndUnknownTypesAreIgnored)
{
    hvc_test::session_events ev;
    ev.attach(s_);
    send_text(0, "zero");
    send_text(1, "one");
    send_text(10, "ten");
    send_text(-3, "negative");
    send_text(SSLVPN_MSG_CONFIG, "save-password:1,keep-alive:0,auto-connect:-1");
    send_int(SSLVPN_MSG_DOWN, SSLVPN_DOWN_SESSION_KILLED);
    send_text(SSLVPN_MSG_FLAG, "");
    send_text(SSLVPN_MSG_NOTICE, "n");
    send_text(SSLVPN_MSG_BUTTON, "1Connect");
    send_text(SSLVPN_MSG_STATUS, "Ready");
    ASSERT_TRUE(ev.wait_for("status:Ready", 5s)) << ev.dump();
    EXPECT_EQ(ev.all(), (std::vector<std::string>{"config:save-password:1,keep-alive:0,auto-connect:-1", "down:1",
                                                  "flag", "notice:n", "button:1Connect", "status:Ready"}));
    // What a callback got is not also kept for the getters.
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_status(s_, buf, sizeof buf), 0);
    EXPECT_EQ(sslvpn_session_take_down_code(s_), 0);
    EXPECT_EQ(sslvpn_session_take_flag(s_), 0);
}

TEST_F(ClientHalf, QuitMessageEndsTheThreadAndStoredTextsStay)
{
    send_text(SSLVPN_MSG_NOTICE, "kept");
    send_text(SSLVPN_MSG_QUIT, "");
    send_text(SSLVPN_MSG_STATUS, "never handled");
    std::this_thread::sleep_for(300ms);
    auto got = poll_text([&](char *b, size_t n) { return sslvpn_session_get_notice(s_, b, n); });
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "kept");
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_status(s_, buf, sizeof buf), 0);
}

TEST_F(ClientHalf, CommandsAndTheExitOnDestroy)
{
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_EQ(sslvpn_session_disconnect(s_), 0);
    ASSERT_EQ(sslvpn_session_send_command(s_, 5), 0);
    for (int expected : {0, 1, 5}) {
        auto u = read_unit(cmd_peer_, 2s);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->length, 4);
        EXPECT_EQ(u->type, expected);
    }
    sslvpn_session_destroy(s_);
    s_ = nullptr;
    auto u = read_unit(cmd_peer_, 2s);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->type, SSLVPN_CMD_EXIT);
}

TEST_F(ClientHalf, FailedSendGivesMinusOneAndTheReason)
{
    close(cmd_peer_);
    cmd_peer_ = -1;
    EXPECT_EQ(sslvpn_session_connect(s_), -1);
    EXPECT_STRNE(sslvpn_session_get_error(s_), "");
}

// Destroy must not hang while the event thread waits for an answer that
// will never come, nor while it waits for a message.
TEST_F(ClientHalf, DestroyEndsAThreadWaitingForAnAnswer)
{
    send_text(SSLVPN_MSG_PROMPT, "Token code:");
    ASSERT_TRUE(poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); }));
    auto start = std::chrono::steady_clock::now();
    sslvpn_session_destroy(s_);
    s_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientHalf, DestroyEndsAThreadWaitingForMessages)
{
    std::this_thread::sleep_for(50ms);
    auto start = std::chrono::steady_clock::now();
    sslvpn_session_destroy(s_);
    s_ = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(ClientHalf, StatisticsReadTheSharedMapping)
{
    sslvpn_statistics st{1, 1, 1};
    sslvpn_session_get_statistics(s_, &st);
    EXPECT_EQ(st.bytes_received, 0u);
    EXPECT_EQ(st.bytes_sent, 0u);
    EXPECT_EQ(st.link_up, 0);
    // Written by another process, as the tunnel process does.
    pid_t pid = fork();
    if (pid == 0) {
        s_->shared->bytes_received = 5000000000ull;
        s_->shared->bytes_sent = 42;
        s_->shared->link_up = 1;
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    sslvpn_session_get_statistics(s_, &st);
    EXPECT_EQ(st.bytes_received, 5000000000ull);
    EXPECT_EQ(st.bytes_sent, 42u);
    EXPECT_EQ(st.link_up, 1);
}

struct line_case {
    const char *line;
    const char *tunnel_text;
    const char *cookie;
    int version;
    int exclusive;
};

class SuccessLine : public ::testing::TestWithParam<line_case> {};

TEST_P(SuccessLine, SplitsIntoTheTunnelsArguments)
{
    const auto &c = GetParam();
    const auto f = hvc::session::parse_success_line(c.line);
    EXPECT_EQ(f.tunnel_text, c.tunnel_text);
    EXPECT_EQ(f.cookie, c.cookie);
    EXPECT_EQ(f.version, c.version);
    EXPECT_EQ(f.exclusive_routing, c.exclusive);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SuccessLine,
    ::testing::Values(line_case{"0|10.0.0.1|443|1||c00kie|1", "", "c00kie", 1, 1},
                      line_case{"0|10.0.0.1|443|1||c00kie", "", "c00kie", 1, 0},
                      line_case{"0|gw|443|0|10.1.0.0/255.255.0.0|ck|0x10", "10.1.0.0/255.255.0.0", "ck", 0, 16},
                      line_case{"0|gw|443|010|t|ck|010", "t", "ck", 8, 8},
                      line_case{"0|gw|443|1|t|ck|-1", "t", "ck", 1, 0},
                      line_case{"0|gw|443|1|t|ck|yes", "t", "ck", 1, 0},
                      line_case{"0", "", "", 0, 0}));

TEST(SessionInterface, DestroyOfNullDoesNothing)
{
    sslvpn_session_destroy(nullptr);
    SUCCEED();
}

// Two processes writing whole units to one socket at once, as the session
// process and its tunnel process do: every unit arrives whole and in one
// piece, none is lost.
TEST(SessionInterface, UnitsFromTwoProcessesNeverInterleave)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    constexpr int per_writer = 200;
    std::vector<pid_t> writers;
    for (char fill : {'a', 'b'}) {
        pid_t pid = fork();
        if (pid == 0) {
            close(pair[0]);
            for (int i = 0; i < per_writer; ++i) {
                std::string text(static_cast<size_t>(1000 + (i * 97) % 15383), fill);
                if (send_text_msg(pair[1], SSLVPN_MSG_STATUS, text.c_str()) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    close(pair[1]);
    int counts[2] = {0, 0};
    for (int i = 0; i < 2 * per_writer; ++i) {
        auto u = read_unit(pair[0], 10s);
        ASSERT_TRUE(u) << "unit " << i;
        ASSERT_EQ(u->type, SSLVPN_MSG_STATUS);
        ASSERT_FALSE(u->text.empty());
        const char fill = u->text[0];
        ASSERT_EQ(u->text.find_first_not_of(fill), std::string::npos) << "mixed unit " << i;
        ++counts[fill == 'a' ? 0 : 1];
    }
    EXPECT_EQ(counts[0], per_writer);
    EXPECT_EQ(counts[1], per_writer);
    for (pid_t pid : writers) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    close(pair[0]);
}

// A loopback port on which nothing listens (kept bound, so nobody takes it).
class closed_port {
public:
    closed_port()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~closed_port() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Whole sessions in a helper directory without helpers: the session process,
// its login child and its tunnel process run, but nothing touches the system.
class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(home_.path().empty());
        // The login looks for trusted CAs under $HOME; an empty one trusts none.
        const char *old = getenv("HOME");
        old_home_ = old ? old : "";
        setenv("HOME", home_.path().c_str(), 1);
    }
    void TearDown() override
    {
        sslvpn_session_destroy(s_);
        setenv("HOME", old_home_.c_str(), 1);
    }

    sslvpn_session *create(const char *host, int port, const char *proxy = nullptr, const char *realm = nullptr,
                           const char **error = nullptr, int proxy_port = 3128, const char *proxy_user = nullptr,
                           const char *proxy_password = nullptr)
    {
        return sslvpn_session_create(home_.path().c_str(), host, port, realm, "demo", "demo-pass", proxy, proxy_port,
                                     proxy_user, proxy_password, nullptr, nullptr, error);
    }

    std::string log() const { return hvc_test::read_file(home_.file(hvc::engine_log_name(getuid()))); }

    // The session process's id, from its first log line.
    pid_t session_pid()
    {
        for (int i = 0; i < 500; ++i) {
            const std::string text = log();
            const size_t at = text.find("] sslvpn connection version:");
            if (at != std::string::npos) {
                const size_t open = text.rfind('[', at);
                if (open != std::string::npos)
                    return static_cast<pid_t>(std::stoi(text.substr(open + 1, at - open - 1)));
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

    static bool gone(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text))
            return true;
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    }

    hvc_test::temp_dir home_;
    std::string old_home_;
    sslvpn_session *s_ = nullptr;
};

TEST_F(Session, UnresolvableGatewayFailsAndStartsNoProcess)
{
    const char *error = nullptr;
    EXPECT_EQ(create("no-such-host.invalid", 443, nullptr, nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Can not resolve Pellarock address");
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(std::filesystem::exists(home_.file(hvc::engine_log_name(getuid()))));
}

TEST_F(Session, UnresolvableProxyFails)
{
    const char *error = nullptr;
    EXPECT_EQ(create("127.0.0.1", 443, "no-such-proxy.invalid", nullptr, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "Can not resolve proxy address");
}

TEST_F(Session, RecordHoldsTheSettings)
{
    const std::string realm(200, 'r');
    s_ = create("127.0.0.1", 10443, "", realm.c_str());
    ASSERT_NE(s_, nullptr);
    EXPECT_EQ(std::string(s_->realm), realm.substr(0, 127));
    EXPECT_EQ(s_->proxy.host, nullptr);
    EXPECT_STREQ(s_->gateway.addr, "127.0.0.1");
    EXPECT_EQ(s_->gateway.family, AF_INET);
    EXPECT_EQ(s_->gateway.port, 10443);
    EXPECT_STREQ(s_->vpn_user, "demo");
    EXPECT_EQ(s_->pkcs12_path, nullptr);
    sslvpn_statistics st{1, 1, 1};
    sslvpn_session_get_statistics(s_, &st);
    EXPECT_EQ(st.bytes_received + st.bytes_sent + static_cast<uint64_t>(st.link_up), 0u);
}

// A private mount and network namespace whose resolv.conf names a UDP socket
// on its own loopback, and whose hosts file lists one name. The name server
// there never answers, or (answer_after) answers every name once that time
// has passed since the first query: with 127.0.0.1, or with the reply code
// `rcode`; or nothing listens there, so that each query is refused at once.
// A child process enters it and runs the body, whose text it hands back (""
// when it gave none).
struct name_server {
    std::chrono::milliseconds answer_after{0}; // 0: never answers
    int rcode = 0;                             // 2: server failure, 3: no such name
    bool listens = true;
};

class NameServerBed : public Session {
protected:
    std::string run_in_namespace(std::chrono::milliseconds answer_after, const std::function<std::string()> &body)
    {
        return run_in_namespace(name_server{answer_after}, body);
    }

    std::string run_in_namespace(const name_server &server, const std::function<std::string()> &body)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return "";
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            alarm(30);
            const std::string out = enter_namespace(server) ? body() : "namespace";
            ssize_t n = write(fds[1], out.data(), out.size());
            _exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string report;
        char chunk[256];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;)
            report.append(chunk, static_cast<size_t>(n));
        close(fds[0]);
        waitpid(child, nullptr, 0);
        return report;
    }

private:
    bool enter_namespace(const name_server &server)
    {
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return false;
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        strcpy(lo.ifr_name, "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &lo) != 0)
            return false;
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &lo) != 0)
            return false;
        // The socket stays open until the child ends.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (server.listens && bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            return false;
        const std::pair<const char *, const char *> files[] = {
            {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n"},
            {"/etc/hosts", "127.0.0.1 localhost\n10.9.8.7 listed.example.test\n"},
            {"/etc/nsswitch.conf", "hosts: files dns\n"}};
        for (const auto &[target, text] : files) {
            const std::string copy = etc_.file(strrchr(target, '/') + 1);
            std::ofstream(copy) << text;
            if (mount(copy.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
                return false;
        }
        if (server.listens && server.answer_after > 0ms)
            std::thread(answer_late, fd, server.answer_after, server.rcode).detach();
        return true;
    }

    // Answers each query (rcode 0 and type A: 127.0.0.1; any other type: no
    // record), none before `after` has passed since the first one came.
    static void answer_late(int fd, std::chrono::milliseconds after, int rcode)
    {
        std::optional<std::chrono::steady_clock::time_point> first;
        for (;;) {
            unsigned char q[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd, q, sizeof q, 0, reinterpret_cast<sockaddr *>(&from), &len);
            size_t end = 12;
            while (n > 12 && end < static_cast<size_t>(n) && q[end] != 0)
                end += q[end] + 1u;
            end += 5;
            if (n <= 12 || end > static_cast<size_t>(n))
                continue;
            if (!first)
                first = std::chrono::steady_clock::now();
            std::this_thread::sleep_until(*first + after);
            std::vector<unsigned char> a(q, q + end);
            const bool type_a = rcode == 0 && q[end - 4] == 0 && q[end - 3] == 1;
            a[2] = 0x81, a[3] = static_cast<unsigned char>(0x80 | rcode), a[6] = 0, a[7] = type_a ? 1 : 0;
            a[8] = a[9] = a[10] = a[11] = 0;
            if (type_a)
                a.insert(a.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1});
            sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    hvc_test::temp_dir etc_;
};

// create's lookups against a name server that never answers:
// "ERROR|ADDRESS|MILLISECONDS".
struct silent_lookup_row {
    const char *name;
    const char *gateway;
    const char *proxy;
    const char *error;   // null: create succeeds
    const char *address; // the gateway's address then
};

void PrintTo(const silent_lookup_row &r, std::ostream *os)
{
    *os << r.name;
}

class SilentNameServer : public NameServerBed, public ::testing::WithParamInterface<silent_lookup_row> {};

TEST_P(SilentNameServer, CreateEndsWithinTheLoginDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    const auto &r = GetParam();
    hvc::session::set_login_deadline(2);
    const std::string report = run_in_namespace(0ms, [&] {
        const char *error = nullptr;
        const auto start = std::chrono::steady_clock::now();
        sslvpn_session *s = create(r.gateway, 10443, r.proxy, nullptr, &error);
        const int why = s ? 0 : errno;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::string out = std::string(error ? error : "") + "|" + (s ? s->gateway.addr : "") + "|" +
                          std::to_string(took.count()) + "|" + std::to_string(why);
        sslvpn_session_destroy(s);
        return out;
    });
    hvc::session::set_login_deadline(60);
    const size_t bar = report.find('|'), second = report.find('|', bar + 1);
    ASSERT_NE(second, std::string::npos) << report;
    const std::string error = report.substr(0, bar), address = report.substr(bar + 1, second - bar - 1);
    const size_t third = report.find('|', second + 1);
    ASSERT_NE(third, std::string::npos) << report;
    const auto took = std::chrono::milliseconds(std::stoll(report.substr(second + 1, third - second - 1)));
    EXPECT_EQ(error, r.error ? r.error : "") << report;
    if (r.error) {
        // What tells a client (keep-alive) that this was the login's deadline.
        EXPECT_EQ(std::stoi(report.substr(third + 1)), ETIMEDOUT) << report;
        EXPECT_GE(took, 1900ms) << report;
        EXPECT_LT(took, 3500ms) << report;
    } else {
        EXPECT_EQ(address, r.address) << report;
        EXPECT_LT(took, 1500ms) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, SilentNameServer,
    ::testing::Values(
        silent_lookup_row{"Gateway", "silent.example.test", nullptr, "The gateway did not answer within 2 seconds.",
                          nullptr},
        silent_lookup_row{"Proxy", "127.0.0.1", "silent-proxy.example.test",
                          "The gateway did not answer within 2 seconds.", nullptr},
        silent_lookup_row{"NameFromTheHostsFile", "listed.example.test", nullptr, nullptr, "10.9.8.7"}),
    [](const auto &info) { return std::string(info.param.name); });

// create against a name server that cannot answer now, or says that the name
// has no address: at once, with the text of the name that failed, and errno
// telling keep-alive whether another attempt may do better.
struct failing_lookup_row {
    const char *name;
    name_server server;
    const char *gateway;
    const char *proxy;
    const char *error;
    int why;
};

void PrintTo(const failing_lookup_row &r, std::ostream *os)
{
    *os << r.name;
}

class FailingNameServer : public NameServerBed, public ::testing::WithParamInterface<failing_lookup_row> {};

TEST_P(FailingNameServer, CreateTellsATemporaryFailureFromAMissingName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    const auto &r = GetParam();
    hvc::session::set_login_deadline(10);
    const std::string report = run_in_namespace(r.server, [&] {
        const char *error = nullptr;
        const auto start = std::chrono::steady_clock::now();
        // Neither answer: what create leaves is its own.
        errno = EDOM;
        sslvpn_session *s = create(r.gateway, 10443, r.proxy, nullptr, &error);
        const int why = s ? -1 : errno;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        sslvpn_session_destroy(s);
        return std::string(error ? error : "") + "|" + std::to_string(why) + "|" + std::to_string(took.count());
    });
    hvc::session::set_login_deadline(60);
    const size_t bar = report.rfind('|');
    ASSERT_NE(bar, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, bar), std::string(r.error) + "|" + std::to_string(r.why)) << report;
    EXPECT_LT(std::chrono::milliseconds(std::stoll(report.substr(bar + 1))), 5000ms) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Lookup, FailingNameServer,
    ::testing::Values(
        failing_lookup_row{"Refused", {.listens = false}, "gw.example.test", nullptr,
                           "Can not resolve Pellarock address", EAGAIN},
        failing_lookup_row{"ServerFailure", {.answer_after = 1ms, .rcode = 2}, "gw.example.test", nullptr,
                           "Can not resolve Pellarock address", EAGAIN},
        failing_lookup_row{"ProxyRefused", {.listens = false}, "127.0.0.1", "proxy.example.test",
                           "Can not resolve proxy address", EAGAIN},
        // A name the name server says does not exist: another attempt would
        // only be told so again.
        failing_lookup_row{"NoSuchName", {.answer_after = 1ms, .rcode = 3}, "gw.example.test", nullptr,
                           "Can not resolve Pellarock address", 0},
        failing_lookup_row{"NoSuchProxy", {.answer_after = 1ms, .rcode = 3}, "127.0.0.1", "proxy.example.test",
                           "Can not resolve proxy address", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// A signal during a lookup that gets no answer: the user's quit ends create
// at once; any other signal (a client's own wake-up, a child's end, a
// resized terminal) is taken by its handler and the lookup goes on to the
// login's deadline.
struct lookup_signal_row {
    const char *name;
    int signal;
    bool quits;
};

void PrintTo(const lookup_signal_row &r, std::ostream *os)
{
    *os << r.name;
}

class SignalDuringLookup : public NameServerBed, public ::testing::WithParamInterface<lookup_signal_row> {};

volatile sig_atomic_t signals_taken = 0;

TEST_P(SignalDuringLookup, OnlyTheUsersQuitEndsIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    const auto &r = GetParam();
    hvc::session::set_login_deadline(2);
    const std::string report = run_in_namespace(0ms, [&] {
        // Without SA_RESTART, as a client's do-nothing wake-up handler.
        struct sigaction taken {};
        taken.sa_handler = [](int) { signals_taken = signals_taken + 1; };
        sigaction(r.signal, &taken, nullptr);
        sigevent ev{};
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = r.signal;
        timer_t timer;
        itimerspec at{};
        at.it_value.tv_nsec = 500'000'000;
        if (timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0 || timer_settime(timer, 0, &at, nullptr) != 0)
            return std::string("timer");
        const char *error = nullptr;
        const auto start = std::chrono::steady_clock::now();
        sslvpn_session *s = create("silent.example.test", 10443, nullptr, nullptr, &error);
        const int why = s ? 0 : errno;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        sslvpn_session_destroy(s);
        return std::string(error ? error : "") + "|" + std::to_string(why) + "|" +
               std::to_string(signals_taken) + "|" + std::to_string(took.count());
    });
    hvc::session::set_login_deadline(60);
    const size_t bar = report.rfind('|');
    ASSERT_NE(bar, std::string::npos) << report;
    const auto took = std::chrono::milliseconds(std::stoll(report.substr(bar + 1)));
    if (r.quits) {
        EXPECT_EQ(report.substr(0, bar), "Interrupted.|" + std::to_string(EINTR) + "|1") << report;
        EXPECT_LT(took, 1500ms) << report;
    } else {
        EXPECT_EQ(report.substr(0, bar),
                  "The gateway did not answer within 2 seconds.|" + std::to_string(ETIMEDOUT) + "|1")
            << report;
        EXPECT_GE(took, 1900ms) << report;
        EXPECT_LT(took, 3500ms) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(Lookup, SignalDuringLookup,
                         ::testing::Values(lookup_signal_row{"CtrlC", SIGINT, true},
                                           lookup_signal_row{"HangUp", SIGHUP, true},
                                           lookup_signal_row{"StrayWakeUp", SIGUSR1, false},
                                           lookup_signal_row{"StrayResize", SIGWINCH, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The user's quit as a client's handler notes it (as the CLI's and the
// window's do), where the lookup's own wait cannot see the signal: it came
// before the wait began, or went to another thread while the waiting one
// holds it. Either ends create at once rather than at the login's deadline.
struct noted_quit_row {
    const char *name;
    bool before_the_wait;
};

void PrintTo(const noted_quit_row &r, std::ostream *os)
{
    *os << r.name;
}

class QuitNotedByTheClient : public NameServerBed, public ::testing::WithParamInterface<noted_quit_row> {};

TEST_P(QuitNotedByTheClient, EndsTheLookupAtOnce)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    const auto &r = GetParam();
    hvc::session::set_login_deadline(4);
    const std::string report = run_in_namespace(0ms, [&] {
        struct sigaction quit {};
        quit.sa_handler = [](int) { sslvpn_session_note_quit(); };
        sigaction(SIGINT, &quit, nullptr);
        std::thread other;
        if (r.before_the_wait) {
            if (raise(SIGINT) != 0)
                return std::string("raise");
        } else {
            // Only the other thread takes the signal.
            sigset_t held;
            sigemptyset(&held);
            sigaddset(&held, SIGINT);
            pthread_sigmask(SIG_BLOCK, &held, nullptr);
            other = std::thread([held] {
                pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
                std::this_thread::sleep_for(500ms);
                kill(getpid(), SIGINT);
                // Stays unblocked until the signal is surely taken.
                std::this_thread::sleep_for(5s);
            });
        }
        const char *error = nullptr;
        const auto start = std::chrono::steady_clock::now();
        sslvpn_session *s = create("silent.example.test", 10443, nullptr, nullptr, &error);
        const int why = s ? 0 : errno;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        sslvpn_session_destroy(s);
        if (other.joinable())
            other.detach();
        return std::string(error ? error : "") + "|" + std::to_string(why) + "|" + std::to_string(took.count());
    });
    hvc::session::set_login_deadline(60);
    const size_t bar = report.rfind('|');
    ASSERT_NE(bar, std::string::npos) << report;
    EXPECT_EQ(report.substr(0, bar), "Interrupted.|" + std::to_string(EINTR)) << report;
    EXPECT_LT(std::chrono::milliseconds(std::stoll(report.substr(bar + 1))), r.before_the_wait ? 500ms : 1500ms)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Lookup, QuitNotedByTheClient,
                         ::testing::Values(noted_quit_row{"BeforeTheWait", true},
                                           noted_quit_row{"OnAnotherThread", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A lookup that answers late takes its time off the login's deadline: with a
// gateway that never answers, the connect ends as a set-up time-out at the
// deadline counted from create, not a lookup's time later.
TEST_F(NameServerBed, LateLookupCountsAgainstTheLoginDeadline)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    hvc::session::set_login_deadline(4);
    const std::string report = run_in_namespace(2500ms, [&] {
        // Takes connections and never reads them.
        const int gateway = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(10443);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(gateway, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(gateway, 8) != 0)
            return std::string("listen");
        const auto start = std::chrono::steady_clock::now();
        sslvpn_session *s = create("late.example.test", 10443);
        if (!s || sslvpn_session_connect(s) != 0)
            return std::string("create");
        int code = 0;
        for (int i = 0; i < 1500 && code == 0; ++i) {
            std::this_thread::sleep_for(10ms);
            code = sslvpn_session_take_down_code(s);
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::vector<char> notice(SSLVPN_MAX_TEXT + 1);
        sslvpn_session_get_notice(s, notice.data(), notice.size());
        std::string out = std::string(notice.data()) + "|" + std::to_string(code) + "|" + std::to_string(took.count());
        sslvpn_session_destroy(s);
        return out;
    });
    hvc::session::set_login_deadline(60);
    EXPECT_EQ(report.substr(0, report.rfind('|')),
              "The gateway did not answer within 4 seconds.|" + std::to_string(SSLVPN_DOWN_SETUP_TIMEOUT))
        << report << log();
    const size_t bar = report.rfind('|');
    ASSERT_NE(bar, std::string::npos) << report;
    const auto took = std::chrono::milliseconds(std::stoll(report.substr(bar + 1)));
    EXPECT_GE(took, 3900ms) << report;
    EXPECT_LT(took, 5500ms) << report;
}

TEST(SessionResolve, HostNameThatDoesNotResolveIsCopiedCutToFit)
{
    sslvpn_endpoint ep{};
    std::string host = std::string(100, 'h') + ".invalid";
    EXPECT_EQ(resolve_endpoint(&ep, host.c_str(), 443), -1);
    EXPECT_EQ(std::string(ep.addr), host.substr(0, sizeof ep.addr - 1));
    EXPECT_EQ(ep.family, 0);
}

// The gateway cannot be reached: the login's notice, then the failure with
// down code 2, and every earlier idle command produced nothing.
TEST_F(Session, LoginThatCannotConnectEndsWithDownCode2)
{
    closed_port port;
    hvc_test::session_events ev;
    s_ = create("127.0.0.1", port.port());
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    ASSERT_EQ(sslvpn_session_send_command(s_, 5), 0);
    ASSERT_EQ(sslvpn_session_disconnect(s_), 0);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("down:2")) << ev.dump();
    EXPECT_EQ(ev.all(), (std::vector<std::string>{"status:Setting up the tunnel", "button:1Cancel",
                                                  "status:Connecting...", "notice:Can not connect to Pellarock.",
                                                  "status:Set up tunnel failed", "button:0Cancel",
                                                  "button:1Connect", "down:2"}));
    EXPECT_NE(log().find("unknown command(5) from client"), std::string::npos) << log();
}

TEST_F(Session, ExitEndsTheSessionProcess)
{
    s_ = create("127.0.0.1", 10443);
    ASSERT_NE(s_, nullptr);
    pid_t pid = session_pid();
    ASSERT_GT(pid, 0) << log();
    EXPECT_FALSE(gone(pid));
    sslvpn_session_destroy(s_);
    s_ = nullptr;
    for (int i = 0; i < 500 && !gone(pid); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid));
}

// A SIGTERM ends the session process too (after its restore attempt), and
// the client's event thread then ends by itself.
TEST_F(Session, TerminationSignalEndsTheSessionProcess)
{
    s_ = create("127.0.0.1", 10443);
    ASSERT_NE(s_, nullptr);
    pid_t pid = session_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    for (int i = 0; i < 500 && !gone(pid); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(pid));
    EXPECT_NE(log().find("Halvicorder SSLVPN[" SSLVPN_ENGINE_VERSION "] stopped"), std::string::npos) << log();
}

// A login on the test gateway: the certificate question comes through the
// prompt callback; accepted, the login succeeds and the tunnel process
// starts, which cannot set up its connection here (the helper directory has
// no client certificate), so the session process sees it end by itself.
TEST_F(Session, TunnelThatEndsByItselfIsReportedWithADownCode)
{
    hvc::test::TestGateway gw({"--cookie", "c00kie-f0r-the-test"});
    hvc_test::session_events ev;
    ev.answer = [](const std::string &p) { return p.rfind("Certificate:", 0) == 0 ? "1" : ""; };
    s_ = create("127.0.0.1", gw.port());
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("down:" + std::to_string(SSLVPN_DOWN_TUNNEL_CLOSED), 30s)) << ev.dump() << log();
    auto events = ev.all();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events[3].rfind("prompt:Certificate:", 0), 0u) << ev.dump();
    events.erase(events.begin() + 3);
    // The user is told which file is missing.
    EXPECT_EQ(events.size() > 6 ? events[6] : "",
              "notice:Can not load " + home_.path() + "/zantisslclient.crt: No such file or directory")
        << ev.dump();
    EXPECT_EQ(events, (std::vector<std::string>{"status:Setting up the tunnel", "button:1Cancel",
                                                "status:Connecting...", "status:Login succeed",
                                                "status:Starting PPPd", "status:Initializing tunnel",
                                                events.size() > 6 ? events[6] : "",
                                                "status:Tunnel closed", "button:1Connect",
                                                "down:" + std::to_string(SSLVPN_DOWN_TUNNEL_CLOSED)}))
        << ev.dump();
    // The session timer was told to end and logged out.
    EXPECT_TRUE(gw.wait_for_log("path /remote/logout", 10s)) << log();
    // The cookie stays out of the log.
    EXPECT_EQ(log().find("c00kie-f0r-the-test"), std::string::npos) << log();
}

// The login's network work has one deadline in all (shortened here from its
// 60 seconds): a gateway that sends its answer one byte at a time ends the
// connect as a set-up time-out, with its own line.
TEST_F(Session, DrippingGatewayEndsTheLoginAtTheDeadline)
{
    hvc::test::TestGateway gw({"--scenario", "drip", "--fault-path", "/remote/login", "--fault-delay-ms", "300"});
    hvc::session::set_login_deadline(3);
    hvc_test::session_events ev;
    ev.answer = [](const std::string &p) { return p.rfind("Certificate:", 0) == 0 ? "1" : ""; };
    s_ = create("127.0.0.1", gw.port());
    hvc::session::set_login_deadline(60);
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("down:" + std::to_string(SSLVPN_DOWN_SETUP_TIMEOUT), 20s)) << ev.dump() << log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    const auto events = ev.all();
    EXPECT_NE(std::find(events.begin(), events.end(), "notice:The gateway did not answer within 3 seconds."),
              events.end())
        << ev.dump();
    EXPECT_TRUE(gw.wait_for_log("closed", 10s)) << gw.log();
    sslvpn_session_destroy(s_);
    s_ = nullptr;
}

// A proxy that never lets the CONNECT finish: one answering a byte at a time
// meets the login's deadline (shortened here from its 60 seconds); one whose
// NTLM challenge answer announces an endless body is left at once, without
// reading it. Either way the connect ends as a set-up time-out with its line,
// and the proxy got to write little.
struct hostile_proxy_row {
    const char *name;
    hvc::test::hostile_proxy::mode mode;
    const char *notice;
};

void PrintTo(const hostile_proxy_row &r, std::ostream *os)
{
    *os << r.name;
}

class HostileProxy : public Session, public ::testing::WithParamInterface<hostile_proxy_row> {};

TEST_P(HostileProxy, TheConnectEndsWithinTheDeadline)
{
    const auto &r = GetParam();
    hvc::test::hostile_proxy proxy(r.mode);
    ASSERT_NE(proxy.port(), 0);
    hvc::test::TestGateway gw;
    hvc::session::set_login_deadline(3);
    hvc_test::session_events ev;
    s_ = create("127.0.0.1", gw.port(), "127.0.0.1", nullptr, nullptr, proxy.port(), "puser", "ppass");
    hvc::session::set_login_deadline(60);
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("down:" + std::to_string(SSLVPN_DOWN_SETUP_TIMEOUT), 20s)) << ev.dump() << log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
    const auto events = ev.all();
    EXPECT_NE(std::find(events.begin(), events.end(), std::string("notice:") + r.notice), events.end())
        << ev.dump() << log();
    for (int i = 0; i < 200 && !proxy.client_gone(); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(proxy.client_gone());
    // What the kernel's buffers took, not gigabytes.
    EXPECT_LT(proxy.sent(), 16u << 20);
    EXPECT_TRUE(gw.requests().empty());
    sslvpn_session_destroy(s_);
    s_ = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, HostileProxy,
    ::testing::Values(hostile_proxy_row{"Dripping", hvc::test::hostile_proxy::mode::drip,
                                        "The gateway did not answer within 3 seconds."},
                      hostile_proxy_row{"EndlessNtlmBody", hvc::test::hostile_proxy::mode::endless_ntlm,
                                        "The gateway's answer was too large."}),
    [](const auto &info) { return std::string(info.param.name); });

// The clock stops while a question waits for the user: a certificate
// question answered after the deadline's length still lets the login go on.
TEST_F(Session, QuestionWaitingForTheUserDoesNotCountAgainstTheDeadline)
{
    hvc::test::TestGateway gw;
    hvc::session::set_login_deadline(2);
    hvc_test::session_events ev;
    ev.answer = [](const std::string &p) {
        std::this_thread::sleep_for(3s);
        return p.rfind("Certificate:", 0) == 0 ? "1" : "";
    };
    s_ = create("127.0.0.1", gw.port());
    hvc::session::set_login_deadline(60);
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("status:Login succeed", 20s)) << ev.dump() << log();
    EXPECT_EQ(log().find("did not answer within"), std::string::npos) << log();
    // The events end before their receiver does.
    sslvpn_session_destroy(s_);
    s_ = nullptr;
}

// The same question by polling, rejected: the login fails with down code 2.
TEST_F(Session, PolledCertificateQuestionRejected)
{
    hvc::test::TestGateway gw;
    s_ = create("127.0.0.1", gw.port());
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    auto prompt = poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); }, 16384, 20s);
    ASSERT_TRUE(prompt) << log();
    EXPECT_EQ(prompt->rfind("Certificate:", 0), 0u);
    EXPECT_NE(prompt->find('$'), std::string::npos);
    char buf[64];
    EXPECT_EQ(sslvpn_session_get_prompt(s_, buf, sizeof buf), 0);
    sslvpn_session_answer_prompt(s_, "0");
    int code = 0;
    for (int i = 0; i < 2000 && code == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        code = sslvpn_session_take_down_code(s_);
    }
    ASSERT_EQ(code, SSLVPN_DOWN_START_FAILED) << log();
    auto status = poll_text([&](char *b, size_t n) { return sslvpn_session_get_status(s_, b, n); });
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, "Set up tunnel failed");
    auto button = poll_text([&](char *b, size_t n) { return sslvpn_session_get_button(s_, b, n); });
    ASSERT_TRUE(button);
    EXPECT_EQ(*button, "1Connect");
    EXPECT_EQ(gw.requests("/remote/logincheck").size(), 0u);
}

// A certificate whose printed form is longer than any fixed line between
// the processes used to be: the question reaches the client whole, its
// fingerprint included, and the answer lets the login go on.
TEST_F(Session, LongCertificateQuestionArrivesWholeAndItsAnswerConnects)
{
    hvc_test::temp_dir dir;
    constexpr int units = 520;
    hvc_test::hostile_cert cert(dir.path(), units);
    hvc::test::TestGateway gw({"--cert", cert.pem(), "--key", cert.key()});
    s_ = create("127.0.0.1", gw.port());
    ASSERT_NE(s_, nullptr);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    auto prompt = poll_text([&](char *b, size_t n) { return sslvpn_session_get_prompt(s_, b, n); },
                            SSLVPN_MAX_TEXT + 1, 20s);
    ASSERT_TRUE(prompt) << log();
    EXPECT_EQ(prompt->rfind("Certificate:", 0), 0u);
    EXPECT_GT(prompt->size(), 20000u);
    for (int i : {0, units / 2, units - 1})
        EXPECT_NE(prompt->find("unit " + std::to_string(i) + " of a long list"), std::string::npos) << i;
    EXPECT_EQ(hvc::msg::certificate_fingerprint(*prompt), cert.fingerprint());
    EXPECT_NE(prompt->find("Reason: "), std::string::npos);
    EXPECT_EQ(gw.requests("/remote/logincheck").size(), 0u);
    sslvpn_session_answer_prompt(s_, "1");
    // The tunnel parameters are asked for only once the login is through.
    ASSERT_TRUE(gw.wait_for_log("path /remote/zantisslvpn", 20s)) << gw.log() << log();
    EXPECT_EQ(gw.requests("/remote/logincheck").size(), 1u);
}

// A gateway whose tokeninfo breaks the line to pose a login line of its
// own: the client gets the question as one prompt, and the one notice of
// the refused login; nothing of the gateway's reaches it as a notice or as
// a control character.
TEST_F(Session, AGatewayCannotForgeALineOfTheLogin)
{
    hvc::test::TestGateway gw({"--scenario", "token-email", "--scenario", "hostile-text"});
    hvc_test::session_events ev;
    ev.answer = [](const std::string &p) { return p.rfind("Certificate:", 0) == 0 ? "1" : "000000"; };
    s_ = create("127.0.0.1", gw.port());
    ASSERT_NE(s_, nullptr);
    ev.attach(s_);
    ASSERT_EQ(sslvpn_session_connect(s_), 0);
    ASSERT_TRUE(ev.wait_for("down:2", 30s)) << ev.dump() << log();
    std::vector<std::string> prompts, notices;
    for (const auto &e : ev.all()) {
        if (e.rfind("prompt:", 0) == 0 && e.rfind("prompt:Certificate:", 0) != 0)
            prompts.push_back(e);
        if (e.rfind("notice:", 0) == 0)
            notices.push_back(e);
        for (unsigned char c : e)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << e;
    }
    ASSERT_EQ(prompts.size(), 1u) << ev.dump();
    EXPECT_EQ(prompts[0].rfind("prompt:Gateway: An email message containing a Token Code will be sent to "
                               "<d***@corp.example.test\\x0a4|INJECTED ",
                               0),
              0u)
        << prompts[0];
    EXPECT_EQ(notices, (std::vector<std::string>{
                           "notice:Insufficient credential(s). Please check the password, client certificate, etc."}))
        << ev.dump();
    EXPECT_EQ(log().find('\x1b'), std::string::npos) << log();
}

// Without a log handed over by the helper (here there is none), the
// session opens the helper folder's log by name only when it is this
// user's own plain file. A link, a file with a second name or another
// user's file are left as they are: the session logs into the user's own
// ~/.hvcsslvpn instead and says so. In a child process of its own, since
// the log is process-wide.
TEST(SessionLog, NeverAnotherFileUnderTheLogsName)
{
    struct row {
        const char *name;
        void (*plant)(const std::string &log, const std::string &victim);
        bool needs_root;
    } rows[] = {
        {"symbolic link", [](const std::string &log, const std::string &victim) { symlink(victim.c_str(), log.c_str()); },
         false},
        {"second name", [](const std::string &log, const std::string &victim) { link(victim.c_str(), log.c_str()); },
         false},
        {"another user's file",
         [](const std::string &log, const std::string &) {
             hvc_test::write_file(log, "theirs\n");
             if (chown(log.c_str(), 65534, 65534) != 0)
                 _exit(98);
         },
         true},
    };
    for (const auto &r : rows) {
        if (r.needs_root && geteuid() != 0)
            continue;
        SCOPED_TRACE(r.name);
        hvc_test::temp_dir home, user;
        const std::string log = home.file(hvc::engine_log_name(getuid())), victim = home.file("victim");
        hvc_test::write_file(victim, "victim\n");
        r.plant(log, victim);
        const std::string before = hvc_test::read_file(log);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", user.path().c_str(), 1);
            init_session_log(home.path().c_str());
            err_msg("the session's line");
            _exit(0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(hvc_test::read_file(victim), "victim\n");
        EXPECT_EQ(hvc_test::read_file(log), before);
        const std::string own = hvc_test::read_file(user.file(".hvcsslvpn/halvicordersslvpn.log"));
        EXPECT_NE(own.find("] the session's line\n"), std::string::npos) << own;
        EXPECT_NE(own.find(log + " is not this user's own file; this session logs to " +
                           user.file(".hvcsslvpn/halvicordersslvpn.log")),
                  std::string::npos)
            << own;
    }
}

} // namespace

namespace {

// A client that dies during a lookup (killed, a crash, Ctrl-\) leaves no
// lookup child behind waiting on a silent name server with every descriptor
// the client had open (a fork keeps close-on-exec ones too).
TEST_F(NameServerBed, LookupChildEndsWithItsClient)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for its namespaces";
    const std::string report = run_in_namespace(0ms, [&] {
        // Orphans come to this process, so that it can see and end them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t client = fork();
        if (client == 0) {
            sslvpn_session *s = create("silent.example.test", 10443);
            sslvpn_session_destroy(s);
            _exit(0);
        }
        std::this_thread::sleep_for(500ms);
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
        std::this_thread::sleep_for(1000ms);
        std::string left;
        for (pid_t p; (p = waitpid(-1, nullptr, WNOHANG)) == 0;) {
            const std::string self = std::to_string(getpid());
            const std::string children = hvc_test::read_file("/proc/" + self + "/task/" + self + "/children");
            const pid_t orphan = static_cast<pid_t>(std::atol(children.c_str()));
            if (orphan <= 0)
                break;
            int fds = 0;
            const std::string dir = "/proc/" + std::to_string(orphan) + "/fd";
            for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir))
                ++fds;
            left += "pid " + std::to_string(orphan) + " alive 1 s after its client, " + std::to_string(fds) + " fds;";
            kill(orphan, SIGKILL);
            waitpid(orphan, nullptr, 0);
        }
        return left;
    });
    EXPECT_EQ(report, "");
}

} // namespace
