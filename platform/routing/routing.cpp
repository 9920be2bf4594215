/*
 * Translates macOS routing-socket messages and queries into Linux rtnetlink requests, and reports
 * routes, neighbours and interfaces in macOS socket-address layouts. route_socket::write parses a
 * mac_rt_msghdr and the addresses after it, builds an nl_request and runs it through nl_transact
 * on the socket's own netlink descriptor. For a get request it queues the translated reply in
 * answers_, which read hands back oldest first. table_dump, the neighbour lists and
 * add_ipv6_address each open a netlink socket for that one call. Addresses are converted with
 * inet_address, netmask_address and link_address and packed one after another with append.
 */
#include "platform/routing/routing.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if_arp.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>

namespace hvc::routing {

namespace {

// Size of the buffer each recv in nl_receive reads into; a dump can arrive over several such
// reads.
constexpr size_t kNlBuf = 32768;

// Binding with a zeroed address (nl_pid 0) lets the kernel assign the port; an empty descriptor
// comes back if either the socket or the bind fails.
unique_fd netlink_open()
{
    unique_fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd)
        return fd;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
        fd.reset();
    return fd;
}

// A netlink request under construction: header, family header, attributes.
class nl_request {
public:
    // NLMSG_LENGTH sizes the buffer for the aligned header plus body_len bytes of family header.
    // NLM_F_REQUEST is always added. Replies are never matched by sequence number, so the fixed
    // sequence of 1 is not checked anywhere.
    nl_request(uint16_t type, uint16_t flags, const void *body, size_t body_len)
    {
        buf_.resize(NLMSG_LENGTH(body_len));
        auto *h = header();
        h->nlmsg_len = static_cast<uint32_t>(buf_.size());
        h->nlmsg_type = type;
        h->nlmsg_flags = flags | NLM_F_REQUEST;
        h->nlmsg_seq = 1;
        std::memcpy(NLMSG_DATA(h), body, body_len);
    }
    // Each attribute starts at the next aligned offset, and RTA_SPACE pads its payload so the next
    // one aligns too. For example, header 16 plus rtmsg 12 ends at 28, and a 4-byte RTA_DST then
    // takes 8 bytes, ending at 36. header() is fetched again after the resize because the vector
    // may have moved, and nlmsg_len is updated so the message is complete after every add.
    void add(uint16_t type, const void *data, size_t len)
    {
        size_t at = NLMSG_ALIGN(buf_.size());
        buf_.resize(at + RTA_SPACE(len));
        auto *rta = reinterpret_cast<rtattr *>(buf_.data() + at);
        rta->rta_type = type;
        rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(len));
        std::memcpy(RTA_DATA(rta), data, len);
        header()->nlmsg_len = static_cast<uint32_t>(buf_.size());
    }
    void add_u32(uint16_t type, uint32_t v) { add(type, &v, sizeof v); }
    std::span<const unsigned char> bytes() const { return buf_; }

private:
    nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(buf_.data()); }
    std::vector<unsigned char> buf_;
};

// The zeroed destination (pid 0) addresses the kernel. sendto is retried on EINTR, and success
// means the whole message went out in one call.
bool nl_send(int fd, const nl_request &req)
{
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto b = req.bytes();
    ssize_t n;
    do
        n = ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(b.size());
}

