// The IPsec connection interface: configuration defaults and advanced
// settings, and connections against the daemon stand-in.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <cstring>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "common/hvc_shm.h"
#include "support/mac_root.h"
#include "vpn/vpnctl/libipsec.h"
#include "vpnctrld.h"

using hvc::test::MacRoot;
using hvc::test::text_at;
using hvc::test::VpnCtrld;
using hvc::test::word_at;

namespace {

// Copies the record's whole object representation, padding included, so a comparison covers every
// byte the library writes or leaves alone.
std::string bytes_of(const ipsec_conn_config_t &c)
{
    return std::string(reinterpret_cast<const char *>(&c), sizeof c);
}

// Events seen by the callback, with their first four data bytes (every
// event of these tests carries at least four).
struct event_log {
    // Guards events, which the callback appends to while the test thread reads it.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<int, std::string>> events;

    // May run on a thread other than the test's, hence the lock. It copies exactly four bytes from
    // data, so an event with less data would be read past its end.
    static void callback(ipsec_conn_t *, int32_t event, void *data, void *user)
    {
        auto *self = static_cast<event_log *>(user);
        std::lock_guard lock(self->m);
        self->events.emplace_back(event, std::string(static_cast<const char *>(data), 4));
        self->cv.notify_all();
    }

    // Returns false if fewer than n events have arrived when the timeout ends. The predicate also
    // covers spurious wakeups and events logged before the wait began.
    bool wait_for(size_t n, int ms = 8000)
    {
        std::unique_lock lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return events.size() >= n; });
    }
};

// Builds a dictionary of string values; the caller owns the result and must free it.
plist_t settings(std::initializer_list<std::pair<const char *, const char *>> items)
{
    plist_t d = plist_new_dict();
    for (auto [k, v] : items)
        plist_dict_set_item(d, k, plist_new_string(v));
    return d;
}

} // namespace

TEST(LibIpsec, InitConnConfigGivesExactlyTheDefaults)
{
    ipsec_conn_config_t c;
    // Fills the record with a non-zero pattern, so any byte that ipsec_init_conn_config leaves
    // unwritten shows up as A5 against the expected zero.
    std::memset(&c, 0xA5, sizeof c);
    ipsec_init_conn_config(&c);
    std::string b = bytes_of(c);

    // Built from the wire layout, independent of the record's declaration.
    std::string expect(11400, '\0');
    // Writes the word in host byte order, matching how the record's int32 fields sit in memory.
    auto put_word = [&](size_t off, int32_t v) { std::memcpy(&expect[off], &v, 4); };
    auto put_text = [&](size_t off, const std::string &t) { std::memcpy(&expect[off], t.data(), t.size()); };
    // Every offset not set below must stay zero, padding included. For example, the word at 1804
    // is followed directly by the text "aggressive" at 1808.
    put_word(1804, 1);
    put_text(1808, "aggressive");
    put_word(1824, 5);
    put_text(1828, "aes128|sha1,aes256|sha256,3des|sha256,aes128|sha1,aes256|sha1,3des|sha1");
    put_word(2340, 86400);
    put_word(2344, 1);
    put_word(2348, 1);
    put_word(2352, 1);
    put_word(2356, 1);
    put_word(2364, 1);
    put_word(3108, 5);
    put_word(3112, 43200);
    put_word(3116, 1);
    put_word(11396, 1);
    // Comparing hex strings makes a mismatch print the differing bytes rather than a raw binary
    // string.
    EXPECT_EQ(hvc::test::hex(b), hvc::test::hex(expect));
}

// Pairs one plist of settings with the checks on the record that the settings produce.
struct adv_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> items;
    std::function<void(const ipsec_conn_config_t &)> check;
};

