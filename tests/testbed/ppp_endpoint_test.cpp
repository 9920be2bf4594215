// LCP and IPCP of the test peer: packet by packet against a scripted peer,
// then two real endpoints (client on a LineLink, server in a ServerLink)
// over a socket pair.
#include "line_link.h"
#include "ppp.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ppp::Bytes;

// Packs four octets into one Ipv4 value with a as the most significant byte, so ip(10, 1, 2, 3) is
// 0x0A010203; the option builders below then write it out big-endian.
constexpr ppp::Ipv4 ip(int a, int b, int c, int d)
{
    return static_cast<ppp::Ipv4>(a) << 24 | static_cast<ppp::Ipv4>(b) << 16 | static_cast<ppp::Ipv4>(c) << 8 |
           static_cast<ppp::Ipv4>(d);
}

// A configuration from the defaults with a few fields changed.
template <class F>
ppp::EndpointConfig config(F &&change)
{
    // Starts from a default-constructed configuration, so every field the lambda leaves alone
    // keeps its default.
    ppp::EndpointConfig c;
    change(c);
    return c;
}

// Builds one six-byte option: the type, a length of 6 that counts the type and length bytes
// themselves, then the value big-endian; opt32(3, ip(10, 1, 2, 3)) gives 03 06 0A 01 02 03.
Bytes opt32(std::uint8_t type, std::uint32_t v)
{
    return {type, 6, static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Joins the parts in the order given; an empty list gives an empty result.
Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A control packet with its protocol field.
Bytes ctl(std::uint16_t proto, std::uint8_t code, std::uint8_t id, const Bytes &data)
{
    // The length field counts the code, id and length bytes plus the data but not the two-byte
    // protocol field, so empty data gives a length of 4; it is written big-endian.
    Bytes p = {static_cast<std::uint8_t>(proto >> 8), static_cast<std::uint8_t>(proto), code, id,
               static_cast<std::uint8_t>((data.size() + 4) >> 8), static_cast<std::uint8_t>(data.size() + 4)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

// One packet the endpoint handed to its send handler; info holds everything after the protocol
// field. For a control packet that means code, id and length first, and data() assumes at least
// four bytes. For an IP datagram code() is simply the datagram's first byte, which is how
// has(proto_ip, 0x45) finds sent IPv4 packets.
struct Sent {
    std::uint16_t proto;
    Bytes info;
    std::uint8_t code() const { return info.at(0); }
    std::uint8_t id() const { return info.at(1); }
    Bytes data() const { return Bytes(info.begin() + 4, info.end()); }
};

// One endpoint whose every output is recorded; the test plays the peer.
class ScriptedPeer : public testing::Test {
protected:
    // Replaces any earlier endpoint; each handler only records into the fixture's fields, so a
    // test inspects what happened after feed() or on_timer() returns.
    void make(ppp::EndpointConfig cfg)
    {
        ep_ = std::make_unique<ppp::Endpoint>(
            cfg, ppp::Endpoint::Handlers{
                     .send = [this](std::uint16_t p,
                                    std::span<const std::uint8_t> i) { sent_.push_back({p, Bytes(i.begin(), i.end())}); },
                     .ip = [this](std::span<const std::uint8_t> d) { ip_.emplace_back(d.begin(), d.end()); },
                     .up = [this](const ppp::Addresses &a) { up_ = a; },
                     .down = [this] { ++downs_; },
                     .finished = [this](ppp::Finish f) { finish_ = f; },
                     .log = {},
                 });
    }

    // The packet starts with its two-byte protocol field, as ctl() builds it.
    void feed(const Bytes &packet) { ep_->receive(packet); }

    // Removes and returns the first recorded packet of this protocol and code.
    Sent take(std::uint16_t proto, std::uint8_t code)
    {
        // Searches in the order packets were sent and erases the match, so a second take of the
        // same protocol and code yields the next such packet.
        for (auto it = sent_.begin(); it != sent_.end(); ++it)
            if (it->proto == proto && it->code() == code) {
                Sent s = *it;
                sent_.erase(it);
                return s;
            }
        // A missing packet fails the test but lets it go on; the stub has a code and id of 0 and
        // empty data, so later code(), id() and data() calls stay in range.
        ADD_FAILURE() << "no packet " << std::hex << proto << " code " << int(code);
        return {proto, {0, 0, 0, 4}};
    }
    // Unlike take, leaves the recorded packets in place.
    bool has(std::uint16_t proto, std::uint8_t code) const
    {
        for (const auto &s : sent_)
            if (s.proto == proto && s.code() == code)
                return true;
        return false;
    }

    // Brings LCP to Opened: acks our request, sends one of the peer's.
    void open_lcp()
    {
        // start() is what sends the first LCP Configure-Request.
        ep_->start();
        const Sent req = take(ppp::proto_lcp, 1);
        // Acks our request by echoing its id and options unchanged as a Configure-Ack (code 2).
        feed(ctl(ppp::proto_lcp, 2, req.id(), req.data()));
        // The peer's own Configure-Request carries only a magic-number option (type 5) with a
        // value unlike ours.
        feed(ctl(ppp::proto_lcp, 1, 0x40, opt32(5, 0x11223344)));
        const Sent ack = take(ppp::proto_lcp, 2);
        ASSERT_EQ(ack.id(), 0x40);
        // Walks our request's options by each option's length byte to find the magic number; the i
        // + 6 bound reads only options with room for a four-byte value, and our_magic_ stays 0 if
        // none is found.
        our_magic_ = 0;
        const Bytes d = req.data();
        for (std::size_t i = 0; i + 6 <= d.size(); i += d[i + 1])
            if (d[i] == 5)
                our_magic_ = std::uint32_t(d[i + 2]) << 24 | d[i + 3] << 16 | d[i + 4] << 8 | d[i + 5];
    }

    // Only set by make(); every other helper assumes make() ran first.
    std::unique_ptr<ppp::Endpoint> ep_;
    std::vector<Sent> sent_;
    std::vector<Bytes> ip_;
    // Empty until the up handler fires, so tests can check that the link has not come up yet.
    std::optional<ppp::Addresses> up_;
    // Counts calls to the down handler.
    int downs_ = 0;
    // Stays none until the finished handler reports a reason.
    ppp::Finish finish_ = ppp::Finish::none;
    std::uint32_t our_magic_ = 0;
};

TEST_F(ScriptedPeer, ClientTakesTheAddressAndNameServersTheServerNaks)
{
    // request_dns adds the two name-server options to the client's IPCP request.
    make(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; c.request_dns = true; }));
    open_lcp();
    const Sent first = take(ppp::proto_ipcp, 1);
    // A client asks with zeros: address (3), primary (129) and secondary (131) name server, in
    // that order.
    EXPECT_EQ(first.data(), cat({opt32(3, 0), opt32(129, 0), opt32(131, 0)}));

    // The server Naks (code 3) with the values it wants the client to use.
    feed(ctl(ppp::proto_ipcp, 3, first.id(),
             cat({opt32(3, ip(10, 1, 2, 3)), opt32(129, ip(10, 0, 0, 53)), opt32(131, ip(10, 0, 0, 54))})));
    const Sent second = take(ppp::proto_ipcp, 1);
    // A fresh request after a Nak carries a new id.
    EXPECT_NE(second.id(), first.id());
    EXPECT_EQ(second.data(),
              cat({opt32(3, ip(10, 1, 2, 3)), opt32(129, ip(10, 0, 0, 53)), opt32(131, ip(10, 0, 0, 54))}));

    feed(ctl(ppp::proto_ipcp, 2, second.id(), second.data()));
    // Our request being acked is not enough: IPCP comes up only once the peer's request has been
    // acked too.
    EXPECT_FALSE(up_);
    feed(ctl(ppp::proto_ipcp, 1, 7, opt32(3, ip(10, 1, 2, 1))));
    // The peer's address is acked with exactly the option it sent.
    EXPECT_EQ(take(ppp::proto_ipcp, 2).data(), opt32(3, ip(10, 1, 2, 1)));
    ASSERT_TRUE(up_);
    // local comes from the Nak and peer from the peer's own request.
    EXPECT_EQ(up_->local, ip(10, 1, 2, 3));
    EXPECT_EQ(up_->peer, ip(10, 1, 2, 1));
    EXPECT_EQ(up_->dns1, ip(10, 0, 0, 53));
    EXPECT_EQ(up_->dns2, ip(10, 0, 0, 54));
    EXPECT_TRUE(ep_->opened());

    // IPv4 now flows both ways.
    feed(cat({{0x00, 0x21}, {0x45, 1, 2}}));
    ASSERT_EQ(ip_.size(), 1u);
    EXPECT_EQ(ip_[0], (Bytes{0x45, 1, 2}));
    // send_ip succeeds only while IPCP is opened; compare the false result before that in
    // OpenedLinkAnswersEchoAndRejectsWhatItDoesNotSpeak.
    EXPECT_TRUE(ep_->send_ip(Bytes{0x45, 9}));
    EXPECT_TRUE(has(ppp::proto_ip, 0x45));
}

TEST_F(ScriptedPeer, ClientStopsAskingForWhatTheServerRejects)
{
    make(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; c.request_dns = true; }));
    open_lcp();
    const Sent first = take(ppp::proto_ipcp, 1);
    // A Configure-Reject (code 4) lists both name-server options.
    feed(ctl(ppp::proto_ipcp, 4, first.id(), cat({opt32(129, 0), opt32(131, 0)})));
    // The next request drops the rejected options and still asks for the address with zero.
    EXPECT_EQ(take(ppp::proto_ipcp, 1).data(), opt32(3, 0));
}

