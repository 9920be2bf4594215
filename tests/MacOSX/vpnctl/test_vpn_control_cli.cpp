// The VPN control socket client against the daemon stand-in: record layouts
// byte by byte, the one-shot requests with and without replies, and the
// whole-message reader.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "common/gmsg.h"
#include "support/mac_root.h"
#include "vpn/vpnctl/vpn_control_cli.h"
#include "vpnctrld.h"

using hvc::test::MacRoot;
using hvc::test::text_at;
using hvc::test::VpnCtrld;
using hvc::test::word_at;

namespace {

// Builds an address in the library's mac_ layout from IPv4 text: sin_len is the struct's own size,
// and zero-initialising the rest keeps the port and padding at zero, which the zero-byte checks on
// the sent records rely on. The result of inet_pton is not checked.
mac_sockaddr_in ipv4(const char *addr)
{
    mac_sockaddr_in sa {};
    sa.sin_len = sizeof sa;
    sa.sin_family = MAC_AF_INET;
    inet_pton(AF_INET, addr, &sa.sin_addr);
    return sa;
}

// The IPv6 counterpart of ipv4, with the same zeroed port and padding.
mac_sockaddr_in6 ipv6(const char *addr)
{
    mac_sockaddr_in6 sa {};
    sa.sin6_len = sizeof sa;
    sa.sin6_family = MAC_AF_INET6;
    inet_pton(AF_INET6, addr, sa.sin6_addr);
    return sa;
}

// Only the named bytes of a record may be non-zero.
void expect_zero_except(const std::string &msg, std::initializer_list<std::pair<size_t, size_t>> fields)
{
    // Scanning starts at 20, past the five header words that expect_header covers, so only the
    // body is checked. A byte is named when it falls in any [off, off + width) range, and an empty
    // list demands an all-zero body. The ASSERT returns from this helper only, so the calling test
    // carries on after the first stray byte.
    for (size_t i = 20; i < msg.size(); ++i) {
        bool named = false;
        for (auto [off, width] : fields)
            named = named || (i >= off && i < off + width);
        if (!named) {
            ASSERT_EQ(msg[i], '\0') << "byte " << i;
        }
    }
}

// Word 0 must equal the frame's real size and word 8 the request type, while words 4, 12 and 16
// stay zero. The size ASSERT returns early, so the later word reads never run past a short frame.
void expect_header(const std::string &msg, size_t size, int type)
{
    ASSERT_EQ(msg.size(), size);
    EXPECT_EQ(word_at(msg, 0), static_cast<int32_t>(size));
    EXPECT_EQ(word_at(msg, 4), 0);
    EXPECT_EQ(word_at(msg, 8), type);
    EXPECT_EQ(word_at(msg, 12), 0);
    EXPECT_EQ(word_at(msg, 16), 0);
}

} // namespace

// Without a VpnCtrld both connects give -2. Every request then gives -1, even with null or
// oversized arguments that a running daemon answers with -2 or -3, and reply is never written.
TEST(VpnControlCli, NoDaemonEveryRequestFails)
{
    MacRoot root;
    EXPECT_EQ(ipseccon_connect(), -2);
    EXPECT_EQ(vpncontrol_connect(), -2);
    auto sa = ipv4("10.1.2.3");
    vpnctl_msg_hdr_t *reply = nullptr;
    const char data[4] = {1, 2, 3, 4};
    // Argument checks come after the connection: bad arguments still give -1.
    EXPECT_EQ(ipseccon_get_otp("n", "t", 1), -1);
    EXPECT_EQ(ipseccon_get_sign(nullptr, nullptr, 0, &reply), -1);
    // 5000 is past the 4096-byte limit that a running daemon refuses with -3.
    EXPECT_EQ(ipseccon_verify_cert(data, 5000, &reply), -1);
    EXPECT_EQ(ipseccon_racoon_get_psk(nullptr, nullptr), -1);
    EXPECT_EQ(ipseccon_send_simple_notify("x", 3), -1);
    EXPECT_EQ(ipseccon_send_simple_notify1(reinterpret_cast<mac_sockaddr *>(&sa), 3), -1);
    EXPECT_EQ(ipseccon_send_racoon_error(reinterpret_cast<mac_sockaddr *>(&sa), 7), -1);
    EXPECT_EQ(ipseccon_racoon_send_epctl_info(reinterpret_cast<mac_sockaddr *>(&sa), "x"), -1);
    EXPECT_EQ(reply, nullptr);
}

