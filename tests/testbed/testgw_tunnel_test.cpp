// The test gateway's tunnel side, checked with an independent TLS client:
// the XML client configuration, the tunnel request, frames of versions 0
// and 1 in both directions, the frame faults it can send, and a PPP
// negotiation with its PPP server through the tunnel.
#include "gateway_client.h"
#include "ppp.h"
#include "support/test_gateway.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using hvc::test::TestGateway;
using gwtest::between;
using gwtest::HttpReply;
using gwtest::TlsClient;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Every gateway here is started with --cookie kCookie, and the default request cookie matches it.
// The refusal tests pass other values.
const std::string kCookie = "0badc0ffee";

// A failed handshake is recorded as a non-fatal failure and the client is still returned, so later
// sends in the test fail instead of crashing.
std::unique_ptr<TlsClient> connect(const TestGateway &gw)
{
    auto c = std::make_unique<TlsClient>(gw.port(), gwtest::trusting(TestGateway::ca_path()));
    EXPECT_TRUE(c->handshake()) << c->error();
    return c;
}

std::string xml_request(const std::string &cookie = kCookie)
{
    return "GET /remote/zantisslvpn_xml HTTP/1.1\r\nHost: sslvpn\r\nCookie: SVPNCOOKIE=" + cookie + "\r\n\r\n";
}

// Bare line feeds and a NUL after the blank line.
std::string tunnel_request(const std::string &cookie = kCookie)
{
    // The NUL is appended with push_back because a "\0" inside a string literal would end the
    // literal there.
    std::string r = "GET /remote/sslvpn-tunnel HTTP/1.1\nHost: sslvpn\nCookie: SVPNCOOKIE=" + cookie + "\n\n";
    r.push_back('\0');
    return r;
}

