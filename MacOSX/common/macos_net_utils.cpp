/*
 * Reads and writes a network service's DNS, WINS, SMB and DHCP settings in the system
 * configuration dynamic store, sends routing-socket messages that add or remove routes, and scans
 * the kernel route table and interface list to answer route, interface and address queries. Every
 * store call opens the store, builds the key of the given service (or, when none is given, of the
 * primary one), then reads or changes that key's dictionary. safe_set_route can replace one route
 * by several narrower ones that leave out a gateway address. It uses the file-wide route_entry
 * list and the vpn_server_ip, specify_gw and need_detect_gw_conflict values that
 * add_lan_to_vpn_route sets before calling it. Local addresses and neighbours that are found are
 * kept in fixed file-wide tables, which later calls read first.
 */
#include "common/macos_net_utils.h"

#include "platform/routing/routing.h"
#include "platform/systemconfiguration/dynamic_store.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

namespace sc = hvc::sc;
namespace routing = hvc::routing;

namespace {

// ---- settings store ----

constexpr const char *kStoreName = "hvcipsecd";
// The key of DHCP option 54 (the server identifier) in the DHCP entity of the state domain;
// get_DHCP_server expects its value as raw address bytes.
constexpr const char *kDhcpServerOption = "Option_54";

// The key of the service's entity, or a negative result.
int service_entity_key(const sc::dynamic_store &store, int family, const char *service, const char *domain,
                       const char *entity, std::string &key)
{
    // With no service named, the primary service recorded in the family's global state entity is
    // used: IPv6 for MAC_AF_INET6, IPv4 for any other family. Results are -2 when the global key
    // cannot be built, -3 when it has no value or no string PrimaryService, and -4 when the
    // service key comes out empty.
    std::string id;
    if (service != nullptr) {
        id = service;
    } else {
        std::string global =
            sc::network_global_entity_key(sc::kStateDomain, family == MAC_AF_INET6 ? sc::kSCEntNetIPv6 : sc::kSCEntNetIPv4);
        if (global.empty())
            return -2;
        auto d = store.copy_value(global);
        if (!d)
            return -3;
        auto it = d->find(sc::kSCDynamicStorePropNetPrimaryService);
        if (it == d->end() || !std::holds_alternative<std::string>(it->second))
            return -3;
        id = std::get<std::string>(it->second);
    }
    key = sc::network_service_entity_key(domain, id, entity);
    return key.empty() ? -4 : 0;
}

// A nonzero setup selects the setup (configured) domain and zero selects the live state domain;
// each getter and setter below passes its setup flag through this.
const char *domain_of(int setup) { return setup ? sc::kSetupDomain : sc::kStateDomain; }

struct resolver_names {
    const char *entity;
    const char *property;
};

// Maps NET_RESOLVER_DNS and NET_RESOLVER_WINS to their entity and property keys; for any other
// value it returns nothing, and both resolver calls then return -1.
std::optional<resolver_names> resolver(int which)
{
    if (which == NET_RESOLVER_DNS)
        return resolver_names{sc::kSCEntNetDNS, sc::kSCPropNetDNSServerAddresses};
    if (which == NET_RESOLVER_WINS)
        return resolver_names{sc::kSCEntNetSMB, sc::kSCPropNetSMBWINSAddresses};
    return std::nullopt;
}

// Opens the store and names the entity's key: 0, or the family's negative
// result.
int open_entity(int family, const char *service, const char *domain, const char *entity,
                std::optional<sc::dynamic_store> &store, std::string &key)
{
    // Error results are shared by the whole family: -1 when the store cannot be opened, -2 to -4
    // from the key lookup, -5 from read_entity and -6 from update_entity.
    store = sc::dynamic_store::open(kStoreName);
    if (!store)
        return -1;
    return service_entity_key(*store, family, service, domain, entity, key);
}

// Reads the entity's dictionary: 0, or the family's negative result.
int read_entity(int family, const char *service, const char *domain, const char *entity, sc::dictionary &out)
{
    std::optional<sc::dynamic_store> store;
    std::string key;
    if (int rc = open_entity(family, service, domain, entity, store, key); rc != 0)
        return rc;
    // A key that holds no value is -5, so a service that has never published this entity reads as
    // an error and not as an empty dictionary.
    auto d = store->copy_value(key);
    if (!d)
        return -5;
    out = std::move(*d);
    return 0;
}

// Changes the entity's dictionary (a new one when missing) and stores it back.
int update_entity(int family, const char *service, const char *domain, const char *entity,
                  const std::function<void(sc::dictionary &)> &change)
{
    std::optional<sc::dynamic_store> store;
    std::string key;
    if (int rc = open_entity(family, service, domain, entity, store, key); rc != 0)
        return rc;
    // Any failure reported by the store's update is -6; the change callback decides which
    // properties are replaced.
    return store->update_value(key, change) ? 0 : -6;
}

// Positions in net_text_array_t items for get_SMB_info and set_SMB_info: index 0 is the NetBIOS
// name, 1 the workgroup and 2 the node type.
const std::array<const char *, 3> kSmbInfoKeys = {sc::kSCPropNetSMBNetBIOSName, sc::kSCPropNetSMBWorkgroup,
                                                  sc::kSCPropNetSMBNetBIOSNodeType};

// ---- addresses ----

uint32_t prefix_mask(int prefix)  // host order
{
    // The two bounds keep the shift between 1 and 31, because a shift of a 32-bit value by 32 is
    // undefined. Example: prefix 24 gives ~0u << 8 = 0xffffff00.
    if (prefix <= 0)
        return 0;
    if (prefix >= 32)
        return 0xffffffffu;
    return ~0u << (32 - prefix);
}

mac_sockaddr_in inet4(uint32_t addr)
{
    // The address is stored as given; every caller passes it in network order. sin_len is set
    // because BSD socket addresses carry their own length, which the routing code reads.
    mac_sockaddr_in s{};
    s.sin_len = sizeof s;
    s.sin_family = MAC_AF_INET;
    s.sin_addr = addr;
    return s;
}

mac_sockaddr_in6 inet6(const uint8_t addr[16])
{
    mac_sockaddr_in6 s{};
    s.sin6_len = sizeof s;
    s.sin6_family = MAC_AF_INET6;
    std::memcpy(s.sin6_addr, addr, 16);
    return s;
}

// The bytes of a socket address, zero-filled to the record's size, so short
// netmasks read safely.
template <class T>
T widen(const mac_sockaddr *sa)
{
    // A null address gives an all-zero record, so callers read address 0 and not garbage.
    T out{};
    if (sa != nullptr)
        std::memcpy(&out, sa, std::min<size_t>(sa->sa_len, sizeof out));
    return out;
}

bool is_scoped6(const uint8_t a[16])
{
    // Link-local unicast (fe80::/10) and multicast with interface-local or link-local scope are
    // the addresses whose kernel form carries a scope.
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    bool scoped_multicast = a[0] == 0xff && ((a[1] & 0x0f) == 0x1 || (a[1] & 0x0f) == 0x2);
    return link_local || scoped_multicast;
}

void clear_embedded_scope(uint8_t a[16])
{
    // In BSD routing records these addresses carry the interface index in bytes 2 and 3. Zeroing
    // those bytes lets a table address compare equal to a plain address typed by a user.
    if (is_scoped6(a))
        a[2] = a[3] = 0;
}

// ---- routing messages ----

// Splits the socket addresses after a header, stopping at `end` when given.
// false when an address runs past the end.
bool split_addresses(int addrs, const unsigned char *p, const unsigned char *end, const mac_sockaddr **out)
{
    // Bit i of addrs marks slot i as present. Slots run in ascending bit order, and each present
    // address takes sa_room(sa_len) bytes. Absent slots are set to null, so out must have
    // MAC_RTAX_MAX entries. With end null, lengths are not checked.
    for (int i = 0; i < MAC_RTAX_MAX; ++i) {
        out[i] = nullptr;
        if (!(addrs & (1 << i)))
            continue;
        auto *sa = reinterpret_cast<const mac_sockaddr *>(p);
        // Two bytes must remain before sa_len is read, and then the whole rounded size must fit
        // before the next slot is reached.
        if (end != nullptr && (end - p < 2 || static_cast<size_t>(end - p) < routing::sa_room(sa->sa_len)))
            return false;
        out[i] = sa;
        p += routing::sa_room(sa->sa_len);
    }
    return true;
}

class message_builder {
public:
    message_builder(int type, int flags, int addrs)
    {
        // seq 1 and this process's pid are what net_get_route matches to find the reply to its own
        // request. The first sizeof hdr_ bytes are reserved here and filled in by finish.
        hdr_.version = MAC_RTM_VERSION;
        hdr_.type = static_cast<uint8_t>(type);
        hdr_.flags = flags;
        hdr_.addrs = addrs;
        hdr_.pid = ::getpid();
        hdr_.seq = 1;
        bytes_.resize(sizeof hdr_);
    }
    template <class T>
    void add(const T &sa)
    {
        // Addresses are appended in call order, so callers must add them in the ascending slot
        // order of the addrs bits: destination, gateway, then netmask.
        const auto *p = reinterpret_cast<const unsigned char *>(&sa);
        bytes_.insert(bytes_.end(), p, p + sizeof sa);
    }
    std::vector<unsigned char> &finish()
    {
        // msglen counts only what has been added so far; bytes appended after finish need the
        // length written again, as net_get_route does.
        hdr_.msglen = static_cast<uint16_t>(bytes_.size());
        std::memcpy(bytes_.data(), &hdr_, sizeof hdr_);
        return bytes_;
    }

private:
    mac_rt_msghdr hdr_{};
    std::vector<unsigned char> bytes_;
};

int send_route_message(std::vector<unsigned char> &msg)
{
    // A fresh routing socket is opened for each message. A write cut short by a signal is retried,
    // and any other failed or short write gives -3 (for instance, when the kernel refuses the
    // route). -2 means no socket could be opened.
    auto sock = routing::route_socket::open();
    if (!sock)
        return -2;
    ssize_t n;
    do
        n = sock->write(msg.data(), msg.size());
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(msg.size()) ? 0 : -3;
}

constexpr int kRouteFlags = MAC_RTF_UP | MAC_RTF_GATEWAY | MAC_RTF_STATIC;  // 0x803
// Every route sender below adds exactly three addresses in this order: destination, gateway (an
// address or a link record), netmask.
constexpr int kRouteAddrs = MAC_RTA_DST | MAC_RTA_GATEWAY | MAC_RTA_NETMASK;

// One route of the table dump.
struct table_entry {
    // Points into the dump buffer, which lives only while walk_table runs, so callbacks must not
    // keep it or the sa pointers.
    const mac_rt_msghdr2 *hdr;
    // Indexed by routing slot: 0 destination, 1 gateway, 2 netmask, 4 interface link record, 5
    // interface address; absent slots are null.
    const mac_sockaddr *sa[MAC_RTAX_MAX];
};

// Walks the table's routes of one family. -1 when the table cannot be read.
int walk_table(int family, bool skip_expiring, const std::function<void(const table_entry &)> &fn)
{
    auto dump = routing::table_dump();
    if (!dump)
        return -1;
    const unsigned char *p = dump->data(), *end = p + dump->size();
    time_t now = ::time(nullptr);
    // A record whose length is below the header size or runs past the dump ends the walk, because
    // later record boundaries can no longer be trusted.
    while (end - p >= static_cast<ptrdiff_t>(sizeof(mac_rt_msghdr2))) {
        auto *hdr = reinterpret_cast<const mac_rt_msghdr2 *>(p);
        if (hdr->msglen < sizeof(mac_rt_msghdr2) || hdr->msglen > end - p)
            break;
        const unsigned char *next = p + hdr->msglen;
        table_entry e{hdr, {}};
        bool whole = split_addresses(hdr->addrs, p + sizeof *hdr, next, e.sa);
        p = next;
        // A record whose addresses overrun it is skipped, but the walk continues, since msglen
        // still gives the next record.
        if (!whole)
            continue;
        // Routes cloned from a cloning parent (per-host entries) are left out, so only routes that
        // were set up directly are seen.
        if ((hdr->flags & MAC_RTF_WASCLONED) && (hdr->parentflags & MAC_RTF_CLONING))
            continue;
        // With skip_expiring, a route whose expiry time is still in the future is treated as
        // temporary and skipped; an expiry of 0 means none.
        if (skip_expiring && hdr->rmx.expire != 0 && hdr->rmx.expire > now)
            continue;
        // The family is taken from the first present address, normally the destination. Records
        // with no addresses are skipped.
        const mac_sockaddr *first = nullptr;
        for (auto *sa : e.sa)
            if (sa != nullptr) {
                first = sa;
                break;
            }
        if (first == nullptr || first->sa_family != family)
            continue;
        fn(e);
    }
    return 0;
}

// Network order; a missing address reads as 0, which is how the default route's destination looks.
uint32_t entry_addr4(const mac_sockaddr *sa) { return widen<mac_sockaddr_in>(sa).sin_addr; }

// Prefix of an IPv4 netmask: 32 less its trailing zero bits; none or zero is 32.
int entry_prefix4(const mac_sockaddr *mask)
{
    if (mask == nullptr)
        return 32;
    uint32_t m = ntohl(widen<mac_sockaddr_in>(mask).sin_addr);
    if (m == 0)
        return 32;
    return 32 - std::countr_zero(m);
}

// ---- route splitting state ----

struct route_piece {
    uint32_t addr;  // host order
    int prefix;
};

// Scratch list of the pieces safe_set_route will add; it is cleared at the start of each call that
// splits.
std::vector<route_piece> route_entry;
// Set by add_lan_to_vpn_route, and 0 when the given address is missing or not IPv4; the last split
// step in safe_set_route leaves this address out.
uint32_t vpn_server_ip;  // network order
// Set the same way; safe_set_route leaves it out of a split route and also uses it when the
// default gateway does not fall inside the route.
uint32_t specify_gw;     // network order
// Raised by add_lan_to_vpn_route before each safe_set_route call, or inside safe_set_route when a
// broader route overlaps; every return from safe_set_route lowers it again.
bool need_detect_gw_conflict;

bool in_network(uint32_t addr, uint32_t net, int prefix)
{
    uint32_t m = prefix_mask(prefix);
    return (addr & m) == (net & m);
}

// Replaces the entry holding `addr` by the pieces that cover its network
// except that one address.
size_t detect_ip_conflict(size_t count, uint32_t addr)
{
    // Entries past count are dropped first. Only the first entry whose network holds addr is
    // split, and the new pieces are not checked again.
    route_entry.resize(count);
    for (size_t i = 0; i < count; ++i) {
        if (!in_network(addr, route_entry[i].addr, route_entry[i].prefix))
            continue;
        int prefix = route_entry[i].prefix;
        for (int bits = 1; bits <= 32 - prefix; ++bits) {
            // The guard avoids shifting by 32, which happens when the entry is a /0.
            uint32_t low = bits == 32 ? 0xffffffffu : (1u << bits) - 1;
            int p = 33 - bits;
            route_entry.push_back({(addr ^ low) & prefix_mask(p), p});
        }
        // The split entry is replaced by the last new piece, so list order changes but nothing is
        // copied twice.
        route_entry[i] = route_entry.back();
        route_entry.pop_back();
        break;
    }
    return route_entry.size();
}

// ---- caches ----

constexpr int kLanTable = 4096;
// Cache sizes: 4096 LAN slots per family and up to 16 local addresses per family.
constexpr int kLocalMax = 16;

std::array<uint32_t, kLanTable> lan4_table;
std::array<std::array<uint8_t, 16>, kLanTable> lan6_table;
int lan6_index;
std::array<uint32_t, kLocalMax> local4;
int local4_count;
std::array<std::array<uint8_t, 16>, kLocalMax> local6;
int local6_count;

void address_of(const mac_sockaddr_storage &addr, uint32_t &out)
{
    out = reinterpret_cast<const mac_sockaddr_in *>(&addr)->sin_addr;
}

void address_of(const mac_sockaddr_storage &addr, std::array<uint8_t, 16> &out)
{
    std::memcpy(out.data(), reinterpret_cast<const mac_sockaddr_in6 *>(&addr)->sin6_addr, 16);
}

// The first kLocalMax addresses of the family that the interfaces hold.
template <class Addr>
void fill_local(int family, std::array<Addr, kLocalMax> &table, int &count)
{
    // The count is reset first, so a failed interface read leaves the cache empty. The next
    // net_is_local_ip or net_is_local_ip6 call therefore tries again.
    count = 0;
    auto list = routing::interfaces();
    if (!list)
        return;
    for (const auto &e : *list)
        if (e.has_addr && e.addr.ss_family == family && count < kLocalMax)
            address_of(e.addr, table[count++]);
}

void fill_local4()
{
    fill_local(MAC_AF_INET, local4, local4_count);
}

void fill_local6()
{
    fill_local(MAC_AF_INET6, local6, local6_count);
}

bool all_zero(const uint8_t a[16])
{
    for (int i = 0; i < 16; ++i)
        if (a[i])
            return false;
    return true;
}

} // namespace

