// One connection: TLS, then requests one after another on the same
// connection until the client closes it or asks for the tunnel.
#include "gateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace testgw {
namespace {

// A head whose end has not been found once more than 16384 bytes are buffered gets a 400, as does
// a body over 65536 bytes.
constexpr std::size_t kMaxHead = 16384;
constexpr std::size_t kMaxBody = 65536;

// For a family other than IPv4 or IPv6 the text stays "?" and *port is left as it was.
std::string address_text(const sockaddr_storage &ss, std::uint16_t *port)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    if (ss.ss_family == AF_INET) {
        const auto &a = reinterpret_cast<const sockaddr_in &>(ss);
        inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        *port = ntohs(a.sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto &a = reinterpret_cast<const sockaddr_in6 &>(ss);
        inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
        *port = ntohs(a.sin6_port);
    }
    return buf;
}

// no-length wins over both chunked options; xml-chunked applies only to the
// /remote/zantisslvpn_xml path, and every other request keeps Content-Length.
BodyFraming framing_for(const Config &c, const HttpRequest &req)
{
    if (c.has("no-length"))
        return BodyFraming::until_close;
    if (c.has("chunked") || (c.has("xml-chunked") && req.path() == "/remote/zantisslvpn_xml"))
        return BodyFraming::chunked;
    return BodyFraming::content_length;
}

// The options are checked in this order, so split-head beats split-head-2 and split-head-1; with
// none of them, 0 goes to render_response.
int head_split(const Config &c)
{
    if (c.has("split-head"))
        return 3;
    if (c.has("split-head-2"))
        return 2;
    if (c.has("split-head-1"))
        return 1;
    return 0;
}

// Only a request for fault_path can get a fault, and the first option in this list that the config
// has is the one returned.
const char *request_fault(const Config &c, const HttpRequest &req)
{
    if (req.path() != c.fault_path)
        return nullptr;
    for (const char *f : {"stall", "stall-body", "drop", "drop-body", "endless-body", "endless-chunks", "drip"})
        if (c.has(f))
            return f;
    return nullptr;
}

// An answer that never ends, until the client goes or ten minutes pass: a
// huge Content-Length with its body, endless chunks, or a head that comes one
// byte every `delay_ms`. The bytes written.
std::uint64_t send_without_end(TlsConn &conn, std::string_view kind, unsigned delay_ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::uint64_t sent = 0;
    // send counts bytes only after a successful write and returns false once the ten minutes are
    // up, which ends each loop below.
    auto send = [&](std::string_view bytes) {
        if (!conn.write(bytes))
            return false;
        sent += bytes.size();
        return std::chrono::steady_clock::now() < until;
    };
    if (kind == "drip") {
        // Each round writes the first byte of head, and the prefix is removed only while more than
        // one byte remains. After the head, its last byte is sent again, one per delay (1000 ms
        // when delay_ms is 0).
        for (std::string_view head = "HTTP/1.1 200 OK\r\nX-Drip: "; send(head.substr(0, 1));) {
            if (head.size() > 1)
                head.remove_prefix(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms ? delay_ms : 1000));
        }
        return sent;
    }
    const std::string block(16384, 'x');
    if (kind == "endless-body") {
        if (!send("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n"))
            return sent;
        while (send(block)) {
        }
        return sent;
    }
    if (!send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return sent;
    // 4000 is 16384 in hex, the block's length as chunked encoding writes it, so each chunk is
    // well formed and none is ever the last.
    const std::string chunk = "4000\r\n" + block + "\r\n";
    while (send(chunk)) {
    }
    return sent;
}

// The body is rendered with until_close, so the close that follows is what ends it.
void reply_bad_request(TlsConn &conn)
{
    HttpResponse r;
    r.status = 400;
    r.reason = "Bad Request";
    r.body = "bad request\n";
    for (const auto &s : render_response(r, BodyFraming::until_close, 0))
        conn.write(s);
    conn.close();
}

// Reads one request into `req`. False when the connection is over (the
// reason already logged).
bool read_request(Gateway &gw, TlsConn &conn, int id, HttpRequest &req)
{
    std::string ev = "conn=" + std::to_string(id);
    std::size_t head_len;
    // find_head_end gives 0 until the buffer holds a complete head; a nonzero result is the head's
    // length, terminator included, as the substr and erase below rely on.
    while ((head_len = find_head_end(conn.in())) == 0) {
        // The size is tested only while no head end is found, so a head is refused once more than
        // kMaxHead bytes are buffered without one.
        if (conn.in().size() > kMaxHead) {
            gw.log.event("bad-request " + ev + " reason=head-too-long");
            reply_bad_request(conn);
            return false;
        }
        if (!conn.read_more()) {
            gw.log.event("closed " + ev + " by=client" + (conn.in().empty() ? "" : " mid-request"));
            return false;
        }
    }
    std::string error;
    if (!parse_request_head(std::string_view(conn.in()).substr(0, head_len), req, error)) {
        gw.log.event("bad-request " + ev + " reason=" + error);
        reply_bad_request(conn);
        return false;
    }
    // Removing the head leaves in() starting at the body; bytes past the body stay buffered for
    // the next request on this connection.
    conn.in().erase(0, head_len);
    auto length = request_body_length(req);
    // A request with no usable length, or with one above kMaxBody, is refused, but its head is
    // logged first so tests still see what was sent.
    if (!length || *length > kMaxBody) {
        gw.log.request(id, req);
        gw.log.event("bad-request " + ev + " reason=content-length");
        reply_bad_request(conn);
        return false;
    }
    // fill blocks until the whole body is buffered; a close before that is logged with the head
    // and no body.
    if (!conn.fill(*length)) {
        gw.log.request(id, req);
        gw.log.event("closed " + ev + " by=client mid-body");
        return false;
    }
    req.body = conn.in().substr(0, *length);
    conn.in().erase(0, *length);
    gw.log.request(id, req);
    return true;
}

} // namespace

