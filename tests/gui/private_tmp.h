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

#include <cstdio>
#include <string>

namespace hvc_gui_test {

// For the calling thread and the processes it starts; `also` adds other
// namespaces to leave (CLONE_NEWNET). False when any step is refused.
// Async-signal-safe, so that a forked child may call it before exec.
inline bool enter_private_tmp(int also = 0)
{
    if (unshare(CLONE_NEWNS | also) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // Opened in the new namespace, so that it can be mounted there again.
    const int x11 = open("/tmp/.X11-unix", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (x11 < 0 || mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0 || mkdir("/tmp/.X11-unix", 01777) != 0)
        return false;
    char source[64];
    snprintf(source, sizeof source, "/proc/self/fd/%d", x11);
    const bool ok = mount(source, "/tmp/.X11-unix", nullptr, MS_BIND, nullptr) == 0;
    close(x11);
    return ok;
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