// Reads answers until the ack, the dump's end or an error; every other
// message goes to `each`. 0, or -1 with errno (the kernel's error for a
// refused request).
int nl_receive(int fd, const std::function<void(const nlmsghdr *)> &each)
{
    std::vector<unsigned char> buf(kNlBuf);
    for (;;) {
        ssize_t n;
        do
            n = ::recv(fd, buf.data(), buf.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return -1;
        }
        size_t at = 0;
        const size_t got = static_cast<size_t>(n);
        // Walks the messages packed into one datagram. A header that is too short or runs past the
        // received bytes ends the walk, and the outer loop reads the next datagram.
        while (at < got && got - at >= sizeof(nlmsghdr)) {
            auto *h = reinterpret_cast<const nlmsghdr *>(buf.data() + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at)
                break;
            // Advancing before the type checks keeps the offset right for the messages that
            // follow.
            at += NLMSG_ALIGN(h->nlmsg_len);
            if (h->nlmsg_type == NLMSG_DONE)
                return 0;
            // An error message with code 0 is the kernel's acknowledgement. A nonzero code is a
            // negative errno, turned positive for the caller.
            if (h->nlmsg_type == NLMSG_ERROR) {
                if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
                    errno = EIO;
                    return -1;
                }
                auto *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                if (e->error == 0)
                    return 0;
                errno = -e->error;
                return -1;
            }
            each(h);
            // A reply without NLM_F_MULTI, such as the single answer to a non-dump get, ends the
            // exchange without waiting for NLMSG_DONE.
            if (!(h->nlmsg_flags & NLM_F_MULTI))
                return 0;
        }
    }
}

// When no descriptor is given, it opens one for this call only, and `own` closes it on return.
int nl_transact(const nl_request &req, const std::function<void(const nlmsghdr *)> &each, int fd = -1)
{
    unique_fd own;
    if (fd < 0) {
        own = netlink_open();
        if (!own)
            return -1;
        fd = own.get();
    }
    if (!nl_send(fd, req))
        return -1;
    return nl_receive(fd, each);
}

// Attributes of a message after its family header of `fixed` bytes.
std::vector<const rtattr *> attributes(const nlmsghdr *h, size_t fixed, int max)
{
    // The table is indexed by attribute type: types above max are ignored, and a repeated type
    // keeps its last occurrence. A message shorter than its family header yields an all-null
    // table.
    std::vector<const rtattr *> tb(max + 1, nullptr);
    int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(fixed));
    if (len < 0)
        return tb;
    auto *rta = reinterpret_cast<const rtattr *>(reinterpret_cast<const char *>(NLMSG_DATA(h)) +
                                                  NLMSG_ALIGN(fixed));
    for (; RTA_OK(rta, len); rta = RTA_NEXT(rta, len))
        if (rta->rta_type <= max)
            tb[rta->rta_type] = rta;
    return tb;
}

// Port and address are copied in the network byte order they already have, with sin_len set. A
// null pointer or any other family yields zeroed storage.
mac_sockaddr_storage from_linux(const sockaddr *sa)
{
    mac_sockaddr_storage out{};
    if (sa == nullptr)
        return out;
    if (sa->sa_family == AF_INET) {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        mac_sockaddr_in m{};
        m.sin_len = sizeof m;
        m.sin_family = MAC_AF_INET;
        m.sin_port = in->sin_port;
        m.sin_addr = in->sin_addr.s_addr;
        std::memcpy(&out, &m, sizeof m);
    } else if (sa->sa_family == AF_INET6) {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        mac_sockaddr_in6 m{};
        m.sin6_len = sizeof m;
        m.sin6_family = MAC_AF_INET6;
        m.sin6_port = in6->sin6_port;
        m.sin6_flowinfo = in6->sin6_flowinfo;
        std::memcpy(m.sin6_addr, &in6->sin6_addr, 16);
        m.sin6_scope_id = in6->sin6_scope_id;
        std::memcpy(&out, &m, sizeof m);
    }
    return out;
}

// Maps Linux hardware types to the codes stored in sdl_type; any unlisted type gets 1.
uint8_t link_type(unsigned short hatype)
{
    switch (hatype) {
    case ARPHRD_ETHER: return 6;
    case ARPHRD_LOOPBACK: return 24;
    case ARPHRD_PPP: return 23;
    default: return 1;
    }
}

