#include "instance_lock.h"

#include "unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace hvc::gui {

namespace {

hvc::unique_fd held_lock;
std::string held_path;

// An instance that is quitting removes the file while still holding its
// lock, so a lock won on a descriptor may belong to a file no longer at the
// path; the winner must then try again with the new file.
bool still_at_path(int fd, const char *path)
{
    struct stat by_fd {}, by_path {};
    return fstat(fd, &by_fd) == 0 && lstat(path, &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

} // namespace

int AcquireInstanceLock(const char *path, char *buf, size_t size)
{
    snprintf(buf, size, "Can not create lock file, please remove '%s' if no other Halvicorder SSLVPN instance is running",
             path);

    constexpr int attempts = 5;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        struct stat st {};
        if (lstat(path, &st) == 0 && !S_ISREG(st.st_mode) && unlink(path) != 0)
            return -1;

        // The umask applies: the file is not made writable for everybody.
        hvc::unique_fd fd(open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666));
        if (!fd) {
            snprintf(buf, size, "Create lock file %s error:%s", path, strerror(errno));
            return -1;
        }
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            // Something else was put at the path between the look and the open.
            return -1;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            snprintf(buf, size, "Another Halvicorder SSLVPN instance is running");
            return -1;
        }
        if (!still_at_path(fd.get(), path))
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
