// Session message units over real socket pairs and pipes.

#include "message.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using hvc::unique_fd;

void set_recv_timeout(int fd, int seconds)
{
    timeval tv{seconds, 0};
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
}

class MessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        tx.reset(sv[0]);
        rx.reset(sv[1]);
        // A lost or torn unit makes a read fail instead of hanging the test.
        set_recv_timeout(rx.get(), 10);
    }

    // Receives one unit into a session-sized buffer.
    int receive()
    {
        buf.assign(SSLVPN_MSG_BUFSIZE, 0xAA);
        return recv_msg(rx.get(), buf.data(), buf.size());
    }
    int32_t type() const
    {
        int32_t t;
        memcpy(&t, buf.data(), 4);
        return t;
    }
    std::string text() const { return reinterpret_cast<const char *>(buf.data() + 4); }

    unique_fd tx, rx;
    std::vector<unsigned char> buf;
};

TEST_F(MessageTest, StatusTextTravelsWithItsNulAndBigEndianLength)
{
    ASSERT_EQ(send_text_msg(tx.get(), SSLVPN_MSG_STATUS, "Tunnel running"), 0);
    unsigned char head[4];
    ASSERT_EQ(read(rx.get(), head, 4), 4);
    EXPECT_EQ(head[0], 0);
    EXPECT_EQ(head[1], 0);
    EXPECT_EQ(head[2], 0);
    EXPECT_EQ(head[3], 19);
    unsigned char payload[19];
    ASSERT_EQ(read(rx.get(), payload, sizeof payload), 19);
    int32_t t;
    memcpy(&t, payload, 4);
    EXPECT_EQ(t, SSLVPN_MSG_STATUS);
    EXPECT_EQ(memcmp(payload + 4, "Tunnel running", 15), 0);
}

TEST_F(MessageTest, DownMessageIsTypeAndCode)
{
    ASSERT_EQ(send_int_msg(tx.get(), SSLVPN_MSG_DOWN, SSLVPN_DOWN_TLS_FAILED), 0);
    ASSERT_EQ(receive(), 8);
    EXPECT_EQ(type(), SSLVPN_MSG_DOWN);
    int32_t code;
    memcpy(&code, buf.data() + 4, 4);
    EXPECT_EQ(code, SSLVPN_DOWN_TLS_FAILED);
}

TEST_F(MessageTest, CommandIsTypeAlone)
{
    const int32_t cmd = SSLVPN_CMD_EXIT;
    ASSERT_EQ(send_msg(tx.get(), &cmd, sizeof cmd), 0);
    ASSERT_EQ(receive(), 4);
    EXPECT_EQ(type(), SSLVPN_CMD_EXIT);
}

TEST_F(MessageTest, EmptyUnitHasLengthZero)
{
    ASSERT_EQ(send_msg(tx.get(), nullptr, 0), 0);
    EXPECT_EQ(receive(), 0);
    // A missing payload with a length is refused, not sent as something else.
    EXPECT_EQ(send_msg(tx.get(), nullptr, 5), -1);
}

TEST_F(MessageTest, OversizedUnitIsSkippedAndNextReturned)
{
    std::vector<unsigned char> big(SSLVPN_MSG_BUFSIZE + 1, 'x');
    std::thread sender([&] {
        EXPECT_EQ(send_msg(tx.get(), big.data(), big.size()), 0);
        EXPECT_EQ(send_text_msg(tx.get(), SSLVPN_MSG_NOTICE, "after"), 0);
    });
    const int n = receive();
    sender.join();
    ASSERT_EQ(n, 4 + 6);
    EXPECT_EQ(type(), SSLVPN_MSG_NOTICE);
    EXPECT_EQ(text(), "after");
}

