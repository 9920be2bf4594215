// The gateway's XML client configuration, read over the tunnel connection
// before it turns into the tunnel: the client options, the DNS suffix and the
// split-tunnel list.
#pragma once

#include <stddef.h>

#include <openssl/types.h>

#include "records.h"

#ifdef __cplusplus
extern "C" {
#endif

#define XML_DNS_SUFFIX_SIZE 1024
#define XML_SPLIT_TUNNEL_SIZE 16384

// One per tunnel process. Each option is 1 for "on" (any case), 0 for
// another value, -1 when the gateway left the attribute out; all three are 0
// when the fetch failed before the parse. The split list is items of
// address, "/" and mask joined by ","; empty when the gateway sent none.
typedef struct xml_settings {
    int save_password;
    int keep_alive;
    int auto_connect;
    char dns_suffix[XML_DNS_SUFFIX_SIZE];
    char split_tunnel[XML_SPLIT_TUNNEL_SIZE];
} xml_settings;

#define XML_RESPONSE_SIZE 65536

// Asks for /remote/zantisslvpn_xml with the record's cookie and parses the
// answer into the process's settings. 0 when parsed; -1 no memory, -4 the
// request could not be written, -5 the answer was not read or is 11 bytes or
// shorter.
int fetch_xml_config(tunnel_ctx *ctx, SSL *ssl);
// The settings of the last fetch.
void get_xml_settings(xml_settings *out);

// Scrapes the settings out of a response (head and body) up to its first
// NUL. Never reads outside the text.
void parse_xml_settings(const char *response, xml_settings *out);

// The text after the first occurrence of start up to the next end, cut to
// size - 1 characters and NUL-terminated; the copied length. 0 (and an
// empty output) when a marker is missing; -1 for a null output or a size
// of 0 or less. Markers are compared exactly.
int get_between(const char *text, const char *start, const char *end, char *out, int size);

// Exactly count bytes, retrying reads that a signal interrupted. 0; -1 when
// a read fails; -2 for null arguments or a count of 0 or less.
int ssl_read_all(SSL *ssl, void *buf, int count);

#ifdef __cplusplus
}
#endif
