/*
 * Runs one end of a PPP link over a transport the caller supplies. One RFC 1661 option-negotiation
 * automaton serves both LCP and IPCP, and an Endpoint routes incoming frames to them, keeps timers
 * and echo keep-alives, and reports through handlers. Endpoint::receive strips the protocol field
 * and gives LCP packets to lcp_; IPCP, IP and unknown protocols are handled only while LCP is
 * opened. The automata call back into the Endpoint on layer events: LCP up brings IPCP up, LCP
 * down takes it down, and LCP finishing ends the link with the first reason recorded by
 * set_reason. Callers drive time by reading next_timeout and calling on_timer, after start.
 */
#include "endpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace ppp {

namespace {

// Packet codes of RFC 1661; code_name indexes its table by these values.
enum Code : std::uint8_t {
    conf_req = 1,
    conf_ack = 2,
    conf_nak = 3,
    conf_rej = 4,
    term_req = 5,
    term_ack = 6,
    code_rej = 7,
    prot_rej = 8,
    echo_req = 9,
    echo_rep = 10,
    discard_req = 11,
};

// LCP option types.
enum : std::uint8_t { lcp_mru = 1, lcp_accm = 2, lcp_auth = 3, lcp_magic = 5, lcp_pfc = 7, lcp_acfc = 8 };
// IPCP option types.
enum : std::uint8_t { ipcp_addr = 3, ipcp_dns1 = 129, ipcp_dns2 = 131 };

// A peer MRU below this is Nak'ed with this value, and a Nak suggesting less is not followed.
constexpr std::uint16_t min_mru = 128;
constexpr Ipv4 default_remote = 0x0A404040; // 10.64.64.64, as pppd names an unknown peer

// Big-endian; the caller makes sure four bytes are there.
std::uint32_t get32(std::span<const std::uint8_t> v)
{
    return std::uint32_t(v[0]) << 24 | std::uint32_t(v[1]) << 16 | std::uint32_t(v[2]) << 8 | v[3];
}

std::uint16_t get16(std::span<const std::uint8_t> v) { return static_cast<std::uint16_t>(v[0] << 8 | v[1]); }

void put16(Bytes &out, std::uint16_t v)
{
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes &out, std::uint32_t v)
{
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
}

// The length byte counts the type and length bytes as well as the value.
void put_option(Bytes &out, std::uint8_t type, std::span<const std::uint8_t> value)
{
    out.push_back(type);
    out.push_back(static_cast<std::uint8_t>(value.size() + 2));
    out.insert(out.end(), value.begin(), value.end());
}

void put_option32(Bytes &out, std::uint8_t type, std::uint32_t v)
{
    out.push_back(type);
    out.push_back(6);
    put32(out, v);
}

void put_option16(Bytes &out, std::uint8_t type, std::uint16_t v)
{
    out.push_back(type);
    out.push_back(4);
    put16(out, v);
}

// Calls fn(type, value) for each option; false when the list is malformed.
template <class F>
bool for_each_option(std::span<const std::uint8_t> opts, F &&fn)
{
    // Example: opts 01 04 05 dc 05 06 ... gives type 1 with value 05 dc, then moves i to 4 for the
    // next option.
    std::size_t i = 0;
    while (i < opts.size()) {
        if (opts.size() - i < 2)
            return false;
        const std::uint8_t type = opts[i];
        const std::size_t len = opts[i + 1];
        // The length counts its own two header bytes, so less than 2 is malformed, as is an option
        // running past the end.
        if (len < 2 || len > opts.size() - i)
            return false;
        fn(type, opts.subspan(i + 2, len - 2));
        i += len;
    }
    return true;
}

std::uint32_t random_magic()
{
    // One generator per thread, seeded once.
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uint32_t m;
    // Zero is skipped because a zero magic is treated as no magic, and check_request Naks it.
    do
        m = static_cast<std::uint32_t>(gen());
    while (m == 0);
    return m;
}

const char *code_name(std::uint8_t code)
{
    static const char *const names[] = {"Code0",   "ConfReq", "ConfAck", "ConfNak",  "ConfRej",  "TermReq",
                                        "TermAck", "CodeRej", "ProtRej", "EchoReq",  "EchoRep",  "DiscReq"};
    // Codes beyond 11 print as "Code?".
    return code < std::size(names) ? names[code] : "Code?";
}

// What a Configure-Request gets back.
struct Verdict {
    // Filled when we Nak; these options go out in a Configure-Nak only if nothing is rejected.
    Bytes nak;      // suggested values
    // After too many Naks, these replace nak as the Configure-Reject.
    Bytes nak_orig; // the same options as the peer sent them (to reject instead)
    // Options refused outright; a non-empty list wins over any Nak.
    Bytes rej;

    void reject(std::uint8_t type, std::span<const std::uint8_t> value) { put_option(rej, type, value); }
    void nak32(std::uint8_t type, std::span<const std::uint8_t> orig, std::uint32_t suggest)
    {
        put_option32(nak, type, suggest);
        // An unsolicited suggestion passes an empty orig, so nothing is rejected in its place
        // later.
        if (!orig.empty())
            put_option(nak_orig, type, orig);
    }
};

} // namespace