std::string be16(unsigned v)
{
    // Takes the low 16 bits, most significant byte first. For example, 0x0108 gives the bytes 0x01
    // and 0x08.
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

std::string header(int version, unsigned total, unsigned magic, unsigned length)
{
    // Total, magic and length are taken independently, so tests can build headers whose fields
    // disagree. Version 0 drops the length.
    return be16(total) + be16(magic) + (version == 0 ? "" : be16(length));
}

std::string frame(int version, const std::string &payload)
{
    // The total includes the header. A 2-byte payload gives total 6 in version 0, and total 8 with
    // length 2 in version 1.
    unsigned h = version == 0 ? 4 : 6;
    return header(version, static_cast<unsigned>(payload.size()) + h, 0x5050,
                  static_cast<unsigned>(payload.size())) + payload;
}

std::string str(const Bytes &b)
{
    return std::string(b.begin(), b.end());
}

// The frame check sequence bit by bit, as the framing standard defines it,
// so that nothing here shares the gateway's table.
std::uint16_t fcs_bitwise(const Bytes &data)
{
    // The table-free form starts at 0xFFFF and XORs each byte into the low bits. For each of the
    // eight bits it shifts right and, when the bit shifted out was 1, XORs in the reflected
    // polynomial 0x8408.
    std::uint16_t fcs = 0xFFFF;
    for (std::uint8_t b : data) {
        fcs ^= b;
        for (int i = 0; i < 8; ++i)
            fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<std::uint16_t>(fcs >> 1);
    }
    return fcs;
}

// An async-HDLC frame with address and control. `controls` escapes every
// byte below 0x20 (the default map); without it only flag and escape are.
std::string hdlc(const Bytes &packet, bool controls)
{
    // The address and control bytes are prepended before the checksum so that the FCS covers them.
    Bytes body = {0xFF, 0x03};
    body.insert(body.end(), packet.begin(), packet.end());
    // The FCS is complemented and appended low byte first, then escaped along with the rest of the
    // body.
    std::uint16_t fcs = static_cast<std::uint16_t>(~fcs_bitwise(body));
    body.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    body.push_back(static_cast<std::uint8_t>(fcs >> 8));
    std::string out = "\x7E";
    for (std::uint8_t b : body) {
        // An escaped byte becomes 0x7D followed by the byte XOR 0x20. With `controls`, 0x03
        // becomes 0x7D 0x23. 0xFF is never escaped.
        if (b == 0x7E || b == 0x7D || (controls && b < 0x20)) {
            out.push_back('\x7D');
            out.push_back(static_cast<char>(b ^ 0x20));
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
    return out + "\x7E";
}

// --- XML configuration ---------------------------------------------------

TEST(TestGatewayXml, TheOwnEncoderMeetsTheKnownAnswer)
{
    // The expected bytes are fixed in the test, so the encoder is checked against a known answer
    // rather than against the gateway.
    EXPECT_EQ(hdlc({}, true), std::string("\x7E\xFF\x7D\x23\x7D\x3C\xC2\x7E", 8));
}

TEST(TestGatewayXml, ScenariosShapeTheConfiguration)
{
    // Each case gives gateway arguments, substrings the XML must contain and substrings it must
    // not contain.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> present, absent;
    };
    const Case cases[] = {
        {{}, {"</tunnel-settings>"}, {"<client-config", "dns domain=", "split-tunnel-info>"}},
        {{"--scenario", "xml-options"},
         {"<client-config save-password='on' keep-alive='off' auto-connect='on'/>"},
         {"dns domain=", "<split-tunnel-info>"}},
        {{"--scenario", "xml-options", "--client-config", "keep-alive='ON'"}, {"<client-config keep-alive='ON'/>"},
         {"save-password", "auto-connect"}},
        {{"--scenario", "xml-dns", "--dns-suffix", "lab.example"}, {"<dns domain='lab.example'/>"}, {"<client-config"}},
        {{"--scenario", "xml-split"},
         {"<split-tunnel-info>\n<addr ip='10.77.0.0' mask='255.255.255.0'/>\n"
          "<addr ip='192.168.77.0' mask='255.255.255.0'/>\n</split-tunnel-info>"},
         {}},
        {{"--scenario", "xml-split-nomask", "--split", "10.1.0.0/255.255.0.0,10.2.0.0/255.255.0.0"},
         {"<addr ip='10.1.0.0' mask='255.255.0.0'/>\n<addr ip='10.2.0.0'/>\n</split-tunnel-info>"},
         {}},
        {{"--scenario", "xml-split-empty"}, {"<split-tunnel-info>\n</split-tunnel-info>"}, {"<addr "}},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = k.args;
        args.insert(args.end(), {"--cookie", kCookie});
        TestGateway gw(args);
        auto c = connect(gw);
        ASSERT_TRUE(c->send(xml_request()));
        HttpReply r = c->read_reply();
        EXPECT_EQ(r.status, 200);
        SCOPED_TRACE(r.body);
        // rfind with position 0 only matches at the start, so the body must begin with the XML
        // declaration.
        EXPECT_NE(r.body.rfind("<?xml", 0), std::string::npos);
        for (const auto &p : k.present)
            EXPECT_NE(r.body.find(p), std::string::npos) << p;
        for (const auto &a : k.absent)
            EXPECT_EQ(r.body.find(a), std::string::npos) << a;
    }
}

TEST(TestGatewayXml, ShortReplyIsElevenBytesAndTheTunnelStillOpens)
{
    // With the xml-short scenario the XML reply is exactly 11 bytes followed by silence. The same
    // connection must still open a tunnel.
    TestGateway gw({"--scenario", "xml-short", "--cookie", kCookie, "--ppp", "echo"});
    auto c = connect(gw);
    ASSERT_TRUE(c->send(xml_request()));
    ASSERT_TRUE(c->read_exact(11));
    EXPECT_EQ(c->take(11).size(), 11u);
    EXPECT_EQ(c->read_some(200ms), "") << "nothing after the eleven bytes";

    ASSERT_TRUE(c->send(tunnel_request()));
    // No --tunnel-version is given, so the test expects a version 1 frame to be echoed byte for
    // byte.
    std::string f = frame(1, std::string("\x00\x21\x45\x00", 4));
    ASSERT_TRUE(c->send(f));
    ASSERT_TRUE(c->read_exact(f.size()));
    EXPECT_EQ(c->take(f.size()), f);
}

TEST(TestGatewayXml, ChunkedXmlLeavesTheLoginPagesAlone)
{
    // Scenarios combine with commas: the XML reply is chunked and carries the DNS domain.
    TestGateway gw({"--scenario", "xml-chunked,xml-dns", "--cookie", kCookie});
    auto c = connect(gw);
    ASSERT_TRUE(c->send(xml_request()));
    HttpReply x = c->read_reply();
    EXPECT_EQ(x.header("transfer-encoding"), "chunked");
    EXPECT_NE(x.body.find("<dns domain='corp.example.test'/>"), std::string::npos);
    HttpReply page = c->request("GET", "/remote/login");
    // Chunking applies only to the XML reply; the login page must still come with a non-empty
    // Content-Length.
    EXPECT_NE(page.header("content-length"), "");
}

TEST(TestGatewayXml, NeedsTheSessionCookie)
{
    TestGateway gw({"--scenario", "xml-dns", "--cookie", kCookie});
    auto c = connect(gw);
    // A cookie other than kCookie must get 403 and none of the configuration.
    ASSERT_TRUE(c->send(xml_request("deadbeef")));
    HttpReply r = c->read_reply();
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body.find("dns domain"), std::string::npos);
}

// --- tunnel request and frames -----------------------------------------------

class TestGatewayTunnel : public ::testing::TestWithParam<int> {
protected:
    int version() const { return GetParam(); }
    std::string v() const { return std::to_string(version()); }
    // The header is 4 bytes for version 0 and 6 bytes for version 1, as in the frame helpers.
    unsigned hsize() const { return version() == 0 ? 4 : 6; }

    // A tunnel opened on a fresh connection, after the XML request as the
    // client makes it.
    std::unique_ptr<TlsClient> open_tunnel(const TestGateway &gw)
    {
        auto c = connect(gw);
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a helper that
        // returns a value.
        EXPECT_TRUE(c->send(xml_request()));
        EXPECT_EQ(c->read_reply().status, 200);
        EXPECT_TRUE(c->send(tunnel_request()));
        return c;
    }
};

INSTANTIATE_TEST_SUITE_P(Versions, TestGatewayTunnel, ::testing::Values(0, 1),
                         [](const auto &info) { return "v" + std::to_string(info.param); });

// The packet holds the flag 0x7E, the escape 0x7D, control bytes such as 0x00 and 0x11, 0x20, and
// 0xFF 0x03, so both escaping rules and address-like bytes inside data are exercised.
const Bytes kPacket = {0x00, 0x21, 0x45, 0x00, 0x7E, 0x7D, 0x11, 0x20, 0xFF, 0x03, 0x00, 0x5D};

TEST_P(TestGatewayTunnel, EchoReturnsEveryPacketFramedAsTheVersionWants)
{
    TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v()});
    auto c = open_tunnel(gw);
    // Version 0 goes in lightly escaped and must come back with every
    // control character escaped: the gateway really decoded and re-encoded.
    std::string sent = version() == 0 ? frame(0, hdlc(kPacket, false)) : frame(1, str(kPacket));
    std::string want = version() == 0 ? frame(0, hdlc(kPacket, true)) : frame(1, str(kPacket));
    ASSERT_TRUE(c->send(sent + sent));                      // two frames in one record
    ASSERT_TRUE(c->send(sent.substr(0, 3)));                // one frame over three records
    ASSERT_TRUE(c->send(sent.substr(3, 5)));
    ASSERT_TRUE(c->send(sent.substr(8)));
    // Three frames were sent in total, so exactly three echoes are expected, followed by silence.
    ASSERT_TRUE(c->read_exact(3 * want.size()));
    EXPECT_EQ(c->take(want.size()), want);
    EXPECT_EQ(c->take(want.size()), want);
    EXPECT_EQ(c->take(want.size()), want);
    EXPECT_EQ(c->read_some(100ms), "");

    // Closing the client makes the gateway log the tunnel's end together with its frame counters.
    c.reset();
    EXPECT_TRUE(gw.wait_for_log("event tunnel-closed conn=1 reason=client-closed", 5s)) << gw.log();
    EXPECT_NE(gw.log().find("frames-in=3 frames-out=3"), std::string::npos) << gw.log();
    EXPECT_NE(gw.log().find("tunnel-open conn=1 version=" + v() + " ppp=echo"), std::string::npos);
}