TEST(VpnControlCli, SendOnlyRecordsHaveTheirLayout)
{
    MacRoot root;
    VpnCtrld daemon(root, "");
    auto v4 = ipv4("192.0.2.7");
    auto v6 = ipv6("2001:db8::5");
    mac_sockaddr_in other = ipv4("10.0.0.1");
    // With only the family changed, the address is of neither family the library formats, and the
    // record's text field stays all zero.
    other.sin_family = 18;
    // 100 characters is longer than every text field here, so each field shows truncation with
    // room for its terminator: 63 'L' in a 64-byte field and 31 in a 32-byte one.
    std::string long_text(100, 'L');

    // Each request has a connection of its own; waiting for each record keeps
    // the daemon's recording in request order.
    std::vector<std::string> m;
    // Each call waits until the daemon holds one more record than m, so m grows by one per
    // request. The ASSERT returns from the lambda only.
    auto sent = [&](int rc) {
        ASSERT_EQ(rc, 0);
        m = daemon.wait_messages(m.size() + 1);
    };
    sent(ipseccon_get_otp("token-name", "Enter the code", 77));
    sent(ipseccon_send_simple_notify(long_text.c_str(), 21));
    sent(ipseccon_send_simple_notify1(reinterpret_cast<mac_sockaddr *>(&v6), 22));
    sent(ipseccon_send_simple_notify1(reinterpret_cast<mac_sockaddr *>(&other), 23));
    sent(ipseccon_send_racoon_error(reinterpret_cast<mac_sockaddr *>(&v4), -9));
    sent(ipseccon_racoon_send_epctl_info(reinterpret_cast<mac_sockaddr *>(&v4), long_text.c_str()));
    sent(ipseccon_racoon_send_epctl_info(reinterpret_cast<mac_sockaddr *>(&v6), ""));
    // A null text still sends a record: an 84-byte frame of type 24 whose body is all zero.
    sent(ipseccon_send_simple_notify(nullptr, 24));
    ASSERT_EQ(m.size(), 8u);

    // 1144 = 20 header + 1024 prompt at 20 + 64 zero bytes + 32 name at 1108 + the 4-byte number
    // at 1140.
    expect_header(m[0], 1144, 9);
    EXPECT_EQ(text_at(m[0], 20, 1024), "Enter the code");
    EXPECT_EQ(text_at(m[0], 1108, 32), "token-name");
    EXPECT_EQ(word_at(m[0], 1140), 77);
    expect_zero_except(m[0], {{20, 14}, {1108, 10}, {1140, 4}});

    // 84 = 20 header + one 64-byte text field.
    expect_header(m[1], 84, 21);
    EXPECT_EQ(text_at(m[1], 20, 64), std::string(63, 'L'));
    expect_zero_except(m[1], {{20, 63}});

    expect_header(m[2], 84, 22);
    EXPECT_EQ(text_at(m[2], 20, 64), "2001:db8::5");

    expect_header(m[3], 84, 23);
    expect_zero_except(m[3], {});

    // 88 = the 84-byte address record + the 4-byte code at 84, which arrives as the -9 that was
    // passed.
    expect_header(m[4], 88, 12);
    EXPECT_EQ(text_at(m[4], 20, 64), "192.0.2.7");
    EXPECT_EQ(word_at(m[4], 84), -9);

    // 116 = 20 header + 64-byte address at 20 + 32-byte text at 84.
    expect_header(m[5], 116, 18);
    EXPECT_EQ(text_at(m[5], 20, 64), "192.0.2.7");
    EXPECT_EQ(text_at(m[5], 84, 32), std::string(31, 'L'));
    expect_zero_except(m[5], {{20, 9}, {84, 31}});

    expect_header(m[6], 116, 18);
    EXPECT_EQ(text_at(m[6], 20, 64), "2001:db8::5");
    expect_zero_except(m[6], {{20, 11}});

    expect_header(m[7], 84, 24);
    expect_zero_except(m[7], {});
}