// ---- settings store ----

int _net_get_name_resolver(int family, const char *service, int setup, net_text_array_t *out, int which)
{
    // Both a null out and an unknown which give -1 before the store is touched.
    auto names = resolver(which);
    if (out == nullptr || !names)
        return -1;
    sc::dictionary d;
    if (int rc = read_entity(family, service, domain_of(setup), names->entity, d); rc != 0)
        return rc;
    auto it = d.find(names->property);
    // items is replaced only when the property holds a text list; when the property is missing,
    // out is left as it was and 0 is still returned.
    if (it != d.end() && std::holds_alternative<sc::text_list>(it->second)) {
        out->items.clear();
        for (const auto &t : std::get<sc::text_list>(it->second))
            out->items.emplace_back(t);
    }
    return 0;
}

int _net_publish_name_resolver(int family, const char *service, int setup, const net_text_array_t *addresses,
                               int which)
{
    auto names = resolver(which);
    if (addresses == nullptr || !names)
        return -1;
    // Null entries are skipped, and the stored list is replaced as a whole, not merged with the
    // old one.
    sc::text_list list;
    for (const auto &a : addresses->items)
        if (a)
            list.push_back(*a);
    return update_entity(family, service, domain_of(setup), names->entity,
                         [&](sc::dictionary &d) { d[names->property] = list; });
}