std::optional<Ipv4> parse_ipv4(std::string_view text)
{
    char buf[INET_ADDRSTRLEN];
    // INET_ADDRSTRLEN holds the longest dotted quad plus its NUL, so longer text cannot be an
    // address.
    if (text.empty() || text.size() >= sizeof buf)
        return std::nullopt;
    text.copy(buf, text.size());
    buf[text.size()] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1)
        return std::nullopt;
    return ntohl(a.s_addr);
}

std::string format_ipv4(Ipv4 a)
{
    char buf[16];
    // The most significant byte of the host-order value is printed first.
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return buf;
}

const char *finish_text(Finish f)
{
    switch (f) {
    case Finish::none: return "running";
    case Finish::closed: return "closed";
    case Finish::peer_terminated: return "terminated by peer";
    case Finish::negotiation_failed: return "negotiation failed";
    case Finish::echo_timeout: return "peer stopped answering echo";
    case Finish::lower_down: return "line lost";
    }
    return "?";
}

// The option negotiation automaton of RFC 1661 section 4, shared by LCP and
// IPCP. Transitions follow the RFC's state table; the comments name its
// actions (irc, scr, sca, ...).
class Endpoint::Fsm {
public:
    // The ten states of RFC 1661; set() keeps deadline_ only in the five that run the restart
    // timer.
    enum class State { initial, starting, closed, stopped, closing, stopping, req_sent, ack_rcvd, ack_sent, opened };

    Fsm(Endpoint &ep, std::uint16_t protocol, const char *name) : ep_(ep), protocol_(protocol), name_(name) {}
    virtual ~Fsm() = default;

    State state() const { return st_; }
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    // The lower layer came up (the RFC's Up event).
    void up()
    {
        switch (st_) {
        // Up without Open just waits in closed.
        case State::initial: set(State::closed); break;
        case State::starting:
            irc(false);
            scr();
            set(State::req_sent);
            break;
        default: break;
        }
    }

    // The lower layer went away (the RFC's Down event).
    void down()
    {
        switch (st_) {
        case State::closed:
        case State::closing: set(State::initial); break;
        // Stopped turns into starting with the tls action (layer_started).
        case State::stopped:
            set(State::starting);
            layer_started();
            break;
        case State::stopping:
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent: set(State::starting); break;
        case State::opened:
            set(State::starting);
            layer_down();
            break;
        default: break;
        }
    }

    // Administrative Open. The restart option is not modelled, so opened and the negotiating
    // states stay as they are.
    void open()
    {
        switch (st_) {
        case State::initial:
            set(State::starting);
            layer_started();
            break;
        case State::closed:
            irc(false);
            scr();
            set(State::req_sent);
            break;
        // A close in progress turns into stopping, so the layer can come back afterwards.
        case State::closing: set(State::stopping); break;
        default: break;
        }
    }

    // Administrative Close; from the negotiating and opened states it sends Terminate-Request with
    // a fresh counter.
    void close()
    {
        switch (st_) {
        case State::starting:
            set(State::initial);
            layer_finished();
            break;
        case State::stopped: set(State::closed); break;
        case State::stopping: set(State::closing); break;
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent:
            irc(true);
            str();
            set(State::closing);
            break;
        case State::opened:
            set(State::closing);
            layer_down();
            irc(true);
            str();
            break;
        default: break;
        }
    }

    // The peer refused this protocol altogether (LCP Protocol-Reject).
    void protocol_rejected() { rxj(false); }

    // A restart count above zero is the RFC's TO+ and retransmits; zero is TO- and gives up.
    void timeout()
    {
        // Cleared first; scr and str arm it again when they retransmit.
        deadline_.reset();
        if (restart_count_ > 0) { // TO+
            switch (st_) {
            case State::closing:
            case State::stopping: str(); break;
            case State::req_sent:
            case State::ack_rcvd:
                scr();
                set(State::req_sent);
                break;
            case State::ack_sent: scr(); break;
            default: break;
            }
            return;
        }
        switch (st_) { // TO-
        case State::closing:
            set(State::closed);
            layer_finished();
            break;
        case State::stopping:
            set(State::stopped);
            layer_finished();
            break;
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent:
            ep_.log(std::string(name_) + ": no answer to " + code_name(conf_req));
            // give_up records negotiation_failed before layer_finished lets LCP finish with it.
            give_up();
            set(State::stopped);
            layer_finished();
            break;
        default: break;
        }
    }