// Each request with a reply gives 0 and a reply of the daemon's type. A size one past its limit
// (1025 over 1024, 4097 over 4096) gives -3, and an empty, null or nameless argument gives -2.
// Neither failure writes reply. The test frees each reply with std::free.
TEST(VpnControlCli, RequestsWithReplyCheckSizesAndHandTheReplyOver)
{
    MacRoot root;
    // Each request is answered with a frame of the daemon's own layout.
    VpnCtrld daemon(root, "on 0:14 raw 0 114 aabbcc\n"
                          "on 0:15 raw 0 115 dd\n"
                          "on 0:19 raw 0 119 50534b00\n");
    // 1025 bytes, so one buffer serves both the 1024-byte limit and the size just past it.
    std::string data(1025, '\x5a');
    struct row {
        const char *what;
        std::function<int(vpnctl_msg_hdr_t **)> call;
        int rc;
        int reply_type; // 0: no reply expected
    };
    // A reply_type of 0 makes the loop require that reply stays null.
    const row rows[] = {
        {"sign 1024", [&](auto r) { return ipseccon_get_sign("key", data.data(), 1024, r); }, 0, 114},
        {"sign 1025", [&](auto r) { return ipseccon_get_sign("key", data.data(), 1025, r); }, -3, 0},
        {"sign empty", [&](auto r) { return ipseccon_get_sign("key", data.data(), 0, r); }, -2, 0},
        {"sign no name", [&](auto r) { return ipseccon_get_sign(nullptr, data.data(), 4, r); }, -2, 0},
        {"cert 4096", [&](auto r) { return ipseccon_verify_cert(std::string(4096, 'c').data(), 4096, r); }, 0, 115},
        {"cert 4097", [&](auto r) { return ipseccon_verify_cert(std::string(4097, 'c').data(), 4097, r); }, -3, 0},
        {"cert null", [&](auto r) { return ipseccon_verify_cert(nullptr, 10, r); }, -2, 0},
        {"psk", [&](auto r) { return ipseccon_racoon_get_psk("198.51.100.9", r); }, 0, 119},
        {"psk null", [&](auto r) { return ipseccon_racoon_get_psk(nullptr, r); }, -2, 0},
    };
    for (const row &r : rows) {
        vpnctl_msg_hdr_t *reply = nullptr;
        EXPECT_EQ(r.call(&reply), r.rc) << r.what;
        if (r.reply_type) {
            ASSERT_NE(reply, nullptr) << r.what;
            EXPECT_EQ(static_cast<int>(reply->msg_type), r.reply_type) << r.what;
            std::free(reply);
        } else {
            EXPECT_EQ(reply, nullptr) << r.what;
        }
    }
    // Only the three requests that passed their checks went out.
    auto m = daemon.wait_messages(3);
    ASSERT_EQ(m.size(), 3u);
    // 1304 = 20 header + 256-byte name at 20 + 1024 data bytes at 276 + the 4-byte length at 1300.
    expect_header(m[0], 1304, 14);
    EXPECT_EQ(text_at(m[0], 20, 256), "key");
    EXPECT_EQ(m[0].substr(276, 1024), data.substr(0, 1024));
    EXPECT_EQ(word_at(m[0], 1300), 1024);
    // 4120 = 20 header + 4096 certificate bytes + the 4-byte length at 4116.
    expect_header(m[1], 4120, 15);
    EXPECT_EQ(m[1].substr(20, 4096), std::string(4096, 'c'));
    EXPECT_EQ(word_at(m[1], 4116), 4096);
    // The 212-byte record carries only the address text; every body byte past it must be zero.
    expect_header(m[2], 212, 19);
    EXPECT_EQ(text_at(m[2], 20, 64), "198.51.100.9");
    expect_zero_except(m[2], {{20, 12}});
}

// The script closes the connection instead of answering. That gives -4, apart from the -2 of
// argument failures, and reply stays null.
TEST(VpnControlCli, MissingReplyIsFailure)
{
    MacRoot root;
    VpnCtrld daemon(root, "on 0:19 close\n");
    vpnctl_msg_hdr_t *reply = nullptr;
    EXPECT_EQ(ipseccon_racoon_get_psk("198.51.100.9", &reply), -4);
    EXPECT_EQ(reply, nullptr);
}

// Without SA_RESTART, so that its signals interrupt a blocking send.
void interrupt(int) {}

