// Who is on the other end of a session: the kernel's word on the peer's
// user and process, and whether that process runs a program the suite
// installed. Nothing the peer sends takes part in this.
#include "hvcservctl/servctl_daemon.h"

#include "platform/fs/macos_root.h"
#include "engine/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace {

// A folder that only root can change: owned by root and writable by nobody
// else, or a sticky folder, in which others cannot rename or remove what
// root owns.
bool root_folder(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX));
}

// Every folder from the file's own up to "/" is root's, and the file is a
// regular file of root that nobody else may write.
bool root_owned_path(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return false;
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            return false;
        dir.resize(slash == 0 ? 1 : slash);
        if (lstat(dir.c_str(), &st) != 0 || !root_folder(st))
            return false;
        if (dir == "/")
            return true;
    }
}

bool has_prefix(const std::string &s, const std::string &prefix)
{
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A program directly in the folder, or the executable of one of the
// folder's application bundles (X.app/Contents/MacOS/name).
bool program_of(const std::string &folder, const std::string &exe)
{
    if (!has_prefix(exe, folder + "/"))
        return false;
    const std::string rest = exe.substr(folder.size() + 1);
    if (rest.find('/') == std::string::npos)
        return true;
    const size_t app = rest.find(".app/Contents/MacOS/");
    if (app == std::string::npos || app == 0)
        return false;
    const std::string bundle = rest.substr(0, app);
    const std::string name = rest.substr(app + std::string(".app/Contents/MacOS/").size());
    return bundle.find('/') == std::string::npos && !name.empty() && name.find('/') == std::string::npos;
}

bool suite_location(const std::string &exe)
{
    return program_of(macos_path(HVC_BIN_FOLDER), exe) || program_of(macos_path(HVC_APPS_FOLDER), exe);
}

} // namespace

extern "C" int servctl_program_trusted(const char *exe_path, dev_t dev, ino_t ino)
{
    if (exe_path == nullptr || exe_path[0] != '/')
        return 0;
    const std::string exe = exe_path;
    if (!suite_location(exe) || !root_owned_path(exe))
        return 0;
    // The file at that name must be the very one the process runs, not one
    // put there after the process started.
    struct stat st {};
    return lstat(exe.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino ? 1 : 0;
}

extern "C" int servctl_peer_trusted(int sock, uid_t uid, pid_t pid)
{
    if (uid == geteuid())
        return 1;
    if (pid <= 0)
        return 0;
    // The pidfd pins the process the kernel named: once that process is
    // gone, its pid may belong to another program, so a check that outlives
    // it counts for nothing.
    hvc::unique_fd pidfd;
    {
        int fd = -1;
        socklen_t len = sizeof(fd);
        if (getsockopt(sock, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0)
            pidfd.reset(fd);
    }
    if (!pidfd)
        return 0;
    const std::string proc = "/proc/" + std::to_string(pid) + "/exe";
    char exe[PATH_MAX];
    const ssize_t n = readlink(proc.c_str(), exe, sizeof(exe) - 1);
    if (n <= 0)
        return 0;
    exe[n] = '\0';
    struct stat running {};
    if (stat(proc.c_str(), &running) != 0)
        return 0;
    if (!servctl_program_trusted(exe, running.st_dev, running.st_ino))
        return 0;
    return syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0 ? 1 : 0;
}