    void input(std::span<const std::uint8_t> info)
    {
        // Every packet starts with code, identifier and a two-byte length.
        if (info.size() < 4)
            return;
        const std::uint8_t code = info[0];
        const std::uint8_t id = info[1];
        const std::size_t len = get16(info.subspan(2));
        // The length must cover the header and fit in the frame; bytes beyond it are padding and
        // are ignored.
        if (len < 4 || len > info.size())
            return;
        const auto data = info.subspan(4, len - 4);
        if (ep_.debug)
            trace("rcvd", code, id, data);
        // Until both Open and Up have happened, packets are dropped.
        if (st_ == State::initial || st_ == State::starting)
            return;
        switch (code) {
        case conf_req: rcr(id, data); break;
        case conf_ack: rca(id, data); break;
        case conf_nak:
        case conf_rej: rcn(code, id, data); break;
        case term_req: rtr(id); break;
        case term_ack: rta(); break;
        case code_rej:
            if (!data.empty())
                rxj(!(data[0] >= conf_req && data[0] <= code_rej));
            break;
        default:
            if (!other_code(code, id, data))
                send_packet(code_rej, new_id(), info.first(std::min<std::size_t>(len, ep_.peer_mru() - 4)));
            break;
        }
    }

protected:
    // An option we ask for, with a value of 2 or 4 bytes.
    struct Wanted {
        // Option type as it goes on the wire.
        std::uint8_t type;
        // Value size in bytes, 2 or 4; it selects put_option16 or put_option32 and which Nak
        // values fit.
        std::uint8_t size;
        // False when not configured or when the peer rejected it in this negotiation.
        bool on;
        std::uint32_t value;
    };

    // The options we ask for, back to their configured values (wanted_).
    virtual void reset_wanted() = 0;
    // The value to ask with after the peer's Nak suggested another one;
    // nothing keeps ours.
    virtual std::optional<std::uint32_t> naked(std::uint8_t type, std::uint32_t suggested) = 0;
    // Judges the peer's options, remembering what an Ack would agree to.
    virtual void check_request(std::span<const std::uint8_t> opts, Verdict &v) = 0;
    // The peer's options have been acked: they are in force.
    virtual void commit_request() {}
    // Our request has been acked: wanted_ is in force.
    virtual void ack_received() {}
    virtual void layer_up() = 0;
    virtual void layer_down() = 0;
    virtual void layer_started() {}
    virtual void layer_finished() = 0;
    // Codes beyond 1..7; false sends Code-Reject.
    virtual bool other_code(std::uint8_t, std::uint8_t, std::span<const std::uint8_t>) { return false; }
    // Negotiation failed (restart counter ran out, essential code rejected).
    virtual void give_up() {}
    // Terminate-Request from the peer while opened.
    virtual void terminated_by_peer() {}

    // The length field counts the four header bytes.
    void send_packet(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data)
    {
        Bytes pkt;
        pkt.reserve(4 + data.size());
        pkt.push_back(code);
        pkt.push_back(id);
        put16(pkt, static_cast<std::uint16_t>(4 + data.size()));
        pkt.insert(pkt.end(), data.begin(), data.end());
        if (ep_.debug)
            trace("sent", code, id, data);
        ep_.send(protocol_, pkt);
    }

    // Identifiers are 8 bits and wrap after 255.
    std::uint8_t new_id() { return ++next_id_; }

    const Wanted *wanted(std::uint8_t type) const
    {
        for (const auto &w : wanted_)
            if (w.type == type)
                return &w;
        return nullptr;
    }
    bool asking(std::uint8_t type) const
    {
        const Wanted *w = wanted(type);
        return w && w->on;
    }
    // Zero when the option is not being asked for.
    std::uint32_t asked(std::uint8_t type) const { return asking(type) ? wanted(type)->value : 0; }

    // Refilled by reset_wanted whenever a negotiation starts afresh; Naks and Rejects change it in
    // place.
    std::vector<Wanted> wanted_;

    Endpoint &ep_;

private:
    // Leaving the timed states cancels any pending restart timeout.
    void set(State s)
    {
        st_ = s;
        if (s != State::closing && s != State::stopping && s != State::req_sent && s != State::ack_rcvd &&
            s != State::ack_sent)
            deadline_.reset();
    }

    bool negotiating() const
    {
        return st_ == State::req_sent || st_ == State::ack_rcvd || st_ == State::ack_sent;
    }

    // The RFC's irc: the counter starts at max_terminate for termination, max_configure otherwise.
    void irc(bool terminate) { restart_count_ = terminate ? ep_.cfg_.max_terminate : ep_.cfg_.max_configure; }
    // The RFC's zrc: the count is zero but the timer still runs, so stopping lasts one restart
    // interval before TO- finishes the layer.
    void zrc()
    {
        restart_count_ = 0;
        arm();
    }
    void arm() { deadline_ = Clock::now() + ep_.cfg_.restart; }

