// The tunnel connection against the test gateway on loopback: the TLS set-up
// with the helper directory's client files, the pinned gateway certificate,
// the XML configuration, the tunnel request; and run_tunnel's set-up steps
// up to the point where pppd would take the line.
#include "tunnel.h"

#include "log.h"
#include "session.h"
#include "net.h"
#include "tunnel_support.h"
#include "xmlconf.h"

#include "support/test_gateway.h"
#include "temp_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <functional>
#include <thread>

#include <filesystem>
#include <memory>

using hvc::test::TestGateway;
using namespace tunnel_test;
namespace fs = std::filesystem;

namespace {

// The one cookie value shared by the test gateway (through --cookie) and the tunnel, so every
// Cookie header check compares against it.
const char *const cookie = "c0ffee0123456789";

// Every gateway gets the cookie and "--ppp echo" first; a case's own flags are appended after
// them.
std::vector<std::string> gateway_args(std::vector<std::string> extra)
{
    std::vector<std::string> args{"--cookie", cookie, "--ppp", "echo"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A tunnel record with its TLS context from the helper directory and a TCP
// connection to the gateway.
struct tunnel_conn {
    // Value-initialized, so every field of the tunnel record not set in the constructor starts as
    // zero or null.
    tunnel_ctx ctx{};
    // ctx.cookie and ctx.tunnel_text point into these two strings, so they must outlive ctx; a
    // memberwise copy of tunnel_conn would leave the copy's pointers aimed at the original's
    // buffers.
    std::string cookie_text = cookie;
    std::string text;

    explicit tunnel_conn(int port)
    {
        ctx.method = TUNNEL_METHOD_ANY;
        ctx.cookie = cookie_text.data();
        ctx.tunnel_text = text.data();
        // tcp_connect may give a negative descriptor; tests assert sock >= 0, and the destructor
        // closes it only in that case.
        ctx.sock = tcp_connect("127.0.0.1", std::to_string(port).c_str());
    }
    ~tunnel_conn()
    {
        // The TLS state is closed and freed before the socket it runs on is closed.
        tunnel_ssl_close(&ctx);
        tunnel_ssl_free(&ctx);
        if (ctx.sock >= 0)
            close(ctx.sock);
    }
};

// One XML scenario: the gateway's flags and what get_xml_settings should report; -1 in an int
// means the option was left unknown, as the short_answer case shows.
struct xml_expect {
    const char *name;
    std::vector<std::string> args;
    int save_password, keep_alive, auto_connect;
    std::string dns;
    std::string split;
};

// Lets gtest print a case by its name alone instead of dumping the struct's bytes.
void PrintTo(const xml_expect &c, std::ostream *os) { *os << c.name; }

class TunnelConnect : public ::testing::TestWithParam<xml_expect> {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        // Pins the test server's fingerprint before every case, so tunnel_ssl_connect accepts the
        // gateway; SIGPIPE is ignored so a write to a closed socket returns an error instead of
        // killing the test binary.
        ASSERT_EQ(tunnel_set_gateway_fingerprint(server_fingerprint().c_str()), 0);
    }
};

TEST_P(TunnelConnect, ReadsTheXmlThenAsksForTheTunnel)
{
    const xml_expect &c = GetParam();
    TestGateway gw(gateway_args(c.args));
    tunnel_conn t(gw.port());
    ASSERT_GE(t.ctx.sock, 0);
    // Loads the client certificate, key and CA from the helper directory into the record's TLS
    // context.
    ASSERT_EQ(ssl_init(&t.ctx, HVC_HELPER_DIR), 0);
    ASSERT_EQ(tunnel_ssl_connect(&t.ctx), 0);
    ASSERT_NE(t.ctx.ssl, nullptr);

    auto s = std::make_unique<xml_settings>();
    // Read only after the connect, which per this test both fetches the XML and sends the tunnel
    // request; the settings reported are those parsed from that fetch.
    get_xml_settings(s.get());
    EXPECT_EQ(s->save_password, c.save_password);
    EXPECT_EQ(s->keep_alive, c.keep_alive);
    EXPECT_EQ(s->auto_connect, c.auto_connect);
    EXPECT_EQ(std::string(s->dns_suffix), c.dns);
    EXPECT_EQ(std::string(s->split_tunnel), c.split);

    // The tunnel request went out whole, with its NUL, on the same connection.
    EXPECT_TRUE(gw.wait_for_log("event tunnel-open", 5s)) << gw.log();
    // Exactly one XML request is expected, with Host "sslvpn" and the cookie in the SVPNCOOKIE
    // form.
    auto xml = gw.requests("/remote/zantisslvpn_xml");
    ASSERT_EQ(xml.size(), 1u);
    EXPECT_EQ(xml[0].header("Host"), "sslvpn");
    EXPECT_EQ(xml[0].header("Cookie"), std::string("SVPNCOOKIE=") + cookie);
    auto tunnel = gw.requests("/remote/sslvpn-tunnel");
    ASSERT_EQ(tunnel.size(), 1u);
    // Equal conn values mean the tunnel request went over the same connection as the XML fetch,
    // not a second one.
    EXPECT_EQ(tunnel[0].conn, xml[0].conn);
    EXPECT_EQ(tunnel[0].header("Cookie"), std::string("SVPNCOOKIE=") + cookie);
}

// Fields are name, gateway flags, save_password, keep_alive, auto_connect, dns suffix and split
// list; for example "everything" turns on three XML scenarios and expects 1, 0, 1, one suffix and
// two routes.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, TunnelConnect,
    ::testing::Values(
        xml_expect{"plain", {}, -1, -1, -1, "", ""},
        xml_expect{"keep_alive_only_in_capitals",
                   {"--scenario", "xml-options", "--client-config", "keep-alive='ON'"}, -1, 1, -1, "", ""},
        xml_expect{"everything",
                   {"--scenario", "xml-options,xml-dns,xml-split"}, 1, 0, 1, "corp.example.test",
                   "10.77.0.0/255.255.255.0,192.168.77.0/255.255.255.0"},
        xml_expect{"split_without_mask", {"--scenario", "xml-split-nomask"}, -1, -1, -1, "", ""},
        xml_expect{"empty_split", {"--scenario", "xml-split-empty"}, -1, -1, -1, "", ""},
        xml_expect{"chunked", {"--scenario", "xml-chunked,xml-split,xml-dns"}, -1, -1, -1, "corp.example.test",
                   "10.77.0.0/255.255.255.0,192.168.77.0/255.255.255.0"},
        xml_expect{"head_split_over_records", {"--scenario", "split-head-1,xml-split,xml-options"}, 1, 0, 1, "",
                   "10.77.0.0/255.255.255.0,192.168.77.0/255.255.255.0"},
        // A failed fetch leaves the options unknown (-1), and the tunnel still starts.
        xml_expect{"short_answer", {"--scenario", "xml-short"}, -1, -1, -1, "", ""}),
    [](const ::testing::TestParamInfo<xml_expect> &i) { return std::string(i.param.name); });

// result is the exact return code fetch_xml_config must give for that gateway answer.
struct fetch_case {
    const char *name;
    std::vector<std::string> args;
    int result;
};

void PrintTo(const fetch_case &c, std::ostream *os) { *os << c.name; }

class XmlFetch : public ::testing::TestWithParam<fetch_case> {};

TEST_P(XmlFetch, Result)
{
    signal(SIGPIPE, SIG_IGN);
    TestGateway gw(gateway_args(GetParam().args));
    tunnel_conn t(gw.port());
    ASSERT_EQ(ssl_init(&t.ctx, HVC_HELPER_DIR), 0);
    // A bare SSL on the record's context, connected by hand, so fetch_xml_config is called
    // directly and its return code seen, instead of going through tunnel_ssl_connect.
    SSL *ssl = SSL_new(t.ctx.ssl_ctx);
    SSL_set_fd(ssl, t.ctx.sock);
    ASSERT_EQ(SSL_connect(ssl), 1);
    EXPECT_EQ(fetch_xml_config(&t.ctx, ssl), GetParam().result);
    SSL_free(ssl);
}

// A parsed answer gives 0; a short answer, a drop before the header ends and a drop inside a
// chunked body all give the same -5.
INSTANTIATE_TEST_SUITE_P(
    Answers, XmlFetch,
    ::testing::Values(
        fetch_case{"parsed", {"--scenario", "xml-split"}, 0},
        fetch_case{"eleven_bytes", {"--scenario", "xml-short"}, -5},
        fetch_case{"closed_before_the_head_ends",
                   {"--scenario", "drop", "--fault-path", "/remote/zantisslvpn_xml"}, -5},
        fetch_case{"closed_inside_the_body",
                   {"--scenario", "drop-body,xml-chunked,xml-split", "--fault-path", "/remote/zantisslvpn_xml"}, -5}),
    [](const ::testing::TestParamInfo<fetch_case> &i) { return std::string(i.param.name); });

TEST(TunnelPin, OtherCertificateNeverGetsTheCookie)
{
    signal(SIGPIPE, SIG_IGN);
    // The login accepted the CA-signed certificate; this gateway shows another.
    ASSERT_EQ(tunnel_set_gateway_fingerprint(server_fingerprint().c_str()), 0);
    // The gateway presents a certificate other than the pinned one, so the pin must refuse it
    // before any HTTP is sent.
    TestGateway gw(gateway_args({}), TestGateway::Cert::untrusted);
    tunnel_conn t(gw.port());
    ASSERT_EQ(ssl_init(&t.ctx, HVC_HELPER_DIR), 0);
    EXPECT_EQ(tunnel_ssl_connect(&t.ctx), TUNNEL_SSL_WRONG_PEER);
    // A refused peer leaves no SSL object behind in the record.
    EXPECT_EQ(t.ctx.ssl, nullptr);
    // Gives the gateway time to log any request that slipped through before its request list is
    // checked as empty.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(gw.requests().empty()) << gw.log();
}

TEST(TunnelPin, NoAcceptedCertificateMeansNoTunnel)
{
    signal(SIGPIPE, SIG_IGN);
    // A null fingerprint clears the pin; with no pin the connect is refused too rather than
    // accepting any certificate.
    ASSERT_EQ(tunnel_set_gateway_fingerprint(nullptr), 0);
    TestGateway gw(gateway_args({}));
    tunnel_conn t(gw.port());
    ASSERT_EQ(ssl_init(&t.ctx, HVC_HELPER_DIR), 0);
    EXPECT_EQ(tunnel_ssl_connect(&t.ctx), TUNNEL_SSL_WRONG_PEER);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(gw.requests().empty()) << gw.log();
}

// The fingerprint is 64 characters; a trailing newline and upper case are accepted, while one
// character short, one extra, or a non-hex first character give -1.
TEST(TunnelPin, FingerprintText)
{
    std::string fp = server_fingerprint();
    ASSERT_EQ(fp.size(), 64u);
    EXPECT_EQ(tunnel_set_gateway_fingerprint((fp + "\n").c_str()), 0);
    std::string upper = fp;
    for (char &c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(tunnel_set_gateway_fingerprint(upper.c_str()), 0);
    EXPECT_EQ(tunnel_set_gateway_fingerprint(fp.substr(1).c_str()), -1);
    EXPECT_EQ(tunnel_set_gateway_fingerprint((fp + "0").c_str()), -1);
    EXPECT_EQ(tunnel_set_gateway_fingerprint(("g" + fp.substr(1)).c_str()), -1);
}

// ---------------------------------------------------------------------------
// ssl_init

class SslInit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copies the three helper files into a private directory, so a test can remove or spoil
        // one without touching the shared helper directory.
        for (const char *f : {"zantisslclient.crt", "zantisslclient.key", "zantisslcacert.pem"})
            fs::copy_file(std::string(HVC_HELPER_DIR) + "/" + f, home.file(f));
    }
    hvc_test::temp_dir home;
    // Declared after home, so it is destroyed first; TearDown frees its TLS state while the
    // directory still exists.
    tunnel_ctx ctx{};
    void TearDown() override { tunnel_ssl_free(&ctx); }
};