// One request the scripted client sends to the server, with the reply code and option data it must
// get back.
struct ServerCase {
    const char *name;
    Bytes request;
    std::uint8_t reply_code;
    Bytes reply;
};

class ServerRole : public ScriptedPeer, public testing::WithParamInterface<ServerCase> {};

TEST_P(ServerRole, JudgesTheClientsRequest)
{
    // Only one name server is configured; the rejects_unconfigured_dns2 case depends on dns2
    // staying 0.
    make(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::server; c.local = ip(10, 9, 0, 1); c.peer = ip(10, 9, 0, 2); c.dns1 = ip(10, 9, 0, 53); }));
    open_lcp();
    const Sent ours = take(ppp::proto_ipcp, 1);
    // The server's own request names only its local address.
    EXPECT_EQ(ours.data(), opt32(3, ip(10, 9, 0, 1)));

    const auto &c = GetParam();
    // The reply must carry the request's id, checked just below.
    feed(ctl(ppp::proto_ipcp, 1, 0x21, c.request));
    const Sent reply = take(ppp::proto_ipcp, c.reply_code);
    EXPECT_EQ(reply.id(), 0x21);
    EXPECT_EQ(reply.data(), c.reply);
    // Exactly one reply: nothing else was sent in answer to the request.
    EXPECT_TRUE(sent_.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRole,
    testing::Values(
        ServerCase{"assigns_address_and_dns", cat({opt32(3, 0), opt32(129, 0)}), 3,
                   cat({opt32(3, ip(10, 9, 0, 2)), opt32(129, ip(10, 9, 0, 53))})},
        ServerCase{"acks_the_right_values", cat({opt32(3, ip(10, 9, 0, 2)), opt32(129, ip(10, 9, 0, 53))}), 2,
                   cat({opt32(3, ip(10, 9, 0, 2)), opt32(129, ip(10, 9, 0, 53))})},
        ServerCase{"corrects_a_wrong_address", opt32(3, ip(192, 168, 1, 1)), 3, opt32(3, ip(10, 9, 0, 2))},
        // No secondary name server configured: refused, and a refusal outranks the Naks.
        ServerCase{"rejects_unconfigured_dns2", cat({opt32(3, 0), opt32(129, 0), opt32(131, 0)}), 4, opt32(131, 0)},
        ServerCase{"rejects_vj_compression", cat({opt32(3, 0), Bytes{2, 6, 0, 0x2d, 0x0f, 0x01}}), 4,
                   Bytes{2, 6, 0, 0x2d, 0x0f, 0x01}},
        ServerCase{"names_the_address_when_none_asked", {}, 3, opt32(3, ip(10, 9, 0, 2))}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ScriptedPeer, LcpRejectsOnlyTheOptionsItDoesNotKnow)
{
    // Default configuration; only LCP is exercised here.
    make(ppp::EndpointConfig{});
    ep_->start();
    // Drops start()'s Configure-Request so that only replies to the fed packets remain.
    sent_.clear();
    const Bytes mru = {1, 4, 0x05, 0xDC};
    const Bytes pap = {3, 4, 0xC0, 0x23};
    const Bytes callback = {13, 3, 6};
    // Of the three options only the first is one the endpoint knows.
    feed(ctl(ppp::proto_lcp, 1, 9, cat({mru, pap, callback})));
    const Sent rej = take(ppp::proto_lcp, 4);
    EXPECT_EQ(rej.id(), 9);
    // The Reject holds the unknown options in their order and leaves the known one out.
    EXPECT_EQ(rej.data(), cat({pap, callback}));

    // A malformed option list gets no answer at all.
    feed(ctl(ppp::proto_lcp, 1, 10, Bytes{1, 9, 0}));
    EXPECT_TRUE(sent_.empty());
    // Neither does a packet whose length field overruns it.
    Bytes overrun = ctl(ppp::proto_lcp, 1, 11, {});
    // Byte 5 is the low byte of the length field (after protocol, code, id and the high byte); 40
    // is far past the four bytes present.
    overrun[5] = 40;
    feed(overrun);
    EXPECT_TRUE(sent_.empty());
}

TEST_F(ScriptedPeer, OwnMagicNumberFromThePeerIsNakedWithAnother)
{
    // Fixes our magic number so the peer can send the same value back.
    make(config([&](ppp::EndpointConfig &c) { c.magic = 0x0BADF00D; }));
    ep_->start();
    sent_.clear();
    // The peer's request carries our own magic number.
    feed(ctl(ppp::proto_lcp, 1, 3, opt32(5, 0x0BADF00D)));
    const Sent nak = take(ppp::proto_lcp, 3);
    const Bytes d = nak.data();
    // The Nak carries exactly one six-byte magic-number option, with a value other than the one
    // offered.
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0], 5);
    EXPECT_NE(d, opt32(5, 0x0BADF00D));
}