int net_get_dns(int family, const char *service, int setup, net_text_array_t *out)
{
    return _net_get_name_resolver(family, service, setup, out, NET_RESOLVER_DNS);
}

int net_get_wins(int family, const char *service, int setup, net_text_array_t *out)
{
    return _net_get_name_resolver(family, service, setup, out, NET_RESOLVER_WINS);
}

int net_publish_dns(int family, const char *service, int setup, const net_text_array_t *addresses)
{
    return _net_publish_name_resolver(family, service, setup, addresses, NET_RESOLVER_DNS);
}

int net_publish_wins(int family, const char *service, int setup, const net_text_array_t *addresses)
{
    return _net_publish_name_resolver(family, service, setup, addresses, NET_RESOLVER_WINS);
}

int get_SMB_info(int family, const char *service, int setup, net_text_array_t *out)
{
    if (out == nullptr)
        return -1;
    sc::dictionary d;
    if (int rc = read_entity(family, service, domain_of(setup), sc::kSCEntNetSMB, d); rc != 0)
        return rc;
    // Each of the three keys gets a slot, left empty when the key is missing; describe turns a
    // value of any kind into text.
    std::vector<std::optional<std::string>> info;
    bool any = false;
    for (const char *key : kSmbInfoKeys) {
        auto it = d.find(key);
        if (it == d.end()) {
            info.emplace_back();
        } else {
            info.emplace_back(sc::describe(it->second));
            any = true;
        }
    }
    // When none of the three keys is present, out is left as it was and the result is still 0.
    if (any)
        out->items = std::move(info);
    return 0;
}