TEST_P(TestGatewayTunnel, RequestNeedsItsNulAndTheSessionCookie)
{
    TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v()});
    {
        auto c = connect(gw);
        std::string r = tunnel_request();
        // Replacing the trailing NUL with 'X' leaves the head intact but the tunnel request
        // unaccepted.
        r.back() = 'X';
        ASSERT_TRUE(c->send(r));
        EXPECT_NE(c->wait_end(), TlsClient::End::open);
        EXPECT_TRUE(gw.wait_for_log("tunnel-refused conn=1 reason=no-nul-after-request", 1s));
    }
    {
        auto c = connect(gw);
        ASSERT_TRUE(c->send(tunnel_request("feedface")));
        EXPECT_NE(c->wait_end(), TlsClient::End::open);
        // Connection numbers count up per gateway, so the second connection logs as conn=2.
        EXPECT_TRUE(gw.wait_for_log("tunnel-refused conn=2 reason=cookie cookie=feedface", 1s));
    }
    // After a logout the cookie opens no tunnel either.
    connect(gw)->request("GET", "/remote/logout", kCookie);
    auto c = connect(gw);
    ASSERT_TRUE(c->send(tunnel_request()));
    EXPECT_NE(c->wait_end(), TlsClient::End::open);
}

TEST_P(TestGatewayTunnel, DefectiveClientFramesEndTheTunnel)
{
    struct Case {
        std::string bytes, kind;
    };
    // Magic 0x4141 with a consistent total, and a total one below the header size.
    std::vector<Case> cases = {
        {header(version(), hsize() + 2, 0x4141, 2) + "ab", "bad-magic"},
        {header(version(), hsize() - 1, 0x5050, 0), "bad-total"},
    };
    // Only version 1 has a length field, so only version 1 can have a length that disagrees with
    // the total.
    if (version() == 1)
        cases.push_back({header(1, 8, 0x5050, 3) + "ab", "bad-length-field"});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kind);
        TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v()});
        auto c = open_tunnel(gw);
        ASSERT_TRUE(c->send(k.bytes));
        // A bad frame must end the tunnel with a TLS close, not a bare drop.
        EXPECT_EQ(c->wait_end(), TlsClient::End::tls_close);
        EXPECT_TRUE(gw.wait_for_log("reason=bad-frame kind=" + k.kind, 1s)) << gw.log();
    }
}