    void scr()
    {
        // Options go back to their configured values only when a negotiation begins afresh;
        // retransmissions and requests after a Nak keep the adjusted values.
        if (!negotiating()) {
            reset_wanted();
            failures_ = 0;
        }
        // Kept so rca can compare an Ack with the request byte for byte.
        last_req_.clear();
        for (const auto &w : wanted_) {
            if (!w.on)
                continue;
            if (w.size == 2)
                put_option16(last_req_, w.type, static_cast<std::uint16_t>(w.value));
            else
                put_option32(last_req_, w.type, w.value);
        }
        // A new identifier each time, so that a retransmission never looks
        // like the very same frame again.
        req_id_ = ++next_id_;
        send_packet(conf_req, req_id_, last_req_);
        // Every send uses one restart; timeout retransmits while the count stays above zero.
        --restart_count_;
        arm();
    }

    void str()
    {
        send_packet(term_req, ++next_id_, {});
        --restart_count_;
        arm();
    }

    void sta(std::uint8_t id) { send_packet(term_ack, id, {}); }

    void rcr(std::uint8_t id, std::span<const std::uint8_t> opts)
    {
        // The whole list is checked before any transition is taken.
        if (!for_each_option(opts, [](std::uint8_t, std::span<const std::uint8_t>) {}))
            return; // malformed: silently discarded
        switch (st_) {
        // Closed answers any Configure-Request with Terminate-Ack.
        case State::closed: sta(id); return;
        case State::closing:
        case State::stopping: return;
        default: break;
        }
        Verdict v;
        check_request(opts, v);
        bool good = v.rej.empty() && v.nak.empty();
        // failures_ counts the requests we Nak'ed since this negotiation began. With max_failure
        // 5, the sixth such request gets the peer's own options rejected, or is acked when the Nak
        // held only unsolicited suggestions.
        if (!good && v.rej.empty() && ++failures_ > ep_.cfg_.max_failure) {
            // The peer keeps insisting: refuse the option instead of
            // suggesting the same value for ever.
            if (v.nak_orig.empty())
                good = true;
            else
                v.rej = std::move(v.nak_orig);
        }
        // commit_request runs only when acking, so candidate values take effect once agreed.
        auto answer = [&] {
            if (good) {
                commit_request();
                send_packet(conf_ack, id, opts);
            } else if (!v.rej.empty()) {
                send_packet(conf_rej, id, v.rej);
            } else {
                send_packet(conf_nak, id, v.nak);
            }
        };
        switch (st_) {
        // From stopped, our own request goes out before the answer to theirs.
        case State::stopped:
            irc(false);
            scr();
            answer();
            set(good ? State::ack_sent : State::req_sent);
            break;
        case State::req_sent:
        case State::ack_sent:
            answer();
            set(good ? State::ack_sent : State::req_sent);
            break;
        // Our request was already acked, so acking theirs opens the layer.
        case State::ack_rcvd:
            answer();
            if (good) {
                set(State::opened);
                layer_up();
            }
            break;
        // A request while opened renegotiates: the layer goes down and a new request goes out
        // before the answer.
        case State::opened:
            set(State::req_sent);
            layer_down();
            scr();
            answer();
            set(good ? State::ack_sent : State::req_sent);
            break;
        default: break;
        }
    }

    void rca(std::uint8_t id, std::span<const std::uint8_t> opts)
    {
        switch (st_) {
        case State::closed:
        case State::stopped: sta(id); return;
        case State::closing:
        case State::stopping: return;
        default: break;
        }
        // An Ack must repeat the identifier and options of our latest request exactly; anything
        // else takes no transition.
        if (id != req_id_ || !std::ranges::equal(opts, last_req_)) {
            ep_.log(std::string(name_) + ": ignoring an Ack that does not match our request");
            return;
        }
        // Runs before layer_up so the agreed values are set when the layer comes up.
        ack_received();
        switch (st_) {
        case State::req_sent:
            irc(false);
            set(State::ack_rcvd);
            break;
        case State::ack_rcvd:
            scr();
            set(State::req_sent);
            break;
        case State::ack_sent:
            irc(false);
            set(State::opened);
            layer_up();
            break;
        case State::opened:
            set(State::req_sent);
            layer_down();
            scr();
            break;
        default: break;
        }
    }

    void rcn(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> opts)
    {
        switch (st_) {
        case State::closed:
        case State::stopped: sta(id); return;
        case State::closing:
        case State::stopping: return;
        default: break;
        }
        // Stale identifiers and malformed lists are dropped without a transition.
        if (id != req_id_ || !for_each_option(opts, [](std::uint8_t, std::span<const std::uint8_t>) {}))
            return;
        // A Reject turns the option off for this negotiation. A Nak value of the right size is
        // replaced by naked()'s choice, or ours is kept when it gives nothing; a value of another
        // size is ignored.
        for_each_option(opts, [&](std::uint8_t type, std::span<const std::uint8_t> val) {
            for (auto &w : wanted_) {
                if (w.type != type || !w.on)
                    continue;
                if (code == conf_rej)
                    w.on = false;
                else if (val.size() == w.size)
                    w.value = naked(type, w.size == 2 ? get16(val) : get32(val)).value_or(w.value);
            }
        });
        switch (st_) {
        case State::req_sent:
        case State::ack_sent:
            irc(false);
            scr();
            break;
        case State::ack_rcvd:
            scr();
            set(State::req_sent);
            break;
        case State::opened:
            set(State::req_sent);
            layer_down();
            scr();
            break;
        default: break;
        }
    }

