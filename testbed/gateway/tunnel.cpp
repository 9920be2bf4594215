// The tunnel side of a connection: frames in both directions between the
// client and the PPP link, and the frame faults the scenarios ask for.
//
// One thread owns the TLS object; the socket is non-blocking under poll,
// and whatever the link sends from other threads comes through a queue
// that wakes the poll with an eventfd.
#include "frames.h"
#include "gateway.h"
#include "ppp.h"
#include "ppp_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include <openssl/err.h>

namespace testgw {
namespace {

using Clock = std::chrono::steady_clock;
using Packet = std::vector<std::uint8_t>;

// Payloads from the link waiting for the tunnel thread. Bounded: a client
// that stops reading loses packets, as behind any router, instead of
// growing the gateway.
class Outbox {
public:
    // 4u << 20 is 4 MiB of payload bytes queued at once.
    static constexpr std::size_t kLimit = 4u << 20;

    Outbox() : wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void push(Packet p)
    {
        std::lock_guard lock(mutex_);
        // A packet that would pass the limit is counted and discarded; with 4 MiB minus 100 bytes
        // queued, a 101-byte packet is dropped and a 100-byte one fits.
        if (bytes_ + p.size() > kLimit) {
            ++dropped_;
            return;
        }
        bytes_ += p.size();
        const bool was_empty = queue_.empty();
        queue_.push_back(std::move(p));
        // take() empties the queue under the lock, so a wake is owed only
        // for the first packet after it.
        if (was_empty) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(wake_.get(), &one, sizeof one);
        }
    }

    std::deque<Packet> take()
    {
        std::uint64_t count;
        // Reading before taking the lock clears the wake counter; a wake written by a push in
        // between stays set and costs only one extra, empty take.
        [[maybe_unused]] ssize_t n = read(wake_.get(), &count, sizeof count);
        std::lock_guard lock(mutex_);
        // The whole queue is handed over, so its byte count restarts at zero.
        bytes_ = 0;
        return std::exchange(queue_, {});
    }

    int fd() const { return wake_.get(); }
    std::uint64_t dropped() const
    {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    hvc::unique_fd wake_;
    mutable std::mutex mutex_;
    std::deque<Packet> queue_;
    std::size_t bytes_ = 0;
    std::uint64_t dropped_ = 0;
};

// An LCP Echo-Request: a packet any PPP peer may drop before the link is
// open, so it can stand around faults without disturbing negotiation.
const Packet kProbe = {0xC0, 0x21, 0x09, 0x42, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};

// Only the first of these that the config names is considered for a connection.
const char *const kTunnelFaults[] = {"frame-bad-magic", "frame-short", "frame-oversize", "frame-empty",
                                     "tunnel-close", "tunnel-drop"};

// Formats the low 16 bits as four hex digits, e.g. 0x12345 becomes "0x2345"; eight bytes hold the
// six characters and the terminator.
std::string hex16(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04x", v & 0xFFFF);
    return buf;
}

// Runs the tunnel on one thread. Each loop pass moves client frames into the link, fires timed
// faults, turns outbox packets into queued TLS records and writes what it can. It then polls the
// socket and the outbox wake.
class Tunnel {
public:
    Tunnel(Gateway &gw, TlsConn &conn, int id)
        : gw_(gw), conn_(conn), version_(gw.config.tunnel_version), reader_(version_),
          ev_("conn=" + std::to_string(id)), outbox_(std::make_shared<Outbox>()), id_(id)
    {
    }

    void run();

private:
    bool take_inbound();
    void queue_outbound();
    void queue_record(std::string bytes);
    bool write_pending();
    bool read_available();
    void fire_fault();
    void flood();
    std::string summary() const;
    // Keeps only the first reason, so the end is logged as it began, and returns false so callers
    // can return the result directly.
    bool fail(std::string reason)
    {
        if (end_reason_.empty())
            end_reason_ = std::move(reason);
        return false;
    }

    Gateway &gw_;
    TlsConn &conn_;
    const int version_;
    FrameReader reader_;
    std::string ev_;
    std::shared_ptr<Outbox> outbox_;
    std::unique_ptr<PppLink> link_;
    int id_;