TEST_F(SslInit, LoadsTheHelperFilesOnce)
{
    ctx.method = TUNNEL_METHOD_ANY;
    ASSERT_EQ(ssl_init(&ctx, home.path().c_str()), 0);
    SSL_CTX *first = ctx.ssl_ctx;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(ctx.key_file), home.file("zantisslclient.key"));
    // A second call on a record that already has a context succeeds and keeps the same SSL_CTX
    // instead of building another.
    EXPECT_EQ(ssl_init(&ctx, home.path().c_str()), 0);
    EXPECT_EQ(ctx.ssl_ctx, first);
}

TEST_F(SslInit, MissingKeyFileFails)
{
    fs::remove(home.file("zantisslclient.key"));
    ctx.method = TUNNEL_METHOD_ANY;
    EXPECT_EQ(ssl_init(&ctx, home.path().c_str()), -1);
    // A failed load leaves no context behind, so the record can be tried again.
    EXPECT_EQ(ctx.ssl_ctx, nullptr);
}

TEST_F(SslInit, MissingCaFileFails)
{
    fs::remove(home.file("zantisslcacert.pem"));
    ctx.method = TUNNEL_METHOD_ANY;
    EXPECT_EQ(ssl_init(&ctx, home.path().c_str()), -1);
}

TEST_F(SslInit, UnknownSelectorFails)
{
    // A method value the code does not know gives -2, apart from the -1 of a missing file; the
    // same record then loads normally with a known method.
    ctx.method = 18;
    EXPECT_EQ(ssl_init(&ctx, home.path().c_str()), -2);
    ctx.method = TUNNEL_METHOD_TLS1_2;
    EXPECT_EQ(ssl_init(&ctx, home.path().c_str()), 0);
}