    // Every Terminate-Request is answered with Terminate-Ack.
    void rtr(std::uint8_t id)
    {
        switch (st_) {
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent:
            sta(id);
            set(State::req_sent);
            break;
        case State::opened:
            // Called before the transition so peer_terminated becomes the pending reason first.
            terminated_by_peer();
            set(State::stopping);
            layer_down();
            // After acking, stopping waits one restart interval, and TO- then finishes the layer.
            zrc();
            sta(id);
            break;
        default: sta(id); break;
        }
    }

    void rta()
    {
        switch (st_) {
        case State::closing:
            set(State::closed);
            layer_finished();
            break;
        case State::stopping:
            set(State::stopped);
            layer_finished();
            break;
        // A Terminate-Ack in ack_rcvd drops back to req_sent without sending.
        case State::ack_rcvd: set(State::req_sent); break;
        case State::opened:
            set(State::req_sent);
            layer_down();
            scr();
            break;
        default: break;
        }
    }

    void rxj(bool acceptable)
    {
        if (acceptable) {
            if (st_ == State::ack_rcvd)
                set(State::req_sent);
            return;
        }
        ep_.log(std::string(name_) + ": peer rejected an essential code or the protocol");
        switch (st_) {
        case State::closed:
        // Closed and stopped keep their state but still report failure and finish.
        case State::stopped: give_up(); layer_finished(); break;
        case State::closing:
            set(State::closed);
            layer_finished();
            break;
        case State::stopping:
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent:
            give_up();
            set(State::stopped);
            layer_finished();
            break;
        case State::opened:
            give_up();
            set(State::stopping);
            layer_down();
            irc(true);
            str();
            break;
        default: break;
        }
    }

    void trace(const char *dir, std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) const
    {
        std::string line = std::string(dir) + " [" + name_ + " " + code_name(code) + " id=" + std::to_string(id);
        char hex[4];
        // The hex dump stops at 64 bytes of data.
        for (std::uint8_t b : data.first(std::min<std::size_t>(data.size(), 64))) {
            std::snprintf(hex, sizeof hex, " %02x", b);
            line += hex;
        }
        ep_.log(line + "]");
    }

    std::uint16_t protocol_;
    const char *name_;
    State st_ = State::initial;
    // Sends left before timeout gives up; set by irc and lowered by scr and str.
    int restart_count_ = 0;
    // Nak'ed requests from the peer since the negotiation began.
    int failures_ = 0;
    std::uint8_t next_id_ = 0;
    // Identifier of our latest Configure-Request; Acks, Naks and Rejects must carry it.
    std::uint8_t req_id_ = 0;
    // Options of our latest Configure-Request as sent.
    Bytes last_req_;
    // Set only while a request or terminate awaits an answer.
    std::optional<Clock::time_point> deadline_;
};

// LCP negotiates our MRU, ACCM and magic number, judges the peer's MRU, ACCM, magic, PFC and ACFC,
// answers echo requests, and passes its layer events to the Endpoint.
class Endpoint::Lcp final : public Fsm {
public:
    explicit Lcp(Endpoint &ep) : Fsm(ep, proto_lcp, "LCP") {}

    std::uint32_t peer_accm() const { return peer_accm_; }
    std::uint16_t peer_mru() const { return peer_mru_; }
    // Zero until the peer acks a request that still carried our magic.
    std::uint32_t magic() const { return magic_agreed_ ? asked(lcp_magic) : 0; }

    void protocol_reject(std::uint16_t protocol, std::span<const std::uint8_t> info)
    {
        Bytes data;
        put16(data, protocol);
        // Room for the 4-byte header and the 2-byte protocol: with an MRU of 1500, at most 1494
        // bytes of the rejected packet go back.
        const std::size_t room = ep_.peer_mru() > 6u ? ep_.peer_mru() - 6u : 0u;
        data.insert(data.end(), info.begin(), info.begin() + std::min(info.size(), room));
        send_packet(prot_rej, new_id(), data);
    }

    void send_echo(std::uint8_t id)
    {
        Bytes data;
        put32(data, magic());
        send_packet(echo_req, id, data);
    }

private:
    void reset_wanted() override
    {
        const auto &c = ep_.cfg_;
        // The MRU is asked for only when it differs from the default 1500; the ACCM is always
        // asked as 0; the magic comes from the configuration or is drawn at random.
        wanted_ = {
            {lcp_mru, 2, c.mru != 1500, c.mru},
            {lcp_accm, 4, true, 0}, // we take every byte unescaped
            {lcp_magic, 4, true, c.magic ? c.magic : random_magic()},
        };
        magic_agreed_ = false;
        // The peer's values fall back to the defaults until its new request is acked.
        peer_mru_ = 1500;
        peer_accm_ = accm_all;
    }