TEST(LibIpsec, AdvancedSettings)
{
    // Together the cases expect the following. The IKE mode is matched without regard to case, and
    // anything else falls back to aggressive. A key life of 0 falls back to 86400. A non-zero flag
    // such as 7 becomes 1. The VIP fields are filled only for the MANUAL type.
    const adv_case cases[] = {
        {"mode MAIN", {{"IpsecIkeMode", "MAIN"}}, [](auto &c) { EXPECT_STREQ(c.ike_exg_mode, "main"); }},
        {"mode other", {{"IpsecIkeMode", "mainx"}}, [](auto &c) { EXPECT_STREQ(c.ike_exg_mode, "aggressive"); }},
        {"key life 0", {{"IpsecP1KeyLife", "0"}}, [](auto &c) { EXPECT_EQ(c.p1_key_life, 86400); }},
        {"key life 100", {{"IpsecP1KeyLife", "100"}}, [](auto &c) { EXPECT_EQ(c.p1_key_life, 100); }},
        {"dh and flags",
         {{"IpsecP1DhGroup", "14"}, {"IpsecDPDEnabled", "0"}, {"IpsecXauthEnabled", "7"}},
         [](auto &c) {
             EXPECT_EQ(c.ike_dh_group, 14);
             EXPECT_EQ(c.dpd_enabled, 0);
             EXPECT_EQ(c.xauth_enabled, 1);
         }},
        {"vip remote",
         {{"IpsecVIPEnabled", "1"}, {"IpsecVIPType", "remote"}, {"IpsecVIPAddress", "10.9.9.9"}},
         [](auto &c) {
             EXPECT_EQ(c.mode_cfg_enabled, 1);
             EXPECT_STREQ(c.vip, "");
         }},
        {"vip manual",
         {{"IpsecVIPEnabled", "1"},
          {"IpsecVIPType", "MANUAL"},
          {"IpsecVIPAddress", "10.9.9.9"},
          {"IpsecVIPMask", "255.255.255.0"},
          {"IpsecVIPDNS", "10.9.9.1"}},
         [](auto &c) {
             EXPECT_EQ(c.mode_cfg_enabled, 0);
             EXPECT_EQ(c.vip_enabled, 1);
             EXPECT_STREQ(c.vip, "10.9.9.9");
             EXPECT_STREQ(c.vmask, "255.255.255.0");
             EXPECT_STREQ(c.vdns, "10.9.9.1");
         }},
        {"vip unknown type",
         {{"IpsecVIPEnabled", "1"}, {"IpsecVIPType", "DHCP"}, {"IpsecVIPAddress", "10.9.9.9"}},
         [](auto &c) {
             EXPECT_EQ(c.mode_cfg_enabled, 0);
             EXPECT_STREQ(c.vip, "");
         }},
        {"vip disabled",
         {{"IpsecVIPEnabled", "0"}, {"IpsecVIPType", "MANUAL"}, {"IpsecVIPAddress", "10.9.9.9"}},
         [](auto &c) {
             EXPECT_EQ(c.mode_cfg_enabled, 1);
             EXPECT_EQ(c.vip_enabled, 1);
             EXPECT_STREQ(c.vip, "");
         }},
    };
    for (const adv_case &tc : cases) {
        SCOPED_TRACE(tc.name);
        plist_t d = plist_new_dict();
        for (auto [k, v] : tc.items)
            plist_dict_set_item(d, k, plist_new_string(v));
        ipsec_conn_config_t c;
        // Starts from garbage rather than defaults, so a checked field passes only if
        // ipsec_init_conn_adv_settings itself wrote it.
        std::memset(&c, 0x33, sizeof c);
        ipsec_init_conn_adv_settings(d, &c);
        tc.check(c);
        plist_free(d);
    }
}