TEST_P(TestGatewayTunnel, EmptyClientFrameIsSkipped)
{
    TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v()});
    auto c = open_tunnel(gw);
    std::string good = version() == 0 ? frame(0, hdlc(kPacket, true)) : frame(1, str(kPacket));
    // A header with total equal to the header size carries no payload. The gateway skips it and
    // echoes only the good frame that follows.
    ASSERT_TRUE(c->send(header(version(), hsize(), 0x5050, 0) + good));
    ASSERT_TRUE(c->read_exact(good.size()));
    EXPECT_EQ(c->take(good.size()), good);
    c.reset();
    EXPECT_TRUE(gw.wait_for_log("empty-in=1", 5s)) << gw.log();
}

TEST_P(TestGatewayTunnel, FaultFramesAreExactlyAsNamed)
{
    // For version 0 the probe is HDLC-encoded with all controls escaped; version 1 sends it raw.
    const Bytes probe = {0xC0, 0x21, 0x09, 0x42, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    const std::string pp = version() == 0 ? hdlc(probe, true) : str(probe);
    const std::string good = frame(version(), pp);
    const unsigned h = hsize();
    struct Case {
        const char *scenario;
        std::string bytes;
        TlsClient::End end;
    };
    // The client sends nothing, so these bytes must come from the gateway by itself once the
    // tunnel opens: a good frame, the named defect, then a good frame again. frame-oversize uses a
    // total of 16385 with zero bytes of payload, and version 0 ignores the length argument. The
    // close scenarios send one good frame, then a TLS close or a bare EOF.
    const Case cases[] = {
        {"frame-bad-magic", good + header(version(), h + static_cast<unsigned>(pp.size()), 0x4141,
                                          static_cast<unsigned>(pp.size())) + pp + good,
         TlsClient::End::open},
        {"frame-short", good + header(version(), h - 1, 0x5050, 0) + good, TlsClient::End::open},
        {"frame-oversize", good + header(version(), 16385, 0x5050, 16385 - h) + std::string(16385 - h, '\0') + good,
         TlsClient::End::open},
        {"frame-empty", good + header(version(), h, 0x5050, 0) + good, TlsClient::End::open},
        {"tunnel-close", good, TlsClient::End::tls_close},
        {"tunnel-drop", good, TlsClient::End::eof},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.scenario);
        TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v(), "--scenario", k.scenario});
        auto c = open_tunnel(gw);
        ASSERT_TRUE(c->read_exact(k.bytes.size()));
        EXPECT_EQ(c->take(k.bytes.size()), k.bytes);
        if (k.end == TlsClient::End::open)
            EXPECT_EQ(c->read_some(100ms), "");
        else
            EXPECT_EQ(c->wait_end(), k.end);
        EXPECT_TRUE(gw.wait_for_log(std::string("event fault conn=1 name=") + k.scenario, 1s));
    }
}