TEST_F(ScriptedPeer, OpenedLinkAnswersEchoAndRejectsWhatItDoesNotSpeak)
{
    make(ppp::EndpointConfig{});
    open_lcp();
    sent_.clear();

    // An Echo-Request (code 9): four bytes of the peer's magic number, then a payload.
    feed(ctl(ppp::proto_lcp, 9, 0x77, Bytes{0x11, 0x22, 0x33, 0x44, 'h', 'i'}));
    // The Echo-Reply (code 10) keeps the request's id.
    const Sent rep = take(ppp::proto_lcp, 10);
    EXPECT_EQ(rep.id(), 0x77);
    const Bytes magic = {static_cast<std::uint8_t>(our_magic_ >> 24), static_cast<std::uint8_t>(our_magic_ >> 16),
                         static_cast<std::uint8_t>(our_magic_ >> 8), static_cast<std::uint8_t>(our_magic_)};
    // Guards against open_lcp() having found no magic number, which would make the next check
    // vacuous.
    EXPECT_NE(our_magic_, 0u);
    // The reply puts our magic number in place of the peer's and returns the payload unchanged.
    EXPECT_EQ(rep.data(), cat({magic, Bytes{'h', 'i'}}));

    // IPv6CP is not spoken: Protocol-Reject carrying the protocol and the packet.
    const Bytes v6cp = ctl(0x8057, 1, 1, {});
    feed(v6cp);
    const Sent prej = take(ppp::proto_lcp, 8);
    // The Protocol-Reject data is the whole offending packet including its protocol field.
    EXPECT_EQ(prej.data(), Bytes(v6cp.begin(), v6cp.end()));

    // An unknown LCP code comes back in a Code-Reject.
    const Bytes odd = ctl(ppp::proto_lcp, 0x30, 5, {1, 2});
    feed(odd);
    // The Code-Reject data is the offending packet without its protocol field, hence the offset of
    // 2.
    EXPECT_EQ(take(ppp::proto_lcp, 7).data(), Bytes(odd.begin() + 2, odd.end()));

    // IPv4 before IPCP is open goes nowhere.
    feed(Bytes{0x00, 0x21, 0x45, 0});
    EXPECT_TRUE(ip_.empty());
    EXPECT_FALSE(ep_->send_ip(Bytes{0x45}));
    EXPECT_FALSE(has(ppp::proto_ip, 0x45));
}