int set_SMB_info(int family, const char *service, int setup, const net_text_array_t *info)
{
    if (info == nullptr)
        return -1;
    return update_entity(family, service, domain_of(setup), sc::kSCEntNetSMB, [&](sc::dictionary &d) {
        // Items past the third are ignored, and an empty item leaves that key's stored value
        // unchanged.
        for (size_t i = 0; i < kSmbInfoKeys.size() && i < info->items.size(); ++i)
            if (info->items[i])
                d[kSmbInfoKeys[i]] = *info->items[i];
    });
}

int get_DHCP_server(int family, const char *service, mac_sockaddr_storage *out)
{
    if (out == nullptr)
        return -1;
    sc::dictionary d;
    // The state domain is always read, because the DHCP server is known only from a running lease.
    if (int rc = read_entity(family, service, sc::kStateDomain, sc::kSCEntNetDHCP, d); rc != 0)
        return rc;
    auto it = d.find(kDhcpServerOption);
    if (it == d.end() || !std::holds_alternative<sc::bytes>(it->second))
        return -6;
    const auto &b = std::get<sc::bytes>(it->second);
    // The option must be 4 bytes for MAC_AF_INET and 16 for any other family; any other size is
    // -6. out is zero-filled before the address is written.
    if (family == MAC_AF_INET) {
        if (b.size() != 4)
            return -6;
        uint32_t a;
        std::memcpy(&a, b.data(), 4);
        auto s = inet4(a);
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &s, sizeof s);
        return 0;
    }
    if (b.size() != 16)
        return -6;
    auto s = inet6(b.data());
    std::memset(out, 0, sizeof *out);
    std::memcpy(out, &s, sizeof s);
    return 0;
}

// ---- routes ----

int net_set_route(int type, uint32_t dst, uint32_t gateway, int prefix)
{
    // type is the routing message type, passed through unchanged. dst and gateway are in network
    // order. Example: prefix 24 sends the netmask 255.255.255.0.
    message_builder m(type, kRouteFlags, kRouteAddrs);
    m.add(inet4(dst));
    m.add(inet4(gateway));
    m.add(inet4(htonl(prefix_mask(prefix))));
    return send_route_message(m.finish());
}

int net_set_route46(int type, const mac_sockaddr *dst, const mac_sockaddr *gateway, int prefix)
{
    if (dst == nullptr || gateway == nullptr)
        return -1;
    if (dst->sa_family == MAC_AF_INET)
        return net_set_route(type, entry_addr4(dst), entry_addr4(gateway), prefix);
    // Families other than IPv4 and IPv6 send nothing and still report success.
    if (dst->sa_family != MAC_AF_INET6)
        return 0;
    uint8_t mask[16];
    net_masklen2ip6(prefix, mask);
    message_builder m(type, kRouteFlags, kRouteAddrs);
    m.add(inet6(widen<mac_sockaddr_in6>(dst).sin6_addr));
    m.add(inet6(widen<mac_sockaddr_in6>(gateway).sin6_addr));
    m.add(inet6(mask));
    return send_route_message(m.finish());
}

int net_set_route6_through_interface(int type, const uint8_t dst[16], const char *ifname, int prefix)
{
    if (dst == nullptr || ifname == nullptr)
        return -1;
    auto list = routing::interfaces();
    if (!list)
        return -1;
    // The last link record whose name matches exactly supplies the interface's link address, which
    // is sent in the gateway slot.
    std::optional<mac_sockaddr_dl> link;
    for (const auto &e : *list)
        if (e.has_addr && e.addr.ss_family == MAC_AF_LINK && e.name == ifname)
            link = widen<mac_sockaddr_dl>(reinterpret_cast<const mac_sockaddr *>(&e.addr));
    if (!link)
        return -1;
    // The builder copies the whole struct, so the record's own length is capped to the struct size
    // to match what is sent.
    link->sdl_len = std::min<uint8_t>(link->sdl_len, sizeof(mac_sockaddr_dl));
    uint8_t mask[16];
    net_masklen2ip6(prefix, mask);
    message_builder m(type, kRouteFlags, kRouteAddrs);
    m.add(inet6(dst));
    m.add(*link);
    m.add(inet6(mask));
    return send_route_message(m.finish());
}

int net_set_route_through_interface(int type, uint32_t dst, const char *ifname, int prefix)
{
    mac_sockaddr addr{};
    // The gateway is the interface's IPv4 address, found by the same name-substring match as
    // net_get_ip_of_interface.
    if (int rc = net_get_ip_of_interface(ifname, &addr); rc != 0)
        return rc;
    return net_set_route(type, dst, entry_addr4(&addr), prefix);
}