    std::deque<std::string> records_; // TLS records to write, in order
    bool front_in_flight_ = false;     // the front record got WANT_WRITE and must be retried as is
    bool want_pollout_ = false;
    const char *fault_ = nullptr;
    Clock::time_point fault_at_{};
    enum class Ending { none, close, drop } ending_ = Ending::none;
    std::string end_reason_;
    std::string link_summary_;
    bool link_up_logged_ = false;
    bool stall_armed_ = false; // tunnel-stall: goes silent once the link is up
    bool stalled_ = false;
    // tunnel-slow: the link starts late, with what the client sent meanwhile.
    static constexpr std::size_t kHeldLimit = 256;
    bool slow_ = false;
    Clock::time_point slow_until_{};
    std::deque<Packet> held_;
    // Starts the link late, then replays the held client packets in arrival order.
    void end_slow()
    {
        slow_ = false;
        gw_.log.event("slow-ended " + ev_ + " held=" + std::to_string(held_.size()));
        link_->start();
        for (const Packet &p : held_)
            link_->from_client(p);
        held_.clear();
    }
    bool flood_armed_ = false; // lcp-discard-flood: floods once the link is up
    Clock::time_point flood_until_{};
    bool flooding_ = false;
    std::uint64_t flood_frames_ = 0;

