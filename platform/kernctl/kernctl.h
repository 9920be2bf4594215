// Kernel controls (a kernel extension's control socket) on Linux: a
// control named N is a Unix stream socket served at
// /var/run/kernctl/N under the macOS root, and socket options travel to
// its server as small records. The calls keep the three steps of the
// macOS sequence (socket, control-info lookup, connect) so that callers
// can tell which one failed.
#pragma once

#include <stdint.h>
#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KERNCTL_NAME_MAX 96

typedef struct kernctl_info {
    uint32_t ctl_id;
    char ctl_name[KERNCTL_NAME_MAX];
} kernctl_info_t;

// A socket for a kernel control; -1 with errno.
int kernctl_socket(void);
// Looks the control up by info->ctl_name; -1 with ENOENT when no such
// control is registered.
int kernctl_getinfo(int fd, kernctl_info_t* info);
int kernctl_connect(int fd, const kernctl_info_t* info, uint32_t unit);
int kernctl_setopt(int fd, int opt, const void* val, socklen_t len);
int kernctl_getopt(int fd, int opt, void* val, socklen_t* len);

// Server side, for whatever stands in for the kernel extension.
#define KERNCTL_OP_SET 1
#define KERNCTL_OP_GET 2
#define KERNCTL_MAX_VALUE 4096

typedef struct kernctl_request {
    uint32_t op;
    uint32_t opt;
    uint32_t len;  // set: value bytes that follow; get: room the caller has
} kernctl_request_t;

typedef struct kernctl_reply {
    int32_t rc;     // 0 or -1
    int32_t error;  // errno when rc is -1
    uint32_t len;   // value bytes that follow (get)
} kernctl_reply_t;

// Listening socket of the named control (the path is replaced); -1 with errno.
int kernctl_listen(const char* name);
// Reads one request and its value (up to KERNCTL_MAX_VALUE bytes into
// value); 0, or -1 when the peer left or sent something malformed.
int kernctl_read_request(int fd, kernctl_request_t* req, void* value);
int kernctl_send_reply(int fd, int32_t rc, int32_t error, const void* value, uint32_t len);

#ifdef __cplusplus
}

#include <string>
// Where the named control's socket lives.
std::string kernctl_path(const char* name);
#endif