int net_get_route(const mac_sockaddr *dst, mac_sockaddr_storage *ifaddr, char *ifname, mac_sockaddr_storage *gateway)
{
    // The length bounds ensure that the sa_len bytes copied below fit the storage and contain at
    // least a length and a family.
    if (dst == nullptr || ifaddr == nullptr || gateway == nullptr || dst->sa_len < 2 ||
        dst->sa_len > sizeof(mac_sockaddr_storage))
        return -1;
    auto sock = routing::route_socket::open();
    if (!sock)
        return -1;
    // An empty link record in the interface slot asks the kernel to include the interface's link
    // and address records in its reply.
    mac_sockaddr_dl empty_link{};
    empty_link.sdl_len = sizeof empty_link;
    empty_link.sdl_family = MAC_AF_LINK;
    message_builder m(MAC_RTM_GET, MAC_RTF_UP | MAC_RTF_GATEWAY | MAC_RTF_HOST | MAC_RTF_STATIC,
                      MAC_RTA_DST | MAC_RTA_IFP);
    mac_sockaddr_storage d{};
    // The destination is copied into zeroed storage, so its padding up to sa_room is zero bytes
    // and not whatever follows the caller's address.
    std::memcpy(&d, dst, dst->sa_len);
    std::vector<unsigned char> dst_bytes(reinterpret_cast<unsigned char *>(&d),
                                         reinterpret_cast<unsigned char *>(&d) + routing::sa_room(dst->sa_len));
    auto &msg = m.finish();
    msg.insert(msg.end(), dst_bytes.begin(), dst_bytes.end());
    const auto *lp = reinterpret_cast<const unsigned char *>(&empty_link);
    msg.insert(msg.end(), lp, lp + sizeof empty_link);
    // msglen is the header's first field; it is written again because the addresses were appended
    // after finish had set it.
    uint16_t len = static_cast<uint16_t>(msg.size());
    std::memcpy(msg.data(), &len, sizeof len);

    ssize_t n;
    do
        n = sock->write(msg.data(), msg.size());
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    std::array<unsigned char, 604> reply;
    // A routing socket also receives messages from other processes and other requests, so replies
    // are read until one is a GET with this process's pid and seq 1. A read shorter than a header
    // gives -1.
    for (;;) {
        do
            n = sock->read(reply.data(), reply.size());
        while (n < 0 && errno == EINTR);
        if (n < static_cast<ssize_t>(sizeof(mac_rt_msghdr)))
            return -1;
        mac_rt_msghdr hdr;
        std::memcpy(&hdr, reply.data(), sizeof hdr);
        if (hdr.type == MAC_RTM_GET && hdr.seq == 1 && hdr.pid == ::getpid())
            break;
    }
    mac_rt_msghdr hdr;
    std::memcpy(&hdr, reply.data(), sizeof hdr);
    const mac_sockaddr *sa[MAC_RTAX_MAX];
    // Only the n bytes received are split; an address that overruns them gives -1.
    if (!split_addresses(hdr.addrs, reply.data() + sizeof hdr, reply.data() + n, sa))
        return -1;
    if (const mac_sockaddr *ifa = sa[5]) {
        std::memset(ifaddr, 0, sizeof *ifaddr);
        std::memcpy(ifaddr, ifa, std::min<size_t>(ifa->sa_len, sizeof *ifaddr));
    }
    // At most IF_NAMESIZE - 1 name bytes are copied, starting 8 bytes into the link record where
    // its name begins. No terminating zero is written here, so the caller's buffer must already be
    // zeroed.
    if (const mac_sockaddr *ifp = sa[4]; ifp != nullptr && ifname != nullptr && ifp->sa_family == MAC_AF_LINK) {
        auto dl = widen<mac_sockaddr_dl>(ifp);
        size_t nlen = std::min<size_t>({dl.sdl_nlen, IF_NAMESIZE - 1, ifp->sa_len > 8 ? ifp->sa_len - 8u : 0u});
        std::memcpy(ifname, reinterpret_cast<const char *>(ifp) + 8, nlen);
    }
    const mac_sockaddr *gw = sa[1];
    if (gw != nullptr && (gw->sa_family == MAC_AF_INET || gw->sa_family == MAC_AF_INET6)) {
        std::memset(gateway, 0, sizeof *gateway);
        std::memcpy(gateway, gw, std::min<size_t>(gw->sa_len, sizeof *gateway));
    } else {
        // Without an IPv4 or IPv6 gateway, only the first 16 bytes of gateway are zeroed, which is
        // enough for its family and address to read as empty.
        std::memset(gateway, 0, 16);
    }
    return 0;
}

int net_is_route_already_exist(const mac_sockaddr_in *dst, int prefix)
{
    if (dst == nullptr)
        return -1;
    bool found = false;
    int rc = walk_table(MAC_AF_INET, true, [&](const table_entry &e) {
        // Exact match on destination and prefix; a route without a netmask counts as /32, and
        // routes with a pending expiry are not counted.
        if (entry_addr4(e.sa[0]) == dst->sin_addr && entry_prefix4(e.sa[2]) == prefix)
            found = true;
    });
    if (rc != 0)
        return -1;
    return found ? 1 : 0;
}

int net_is_route6_already_exist(mac_sockaddr_in6 *dst, int prefix)
{
    if (dst == nullptr)
        return -1;
    uint8_t mask[16];
    net_masklen2ip6(prefix, mask);
    // The caller's dst is masked in place, so it keeps only its network part after this call.
    for (int i = 0; i < 16; ++i)
        dst->sin6_addr[i] &= mask[i];
    uint8_t want[16];
    std::memcpy(want, dst->sin6_addr, 16);
    clear_embedded_scope(want);
    bool found = false;
    int rc = walk_table(MAC_AF_INET6, true, [&](const table_entry &e) {
        auto d = widen<mac_sockaddr_in6>(e.sa[0]);
        clear_embedded_scope(d.sin6_addr);
        // A table route without a netmask counts as a host route, /128.
        int p = 128;
        if (e.sa[2] != nullptr)
            p = net_ip6_masklen(widen<mac_sockaddr_in6>(e.sa[2]).sin6_addr);
        if (p == prefix && std::memcmp(d.sin6_addr, want, 16) == 0)
            found = true;
    });
    if (rc != 0)
        return -1;
    return found ? 1 : 0;
}

