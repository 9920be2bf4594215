#include "platform/fs/root_path.h"

#include "engine/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

// A folder only root can change: root's and writable by nobody else, or
// sticky, so that others cannot rename or remove what root owns in it.
bool root_folder(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX));
}

constexpr int max_links = 40;

void split_into(std::deque<std::string> &parts, const std::string &path, bool at_front)
{
    std::vector<std::string> found;
    for (size_t at = 0; at <= path.size();) {
        const size_t slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (!part.empty() && part != ".")
            found.push_back(part);
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (at_front)
        parts.insert(parts.begin(), found.begin(), found.end());
    else
        parts.insert(parts.end(), found.begin(), found.end());
}

// The walk's folders from "/" to where it stands; ".." pops one.
class walk {
public:
    bool start()
    {
        hvc::unique_fd top(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!top)
            return false;
        folders_.push_back(std::move(top));
        return true;
    }

    int top() const { return folders_.back().get(); }

    // The entry name in the current folder when it is a link this walk may
    // follow; its target is put in front of what is left. 1 followed, 0 not a
    // link, -1 a link that is not followed (errno ELOOP) or cannot be read.
    int follow_link(const std::string &name, std::deque<std::string> &rest)
    {
        struct stat st {};
        if (fstatat(top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return 0;
        struct stat folder {};
        if (st.st_uid != 0 || fstat(top(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
            (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ++links_ > max_links) {
            errno = ELOOP;
            return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(top(), name.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        if (target[0] == '/')
            folders_.resize(1);
        split_into(rest, target, true);
        return 1;
    }

    // Steps into the folder name of the current folder.
    bool enter(const std::string &name, std::deque<std::string> &rest)
    {
        if (name == "..") {
            if (folders_.size() > 1)
                folders_.pop_back();
            return true;
        }
        const int link = follow_link(name, rest);
        if (link != 0)
            return link > 0;
        hvc::unique_fd next(openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return false;
        folders_.push_back(std::move(next));
        return true;
    }

private:
    std::vector<hvc::unique_fd> folders_;
    int links_ = 0;
};

// Walks every component but the last; the walk then stands in the folder
// that holds it. Links met as the last component are followed only when
// follow_last is set (and the walk goes on into their target).
bool walk_to_last(walk &w, const char *path, std::string &last, bool follow_last)
{
    if (path == nullptr || path[0] != '/') {
        errno = EINVAL;
        return false;
    }
    if (!w.start())
        return false;
    std::deque<std::string> rest;
    split_into(rest, path, false);
    while (!rest.empty()) {
        std::string name = std::move(rest.front());
        rest.pop_front();
        if (rest.empty() && name != "..") {
            if (!follow_last) {
                last = std::move(name);
                return true;
            }
            const int link = w.follow_link(name, rest);
            if (link < 0)
                return false;
            if (link == 0) {
                last = std::move(name);
                return true;
            }
            continue;
        }
        if (!w.enter(name, rest))
            return false;
    }
    // The path ends in "/" itself or in "..": the folder the walk stands in.
    last = ".";
    return true;
}

} // namespace

extern "C" int hvc_root_owned_path(const char *path)
{
    if (path == nullptr || path[0] != '/')
        return 0;
    struct stat st {};
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return 0;
    std::string dir = path;
    for (;;) {
        const size_t slash = dir.rfind('/');
        if (slash == std::string::npos)
            return 0;
        dir.resize(slash == 0 ? 1 : slash);
        if (lstat(dir.c_str(), &st) != 0 || !root_folder(st))
            return 0;
        if (dir == "/")
            return 1;
    }
}

extern "C" int hvc_walk_open(const char *path, int flags, mode_t mode)
{
    walk w;
    std::string last;
    if (!walk_to_last(w, path, last, true))
        return -1;
    return openat(w.top(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

namespace {

int open_parent(const char *path, char *name, size_t size, bool follow_last)
{
    walk w;
    std::string last;
    if (name == nullptr || !walk_to_last(w, path, last, follow_last))
        return -1;
    if (last.empty() || last == "." || last == ".." || last.size() >= size) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(name, last.c_str(), last.size() + 1);
    return fcntl(w.top(), F_DUPFD_CLOEXEC, 0);
}

} // namespace

extern "C" int hvc_walk_open_parent(const char *path, char *name, size_t size)
{
    return open_parent(path, name, size, false);
}

extern "C" int hvc_walk_open_target_parent(const char *path, char *name, size_t size)
{
    return open_parent(path, name, size, true);
}