// Link-level address of an interface: name, then hardware address.
mac_sockaddr_storage link_address(unsigned index, const std::string &name, const unsigned char *hw, size_t hw_len,
                                  uint8_t type)
{
    // Name and hardware address are each capped at 32 bytes and stored back to back in sdl_data.
    // sdl_len is at least sizeof(mac_sockaddr_dl), and grows when 8 header bytes plus both lengths
    // exceed it: "eth0" with a 6-byte address gives 8 + 4 + 6 = 18.
    mac_sockaddr_storage out{};
    auto *dl = reinterpret_cast<mac_sockaddr_dl *>(&out);
    size_t nlen = std::min<size_t>(name.size(), 32);
    hw_len = std::min<size_t>(hw_len, 32);
    dl->sdl_family = MAC_AF_LINK;
    dl->sdl_index = static_cast<uint16_t>(index);
    dl->sdl_type = type;
    dl->sdl_nlen = static_cast<uint8_t>(nlen);
    dl->sdl_alen = static_cast<uint8_t>(hw_len);
    std::memcpy(dl->sdl_data, name.data(), nlen);
    if (hw_len != 0)
        std::memcpy(dl->sdl_data + nlen, hw, hw_len);
    dl->sdl_len = static_cast<uint8_t>(std::max<size_t>(sizeof(mac_sockaddr_dl), 8 + nlen + hw_len));
    return out;
}

// Builds a name-only link address with no hardware bytes and type 0. An index of 0, or one the
// system does not know, gives an empty name.
mac_sockaddr_storage link_address_of_index(unsigned index)
{
    char name[IF_NAMESIZE] = {};
    if (index == 0 || ::if_indextoname(index, name) == nullptr)
        name[0] = 0;
    return link_address(index, name, nullptr, 0, 0);
}

// The port and, for IPv6, flow and scope stay zero. A family other than AF_INET or AF_INET6 yields
// zeroed storage.
mac_sockaddr_storage inet_address(int linux_family, const void *addr)
{
    mac_sockaddr_storage out{};
    if (linux_family == AF_INET) {
        mac_sockaddr_in m{};
        m.sin_len = sizeof m;
        m.sin_family = MAC_AF_INET;
        std::memcpy(&m.sin_addr, addr, 4);
        std::memcpy(&out, &m, sizeof m);
    } else if (linux_family == AF_INET6) {
        mac_sockaddr_in6 m{};
        m.sin6_len = sizeof m;
        m.sin6_family = MAC_AF_INET6;
        std::memcpy(m.sin6_addr, addr, 16);
        std::memcpy(&out, &m, sizeof m);
    }
    return out;
}

