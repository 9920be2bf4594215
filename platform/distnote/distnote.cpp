#include "platform/distnote/distnote.h"

#include "platform/fs/macos_root.h"

#include "engine/fd_passing.h"
#include "engine/passed_closer.h"
#include "engine/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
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
// Names of one owner a post tries (opens, connects to) that turn out not
// to be observers, before it tries none of that owner's others: every
// other name costs a post no more than a look at it, however many a user
// makes.
constexpr int max_failures_per_owner = 8;
// Stale sockets of one owner a post removes; the rest go with later
// posts. Removing one costs about as much as trying it: an owner who
// binds and closes sockets between posts costs each post a few.
constexpr int max_removed_per_owner = 16;
// Names of other owners the calling thread's last post opened:
// names_tried_by_last_post().
thread_local int names_tried = 0;
// Fresh names an observer draws before it gives up.
constexpr int bind_attempts = 8;
// The most descriptors one message carries.
constexpr size_t max_passed = 253;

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

// What a post opens a name of `owner` for counts as what others cost it.
void count_tried(uid_t owner)
{
    if (owner != ::geteuid())
        ++names_tried;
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

// The socket `sock` is connected to was bound at `path`: the address a
// socket keeps is the one its bind gave it, wherever its file was moved
// since.
bool peer_bound_at(int sock, const std::string &path)
{
    sockaddr_un peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(sock, reinterpret_cast<sockaddr *>(&peer), &len) != 0 || peer.sun_family != AF_UNIX ||
        len <= offsetof(sockaddr_un, sun_path))
        return false;
    std::string_view bound(peer.sun_path, len - offsetof(sockaddr_un, sun_path));
    if (!bound.empty() && bound.back() == '\0')
        bound.remove_suffix(1);
    return bound == path;
}

