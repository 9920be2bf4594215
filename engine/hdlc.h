// Asynchronous HDLC-like framing of PPP (as pppd speaks it on a serial line)
// and the sniffers that spot the IPCP Configure-Ack carrying our address.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HDLC_FLAG 0x7e
#define HDLC_ESCAPE 0x7d
#define HDLC_ESCAPE_BIT 0x20

// Check-sequence start value, and the value left over a whole good frame.
#define PPP_INITFCS 0xffff
#define PPP_GOODFCS 0xf0b8

// Room an encoder output needs for a packet of len bytes.
#define HDLC_ENCODED_MAX(len) (2 * (size_t)(len) + 9)

// Frames the packet (which starts with its PPP protocol field) with address,
// control, check sequence and flags, escaping every control character.
// out needs HDLC_ENCODED_MAX(len) bytes. Returns the frame length.
int hdlc_encode(const unsigned char *packet, unsigned char *out, size_t len);

// Unframes one frame: leading flags skipped, escapes undone, address and
// control (FF 03) dropped when present, check sequence verified and removed.
// Never reads beyond len bytes of frame; a frame missing its closing flag
// ends at len. out needs len bytes. Returns the packet length, or -1 when
// the check sequence is wrong (the frame is then dumped to the debug log).
int hdlc_decode(const unsigned char *frame, unsigned char *out, size_t len);

// Local address from an IPCP Configure-Ack (packet starts with the protocol
// field): a malloc'd "%d.%d.%d.%d" text the caller frees, or NULL.
char *ppp_local_address(const unsigned char *packet, size_t len);

// Same for a version-1 tunnel payload, which is a bare PPP packet.
char *ppp_local_address_v1(const unsigned char *payload, size_t len);

// Same for a version-0 tunnel payload, which carries framed bytes; a frame
// may be split between payloads, so partial frames are kept between calls
// (process-wide state, used by one thread only).
char *ppp_local_address_v0(const unsigned char *payload, size_t len);

// Forgets any partial frame kept by ppp_local_address_v0.
void ppp_local_address_v0_reset(void);

// 1 when the packet (starting with its protocol field) belongs to a PPP
// control protocol (LCP, an NCP, authentication...), 0 for data such as IP.
int ppp_is_control_protocol(const unsigned char *packet, size_t len);

// For a frame pppd keeps receiving without reacting: decodes it and, when
// it is a control packet, re-encodes it into out with its code byte set to 1
// (Configure-Request). out needs HDLC_ENCODED_MAX(len) bytes. Returns the
// new frame length, or -1 when the frame does not decode or is not control
// traffic (IP data is never rewritten) and must be passed on unchanged.
int hdlc_rewrite_as_config_request(const unsigned char *frame, size_t len, unsigned char *out);

#ifdef __cplusplus
}
#endif