TEST_P(TestGatewayTunnel, FaultWaitsForItsDelayAndItsBudget)
{
    TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v(), "--scenario", "tunnel-close",
                    "--fault-delay-ms", "400", "--fault-count", "1"});
    auto start = std::chrono::steady_clock::now();
    auto c = open_tunnel(gw);
    EXPECT_EQ(c->wait_end(2s), TlsClient::End::tls_close);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 390ms);

    auto d = open_tunnel(gw);
    EXPECT_EQ(d->read_some(600ms), "");
    EXPECT_EQ(d->end(), TlsClient::End::open) << "the second tunnel gets no fault";
}

TEST_P(TestGatewayTunnel, FrameSplitSendsHeaderAndPayloadApart)
{
    TestGateway gw({"--cookie", kCookie, "--ppp", "echo", "--tunnel-version", v(), "--scenario", "frame-split"});
    auto c = open_tunnel(gw);
    std::string f = version() == 0 ? frame(0, hdlc(kPacket, true)) : frame(1, str(kPacket));
    ASSERT_TRUE(c->send(f));
    ASSERT_TRUE(c->read_exact(f.size()));
    EXPECT_EQ(c->take(f.size()), f);
    // reads() keeps each chunk as it arrived, so the last two show the header and the payload
    // delivered apart.
    const auto &reads = c->reads();
    ASSERT_GE(reads.size(), 2u);
    EXPECT_EQ(reads[reads.size() - 2], f.substr(0, hsize()));
    EXPECT_EQ(reads.back(), f.substr(hsize()));
}

// A PPP client of the test bed's library on the far end of a tunnel.
class PppClient {
public:
    // handlers() captures `this` and uses tls_ and version_. These are declared before ep_, so
    // they are initialised by the time ep_ is built.
    PppClient(TlsClient &tls, int version) : tls_(tls), version_(version), ep_(config(), handlers()) {}

    void start() { ep_.start(); }

    // Runs the link until `done` holds, the connection ends or time is up.
    template <class Pred>
    bool run_until(Pred done, std::chrono::milliseconds timeout = 10s)
    {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::size_t hsize = version_ == 0 ? 4 : 6;
        // Each pass reads for up to 20 ms, takes every whole frame from the buffer, then fires the
        // endpoint's timer if it is due. A bad frame, a closed connection or the deadline returns
        // false.
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline || tls_.end() != TlsClient::End::open)
                return false;
            tls_.buffer() += tls_.read_some(20ms);
            std::string &b = tls_.buffer();
            while (b.size() >= hsize) {
                // The first two bytes are the big-endian total, header included.
                unsigned total = static_cast<std::uint8_t>(b[0]) << 8 | static_cast<std::uint8_t>(b[1]);
                if (b.substr(2, 2) != "\x50\x50" || total < hsize) {
                    ADD_FAILURE() << "bad frame from the gateway";
                    return false;
                }
                // A partial frame stays in the buffer until more bytes arrive.
                if (b.size() < total)
                    break;
                // take() removes the whole frame from the buffer. The version 1 length field is
                // dropped here and not checked.
                std::string payload = tls_.take(total).substr(hsize);
                Bytes bytes(payload.begin(), payload.end());
                // The raw payload of the first frame is kept so the test can see which side spoke
                // first.
                if (first_payload.empty())
                    first_payload = bytes;
                // Version 0 payloads are HDLC-encoded, and one payload may yield zero or more
                // packets through the deframer.
                if (version_ == 0)
                    deframer_.feed(bytes, [&](std::span<const std::uint8_t> p) { ep_.receive(p); });
                else
                    ep_.receive(bytes);
            }
            // Retransmissions depend on this check, with the 300 ms restart interval from
            // config().
            if (auto t = ep_.next_timeout(); t && *t <= ppp::Clock::now())
                ep_.on_timer(ppp::Clock::now());
        }
        return true;
    }

    ppp::Endpoint &endpoint() { return ep_; }

    // `up` is set by the up handler with the negotiated addresses, and `datagrams` collects every
    // IP datagram received.
    std::optional<ppp::Addresses> up;
    std::vector<Bytes> datagrams;
    Bytes first_payload;