uint32_t get_default_gw(void)
{
    uint32_t gw = 0;
    bool found = false;
    // Routes with a pending expiry are included here. The first default route whose gateway is
    // IPv4 wins. The result is in network order, and 0 means none was found or the table could not
    // be read.
    walk_table(MAC_AF_INET, false, [&](const table_entry &e) {
        if (found || entry_addr4(e.sa[0]) != 0 || !(e.hdr->flags & MAC_RTF_GATEWAY) || e.sa[1] == nullptr ||
            e.sa[1]->sa_family != MAC_AF_INET)
            return;
        gw = entry_addr4(e.sa[1]);
        found = true;
    });
    return gw;
}

int safe_set_route(int type, uint32_t dst, uint32_t gateway, int prefix)
{
    // Host routes and out-of-range prefixes cannot be split, so they are sent as given.
    if (prefix >= 32 || prefix < 0) {
        need_detect_gw_conflict = false;
        net_set_route(type, dst, gateway, prefix);
        return 0;
    }
    route_entry.clear();
    const uint32_t mask = prefix_mask(prefix);
    const uint32_t net = ntohl(dst);
    uint32_t default_gw = 0;
    bool exists = false;
    int rc = walk_table(MAC_AF_INET, true, [&](const table_entry &e) {
        uint32_t e_dst = ntohl(entry_addr4(e.sa[0]));
        int e_prefix = entry_prefix4(e.sa[2]);
        // The last default route seen that has an IPv4 gateway supplies default_gw, except for the
        // gateway 0x01010101, which is not taken.
        if (e_dst == 0 && (e.hdr->flags & MAC_RTF_GATEWAY) && e.sa[1] != nullptr &&
            e.sa[1]->sa_family == MAC_AF_INET) {
            uint32_t g = ntohl(entry_addr4(e.sa[1]));
            if (g != 0x01010101u)
                default_gw = g;
        }
        if (e_prefix == prefix && e_dst == net)
            exists = true;
        // A broader route, other than a default route (mask 0), whose network covers the new
        // route's network asks for a conflict check. A route without a netmask counts as a host
        // mask.
        uint32_t e_mask = e.sa[2] != nullptr ? ntohl(entry_addr4(e.sa[2])) : 0xffffffffu;
        if (e_mask != 0 && e_prefix < prefix && (e_dst & mask) == (net & mask))
            need_detect_gw_conflict = true;
    });
    if (rc != 0) {
        need_detect_gw_conflict = false;
        net_set_route(type, dst, gateway, prefix);
        return 0;
    }
    // The address to leave out is the default gateway when it lies inside the new network;
    // otherwise it is specify_gw.
    uint32_t keep_out = default_gw;
    if (keep_out == 0 || (keep_out & mask) != (net & mask))
        keep_out = ntohl(specify_gw);
    if (keep_out != 0 && (keep_out & mask) == (net & mask) && (exists || need_detect_gw_conflict)) {
        for (int k = 0; k <= 31 - prefix; ++k) {
            uint32_t low = (k + 1 == 32) ? 0xffffffffu : (1u << (k + 1)) - 1;
            route_entry.push_back({(keep_out ^ low) & prefix_mask(32 - k), 32 - k});
        }
    } else if (exists) {
        route_entry.push_back({net, prefix + 1});
        route_entry.push_back({net + (1u << (31 - prefix)), prefix + 1});
    }
    if (!route_entry.empty() && need_detect_gw_conflict) {
        // specify_gw is cut out of the pieces first, then vpn_server_ip; both are turned to host
        // order to match the pieces.
        size_t count = detect_ip_conflict(route_entry.size(), ntohl(specify_gw));
        detect_ip_conflict(count, ntohl(vpn_server_ip));
    }
    need_detect_gw_conflict = false;
    if (route_entry.empty()) {
        net_set_route(type, dst, gateway, prefix);
        return 0;
    }
    // Each piece is sent through the same gateway. Send failures are not reported, and the result
    // is always 0.
    for (const auto &piece : route_entry)
        net_set_route(type, htonl(piece.addr), gateway, piece.prefix);
    return 0;
}

int add_lan_to_vpn_route(uint32_t gateway, const mac_sockaddr *vpn_gateway, const mac_sockaddr *avoid_gateway)
{
    vpn_server_ip = vpn_gateway != nullptr && vpn_gateway->sa_family == MAC_AF_INET ? entry_addr4(vpn_gateway) : 0;
    specify_gw = avoid_gateway != nullptr && avoid_gateway->sa_family == MAC_AF_INET ? entry_addr4(avoid_gateway) : 0;
    // Collected first: each split reads the table again.
    std::vector<route_piece> lans;
    int rc = walk_table(MAC_AF_INET, false, [&](const table_entry &e) {
        // Only routes whose flags are exactly up, cloning and static are taken; two destinations
        // are also left out.
        if (e.hdr->flags != (MAC_RTF_UP | MAC_RTF_CLONING | MAC_RTF_STATIC))
            return;
        uint32_t d = ntohl(entry_addr4(e.sa[0]));
        if (d == 0x7f000000u || d == 0xa9fe0000u)
            return;
        lans.push_back({d, entry_prefix4(e.sa[2])});
    });
    if (rc != 0)
        return -1;
    for (const auto &lan : lans) {
        // The flag is raised for each route, so every one of them goes through the overlap cut in
        // safe_set_route.
        need_detect_gw_conflict = true;
        safe_set_route(NET_ROUTE_ADD, htonl(lan.addr), gateway, lan.prefix);
    }
    return 0;
}

void new_get_rtaddrs(int addrs, const mac_sockaddr *sa, const mac_sockaddr **out)
{
    if (out == nullptr)
        return;
    if (sa == nullptr) {
        for (int i = 0; i < MAC_RTAX_MAX; ++i)
            out[i] = nullptr;
        return;
    }
    // Without an end pointer, the caller must ensure that all addresses marked in addrs lie within
    // its buffer.
    split_addresses(addrs, reinterpret_cast<const unsigned char *>(sa), nullptr, out);
}

// ---- masks ----

int net_masklen2ip6(int prefix, uint8_t out[16])
{
    static const uint8_t maskbit[] = {0x00, 0x80, 0xc0, 0xe0, 0xf0, 0xf8, 0xfc, 0xfe};
    if (out == nullptr)
        return -1;
    // Example: prefix 52 gives six 0xff bytes, then byte 6 set from maskbit[4], then zeros.
    // Prefixes outside 0..128 are clamped.
    prefix = std::clamp(prefix, 0, 128);
    std::memset(out, 0, 16);
    std::memset(out, 0xff, prefix / 8);
    if (prefix % 8)
        out[prefix / 8] = maskbit[prefix % 8];
    return 0;
}