TEST(LibIpsec, RemoteNetworksJoinedInArrayOrder)
{
    // An empty dictionary, so only the remote-network list affects the result.
    plist_t d = settings({});
    plist_t list = plist_new_array();
    for (auto [addr, mask] : {std::pair {"10.0.0.0", "255.0.0.0"}, std::pair {"192.168.1.0", "255.255.255.0"}}) {
        plist_t e = plist_new_dict();
        plist_dict_set_item(e, "IpsecRemoteNetworkAddress", plist_new_string(addr));
        plist_dict_set_item(e, "IpsecRemoteNetworkMask", plist_new_string(mask));
        plist_array_append_item(list, e);
    }
    plist_dict_set_item(d, "IpsecRemoteNetwork", list);
    ipsec_conn_config_t c;
    ipsec_init_conn_adv_settings(d, &c);
    // Each entry becomes address/mask, and entries are separated by one space in array order.
    EXPECT_STREQ(c.remote_net, "10.0.0.0/255.0.0.0 192.168.1.0/255.255.255.0");

    // Longer than the field: cut to 255 bytes.
    plist_t many = plist_new_array();
    // Each entry is 30 characters plus a space. Twenty entries join to 619 characters, well past
    // the 255 bytes the field keeps before its terminator.
    for (int i = 0; i < 20; ++i) {
        plist_t e = plist_new_dict();
        plist_dict_set_item(e, "IpsecRemoteNetworkAddress", plist_new_string("172.16.100.100"));
        plist_dict_set_item(e, "IpsecRemoteNetworkMask", plist_new_string("255.255.255.255"));
        plist_array_append_item(many, e);
    }
    plist_dict_set_item(d, "IpsecRemoteNetwork", many);
    ipsec_init_conn_adv_settings(d, &c);
    EXPECT_EQ(std::strlen(c.remote_net), 255u);
    plist_free(d);
}

TEST(LibIpsec, ConnectSendsConfigAndPassesEvents)
{
    MacRoot root;
    // The daemon answers the connect with an event, a frame of another type
    // (to be dropped) and a second event with data.
    VpnCtrld daemon(root, "on 0:1 event 42 01020304\n"
                          "on 0:1 raw 0 7 ffffffff\n"
                          "on 0:1 event 43 0a0b0c0d\n");
    ipsec_conn_config_t cfg;
    ipsec_init_conn_config(&cfg);
    std::strcpy(cfg.server, "203.0.113.10");
    std::strcpy(cfg.user, "alice");
    std::strcpy(cfg.psk, "shared");
    event_log log;
    // Returns a handle at once; daemon events then reach the callback asynchronously.
    ipsec_conn_t *conn = ipsec_connect(&cfg, event_log::callback, &log);
    ASSERT_NE(conn, nullptr);
    // Three events are expected: an event 1 with zero data first, then 42 and 43. The raw frame in
    // between must not produce a callback.
    ASSERT_TRUE(log.wait_for(3));
    {
        std::lock_guard lock(log.m);
        ASSERT_EQ(log.events.size(), 3u);
        EXPECT_EQ(log.events[0].first, 1);
        EXPECT_EQ(log.events[0].second, std::string(4, '\0'));
        EXPECT_EQ(log.events[1].first, 42);
        EXPECT_EQ(log.events[1].second, "\x01\x02\x03\x04");
        EXPECT_EQ(log.events[2].first, 43);
        EXPECT_EQ(log.events[2].second, "\x0a\x0b\x0c\x0d");
    }

    EXPECT_EQ(ipsec_send_otp(conn, "123456", "second"), 0);
    EXPECT_EQ(ipsec_send_cert_verify_result(conn, -5), 0);
    std::string sig(1024, 's');
    // A signature of exactly 1024 bytes is accepted. Lengths of 1025 and -1 are refused with -2
    // and send nothing.
    EXPECT_EQ(ipsec_send_sign_result(conn, sig.data(), 1024), 0);
    EXPECT_EQ(ipsec_send_sign_result(conn, sig.data(), 1025), -2);
    EXPECT_EQ(ipsec_send_sign_result(conn, sig.data(), -1), -2);
    // The connect frame plus one frame for each accepted send; the two refused signature sends add
    // none.
    auto msgs = daemon.wait_messages(4);
    EXPECT_EQ(ipsec_disconnect(conn), 0);
    msgs = daemon.wait_messages(5);
    ASSERT_EQ(msgs.size(), 5u);

    const std::string &connect = msgs[0];
    // The frame is a 20-byte header followed by the 11400-byte record. The word at offset 0
    // repeats the total length, and the word at offset 8 is the message type.
    ASSERT_EQ(connect.size(), 11420u);
    EXPECT_EQ(word_at(connect, 0), 11420);
    EXPECT_EQ(word_at(connect, 8), 1);
    ipsec_conn_config_t sent;
    std::memcpy(&sent, connect.data() + 20, sizeof sent);
    // The library stamps the caller's uid and gid into the sent record, so the expected copy is
    // patched the same way before the byte comparison.
    cfg.calling_uid = static_cast<int32_t>(getuid());
    cfg.calling_gid = static_cast<int32_t>(getgid());
    EXPECT_EQ(hvc::test::hex(bytes_of(sent)), hvc::test::hex(bytes_of(cfg)));

    // The OTP request is type 10: the code is in a 1024-byte field at offset 20 and the second
    // value in a 64-byte field at 1044.
    EXPECT_EQ(word_at(msgs[1], 8), 10);
    ASSERT_EQ(msgs[1].size(), 1144u);
    EXPECT_EQ(text_at(msgs[1], 20, 1024), "123456");
    EXPECT_EQ(text_at(msgs[1], 1044, 64), "second");

    // The certificate result is type 16, with the result code in the frame's last word.
    EXPECT_EQ(word_at(msgs[2], 8), 16);
    ASSERT_EQ(msgs[2].size(), 4120u);
    EXPECT_EQ(word_at(msgs[2], 4116), -5);

    // The signature request is type 17: 1024 bytes of data at offset 276, then the length in the
    // frame's last word.
    EXPECT_EQ(word_at(msgs[3], 8), 17);
    ASSERT_EQ(msgs[3].size(), 1304u);
    EXPECT_EQ(msgs[3].substr(276, 1024), sig);
    EXPECT_EQ(word_at(msgs[3], 1300), 1024);

    // The disconnect frame is type 5 and carries the server address in a 64-byte field right after
    // the header.
    EXPECT_EQ(word_at(msgs[4], 8), 5);
    ASSERT_EQ(msgs[4].size(), 84u);
    EXPECT_EQ(text_at(msgs[4], 20, 64), "203.0.113.10");
}

