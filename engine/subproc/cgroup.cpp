// Out of every cgroup a user can control.
//
// A set-user-ID program stays in its caller's cgroups. With cgroup v2 a
// user's processes run in a subtree delegated to that user, and v1
// hierarchies may be writable too: the user could freeze us (and the
// programs we run) while we hold the state lock, keeping every other
// user's command out, throttle us to a standstill with a CPU quota, have
// us killed half-way through a change by a memory limit, or make every
// fork fail. A v1 hierarchy stops a process by more controllers than the
// freezer, so none is trusted: before any lock is taken or any program
// runs we move into the root of the cgroup namespace in every mounted
// hierarchy, and then check that where we are, and every cgroup above it,
// only root can limit, freeze, kill or move processes out of.
#include "subproc.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace hvc::subproc {

namespace {

// A hierarchy: v2, or a v1 one named by its controllers as
// /proc/self/cgroup lists them ("cpu,cpuacct", "name=systemd").
struct kind {
    bool v2 = false;
    std::string controllers;
    bool operator==(const kind &) const = default;
};

std::string kind_name(const kind &k)
{
    return k.v2 ? "cgroup v2" : "cgroup v1 " + k.controllers;
}

// Our cgroup in each hierarchy, relative to our cgroup namespace's root,
// from /proc/self/cgroup ("ID:CONTROLLERS:PATH").
struct membership {
    kind k;
    std::string path;
};

bool has_word(std::string_view list, std::string_view word)
{
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (list.substr(0, comma) == word)
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool read_proc_file(const char *path, std::string &out)
{
    unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    out.clear();
    char buf[8192];
    while (true) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (out.size() + static_cast<std::size_t>(n) > (std::size_t(4) << 20))
            return false;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool read_memberships(std::vector<membership> &out, std::string &why)
{
    std::string text;
    if (!read_proc_file("/proc/self/cgroup", text)) {
        // A kernel without cgroups has nothing to freeze us with.
        if (errno == ENOENT)
            return true;
        why = std::string("cannot read /proc/self/cgroup: ") + strerror(errno);
        return false;
    }
    out.clear();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto a = line.find(':');
        const auto b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) {
            why = "cannot understand /proc/self/cgroup";
            return false;
        }
        const std::string id = line.substr(0, a), controllers = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (path.empty() || path.front() != '/') {
            why = "cannot understand /proc/self/cgroup";
            return false;
        }
        if (id == "0" && controllers.empty()) {
            out.push_back({kind{true, {}}, std::move(path)});
        } else if (controllers.empty()) {
            why = "cannot understand /proc/self/cgroup";
            return false;
        } else {
            out.push_back({kind{false, controllers}, std::move(path)});
        }
    }
    return true;
}

// "\040" and its like, as the kernel escapes mountinfo's paths.
std::string unescape(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct mount_entry {
    kind k;
    unsigned long long id = 0;
    std::string root;   // the cgroup the mount shows, relative to our namespace's root
    std::string point;  // where it is mounted
    std::string options;  // a v1 mount's, its controllers among them
};

// A v1 mount is of the hierarchy whose every controller its options name.
bool mount_of(const mount_entry &m, const kind &k)
{
    if (m.k.v2 || k.v2)
        return m.k.v2 && k.v2;
    std::string_view list = k.controllers;
    while (!list.empty()) {
        const auto comma = list.find(',');
        if (!has_word(m.options, list.substr(0, comma)))
            return false;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

bool read_mounts(std::vector<mount_entry> &out, std::string &why)
{
    std::string text;
    if (!read_proc_file("/proc/self/mountinfo", text)) {
        why = std::string("cannot read /proc/self/mountinfo: ") + strerror(errno);
        return false;
    }
    out.clear();
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(std::move(w));
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-")
            ++dash;
        if (f.size() < 6 || dash + 3 >= f.size()) {
            why = "cannot understand /proc/self/mountinfo";
            return false;
        }
        const std::string &type = f[dash + 1];
        const std::string &options = f[dash + 3];
        mount_entry m;
        if (type == "cgroup2")
            m.k.v2 = true;
        else if (type == "cgroup")
            m.options = options;
        else
            continue;
        char *end = nullptr;
        errno = 0;
        m.id = std::strtoull(f[0].c_str(), &end, 10);
        if (errno != 0 || end == f[0].c_str() || *end != '\0') {
            why = "cannot understand /proc/self/mountinfo";
            return false;
        }
        m.root = unescape(f[3]);
        m.point = unescape(f[4]);
        out.push_back(std::move(m));
    }
    return true;
}

// The mount's root folder, opened and known to be that very mount (its id
// and the mount's root) of a cgroup file system: a path is only a way to
// find it.
unique_fd open_mount(const mount_entry &m, std::string &why)
{
    unique_fd fd(open(m.point.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        why = "cannot open " + m.point + ": " + strerror(errno);
        return fd;
    }
    struct statx sx {};
    struct statfs sf {};
    if (statx(fd.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 || fstatfs(fd.get(), &sf) != 0) {
        why = "cannot examine " + m.point + ": " + strerror(errno);
        fd.reset();
        return fd;
    }
    const auto magic = static_cast<unsigned long>(sf.f_type);
    const bool right_type = m.k.v2 ? magic == CGROUP2_SUPER_MAGIC : magic == CGROUP_SUPER_MAGIC;
    if (!(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id != m.id || !(sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
        !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) || !right_type) {
        why = m.point + " is not the " + std::string(m.k.v2 ? "cgroup v2" : "cgroup v1") + " mount it was listed as";
        fd.reset();
    }
    return fd;
}

bool root_only_file(const struct stat &st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The cgroup at `path` (relative to the mount's root) and every one above
// it: folders of root's that nobody else may write, whose files that
// freeze, kill, take processes or set a limit that stops or kills them
// nobody else may write either. Reached folder by folder from the mount,
// no link followed.
bool only_root_controls(int mount_fd, const kind &k, const std::string &path, std::string &why)
{
    static const char *const v2_files[] = {"cgroup.procs", "cgroup.threads", "cgroup.freeze", "cgroup.kill",
                                           "cpu.max",      "cpu.weight",     "memory.max",    "memory.high",
                                           "pids.max",     "cpuset.cpus",    "cpuset.mems"};
    static const char *const v1_files[] = {"cgroup.procs",
                                           "tasks",
                                           "freezer.state",
                                           "cpu.cfs_quota_us",
                                           "cpu.cfs_period_us",
                                           "cpu.shares",
                                           "cpu.rt_runtime_us",
                                           "memory.limit_in_bytes",
                                           "memory.memsw.limit_in_bytes",
                                           "memory.oom_control",
                                           "pids.max",
                                           "cpuset.cpus",
                                           "cpuset.mems"};
    unique_fd dir(fcntl(mount_fd, F_DUPFD_CLOEXEC, 3));
    std::string at = "/";
    std::size_t pos = 1;
    while (true) {
        struct stat st;
        if (!dir || fstat(dir.get(), &st) != 0) {
            why = "cannot examine the " + kind_name(k) + " cgroup " + at;
            return false;
        }
        if (!root_only_dir(st)) {
            why = "the " + kind_name(k) + " cgroup " + at + " is not root's alone";
            return false;
        }
        for (const char *name : k.v2 ? std::span<const char *const>(v2_files)
                                                : std::span<const char *const>(v1_files)) {
            struct stat fst;
            if (fstatat(dir.get(), name, &fst, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    continue;
                why = "cannot examine " + at + "/" + name + " of the " + kind_name(k) + " hierarchy";
                return false;
            }
            if (!S_ISREG(fst.st_mode) || !root_only_file(fst)) {
                why = std::string("another user may write ") + name + " of the " + kind_name(k) + " cgroup " + at;
                return false;
            }
        }
        while (pos < path.size() && path[pos] == '/')
            ++pos;
        if (pos >= path.size())
            return true;
        const auto slash = path.find('/', pos);
        const std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash;
        if (name == "." || name == "..") {
            why = "cannot understand the " + kind_name(k) + " cgroup " + path;
            return false;
        }
        at += (at == "/" ? "" : "/") + name;
        dir.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

// A v1 hierarchy mounted nowhere we can see (`ip netns exec` mounts a
// /sys of its own) is still ours to leave: a mount of our own, seen by no
// one else, shows it from our cgroup namespace's root, as a mount of the
// namespace's root would. A second mount of a v1 hierarchy changes none of
// its options.
unique_fd mount_privately(const kind &k, std::string &why)
{
    unique_fd fs(static_cast<int>(syscall(SYS_fsopen, "cgroup", FSOPEN_CLOEXEC)));
    bool ok = static_cast<bool>(fs);
    std::string_view list = k.controllers;
    while (ok && !list.empty()) {
        const auto comma = list.find(',');
        const std::string word(list.substr(0, comma));
        if (word.starts_with("name="))
            ok = syscall(SYS_fsconfig, fs.get(), FSCONFIG_SET_STRING, "name", word.c_str() + 5, 0) == 0;
        else
            ok = syscall(SYS_fsconfig, fs.get(), FSCONFIG_SET_FLAG, word.c_str(), nullptr, 0) == 0;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    ok = ok && syscall(SYS_fsconfig, fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
    unique_fd mnt(ok ? static_cast<int>(syscall(SYS_fsmount, fs.get(), FSMOUNT_CLOEXEC,
                                                 MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC))
                     : -1);
    if (!mnt)
        why = "cannot reach the root of the " + kind_name(k) + " hierarchy: " + strerror(errno);
    return mnt;
}

bool move_to_root(int mount_fd, std::string &why)
{
    unique_fd procs(openat(mount_fd, "cgroup.procs", O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!procs || fstat(procs.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string("cannot open cgroup.procs: ") + strerror(errno);
        return false;
    }
    const std::string pid = std::to_string(getpid()) + "\n";
    while (true) {
        ssize_t n = write(procs.get(), pid.data(), pid.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(pid.size())) {
            why = std::string("cannot join the namespace's root cgroup: ") + (n < 0 ? strerror(errno) : "short write");
            return false;
        }
        return true;
    }
}

}  // namespace

int leave_users_cgroups()
{
    std::vector<membership> groups;
    std::vector<mount_entry> mounts;
    std::string why;
    if (!read_memberships(groups, why))
        return refuse(why);
    if (groups.empty())
        return exit_ok;
    if (!read_mounts(mounts, why))
        return refuse(why);
    for (const auto &g : groups) {
        const mount_entry *found = nullptr;
        bool listed = false;
        for (const auto &m : mounts)
            if (mount_of(m, g.k)) {
                listed = true;
                if (m.root == "/") {
                    found = &m;
                    break;
                }
            }
        // Mounted here, but only below the root: a user may reach that
        // root through a mount of another namespace, we cannot.
        if (!found && listed)
            return refuse("cannot reach the root of the " + kind_name(g.k) + " hierarchy to leave the caller's cgroup " +
                          g.path);
        // A cgroup2 mount made from the first cgroup namespace sets the
        // machine's cgroup2 options (nsdelegate, memory_recursiveprot ...)
        // to its own: never one of ours. Unseen, the namespace's root is
        // where a run already at "/" is; anywhere else it cannot be judged.
        if (!found && g.k.v2) {
            if (g.path == "/")
                continue;
            return refuse("cannot reach the root of the " + kind_name(g.k) +
                          " hierarchy to leave the caller's cgroup " + g.path);
        }
        unique_fd mount_fd = found ? open_mount(*found, why) : mount_privately(g.k, why);
        if (!mount_fd)
            return refuse(why);
        std::string moved_why;
        if (g.path != "/")
            move_to_root(mount_fd.get(), moved_why);
        // Wherever we are now (where a failed move left us may already be
        // safe), it is judged as the kernel says it is.
        std::vector<membership> now;
        if (!read_memberships(now, why))
            return refuse(why);
        const membership *here = nullptr;
        for (const auto &n : now)
            if (n.k == g.k)
                here = &n;
        if (!here)
            return refuse("lost track of our " + kind_name(g.k) + " cgroup");
        if (!only_root_controls(mount_fd.get(), g.k, here->path, why))
            return refuse(why + (moved_why.empty() ? std::string() : " (" + moved_why + ")") +
                          ": another user could stop or end this run");
    }
    return exit_ok;
}

}  // namespace hvc::subproc
