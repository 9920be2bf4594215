// Opening files named by a peer, as root, without letting the name lead
// anywhere else: no link is followed and no ".." climbs above the folder
// the name is taken in.
#include "hvcservctl/servctl_daemon.h"

#include "platform/fs/root_path.h"
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The same walk by hand, for kernels without openat2: one component at a
// time, none of them a link or "..".
int walk_beneath(int dirfd, const std::string &rel, int flags, mode_t mode)
{
    std::vector<std::string> parts;
    for (size_t at = 0; at <= rel.size();) {
        const size_t slash = rel.find('/', at);
        const std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (parts.empty()) {
        errno = EISDIR;
        return -1;
    }
    int cur = dirfd;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cur != dirfd)
            close(cur);
        if (next < 0)
            return -1;
        cur = next;
    }
    const int fd = openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int saved = errno;
    if (cur != dirfd)
        close(cur);
    errno = saved;
    return fd;
}

} // namespace

extern "C" int servctl_open_beneath(int dirfd, const char *rel, int flags, mode_t mode)
{
    if (dirfd < 0 || rel == nullptr || rel[0] == '\0' || rel[0] == '/') {
        errno = EINVAL;
        return -1;
    }
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, dirfd, rel, &how, sizeof(how));
    if (fd >= 0 || errno != ENOSYS)
        return static_cast<int>(fd);
    return walk_beneath(dirfd, rel, flags, mode);
}

extern "C" int servctl_open_suite_file(const char *path)
{
    if (path == nullptr)
        return -1;
    for (const char *folder : {HVC_CONF_FOLDER, HVC_DATA_FOLDER, HVC_LOGS_FOLDER}) {
        const size_t n = std::strlen(folder);
        if (std::strncmp(path, folder, n) != 0 || path[n] != '/')
            continue;
        const int dir = hvc_walk_open(macos_path(folder).c_str(), O_PATH | O_DIRECTORY, 0);
        if (dir < 0)
            return -1;
        const int fd = servctl_open_beneath(dir, path + n + 1, O_RDWR | O_CREAT | O_NONBLOCK, 0644);
        close(dir);
        if (fd < 0)
            return -1;
        // Only a plain file with one name: not a device, a fifo or a hard
        // link to a file that lives elsewhere.
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            close(fd);
            return -1;
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    return -1;
}