private:
    static ppp::EndpointConfig config()
    {
        ppp::EndpointConfig cfg;
        cfg.role = ppp::Role::client;
        cfg.request_dns = true;
        cfg.restart = 300ms;
        return cfg;
    }

    ppp::Endpoint::Handlers handlers()
    {
        ppp::Endpoint::Handlers h;
        h.send = [this](std::uint16_t proto, std::span<const std::uint8_t> info) {
            // The protocol number goes in front of the information, big-endian, before the HDLC
            // encoding of version 0 or the raw version 1 framing.
            Bytes pkt = {static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto)};
            pkt.insert(pkt.end(), info.begin(), info.end());
            tls_.send(frame(version_, version_ == 0 ? hdlc(pkt, true) : str(pkt)));
        };
        h.up = [this](const ppp::Addresses &a) { up = a; };
        h.ip = [this](std::span<const std::uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); };
        return h;
    }

    TlsClient &tls_;
    int version_;
    ppp::Endpoint ep_;
    ppp::Deframer deframer_;
};

// The gateway's PPP server, reached through the tunnel by a PPP client of
// the test bed's library: LCP and IPCP open and the client gets its address
// and name server.
TEST_P(TestGatewayTunnel, PppServerNegotiatesThroughTheTunnel)
{
    TestGateway gw({"--cookie", kCookie, "--tunnel-version", v(), "--ppp-client", "10.200.7.2", "--ppp-dns",
                    "10.200.7.53"});
    auto c = open_tunnel(gw);
    PppClient ppp(*c, version());
    ppp.start();
    ASSERT_TRUE(ppp.run_until([&] { return ppp.up.has_value(); })) << gw.log();

    // The server spoke first: an LCP Configure-Request.
    Bytes head = version() == 0 ? Bytes{0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21} : Bytes{0xC0, 0x21, 0x01};
    ASSERT_GE(ppp.first_payload.size(), head.size());
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ppp.first_payload.begin()));

    EXPECT_EQ(ppp::format_ipv4(ppp.up->local), "10.200.7.2");
    EXPECT_EQ(ppp::format_ipv4(ppp.up->peer), "10.200.0.1");
    EXPECT_EQ(ppp::format_ipv4(ppp.up->dns1), "10.200.7.53");
    EXPECT_TRUE(gw.wait_for_log("event ppp-up conn=1 local=10.200.0.1 client=10.200.7.2 tun=none", 2s)) << gw.log();

    // A 20-byte IPv4 header from the client's address to the gateway's end. The gateway counts it
    // as ip-from-client.
    const Bytes datagram = {0x45, 0x00, 0x00, 0x14, 0, 0, 0, 0, 64, 17, 0, 0, 10, 200, 7, 2, 10, 200, 0, 1};
    EXPECT_TRUE(ppp.endpoint().send_ip(datagram));
    c.reset(); // what was sent before the close is still taken
    EXPECT_TRUE(gw.wait_for_log("ip-from-client=1", 5s)) << gw.log();
}

// Sums big-endian 16-bit words, pads an odd last byte with a zero low byte, folds carries back in
// and complements the result. For example, a sum of 0x1FFFE folds to 0xFFFF, and the result is 0.
std::uint16_t ip_checksum(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2)
        sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo request from `src` to `dst` (host-order addresses).