    std::optional<std::uint32_t> naked(std::uint8_t type, std::uint32_t suggested) override
    {
        switch (type) {
        // A suggested MRU below 128 is not followed; ours stays.
        case lcp_mru: return suggested >= min_mru ? std::optional(suggested) : std::nullopt;
        case lcp_accm: return suggested;
        case lcp_magic: return random_magic(); // both ends drew the same: draw again
        default: return std::nullopt;
        }
    }

    void check_request(std::span<const std::uint8_t> opts, Verdict &v) override
    {
        // Candidates start at the defaults, so an option the peer leaves out means its default.
        cand_mru_ = 1500;
        cand_accm_ = accm_all;
        for_each_option(opts, [&](std::uint8_t type, std::span<const std::uint8_t> val) {
            switch (type) {
            case lcp_mru:
                if (val.size() != 2) {
                    v.reject(type, val);
                } else if (get16(val) < min_mru) {
                    put_option16(v.nak, type, min_mru);
                    put_option(v.nak_orig, type, val);
                } else {
                    cand_mru_ = get16(val);
                }
                break;
            case lcp_accm:
                if (val.size() != 4)
                    v.reject(type, val);
                else
                    cand_accm_ = get32(val);
                break;
            case lcp_magic:
                // A peer magic equal to ours looks like our own request coming back.
                if (val.size() != 4)
                    v.reject(type, val);
                else if (get32(val) == 0 || (asking(lcp_magic) && get32(val) == asked(lcp_magic)))
                    v.nak32(type, val, random_magic()); // looped-back line or no magic at all
                break;
            case lcp_pfc:
            case lcp_acfc:
                // The peer may receive compressed fields; we simply never send them.
                if (!val.empty())
                    v.reject(type, val);
                break;
            default: v.reject(type, val); break; // authentication, quality, ...
            }
        });
    }

    void commit_request() override
    {
        peer_mru_ = cand_mru_;
        peer_accm_ = cand_accm_;
    }

    // Stays false when the peer rejected our magic option.
    void ack_received() override { magic_agreed_ = asking(lcp_magic); }

    bool other_code(std::uint8_t code, std::uint8_t id, std::span<const std::uint8_t> data) override
    {
        switch (code) {
        case prot_rej:
            // A Protocol-Reject naming IPCP while opened stops IPCP; any other is ignored, but all
            // are taken as handled.
            if (state() == State::opened && data.size() >= 2 && get16(data) == proto_ipcp)
                ep_.ipcp_protocol_rejected();
            return true;
        case echo_req: {
            if (state() != State::opened)
                return true;
            // Only logged; the request is still answered.
            if (data.size() >= 4 && magic() && get32(data) == magic())
                ep_.log("LCP: echo request carries our own magic number: the line is looped back");
            Bytes reply;
            put32(reply, magic());
            if (data.size() > 4) {
                auto rest = data.subspan(4);
                // 8 bytes go to the packet header and our magic.
                const std::size_t room = ep_.peer_mru() > 8u ? ep_.peer_mru() - 8u : 0u;
                reply.insert(reply.end(), rest.begin(), rest.begin() + std::min(rest.size(), room));
            }
            send_packet(echo_rep, id, reply);
            return true;
        }
        case echo_rep:
            if (state() == State::opened)
                ep_.echo_answered();
            return true;
        case discard_req: return true;
        default: return false;
        }
    }

    void give_up() override { ep_.set_reason(Finish::negotiation_failed); }
    void terminated_by_peer() override
    {
        ep_.log("LCP terminated by peer");
        ep_.set_reason(Finish::peer_terminated);
    }
    void layer_up() override { ep_.lcp_up(); }
    void layer_down() override { ep_.lcp_down(); }
    // Finishes with whatever reason is pending; finish turns none into negotiation_failed.
    void layer_finished() override { ep_.finish(ep_.pending_reason_); }

    bool magic_agreed_ = false;
    // 1500 is the default MRU of RFC 1661.
    std::uint16_t peer_mru_ = 1500, cand_mru_ = 1500;
    std::uint32_t peer_accm_ = accm_all, cand_accm_ = accm_all;
};

class Endpoint::Ipcp final : public Fsm {
public:
    explicit Ipcp(Endpoint &ep) : Fsm(ep, proto_ipcp, "IPCP") {}

private:
    bool client() const { return ep_.cfg_.role == Role::client; }

    void reset_wanted() override
    {
        const auto &c = ep_.cfg_;
        // Name servers are asked for only by a client with request_dns set.
        const bool dns = client() && c.request_dns;
        // A server asks for its own address only when one is configured; a client always asks,
        // with 0 when it has none.
        wanted_ = {
            {ipcp_addr, 4, client() || c.local != 0, c.local},
            {ipcp_dns1, 4, dns, 0},
            {ipcp_dns2, 4, dns, 0},
        };
        agreed_ = {};
    }