int net_ip6_masklen(const uint8_t mask[16])
{
    if (mask == nullptr)
        return -1;
    int i = 0, bits = 0;
    // Counts whole 0xff bytes, then the leading ones of the first other byte, and ignores any bits
    // after it. Example: ff ff ff ff ff ff ff 80 gives 57.
    for (; i < 16 && mask[i] == 0xff; ++i)
        bits += 8;
    if (i < 16)
        bits += std::countl_one(mask[i]);
    return bits;
}

// ---- interfaces ----

int net_get_ip_of_interface(const char *name, mac_sockaddr *out)
{
    if (name == nullptr || out == nullptr)
        return -1;
    auto list = routing::interfaces();
    if (!list)
        return -2;
    const mac_sockaddr_storage *found = nullptr;
    // The name matches as a substring (so "en" matches both "en0" and "en1"), and the last
    // matching IPv4 address wins.
    for (const auto &e : *list)
        if (e.has_addr && e.addr.ss_family == MAC_AF_INET && e.name.find(name) != std::string::npos)
            found = &e.addr;
    if (found == nullptr)
        return -2;
    std::memcpy(out, found, sizeof(mac_sockaddr));
    return 0;
}

int net_get_mac_of_interface(const char *name, char *buf, int size)
{
    if (name == nullptr || buf == nullptr || size < 0)
        return -1;
    auto list = routing::interfaces();
    if (!list)
        return -2;
    std::optional<mac_sockaddr_dl> link;
    std::array<uint8_t, 6> hw{};
    for (const auto &e : *list) {
        if (!e.has_addr || e.addr.ss_family != MAC_AF_LINK || e.name.find(name) == std::string::npos)
            continue;
        auto *dl = reinterpret_cast<const mac_sockaddr_dl *>(&e.addr);
        link = *dl;
        hw.fill(0);
        // The hardware address follows the name, 8 + sdl_nlen bytes into the record. At most 6
        // bytes are copied, capped by sdl_alen and by what the record holds, and unused bytes stay
        // zero.
        const auto *raw = reinterpret_cast<const uint8_t *>(dl) + 8 + dl->sdl_nlen;
        size_t avail = dl->sdl_len > 8u + dl->sdl_nlen ? dl->sdl_len - 8u - dl->sdl_nlen : 0;
        std::memcpy(hw.data(), raw, std::min<size_t>({dl->sdl_alen, hw.size(), avail}));
    }
    if (!link)
        return -2;
    // A size of 0 writes nothing, yet 0 is still returned.
    std::snprintf(buf, static_cast<size_t>(size), "%02x:%02x:%02x:%02x:%02x:%02x", hw[0], hw[1], hw[2], hw[3], hw[4],
                  hw[5]);
    return 0;
}

int get_broadcast_address(uint32_t *out, int count)
{
    if (out == nullptr || count <= 0)
        return 0;
    auto list = routing::interfaces();
    if (!list)
        return 0;
    int n = 0;
    for (const auto &e : *list) {
        if (n >= count)
            break;
        if (!e.has_addr || !e.has_netmask || e.addr.ss_family != MAC_AF_INET)
            continue;
        // Interfaces with an all-ones netmask have no broadcast address and are skipped. The OR
        // with the inverted mask is done in network order, which bitwise operations do not care
        // about.
        uint32_t mask = reinterpret_cast<const mac_sockaddr_in *>(&e.netmask)->sin_addr;
        if (mask == 0xffffffffu)
            continue;
        out[n++] = reinterpret_cast<const mac_sockaddr_in *>(&e.addr)->sin_addr | ~mask;
    }
    return n;
}

int net_is_local_ip(uint32_t addr)
{
    if (local4_count == 0 || addr == 0xffffffffu)
        fill_local4();
    for (int i = 0; i < local4_count; ++i)
        if (local4[i] == addr)
            return 1;
    return 0;
}

int net_is_local_ip6(const uint8_t addr[16], int refresh)
{
    if (addr == nullptr)
        return 0;
    if (refresh || local6_count == 0)
        fill_local6();
    for (int i = 0; i < local6_count; ++i)
        if (std::memcmp(local6[i].data(), addr, 16) == 0)
            return 1;
    return 0;
}

int is_ip_in_lan(uint32_t addr)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&addr);
    int index = (b[2] & 0x0f) * 256 + b[3];
    // An empty slot holds 0, which is no LAN address.
    if (addr != 0 && lan4_table[index] == addr)
        return 1;
    auto neighbours = routing::ipv4_neighbours();
    if (!neighbours)
        return 0;
    for (uint32_t n : *neighbours)
        if (n == addr) {
            lan4_table[index] = addr;
            return 1;
        }
    return 0;
}

int is_ip6_in_lan(const uint8_t addr[16])
{
    if (addr == nullptr)
        return 0;
    // Empty slots hold all zeros, so an all-zero address skips the cache and is looked up among
    // the neighbours.
    if (!all_zero(addr))
        for (const auto &known : lan6_table)
            if (std::memcmp(known.data(), addr, 16) == 0)
                return 1;
    auto neighbours = routing::ipv6_neighbours();
    if (!neighbours)
        return 0;
    for (const auto &n : *neighbours)
        if (std::memcmp(n.data(), addr, 16) == 0) {
            // Slots are reused in turn, so after 4096 finds the oldest entry is overwritten.
            std::memcpy(lan6_table[lan6_index].data(), addr, 16);
            lan6_index = (lan6_index + 1) % kLanTable;
            return 1;
        }
    return 0;
}

