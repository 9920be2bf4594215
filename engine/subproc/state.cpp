// The state directory: one per installation, owned by root, with a lock and
// a folder per network namespace (routes and resolv.conf are per namespace,
// and tests run many namespaces at once).
#include "subproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace hvc::subproc {
namespace {

// A namespace cookie is never reused while the system runs; an inode
// number can be, once its namespace is gone.
std::string namespace_name()
{
    struct stat self, init;
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 &&
        self.st_dev == init.st_dev && self.st_ino == init.st_ino)
        return "init";
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (s && getsockopt(s.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 &&
        len == sizeof cookie)
        return "ns-" + std::to_string(cookie);
    if (stat("/proc/self/ns/net", &self) == 0)
        return "ns-i" + std::to_string(self.st_ino);
    return {};
}

bool root_owned_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool take_lock(int fd)
{
    // Bounded: a holder only ever runs a few `ip` calls.
    for (int i = 0; i < 3000; ++i) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        struct timespec nap = {0, 20000000};
        nanosleep(&nap, nullptr);
    }
    return false;
}

// A folder of ours in `dir`, made when missing.
unique_fd open_folder_at(int dir, const std::string &name, const char *shown_top, int &result)
{
    result = exit_ok;
    if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        say("cannot make %s/%s: %s", shown_top, name.c_str(), strerror(errno));
        result = exit_failed;
        return {};
    }
    unique_fd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !root_owned_dir(fd.get())) {
        say("refused: %s/%s is not a root-owned directory", shown_top, name.c_str());
        result = exit_refused;
        return {};
    }
    return fd;
}

}  // namespace

int open_state(const config &cfg, state &st, uid_t owner)
{
    const char *path = cfg.state_dir.c_str();
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        say("cannot make the state directory %s: %s", path, strerror(errno));
        return exit_failed;
    }
    st.top.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!st.top || !root_owned_dir(st.top.get())) {
        say("refused: the state directory %s must be a directory owned by root and writable by nobody else",
            path);
        return exit_refused;
    }
    // Deliberately inherited by the `ip` children: if we are killed while
    // one of them still changes routes, the lock lasts until it is done.
    st.lock.reset(openat(st.top.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!st.lock || !take_lock(st.lock.get())) {
        say("cannot lock the state directory %s", path);
        return exit_failed;
    }
    st.ns_name = namespace_name();
    if (st.ns_name.empty()) {
        say("cannot tell the network namespace");
        return exit_failed;
    }
    int r;
    st.ns = open_folder_at(st.top.get(), st.ns_name, path, r);
    if (!st.ns)
        return r;
    st.user_name = "u" + std::to_string(owner);
    const std::string shown = cfg.state_dir + "/" + st.ns_name;
    st.user = open_folder_at(st.ns.get(), st.user_name, shown.c_str(), r);
    return st.user ? exit_ok : r;
}

void drop_namespace_folder(state &st)
{
    if (!st.top || st.ns_name.empty())
        return;
    st.user.reset();
    if (st.ns && !st.user_name.empty())
        unlinkat(st.ns.get(), st.user_name.c_str(), AT_REMOVEDIR);  // only when empty
    st.ns.reset();
    unlinkat(st.top.get(), st.ns_name.c_str(), AT_REMOVEDIR);
}

// ---------------------------------------------------------------------------
// Tunnels: a record "PID START UNIT" in the user's folder.

namespace {

const char *const tunnel_file = "tunnel";
constexpr int max_unit = 255;

// Field 22 of /proc/PID/stat, after the command name in parentheses.
std::optional<unsigned long long> start_time(pid_t pid)
{
    unique_fd dir(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string text;
    if (!dir || read_file_at(dir.get(), "stat", text, 4096) != read_result::ok)
        return std::nullopt;
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field))
            return std::nullopt;
    unsigned long long v = 0;
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || p != field.data() + field.size())
        return std::nullopt;
    return v;
}

std::optional<tunnel> read_tunnel(int dir)
{
    std::string text;
    if (read_file_at(dir, tunnel_file, text, 128) != read_result::ok)
        return std::nullopt;
    std::istringstream in(text);
    tunnel t;
    long long pid = 0;
    if (!(in >> pid >> t.start >> t.unit) || pid <= 1 || pid > 0x7fffffff || t.unit < 0 || t.unit > max_unit)
        return std::nullopt;
    t.pid = static_cast<pid_t>(pid);
    return t;
}

// Every other user's folder in this namespace, by descriptor.
template <class F>
void for_other_users(state &st, F &&visit)
{
    unique_fd copy(openat(st.ns.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = copy ? fdopendir(copy.get()) : nullptr;
    if (!d)
        return;
    copy.release();
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 2 || name[0] != 'u' || name == st.user_name)
            continue;
        unique_fd fd(openat(st.ns.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd && root_owned_dir(fd.get()))
            visit(fd.get());
    }
    closedir(d);
}

}  // namespace

bool tunnel_running(const tunnel &t)
{
    auto now = start_time(t.pid);
    return now && *now == t.start;
}

std::optional<tunnel> own_tunnel(state &st)
{
    auto t = read_tunnel(st.user.get());
    if (t && tunnel_running(*t))
        return t;
    return std::nullopt;
}

std::optional<tunnel> claim_tunnel(state &st)
{
    std::set<int> taken;
    for_other_users(st, [&](int dir) {
        if (auto t = read_tunnel(dir); t && tunnel_running(*t))
            taken.insert(t->unit);
    });
    tunnel me;
    me.pid = getpid();
    auto start = start_time(me.pid);
    if (!start)
        return std::nullopt;
    me.start = *start;
    for (int unit = 0; unit <= max_unit && me.unit < 0; ++unit)
        if (!taken.count(unit) && if_nametoindex(("ppp" + std::to_string(unit)).c_str()) == 0)
            me.unit = unit;
    if (me.unit < 0) {
        say("no free ppp unit");
        return std::nullopt;
    }
    std::string line = std::to_string(me.pid) + " " + std::to_string(me.start) + " " + std::to_string(me.unit) + "\n";
    if (!write_file_at(st.user.get(), tunnel_file, line)) {
        say("cannot record the tunnel");
        return std::nullopt;
    }
    return me;
}

void forget_tunnel(state &st)
{
    remove_at(st.user.get(), tunnel_file);
}

std::set<std::string> other_tunnel_ifaces(state &st)
{
    std::set<std::string> out;
    for_other_users(st, [&](int dir) {
        if (auto t = read_tunnel(dir); t && tunnel_running(*t))
            out.insert(t->iface());
    });
    return out;
}

bool other_tunnel_holds_resolv(state &st, std::string_view now)
{
    bool held = false;
    for_other_users(st, [&](int dir) {
        std::string ours;
        auto t = read_tunnel(dir);
        if (t && tunnel_running(*t) &&
            read_file_at(dir, resolv_ours_file, ours, std::size_t(1) << 20) == read_result::ok && ours == now)
            held = true;
    });
    return held;
}

std::string boot_id()
{
    unique_fd dir(open("/proc/sys/kernel/random", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string id;
    if (!dir || read_file_at(dir.get(), "boot_id", id, 128) != read_result::ok)
        return {};
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

}  // namespace hvc::subproc
