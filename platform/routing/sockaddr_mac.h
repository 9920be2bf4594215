// Socket addresses in the layout of the macOS network interfaces: a leading
// length byte and a one-byte family. The macOS modules pass these around
// (routing messages, interface lists), so they are plain records with their
// sizes fixed, independent of the Linux layouts.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAC_AF_UNSPEC 0
#define MAC_AF_INET 2
#define MAC_AF_LINK 18
#define MAC_AF_INET6 30

typedef struct mac_sockaddr {
    uint8_t sa_len;
    uint8_t sa_family;
    char sa_data[14];
} mac_sockaddr;

typedef struct mac_sockaddr_in {
    uint8_t sin_len;
    uint8_t sin_family;
    uint16_t sin_port;   // network order
    uint32_t sin_addr;   // network order
    char sin_zero[8];
} mac_sockaddr_in;

typedef struct mac_sockaddr_in6 {
    uint8_t sin6_len;
    uint8_t sin6_family;
    uint16_t sin6_port;
    uint32_t sin6_flowinfo;
    uint8_t sin6_addr[16];
    uint32_t sin6_scope_id;
} mac_sockaddr_in6;

// Link-level address: sdl_data holds the interface name (sdl_nlen bytes, no
// NUL) followed by the hardware address (sdl_alen bytes). The record is 20
// bytes; a longer name and address make a longer sdl_len.
typedef struct mac_sockaddr_dl {
    uint8_t sdl_len;
    uint8_t sdl_family;
    uint16_t sdl_index;
    uint8_t sdl_type;
    uint8_t sdl_nlen;
    uint8_t sdl_alen;
    uint8_t sdl_slen;
    char sdl_data[12];
} mac_sockaddr_dl;

// Room for any of the above, aligned for each of them.
typedef struct mac_sockaddr_storage {
    uint8_t ss_len;
    uint8_t ss_family;
    char ss_pad1[6];
    int64_t ss_align;
    char ss_pad2[112];
} mac_sockaddr_storage;

#ifdef __cplusplus
}

static_assert(sizeof(mac_sockaddr) == 16);
static_assert(sizeof(mac_sockaddr_in) == 16);
static_assert(sizeof(mac_sockaddr_in6) == 28);
static_assert(sizeof(mac_sockaddr_dl) == 20);
static_assert(sizeof(mac_sockaddr_storage) == 128);
#endif