TEST_F(ScriptedPeer, AckThatDoesNotMatchTheRequestIsIgnored)
{
    make(ppp::EndpointConfig{});
    ep_->start();
    // Keeps our request so acks can be forged that differ from it in one way each.
    const Sent req = take(ppp::proto_lcp, 1);
    // Same options but the id is one off.
    feed(ctl(ppp::proto_lcp, 2, static_cast<std::uint8_t>(req.id() + 1), req.data())); // wrong id
    // Right id, but the options differ from what was requested.
    feed(ctl(ppp::proto_lcp, 2, req.id(), opt32(5, 1)));                               // wrong options
    // Acking an empty peer request means the only thing LCP still lacks is a valid ack of our own
    // request.
    feed(ctl(ppp::proto_lcp, 1, 0x40, {}));
    take(ppp::proto_lcp, 2);
    // An IPCP request while LCP is not opened must get no Configure-Ack.
    feed(ctl(ppp::proto_ipcp, 1, 1, opt32(3, ip(1, 2, 3, 4))));
    EXPECT_FALSE(has(ppp::proto_ipcp, 2)) << "LCP must not be open";
    // The correct ack opens LCP, and the endpoint then starts IPCP with a Configure-Request.
    feed(ctl(ppp::proto_lcp, 2, req.id(), req.data()));
    EXPECT_TRUE(has(ppp::proto_ipcp, 1)) << "now it is, and IPCP begins";
}