// ---------------------------------------------------------------------------
// run_tunnel up to pppd

class RunTunnelSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(tunnel_set_gateway_fingerprint(server_fingerprint().c_str()), 0);
        for (const char *f : {"zantisslclient.crt", "zantisslclient.key", "zantisslcacert.pem"})
            fs::copy_file(std::string(HVC_HELPER_DIR) + "/" + f, home.file(f));
        // msg[0] becomes the session's message socket; messages() reads what was sent from msg[1].
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, msg), 0);
        // A shared anonymous mapping, so a child made by fork writes into the same state the test
        // sees.
        shared = static_cast<sslvpn_shared_state *>(mmap(nullptr, SSLVPN_SHARED_STATE_SIZE, PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(shared, MAP_FAILED);
        session.shared = shared;
        // Points into home's string, which lives as long as the fixture.
        session.home = const_cast<char *>(home.path().c_str());
        session.msg_sock = msg[0];
        session.cmd_sock = -1;
        // Port 1 is only a default; each test sets the gateway it needs before run_tunnel.
        set_gateway("127.0.0.1", 1);
        log_path = home.file("log");
        // Sends the run's log to a file that log() reads back; begin_log(nullptr) in TearDown ends
        // it before the directory is removed.
        begin_log(log_path.c_str());
    }
    void TearDown() override
    {
        begin_log(nullptr);
        munmap(shared, SSLVPN_SHARED_STATE_SIZE);
        close(msg[0]);
        close(msg[1]);
    }
    void set_gateway(const char *host, int port)
    {
        gateway_host = host;
        session.gateway.host = gateway_host.data();
        // snprintf copies the host into the fixed addr buffer, cutting it to the buffer's size,
        // while host points at the fixture's own string.
        snprintf(session.gateway.addr, sizeof session.gateway.addr, "%s", host);
        session.gateway.port = port;
    }
    void set_proxy(int port)
    {
        proxy_host = "127.0.0.1";
        session.proxy.host = proxy_host.data();
        snprintf(session.proxy.addr, sizeof session.proxy.addr, "127.0.0.1");
        session.proxy.port = port;
    }
    std::vector<message> messages()
    {
        std::vector<message> all;
        // Takes messages until none comes within 200 ms, so it returns only once the sender has
        // gone quiet.
        while (auto m = next_message(msg[1], 200ms))
            all.push_back(*m);
        return all;
    }
    // Keeps the texts of one message type in the order they came.
    static std::vector<std::string> texts(const std::vector<message> &all, int type)
    {
        std::vector<std::string> out;
        for (const auto &m : all)
            if (m.type == type)
                out.push_back(m.text);
        return out;
    }
    std::string log() { return hvc_test::read_file(log_path); }

    hvc_test::temp_dir home;
    std::string log_path, gateway_host, proxy_host;
    int msg[2] = {-1, -1};
    sslvpn_shared_state *shared = nullptr;
    sslvpn_session session{};
};