// Every entry of the folder `dir` opens, from its first: a descriptor
// shares its position with every copy of it.
struct folder_list {
    explicit folder_list(int dir)
    {
        hvc::unique_fd listed(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        list_.reset(listed ? ::fdopendir(listed.get()) : nullptr);
        if (list_) {
            listed.release(); // the list owns it now
            ::rewinddir(list_.get());
        }
    }
    const dirent *next() { return list_ ? ::readdir(list_.get()) : nullptr; }
    bool ok() const { return list_ != nullptr; }

private:
    struct closer {
        void operator()(DIR *d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, closer> list_;
};

// Sockets left in the folder that nobody listens on any more go, at most
// max_names names looked at a post; `live` were just tried. An owner
// whose sockets were tried a few times and found held (or closed to its
// owner), or who had a few removed in this post, has none of its others
// tried.
void remove_stale_sockets(int dir, const std::set<std::pair<dev_t, ino_t>> &live, std::map<uid_t, int> &removed)
{
    folder_list list(dir);
    size_t looked = 0;
    std::map<uid_t, int> kept;
    while (const dirent *entry = list.next()) {
        if (++looked > max_names)
            break;
        if (!is_sock_name(entry->d_name) || (entry->d_type != DT_UNKNOWN && entry->d_type != DT_SOCK))
            continue;
        struct stat named;
        if (::fstatat(dir, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(named.st_mode) ||
            named.st_nlink != 1 || live.count({named.st_dev, named.st_ino}) != 0 ||
            kept[named.st_uid] >= max_failures_per_owner || removed[named.st_uid] >= max_removed_per_owner)
            continue;
        count_tried(named.st_uid);
        hvc::unique_fd at(::openat(dir, entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!at || ::fstat(at.get(), &st) != 0 || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
            ++kept[named.st_uid];
            continue;
        }
        // Connecting sends nothing; only a socket no one holds refuses it.
        if (!connect_to(at.get(), st.st_uid) && errno == ECONNREFUSED) {
            remove_stale(dir, entry->d_name, st);
            ++removed[st.st_uid];
        } else
            ++kept[st.st_uid];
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
    names_tried = 0;
    std::string datagram(name);
    datagram.push_back('\0');
    datagram.append(object);

    const std::string dir_path = folder();
    hvc::unique_fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return 0;
    // Every name in the folder is looked at, however many another user
    // puts there: one read of a folder gives each entry that stays in it
    // all along exactly once, whatever else comes and goes meanwhile.
    folder_list list(dir.get());
    if (!list.ok())
        return 0;
    // Root and an observer's own user reach it through the socket nobody
    // else may send to; everyone else through the other. Every observer
    // binds both, and its file's owner is who bound it: nobody can make
    // one another user's.
    const uid_t poster = ::geteuid();
    std::set<std::pair<dev_t, ino_t>> seen;
    std::map<std::pair<uid_t, bool>, int> per_user;
    // Names of each owner (its file's, who made it) tried and found no
    // observer.
    std::map<uid_t, int> failed;
    // Stale sockets of each owner removed: no failure of the owner's, yet
    // bounded all the same.
    std::map<uid_t, int> removed;
    std::vector<hvc::unique_fd> waiting;
    std::map<uid_t, size_t> waiting_per_user;
    int reached = 0;
    while (const dirent *entry = list.next()) {
        const std::string_view name = entry->d_name;
        if (!is_sock_name(name) || (entry->d_type != DT_UNKNOWN && entry->d_type != DT_SOCK))
            continue;
        const bool own = ends_with(name, own_ext);
        // A look at the name is all that any name costs: nothing more is
        // done for one of an owner whose names failed a few times already,
        // or whose observers were all reached.
        struct stat named;
        if (::fstatat(dir.get(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        int &owner_failed = failed[named.st_uid];
        if (owner_failed >= max_failures_per_owner || removed[named.st_uid] >= max_removed_per_owner ||
            !S_ISSOCK(named.st_mode) ||
            own != (poster == 0 || poster == named.st_uid) ||
            per_user[{named.st_uid, own}] >= max_observers_per_user)
            continue;
        // Not a second name, of what another user may keep others from;
        // an own socket others cannot fill. Only the owner can give its
        // socket a second name where links to others' files are refused
        // (the usual setting; where they are not, anyone can link the
        // owner's socket and keep it from every post anyway), so each
        // counts against the owner.
        if (named.st_nlink != 1 || (own && (named.st_mode & 022) != 0) ||
            seen.count({named.st_dev, named.st_ino}) != 0) {
            ++owner_failed;
            continue;
        }
        // The name is looked up once more, never through a link;
        // everything after acts on what that found.
        count_tried(named.st_uid);
        hvc::unique_fd at(::openat(dir.get(), entry->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat st;
        if (!at || ::fstat(at.get(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != named.st_dev ||
            st.st_ino != named.st_ino || st.st_nlink != 1 || (own && (st.st_mode & 022) != 0) ||
            !seen.emplace(st.st_dev, st.st_ino).second) {
            ++owner_failed;
            continue;
        }
        hvc::unique_fd sock = connect_to(at.get(), st.st_uid);
        // A socket nobody listens on is no failure of its owner's (a window
        // killed leaves its sockets behind): it goes now, or it would be
        // tried again by every post and count against the owner each time.
        if (!sock && errno == ECONNREFUSED) {
            remove_stale(dir.get(), entry->d_name, st);
            ++removed[st.st_uid];
            continue;
        }
        // A socket bound elsewhere and moved in, or put at the name after
        // the one bound there was moved away, is not an observer: a root
        // daemon's socket would take root's posts as root's own word.
        if (!sock || !peer_bound_at(sock.get(), dir_path + "/" + std::string(name))) {
            ++owner_failed;
            continue;
        }
        // One user's many sockets leave every other user's reached. Only
        // observers count: nothing another user puts in the folder (a
        // second name of someone's socket, one moved in) counts against
        // anyone but that user.
        ++per_user[{st.st_uid, own}];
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
    remove_stale_sockets(dir.get(), seen, removed);
    return reached;
}

int names_tried_by_last_post()
{
    return names_tried;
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
    // Where the kernel cannot refuse descriptors, another user may pass
    // ones whose close holds whoever closes it: only as many datagrams are
    // taken as the closer has room for, each with the most one carries.
    // While it has room for none, the set waits for its room rather than
    // on a socket left unread, which would wake the run loop for nothing.
    auto &closer = hvc::passed_closer::shared();
    const size_t fit = std::min<size_t>(closer.room() / max_passed, static_cast<size_t>(std::max(left, 0)));
    if (fit > 0)
        take(shared_, static_cast<int>(fit), delivered);
    watch_shared(!closer.full(max_passed));
    return delivered;
}

void observer::watch_shared(bool on)
{
    const int room = hvc::passed_closer::shared().room_fd();
    if (on == shared_watched_ || room < 0)
        return;
    epoll_event in_shared{EPOLLIN, {.fd = shared_}}, in_room{EPOLLIN, {.fd = room}};
    if (on) {
        if (::epoll_ctl(fd_, EPOLL_CTL_ADD, shared_, &in_shared) != 0)
            return;
        ::epoll_ctl(fd_, EPOLL_CTL_DEL, room, nullptr);
    } else {
        if (::epoll_ctl(fd_, EPOLL_CTL_ADD, room, &in_room) != 0)
            return;
        ::epoll_ctl(fd_, EPOLL_CTL_DEL, shared_, nullptr);
    }
    shared_watched_ = on;
}

// Takes up to `budget` datagrams from `from`; the budget left.
int observer::take(int from, int budget, int &delivered)
{
    char buf[max_datagram];
    while (budget > 0) {
        iovec iov{buf, sizeof buf};
        // Room for all a datagram may carry: descriptors a receive has no
        // room for, it closes itself.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int)) +
                                      CMSG_SPACE(max_passed * sizeof(int))];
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
            } else if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
                // Descriptors a sender passed are never wanted here, and
                // their close is never this thread's.
                const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int fd;
                    std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                    hvc::passed_closer::shared().give(fd);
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