TEST_F(ScriptedPeer, PeerTerminateIsAckedAndEndsTheLink)
{
    // A server with fixed addresses and a one-second restart period, so the timer call below is
    // clearly past it.
    make(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::server; c.local = ip(10, 0, 0, 1); c.peer = ip(10, 0, 0, 2); c.restart = 1000ms; }));
    open_lcp();
    const Sent ipcp = take(ppp::proto_ipcp, 1);
    // Acks the server's IPCP request, then sends a request with the address the server expects for
    // its peer, which it acks.
    feed(ctl(ppp::proto_ipcp, 2, ipcp.id(), ipcp.data()));
    feed(ctl(ppp::proto_ipcp, 1, 1, opt32(3, ip(10, 0, 0, 2))));
    ASSERT_TRUE(ep_->opened());

    // A Terminate-Request (code 5) from the peer.
    feed(ctl(ppp::proto_lcp, 5, 0x55, {}));
    // The Terminate-Ack (code 6) carries the request's id.
    EXPECT_EQ(take(ppp::proto_lcp, 6).id(), 0x55);
    EXPECT_EQ(downs_, 1);
    EXPECT_FALSE(ep_->opened());
    EXPECT_EQ(finish_, ppp::Finish::none) << "waits one restart period first";
    // A time two seconds ahead is past the one-second restart period, which lets the link finish.
    ep_->on_timer(ppp::Clock::now() + 2s);
    EXPECT_EQ(finish_, ppp::Finish::peer_terminated);
}

TEST_F(ScriptedPeer, CloseSendsTerminateAndFinishesOnTheAck)
{
    make(ppp::EndpointConfig{});
    open_lcp();
    sent_.clear();
    // close() sends a Terminate-Request but does not finish the link by itself.
    ep_->close();
    const Sent term = take(ppp::proto_lcp, 5);
    EXPECT_EQ(finish_, ppp::Finish::none);
    // Only the Terminate-Ack with the matching id finishes the link as closed.
    feed(ctl(ppp::proto_lcp, 6, term.id(), {}));
    EXPECT_EQ(finish_, ppp::Finish::closed);
}

TEST_F(ScriptedPeer, UnansweredRequestsGiveUpAfterTheConfiguredNumber)
{
    // A one-second restart period and three requests in all before giving up.
    make(config([&](ppp::EndpointConfig &c) { c.restart = 1000ms; c.max_configure = 3; }));
    ep_->start();
    // Each call is two seconds ahead, past the restart period; the bound of 5 and the finish check
    // stop the loop once the endpoint gives up.
    for (int i = 0; i < 5 && finish_ == ppp::Finish::none; ++i)
        ep_->on_timer(ppp::Clock::now() + 2s);
    EXPECT_EQ(finish_, ppp::Finish::negotiation_failed);
    std::vector<std::uint8_t> ids;
    for (const auto &s : sent_)
        if (s.proto == ppp::proto_lcp && s.code() == 1)
            ids.push_back(s.id());
    // Exactly max_configure requests, the first from start(), and each resend gets a new id.
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
}

// ---------------------------------------------------------------------------
// Two real endpoints over a socket pair.

struct ClientView {
    // Guards every field below; the client thread writes them and the test reads them.
    std::mutex mu;
    // Notified whenever up or result changes, which is what wait_client() waits for.
    std::condition_variable cv;
    std::optional<ppp::Addresses> up;
    std::optional<ppp::Finish> result;
    // Copied from the client's endpoint only once its run() has returned.
    std::uint64_t echo_replies = 0;
    // Counts datagrams the client received and echoed back.
    std::uint64_t datagrams = 0;
};

