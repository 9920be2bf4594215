#include "platform/distnote/distnote.h"

#include "platform/fs/macos_root.h"

#include "engine/fd_passing.h"
#include "engine/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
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
// Observers with a full queue that a post waits for, together, and of
// any one user.
constexpr size_t max_waiting = 32;
constexpr size_t max_waiting_per_user = 4;
// Names in the folder a post looks at for sockets nobody listens on.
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

constexpr std::string_view sock_ext = ".sock";
constexpr std::string_view own_ext = ".own.sock";

bool ends_with(std::string_view name, std::string_view ext)
{
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
}

bool is_sock_name(std::string_view name)
{
    return ends_with(name, sock_ext);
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

// A socket the kernel says was bound at <folder>/<name>, with the file
// that bind made.
struct bound_here {
    std::string name;
    dev_t dev;
    std::uint32_t ino; // all the kernel tells of the file's inode number
    uid_t owner;       // who made the socket
    bool own;          // the socket only its own user and root send to
};

// The kernel's own list of the datagram sockets of this network namespace
// bound at dir/<name>.sock, with at most max_observers_per_user of either
// kind any one user made; nullopt when the list cannot be read whole. Unlike
// the names in the folder, which anyone may add to, or move a socket
// bound elsewhere into, nobody but the socket's bind can put a path here.
std::optional<std::vector<bound_here>> bound_in(const std::string &dir)
{
    hvc::unique_fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!nl)
        return std::nullopt;
    constexpr std::uint32_t seq = 1;
    struct {
        nlmsghdr head;
        unix_diag_req req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.head.nlmsg_seq = seq;
    ask.req.sdiag_family = AF_UNIX;
    ask.req.udiag_states = ~0u;
    ask.req.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_VFS | UDIAG_SHOW_UID;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof ask))
        return std::nullopt;

    const std::string prefix = dir + "/";
    std::vector<bound_here> found;
    std::map<std::pair<uid_t, bool>, int> per_user;
    std::vector<std::uint64_t> buf(8192); // aligned for the headers
    for (;;) {
        iovec iov{buf.data(), buf.size() * sizeof buf[0]};
        sockaddr_nl from{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        ssize_t got;
        do {
            got = ::recvmsg(nl.get(), &msg, 0);
        } while (got < 0 && errno == EINTR);
        // Only the kernel answers, and only whole messages are read.
        if (got <= 0 || (msg.msg_flags & MSG_TRUNC) != 0 || msg.msg_namelen != sizeof from || from.nl_pid != 0)
            return std::nullopt;
        const char *bytes = reinterpret_cast<const char *>(buf.data());
        const size_t size = static_cast<size_t>(got);
        size_t at = 0;
        while (size - at >= sizeof(nlmsghdr)) {
            const auto *h = reinterpret_cast<const nlmsghdr *>(bytes + at);
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > size - at)
                return std::nullopt;
            at = std::min(size, at + NLMSG_ALIGN(static_cast<size_t>(h->nlmsg_len)));
            if (h->nlmsg_seq != seq)
                return std::nullopt;
            if (h->nlmsg_type == NLMSG_DONE)
                return found;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg)))
                return std::nullopt;
            const auto *m = static_cast<const unix_diag_msg *>(NLMSG_DATA(const_cast<nlmsghdr *>(h)));
            int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            std::optional<std::string_view> path;
            std::optional<unix_diag_vfs> file;
            std::optional<uid_t> owner;
            for (auto *a = reinterpret_cast<rtattr *>(const_cast<unix_diag_msg *>(m) + 1); RTA_OK(a, attr_left);
                 a = RTA_NEXT(a, attr_left)) {
                const auto *data = static_cast<const char *>(RTA_DATA(a));
                const size_t payload = RTA_PAYLOAD(a);
                if (a->rta_type == UNIX_DIAG_NAME) {
                    path = std::string_view(data, payload);
                } else if (a->rta_type == UNIX_DIAG_VFS && payload >= sizeof(unix_diag_vfs)) {
                    unix_diag_vfs v;
                    std::memcpy(&v, data, sizeof v);
                    file = v;
                } else if (a->rta_type == UNIX_DIAG_UID && payload >= sizeof(std::uint32_t)) {
                    std::uint32_t u;
                    std::memcpy(&u, data, sizeof u);
                    owner = u;
                }
            }
            if (m->udiag_type != SOCK_DGRAM || !path || !file || !owner)
                continue;
            // The path as bound, with the terminating NUL the kernel keeps.
            std::string_view p = *path;
            if (!p.empty() && p.back() == '\0')
                p.remove_suffix(1);
            if (p.size() <= prefix.size() || p.substr(0, prefix.size()) != prefix)
                continue;
            const std::string_view name = p.substr(prefix.size());
            if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
                !is_sock_name(name))
                continue;
            const bool own = ends_with(name, own_ext);
            // One user's many sockets leave every other user's reached.
            if (++per_user[{*owner, own}] > max_observers_per_user)
                continue;
            // The kernel's device number, in the form stat() gives.
            found.push_back({std::string(name), ::makedev(file->udiag_vfs_dev >> 20, file->udiag_vfs_dev & 0xfffff),
                             file->udiag_vfs_ino, *owner, own});
        }
        if (at != size)
            return std::nullopt;
    }
}