    // A zero suggestion for the address is not taken either.
    std::optional<std::uint32_t> naked(std::uint8_t type, std::uint32_t suggested) override
    {
        // The client takes what the server assigns; the server keeps its own address.
        if (!client() || (type == ipcp_addr && suggested == 0))
            return std::nullopt;
        return suggested;
    }

    void check_request(std::span<const std::uint8_t> opts, Verdict &v) override
    {
        const auto &c = ep_.cfg_;
        cand_peer_ = 0;
        bool addr_seen = false;
        for_each_option(opts, [&](std::uint8_t type, std::span<const std::uint8_t> val) {
            if (val.size() != 4) {
                v.reject(type, val);
                return;
            }
            const Ipv4 a = get32(val);
            switch (type) {
            case ipcp_addr:
                addr_seen = true;
                if (client()) {
                    // The server names its own address.
                    if (a == 0 && c.peer)
                        v.nak32(type, val, c.peer);
                    else if (a == 0)
                        v.reject(type, val);
                    else if (c.peer && a != c.peer && !c.accept_remote)
                        v.nak32(type, val, c.peer);
                    else
                        cand_peer_ = a;
                } else {
                    // The client asks for its address; ours to assign.
                    if (c.peer && a != c.peer)
                        v.nak32(type, val, c.peer);
                    else if (!c.peer && a == 0)
                        v.reject(type, val);
                    else
                        cand_peer_ = a;
                }
                break;
            case ipcp_dns1:
            case ipcp_dns2: {
                // Only a server with a configured name server answers these; a client rejects
                // them.
                const Ipv4 mine = type == ipcp_dns1 ? c.dns1 : c.dns2;
                if (client() || mine == 0)
                    v.reject(type, val);
                else if (a != mine)
                    v.nak32(type, val, mine);
                break;
            }
            default: v.reject(type, val); break; // compression, name servers of other kinds, ...
            }
        });
        // A client that does not ask for an address is told the one it gets.
        if (!client() && !addr_seen && c.peer && v.rej.empty())
            v.nak32(ipcp_addr, {}, c.peer);
    }

    void commit_request() override
    {
        const auto &c = ep_.cfg_;
        // The acked address first, then the configured one; a server with neither records 0.
        if (cand_peer_)
            agreed_.peer = cand_peer_;
        else if (c.peer)
            agreed_.peer = c.peer;
        else
            agreed_.peer = client() ? default_remote : 0;
    }

    void ack_received() override
    {
        // What we last asked for, after any Naks; zero when we did not ask.
        agreed_.local = asked(ipcp_addr);
        if (client()) {
            agreed_.dns1 = asked(ipcp_dns1);
            agreed_.dns2 = asked(ipcp_dns2);
        } else {
            // A server reports its configured name servers whether or not the client asked.
            agreed_.dns1 = ep_.cfg_.dns1;
            agreed_.dns2 = ep_.cfg_.dns2;
        }
    }

    void layer_up() override { ep_.ipcp_up(agreed_); }
    void layer_down() override { ep_.ipcp_down(); }
    void give_up() override { ep_.set_reason(Finish::negotiation_failed); }
    void layer_finished() override { ep_.ipcp_finished(); }

    Ipv4 cand_peer_ = 0;
    Addresses agreed_;
};

Endpoint::Endpoint(EndpointConfig config, Handlers handlers)
    : cfg_(config), h_(std::move(handlers)), lcp_(std::make_unique<Lcp>(*this)),
      ipcp_(std::make_unique<Ipcp>(*this))
{
}

Endpoint::~Endpoint() = default;

void Endpoint::start()
{
    if (finished())
        return;
    // IPCP is opened first so it waits in starting; LCP's open and up send the first
    // Configure-Request, and lcp_up later brings IPCP up.
    ipcp_->open();
    lcp_->open();
    lcp_->up();
}

void Endpoint::receive(std::span<const std::uint8_t> packet)
{
    if (finished() || packet.empty())
        return;
    std::uint16_t protocol;
    std::span<const std::uint8_t> info;
    // An odd first byte is a one-byte compressed protocol: 0x21 alone means 0x0021 (IP).
    if (packet[0] & 1) { // compressed protocol field
        protocol = packet[0];
        info = packet.subspan(1);
    } else {
        // In the two-byte form the low byte must be odd.
        if (packet.size() < 2 || !(packet[1] & 1))
            return; // not a valid protocol number
        protocol = get16(packet);
        info = packet.subspan(2);
    }
    if (protocol == proto_lcp) {
        lcp_->input(info);
        return;
    }
    // Anything but LCP is dropped until LCP is opened.
    if (lcp_->state() != Fsm::State::opened)
        return;
    switch (protocol) {
    case proto_ipcp: ipcp_->input(info); break;
    case proto_ip:
        // IP is delivered only once IPCP is opened too.
        if (opened() && h_.ip)
            h_.ip(info);
        break;
    default: lcp_->protocol_reject(protocol, info); break;
    }
}