// The calling thread loses the capabilities by which root reads and
// searches any file (capabilities are per thread).
void drop_file_override()
{
    // Version 3 of the capability calls uses two data words; both capabilities here are below 32,
    // so only data[0] changes, and only the effective set, leaving the permitted set as it was.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(syscall(SYS_capget, &head, data), 0);
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~mask;
    ASSERT_EQ(syscall(SYS_capset, &head, data), 0);
}

// A port on loopback where nothing listens.
int closed_port()
{
    // Binding to port 0 makes the kernel choose a free port; the socket is closed before
    // returning, so nothing listens there, though another process could take the port in between.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A client key that cannot be loaded ends the set-up, and the user is told
// which file and why, not only a down code.
TEST_F(RunTunnelSetup, UnloadableKeyFileIsNamedInANotice)
{
    struct key_case {
        const char *name;
        std::function<void(const std::string &)> spoil;
        const char *why; // null: the TLS library's text
        bool without_file_override = false;
    };
    // A null why means only that the notice says more than the file name; the text then comes from
    // the TLS library.
    const key_case cases[] = {
        {"missing", [](const std::string &key) { fs::remove(key); }, "No such file or directory"},
        {"not a key", [](const std::string &key) { hvc_test::write_file(key, "not a key\n"); }, nullptr},
        // Root reads any file; the run gives up that power to be refused as a user is.
        {"unreadable", [](const std::string &key) { chmod(key.c_str(), 0); }, "Permission denied", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = home.file("zantisslclient.key");
        // Each case starts from a fresh copy of the key, whatever the previous case did to it.
        fs::remove(key);
        fs::copy_file(std::string(HVC_HELPER_DIR) + "/zantisslclient.key", key);
        c.spoil(key);
        int rc = 0;
        // A thread of its own, because capabilities are per thread: only this run loses them, and
        // the main thread keeps them to replace the unreadable key in later cases.
        std::thread([&] {
            if (c.without_file_override)
                drop_file_override();
            rc = run_tunnel(&session, "", cookie, 1, 0);
        }).join();
        EXPECT_EQ(rc, -1);
        EXPECT_NE(log().find("ssl_init failed[-1]"), std::string::npos) << log();
        const auto all = messages();
        // The set-up ends after its first status, before any connect is tried.
        EXPECT_EQ(texts(all, SSLVPN_MSG_STATUS), std::vector<std::string>{"Initializing tunnel"});
        const auto notices = texts(all, SSLVPN_MSG_NOTICE);
        ASSERT_EQ(notices.size(), 1u);
        const std::string head = "Can not load " + key + ": ";
        // rfind with start 0 succeeds only at 0, so this checks that the notice begins with the
        // file's name.
        EXPECT_EQ(notices[0].rfind(head, 0), 0u) << notices[0];
        if (c.why) {
            EXPECT_EQ(notices[0], head + c.why);
        } else {
            EXPECT_GT(notices[0].size(), head.size()) << notices[0];
        }
    }
}

TEST_F(RunTunnelSetup, UnreachableGatewayIsNoticed)
{
    int port = closed_port();
    set_gateway("127.0.0.1", port);
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    auto all = messages();
    // The run stops after "Connecting to server", and the notice gives the gateway's address and
    // port.
    EXPECT_EQ(texts(all, SSLVPN_MSG_STATUS), (std::vector<std::string>{"Initializing tunnel", "Connecting to server"}));
    EXPECT_EQ(texts(all, SSLVPN_MSG_NOTICE),
              std::vector<std::string>{"Failed to connect to 127.0.0.1:" + std::to_string(port)});
}

TEST_F(RunTunnelSetup, UnreachableProxyIsNoticedWithItsAddress)
{
    int port = closed_port();
    // With a proxy set, the status says proxy, and the notice gives the proxy's address, not the
    // gateway's.
    set_proxy(port);
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    auto all = messages();
    EXPECT_EQ(texts(all, SSLVPN_MSG_STATUS), (std::vector<std::string>{"Initializing tunnel", "Connecting to proxy"}));
    EXPECT_EQ(texts(all, SSLVPN_MSG_NOTICE),
              std::vector<std::string>{"Failed to connect to 127.0.0.1:" + std::to_string(port)});
}

// A socket listening on loopback and its port; -1 when none can be made.
int loopback_listener(int &port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

TEST_F(RunTunnelSetup, ProxyRefusingTheConnectIsNoticed)
{
    int proxy_port = 0;
    const int lfd = loopback_listener(proxy_port);
    ASSERT_GE(lfd, 0);
    // A fake proxy that reads the request head until a blank line, an end, or 5 s of quiet, then
    // answers 503 and hangs up; the 10 s poll stops it waiting forever if the tunnel never
    // connects.
    std::thread proxy([lfd] {
        pollfd p{lfd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return;
        int c = accept(lfd, nullptr, nullptr);
        std::string head;
        char buf[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 5000) <= 0)
                break;
            ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        const char answer[] = "HTTP/1.0 503 Service Unavailable\r\n\r\n";
        [[maybe_unused]] ssize_t w = write(c, answer, sizeof answer - 1);
        close(c);
    });
    set_proxy(proxy_port);
    // The gateway is reached only through the proxy, and the expected notice is a fixed text
    // rather than either address.
    set_gateway("gateway.example", 443);
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    // Joined before the listener is closed, so the thread never polls a closed descriptor.
    proxy.join();
    close(lfd);
    EXPECT_EQ(texts(messages(), SSLVPN_MSG_NOTICE),
              std::vector<std::string>{"Failed to connect to Pellarock via proxy"});
}

TEST_F(RunTunnelSetup, WrongCertificateIsAnSslConnectFailure)
{
    // A certificate for the wrong host makes the connect fail with -3 in the log and a generic
    // notice, and no request reaches the gateway.
    TestGateway gw(gateway_args({}), TestGateway::Cert::wrong_host);
    set_gateway("127.0.0.1", gw.port());
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    EXPECT_EQ(texts(messages(), SSLVPN_MSG_NOTICE), std::vector<std::string>{"SSL connect failed"});
    EXPECT_NE(log().find("ssl_connect failed[-3]"), std::string::npos) << log();
    EXPECT_TRUE(gw.requests().empty());
}

// Without a helper here the pppd runner dies at once; the set-up must see
// that instead of waiting for a line discipline that never comes.
TEST_F(RunTunnelSetup, PppdRunnerThatDiesEndsTheWaitAtOnce)
{
    // The XML options here yield the config message "save-password:1,keep-alive:0,auto-connect:1",
    // the same 1, 0, 1 as the "everything" XML case.
    TestGateway gw(gateway_args({"--scenario", "xml-options,xml-split"}));
    set_gateway("127.0.0.1", gw.port());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    // A bound well under any wait for a line discipline, so a set-up that missed the runner's
    // death fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    auto all = messages();
    EXPECT_EQ(texts(all, SSLVPN_MSG_STATUS),
              (std::vector<std::string>{"Initializing tunnel", "Connecting to server", "Connected"}));
    EXPECT_EQ(texts(all, SSLVPN_MSG_CONFIG),
              std::vector<std::string>{"save-password:1,keep-alive:0,auto-connect:1"});
    EXPECT_NE(log().find("pppd ended before it took the line"), std::string::npos) << log();
    EXPECT_NE(log().find("use tty:/dev/pts/"), std::string::npos) << log();
    EXPECT_TRUE(gw.wait_for_log("event tunnel-open", 5s));
    // No pppd process id is left recorded after the failed start.
    EXPECT_EQ(tunnel_pppd_pid(), 0);
}

// One deadline for the way up (tunnel_setup_timeout in the key file): a
// gateway that stops answering at any step before the tunnel runs ends the
// set-up at the deadline with a notice and down code 4, instead of leaving
// the client "Connected" with no tunnel.
struct deadline_case {
    const char *name;
    std::vector<std::string> gateway;
    std::vector<std::string> statuses;
};

void PrintTo(const deadline_case &c, std::ostream *os)
{
    *os << c.name;
}

// The run_tunnel fixture plus one gateway behaviour per case.
class WayUpDeadline : public RunTunnelSetup, public ::testing::WithParamInterface<deadline_case> {};

TEST_P(WayUpDeadline, EndsTheSetUpWithDownCode4)
{
    const auto &c = GetParam();
    // A five second deadline; the run must end between 4.5 and 8 seconds, so neither early nor
    // long after it.
    hvc_test::write_file(home.file("config"), "tunnel_setup_timeout=5\n");
    TestGateway gw(gateway_args(c.gateway));
    set_gateway("127.0.0.1", gw.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_tunnel(&session, "", cookie, 1, 0), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
    const auto all = messages();
    EXPECT_EQ(texts(all, SSLVPN_MSG_STATUS), c.statuses);
    EXPECT_EQ(texts(all, SSLVPN_MSG_NOTICE),
              std::vector<std::string>{"The tunnel did not come up within 5 seconds."});
    std::vector<int> downs;
    for (const auto &m : all)
        if (m.type == SSLVPN_MSG_DOWN)
            downs.push_back(m.value);
    // Exactly one down message, carrying the set-up timeout code, however the stall happened.
    EXPECT_EQ(downs, std::vector<int>{SSLVPN_DOWN_SETUP_TIMEOUT});
    EXPECT_NE(log().find("the tunnel did not come up within 5 seconds"), std::string::npos) << log();
}

// Both stall cases expect the same three statuses before the deadline ends the run.
const std::vector<std::string> up_to_connected{"Initializing tunnel", "Connecting to server", "Connected"};

INSTANTIATE_TEST_SUITE_P(
    Gateway, WayUpDeadline,
    ::testing::Values(deadline_case{"SilentXmlAnswer",
                                    {"--scenario", "stall", "--fault-path", "/remote/zantisslvpn_xml"},
                                    up_to_connected},
                      deadline_case{"StalledHandshake", {"--scenario", "stall-handshake"}, up_to_connected}),
    [](const auto &info) { return std::string(info.param.name); });

// A proxy that takes the CONNECT and never answers: the deadline passes
// inside the proxy's own waits; the process is ended as on an interrupt
// shortly after it said why.
TEST_F(RunTunnelSetup, AProxyThatNeverAnswersIsBoundedByTheDeadlineToo)
{
    hvc_test::write_file(home.file("config"), "tunnel_setup_timeout=5\n");
    int proxy_port = 0;
    const int lfd = loopback_listener(proxy_port);
    ASSERT_GE(lfd, 0);
    set_proxy(proxy_port);
    set_gateway("gateway.example", 443);
    const auto start = std::chrono::steady_clock::now();
    // In a process of its own: the deadline's last resort ends the process.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(lfd);
        _exit(run_tunnel(&session, "", cookie, 1, 0) == -1 ? 0 : 1);
    }
    // Takes the child's CONNECT and never answers it; holding the connection open keeps the proxy
    // silent instead of closed.
    const int conn = accept(lfd, nullptr, nullptr);
    int status = 0;
    // Retries the wait when a signal interrupts it, so the child's status is always collected.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (conn >= 0)
        close(conn);
    close(lfd);
    EXPECT_LT(took, 12s);
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
    // The child's messages are still readable: it wrote to its copy of msg[0], and msg[1] stayed
    // open in the parent.
    const auto all = messages();
    EXPECT_EQ(texts(all, SSLVPN_MSG_NOTICE),
              std::vector<std::string>{"The tunnel did not come up within 5 seconds."});
    bool down4 = false;
    for (const auto &m : all)
        down4 = down4 || (m.type == SSLVPN_MSG_DOWN && m.value == SSLVPN_DOWN_SETUP_TIMEOUT);
    EXPECT_TRUE(down4);
}

} // namespace