// Holds a connection open, reading and discarding whatever the peer sends. It returns when the
// peer half-closes, hangs up, errors or closes, or when poll fails with anything other than EINTR.
void stall(int fd)
{
    for (;;) {
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))
            return;
        char sink[4096];
        // MSG_DONTWAIT keeps a spurious wake from blocking here; a 0 return is an orderly close,
        // and any other result goes back to poll.
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT) == 0)
            return;
    }
}

// Serves one accepted socket: logs both addresses, runs the TLS handshake, then reads and answers
// requests in a loop until a fault, an error, a close or the tunnel ends it.
void serve_connection(Gateway &gw, hvc::unique_fd fd, int id)
{
    std::string ev = "conn=" + std::to_string(id);
    ConnInfo info{id, {}, 0};
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &len);
    len = sizeof peer;
    getpeername(fd.get(), reinterpret_cast<sockaddr *>(&peer), &len);
    std::uint16_t peer_port = 0;
    info.local_host = address_text(local, &info.local_port);
    std::string peer_host = address_text(peer, &peer_port);
    gw.log.event("accept " + ev + " peer=" + peer_host + ":" + std::to_string(peer_port) + " local=" +
                 info.local_host + ":" + std::to_string(info.local_port));

    // This fault acts before any TLS object exists, so the ClientHello is never answered;
    // take_fault is asked only when the option is set.
    if (gw.config.has("stall-handshake") && gw.take_fault()) {
        gw.log.event("fault " + ev + " name=stall-handshake");
        stall(fd.get());
        gw.log.event("closed " + ev + " by=client");
        return;
    }

    TlsConn conn(std::move(fd), gw.tls);
    std::string error;
    if (!conn.handshake(error)) {
        gw.log.event("tls-failed " + ev + " error=" + error);
        return;
    }
    const char *sni = SSL_get_servername(conn.ssl(), TLSEXT_NAMETYPE_host_name);
    gw.log.event("tls " + ev + " version=" + SSL_get_version(conn.ssl()) + " sni=" + (sni ? sni : "none") +
                 " client-cert=" + conn.describe_peer_cert());

    const int split = head_split(gw.config);
    for (;;) {
        HttpRequest req;
        if (!read_request(gw, conn, id, req))
            return;

        // The tunnel request ends the HTTP loop either way: the tunnel takes over the connection,
        // or the connection is closed. A missing SVPNCOOKIE is checked as an empty string.
        if (req.path() == "/remote/sslvpn-tunnel") {
            std::string cookie = req.cookie("SVPNCOOKIE").value_or("");
            if (!gw.portal.session_valid(cookie)) {
                gw.log.event("tunnel-refused " + ev + " reason=cookie cookie=" + cookie);
                conn.close();
                return;
            }
            run_tunnel(gw, conn, id);
            return;
        }

        const char *fault = request_fault(gw.config, req);
        // take_fault is consulted only for a matching request; when it refuses, this request is
        // answered normally.
        if (fault && !gw.take_fault())
            fault = nullptr;
        if (fault)
            gw.log.event("fault " + ev + " name=" + fault + " path=" + std::string(req.path()));
        // stall waits for the client to go first; both faults then end the socket with drop, so
        // the client sees no TLS close.
        if (fault && (std::string_view(fault) == "stall" || std::string_view(fault) == "drop")) {
            if (std::string_view(fault) == "stall")
                stall(conn.fd());
            conn.drop();
            gw.log.event("closed " + ev + " by=gateway");
            return;
        }

        if (fault && (std::string_view(fault) == "endless-body" || std::string_view(fault) == "endless-chunks" ||
                      std::string_view(fault) == "drip")) {
            // These faults never answer normally: after send_without_end returns, the socket is
            // dropped and the byte count logged.
            const std::uint64_t sent = send_without_end(conn, fault, gw.config.fault_delay_ms);
            conn.drop();
            gw.log.event("closed " + ev + " by=client sent=" + std::to_string(sent));
            return;
        }

        BodyFraming framing = framing_for(gw.config, req);
        std::vector<std::string> records = render_response(gw.portal.handle(req, info), framing, split);
        if (fault) {
            // Head and half of the body, then nothing more.
            std::string all;
            for (const auto &r : records)
                all += r;
            std::size_t head = find_head_end(all);
            // For example, with a 100-byte head and a 50-byte body the write is 100 + 25 = 125
            // bytes; for an odd-length body the half rounds down.
            conn.write(std::string_view(all).substr(0, head + (all.size() - head) / 2));
            if (std::string_view(fault) == "stall-body")
                stall(conn.fd());
            conn.drop();
            gw.log.event("closed " + ev + " by=gateway");
            return;
        }
        for (const auto &r : records) {
            if (!conn.write(r)) {
                gw.log.event("closed " + ev + " by=client mid-response");
                return;
            }
        }
        // A body framed by the close can only end with the connection, so the loop cannot go on to
        // another request.
        if (framing == BodyFraming::until_close) {
            conn.close();
            gw.log.event("closed " + ev + " by=gateway");
            return;
        }
    }
}

} // namespace testgw