Bytes icmp_echo(ppp::Ipv4 src, ppp::Ipv4 dst)
{
    // The total length and checksum are left zero and filled in at the end. Byte 9 is protocol 1.
    Bytes d = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0};
    for (ppp::Ipv4 a : {src, dst})
        for (int shift : {24, 16, 8, 0})
            d.push_back(static_cast<std::uint8_t>(a >> shift));
    // The ICMP checksum is computed while its own field is still zero, then stored big-endian.
    Bytes icmp = {8, 0, 0, 0, 0x48, 0x56, 0, 1, 'h', 'v', 'c', '!'};
    std::uint16_t ic = ip_checksum(icmp.data(), icmp.size());
    icmp[2] = static_cast<std::uint8_t>(ic >> 8);
    icmp[3] = static_cast<std::uint8_t>(ic);
    d.insert(d.end(), icmp.begin(), icmp.end());
    // The total length is 20 + 12 = 32, which fits in the low byte, so byte 2 stays zero.
    d[3] = static_cast<std::uint8_t>(d.size());
    std::uint16_t hc = ip_checksum(d.data(), 20);
    d[10] = static_cast<std::uint8_t>(hc >> 8);
    d[11] = static_cast<std::uint8_t>(hc);
    return d;
}

// posix_spawnp searches PATH. The argv strings live until waitpid returns, and a spawn failure or
// a nonzero exit fails the test.
void run_command(std::vector<std::string> argv)
{
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid;
    ASSERT_EQ(posix_spawnp(&pid, cargv[0], nullptr, nullptr, cargv.data(), environ), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << argv[0] << " " << argv[1] << " failed";
}

// A network namespace of this test's own, removed with everything in it.
struct Namespace {
    // The namespace is created with its loopback up, and the destructor deletes it.
    explicit Namespace(std::string n) : name(std::move(n))
    {
        run_command({"ip", "netns", "add", name});
        run_command({"ip", "-n", name, "link", "set", "lo", "up"});
    }
    ~Namespace() { run_command({"ip", "netns", "del", name}); }
    std::string name;
};

// With a TUN device, datagrams from the client reach the gateway's network
// stack and its answers come back through the tunnel: a ping of the
// gateway's end of the link is answered.
TEST_P(TestGatewayTunnel, PppServerCarriesIpThroughItsTunDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a network namespace with a TUN device";
    // The name includes the process ID and the version, so both parameters and parallel runs get
    // distinct namespaces.
    Namespace ns("hvctgw" + std::to_string(getpid()) + "v" + v());
    // The gateway runs inside the namespace through the ip netns exec prefix. Its TUN name pattern
    // gwppp%d becomes gwppp0 there.
    TestGateway gw({"--cookie", kCookie, "--tunnel-version", v(), "--tun", "gwppp%d"}, TestGateway::Cert::server,
                   {"ip", "netns", "exec", ns.name});

    TlsClient::Options o = gwtest::trusting(TestGateway::ca_path());
    // The client must connect from inside the same namespace to reach the gateway's port.
    o.netns = ns.name;
    TlsClient c(gw.port(), o);
    ASSERT_TRUE(c.handshake()) << c.error();
    ASSERT_TRUE(c.send(xml_request()));
    ASSERT_EQ(c.read_reply().status, 200);
    ASSERT_TRUE(c.send(tunnel_request()));

    PppClient ppp(c, version());
    ppp.start();
    ASSERT_TRUE(ppp.run_until([&] { return ppp.up.has_value(); })) << gw.log();
    EXPECT_TRUE(gw.wait_for_log("event ppp-up conn=1 local=10.200.0.1 client=10.200.0.2 tun=gwppp0", 2s)) << gw.log();

    Bytes ping = icmp_echo(ppp.up->local, ppp.up->peer);
    ASSERT_TRUE(ppp.endpoint().send_ip(ping));
    // A reply has the ping's size, protocol 1 at byte 9 and type 0 at byte 20, and the bytes from
    // 28 on, after the IP and ICMP headers, equal to the ping's payload.
    auto is_reply = [&] {
        for (const Bytes &d : ppp.datagrams)
            if (d.size() == ping.size() && d[9] == 1 && d[20] == 0 && std::equal(d.begin() + 28, d.end(), ping.begin() + 28))
                return true;
        return false;
    };
    EXPECT_TRUE(ppp.run_until(is_reply, 5s)) << gw.log();
}

} // namespace