// A daemon that takes one byte at a time, while signals keep interrupting
// the sender, still gets every request whole.
TEST(VpnControlCli, SlowDaemonStillGetsWholeRequests)
{
    MacRoot root;
    VpnCtrld daemon(root, "on accept slowread\n");
    struct sigaction sa {}, previous {};
    sa.sa_handler = interrupt;
    sigemptyset(&sa.sa_mask);
    // The old SIGUSR2 action is saved so it can be put back once the pester thread has stopped.
    sigaction(SIGUSR2, &sa, &previous);

    int fd = vpncontrol_connect();
    ASSERT_GE(fd, 0);
    // A small send buffer makes the send wait for the daemon again and again.
    int small = 1;
    // The return value is not checked; the test only needs the send buffer to be as small as the
    // kernel will allow.
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    const std::string piece(4000, 'x');
    // Eight fields of 4000 characters make the frame longer than 32000 bytes, which the check on
    // sent depends on.
    gmsg_t *m = gmsg_create(1, 1);
    for (int i = 0; i < 8; ++i)
        gmsg_add_str(m, ("t" + std::to_string(i)).c_str(), piece.c_str());

    std::atomic<bool> done {false};
    // The handle is taken here, on the thread that will block in the sends, so that every signal
    // interrupts that thread.
    const pthread_t sender = pthread_self();
    std::thread pester([&] {
        // A signal goes out every 200 microseconds until both sends have returned. Joining before
        // the old action is restored means no SIGUSR2 arrives under that action.
        while (!done) {
            pthread_kill(sender, SIGUSR2);
            usleep(200);
        }
    });
    // The return value is the serialised length, compared below with the bytes the daemon
    // recorded.
    const int sent = vpncontrol_send(fd, m);
    // The record goes over a connection of its own. Its 1000-character prompt fits the 1024-byte
    // field.
    const int otp = ipseccon_get_otp("name", std::string(1000, 't').c_str(), 7);
    done = true;
    pester.join();
    sigaction(SIGUSR2, &previous, nullptr);
    gmsg_release(m);

    EXPECT_GT(sent, 32000);
    EXPECT_EQ(otp, 0);
    // The limit is raised to 20000 because the daemon reads one byte at a time.
    auto msgs = daemon.wait_messages(2, 20000);
    ASSERT_EQ(msgs.size(), 2u);
    // Two connections: the small record may well be taken first.
    if (msgs[0].size() < msgs[1].size())
        std::swap(msgs[0], msgs[1]);
    // Equal sizes show that no bytes were lost or sent twice while the signals interrupted the
    // send.
    ASSERT_EQ(msgs[0].size(), static_cast<size_t>(sent));
    gmsg_t *got = gmsg_parse_buffer(msgs[0].data(), static_cast<int>(msgs[0].size()));
    ASSERT_NE(got, nullptr);
    for (int i = 0; i < 8; ++i) {
        const char *text = gmsg_get_str(got, ("t" + std::to_string(i)).c_str());
        EXPECT_EQ(text ? std::string(text) : std::string("(absent)"), piece) << i;
    }
    gmsg_release(got);
    // The OTP record arrives at its full struct size, with the prompt intact.
    EXPECT_EQ(msgs[1].size(), sizeof(vpnctl_ipsec_get_otp_t));
    EXPECT_EQ(hvc::test::text_at(msgs[1], 20, 1024), std::string(1000, 't'));
    close(fd);
}

// 21 bytes is the serialised size of a message with no fields. One string field brings it to 34,
// as the test reckons it.
TEST(VpnControlCli, SendReturnsSerialisedLength)
{
    MacRoot root;
    VpnCtrld daemon(root, "");
    int fd = vpncontrol_connect();
    ASSERT_GE(fd, 0);
    gmsg_t *empty = gmsg_create(1, 9);
    EXPECT_EQ(vpncontrol_send(fd, empty), 21);
    gmsg_t *full = gmsg_create(1, 10);
    gmsg_add_str(full, "k", "value");
    EXPECT_EQ(vpncontrol_send(fd, full), 21 + 1 + 6 + 6);
    // A bad descriptor or a null message gives -1, so the daemon records exactly two messages.
    EXPECT_EQ(vpncontrol_send(-1, full), -1);
    EXPECT_EQ(vpncontrol_send(fd, nullptr), -1);
    gmsg_release(empty);
    gmsg_release(full);
    close(fd);
    auto m = daemon.wait_messages(2);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(word_at(m[0], 0), 21);
    // Word 16 of a gmsg frame carries GMSG_MAGIC, where the vpnctl records keep a zero.
    EXPECT_EQ(static_cast<uint32_t>(word_at(m[0], 16)), GMSG_MAGIC);
    gmsg_t *back = gmsg_parse_buffer(m[1].data(), static_cast<int>(m[1].size()));
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(gmsg_get_str(back, "k"), "value");
    gmsg_release(back);
}