bool Endpoint::send_ip(std::span<const std::uint8_t> datagram)
{
    if (!opened())
        return false;
    send(proto_ip, datagram);
    return true;
}

void Endpoint::close()
{
    if (finished())
        return;
    // Recorded before closing so layer_finished reports closed.
    set_reason(Finish::closed);
    const auto s = lcp_->state();
    // In these states close sends no Terminate-Request, so the link finishes at once; otherwise it
    // finishes when the terminate exchange ends or times out.
    if (s == Fsm::State::initial || s == Fsm::State::starting || s == Fsm::State::closed ||
        s == Fsm::State::stopped) {
        lcp_->close();
        finish(pending_reason_);
        return;
    }
    lcp_->close();
}

void Endpoint::lower_down()
{
    if (finished())
        return;
    // down first, so IPCP and the down handler hear of it; finish then wins over the reason
    // layer_finished might report.
    lcp_->down();
    finish(Finish::lower_down);
}

std::optional<Clock::time_point> Endpoint::next_timeout() const
{
    std::optional<Clock::time_point> t;
    // The earliest of the two restart timers and the echo timer.
    for (auto d : {lcp_->deadline(), ipcp_->deadline(), echo_due_})
        if (d && (!t || *d < *t))
            t = d;
    return t;
}

void Endpoint::on_timer(Clock::time_point now)
{
    // finished() is checked again before each step, since an earlier timeout may have ended the
    // link.
    if (auto d = lcp_->deadline(); d && *d <= now && !finished())
        lcp_->timeout();
    if (auto d = ipcp_->deadline(); d && *d <= now && !finished())
        ipcp_->timeout();
    if (echo_due_ && *echo_due_ <= now && !finished())
        echo_tick(now);
}

bool Endpoint::opened() const { return ipcp_->state() == Fsm::State::opened; }

// Before LCP opens, every protocol also uses the default map.
std::uint32_t Endpoint::tx_accm(std::uint16_t protocol) const
{
    // LCP always goes out under the default map (RFC 1662 section 7.1).
    if (protocol == proto_lcp || lcp_->state() != Fsm::State::opened)
        return accm_all;
    return lcp_->peer_accm();
}

std::uint16_t Endpoint::peer_mru() const { return lcp_->peer_mru(); }

void Endpoint::send(std::uint16_t protocol, std::span<const std::uint8_t> info)
{
    if (h_.send)
        h_.send(protocol, info);
}

void Endpoint::log(std::string_view text) const
{
    if (h_.log)
        h_.log(text);
}

void Endpoint::set_reason(Finish why)
{
    // The first reason sticks: an echo_timeout followed by close still finishes as echo_timeout.
    if (pending_reason_ == Finish::none)
        pending_reason_ = why;
}

void Endpoint::finish(Finish why)
{
    if (finished())
        return;
    // Only the first call takes effect; no reason is reported as negotiation_failed.
    finish_ = why == Finish::none ? Finish::negotiation_failed : why;
    echo_due_.reset();
    log(std::string("link finished: ") + finish_text(finish_));
    if (h_.finished)
        h_.finished(finish_);
}

void Endpoint::lcp_up()
{
    echo_outstanding_ = 0;
    // Echoes start when LCP opens, and only with a positive interval.
    if (cfg_.echo_interval.count() > 0)
        echo_due_ = Clock::now() + cfg_.echo_interval;
    ipcp_->up();
}

void Endpoint::lcp_down()
{
    echo_due_.reset();
    ipcp_->down();
}

void Endpoint::ipcp_up(const Addresses &a)
{
    addresses_ = a;
    if (h_.up)
        h_.up(a);
}

void Endpoint::ipcp_down()
{
    if (h_.down)
        h_.down();
}

void Endpoint::ipcp_finished()
{
    // No network protocol is left: the link has no use.
    if (lcp_->state() == Fsm::State::opened) {
        log("IPCP could not open; closing the link");
        set_reason(Finish::negotiation_failed);
        lcp_->close();
    }
}

void Endpoint::ipcp_protocol_rejected() { ipcp_->protocol_rejected(); }

void Endpoint::echo_answered()
{
    echo_outstanding_ = 0;
    ++echo_replies_;
}

void Endpoint::echo_tick(Clock::time_point now)
{
    echo_due_.reset();
    if (lcp_->state() != Fsm::State::opened || cfg_.echo_interval.count() <= 0)
        return;
    // With echo_failure 4, four ticks send requests; if none is answered, the fifth closes the
    // link instead of sending. Any reply resets the count.
    if (cfg_.echo_failure > 0 && echo_outstanding_ >= cfg_.echo_failure) {
        log("No response to " + std::to_string(echo_outstanding_) + " echo-requests");
        set_reason(Finish::echo_timeout);
        lcp_->close();
        return;
    }
    // Echo identifiers use their own counter, not the automaton's.
    lcp_->send_echo(++echo_id_);
    ++echo_outstanding_;
    echo_due_ = now + cfg_.echo_interval;
}

} // namespace ppp
