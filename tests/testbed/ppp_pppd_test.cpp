// hvc_pppd as a process on a real pseudo-terminal: its option words, the
// line-discipline marker as the preloaded shim reads it, and, as root, a
// real link between two network namespaces with a ping across it.
#include "ldisc_marker.h"
#include "ppp.h"
#include "ppp_test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace {

using namespace std::chrono_literals;
using namespace ppptest;

// Runs the built hvc_pppd binary as a child process on a real pseudo-terminal and checks it from
// outside. It covers the marker file hvc_pppd keeps while running, read back through a separate
// probe program with and without the preloaded shim, its option words and bad values, and its exit
// on a signal or a hang-up. As root, it also builds a full link to an in-process ppp::ServerLink
// in another network namespace. Pty supplies the line, the ppptest helpers spawn and reap every
// process, and ldisc_seen and marker_file turn a tty's device number into the probe's answer and
// the marker's path. The last test drives ppp::TunOutbox directly against a TUN device.
const std::string pppd = HVC_BIN_DIR "/hvc_pppd";
const std::string shim = HVC_BIN_DIR "/libhvc_ldisc_shim.so";
const std::string probe = HVC_BUILD_DIR "/tests/ldisc_probe";

// Opens a pseudo-terminal pair, puts the slave side in raw mode and records its device number,
// which is the key marker_file uses for this line; both descriptors close with the object.
struct Pty {
    Pty()
    {
        int m, s;
        char name[256];
        if (::openpty(&m, &s, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        master.reset(m);
        slave.reset(s);
        // Children get the line as 0 and 1 only, never the master side.
        ::fcntl(m, F_SETFD, FD_CLOEXEC);
        ::fcntl(s, F_SETFD, FD_CLOEXEC);
        path = name;
        // Raw mode makes the slave pass every byte through unchanged, with no echo, line editing
        // or character translation that would alter binary PPP frames.
        termios t{};
        ::tcgetattr(s, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
        // The slave's st_rdev is what the test passes to marker_file, and the child-written marker
        // is found under the same key, so test and hvc_pppd agree on the path for this line.
        struct stat st{};
        ::fstat(s, &st);
        rdev_ = st.st_rdev;
    }
    dev_t rdev() const { return rdev_; }
    hvc::unique_fd master, slave;
    std::string path;
    dev_t rdev_ = 0;
};

// TIOCGETD on the tty as a separate program sees it, with or without the shim.
std::string ldisc_seen(const std::string &tty, const std::string &marker_dir, bool with_shim)
{
    // The probe always gets the marker directory; the shim is added only when with_shim is set, so
    // the same tty can be read both with and without it.
    std::vector<std::string> env = {std::string(ppp::ldisc::env_dir) + "=" + marker_dir};
    if (with_shim) {
        env.push_back("LD_PRELOAD=" + shim);
        // The shim comes before the sanitizer runtime in the load order.
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
    }
    // Each call spawns a fresh probe with a five-second limit, so a hung probe ends the call with
    // status -1 instead of blocking the test.
    auto r = run({probe, tty}, env, 5s);
    // A failing probe returns its output behind a prefix, which never equals a bare number, so the
    // calling EXPECT fails and shows why.
    if (r.status != 0)
        return "probe failed: " + r.out;
    // Strips every trailing newline so the result compares against a bare value such as "0".
    while (!r.out.empty() && r.out.back() == '\n')
        r.out.pop_back();
    return r.out;
}

// Asks the library for the marker path of a tty device inside dir, built into a fixed 512-byte
// buffer.
std::string marker_file(const std::string &dir, dev_t tty)
{
    char path[512];
    ppp::ldisc::marker_path(path, sizeof path, dir.c_str(), tty);
    return path;
}

// Writes marker files by hand, without hvc_pppd, to pin down the shim's rule: a marker counts only
// when it names a live process, only for the tty it is keyed to, and only for a probe that has the
// shim loaded.
TEST(HvcPppd, ShimAnswersPppOnlyForAMarkerOfALiveProcess)
{
    TempDir dir;
    Pty pty, other;
    // Before any marker exists, the shim reports 0.
    EXPECT_EQ(ldisc_seen(pty.path, dir.path(), true), "0");

    // A marker naming this (live) process.
    std::ofstream(marker_file(dir.path(), pty.rdev())) << ::getpid() << "\n";
    // This test process is alive, so its own pid in the marker makes the shim report 3; the next
    // two checks show the plain probe and another pty still see 0.
    EXPECT_EQ(ldisc_seen(pty.path, dir.path(), true), "3");
    EXPECT_EQ(ldisc_seen(pty.path, dir.path(), false), "0") << "the real line discipline is untouched";
    EXPECT_EQ(ldisc_seen(other.path, dir.path(), true), "0") << "another tty is not affected";

    // A marker left behind by a process that is gone.
    Child gone({"/bin/true"}, {});
    // The pid is taken before waiting: once wait_exit reaps /bin/true, no process has that pid
    // unless the system reuses it, so the marker now points at a dead process.
    const pid_t dead = gone.pid();
    ASSERT_EQ(gone.wait_exit(5s), 0);
    // Truncating replaces the earlier marker content instead of appending to it.
    std::ofstream(marker_file(dir.path(), pty.rdev()), std::ios::trunc) << dead << "\n";
    EXPECT_EQ(ldisc_seen(pty.path, dir.path(), true), "0");

    // Garbage in the marker.
    std::ofstream(marker_file(dir.path(), pty.rdev()), std::ios::trunc) << "-1\n";
    // A negative pid is not taken as a live process; the shim answers 0, as for no marker.
    EXPECT_EQ(ldisc_seen(pty.path, dir.path(), true), "0");
}

// Starts hvc_pppd with a long pppd-style command line, including a bare speed, unknown words and
// options that take values. It checks that the process runs, marks the line with its own pid and
// sends the first packet. On SIGINT it must clear the marker and log the ignored words.
TEST(HvcPppd, TakesPppdOptionWordsAndMarksTheLineWhileItRuns)
{
    TempDir dir;
    Pty pty;
    // The test never creates this subdirectory, so the marker that appears there shows the
    // directory comes into being from hvc_pppd's side.
    const std::string marker_dir = dir / "ldisc";
    const std::string log = dir / "pppd.log";
    // The words a pppd command line carries, some unknown, one speed.
    Child child({pppd, "38400", "nodetach", "noauth", "local", "nodefaultroute", "usepeerdns", "ipcp-accept-local",
                 "ipcp-accept-remote", "noipdefault", "nopcomp", "noaccomp", "novj", "-vj", "noccp", "sync",
                 "lcp-echo-interval", "10", "lcp-echo-failure", "3", "mru", "1400", "mtu", "1400", "linkname",
                 "hvc", "ifname", "ppp7", "frobnicate", "lcp-restart", "1", "lcp-max-configure", "30",
                 "lcp-max-terminate", "1", "ldisc-dir", marker_dir, "logfile", log, "debug"},
                on_line(pty.slave.get()));

    // The marker appears some time after the fork, so the probe is polled every 20 ms for up to
    // five seconds; the log is printed only when this fails.
    ASSERT_TRUE(wait_until([&] { return ldisc_seen(pty.path, marker_dir, true) == "3"; }, 5s))
        << read_file(log);
    EXPECT_TRUE(child.running()) << read_file(log);
    // The marker holds the writer's decimal pid and a newline, the same form the first test writes
    // by hand.
    EXPECT_EQ(read_file(marker_file(marker_dir, pty.rdev())), std::to_string(child.pid()) + "\n");

    // It speaks first: an LCP Configure-Request arrives on the master side.
    std::uint8_t buf[512];
    // Waits up to 5000 ms for the first bytes; the single read of at most 512 bytes must already
    // hold a whole frame, or packets stays empty and the test stops.
    pollfd p{pty.master.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    const ssize_t n = ::read(pty.master.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    // The bytes on the master side are HDLC framed, so a Deframer turns them back into packets;
    // the callback copies each packet because the span lives only during the call.
    ppp::Deframer d;
    std::vector<ppp::Bytes> packets;
    d.feed(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)),
           [&](std::span<const std::uint8_t> pkt) { packets.emplace_back(pkt.begin(), pkt.end()); });
    ASSERT_FALSE(packets.empty());
    EXPECT_EQ(packets[0][0], 0xC0);
    EXPECT_EQ(packets[0][1], 0x21);
    EXPECT_EQ(packets[0][2], 1);

    // The engine stops pppd with SIGINT.
    child.signal(SIGINT);
    // wait_exit gives the exit status, or 128 plus the signal number when killed, so 5 means
    // hvc_pppd left through a normal exit after SIGINT.
    EXPECT_EQ(child.wait_exit(5s), 5) << read_file(log);
    EXPECT_EQ(ldisc_seen(pty.path, marker_dir, true), "0");
    // Both the shim's answer and the file's absence confirm the marker was removed at exit.
    EXPECT_FALSE(std::filesystem::exists(marker_file(marker_dir, pty.rdev())));
    const std::string text = read_file(log);
    EXPECT_NE(text.find("unrecognized option ignored: frobnicate"), std::string::npos) << text;
    EXPECT_NE(text.find("option sync ignored"), std::string::npos) << text;
}

// Once the test closes its own descriptors of the pty, hvc_pppd holds only the slave as its 0 and
// 1 and the master is gone; the child must then exit with status 16 and remove its marker.
TEST(HvcPppd, HangUpOfTheLineEndsItAndFreesTheLine)
{
    TempDir dir;
    Pty pty;
    const std::string marker_dir = dir / "ldisc";
    Child child({pppd, "nodetach", "lcp-restart", "1", "lcp-max-configure", "30", "ldisc-dir", marker_dir, "logfile",
                 dir / "pppd.log"},
                on_line(pty.slave.get()));
    // Waiting for the marker ensures hvc_pppd is up and holds the line before the hang-up.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(marker_file(marker_dir, pty.rdev())); }, 5s))
        << read_file(dir / "pppd.log");
    // Drops the test's own slave descriptor, so closing the master next leaves the child as the
    // only holder of the line.
    pty.slave.reset();
    pty.master.reset(); // what the end of the tunnel process does to the line
    EXPECT_EQ(child.wait_exit(5s), 16) << read_file(dir / "pppd.log");
    EXPECT_FALSE(std::filesystem::exists(marker_file(marker_dir, pty.rdev())));
}

// Each argument list has one option whose value is not a number, missing or too long; hvc_pppd is
// run to its end and must exit with status 2.
TEST(HvcPppd, UnreadableOptionValueIsAnError)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{pppd, "mru", "lots"},
                                                                 {pppd, "lcp-echo-interval"},
                                                                 {pppd, "ifname", "a_name_far_too_long"}}) {
        const auto r = run(args, {}, 5s);
        // args[1] names the option in a failure message, since every case has it in that place.
        EXPECT_EQ(r.status, 2) << args[1] << ": " << r.out;
    }
}

