// The graphical client takes its single-instance lock at a fixed path in
// /tmp. Tests that run it, side by side, give each process a /tmp of its
// own: a fresh tmpfs in a mount namespace of its own, into which the X
// servers' socket directory is mounted again so that clients still find
// their display. Needs root.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hvc_gui_test {

// For the calling thread and the processes it starts; `also` adds other
// namespaces to leave (CLONE_NEWNET). False when any step is refused.
// Async-signal-safe, so that a forked child may call it before exec.
// Mounts the folder open at `fd` at `path` again, making the folders on the
// way (the fresh /tmp has none of them).
inline bool remount_at(int fd, const char *path)
{
    char dir[4096];
    const size_t n = strlen(path);
    if (n >= sizeof dir)
        return false;
    memcpy(dir, path, n + 1);
    for (size_t i = 1; i <= n; ++i) {
        if (dir[i] == '/' || dir[i] == '\0') {
            const char keep = dir[i];
            dir[i] = '\0';
            if (mkdir(dir, 0755) != 0 && errno != EEXIST)
                return false;
            dir[i] = keep;
        }
    }
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
    const bool ok = mount(source, path, nullptr, MS_BIND | MS_REC, nullptr) == 0;
    close(fd);
    return ok;
}

inline bool under_tmp(const char *path) { return strncmp(path, "/tmp/", 5) == 0; }

inline bool enter_private_tmp(int also = 0)
{
    if (unshare(CLONE_NEWNS | also) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Opened in the new namespace, so that they can be mounted there again:
    // the X server's socket, and the project's trees when a checkout lies
    // under /tmp (the program and its helpers are there).
    const int x11 = open("/tmp/.X11-unix", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const char *source_dir = HVC_SOURCE_DIR;
    const char *build_dir = HVC_BUILD_DIR;
    const bool keep_source = under_tmp(source_dir);
    const bool keep_build = under_tmp(build_dir) && strncmp(build_dir, source_dir, strlen(source_dir)) != 0;
    // The test's own temporary folder, which the harness gives it under /tmp.
    const char *scratch_dir = getenv("TMPDIR");
    const bool keep_scratch = scratch_dir && under_tmp(scratch_dir);
    const int src = keep_source ? open(source_dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const int bld = keep_build ? open(build_dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    const int scr = keep_scratch ? open(scratch_dir, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
    if (x11 < 0 || (keep_source && src < 0) || (keep_build && bld < 0) || (keep_scratch && scr < 0) ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mkdir("/tmp/.X11-unix", 01777) != 0)
        return false;
    if (keep_source && !remount_at(src, source_dir))
        return false;
    if (keep_build && !remount_at(bld, build_dir))
        return false;
    if (keep_scratch && !remount_at(scr, scratch_dir))
        return false;
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", x11);
    const bool ok = mount(source, "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) == 0;
    close(x11);
    return ok;
}

// In a private mount namespace: puts the namespace's own name service
// files and PPP folder (/etc/netns/NAME/resolv.conf, hosts and ppp, when
// there) over /etc's, as `ip netns exec` does, so that a tunnel started
// here (pppd leaves the peer's name servers in /etc/ppp) writes those and
// never the machine's. Only calls that are safe between fork and exec.
inline bool use_netns_etc(const char *name)
{
    for (const char *file : {"resolv.conf", "hosts", "ppp"}) {
        char source[256], target[64];
        snprintf(source, sizeof source, "/etc/netns/%s/%s", name, file);
        snprintf(target, sizeof target, "/etc/%s", file);
        if (access(source, F_OK) != 0)
            continue;
        if (mount(source, target, nullptr, MS_BIND, nullptr) != 0)
            return false;
    }
    return true;
}

// Enters the network namespace that `ip netns add` made under that name.
inline bool enter_netns(const char *name)
{
    char path[256];
    snprintf(path, sizeof path, "/var/run/netns/%s", name);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

} // namespace hvc_gui_test