// Sets the leading `prefix` bits after clamping it to the family's width. IPv4 prefix 20 gives ff
// ff f0 00, and a prefix of 40 is clamped to 32.
mac_sockaddr_storage netmask_address(int linux_family, int prefix)
{
    unsigned char bytes[16] = {};
    int total = linux_family == AF_INET ? 32 : 128;
    prefix = std::clamp(prefix, 0, total);
    for (int i = 0; i < prefix; ++i)
        bytes[i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
    return inet_address(linux_family, bytes);
}

int prefix_of_mask(const unsigned char *bytes, int len)
{
    int bits = 0;
    for (int i = 0; i < len; ++i)
        for (int b = 7; b >= 0; --b)
            if (bytes[i] & (1 << b))
                ++bits;
    return bits;
}

// Each address takes sa_room of its length in zero-filled space, but at most ss_len bytes of it
// are copied, and never more than the storage holds. An ss_len of 0 copies nothing but still
// appends sa_room(0) zero bytes.
void append(std::vector<unsigned char> &msg, const mac_sockaddr_storage &sa)
{
    size_t at = msg.size();
    size_t len = sa.ss_len == 0 ? 0 : sa.ss_len;
    msg.resize(at + sa_room(sa.ss_len), 0);
    std::memcpy(msg.data() + at, &sa, std::min(len, sizeof sa));
}

// The socket addresses of a routing message by address bit.
struct message_addresses {
    // Indexed by address bit number; entries whose bit is not set in addrs stay null.
    const mac_sockaddr *sa[MAC_RTAX_MAX] = {};
};

// Takes addresses in bit order, each occupying sa_room(sa_len) bytes. With bits 0 and 2 set, sa[0]
// and sa[2] are filled and sa[1] stays null. It fails when fewer than 2 bytes remain for a set
// bit, or when the padded room or the stated length runs past end.
std::optional<message_addresses> split(const unsigned char *p, const unsigned char *end, int addrs)
{
    message_addresses out;
    for (int i = 0; i < MAC_RTAX_MAX; ++i) {
        if (!(addrs & (1 << i)))
            continue;
        if (p + 2 > end)
            return std::nullopt;
        auto *sa = reinterpret_cast<const mac_sockaddr *>(p);
        size_t room = sa_room(sa->sa_len);
        if (static_cast<size_t>(end - p) < room || (sa->sa_len != 0 && static_cast<size_t>(end - p) < sa->sa_len))
            return std::nullopt;
        out.sa[i] = sa;
        p += room;
    }
    return out;
}

// An address counts as IPv4 or IPv6 only when sa_len covers the whole structure; anything else,
// including null, gives -1.
int linux_family_of(const mac_sockaddr *sa)
{
    if (sa == nullptr)
        return -1;
    if (sa->sa_family == MAC_AF_INET && sa->sa_len >= sizeof(mac_sockaddr_in))
        return AF_INET;
    if (sa->sa_family == MAC_AF_INET6 && sa->sa_len >= sizeof(mac_sockaddr_in6))
        return AF_INET6;
    return -1;
}

// Any family other than MAC_AF_INET is read as IPv6, so callers check the address with
// linux_family_of first.
const void *address_bytes(const mac_sockaddr *sa)
{
    if (sa->sa_family == MAC_AF_INET)
        return &reinterpret_cast<const mac_sockaddr_in *>(sa)->sin_addr;
    return reinterpret_cast<const mac_sockaddr_in6 *>(sa)->sin6_addr;
}

// A nonzero sdl_index is used directly. Otherwise the name is looked up, bounded by the sa_len - 8
// bytes after the fixed fields, and 0 comes back when neither yields an interface or sa_len is
// under 8.
unsigned index_of_link(const mac_sockaddr *sa)
{
    if (sa->sa_len < 8)
        return 0;
    auto *dl = reinterpret_cast<const mac_sockaddr_dl *>(sa);
    if (dl->sdl_index != 0)
        return dl->sdl_index;
    size_t room = sa->sa_len - 8;
    std::string name(dl->sdl_data, std::min<size_t>(dl->sdl_nlen, room));
    return name.empty() ? 0 : ::if_nametoindex(name.c_str());
}

} // namespace

// Every write on the returned object goes through this one netlink descriptor.
std::optional<route_socket> route_socket::open()
{
    unique_fd fd = netlink_open();
    if (!fd)
        return std::nullopt;
    return route_socket(std::move(fd));
}

