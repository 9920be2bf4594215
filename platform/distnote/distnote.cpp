#include "platform/distnote/distnote.h"

#include "platform/fs/macos_root.h"

#include "engine/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace distnote {

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif
#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

namespace {

constexpr long pidfs_magic = 0x50494446;
// Observers with a full queue that a post waits for, together.
constexpr size_t max_waiting = 32;
// Names in the folder a post looks at.
constexpr size_t max_names = 4096;
// Fresh names an observer draws before it gives up.
constexpr int bind_attempts = 8;

bool fill_addr(const std::string &path, sockaddr_un &addr)
{
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// The path that reaches exactly what a descriptor names, whatever is at
// its name by now.
std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

bool is_sock_name(std::string_view name)
{
    constexpr std::string_view ext = ".sock";
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

// While it lives, a root process reaches files with the rights of `owner`
// only (its file-system identity; the kernel drops root's file
// capabilities with it). Nothing changes for any other process, whose own
// rights already are the limit.
class owner_rights {
public:
    explicit owner_rights(uid_t owner)
    {
        if (::geteuid() != 0 || owner == 0)
            return;
        before_ = static_cast<uid_t>(::setfsuid(owner));
        changed_ = true;
        // setfsuid says nothing of failure: an impossible id reads back the
        // one in force.
        ok_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == owner;
    }
    ~owner_rights()
    {
        if (changed_)
            ::setfsuid(before_);
    }
    owner_rights(const owner_rights &) = delete;
    owner_rights &operator=(const owner_rights &) = delete;
    bool ok() const { return ok_; }

private:
    uid_t before_ = 0;
    bool changed_ = false;
    bool ok_ = true;
};

// A datagram socket connected to the socket `at` names, with the rights of
// its owner; invalid with errno set when it cannot be.
hvc::unique_fd connect_to(int at, uid_t owner)
{
    sockaddr_un addr;
    if (!fill_addr(fd_path(at), addr)) {
        errno = ENAMETOOLONG;
        return {};
    }
    hvc::unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock)
        return {};
    const owner_rights as_owner(owner);
    if (!as_owner.ok()) {
        errno = EPERM;
        return {};
    }
    int rc;
    do {
        rc = ::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return {};
    return sock;
}

bool send_now(int sock, std::string_view datagram)
{
    ssize_t n;
    do {
        n = ::send(sock, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(datagram.size());
}

// A socket nobody listens on any more goes, when its name still names it,
// with its owner's rights.
void remove_stale(int dir, const char *name, const struct stat &checked)
{
    struct stat now;
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != checked.st_dev ||
        now.st_ino != checked.st_ino)
        return;
    const owner_rights as_owner(checked.st_uid);
    if (as_owner.ok())
        ::unlinkat(dir, name, 0);
}

std::string random_name()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned char b : bytes) {
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name + ".sock";
}

} // namespace

std::string folder()
{
    return macos_path("/var/run/distnote");
}

std::optional<std::pair<std::string, std::string>> parse_datagram(std::string_view datagram)
{
    if (datagram.size() > max_datagram)
        return std::nullopt;
    const size_t nul = datagram.find('\0');
    if (nul == std::string_view::npos || nul == 0)
        return std::nullopt;
    return std::make_pair(std::string(datagram.substr(0, nul)), std::string(datagram.substr(nul + 1)));
}

int post(std::string_view name, std::string_view object)
{
    if (name.empty() || name.find('\0') != std::string_view::npos || name.size() + 1 + object.size() > max_datagram)
        return 0;
    std::string datagram(name);
    datagram.push_back('\0');
    datagram.append(object);

    hvc::unique_fd dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return 0;
    hvc::unique_fd listed(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR *)> list(listed ? ::fdopendir(listed.get()) : nullptr, &::closedir);
    if (!list)
        return 0;
    listed.release(); // the list owns it now
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<hvc::unique_fd> waiting;
    int reached = 0;
    // Each name costs a few calls that never wait; a folder that anyone
    // can fill is looked at only so far.
    size_t looked = 0;
    while (const dirent *entry = ::readdir(list.get())) {
        if (++looked > max_names)
            break;
        if (!is_sock_name(entry->d_name))
            continue;
        // The name is looked up once, never through a link; everything
        // after acts on what that found.
        hvc::unique_fd at(::openat(dir.get(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        // A socket bound here has this one name; a second name is a socket
        // bound somewhere else, perhaps where its owner keeps others out.
        if (st.st_nlink != 1 || !seen.emplace(st.st_dev, st.st_ino).second)
            continue;
        hvc::unique_fd sock = connect_to(at.get(), st.st_uid);
        if (!sock) {
            if (errno == ECONNREFUSED)
                remove_stale(dir.get(), entry->d_name, st);
            continue;
        }
        if (send_now(sock.get(), datagram))
            ++reached;
        else if (errno == EAGAIN && waiting.size() < max_waiting)
            waiting.push_back(std::move(sock));
    }
    // Observers whose queue was full share one short wait: one that cannot
    // take the post by then misses it.
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(post_bound_ms);
    while (!waiting.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0)
            break;
        std::vector<pollfd> fds;
        for (const auto &w : waiting)
            fds.push_back({w.get(), POLLOUT, 0});
        const int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (size_t i = fds.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            if ((fds[i].revents & POLLOUT) != 0 && send_now(waiting[i].get(), datagram))
                ++reached;
            else if ((fds[i].revents & POLLOUT) != 0 && errno == EAGAIN)
                continue;
            waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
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
    const std::string dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Observers of every user share the folder, as on the platform.
    ::chmod(dir.c_str(), 01777);
    hvc::unique_fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    hvc::unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!dir_fd || !sock)
        return;
    // Anyone can see the names in the folder and take any name that is
    // free: one drawn at random is taken only by chance, and then another
    // is drawn. A taken name is never removed here, whatever is at it.
    std::string name;
    for (int attempt = 0; attempt < bind_attempts; ++attempt) {
        name = random_name();
        sockaddr_un addr;
        if (name.empty() || !fill_addr(dir + "/" + name, addr))
            return;
        if (::bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
            path_ = dir + "/" + name;
            break;
        }
        if (errno != EADDRINUSE)
            return;
    }
    if (path_.empty())
        return;
    // The kernel attaches every sender's credentials to what it sends here,
    // and a pidfd of the sender itself where it can (without one, no
    // delivery names its sender's identity).
    const int on = 1;
    if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        ::unlink(path_.c_str());
        path_.clear();
        return;
    }
    ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    // Every user may post here: the socket just bound, found without
    // following a link, is opened to everyone.
    hvc::unique_fd at(::openat(dir_fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (at && ::fstat(at.get(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
        ::chmod(fd_path(at.get()).c_str(), 0666);
    fd_ = sock.release();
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
    char buf[max_datagram];
    for (int taken = 0; taken < max_dispatch;) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        ++taken;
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
        // A datagram cut short is not the one that was sent: none of it is
        // taken.
        if ((msg.msg_flags & MSG_TRUNC) != 0)
            continue;
        const auto note = parse_datagram(std::string_view(buf, static_cast<size_t>(n)));
        if (!note)
            continue;
        const auto &[name, object] = *note;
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
