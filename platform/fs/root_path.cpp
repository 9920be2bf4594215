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

// Whose links and folders a walk trusts: root's, and those of `owner`.
// With `folders` set, every folder a name is looked up in must be one
// that nobody else can change. Without `owner_links`, only root's links
// are followed, and only where root alone can change their folder: root
// acting for a user goes where the user's folders lead, never where the
// user's link points.
struct rule {
    uid_t owner = 0;
    bool folders = false;
    bool owner_links = true;

    bool trusts(uid_t uid) const { return uid == 0 || uid == owner; }
    bool trusts_link(uid_t uid) const { return uid == 0 || (owner_links && uid == owner); }
    // Only the trusted can put, rename or remove names in it.
    bool closed(const struct stat &folder) const
    {
        return S_ISDIR(folder.st_mode) && trusts(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
    // Only those whose links are followed can put or swap a link in it.
    bool holds_links(const struct stat &folder) const
    {
        return S_ISDIR(folder.st_mode) && trusts_link(folder.st_uid) && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }
};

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

// The walk's folders from where it started to where it stands; ".." pops
// one.
class walk {
public:
    explicit walk(rule r = {}) : rule_(r) {}

    // From "/", or from the folder `from` for a relative path.
    bool start(int from = -1)
    {
        hvc::unique_fd top(from < 0 ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : fcntl(from, F_DUPFD_CLOEXEC, 0));
        if (!top)
            return false;
        folders_.clear();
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
        if (!rule_.trusts_link(st.st_uid) || fstat(top(), &folder) != 0 || !rule_.holds_links(folder) ||
            ++links_ > max_links) {
            errno = ELOOP;
            return -1;
        }
        char target[PATH_MAX];
        const ssize_t n = readlinkat(top(), name.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            return -1;
        target[n] = '\0';
        if (target[0] == '/' && !start())
            return -1;
        split_into(rest, target, true);
        return 1;
    }

    // Steps into the folder name of the current folder.
    bool enter(const std::string &name, std::deque<std::string> &rest)
    {
        if (name == "..") {
            if (folders_.size() > 1) {
                folders_.pop_back();
                return true;
            }
            // Above where a relative walk started; "/" is its own parent.
            hvc::unique_fd up(openat(top(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!up)
                return false;
            folders_.back() = std::move(up);
            return true;
        }
        const int link = follow_link(name, rest);
        if (link != 0)
            return link > 0;
        hvc::unique_fd next(openat(top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return false;
        if (rule_.folders && !settled(next.get())) {
            errno = EPERM;
            return false;
        }
        folders_.push_back(std::move(next));
        return true;
    }

private:
    // Whether the folder `entry`, just opened in the current folder, is
    // where nobody else could have put it: the current folder is closed, or
    // it is sticky and both it and the entry are trusted (others can then
    // neither rename nor remove the entry, as in /tmp).
    bool settled(int entry) const
    {
        struct stat folder {}, st {};
        if (fstat(top(), &folder) != 0 || fstat(entry, &st) != 0)
            return false;
        if (rule_.closed(folder))
            return true;
        return S_ISDIR(folder.st_mode) && (folder.st_mode & S_ISVTX) != 0 && rule_.trusts(folder.st_uid) &&
               rule_.trusts(st.st_uid);
    }

    rule rule_;
    std::vector<hvc::unique_fd> folders_;
    int links_ = 0;
};

// Walks every component but the last; the walk then stands in the folder
// that holds it. Links met as the last component are followed only when
// follow_last is set (and the walk goes on into their target).
bool walk_to_last(walk &w, const char *path, std::string &last, bool follow_last, int from = -1)
{
    if (path == nullptr || (path[0] != '/' && from < 0)) {
        errno = EINVAL;
        return false;
    }
    if (!w.start(path[0] == '/' ? -1 : from))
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
    last.assign(1, '.');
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
    // Root acts on the entry itself: a folder on the way that a user can
    // change would let the user swap which of root's folders it names.
    walk w(rule{0, true});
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

namespace {

int parent_for(uid_t owner, int from, const std::string &path, std::string &name, bool follow_last)
{
    walk w(rule{owner, true});
    std::string last;
    if (path.empty() || path.find('\0') != std::string::npos ||
        !walk_to_last(w, path.c_str(), last, follow_last, from))
        return -1;
    if (last.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return -1;
    }
    name = std::move(last);
    return fcntl(w.top(), F_DUPFD_CLOEXEC, 0);
}

} // namespace

int hvc::walk_open_target_parent_for(uid_t owner, int from, const std::string &path, std::string &name)
{
    return parent_for(owner, from, path, name, true);
}

int hvc::walk_open_parent_for(uid_t owner, int from, const std::string &path, std::string &name)
{
    return parent_for(owner, from, path, name, false);
}

int hvc::walk_open_parent_of(uid_t owner, const std::string &path, std::string &name)
{
    walk w(rule{owner, true, false});
    std::string last;
    if (path.empty() || path.find('\0') != std::string::npos || !walk_to_last(w, path.c_str(), last, false))
        return -1;
    if (last.empty() || last == "." || last == ".." || last.size() > NAME_MAX) {
        errno = EINVAL;
        return -1;
    }
    name = std::move(last);
    return fcntl(w.top(), F_DUPFD_CLOEXEC, 0);
}

int hvc::walk_open_parent_to_take(const std::string &path, std::string &name)
{
    walk w;
    std::string last;
    if (path.empty() || path.find('\0') != std::string::npos || !walk_to_last(w, path.c_str(), last, false))
        return -1;
    if (last.empty() || last == "." || last == ".." || last.size() > NAME_MAX) {
        errno = EINVAL;
        return -1;
    }
    name = std::move(last);
    return fcntl(w.top(), F_DUPFD_CLOEXEC, 0);
}