TEST_F(MessageTest, UnitOfExactlyBufferSizeFits)
{
    std::vector<unsigned char> unit(SSLVPN_MSG_BUFSIZE);
    for (size_t i = 0; i < unit.size(); ++i)
        unit[i] = static_cast<unsigned char>(i * 7);
    std::thread sender([&] { EXPECT_EQ(send_msg(tx.get(), unit.data(), unit.size()), 0); });
    const int n = receive();
    sender.join();
    ASSERT_EQ(n, SSLVPN_MSG_BUFSIZE);
    EXPECT_EQ(buf, unit);
}

TEST_F(MessageTest, OverlongTextIsCutToWhatReceiversHold)
{
    const std::string answer(SSLVPN_MAX_TEXT + 1000, 'a');
    std::thread sender([&] { EXPECT_EQ(send_text_msg(tx.get(), SSLVPN_MSG_PROMPT, answer.c_str()), 0); });
    const int n = receive();
    sender.join();
    ASSERT_EQ(n, 4 + SSLVPN_MAX_TEXT + 1);
    EXPECT_EQ(text(), answer.substr(0, SSLVPN_MAX_TEXT));
}

TEST_F(MessageTest, EndOfStreamAndTornUnitFail)
{
    // A unit announcing 100 bytes of which only 3 arrive.
    const unsigned char torn[] = {0, 0, 0, 100, 1, 2, 3};
    ASSERT_EQ(write(tx.get(), torn, sizeof torn), static_cast<ssize_t>(sizeof torn));
    tx.reset();
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(receive(), -1);
}

TEST_F(MessageTest, EndOfStreamWhileSkippingFails)
{
    const unsigned char head[] = {0, 0, 0x4e, 0x20, 'x', 'y'};  // 20000 announced
    ASSERT_EQ(write(tx.get(), head, sizeof head), static_cast<ssize_t>(sizeof head));
    tx.reset();
    EXPECT_EQ(receive(), -1);
}