// msg_type and length are checked only when rc is 0.
struct recv_case {
    const char *name;
    const char *script;
    int rc;
    int msg_type;     // expected type on success
    size_t length;    // expected total length on success
};

// Lets gtest print a case by its name.
void PrintTo(const recv_case &c, std::ostream *os)
{
    *os << c.name;
}

class VpnControlRecv : public ::testing::TestWithParam<recv_case> {};

TEST_P(VpnControlRecv, ReadsWholeMessagesOrFails)
{
    const recv_case &c = GetParam();
    MacRoot root;
    VpnCtrld daemon(root, c.script);
    int fd = ipseccon_connect();
    ASSERT_GE(fd, 0);
    // The non-null sentinel shows whether a failing read writes the out-pointer. It is
    // dereferenced only when rc is 0.
    vpnctl_msg_hdr_t *msg = reinterpret_cast<vpnctl_msg_hdr_t *>(0x1);
    int rc = ipseccon_recv(fd, &msg);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(static_cast<int>(msg->msg_type), c.msg_type);
        EXPECT_EQ(static_cast<size_t>(msg->len), c.length);
        auto *bytes = reinterpret_cast<unsigned char *>(msg);
        // Each body byte must equal its offset minus 20, which the scripts' payloads are written
        // to satisfy.
        for (size_t i = 20; i < c.length; ++i)
            ASSERT_EQ(bytes[i], static_cast<unsigned char>(i - 20)) << i;
        std::free(msg);
    } else {
        EXPECT_EQ(msg, reinterpret_cast<vpnctl_msg_hdr_t *>(0x1)) << "out-pointer written on failure";
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpnControlRecv,
    ::testing::Values(
        recv_case {"whole", "on accept raw 0 6 000102030405060708090a0b\n", 0, 6, 32},
        recv_case {"pieces", "on accept split on\non accept raw 0 7 000102030405060708090a0b0c0d0e0f10111213\n", 0,
                   7, 40},
        recv_case {"closed_before_header", "on accept close\n", -2, 0, 0},
        recv_case {"short_header", "on accept shortheader\n", -2, 0, 0},
        recv_case {"closed_in_body", "on accept truncated 0 6 000102030405060708090a0b\n", -1, 0, 0},
        recv_case {"header_only", "on accept raw 0 6\n", 0, 6, 20}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VpnControlCli, HeaderWithImpossibleLengthIsRefused)
{
    // A frame claiming less than its own header, then one beyond any real size.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A length of 8 is less than the 20-byte header itself.
    int32_t hdr[5] = {8, 0, 6, 0, 0};
    ASSERT_EQ(write(sv[1], hdr, sizeof hdr), static_cast<ssize_t>(sizeof hdr));
    vpnctl_msg_hdr_t *msg = nullptr;
    EXPECT_EQ(ipseccon_recv(sv[0], &msg), -2);
    EXPECT_EQ(msg, nullptr);
    // Another impossible length gets the same -2, and msg stays null.
    int32_t huge[5] = {0x7fffffff, 0, 6, 0, 0};
    ASSERT_EQ(write(sv[1], huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
    EXPECT_EQ(ipseccon_recv(sv[0], &msg), -2);
    EXPECT_EQ(msg, nullptr);
    close(sv[0]);
    close(sv[1]);
}

TEST(VpnControlCli, RecvOfTaggedMessage)
{
    MacRoot root;
    // The script's %20 arrives as a space, and the i: prefix makes code an integer field.
    VpnCtrld daemon(root, "on accept gmsg 2 status=Connected%20now code=i:-7\n");
    int fd = vpncontrol_connect();
    ASSERT_GE(fd, 0);
    gmsg_t *m = vpncontrol_recv(fd);
    ASSERT_NE(m, nullptr);
    // The ctrl type is 1 although the script names only the message type.
    EXPECT_EQ(m->ctrl_type, 1u);
    EXPECT_EQ(m->msg_type, 2u);
    EXPECT_STREQ(gmsg_get_str(m, "status"), "Connected now");
    EXPECT_EQ(gmsg_get_int(m, "code"), -7);
    gmsg_release(m);
    close(fd);
    // An invalid descriptor gives null instead of a message.
    EXPECT_EQ(vpncontrol_recv(-1), nullptr);
}
