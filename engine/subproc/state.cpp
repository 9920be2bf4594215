// The state directory: one per installation, owned by root, with a lock and
// a folder per network namespace (routes and resolv.conf are per namespace,
// and tests run many namespaces at once).
#include "subproc.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

int open_state(const config &cfg, state &st)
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
    if (mkdirat(st.top.get(), st.ns_name.c_str(), 0700) != 0 && errno != EEXIST) {
        say("cannot make %s/%s: %s", path, st.ns_name.c_str(), strerror(errno));
        return exit_failed;
    }
    st.ns.reset(openat(st.top.get(), st.ns_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!st.ns || !root_owned_dir(st.ns.get())) {
        say("refused: %s/%s is not a root-owned directory", path, st.ns_name.c_str());
        return exit_refused;
    }
    return exit_ok;
}

void drop_namespace_folder(state &st)
{
    if (!st.top || st.ns_name.empty())
        return;
    st.ns.reset();
    unlinkat(st.top.get(), st.ns_name.c_str(), AT_REMOVEDIR);  // only when empty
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