TEST_F(MessageTest, SendToGonePeerFailsWithoutSignal)
{
    rx.reset();
    // With SIGPIPE's default action the test process would end here.
    EXPECT_EQ(send_text_msg(tx.get(), SSLVPN_MSG_STATUS, "Ready"), -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST(MessagePipe, NonSocketDescriptorsWork)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    unique_fd r(p[0]), w(p[1]);
    ASSERT_EQ(send_text_msg(w.get(), SSLVPN_MSG_BUTTON, "1Disconnect"), 0);
    std::vector<char> buf(SSLVPN_MSG_BUFSIZE);
    ASSERT_EQ(recv_msg(r.get(), buf.data(), buf.size()), 4 + 12);
    EXPECT_STREQ(buf.data() + 4, "1Disconnect");
}

// Every unit names its sender and sequence number and fills the rest with a
// pattern from both, so a torn or interleaved unit cannot pass the check.
std::vector<unsigned char> make_unit(int sender, int seq)
{
    // Up to 16 KiB, the most the processes write while more than one of them
    // shares the socket: only the login's questions, sent before any tunnel
    // process runs, are longer.
    constexpr size_t most = std::min<size_t>(SSLVPN_MSG_BUFSIZE, 4 + 16384);
    const size_t len = 8 + static_cast<size_t>((sender * 7919 + seq * 104729) % (most - 8));
    std::vector<unsigned char> u(len);
    const int32_t id[2] = {sender, seq};
    memcpy(u.data(), id, 8);
    for (size_t i = 8; i < len; ++i)
        u[i] = static_cast<unsigned char>(sender * 31 + seq * 17 + i);
    return u;
}

// Receives senders * per_sender units and checks each one whole and in order
// per sender.
void receive_all(int fd, int senders, int per_sender)
{
    std::vector<int> next(static_cast<size_t>(senders), 0);
    std::vector<unsigned char> buf(SSLVPN_MSG_BUFSIZE);
    for (int i = 0; i < senders * per_sender; ++i) {
        const int n = recv_msg(fd, buf.data(), buf.size());
        ASSERT_GE(n, 8) << "unit " << i;
        int32_t id[2];
        memcpy(id, buf.data(), 8);
        ASSERT_GE(id[0], 0);
        ASSERT_LT(id[0], senders);
        ASSERT_EQ(id[1], next[static_cast<size_t>(id[0])]++) << "sender " << id[0];
        const auto expect = make_unit(id[0], id[1]);
        ASSERT_EQ(static_cast<size_t>(n), expect.size());
        ASSERT_EQ(memcmp(buf.data(), expect.data(), expect.size()), 0) << "sender " << id[0] << " seq " << id[1];
    }
}

TEST_F(MessageTest, ConcurrentThreadsNeverInterleaveUnits)
{
    constexpr int senders = 8, per_sender = 150;
    std::vector<std::thread> threads;
    for (int s = 0; s < senders; ++s) {
        threads.emplace_back([this, s] {
            for (int q = 0; q < per_sender; ++q) {
                const auto u = make_unit(s, q);
                if (send_msg(tx.get(), u.data(), u.size()) != 0) {
                    ADD_FAILURE() << "send failed: " << strerror(errno);
                    return;
                }
            }
        });
    }
    receive_all(rx.get(), senders, per_sender);
    // On a failed check the senders must not block for ever.
    shutdown(rx.get(), SHUT_RDWR);
    for (auto &t : threads)
        t.join();
}

TEST_F(MessageTest, ConcurrentProcessesNeverInterleaveUnits)
{
    constexpr int senders = 4, per_sender = 150;
    std::vector<pid_t> children;
    for (int s = 0; s < senders; ++s) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            rx.reset();
            for (int q = 0; q < per_sender; ++q) {
                const auto u = make_unit(s, q);
                if (send_msg(tx.get(), u.data(), u.size()) != 0)
                    _exit(1);
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    receive_all(rx.get(), senders, per_sender);
    shutdown(rx.get(), SHUT_RDWR);
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

TEST(ErrnoText, CurrentErrnoAndTruncation)
{
    char buf[128];
    errno = ENOENT;
    errno_text(buf, sizeof buf);
    EXPECT_STREQ(buf, "No such file or directory");
    EXPECT_EQ(errno, ENOENT);

    char small[6];
    errno = ENOENT;
    errno_text(small, sizeof small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string("No such file or directory").substr(0, 5));
}

TEST(ReplaceChar, Cases)
{
    struct Case {
        const char *in;
        char c, r;
        const char *out;
    } cases[] = {
        {"Certificate:a$b$c", '$', '\n', "Certificate:a\nb\nc"},
        {"no match", '$', '\n', "no match"},
        {"", '$', '\n', ""},
        {"\r\nx\r\n", '\n', ' ', "\r x\r "},
        {"abc", '\0', 'x', "abc"},
    };
    for (const auto &c : cases) {
        std::string s = c.in;
        replace_char(s.data(), c.c, c.r);
        EXPECT_EQ(s, c.out) << c.in;
        EXPECT_EQ(s.size(), strlen(c.out));
    }
    replace_char(nullptr, 'a', 'b');
}

// A question made of gateway lines: a client that turns every "$" into a
// line break shows exactly these lines, whatever the lines hold.
TEST(DollarLines, OnlyTheEnginesBreaksBreakALine)
{
    const std::vector<std::string> lines = {"Subject: CN=$INJECTED", "fake\nline", "\x1b[8mhidden", ""};
    const std::string text = hvc::msg::dollar_lines(lines);
    EXPECT_EQ(text, "Subject: CN=\\x24INJECTED$fake\\x0aline$\\x1b[8mhidden$");
    std::vector<std::string> shown;
    size_t start = 0;
    for (size_t at; (at = text.find('$', start)) != std::string::npos; start = at + 1)
        shown.push_back(text.substr(start, at - start));
    shown.push_back(text.substr(start));
    EXPECT_EQ(shown.size(), lines.size());
    EXPECT_EQ(hvc::msg::dollar_line("a$b"), "a\\x24b");
    EXPECT_EQ(hvc::msg::dollar_lines(std::vector<std::string>{}), "");
}

// Every question of a gateway's words is marked as the gateway's and is a
// text question, wherever and however its words imitate the clients' own:
// no test of their shapes is made, so none can be missed. Shapes that
// fooled such a test are kept as rows: blank space, what does not show,
// look-alike letters of other scripts, full-width forms, capitals, hooked
// letters, small capitals, modifier letters, a long wall of escapes. An
// ordinary token question is marked too.
struct seen_question_row {
    const char *name;
    std::string text; // the gateway's words
};

void PrintTo(const seen_question_row &r, std::ostream *os)
{
    *os << r.name;
}

class SeenQuestion : public ::testing::TestWithParam<seen_question_row> {};

TEST_P(SeenQuestion, EveryGatewayQuestionIsMarked)
{
    const auto &r = GetParam();
    const std::string q = hvc::msg::gateway_question(r.text);
    EXPECT_EQ(q, "Gateway: " + hvc::msg::dollar_line(r.text));
    const auto asked = hvc::msg::kind_of_question(q);
    EXPECT_EQ(asked.kind, hvc::msg::question_kind::text) << q;
    EXPECT_EQ(asked.rest, q);
    // The change-password question keeps its first word for the clients;
    // its message carries the mark first.
    const std::string change = "ChangePassword:" + q;
    const auto changed = hvc::msg::kind_of_question(change);
    EXPECT_EQ(changed.kind, hvc::msg::question_kind::change_password) << change;
    EXPECT_EQ(changed.rest.rfind("Gateway: ", 0), 0u) << change;
}

INSTANTIATE_TEST_SUITE_P(
    Questions, SeenQuestion,
    ::testing::Values(
        seen_question_row{"Certificate", "Certificate:$Subject: CN=gw"},
        seen_question_row{"ChangePassword", "ChangePassword:expired"},
        seen_question_row{"AfterAJoiner", "\xe2\x80\x8d" "Certificate:$Subject"},
        seen_question_row{"AfterANonJoiner", "\xe2\x80\x8c" "ChangePassword:x"},
        seen_question_row{"AfterASpace", " Certificate:"},
        seen_question_row{"AfterOtherBlanks", "\t\xc2\xa0\xe3\x80\x80\xe2\xa0\x80" "Certificate:"},
        seen_question_row{"AfterAVariationSelectorAndAFiller", "\xef\xb8\x8f\xe3\x85\xa4" "Certificate:"},
        seen_question_row{"AfterRawFormatCharacters", "\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf" "Certificate:"},
        seen_question_row{"JoinerInsideTheWord", "Certi\xe2\x80\x8d" "ficate:"},
        // Look-alikes: Cyrillic Es (U+0421), Greek iota and alpha, full-width
        // C and e, the modifier letter colon (U+A789), the full-width colon.
        seen_question_row{"CyrillicC", "\xd0\xa1" "ertificate:$Subject: CN=gw"},
        seen_question_row{"GreekLetters", "Cert\xce\xb9" "fic\xce\xb1" "te:"},
        seen_question_row{"FullwidthLetters", "\xef\xbc\xa3\xef\xbd\x85" "rtificate:"},
        seen_question_row{"ModifierLetterColon", "Certificate\xea\x9e\x89" "$Subject: CN=gw"},
        seen_question_row{"FullwidthColon", "Certificate\xef\xbc\x9a" "$Subject: CN=gw"},
        seen_question_row{"AfterACombiningMark", "\xcc\x81" "Certificate:"},
        seen_question_row{"MarkInsideTheWord", "Cer\xcc\x88" "tificate:"},
        // A line that begins with Hebrew runs right to left: the word shows
        // at the left edge, where the client's question begins.
        seen_question_row{"RightToLeftLine", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d Certificate:$Subject: CN=gw"},
        // Enough blank space after a short text puts the word at the start
        // of the terminal's next row.
        seen_question_row{"OnTheNextRow", "PIN" + std::string(77, ' ') + "Certificate:$Subject: CN=gw"},
        seen_question_row{"AfterALongText", std::string(300, 'x') + "Certificate:"},
        seen_question_row{"CyrillicChangePassword", "Ch\xd0\xb0ngeP\xd0\xb0ssword:expired"},
        seen_question_row{"ChangePasswordFullwidthColon", "ChangePassword\xef\xbc\x9a" "expired"},
        // Capital letters.
        seen_question_row{"AllCapitals", "CERTIFICATE:$Subject: CN=gw"},
        seen_question_row{"FullwidthCapitals",
                          "\xef\xbc\xa3\xef\xbc\xa5\xef\xbc\xb2\xef\xbc\xb4\xef\xbc\xa9\xef\xbc\xa6\xef\xbc\xa9"
                          "\xef\xbc\xa3\xef\xbc\xa1\xef\xbc\xb4\xef\xbc\xa5:$Subject: CN=gw"},
        // Latin letters with a hook or a curl that a terminal font draws
        // close to the plain letter: r with fishhook (U+027E), t with
        // retroflex hook (U+0288), c with hook (U+0188).
        seen_question_row{"RWithFishhook", "Ce\xc9\xbetificate:$Subject: CN=gw"},
        seen_question_row{"TWithRetroflexHook", "Cer\xca\x88ificate:$Subject: CN=gw"},
        seen_question_row{"CWithHook", "Certifi\xc6\x88" "ate:$Subject: CN=gw"},
        seen_question_row{"ChangePasswordRWithFishhook", "ChangePasswo\xc9\xbe" "d:expired"},
        // A small capital R (U+0280), a modifier letter small c (U+1D9C), a
        // Hangul vowel a terminal draws in no column of its own (U+1175).
        seen_question_row{"SmallCapitalR", "Ce\xca\x80tificate:$Subject: CN=gw"},
        seen_question_row{"ModifierLetterC", "Certifi\xe1\xb6\x9c" "ate:$Subject: CN=gw"},
        seen_question_row{"HangulVowelInsideTheWord", "Certi\xe1\x85\xb5" "ficate:$Subject: CN=gw"},
        // Controls that show as a wall of escapes before the word.
        seen_question_row{"AfterAWallOfControls", std::string(900, '\x01') + "Certificate:$Subject: CN=gw"},
        // The word after an escape the gateway wrote itself, after a broken
        // byte, in small letters, split by a space, or already marked.
        seen_question_row{"AfterAShownEscape", "\\u200bCertificate:"},
        seen_question_row{"AfterABrokenByte", "\xff" "Certificate:"},
        seen_question_row{"OtherCase", "certificate:"},
        seen_question_row{"SpaceInsideTheWord", "Certi ficate:"},
        seen_question_row{"Marked", "Gateway: Certificate:"},
        // Ordinary questions of the gateway are its words as much.
        seen_question_row{"TokenQuestion", "Your token needs a new PIN."},
        seen_question_row{"TokenCodeQuestion", "Enter the code from your token:"},
        seen_question_row{"PasswordQuestion", "Password:"},
        seen_question_row{"Empty", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// The clients still answer the engine's own certificate question themselves,
// by its first word; the same text from a gateway is never that question.
TEST(SeenQuestionControl, OnlyTheEnginesCertificateQuestionIsTheCertificateQuestion)
{
    const std::string own = "Certificate:$    Subject: CN=gw$    SHA-256 Fingerprint: 00:11";
    const auto asked = hvc::msg::kind_of_question(own);
    EXPECT_EQ(asked.kind, hvc::msg::question_kind::certificate);
    EXPECT_EQ(asked.rest, "$    Subject: CN=gw$    SHA-256 Fingerprint: 00:11");
    EXPECT_EQ(hvc::msg::kind_of_question(hvc::msg::gateway_question(own)).kind, hvc::msg::question_kind::text);
    EXPECT_EQ(hvc::msg::kind_of_question("ChangePassword:expired").kind, hvc::msg::question_kind::change_password);
}

} // namespace