class LinkPair {
public:
    // a_ is the client's end of the socket pair and b_ the server's; writing to stop_[1] makes the
    // client's run() return. The pump thread starts before server_->start(), so frames the client
    // sends from the beginning are read.
    LinkPair(ppp::EndpointConfig client, ppp::ServerConfig server)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("socketpair");
        a_.reset(sv[0]);
        b_.reset(sv[1]);
        // Whatever framing the caller chose, the server here speaks async HDLC, like the LineLink
        // on the other end.
        server.framing = ppp::Framing::hdlc;
        server.on_ip = [this](std::span<const std::uint8_t> d) {
            std::lock_guard lock(mu_);
            from_client_.emplace_back(d.begin(), d.end());
        };
        // The server's output goes onto b_; while deafened it is dropped so the client hears
        // nothing.
        server_ = std::make_unique<ppp::ServerLink>(server, [this](std::span<const std::uint8_t> frame) {
            if (!deaf_)
                write_all(b_.get(), frame);
        });
        pump_ = std::thread([this] { pump(); });
        client_ = std::thread([this, client] { run_client(client); });
        server_->start();
    }

    ~LinkPair()
    {
        // The client goes first: its run() returns on the stop byte, and joining it ends all use
        // of a_.
        stop_client();
        if (client_.joinable())
            client_.join();
        // The pump sees quit_ within one 50 ms poll timeout.
        quit_ = true;
        pump_.join();
        // The server is destroyed only after the pump is joined, since the pump calls
        // server_->input().
        server_.reset();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    // One byte on the pipe is enough to wake the client's run(); the write result is not needed.
    void stop_client() { [[maybe_unused]] auto n = ::write(stop_[1], "x", 1); }
    // Drops traffic in both directions at the server while leaving both sockets open, so the
    // client sees silence rather than a hang-up.
    void deafen() { deaf_ = true; }
    // Shutting down the server's end makes the client's reads see end of file.
    void hang_up() { ::shutdown(b_.get(), SHUT_RDWR); }

    // pred is called with view.mu held and must not lock it; the result is pred's last value,
    // false if the time ran out.
    bool wait_client(auto pred, std::chrono::milliseconds t)
    {
        std::unique_lock lock(view.mu);
        return view.cv.wait_for(lock, t, [&] { return pred(view); });
    }
    // Returns a copy so the caller can compare it without holding the lock.
    std::vector<Bytes> from_client()
    {
        std::lock_guard lock(mu_);
        return from_client_;
    }

    ppp::ServerLink &server() { return *server_; }
    ClientView view;

private:
    // Loops over partial sends; MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE,
    // and an error or zero-byte send silently abandons the rest.
    static void write_all(int fd, std::span<const std::uint8_t> data)
    {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            data = data.subspan(static_cast<std::size_t>(n));
        }
    }

    void pump()
    {
        std::uint8_t buf[4096];
        while (!quit_) {
            pollfd p{b_.get(), POLLIN, 0};
            // The 50 ms timeout lets the loop recheck quit_ even when nothing arrives.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = ::recv(b_.get(), buf, sizeof buf, MSG_DONTWAIT);
            // Zero bytes means end of file after hang_up(); poll keeps reporting the socket
            // readable then, so the sleep keeps the loop from spinning. Errors are simply retried.
            if (n <= 0) {
                if (n == 0)
                    std::this_thread::sleep_for(10ms);
                continue;
            }
            // Deafened bytes are read and dropped, so the socket buffer does not fill.
            if (!deaf_)
                server_->input(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
        }
    }

    void run_client(ppp::EndpointConfig cfg)
    {
        ppp::LineConfig lc;
        lc.ppp = cfg;
        lc.ifname.clear();
        // The ip hook needs the link to reply through, but the link is built after the hooks, so
        // it reaches it through self, set right after construction.
        ppp::LineLink *self = nullptr;
        ppp::LineLink::Hooks hooks;
        hooks.up = [this](const ppp::Addresses &a) {
            std::lock_guard lock(view.mu);
            view.up = a;
            view.cv.notify_all();
        };
        // The client sends every datagram straight back.
        hooks.ip = [this, &self](std::span<const std::uint8_t> d) {
            // Echoing every datagram back is what lets DatagramsCrossUnchangedBothWays compare the
            // server's output with its input.
            self->endpoint().send_ip(d);
            std::lock_guard lock(view.mu);
            ++view.datagrams;
        };
        // One descriptor serves for both reading and writing.
        ppp::LineLink link(a_.get(), a_.get(), lc, hooks);
        self = &link;
        // Blocks until the link finishes, by the stop pipe, a hang-up or the protocol itself.
        const auto r = link.run(stop_[0]);
        std::lock_guard lock(view.mu);
        // result is set and waiters are notified in one locked step, so a waiter that sees result
        // also sees echo_replies.
        view.result = r;
        view.echo_replies = link.endpoint().echo_replies();
        view.cv.notify_all();
    }

    hvc::unique_fd a_, b_;
    // -1 until pipe2() fills them in.
    int stop_[2] = {-1, -1};
    std::atomic<bool> quit_{false}, deaf_{false};
    std::unique_ptr<ppp::ServerLink> server_;
    std::mutex mu_;
    std::vector<Bytes> from_client_;
    std::thread pump_, client_;
};