// Only messages whose msglen equals len and whose version matches are accepted. The destination's
// family sets the address width used for the mask, the gateway and the answer.
ssize_t route_socket::write(const void *msg, size_t len)
{
    if (msg == nullptr || len < sizeof(mac_rt_msghdr)) {
        errno = EINVAL;
        return -1;
    }
    mac_rt_msghdr hdr;
    std::memcpy(&hdr, msg, sizeof hdr);
    if (hdr.msglen != len || hdr.version != MAC_RTM_VERSION) {
        errno = EINVAL;
        return -1;
    }
    auto *bytes = static_cast<const unsigned char *>(msg);
    auto addrs = split(bytes + sizeof hdr, bytes + len, hdr.addrs);
    if (!addrs) {
        errno = EINVAL;
        return -1;
    }
    const mac_sockaddr *dst = addrs->sa[0], *gw = addrs->sa[1], *mask = addrs->sa[2];
    int family = linux_family_of(dst);
    if (family < 0) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int full = family == AF_INET ? 32 : 128;
    size_t alen = family == AF_INET ? 4 : 16;

    if (hdr.type == MAC_RTM_ADD || hdr.type == MAC_RTM_DELETE) {
        // A host flag, or a missing or mismatched mask, leaves a full-width prefix, so the route
        // covers a single host.
        int prefix = full;
        if (!(hdr.flags & MAC_RTF_HOST) && mask != nullptr && linux_family_of(mask) == family)
            prefix = prefix_of_mask(static_cast<const unsigned char *>(address_bytes(mask)), static_cast<int>(alen));
        rtmsg rt{};
        rt.rtm_family = static_cast<unsigned char>(family);
        rt.rtm_dst_len = static_cast<unsigned char>(prefix);
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_protocol = RTPROT_STATIC;
        rt.rtm_type = RTN_UNICAST;
        rt.rtm_scope = RT_SCOPE_UNIVERSE;
        // Adding refuses a route that already exists, and both kinds request an acknowledgement so
        // that the kernel's error reaches errno through nl_receive.
        uint16_t flags = hdr.type == MAC_RTM_ADD ? NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK : NLM_F_ACK;
        unsigned link_index = 0;
        // A link-layer gateway names an outgoing interface rather than a next hop; one that cannot
        // be resolved fails with ENXIO.
        if (gw != nullptr && gw->sa_family == MAC_AF_LINK) {
            link_index = index_of_link(gw);
            if (link_index == 0) {
                errno = ENXIO;
                return -1;
            }
        }
        // On delete, scope NOWHERE lets the kernel match the route whatever its scope.
        if (hdr.type == MAC_RTM_DELETE)
            rt.rtm_scope = RT_SCOPE_NOWHERE;
        else if (link_index != 0)
            rt.rtm_scope = RT_SCOPE_LINK;  // the destination is on the link itself
        nl_request req(hdr.type == MAC_RTM_ADD ? RTM_NEWROUTE : RTM_DELROUTE, flags, &rt, sizeof rt);
        // The kernel keeps no host bits under the mask.
        unsigned char d[16];
        std::memcpy(d, address_bytes(dst), alen);
        for (int i = prefix; i < full; ++i)
            d[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
        req.add(RTA_DST, d, alen);
        // An interface gateway sends RTA_OIF, and a gateway of the destination's family sends
        // RTA_GATEWAY; any other gateway sends neither.
        if (link_index != 0)
            req.add_u32(RTA_OIF, link_index);
        else if (gw != nullptr && linux_family_of(gw) == family)
            req.add(RTA_GATEWAY, address_bytes(gw), alen);
        // Success reports the whole message as written, as a routing socket write does.
        return nl_transact(req, [](const nlmsghdr *) {}, nl_.get()) == 0 ? static_cast<ssize_t>(len) : -1;
    }

    // Asks for the route to the exact destination without a dump, so the kernel's single
    // RTM_NEWROUTE reply ends the exchange.
    if (hdr.type == MAC_RTM_GET) {
        rtmsg rt{};
        rt.rtm_family = static_cast<unsigned char>(family);
        rt.rtm_dst_len = static_cast<unsigned char>(full);
        nl_request req(RTM_GETROUTE, 0, &rt, sizeof rt);
        req.add(RTA_DST, address_bytes(dst), alen);
        std::vector<unsigned char> answer;
        int rc = nl_transact(
            req,
            [&](const nlmsghdr *h) {
                if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                    return;
                auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
                auto tb = attributes(h, sizeof(rtmsg), RTA_MAX);
                // The reply keeps the request's header fields except the ones overwritten here.
                // The address that follows is the queried destination, not the matched route's.
                mac_rt_msghdr out = hdr;
                out.flags = MAC_RTF_UP | MAC_RTF_STATIC;
                out.addrs = MAC_RTA_DST | MAC_RTA_NETMASK | MAC_RTA_IFP;
                out.error = 0;
                // With no RTA_OIF the index is 0, and the gateway then falls back to a link
                // address with an empty name.
                unsigned oif = tb[RTA_OIF] ? *static_cast<const uint32_t *>(RTA_DATA(tb[RTA_OIF])) : 0;
                out.index = static_cast<uint16_t>(oif);
                mac_sockaddr_storage gateway{};
                if (tb[RTA_GATEWAY] && RTA_PAYLOAD(tb[RTA_GATEWAY]) >= alen) {
                    out.flags |= MAC_RTF_GATEWAY;
                    gateway = inet_address(family, RTA_DATA(tb[RTA_GATEWAY]));
                } else {
                    gateway = link_address_of_index(oif);
                }
                out.addrs |= MAC_RTA_GATEWAY;
                if (r->rtm_dst_len == full)
                    out.flags |= MAC_RTF_HOST;
                mac_sockaddr_storage ifa{};
                if (tb[RTA_PREFSRC] && RTA_PAYLOAD(tb[RTA_PREFSRC]) >= alen) {
                    ifa = inet_address(family, RTA_DATA(tb[RTA_PREFSRC]));
                    out.addrs |= MAC_RTA_IFA;
                }
                // Header room is reserved first, and the header is copied in last, once msglen can
                // cover the addresses. Addresses go in the order destination, gateway, netmask,
                // interface and, when present, interface address.
                answer.assign(sizeof out, 0);
                append(answer, inet_address(family, address_bytes(dst)));
                append(answer, gateway);
                append(answer, netmask_address(family, r->rtm_dst_len));
                append(answer, link_address_of_index(oif));
                if (out.addrs & MAC_RTA_IFA)
                    append(answer, ifa);
                out.msglen = static_cast<uint16_t>(answer.size());
                std::memcpy(answer.data(), &out, sizeof out);
            },
            nl_.get());
        if (rc != 0)
            return -1;
        // A successful exchange that produced no route message reports ESRCH.
        if (answer.empty()) {
            errno = ESRCH;
            return -1;
        }
        // Queued answers are returned by read in the order the gets were written.
        answers_.push_back(std::move(answer));
        return static_cast<ssize_t>(len);
    }
    errno = EOPNOTSUPP;
    return -1;
}

// Hands back the oldest answer. A buffer shorter than the answer truncates it and the rest is
// dropped, and EAGAIN means no answer is waiting.
ssize_t route_socket::read(void *buf, size_t len)
{
    if (answers_.empty()) {
        errno = EAGAIN;
        return -1;
    }
    auto msg = std::move(answers_.front());
    answers_.pop_front();
    size_t n = std::min(len, msg.size());
    std::memcpy(buf, msg.data(), n);
    return static_cast<ssize_t>(n);
}

// Dumps routes of every family and keeps IPv4 and IPv6 unicast routes of the main table. Each kept
// route becomes a mac_rt_msghdr2 followed by destination, gateway and, for non-host routes,
// netmask.
std::optional<std::vector<unsigned char>> table_dump()
{
    rtmsg rt{};
    rt.rtm_family = AF_UNSPEC;
    nl_request req(RTM_GETROUTE, NLM_F_DUMP, &rt, sizeof rt);
    std::vector<unsigned char> out;
    int rc = nl_transact(req, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            return;
        auto *r = static_cast<const rtmsg *>(NLMSG_DATA(h));
        auto tb = attributes(h, sizeof(rtmsg), RTA_MAX);
        // RTA_TABLE, when present, overrides the 8-bit rtm_table field, which cannot hold larger
        // table ids.
        uint32_t table = tb[RTA_TABLE] ? *static_cast<const uint32_t *>(RTA_DATA(tb[RTA_TABLE])) : r->rtm_table;
        if (table != RT_TABLE_MAIN || r->rtm_type != RTN_UNICAST)
            return;
        if (r->rtm_family != AF_INET && r->rtm_family != AF_INET6)
            return;
        size_t alen = r->rtm_family == AF_INET ? 4 : 16;
        int full = r->rtm_family == AF_INET ? 32 : 128;
        unsigned char zero[16] = {};
        // A route without RTA_DST, such as the default route, is reported with the all-zero
        // address.
        const void *dst = tb[RTA_DST] && RTA_PAYLOAD(tb[RTA_DST]) >= alen ? RTA_DATA(tb[RTA_DST]) : zero;
        unsigned oif = tb[RTA_OIF] ? *static_cast<const uint32_t *>(RTA_DATA(tb[RTA_OIF])) : 0;

        mac_rt_msghdr2 m{};
        m.version = MAC_RTM_VERSION;
        m.type = MAC_RTM_GET2;
        m.index = static_cast<uint16_t>(oif);
        m.flags = MAC_RTF_UP;
        m.addrs = MAC_RTA_DST | MAC_RTA_GATEWAY;
        mac_sockaddr_storage gateway;
        if (tb[RTA_GATEWAY] && RTA_PAYLOAD(tb[RTA_GATEWAY]) >= alen) {
            m.flags |= MAC_RTF_GATEWAY;
            gateway = inet_address(r->rtm_family, RTA_DATA(tb[RTA_GATEWAY]));
        } else {
            gateway = link_address_of_index(oif);
        }
        // Routes the kernel did not add count as static. Kernel link-scope routes without a
        // gateway are marked cloning as well.
        if (r->rtm_protocol != RTPROT_KERNEL)
            m.flags |= MAC_RTF_STATIC;
        else if (r->rtm_scope == RT_SCOPE_LINK && !(m.flags & MAC_RTF_GATEWAY))
            m.flags |= MAC_RTF_CLONING | MAC_RTF_STATIC;  // a directly connected network
        if (r->rtm_dst_len == full)
            m.flags |= MAC_RTF_HOST;
        else
            m.addrs |= MAC_RTA_NETMASK;
        // rta_expires is read as hundredths of a second and rounded up to whole seconds from now:
        // 2550 gives now + 26.
        if (tb[RTA_CACHEINFO] && RTA_PAYLOAD(tb[RTA_CACHEINFO]) >= sizeof(rta_cacheinfo)) {
            auto *ci = static_cast<const rta_cacheinfo *>(RTA_DATA(tb[RTA_CACHEINFO]));
            if (ci->rta_expires != 0)
                m.rmx.expire = static_cast<int32_t>(::time(nullptr) + ci->rta_expires / 100 + 1);
        }
        // Reserves the header's room, builds the addresses separately, then writes the header with
        // msglen covering both before appending the body.
        size_t at = out.size();
        out.resize(at + sizeof m, 0);
        std::vector<unsigned char> body;
        append(body, inet_address(r->rtm_family, dst));
        append(body, gateway);
        if (m.addrs & MAC_RTA_NETMASK)
            append(body, netmask_address(r->rtm_family, r->rtm_dst_len));
        m.msglen = static_cast<uint16_t>(sizeof m + body.size());
        std::memcpy(out.data() + at, &m, sizeof m);
        out.insert(out.end(), body.begin(), body.end());
    });
    if (rc != 0)
        return std::nullopt;
    return out;
}

