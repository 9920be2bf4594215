#include "platform/distnote/distnote.h"

#include "platform/fs/macos_root.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace distnote {

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace {

constexpr size_t max_datagram = 4096;
constexpr long pidfs_magic = 0x50494446;

bool fill_addr(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

} // namespace

std::string folder()
{
    return macos_path("/var/run/distnote");
}

int post(std::string_view name, std::string_view object)
{
    if (name.empty() || name.size() + 1 + object.size() > max_datagram)
        return 0;
    std::string datagram(name);
    datagram.push_back('\0');
    datagram.append(object);

    int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return 0;
    // An observer's queue holds only a few datagrams: wait a little for it
    // to drain rather than lose a notification, but never hang on one that
    // does not read.
    const timeval wait{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    int reached = 0;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder(), ec)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".sock")
            continue;
        sockaddr_un addr;
        if (!fill_addr(path, addr))
            continue;
        ssize_t n;
        do {
            n = ::sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr *>(&addr),
                         sizeof addr);
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(datagram.size()))
            ++reached;
        else if (n < 0 && errno == ECONNREFUSED)
            ::unlink(path.c_str());
    }
    ::close(sock);
    return reached;
}

std::uint64_t process_identity(int pidfd)
{
    // Only on pidfs is a pidfd's inode the process's own: elsewhere every
    // pidfd shares one inode and would name every process alike.
    struct statfs fs;
    struct stat st;
    if (pidfd < 0 || ::fstatfs(pidfd, &fs) != 0 || fs.f_type != pidfs_magic || ::fstat(pidfd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_ino);
}

observer::observer()
{
    static std::atomic<int> counter{0};
    const std::string dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Observers of every user share the folder, as on the platform.
    ::chmod(dir.c_str(), 01777);
    path_ = dir + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sock";
    sockaddr_un addr;
    if (!fill_addr(path_, addr))
        return;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0)
        return;
    ::unlink(path_.c_str());
    if (::bind(fd_, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    ::chmod(path_.c_str(), 0666);
    // The kernel attaches every sender's credentials to what it sends here,
    // and a pidfd of the sender itself where it can (without one, no
    // delivery names its sender's identity).
    const int on = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
        fd_ = -1;
        return;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
}

observer::~observer()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
}

void observer::add(std::string name, callback cb)
{
    add(std::move(name), identified_callback([cb = std::move(cb)](const std::string &n, const std::string &o,
                                                                  pid_t sender, uid_t uid, std::uint64_t) {
        cb(n, o, sender, uid);
    }));
}

void observer::add(std::string name, identified_callback cb)
{
    observers_.emplace_back(std::move(name), std::move(cb));
}

void observer::remove_all()
{
    observers_.clear();
}

int observer::dispatch()
{
    if (fd_ < 0)
        return 0;
    int delivered = 0;
    char buf[max_datagram + 1];
    for (;;) {
        iovec iov{buf, max_datagram};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        pid_t sender = 0;
        uid_t sender_uid = static_cast<uid_t>(-1);
        std::uint64_t sender_identity = 0;
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET)
                continue;
            if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred;
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                sender = cred.pid;
                sender_uid = cred.uid;
            } else if (c->cmsg_type == SCM_PIDFD && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                // Ours to close; negative when the kernel could not make one.
                int pidfd;
                std::memcpy(&pidfd, CMSG_DATA(c), sizeof pidfd);
                if (pidfd >= 0) {
                    sender_identity = process_identity(pidfd);
                    ::close(pidfd);
                }
            } else if (c->cmsg_type == SCM_RIGHTS) {
                // Descriptors a sender passed are never wanted here.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    ::close(fd);
                }
            }
        }
        // With the credentials cut short, nothing names the sender.
        if ((msg.msg_flags & MSG_CTRUNC) != 0) {
            sender = 0;
            sender_uid = static_cast<uid_t>(-1);
            sender_identity = 0;
        }
        if (n == 0)
            continue;
        buf[n] = '\0';
        const std::string name(buf);
        const size_t name_len = name.size();
        const std::string object = static_cast<size_t>(n) > name_len
                                       ? std::string(buf + name_len + 1, static_cast<size_t>(n) - name_len - 1)
                                       : std::string();
        // A callback may add or drop observers, so walk a copy.
        auto current = observers_;
        bool hit = false;
        for (const auto &[want, cb] : current) {
            if (want.empty() || want == name) {
                cb(name, object, sender, sender_uid, sender_identity);
                hit = true;
            }
        }
        if (hit)
            ++delivered;
    }
    return delivered;
}

} // namespace distnote