ppp::ServerConfig server_config()
{
    ppp::ServerConfig s;
    s.local = ip(10, 77, 0, 1);
    s.client = ip(10, 77, 0, 2);
    s.dns1 = ip(10, 77, 0, 53);
    s.dns2 = ip(10, 77, 0, 54);
    // A short restart period keeps the terminate exchanges in the pair tests quick.
    s.restart = 200ms;
    return s;
}

struct OpenCase {
    const char *name;
    bool request_dns;
    // The address the client asks for, 0 to ask for whatever the server assigns.
    ppp::Ipv4 client_asks;
    ppp::Ipv4 server_dns1, server_dns2;
    // Filled in the order local, peer, dns1, dns2.
    ppp::Addresses expect; // client's view
};

class PairOpens : public testing::TestWithParam<OpenCase> {};

TEST_P(PairOpens, WithTheAssignedAddressesAndNameServers)
{
    const auto &c = GetParam();
    auto scfg = server_config();
    scfg.dns1 = c.server_dns1;
    scfg.dns2 = c.server_dns2;
    LinkPair pair(config([&](ppp::EndpointConfig &e) {
                      e.local = c.client_asks;
                      e.request_dns = c.request_dns;
                  }),
                  scfg);
    // Both sides must come up: the server's wait and the client's up hook.
    ASSERT_TRUE(pair.server().wait_opened(5s));
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.up.has_value(); }, 5s));
    std::lock_guard lock(pair.view.mu);
    EXPECT_EQ(pair.view.up->local, c.expect.local);
    EXPECT_EQ(pair.view.up->peer, c.expect.peer);
    EXPECT_EQ(pair.view.up->dns1, c.expect.dns1);
    EXPECT_EQ(pair.view.up->dns2, c.expect.dns2);
    // The server's view is the mirror image: its peer is the client's local address.
    EXPECT_EQ(pair.server().addresses().peer, c.expect.local);
    EXPECT_EQ(pair.server().addresses().local, c.expect.peer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PairOpens,
    testing::Values(
        OpenCase{"usepeerdns", true, 0, ip(10, 77, 0, 53), ip(10, 77, 0, 54),
                 {ip(10, 77, 0, 2), ip(10, 77, 0, 1), ip(10, 77, 0, 53), ip(10, 77, 0, 54)}},
        OpenCase{"no_dns_asked", false, 0, ip(10, 77, 0, 53), ip(10, 77, 0, 54),
                 {ip(10, 77, 0, 2), ip(10, 77, 0, 1), 0, 0}},
        OpenCase{"server_has_one_dns", true, 0, ip(10, 77, 0, 53), 0,
                 {ip(10, 77, 0, 2), ip(10, 77, 0, 1), ip(10, 77, 0, 53), 0}},
        OpenCase{"client_asks_another_address", true, ip(192, 168, 7, 7), ip(10, 77, 0, 53), 0,
                 {ip(10, 77, 0, 2), ip(10, 77, 0, 1), ip(10, 77, 0, 53), 0}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PppPair, DatagramsCrossUnchangedBothWays)
{
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; }), server_config());
    ASSERT_TRUE(pair.server().wait_opened(5s));
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.up.has_value(); }, 5s));

    std::vector<Bytes> sent;
    // 0x45 first, then every byte value twice in counting order, so flags, escapes and every
    // control character are framed.
    Bytes every = {0x45};
    for (int i = 0; i < 512; ++i)
        every.push_back(static_cast<std::uint8_t>(i)); // flags, escapes, control characters
    sent.push_back(every);
    // A datagram made only of flag bytes, each of which must be escaped.
    sent.push_back(Bytes(1400, 0x7E));
    sent.push_back(Bytes{0x45, 0x00, 0x00, 0x14});
    for (const auto &d : sent)
        ASSERT_TRUE(pair.server().send_ip(d));
    // Polls until every echoed datagram is back or five seconds have passed.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (pair.from_client().size() < sent.size() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pair.from_client(), sent);
    // The server's counter sees each echoed datagram once, and no frame failed its check on the
    // way.
    EXPECT_EQ(pair.server().counters().ip_from_client, sent.size());
    EXPECT_EQ(pair.server().counters().bad_frames, 0u);
}

