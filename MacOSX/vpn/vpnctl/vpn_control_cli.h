// Client side of the VPN control daemon's local stream socket.
//
// Every message, in both directions, starts with the 20-byte header below.
// SSL-VPN requests travel as tagged messages (whose serialised header is this
// header); IPsec requests are fixed-size records built in zero-filled
// buffers. The one-shot requests open and close a connection each.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "common/gmsg.h"
#include "platform/routing/sockaddr_mac.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VPNCTL_SOCKET_PATH "/var/run/hvcvpnctrl.sock"

// Control types of the header.
enum {
    VPNCTL_CTRL_IPSEC = 0,
    VPNCTL_CTRL_GMSG = 1,
};

// Largest message the reader accepts; anything longer is a broken peer.
#define VPNCTL_MAX_MSG (4 * 1024 * 1024)

typedef struct vpnctl_msg_hdr {
    int32_t len;          // whole message, header included
    uint32_t ctrl_type;
    uint32_t msg_type;
    uint32_t reserved;
    uint32_t magic;       // GMSG_MAGIC for tagged messages, 0 for IPsec records
} vpnctl_msg_hdr_t;

// IPsec record types.
enum {
    VPNCTL_IPSEC_CONNECT = 1,
    VPNCTL_IPSEC_DISCONNECT = 5,
    VPNCTL_IPSEC_EVENT = 6,
    VPNCTL_IPSEC_GET_OTP = 9,
    VPNCTL_IPSEC_OTP_ANSWER = 10,
    VPNCTL_IPSEC_RACOON_ERROR = 12,
    VPNCTL_IPSEC_GET_SIGN = 14,
    VPNCTL_IPSEC_VERIFY_CERT = 15,
    VPNCTL_IPSEC_CERT_VERIFY_RESULT = 16,
    VPNCTL_IPSEC_SIGN_RESULT = 17,
    VPNCTL_IPSEC_EPCTL_INFO = 18,
    VPNCTL_IPSEC_GET_PSK = 19,
};

typedef struct vpnctl_ipsec_disconnect {
    vpnctl_msg_hdr_t hdr;
    char server[64];
} vpnctl_ipsec_disconnect_t;

typedef struct vpnctl_ipsec_event {
    vpnctl_msg_hdr_t hdr;
    int32_t event;
    // event data follows, up to the end of the message
} vpnctl_ipsec_event_t;

typedef struct vpnctl_ipsec_get_otp {
    vpnctl_msg_hdr_t hdr;
    char text[1024];
    char reserved[64];
    char name[32];
    int32_t value;
} vpnctl_ipsec_get_otp_t;

typedef struct vpnctl_ipsec_otp_answer {
    vpnctl_msg_hdr_t hdr;
    char answer1[1024];
    char answer2[64];
    char reserved[36];
} vpnctl_ipsec_otp_answer_t;

typedef struct vpnctl_ipsec_racoon_error {
    vpnctl_msg_hdr_t hdr;
    char peer[64];
    int32_t error;
} vpnctl_ipsec_racoon_error_t;

typedef struct vpnctl_ipsec_sign {  // GET_SIGN and SIGN_RESULT
    vpnctl_msg_hdr_t hdr;
    char name[256];
    uint8_t data[1024];
    int32_t data_len;     // GET_SIGN: data length; SIGN_RESULT: signature length
} vpnctl_ipsec_sign_t;

typedef struct vpnctl_ipsec_cert {  // VERIFY_CERT and CERT_VERIFY_RESULT
    vpnctl_msg_hdr_t hdr;
    uint8_t cert[4096];
    int32_t value;        // VERIFY_CERT: length; CERT_VERIFY_RESULT: result
} vpnctl_ipsec_cert_t;

typedef struct vpnctl_ipsec_epctl_info {
    vpnctl_msg_hdr_t hdr;
    char peer[64];
    char text[32];
} vpnctl_ipsec_epctl_info_t;

typedef struct vpnctl_ipsec_get_psk {
    vpnctl_msg_hdr_t hdr;
    char peer[64];
    char reserved[128];
} vpnctl_ipsec_get_psk_t;

typedef struct vpnctl_ipsec_simple_notify {
    vpnctl_msg_hdr_t hdr;
    char text[64];
} vpnctl_ipsec_simple_notify_t;

// The data field of GET_SIGN and SIGN_RESULT ends where the length word
// begins: 1024 bytes, for data and signature alike.
#define VPNCTL_SIGN_DATA_MAX 1024
#define VPNCTL_CERT_MAX 4096

// Every send goes out whole: partial writes and interrupted calls are
// continued for up to 5 seconds, after which the send counts as failed.
int ipseccon_connect(void);
int vpncontrol_connect(void);
int ipseccon_send(int fd, const vpnctl_msg_hdr_t *msg);
int ipseccon_recv(int fd, vpnctl_msg_hdr_t **msg);
int vpncontrol_send(int fd, gmsg_t *msg);
gmsg_t *vpncontrol_recv(int fd);

// The one-shot requests without a reply (get_otp and the notify sends):
// 0 when the record went out whole; -1 no connection or a bad argument; -2
// the record did not go out whole.
int ipseccon_get_otp(const char *name, const char *text, int32_t value);
int ipseccon_get_sign(const char *name, const void *data, int32_t len, vpnctl_msg_hdr_t **reply);
int ipseccon_verify_cert(const void *cert, int32_t len, vpnctl_msg_hdr_t **reply);
int ipseccon_racoon_get_psk(const char *peer, vpnctl_msg_hdr_t **reply);
int ipseccon_send_simple_notify(const char *text, int32_t msg_type);
// Peer addresses are socket addresses in the macOS layout (length byte,
// family byte); a family other than IPv4 or IPv6 gives an empty peer text.
int ipseccon_send_simple_notify1(const mac_sockaddr *peer, int32_t msg_type);
int ipseccon_send_racoon_error(const mac_sockaddr *peer, int32_t error);
int ipseccon_racoon_send_epctl_info(const mac_sockaddr *peer, const char *text);

// The VPN byte counters that the daemon publishes in the shared status file
// (an empty text counts 0); -1 when the file cannot be mapped.
int vpncontrol_get_counters(uint64_t *bytes_sent, uint64_t *bytes_received);

#ifdef __cplusplus
}

static_assert(sizeof(vpnctl_msg_hdr_t) == 20);
static_assert(sizeof(vpnctl_ipsec_disconnect_t) == 84);
static_assert(sizeof(vpnctl_ipsec_get_otp_t) == 1144);
static_assert(offsetof(vpnctl_ipsec_get_otp_t, name) == 1108);
static_assert(offsetof(vpnctl_ipsec_get_otp_t, value) == 1140);
static_assert(sizeof(vpnctl_ipsec_otp_answer_t) == 1144);
static_assert(offsetof(vpnctl_ipsec_otp_answer_t, answer2) == 1044);
static_assert(sizeof(vpnctl_ipsec_racoon_error_t) == 88);
static_assert(sizeof(vpnctl_ipsec_sign_t) == 1304);
static_assert(offsetof(vpnctl_ipsec_sign_t, data) == 276);
static_assert(offsetof(vpnctl_ipsec_sign_t, data_len) == 1300);
static_assert(sizeof(vpnctl_ipsec_cert_t) == 4120);
static_assert(offsetof(vpnctl_ipsec_cert_t, value) == 4116);
static_assert(sizeof(vpnctl_ipsec_epctl_info_t) == 116);
static_assert(sizeof(vpnctl_ipsec_get_psk_t) == 212);
static_assert(sizeof(vpnctl_ipsec_simple_notify_t) == 84);
#endif
