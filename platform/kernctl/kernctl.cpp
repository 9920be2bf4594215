/*
 * Makes kernel controls into Unix stream sockets in one folder. A client takes a socket,
 * kernctl_getinfo checks that the named path is a socket, and kernctl_connect connects to it. Each
 * setopt or getopt is one request header, plus the value for a set, answered by one reply header
 * plus its value. The server makes the socket with kernctl_listen and uses kernctl_read_request
 * and kernctl_send_reply on the same framing. io_all moves whole buffers so the two sides never
 * lose their place in the stream.
 */
#include "platform/kernctl/kernctl.h"

#include "platform/fs/macos_root.h"
#include "engine/fd_passing.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr const char* kDir = "/var/run/kernctl";

// Moves exactly len bytes or fails. EINTR is retried, a partial transfer carries on from where it
// stopped, and an end of stream before len bytes becomes ECONNRESET, so callers always have errno
// set. MSG_NOSIGNAL makes a vanished peer an error instead of a signal.
bool io_all(int fd, void* buf, size_t len, bool writing)
{
    auto* p = static_cast<char*>(buf);
    while (len) {
        ssize_t n = writing ? send(fd, p, len, MSG_NOSIGNAL) : recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ECONNRESET;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool fill_addr(const char* name, sockaddr_un* addr)
{
    std::string path = kernctl_path(name);
    // The path must fit in sun_path together with its NUL, hence >=.
    if (path.size() >= sizeof addr->sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// One request and its reply; the reply's value goes to out (room *out_len).
int transact(int fd, uint32_t op, int opt, const void* val, uint32_t len, void* out, socklen_t* out_len)
{
    kernctl_request_t req{op, static_cast<uint32_t>(opt), len};
    // The value travels only for a set. For a get, len tells the server how much room the caller
    // has.
    if (!io_all(fd, &req, sizeof req, true) || (op == KERNCTL_OP_SET && len && !io_all(fd, const_cast<void*>(val), len, true)))
        return -1;
    kernctl_reply_t rep{};
    if (!io_all(fd, &rep, sizeof rep, false))
        return -1;
    // The length is checked before any read into the fixed stack buffer. The value is read even
    // when rc is nonzero, so the next request starts on a header.
    if (rep.len > KERNCTL_MAX_VALUE) {
        errno = EPROTO;
        return -1;
    }
    char value[KERNCTL_MAX_VALUE];
    if (rep.len && !io_all(fd, value, rep.len, false))
        return -1;
    if (rep.rc != 0) {
        errno = rep.error;
        return -1;
    }
    if (out && out_len) {
        // The value is cut to the caller's room. A 100-byte reply with room 64 copies 64 bytes and
        // sets *out_len to 64; a 10-byte reply copies 10.
        socklen_t n = rep.len < *out_len ? rep.len : *out_len;
        std::memcpy(out, value, n);
        *out_len = n;
    }
    return 0;
}

}  // namespace

std::string kernctl_path(const char* name)
{
    // A null name gives the folder path with a trailing '/'.
    return macos_path(kDir) + "/" + (name ? name : "");
}

extern "C" {

int kernctl_socket(void)
{
    return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int kernctl_getinfo(int fd, kernctl_info_t* info)
{
    if (fd < 0 || !info) {
        errno = EINVAL;
        return -1;
    }
    struct stat st {};
    // Both a failed stat and a path that is not a socket are reported as ENOENT.
    if (stat(kernctl_path(info->ctl_name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        errno = ENOENT;
        return -1;
    }
    // ctl_id is the socket file's inode number, cut to 32 bits.
    info->ctl_id = static_cast<uint32_t>(st.st_ino);
    return 0;
}

int kernctl_connect(int fd, const kernctl_info_t* info, uint32_t)
{
    sockaddr_un addr;
    if (!info || !fill_addr(info->ctl_name, &addr))
        return -1;
    // The unit argument is ignored; the connection is made by name alone.
    return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

int kernctl_setopt(int fd, int opt, const void* val, socklen_t len)
{
    // Oversized values are refused here, so the server's size check never sees them from this
    // client.
    if (len > KERNCTL_MAX_VALUE || (len && !val)) {
        errno = EINVAL;
        return -1;
    }
    return transact(fd, KERNCTL_OP_SET, opt, val, len, nullptr, nullptr);
}

int kernctl_getopt(int fd, int opt, void* val, socklen_t* len)
{
    if (!val || !len) {
        errno = EINVAL;
        return -1;
    }
    // *len is the room on input and the received length on output.
    return transact(fd, KERNCTL_OP_GET, opt, nullptr, *len, val, len);
}

int kernctl_listen(const char* name)
{
    sockaddr_un addr;
    if (!name || !fill_addr(name, &addr))
        return -1;
    // The mkdir results are ignored: an existing folder is fine, and any other failure shows up at
    // bind. The unlink removes an earlier server's socket, which would otherwise make bind fail.
    mkdir(macos_path("/var/run").c_str(), 0755);
    mkdir(macos_path(kDir).c_str(), 0755);
    unlink(addr.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Before anyone can connect, who would keep the right to pass
    // descriptors the reader then closes.
    if (!hvc::refuse_descriptors(fd) || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        // errno is saved because close may change it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

int kernctl_read_request(int fd, kernctl_request_t* req, void* value)
{
    if (!req || !io_all(fd, req, sizeof *req, false))
        return -1;
    // A get carries no value bytes, so only a set reads more after the header.
    if (req->op != KERNCTL_OP_SET && req->op != KERNCTL_OP_GET)
        return -1;
    if (req->op == KERNCTL_OP_SET) {
        if (req->len > KERNCTL_MAX_VALUE)
            return -1;
        if (req->len && !io_all(fd, value, req->len, false))
            return -1;
    }
    return 0;
}

int kernctl_send_reply(int fd, int32_t rc, int32_t error, const void* value, uint32_t len)
{
    kernctl_reply_t rep{rc, error, len};
    if (!io_all(fd, &rep, sizeof rep, true))
        return -1;
    if (len && !io_all(fd, const_cast<void*>(value), len, true))
        return -1;
    return 0;
}

}  // extern "C"
