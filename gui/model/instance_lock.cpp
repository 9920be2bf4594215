#include "instance_lock.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hvc::gui {

namespace {

hvc::unique_fd held_lock;
std::string held_path;

// A folder of this user's that nobody else can write.
bool own_folder(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An instance that is quitting removes the file while still holding its
// lock, so a lock won on a descriptor may belong to a file no longer at the
// path; the winner must then try again with the new file.
bool still_at_path(int dir, const char *name, int fd)
{
    struct stat by_fd {}, by_path {};
    return fstat(fd, &by_fd) == 0 && fstatat(dir, name, &by_path, AT_SYMLINK_NOFOLLOW) == 0 &&
           by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

} // namespace

std::string InstanceLockPath(const std::string &store_folder)
{
    return store_folder + "/.halvicordersslvpn.lock";
}

int AcquireInstanceLock(const char *path, char *buf, size_t size)
{
    snprintf(buf, size, "Can not create lock file, please remove '%s' if no other Halvicorder SSLVPN instance is running",
             path);

    // Everything below happens in the folder opened here, once.
    const char *slash = strrchr(path, '/');
    const std::string folder = slash == nullptr ? "." : slash == path ? "/" : std::string(path, slash);
    const char *name = slash == nullptr ? path : slash + 1;
    hvc::unique_fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!dir) {
        snprintf(buf, size, "Create lock file %s error:%s", path, strerror(errno));
        return -1;
    }
    if (fstat(dir.get(), &st) != 0 || !own_folder(st)) {
        // Anyone who can write there could put the lock out of this user's reach.
        snprintf(buf, size, "Can not create lock file %s: other users can change its folder", path);
        return -1;
    }

    // Only a regular file of this user's that nobody else may open is kept:
    // anything else at the path (a link, a folder, another user's file, one
    // that others may hold open and locked) is replaced by a new one.
    auto kept = [](const struct stat &found) {
        return S_ISREG(found.st_mode) && found.st_uid == geteuid() && (found.st_mode & 077) == 0;
    };
    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !kept(st) &&
            unlinkat(dir.get(), name, 0) != 0)
            return -1;

        hvc::unique_fd fd(openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd) {
            snprintf(buf, size, "Create lock file %s error:%s", path, strerror(errno));
            return -1;
        }
        // Something else may have been put at the path between the look
        // and the open.
        if (fstat(fd.get(), &st) != 0 || !kept(st))
            continue;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            snprintf(buf, size, "Another Halvicorder SSLVPN instance is running");
            return -1;
        }
        if (!still_at_path(dir.get(), name, fd.get()))
            continue;
        held_lock = std::move(fd);
        held_path = path;
        return 0;
    }
    return -1;
}

void ReleaseInstanceLock()
{
    if (!held_lock)
        return;
    unlink(held_path.c_str());
    held_lock.reset();
    held_path.clear();
}

} // namespace hvc::gui