// ---------------------------------------------------------------------------
// As root: hvc_pppd in one namespace, the server end with its TUN device in
// another, the pseudo-terminal between them.

std::string ip_out(const std::vector<std::string> &args)
{
    // Runs the ip tool found on this system with the given words and returns its combined standard
    // output and error; the exit status is dropped, so callers search the text.
    std::vector<std::string> argv = {ip_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv).out;
}

// Parameterised over the two framings ServerLink offers, named by INSTANTIATE_TEST_SUITE_P at the
// end of the file.
class HvcPppdLink : public testing::TestWithParam<ppp::Framing> {};

// Builds a full link. hvc_pppd runs in client_ns on the pty slave, and the ServerLink with its TUN
// device gw0 sits in gw_ns. A pump thread carries bytes from the master into the link, and the
// link's output callback writes back to the master.
TEST_P(HvcPppdLink, Ppp0ComesUpAndPingCrosses)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces and TUN devices";
    const std::string ping = find_program({"/usr/bin/ping", "/bin/ping"});
    ASSERT_FALSE(ping.empty()) << "iputils-ping is missing";
    // In hdlc framing the link reads and writes HDLC bytes itself; in packets framing it deals in
    // whole packets and the test does the HDLC framing on the pty.
    const bool hdlc = GetParam() == ppp::Framing::hdlc;

    TempDir dir;
    // Namespace names combine the test's pid with h or p, so parallel runs and the two parameter
    // cases never share a namespace.
    const std::string tag = std::to_string(::getpid()) + (hdlc ? "h" : "p");
    Netns client_ns("hvcppp_c" + tag), gw_ns("hvcppp_g" + tag);
    Pty pty;

    // Server end: frames go to the master side as a tunnel would carry them.
    std::mutex log_mu;
    // Filled through cfg.log and read in logs(), both under log_mu, since the link's logging and
    // the test's failure messages can run at the same time.
    std::string server_log;
    ppp::ServerConfig cfg;
    cfg.framing = GetParam();
    cfg.tun_name = "gw0";
    cfg.local = *ppp::parse_ipv4("10.77.0.1");
    cfg.client = *ppp::parse_ipv4("10.77.0.2");
    cfg.dns1 = *ppp::parse_ipv4("10.77.0.53");
    cfg.dns2 = *ppp::parse_ipv4("10.77.0.54");
    cfg.restart = 300ms;
    cfg.log = [&](std::string_view t) {
        std::lock_guard lock(log_mu);
        server_log.append(t).append("\n");
    };
    const int master = pty.master.get();
    // Writes all of a buffer to the master, looping over short writes; on an error or a
    // zero-length write it returns silently and the rest is lost.
    auto write_all = [master](std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const ssize_t n = ::write(master, data.data(), data.size());
            if (n <= 0)
                return;
            data = data.subspan(static_cast<std::size_t>(n));
        }
    };
    std::unique_ptr<ppp::ServerLink> link;
    {
        // The ServerLink is built while this thread is inside gw_ns, so its TUN device is created
        // there; the thread returns to its own namespace when in goes out of scope.
        EnterNetns in(gw_ns.name());
        link = std::make_unique<ppp::ServerLink>(cfg, [&, hdlc](std::span<const std::uint8_t> payload) {
            // hdlc: the payload is already framed bytes and goes out as it is; packets: each
            // packet is HDLC encoded with accm_all before it goes onto the line.
            if (hdlc) {
                write_all(payload);
            } else {
                ppp::Bytes frame;
                ppp::hdlc_encode(payload, ppp::accm_all, frame);
                write_all(frame);
            }
        });
    }
    // Set only by Join's destructor; the pump checks it at least every 50 ms, its poll timeout.
    std::atomic<bool> quit{false};
    std::thread pump([&] {
        ppp::Deframer deframer;
        std::uint8_t buf[65536];
        while (!quit) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::read(master, buf, sizeof buf);
            // A failed or empty read backs off 10 ms, so an error that keeps repeating does not
            // spin the loop.
            if (n <= 0) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            const std::span<const std::uint8_t> bytes(buf, static_cast<std::size_t>(n));
            // hdlc: raw bytes go straight to the link; packets: the Deframer, which lives outside
            // the loop, splits them into packets and keeps a partial frame across reads.
            if (hdlc)
                link->input(bytes);
            else
                deframer.feed(bytes, [&](std::span<const std::uint8_t> pkt) { link->input(pkt); });
        }
    });
    // Declared after link and pump, Join is destroyed before them, even when an ASSERT returns
    // early. The thread is therefore stopped and joined before link is freed and before the
    // std::thread object goes, which would end the program if still joinable.
    struct Join {
        std::atomic<bool> &quit;
        std::thread &t;
        ~Join()
        {
            quit = true;
            t.join();
        }
    } join{quit, pump};
    link->start();

    const std::string resolv = dir / "resolv.conf";
    const std::string marker_dir = dir / "ldisc";
    const std::string log = dir / "pppd.log";
    // on_line passes client_ns, so the child enters that namespace before exec and its ppp0
    // interface is created there.
    Child child({pppd, "nodetach", "noauth", "usepeerdns", "lcp-echo-interval", "1", "lcp-echo-failure", "5",
                 "lcp-restart", "0.5", "resolv-file", resolv, "ldisc-dir", marker_dir, "logfile", log, "debug"},
                on_line(pty.slave.get(), client_ns.name()));
    // Collects both sides' logs for failure messages, taking log_mu because server_log may still
    // be growing.
    auto logs = [&] {
        std::lock_guard lock(log_mu);
        return "hvc_pppd:\n" + read_file(log) + "server:\n" + server_log;
    };

    // Waits for the server side to report the link open, then checks that the address it handed
    // out is the configured client address.
    ASSERT_TRUE(link->wait_opened(10s)) << logs();
    EXPECT_EQ(link->addresses().peer, cfg.client);
    // The one-line form of ppp0's IPv4 address must show the client address with the server as
    // peer; it is polled because it may appear only after the link opens.
    ASSERT_TRUE(wait_until([&] {
        return ip_out({"-n", client_ns.name(), "-o", "-4", "addr", "show", "dev", "ppp0"})
                   .find("inet 10.77.0.2 peer 10.77.0.1/32") != std::string::npos;
    }, 5s)) << ip_out({"-n", client_ns.name(), "addr"}) << logs();
    EXPECT_NE(ip_out({"-n", client_ns.name(), "-o", "link", "show", "dev", "ppp0"}).find(",UP"), std::string::npos);
    // usepeerdns with resolv-file must write both DNS servers from cfg, in order, as nameserver
    // lines.
    EXPECT_EQ(read_file(resolv), "nameserver 10.77.0.53\nnameserver 10.77.0.54\n");
    EXPECT_EQ(ldisc_seen(pty.path, marker_dir, true), "3");

    // ip netns exec runs ping inside client_ns: three echo requests 0.2 s apart to the server
    // address, each waiting up to 3 s for a reply.
    const auto out = run({ip_program(), "netns", "exec", client_ns.name(), ping, "-c", "3", "-i", "0.2", "-W", "3",
                          "10.77.0.1"},
                         {}, 20s);
    EXPECT_EQ(out.status, 0) << out.out << logs();
    // The other direction, from gw_ns, uses 1200-byte payloads, so larger frames cross the line as
    // well.
    const auto back = run({ip_program(), "netns", "exec", gw_ns.name(), ping, "-c", "2", "-i", "0.2", "-W", "3",
                           "-s", "1200", "10.77.0.2"},
                          {}, 20s);
    EXPECT_EQ(back.status, 0) << back.out << logs();
    // Three pings one way and two the other give at least five IP packets in each direction: from
    // the client 3 requests plus 2 replies, and to the client 3 replies plus 2 requests.
    EXPECT_GE(link->counters().ip_from_client, 5u);
    EXPECT_GE(link->counters().ip_to_client, 5u);
    EXPECT_EQ(link->counters().bad_frames, 0u);

    child.signal(SIGTERM);
    // SIGTERM must end hvc_pppd with status 5, the same status as SIGINT in the option test, after
    // which the server sees the peer end the link.
    EXPECT_EQ(child.wait_exit(10s), 5) << logs();
    EXPECT_TRUE(link->wait_finished(5s)) << logs();
    EXPECT_EQ(link->finish_reason(), ppp::Finish::peer_terminated);
    // A non-zero status from ip link show means ppp0 no longer exists in client_ns; the resolv
    // file and the marker must also be gone.
    EXPECT_NE(run({ip_program(), "-n", client_ns.name(), "link", "show", "dev", "ppp0"}).status, 0)
        << "ppp0 must be gone";
    EXPECT_FALSE(std::filesystem::exists(resolv));
    EXPECT_FALSE(std::filesystem::exists(marker_file(marker_dir, pty.rdev())));
}