int is_vpn_config_address_conflict(int family, const char *text)
{
    if (text == nullptr)
        return 1;
    if (family == MAC_AF_INET6) {
        uint8_t a[16] = {};
        // 1 (a conflict) covers unusable input as well: a null or unparsable text, or an all-zero
        // address.
        if (::inet_pton(AF_INET6, text, a) != 1 || all_zero(a))
            return 1;
        auto list = routing::interfaces();
        if (!list)
            return 0;
        // Interfaces whose names start with "ppp" or "utun" are not counted, so only addresses on
        // other interfaces conflict.
        for (const auto &e : *list)
            if (e.has_addr && e.addr.ss_family == MAC_AF_INET6 && e.name.rfind("ppp", 0) != 0 &&
                e.name.rfind("utun", 0) != 0 &&
                std::memcmp(reinterpret_cast<const mac_sockaddr_in6 *>(&e.addr)->sin6_addr, a, 16) == 0)
                return 1;
        return 0;
    }
    uint32_t a = 0;
    if (::inet_pton(AF_INET, text, &a) != 1)
        a = 0;
    // Any family other than MAC_AF_INET6 is parsed as IPv4. Unparsable text, address 0 or the
    // current default gateway counts as a conflict.
    if (a == 0 || a == get_default_gw())
        return 1;
    auto list = routing::interfaces();
    // When the interface list cannot be read, the result is 0 (no conflict).
    if (!list)
        return 0;
    for (const auto &e : *list)
        if (e.has_addr && e.addr.ss_family == MAC_AF_INET && e.name.rfind("ppp", 0) != 0 &&
            e.name.rfind("utun", 0) != 0 && reinterpret_cast<const mac_sockaddr_in *>(&e.addr)->sin_addr == a)
            return 1;
    return 0;
}

int net_set_ip6_of_interface(const char *ifname, const char *addr, int prefix)
{
    uint8_t a[16];
    if (ifname == nullptr || addr == nullptr || ::inet_pton(AF_INET6, addr, a) != 1)
        return -1;
    return routing::add_ipv6_address(ifname, a, prefix) == 0 ? 0 : -1;
}

// ---- names and addresses ----

int net_resolve_hostname_ipv4(const char *host, char *out, int size)
{
    if (host == nullptr || out == nullptr || size <= 0)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0)
        return -1;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
    // The first address in list order is returned, IPv6 or IPv4, whichever comes first. No address
    // at all still gives 0 with out untouched, and the unique_ptr frees the list on every return.
    for (addrinfo *i = res; i != nullptr; i = i->ai_next) {
        if (i->ai_family == AF_INET6) {
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(i->ai_addr)->sin6_addr, out,
                        static_cast<socklen_t>(size));
            return 0;
        }
        if (i->ai_family == AF_INET) {
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(i->ai_addr)->sin_addr, out,
                        static_cast<socklen_t>(size));
            return 0;
        }
    }
    return 0;
}

int net_getaddrfamily(const char *text)
{
    unsigned char buf[16];
    if (text == nullptr)
        return 0;
    if (::inet_pton(AF_INET, text, buf) == 1)
        return MAC_AF_INET;
    if (::inet_pton(AF_INET6, text, buf) == 1)
        return MAC_AF_INET6;
    return 0;
}

int net_get_addrstorage(const char *text, mac_sockaddr_storage *out)
{
    if (text == nullptr || out == nullptr)
        return -1;
    uint8_t buf[16];
    if (::inet_pton(AF_INET, text, buf) == 1) {
        uint32_t a;
        std::memcpy(&a, buf, 4);
        auto s = inet4(a);
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &s, sizeof s);
        return 0;
    }
    if (::inet_pton(AF_INET6, text, buf) == 1) {
        auto s = inet6(buf);
        std::memset(out, 0, sizeof *out);
        std::memcpy(out, &s, sizeof s);
        return 0;
    }
    return -2;
}

int net_cmp_sockaddr(const mac_sockaddr *a, const mac_sockaddr *b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    if (a->sa_family != b->sa_family)
        return -2;
    // IPv6 results follow memcmp's sign. IPv4 gives only 0 or 1, other families give 1, and scope
    // ids are not compared.
    if (a->sa_family == MAC_AF_INET6)
        return std::memcmp(widen<mac_sockaddr_in6>(a).sin6_addr, widen<mac_sockaddr_in6>(b).sin6_addr, 16);
    if (a->sa_family == MAC_AF_INET)
        return entry_addr4(a) == entry_addr4(b) ? 0 : 1;
    return 1;
}

char *sockaddr_to_string(const mac_sockaddr *sa, char *buf, int size)
{
    // With bad arguments, buf is returned unwritten; otherwise it always ends up holding a
    // terminated string, empty when conversion fails.
    if (sa == nullptr || buf == nullptr || size <= 0)
        return buf;
    buf[0] = 0;
    auto room = static_cast<socklen_t>(size);
    switch (sa->sa_family) {
    case MAC_AF_INET: {
        uint32_t a = entry_addr4(sa);
        if (::inet_ntop(AF_INET, &a, buf, room) == nullptr)
            buf[0] = 0;
        break;
    }
    case MAC_AF_INET6: {
        auto s = widen<mac_sockaddr_in6>(sa);
        if (::inet_ntop(AF_INET6, s.sin6_addr, buf, room) == nullptr) {
            buf[0] = 0;
            break;
        }
        size_t len = std::strlen(buf);
        char name[IF_NAMESIZE];
        // The interface name for a nonzero scope id is appended after '%' only when more than 16
        // bytes of room remain.
        if (s.sin6_scope_id != 0 && static_cast<size_t>(size) - len > 16 &&
            ::if_indextoname(s.sin6_scope_id, name) != nullptr)
            std::snprintf(buf + len, static_cast<size_t>(size) - len, "%%%s", name);
        break;
    }
    case MAC_AF_LINK: {
        // The hardware address in the usual colon form; "link#<index>" when there is none.
        auto dl = widen<mac_sockaddr_dl>(sa);
        size_t avail = sa->sa_len > 8u + dl.sdl_nlen ? sa->sa_len - 8u - dl.sdl_nlen : 0;
        size_t alen = std::min<size_t>(dl.sdl_alen, avail);
        if (alen == 0) {
            std::snprintf(buf, room, "link#%u", dl.sdl_index);
            break;
        }
        const auto *hw = reinterpret_cast<const uint8_t *>(sa) + 8 + dl.sdl_nlen;
        std::string text;
        char part[4];
        for (size_t i = 0; i < alen; ++i) {
            std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", hw[i]);
            text += part;
        }
        std::snprintf(buf, room, "%s", text.c_str());
        break;
    }
    default:
        std::snprintf(buf, room, "unexpected address family %d", sa->sa_family);
    }
    return buf;
}