    std::uint64_t frames_in_ = 0, frames_out_ = 0, bytes_in_ = 0, bytes_out_ = 0, empty_in_ = 0;
};

void Tunnel::queue_record(std::string bytes)
{
    records_.push_back(std::move(bytes));
}

void Tunnel::queue_outbound()
{
    // frame-split sends each frame's header and payload as two separate records.
    const bool split = gw_.config.has("frame-split");
    // The outbox is drained even while stalled, so its wake is cleared; a stalled tunnel discards
    // what the link sent.
    auto packets = outbox_->take();
    if (stalled_)
        return;
    for (Packet &p : packets) {
        std::string frame = encode_frame(version_, p);
        ++frames_out_;
        bytes_out_ += frame.size();
        if (gw_.config.log_frames)
            gw_.log.event("frame-out " + ev_ + " total=" + std::to_string(frame.size()));
        if (split) {
            std::size_t header = frame_header_size(version_);
            queue_record(frame.substr(0, header));
            queue_record(frame.substr(header));
            continue;
        }
        // Batch small frames into one record, but never touch a record
        // whose write is waiting to be retried.
        bool can_append = !records_.empty() && !(records_.size() == 1 && front_in_flight_) &&
                          records_.back().size() + frame.size() <= 16384;
        // Records are capped at 16384 bytes, one TLS record of plaintext. When the only queued
        // record is in flight, it is also the back, so a new record is started instead.
        if (can_append)
            records_.back() += frame;
        else
            queue_record(std::move(frame));
    }
}

bool Tunnel::take_inbound()
{
    std::string &in = conn_.in();
    std::size_t consumed = 0;
    for (;;) {
        // next is passed the running offset, and the buffer is cut only once, after the loop.
        FrameReader::Result r = reader_.next(in, consumed);
        if (r.status == FrameReader::Status::need_more)
            break;
        // Any status other than a frame or need_more ends the tunnel, recording the frame's size,
        // magic and length field.
        if (r.status != FrameReader::Status::frame) {
            return fail(std::string("bad-frame kind=") + frame_status_name(r.status) + " total=" +
                        std::to_string(r.total) + " magic=" + hex16(r.magic) + " length=" +
                        std::to_string(r.length_field));
        }
        ++frames_in_;
        bytes_in_ += r.total;
        if (gw_.config.log_frames)
            gw_.log.event("frame-in " + ev_ + " total=" + std::to_string(r.total));
        // Empty frames are counted but never reach the link.
        if (r.payload.empty()) {
            ++empty_in_;
            continue;
        }
        if (stalled_)
            continue;
        // During tunnel-slow only the first 256 payloads are kept; later ones are discarded.
        if (slow_) {
            // Kept for the link's start; bounded like the outbox.
            if (held_.size() < kHeldLimit)
                held_.emplace_back(r.payload.begin(), r.payload.end());
            continue;
        }
        link_->from_client(r.payload);
    }
    in.erase(0, consumed);
    return true;
}

bool Tunnel::write_pending()
{
    want_pollout_ = false;
    while (!records_.empty()) {
        const std::string &rec = records_.front();
        // Clearing the error queue first keeps SSL_get_error from reporting a stale error left by
        // an earlier call.
        ERR_clear_error();
        int n = SSL_write(conn_.ssl(), rec.data(), static_cast<int>(rec.size()));
        if (n > 0) {
            records_.pop_front();
            front_in_flight_ = false;
            continue;
        }
        int e = SSL_get_error(conn_.ssl(), n);
        // The same record must be offered again later. POLLOUT is asked for only on WANT_WRITE;
        // after a WANT_READ, the write waits for the next wake.
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            front_in_flight_ = true;
            want_pollout_ = e == SSL_ERROR_WANT_WRITE;
            return true;
        }
        return fail("write-failed " + ssl_errors());
    }
    return true;
}

bool Tunnel::read_available()
{
    char buf[16384];
    // At most 64 reads (64 × 16384 = 1 MiB) happen per pass, so a client that sends without pause
    // cannot starve the outbox and the writes.
    for (int rounds = 0; rounds < 64; ++rounds) {
        ERR_clear_error();
        int n = SSL_read(conn_.ssl(), buf, sizeof buf);
        if (n > 0) {
            conn_.in().append(buf, static_cast<std::size_t>(n));
            continue;
        }
        int e = SSL_get_error(conn_.ssl(), n);
        if (e == SSL_ERROR_WANT_READ)
            return true;
        if (e == SSL_ERROR_WANT_WRITE) {
            want_pollout_ = true;
            return true;
        }
        if (e == SSL_ERROR_ZERO_RETURN)
            return fail("client-closed tls-close=yes");
        // A syscall error with an empty error queue, or OpenSSL's unexpected-EOF reason, means the
        // TCP connection ended without close_notify.
        if ((e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) ||
            (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING))
            return fail("client-closed tls-close=no");
        return fail("read-failed " + ssl_errors());
    }
    return true;
}

void Tunnel::fire_fault()
{
    std::string_view f = fault_;
    fault_ = nullptr;
    gw_.log.event("fault " + ev_ + " name=" + std::string(f));
    const std::size_t header = frame_header_size(version_);
    Packet probe_payload = kProbe;
    // Version 0 carries HDLC-encoded payloads, so the probe is encoded with ppp::accm_all before
    // framing.
    if (version_ == 0) {
        probe_payload.clear();
        ppp::hdlc_encode(kProbe, ppp::accm_all, probe_payload);
    }
    std::string good = encode_frame(version_, probe_payload);
    // A total is the header size plus the payload, cast to the 16 bits the header field takes.
    auto total = [&](std::size_t payload) { return static_cast<std::uint16_t>(header + payload); };

    // Each damaging fault sends a good probe, then the bad frame, then another good probe;
    // tunnel-close and tunnel-drop send one good probe and then end.
    std::string bytes = good;
    if (f == "frame-bad-magic") {
        bytes += frame_header(version_, total(probe_payload.size()), 0x4141,
                              static_cast<std::uint16_t>(probe_payload.size()));
        bytes.append(probe_payload.begin(), probe_payload.end());
    } else if (f == "frame-short") {
        // The total is one byte shorter than the header itself.
        bytes += frame_header(version_, static_cast<std::uint16_t>(header - 1), kFrameMagic, 0);
    } else if (f == "frame-oversize") {
        // 16385 bytes in total, padded with zeros so the declared length is actually sent.
        const std::size_t t = 16385;
        bytes += frame_header(version_, static_cast<std::uint16_t>(t), kFrameMagic,
                              static_cast<std::uint16_t>(t - header));
        bytes.append(t - header, '\0');
    } else if (f == "frame-empty") {
        bytes += frame_header(version_, total(0), kFrameMagic, 0);
    } else {
        // The run loop stops once this record has been written, then ends the connection in the
        // chosen way.
        ending_ = f == "tunnel-close" ? Ending::close : Ending::drop;
        queue_record(std::move(bytes));
        return;
    }
    bytes += good;
    queue_record(std::move(bytes));
}

// One TLS write of 1000 LCP Discard-Requests: identical ones make the
// client's repeated-packet check fire as often as they can; distinct ones
// (lcp-discard-flood-distinct) make a logging pppd write a new line each.
void Tunnel::flood()
{
    // The flood ends by time, checked once per pass, not by frame count.
    if (Clock::now() >= flood_until_) {
        flooding_ = false;
        gw_.log.event("flood-ended " + ev_ + " frames=" + std::to_string(flood_frames_));
        return;
    }
    // A new batch waits until every queued record is written, so at most one batch is pending.
    if (!records_.empty())
        return;
    const bool distinct = gw_.config.has("lcp-discard-flood-distinct");
    auto frame_of = [&](std::uint64_t n) {
        Packet discard = {0xC0, 0x21, 0x0B, 0x17, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
        if (distinct) {
            // With distinct frames, the low byte of n goes in byte 3 and n's low 32 bits go
            // big-endian in bytes 6 to 9; e.g. n = 258 gives byte 3 = 0x02 and bytes 6 to 9 = 00
            // 00 01 02.
            discard[3] = static_cast<std::uint8_t>(n);
            for (int b = 0; b < 4; ++b)
                discard[6 + b] = static_cast<std::uint8_t>(n >> (24 - 8 * b));
        }
        Packet payload = discard;
        if (version_ == 0) {
            payload.clear();
            ppp::hdlc_encode(discard, ppp::accm_all, payload);
        }
        return encode_frame(version_, payload);
    };
    const std::string same = frame_of(0);
    std::string record;
    record.reserve(same.size() * 1200);
    for (int i = 0; i < 1000; ++i)
        record += distinct ? frame_of(flood_frames_ + static_cast<std::uint64_t>(i)) : same;
    flood_frames_ += 1000;
    queue_record(std::move(record));
}

std::string Tunnel::summary() const
{
    std::string s = " frames-in=" + std::to_string(frames_in_) + " frames-out=" + std::to_string(frames_out_) +
                    " bytes-in=" + std::to_string(bytes_in_) + " bytes-out=" + std::to_string(bytes_out_) +
                    " empty-in=" + std::to_string(empty_in_) + " dropped-out=" + std::to_string(outbox_->dropped());
    return s + link_summary_;
}

void Tunnel::run()
{
    // The client must send one NUL byte right after the tunnel request, before any frame; it is
    // consumed here.
    if (!conn_.fill(1)) {
        gw_.log.event("tunnel-refused " + ev_ + " reason=closed-before-nul");
        return;
    }
    if (conn_.in()[0] != '\0') {
        gw_.log.event("tunnel-refused " + ev_ + " reason=no-nul-after-request");
        conn_.close();
        return;
    }
    conn_.in().erase(0, 1);

    if (gw_.config.has("tunnel-refuse") && gw_.take_fault()) {
        gw_.log.event("fault " + ev_ + " name=tunnel-refuse");
        conn_.close();
        gw_.log.event("tunnel-closed " + ev_ + " reason=fault tunnel-refuse");
        return;
    }

    std::string error;
    // Each of these faults asks take_fault only when its option is set, because && short-circuits.
    const bool half_ipcp = gw_.config.has("ipcp-half") && gw_.take_fault();
    // Packets from the link go to the outbox, which the callback holds by shared_ptr, so the
    // outbox stays alive as long as the link keeps the callback.
    link_ = make_ppp_link(
        gw_.config, id_,
        [box = outbox_](std::span<const std::uint8_t> p) { box->push(Packet(p.begin(), p.end())); },
        [log = &gw_.log](std::string_view line) { log->event(line); }, error, half_ipcp);
    if (!link_) {
        gw_.log.event("tunnel-refused " + ev_ + " reason=ppp error=" + error);
        conn_.close();
        return;
    }
    stall_armed_ = gw_.config.has("tunnel-stall") && gw_.take_fault();
    if (gw_.config.has("tunnel-silent") && gw_.take_fault()) {
        stalled_ = true;
        gw_.log.event("fault " + ev_ + " name=tunnel-silent");
    }
    flood_armed_ = (gw_.config.has("lcp-discard-flood") || gw_.config.has("lcp-discard-flood-distinct")) &&
                   gw_.take_fault();
    if (half_ipcp)
        gw_.log.event("fault " + ev_ + " name=ipcp-half");
    if (gw_.config.has("tunnel-slow") && gw_.take_fault()) {
        slow_until_ = Clock::now() + std::chrono::milliseconds(gw_.config.fault_delay_ms);
        slow_ = true;
        gw_.log.event("fault " + ev_ + " name=tunnel-slow");
    }
    // The first listed fault that is configured is the only candidate; if take_fault refuses it,
    // no frame fault runs.
    for (const char *f : kTunnelFaults) {
        if (gw_.config.has(f)) {
            if (gw_.take_fault())
                fault_ = f;
            break;
        }
    }
    // Frame faults fire fault_delay_ms after this point.
    fault_at_ = Clock::now() + std::chrono::milliseconds(gw_.config.fault_delay_ms);
    gw_.log.event("tunnel-open " + ev_ + " version=" + std::to_string(version_) + " ppp=" + gw_.config.ppp);
    if (!slow_)
        link_->start();

    // From here every read and write goes through the non-blocking paths, whose WANT_READ and
    // WANT_WRITE results drive poll.
    fcntl(conn_.fd(), F_SETFL, fcntl(conn_.fd(), F_GETFL) | O_NONBLOCK);
    bool ok = true;
    while (ok) {
        // Each pass runs in a fixed order: end slow mode if due, feed inbound frames, fire a due
        // fault, queue outbound packets, check for link up, add a flood batch, then write.
        if (slow_ && Clock::now() >= slow_until_)
            end_slow();
        ok = take_inbound();
        if (!ok)
            break;
        if (fault_ && Clock::now() >= fault_at_)
            fire_fault();
        queue_outbound();
        if (!link_up_logged_) {
            if (std::string up = link_->up_text(); !up.empty()) {
                gw_.log.event("ppp-up " + ev_ + " " + up);
                link_up_logged_ = true;
                // Both tunnel-stall and the flood wait for the link to come up, so negotiation
                // finishes first.
                if (stall_armed_) {
                    stalled_ = true;
                    gw_.log.event("fault " + ev_ + " name=tunnel-stall");
                }
                if (flood_armed_) {
                    flooding_ = true;
                    flood_until_ = Clock::now() + std::chrono::milliseconds(gw_.config.flood_ms);
                    gw_.log.event("fault " + ev_ + " name=lcp-discard-flood");
                }
            }
        }
        if (flooding_)
            flood();
        ok = write_pending();
        if (!ok)
            break;
        // A tunnel-close or tunnel-drop ending waits until its record is fully written.
        if (ending_ != Ending::none && records_.empty())
            break;

        int timeout = -1;
        // For example, with the deadline 250.4 ms away, the cast truncates to 250 and the +1 makes
        // 251, so poll never wakes just before the deadline; a deadline already past gives 0.
        if (fault_ || slow_)
            timeout = static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>((slow_ ? slow_until_ : fault_at_) -
                                                                         Clock::now())
                           .count() +
                       1));
        // Plaintext already buffered inside OpenSSL does not make the socket readable, so poll
        // must not wait.
        if (SSL_pending(conn_.ssl()) > 0)
            timeout = 0;
        // While flooding, the next batch goes out as soon as the last one has.
        if (flooding_ && !want_pollout_)
            timeout = records_.empty() ? 0 : timeout;
        // The socket is polled for writability only after a WANT_WRITE; the outbox's eventfd wakes
        // the loop when the link queues packets.
        pollfd fds[2] = {{conn_.fd(), static_cast<short>(POLLIN | (want_pollout_ ? POLLOUT : 0)), 0},
                         {outbox_->fd(), POLLIN, 0}};
        if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
            fail("poll-failed");
            break;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) || SSL_pending(conn_.ssl()) > 0) {
            ok = read_available();
            if (!ok)
                take_inbound(); // what arrived before the end still counts
        }
    }
    // The link's summary is taken before the link is destroyed, for the final log line.
    link_summary_ = link_->summary();
    link_.reset();

    // Only tunnel-drop ends without trying close_notify; every other end, errors included, calls
    // close.
    if (ending_ == Ending::close) {
        fail("fault tunnel-close");
        conn_.close();
    } else if (ending_ == Ending::drop) {
        fail("fault tunnel-drop");
        conn_.drop();
    } else {
        conn_.close();
    }
    gw_.log.event("tunnel-closed " + ev_ + " reason=" + end_reason_ + summary());
}

} // namespace

void run_tunnel(Gateway &gateway, TlsConn &conn, int id)
{
    Tunnel(gateway, conn, id).run();
}

} // namespace testgw