TEST(LibIpsec, UnreachableDaemonReportsAfterThreeAttempts)
{
    MacRoot root;
    ipsec_conn_config_t cfg;
    ipsec_init_conn_config(&cfg);
    event_log log;
    auto start = std::chrono::steady_clock::now();
    ipsec_conn_t *conn = ipsec_connect(&cfg, event_log::callback, &log);
    ASSERT_NE(conn, nullptr);
    // The second event arrives only after the connection attempts are exhausted. The 2900 ms floor
    // checks that the attempts are spread out in time rather than made back to back.
    ASSERT_TRUE(log.wait_for(2));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    {
        std::lock_guard lock(log.m);
        // Failure is reported as event 3 with code -103 in its first four data bytes.
        EXPECT_EQ(log.events[1].first, 3);
        int32_t code;
        std::memcpy(&code, log.events[1].second.data(), 4);
        EXPECT_EQ(code, -103);
    }
    // No socket: the answers are refused.
    EXPECT_EQ(ipsec_send_otp(conn, "1", "2"), -1);
    EXPECT_EQ(ipsec_send_cert_verify_result(conn, 1), -1);
    EXPECT_EQ(ipsec_send_sign_result(conn, "x", 1), -1);
    EXPECT_EQ(ipsec_disconnect(conn), 0);
    // A null handle is rejected with -1 rather than dereferenced.
    EXPECT_EQ(ipsec_disconnect(nullptr), -1);
    EXPECT_EQ(ipsec_send_otp(nullptr, "1", "2"), -1);
}