namespace {

// Dumps one family's neighbour table, skipping failed and NOARP entries and entries without a
// destination attribute. fn receives the raw address bytes and their length, and the result is 0
// or -1 with errno.
template <class Fn>
int neighbour_walk(int family, Fn &&fn)
{
    ndmsg nd{};
    nd.ndm_family = static_cast<unsigned char>(family);
    nl_request req(RTM_GETNEIGH, NLM_F_DUMP, &nd, sizeof nd);
    return nl_transact(req, [&](const nlmsghdr *h) {
        if (h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
            return;
        auto *n = static_cast<const ndmsg *>(NLMSG_DATA(h));
        if (n->ndm_family != family || (n->ndm_state & (NUD_FAILED | NUD_NOARP)))
            return;
        auto tb = attributes(h, sizeof(ndmsg), NDA_MAX);
        if (tb[NDA_DST] == nullptr)
            return;
        fn(RTA_DATA(tb[NDA_DST]), RTA_PAYLOAD(tb[NDA_DST]));
    });
}

} // namespace

// Addresses stay in the network byte order the kernel sent; payloads shorter than 4 bytes are
// skipped.
std::optional<std::vector<uint32_t>> ipv4_neighbours()
{
    std::vector<uint32_t> out;
    if (neighbour_walk(AF_INET, [&](const void *p, size_t len) {
            if (len >= 4) {
                uint32_t a;
                std::memcpy(&a, p, 4);
                out.push_back(a);
            }
        }) != 0)
        return std::nullopt;
    return out;
}

// Payloads shorter than 16 bytes are skipped.
std::optional<std::vector<std::array<uint8_t, 16>>> ipv6_neighbours()
{
    std::vector<std::array<uint8_t, 16>> out;
    if (neighbour_walk(AF_INET6, [&](const void *p, size_t len) {
            if (len >= 16) {
                std::array<uint8_t, 16> a;
                std::memcpy(a.data(), p, 16);
                out.push_back(a);
            }
        }) != 0)
        return std::nullopt;
    return out;
}

// Produces one entry per ifaddrs record that has an address. Packet records become link addresses,
// IPv4 and IPv6 records carry netmask and broadcast when present, and other families are skipped.
// `hold` frees the list on every return.
std::optional<std::vector<if_entry>> interfaces()
{
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> hold(list, &::freeifaddrs);
    std::vector<if_entry> out;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr)
            continue;
        if_entry e;
        e.name = i->ifa_name ? i->ifa_name : "";
        e.flags = i->ifa_flags;
        int fam = i->ifa_addr->sa_family;
        if (fam == AF_PACKET) {
            auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
            // The hardware length is capped at the size of sll_addr.
            e.addr = link_address(static_cast<unsigned>(ll->sll_ifindex), e.name, ll->sll_addr,
                                  std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr), link_type(ll->sll_hatype));
            e.has_addr = true;
        } else if (fam == AF_INET || fam == AF_INET6) {
            e.addr = from_linux(i->ifa_addr);
            e.has_addr = true;
            if (i->ifa_netmask != nullptr) {
                e.netmask = from_linux(i->ifa_netmask);
                e.has_netmask = true;
            }
            // The broadcast field is read only with IFF_BROADCAST, since the same ifaddrs field
            // holds the peer address on point-to-point links.
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr != nullptr) {
                e.broadaddr = from_linux(i->ifa_broadaddr);
                e.has_broadaddr = true;
            }
        } else {
            continue;
        }
        out.push_back(std::move(e));
    }
    return out;
}

// An unknown interface or a prefix outside 0..128 fails with ENXIO. NLM_F_EXCL makes adding an
// existing address fail, and the all-ones lifetimes request an address that never expires.
int add_ipv6_address(const char *ifname, const uint8_t addr[16], int prefix)
{
    unsigned index = ifname ? ::if_nametoindex(ifname) : 0;
    if (index == 0 || prefix < 0 || prefix > 128) {
        errno = ENXIO;
        return -1;
    }
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET6;
    ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
    ifa.ifa_index = index;
    nl_request req(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, &ifa, sizeof ifa);
    req.add(IFA_LOCAL, addr, 16);
    req.add(IFA_ADDRESS, addr, 16);
    ifa_cacheinfo ci{};
    ci.ifa_prefered = 0xffffffffu;
    ci.ifa_valid = 0xffffffffu;
    req.add(IFA_CACHEINFO, &ci, sizeof ci);
    return nl_transact(req, [](const nlmsghdr *) {});
}

} // namespace hvc::routing