// A UDP datagram from `from` to `to`:port carrying a sequence number.
ppp::Bytes udp_datagram(ppp::Ipv4 from, ppp::Ipv4 to, std::uint16_t port, std::uint32_t seq)
{
    // 32 bytes: a 20-byte IPv4 header without options, an 8-byte UDP header and a 4-byte payload;
    // every byte not set below stays 0.
    ppp::Bytes d(20 + 8 + 4, 0);
    // Version 4 with a header length of five 32-bit words.
    d[0] = 0x45;
    // Total length 32 fits in the low byte, so the high byte d[2] stays 0; TTL 64 follows.
    d[3] = static_cast<std::uint8_t>(d.size());
    d[8] = 64;
    d[9] = IPPROTO_UDP;
    // Addresses go in most significant byte first, network order, from the host-order Ipv4 value
    // that htonl is applied to further down.
    for (int k = 0; k < 4; ++k) {
        d[12 + k] = static_cast<std::uint8_t>(from >> (24 - 8 * k));
        d[16 + k] = static_cast<std::uint8_t>(to >> (24 - 8 * k));
    }
    // Header checksum: the one's-complement sum of the ten 16-bit header words, with the checksum
    // field still 0, folded until it fits in 16 bits and then inverted.
    std::uint32_t sum = 0;
    for (int k = 0; k < 20; k += 2)
        sum += static_cast<std::uint32_t>(d[k] << 8 | d[k + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    d[10] = static_cast<std::uint8_t>(~sum >> 8);
    d[11] = static_cast<std::uint8_t>(~sum);
    d[20] = 0x30; // source port 12345
    d[21] = 0x39;
    d[22] = static_cast<std::uint8_t>(port >> 8);
    d[23] = static_cast<std::uint8_t>(port);
    // UDP length 12 = 8-byte header + 4-byte payload; a zero UDP checksum means none was computed.
    d[25] = 12; // length; checksum 0: none
    // The sequence number is copied in host byte order, and the test reads it back into a uint32_t
    // on the same host, so the two agree.
    std::memcpy(d.data() + 28, &seq, sizeof seq);
    return d;
}

// The TUN outbox writes every datagram, in order, holding a pusher back at
// its limit rather than dropping, and writes what it holds when it goes.
TEST(TunOutbox, WritesEveryDatagramInOrderAndWhatItHoldsAtTheEnd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: network namespaces and TUN devices";
    // Runs in its own namespace so the TUN device and its addresses stay inside it; EnterNetns
    // keeps this thread there until the test ends.
    Netns ns("hvcoutbox" + std::to_string(::getpid()));
    EnterNetns in(ns.name());
    const ppp::Ipv4 local = *ppp::parse_ipv4("10.79.0.1"), peer = *ppp::parse_ipv4("10.79.0.2");
    // The %d in the name lets the kernel pick the device number.
    ppp::TunDevice tun("hvcq%d");
    tun.configure(local, peer, 1500);

    hvc::unique_fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(sock);
    // An 8 MiB receive buffer, forced past the normal limit with root rights, so all 3000
    // datagrams can wait in the socket while the outbox is still pushing; setsockopt's result is
    // not checked.
    const int rcvbuf = 8 << 20;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(local);
    // Port 0 in addr lets the kernel pick a free port, which getsockname then reports.
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(sock.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::uint16_t port = ntohs(addr.sin_port);

    constexpr std::uint32_t count = 3000;
    {
        // Room for a few datagrams only: the pusher waits for the writer.
        ppp::TunOutbox outbox(tun, 256);
        // Each datagram claims to come from peer and go to local, so once written into the TUN
        // device the kernel delivers it to the bound socket.
        for (std::uint32_t seq = 0; seq < count; ++seq)
            outbox.push(udp_datagram(peer, local, port, seq));
    }
    // Reading starts only after the outbox is destroyed, so its destructor must already have
    // written whatever it still held; recv into a 4-byte buffer takes just the payload of each
    // datagram.
    for (std::uint32_t want = 0; want < count; ++want) {
        pollfd p{sock.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "datagram " << want << " never came";
        std::uint32_t got = ~0u;
        ASSERT_EQ(::recv(sock.get(), &got, sizeof got, 0), static_cast<ssize_t>(sizeof got));
        ASSERT_EQ(got, want);
    }
}

// Names the two cases hdlc and packets in test output.
INSTANTIATE_TEST_SUITE_P(Framings, HvcPppdLink, testing::Values(ppp::Framing::hdlc, ppp::Framing::packets),
                         [](const auto &info) { return info.param == ppp::Framing::hdlc ? "hdlc" : "packets"; });

} // namespace