TEST(PppPair, EchoIsAnsweredWhileThePeerListens)
{
    // A 30 ms echo interval gives many echoes during the 400 ms wait below.
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; c.echo_interval = 30ms; c.echo_failure = 2; }), server_config());
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.up.has_value(); }, 5s));
    std::this_thread::sleep_for(400ms);
    // While the server answers, echoes keep the link open.
    EXPECT_TRUE(pair.server().opened());
    pair.stop_client();
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.result.has_value(); }, 5s));
    std::lock_guard lock(pair.view.mu);
    EXPECT_EQ(*pair.view.result, ppp::Finish::closed);
    // About thirteen intervals pass in 400 ms, so at least four replies leave room for scheduling
    // delays.
    EXPECT_GE(pair.view.echo_replies, 4u);
}

TEST(PppPair, SilentPeerEndsTheLinkAfterTheEchoFailures)
{
    // Short restart and echo intervals keep the client's failure path within the five-second wait.
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; c.restart = 50ms; c.max_terminate = 2; c.echo_interval = 30ms; c.echo_failure = 3; }),
                  server_config());
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.up.has_value(); }, 5s));
    // From here no echo gets an answer.
    pair.deafen();
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.result.has_value(); }, 5s));
    std::lock_guard lock(pair.view.mu);
    // The echo failures, not a terminate exchange, decide the reason.
    EXPECT_EQ(*pair.view.result, ppp::Finish::echo_timeout);
}

TEST(PppPair, ClientTerminateEndsBothSides)
{
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; }), server_config());
    ASSERT_TRUE(pair.server().wait_opened(5s));
    // The stop byte makes the client terminate: it finishes closed and the server sees
    // peer_terminated.
    pair.stop_client();
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.result.has_value(); }, 5s));
    {
        std::lock_guard lock(pair.view.mu);
        EXPECT_EQ(*pair.view.result, ppp::Finish::closed);
    }
    ASSERT_TRUE(pair.server().wait_finished(5s));
    EXPECT_EQ(pair.server().finish_reason(), ppp::Finish::peer_terminated);
}

TEST(PppPair, ServerTerminateEndsBothSides)
{
    // A 200 ms restart period keeps the client's wait after the server's Terminate-Request short.
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; c.restart = 200ms; }), server_config());
    ASSERT_TRUE(pair.server().wait_opened(5s));
    // The server ends the link itself, so its reason is closed and the client's is
    // peer_terminated.
    pair.server().close();
    ASSERT_TRUE(pair.server().wait_finished(5s));
    EXPECT_EQ(pair.server().finish_reason(), ppp::Finish::closed);
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.result.has_value(); }, 5s));
    std::lock_guard lock(pair.view.mu);
    EXPECT_EQ(*pair.view.result, ppp::Finish::peer_terminated);
}

TEST(PppPair, LineHangUpEndsTheClientAtOnce)
{
    LinkPair pair(config([&](ppp::EndpointConfig &c) { c.role = ppp::Role::client; }), server_config());
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.up.has_value(); }, 5s));
    // Closing the line finishes the client as lower_down without waiting on any timer, hence the
    // shorter two-second limit.
    pair.hang_up();
    ASSERT_TRUE(pair.wait_client([](ClientView &v) { return v.result.has_value(); }, 2s));
    std::lock_guard lock(pair.view.mu);
    EXPECT_EQ(*pair.view.result, ppp::Finish::lower_down);
}

} // namespace
