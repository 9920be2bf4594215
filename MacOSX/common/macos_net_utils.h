// Network operations of the VPN components: name-resolver, SMB and DHCP
// settings of a network service, routes, interface addresses, LAN and
// local-address tests, name resolution, and the splitting of LAN routes so
// that they leave out the VPN gateway and a given gateway.
//
// IPv4 addresses are 32-bit values in network byte order; socket addresses
// have the macOS layout (platform/routing/sockaddr_mac.h). The route
// splitting state and the address caches are per process and unlocked: one
// thread at a time.
#pragma once

#include "platform/routing/sockaddr_mac.h"

#include <stdint.h>

#ifdef __cplusplus
#include <optional>
#include <string>
#include <vector>

// A list of texts (an entry may be absent) as the settings store keeps it.
struct net_text_array {
    std::vector<std::optional<std::string>> items;
};
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct net_text_array net_text_array_t;

#define NET_RESOLVER_DNS 1
#define NET_RESOLVER_WINS 2
#define NET_ROUTE_ADD 1
#define NET_ROUTE_DELETE 2
#define NET_ROUTE_ENTRIES 64

// Settings of the network service `service` (NULL: the primary service of
// the family, 30 for IPv6, else IPv4), from the State domain, or the Setup
// domain when `setup` is set. Results: 0; -1 null out or store not open;
// -2 global key; -3 no primary service; -4 service key; -5 entity missing
// or no dictionary; -6 storing refused / DHCP option missing or malformed.
int net_get_dns(int family, const char *service, int setup, net_text_array_t *out);
int net_get_wins(int family, const char *service, int setup, net_text_array_t *out);
int net_publish_dns(int family, const char *service, int setup, const net_text_array_t *addresses);
int net_publish_wins(int family, const char *service, int setup, const net_text_array_t *addresses);
int _net_get_name_resolver(int family, const char *service, int setup, net_text_array_t *out, int which);
int _net_publish_name_resolver(int family, const char *service, int setup, const net_text_array_t *addresses,
                               int which);
// Three entries: NetBIOS name, workgroup, node type (each may be absent).
int get_SMB_info(int family, const char *service, int setup, net_text_array_t *out);
int set_SMB_info(int family, const char *service, int setup, const net_text_array_t *info);
int get_DHCP_server(int family, const char *service, mac_sockaddr_storage *out);

// Route calls: 0; -2 routing socket not open; -3 the write failed.
int net_set_route(int type, uint32_t dst, uint32_t gateway, int prefix);
int net_set_route46(int type, const mac_sockaddr *dst, const mac_sockaddr *gateway, int prefix);
int net_set_route6_through_interface(int type, const uint8_t dst[16], const char *ifname, int prefix);
int net_set_route_through_interface(int type, uint32_t dst, const char *ifname, int prefix);
int safe_set_route(int type, uint32_t dst, uint32_t gateway, int prefix);
int add_lan_to_vpn_route(uint32_t gateway, const mac_sockaddr *vpn_gateway, const mac_sockaddr *avoid_gateway);
// ifname receives the interface name's characters without a NUL (at most
// 15); it may be NULL.
int net_get_route(const mac_sockaddr *dst, mac_sockaddr_storage *ifaddr, char *ifname, mac_sockaddr_storage *gateway);
int net_is_route_already_exist(const mac_sockaddr_in *dst, int prefix);
int net_is_route6_already_exist(mac_sockaddr_in6 *dst, int prefix);
uint32_t get_default_gw(void);
void new_get_rtaddrs(int addrs, const mac_sockaddr *sa, const mac_sockaddr **out);

int net_masklen2ip6(int prefix, uint8_t out[16]);
int net_ip6_masklen(const uint8_t mask[16]);

int net_get_ip_of_interface(const char *name, mac_sockaddr *out);
int net_get_mac_of_interface(const char *name, char *buf, int size);
int get_broadcast_address(uint32_t *out, int count);
int net_is_local_ip(uint32_t addr);
int net_is_local_ip6(const uint8_t addr[16], int refresh);
int is_ip_in_lan(uint32_t addr);
int is_ip6_in_lan(const uint8_t addr[16]);
int is_vpn_config_address_conflict(int family, const char *text);
int net_set_ip6_of_interface(const char *ifname, const char *addr, int prefix);

int net_resolve_hostname_ipv4(const char *host, char *out, int size);
int net_getaddrfamily(const char *text);
int net_get_addrstorage(const char *text, mac_sockaddr_storage *out);
int net_cmp_sockaddr(const mac_sockaddr *a, const mac_sockaddr *b);
char *sockaddr_to_string(const mac_sockaddr *sa, char *buf, int size);

#ifdef __cplusplus
}
#endif