// Sockets left in the folder that nobody listens on any more go, at most
// max_names names looked at a post; `live` were just reached.
void remove_stale_sockets(int dir, const std::set<std::pair<dev_t, ino_t>> &live)
{
    hvc::unique_fd listed(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    const std::unique_ptr<DIR, int (*)(DIR *)> list(listed ? ::fdopendir(listed.get()) : nullptr, &::closedir);
    if (!list)
        return;
    listed.release(); // the list owns it now
    size_t looked = 0;
    while (const dirent *entry = ::readdir(list.get())) {
        if (++looked > max_names)
            break;
        if (!is_sock_name(entry->d_name))
            continue;
        hvc::unique_fd at(::openat(dir, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_nlink != 1 ||
            live.count({st.st_dev, st.st_ino}) != 0)
            continue;
        // Connecting sends nothing; only a socket no one holds refuses it.
        if (!connect_to(at.get(), st.st_uid) && errno == ECONNREFUSED)
            remove_stale(dir, entry->d_name, st);
    }
}

// `bytes` random bytes in hex; empty when there are none.
std::string random_name(size_t count = 16)
{
    unsigned char bytes[16];
    count = std::min(count, sizeof bytes);
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::getrandom(bytes + got, count - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string name;
    for (size_t i = 0; i < count; ++i) {
        const unsigned char b = bytes[i];
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return name;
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

    const std::string dir_path = folder();
    hvc::unique_fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return 0;
    // Whom a post reaches comes from the kernel, never from the names in
    // the folder: those anyone may add to without end.
    const auto bound = bound_in(dir_path);
    if (!bound)
        return 0;
    // Root and an observer's own user reach it through the socket nobody
    // else may send to; everyone else through the other. Every observer
    // binds both, so the kernel's word on who made a socket is all that
    // decides: nobody can bind one for another user.
    const uid_t poster = ::geteuid();
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<hvc::unique_fd> waiting;
    std::map<uid_t, size_t> waiting_per_user;
    int reached = 0;
    for (const auto &b : *bound) {
        if (b.own != (poster == 0 || poster == b.owner))
            continue;
        // The name is looked up once, never through a link; everything
        // after acts on what that found.
        hvc::unique_fd at(::openat(dir.get(), b.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        // The name must still be the very file that socket's bind made: a
        // socket bound elsewhere and moved here, or put here after the
        // bound one was moved away, is not an observer. Nor is a second
        // name, of what another user may keep others from.
        if (st.st_dev != b.dev || static_cast<std::uint32_t>(st.st_ino) != b.ino || st.st_nlink != 1 ||
            !seen.emplace(st.st_dev, st.st_ino).second)
            continue;
        hvc::unique_fd sock = connect_to(at.get(), st.st_uid);
        if (!sock)
            continue;
        if (send_now(sock.get(), datagram))
            ++reached;
        else if (errno == EAGAIN && waiting.size() < max_waiting &&
                 waiting_per_user[st.st_uid] < max_waiting_per_user) {
            ++waiting_per_user[st.st_uid];
            waiting.push_back(std::move(sock));
        }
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
    remove_stale_sockets(dir.get(), seen);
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

namespace {

// A datagram socket that hands over its senders' credentials, and pidfds
// where the kernel can (without one, no delivery names its sender's
// identity); `mode` is what the file its bind makes allows, whatever the
// umask.
hvc::unique_fd observer_socket(mode_t mode)
{
    hvc::unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int on = 1;
    // The bind makes its file with the socket's own mode, less the umask:
    // set before the bind, nobody else can ever connect to a socket meant
    // for its own user only, not even in a moment before a chmod.
    if (!sock || ::fchmod(sock.get(), mode) != 0 ||
        ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || !hvc::refuse_descriptors(sock.get()))
        return {};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on);
    return sock;
}

// 0 bound, else the errno of the bind.
int bind_at(int sock, const std::string &path)
{
    sockaddr_un addr;
    if (!fill_addr(path, addr))
        return ENAMETOOLONG;
    return ::bind(sock, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0 ? 0 : errno;
}

// The file a bind just made at dir/name, found without following a link,
// is ours and gets `mode`; false when it is not as it must be.
bool give_mode(int dir, const std::string &name, mode_t mode)
{
    hvc::unique_fd at(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!at || ::fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 07777) != mode && ::chmod(fd_path(at.get()).c_str(), mode) != 0)
        return false;
    return ::fstat(at.get(), &st) == 0 && (st.st_mode & 07777) == mode;
}

} // namespace

observer::observer()
{
    const std::string dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Observers of every user share the folder, as on the platform.
    ::chmod(dir.c_str(), 01777);
    hvc::unique_fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    hvc::unique_fd set(::epoll_create1(EPOLL_CLOEXEC));
    if (!dir_fd || !set)
        return;
    // Anyone can see the names in the folder and take any name that is
    // free: one drawn at random is taken only by chance, and then another
    // is drawn. A taken name is never removed here, whatever is at it.
    // The two names are drawn apart: seeing one appear tells nobody the
    // other.
    hvc::unique_fd shared, own;
    std::string name, own_name;
    for (int attempt = 0; attempt < bind_attempts && path_.empty(); ++attempt) {
        name = random_name() + std::string(sock_ext);
        shared = observer_socket(0666);
        if (name.size() == sock_ext.size() || !shared)
            return;
        if (const int e = bind_at(shared.get(), dir + "/" + name); e != 0) {
            if (e != EADDRINUSE)
                return;
            continue;
        }
        path_ = dir + "/" + name;
    }
    for (int attempt = 0; attempt < bind_attempts && !path_.empty() && own_path_.empty(); ++attempt) {
        own_name = random_name(12) + std::string(own_ext);
        own = observer_socket(0600);
        if (own_name.size() == own_ext.size() || !own)
            break;
        if (const int e = bind_at(own.get(), dir + "/" + own_name); e != 0) {
            if (e != EADDRINUSE)
                break;
            continue;
        }
        own_path_ = dir + "/" + own_name;
    }
    if (!path_.empty() && own_path_.empty()) {
        // Only this observer's user may remove its file from the folder.
        ::unlink(path_.c_str());
        path_.clear();
    }
    if (path_.empty())
        return;
    // Every user may post to the one; the other is this user's (and root's)
    // only.
    epoll_event in_shared{EPOLLIN, {.fd = shared.get()}}, in_own{EPOLLIN, {.fd = own.get()}};
    if (!give_mode(dir_fd.get(), name, 0666) ||
        !give_mode(dir_fd.get(), own_name, 0600) ||
        ::epoll_ctl(set.get(), EPOLL_CTL_ADD, shared.get(), &in_shared) != 0 ||
        ::epoll_ctl(set.get(), EPOLL_CTL_ADD, own.get(), &in_own) != 0) {
        ::unlink(path_.c_str());
        ::unlink(own_path_.c_str());
        path_.clear();
        own_path_.clear();
        return;
    }
    shared_ = shared.release();
    own_ = own.release();
    fd_ = set.release();
}

observer::~observer()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::close(shared_);
        ::close(own_);
        ::unlink(path_.c_str());
        ::unlink(own_path_.c_str());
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
    // Root's and the own user's first: whatever others send cannot push
    // them back.
    const int left = take(own_, max_dispatch, delivered);
    take(shared_, left, delivered);
    return delivered;
}

// Takes up to `budget` datagrams from `from`; the budget left.
int observer::take(int from, int budget, int &delivered)
{
    char buf[max_datagram];
    while (budget > 0) {
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(from, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        --budget;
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
    return budget;
}

} // namespace distnote