TEST(LibIpsec, DisconnectWhileStillConnectingEndsTheThreadFirst)
{
    MacRoot root;
    ipsec_conn_config_t cfg;
    ipsec_init_conn_config(&cfg);
    event_log log;
    ipsec_conn_t *conn = ipsec_connect(&cfg, event_log::callback, &log);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(log.wait_for(1));
    auto start = std::chrono::steady_clock::now();
    // The thread is in its retry sleeps; the record is freed only after it
    // has ended (ASan would catch a use after free).
    EXPECT_EQ(ipsec_disconnect(conn), 0);
    // Disconnect must cut the retry sleeps short, returning well before the attempts would have
    // run out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    std::lock_guard lock(log.m);
    // Only the initial event may appear: no failure report is expected once disconnect has stopped
    // the thread.
    EXPECT_EQ(log.events.size(), 1u);
}

TEST(LibIpsec, DaemonClosingIsReportedOnce)
{
    MacRoot root;
    // The daemon closes the socket right after the connect frame.
    VpnCtrld daemon(root, "on 0:1 close\n");
    ipsec_conn_config_t cfg;
    ipsec_init_conn_config(&cfg);
    event_log log;
    ipsec_conn_t *conn = ipsec_connect(&cfg, event_log::callback, &log);
    ASSERT_NE(conn, nullptr);
    daemon.wait_messages(1);
    ASSERT_TRUE(log.wait_for(2));
    // Waits a little longer so that a second report of the same close would show up before the
    // count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard lock(log.m);
        ASSERT_EQ(log.events.size(), 2u);
        EXPECT_EQ(log.events[1].first, 3);
        int32_t code = 0;
        std::memcpy(&code, log.events[1].second.data(), 4);
        EXPECT_EQ(code, -103);
    }
    EXPECT_EQ(ipsec_disconnect(conn), 0);
}

TEST(LibIpsec, ItsOwnStopIsNotReported)
{
    MacRoot root;
    // The daemon closes only in reply to the disconnect frame, type 5, so the close follows the
    // library's own stop.
    VpnCtrld daemon(root, "on 0:5 close\n");
    ipsec_conn_config_t cfg;
    ipsec_init_conn_config(&cfg);
    event_log log;
    ipsec_conn_t *conn = ipsec_connect(&cfg, event_log::callback, &log);
    ASSERT_NE(conn, nullptr);
    daemon.wait_messages(1);
    EXPECT_EQ(ipsec_disconnect(conn), 0);
    EXPECT_EQ(daemon.wait_messages(2).size(), 2u);
    std::lock_guard lock(log.m);
    // Only the initial event remains: a close caused by disconnect is not reported as a failure.
    EXPECT_EQ(log.events.size(), 1u);
}

TEST(LibIpsec, StatisticsFromSharedStatusFile)
{
    MacRoot root;
    hvc_shm_t *shm = hvcc_get_shm();
    ASSERT_NE(shm, nullptr);
    struct row {
        const char *sent;
        const char *recv;
        uint64_t want_sent, want_recv;
    };
    // An empty string reads as 0. The 13-digit value does not fit in 32 bits, so it checks that
    // the parse keeps all 64.
    for (const row &r : {row {"", "", 0, 0}, row {"123", "9876543210123", 123, 9876543210123ull}}) {
        std::snprintf(shm->vpn_bytes_sent, sizeof shm->vpn_bytes_sent, "%s", r.sent);
        std::snprintf(shm->vpn_bytes_recv, sizeof shm->vpn_bytes_recv, "%s", r.recv);
        // The starting value 77 shows whether ipsec_get_statistics wrote both outputs, including
        // the zero case.
        uint64_t sent = 77, recv = 77;
        // A null connection is accepted, since the counters come from the shared status area.
        EXPECT_EQ(ipsec_get_statistics(nullptr, &sent, &recv), 0);
        EXPECT_EQ(sent, r.want_sent);
        EXPECT_EQ(recv, r.want_recv);
    }
}
