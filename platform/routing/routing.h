// The routing socket, routing-table dump, neighbour tables and interface
// list of the macOS network code, on Linux netlink and getifaddrs.
//
// Messages are the macOS routing messages: a fixed header followed by the
// socket addresses its address bits name, each padded to a multiple of 4
// bytes. Writing an add, delete or get message to a route_socket changes or
// asks the kernel's main routing table; a get queues its answer for read().
// The table dump gives every route of the main table as extended-header
// messages, so callers walk it exactly as they would on a Mac.
#pragma once

#include "engine/unique_fd.h"
#include "platform/routing/sockaddr_mac.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

inline constexpr int MAC_RTM_VERSION = 5;
inline constexpr int MAC_RTM_ADD = 1;
inline constexpr int MAC_RTM_DELETE = 2;
inline constexpr int MAC_RTM_GET = 4;
inline constexpr int MAC_RTM_GET2 = 0x14;

inline constexpr int MAC_RTF_UP = 0x1;
inline constexpr int MAC_RTF_GATEWAY = 0x2;
inline constexpr int MAC_RTF_HOST = 0x4;
inline constexpr int MAC_RTF_CLONING = 0x100;
inline constexpr int MAC_RTF_STATIC = 0x800;
inline constexpr int MAC_RTF_PRCLONING = 0x10000;
inline constexpr int MAC_RTF_WASCLONED = 0x20000;

inline constexpr int MAC_RTA_DST = 0x1;
inline constexpr int MAC_RTA_GATEWAY = 0x2;
inline constexpr int MAC_RTA_NETMASK = 0x4;
inline constexpr int MAC_RTA_GENMASK = 0x8;
inline constexpr int MAC_RTA_IFP = 0x10;
inline constexpr int MAC_RTA_IFA = 0x20;
inline constexpr int MAC_RTA_AUTHOR = 0x40;
inline constexpr int MAC_RTA_BRD = 0x80;
inline constexpr int MAC_RTAX_MAX = 8;

struct mac_rt_metrics {
    uint32_t locks, mtu, hopcount;
    int32_t expire;  // absolute time in seconds; 0 for none
    uint32_t recvpipe, sendpipe, ssthresh, rtt, rttvar, pksent, state;
    uint32_t filler[3];
};

// Header of add, delete and get messages.
struct mac_rt_msghdr {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    uint16_t index;
    uint16_t pad;
    int32_t flags;
    int32_t addrs;
    int32_t pid;
    int32_t seq;
    int32_t error;
    int32_t use;
    uint32_t inits;
    mac_rt_metrics rmx;
};

// Extended header of the table dump.
struct mac_rt_msghdr2 {
    uint16_t msglen;
    uint8_t version;
    uint8_t type;
    uint16_t index;
    uint16_t pad;
    int32_t flags;
    int32_t addrs;
    int32_t refcnt;
    int32_t parentflags;
    int32_t reserved;
    int32_t use;
    uint32_t inits;
    mac_rt_metrics rmx;
};

static_assert(sizeof(mac_rt_metrics) == 56);
static_assert(sizeof(mac_rt_msghdr) == 92);
static_assert(sizeof(mac_rt_msghdr2) == 92);

namespace hvc::routing {

// Room a socket address takes in a routing message.
inline size_t sa_room(uint8_t len) { return len == 0 ? 4 : (len + 3u) & ~3u; }

class route_socket {
public:
    // nullopt (errno set) when the kernel interface cannot be opened.
    static std::optional<route_socket> open();

    // Carries out one routing message. The byte count, or -1 with errno:
    // EINVAL for a malformed message, EEXIST, ESRCH, ENETUNREACH... as the
    // kernel answers.
    ssize_t write(const void *msg, size_t len);
    // The next queued answer, cut to len; -1 with EAGAIN when none waits.
    ssize_t read(void *buf, size_t len);

private:
    explicit route_socket(unique_fd fd) : nl_(std::move(fd)) {}
    unique_fd nl_;
    std::deque<std::vector<unsigned char>> answers_;
};

// Every route of the main table, IPv4 and IPv6, as extended-header
// messages one after the other; nullopt when the table cannot be read.
std::optional<std::vector<unsigned char>> table_dump();

// Addresses of the kernel's neighbour (link-layer) table entries.
std::optional<std::vector<uint32_t>> ipv4_neighbours();  // network order
std::optional<std::vector<std::array<uint8_t, 16>>> ipv6_neighbours();

struct if_entry {
    std::string name;
    unsigned flags = 0;
    bool has_addr = false, has_netmask = false, has_broadaddr = false;
    mac_sockaddr_storage addr{}, netmask{}, broadaddr{};
};
// The interface address list: a link-level entry per interface, then its
// IPv4 and IPv6 addresses; nullopt when it cannot be read.
std::optional<std::vector<if_entry>> interfaces();

// Adds an IPv6 address with its prefix to the interface, lifetimes infinite.
// 0, or -1 with errno.
int add_ipv6_address(const char *ifname, const uint8_t addr[16], int prefix);

} // namespace hvc::routing
