#include "platform/fs/whole_file.h"

#include "engine/unique_fd.h"
#include "platform/fs/root_path.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

namespace whole_file {

namespace {

using hvc::unique_fd;

int errno_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// Reads from offset 0 up to end of file, or until more than the limit came.
read_result read_open(int fd, size_t limit)
{
    read_result out;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        out.error = errno_or(EIO);
        return out;
    }
    if (!S_ISREG(st.st_mode)) {
        out.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return out;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        out.error = EFBIG;
        return out;
    }
    std::string text;
    try {
        // The size is a hint only: the file may change while it is read.
        text.resize(static_cast<size_t>(st.st_size) + 1);
        size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (text.size() > limit) {
                    out.error = EFBIG;
                    return out;
                }
                text.resize(std::min(text.size() * 2, limit + 1));
            }
            const ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                out.error = errno_or(EIO);
                return out;
            }
            if (n == 0)
                break;
            got += static_cast<size_t>(n);
        }
        text.resize(got);
    } catch (const std::bad_alloc &) {
        out.error = ENOMEM;
        return out;
    }
    out.text = std::move(text);
    return out;
}

int pwrite_all(int fd, std::string_view data, off_t at)
{
    while (!data.empty()) {
        const ssize_t n = pwrite(fd, data.data(), data.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno_or(EIO) : ENOSPC;
        data.remove_prefix(static_cast<size_t>(n));
        at += n;
    }
    return 0;
}

// The in-place rewrite: room for the new text is taken before a byte
// changes, the new text covers the old one (padded with blanks, which a
// property list allows after its end) and is synced, and only then is the
// file cut to length. A crash before the sync leaves the old text or a mix,
// never a file shorter than either.
int rewrite_open(int fd, std::string_view data)
{
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return errno_or(EIO);
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    const size_t old_len = static_cast<size_t>(st.st_size);
    if (data.size() > old_len) {
        const int r = posix_fallocate(fd, 0, static_cast<off_t>(data.size()));
        // Without reservation on this file system the write itself finds out.
        if (r != 0 && r != EOPNOTSUPP && r != EINVAL)
            return r;
    }
    int r = pwrite_all(fd, data, 0);
    if (r == 0 && data.size() < old_len)
        r = pwrite_all(fd, std::string(old_len - data.size(), ' '), static_cast<off_t>(data.size()));
    if (r == 0 && fsync(fd) != 0)
        r = errno_or(EIO);
    if (r == 0 && data.size() < old_len && (ftruncate(fd, static_cast<off_t>(data.size())) != 0 || fsync(fd) != 0))
        r = errno_or(EIO);
    return r;
}

// A name for the new file beside `base` that nobody is likely to hold.
std::string temporary_name(const std::string &base)
{
    static constexpr char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char raw[8] = {};
    if (getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
        const uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9e3779b97f4a7c15ull ^ reinterpret_cast<uintptr_t>(raw);
        for (size_t i = 0; i < sizeof raw; ++i)
            raw[i] ^= static_cast<unsigned char>(mix >> (8 * i));
    }
    std::string name = "." + base + ".";
    for (unsigned char c : raw)
        name += digits[c % (sizeof digits - 1)];
    return name;
}

// Why a file of `owner` may not be replaced through its folder: someone else
// could then swap or remove what this writer put there.
const char *folder_unsafe(const struct stat &dir, uid_t owner)
{
    if ((dir.st_mode & S_IWOTH) != 0)
        return "others may write its folder";
    if ((dir.st_mode & S_IWGRP) != 0)
        return "its folder's group may write the folder";
    // Whatever its mode: the owner may change it at will.
    if (dir.st_uid != owner && dir.st_uid != 0)
        return "another user owns its folder";
    return nullptr;
}

// Whether a failure to make the new file means this writer cannot replace
// the file at all, so that it writes in place instead.
bool not_for_this_writer(int err)
{
    return err == EACCES || err == EPERM;
}

// Removes the temporaries that killed saves of the same file left in the
// folder: only one-link regular files of this writer with the temporary
// names of `base`, older than a minute, whose lock nobody holds, and only
// while the name still names the file that was locked.
void remove_stale_temporaries(int dir, const std::string &base)
{
    const std::string prefix = "." + base + ".";
    unique_fd list(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = list ? fdopendir(list.get()) : nullptr;
    if (d == nullptr)
        return;
    list.release();
    const time_t now = time(nullptr);
    int seen = 0;
    while (const struct dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        // A folder flooded with names costs a bounded walk.
        if (++seen > 4096)
            break;
        if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        unique_fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
            st.st_uid != geteuid() || now - st.st_mtime < 60 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        struct stat named {};
        if (fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino)
            unlinkat(dir, name.c_str(), 0);
    }
    closedir(d);
}

enum class beside { done, failed, fall_back };

// The new text in a new file beside the old one, renamed over it.
beside replace_beside(int dir, const std::string &base, std::string_view data, const struct stat *old, mode_t mode,
                      write_result &res)
{
    std::string tmp;
    unique_fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        tmp = temporary_name(base);
        // A new store is made as it always was; a replacement starts private
        // and takes the old file's owner and mode before it gets any text.
        fd.reset(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, old ? 0600 : mode));
        if (!fd && errno != EEXIST)
            break;
    }
    // Held until the temporary is renamed or the writer ends, killed or
    // not: a later save removes only temporaries whose lock it can take.
    if (fd)
        flock(fd.get(), LOCK_EX | LOCK_NB);
    if (!fd) {
        res.error = errno_or(EEXIST);
        if (not_for_this_writer(res.error)) {
            res.why = "its folder takes no new file from this writer";
            return beside::fall_back;
        }
        return beside::failed;
    }
    auto drop = [&](int err) {
        unlinkat(dir, tmp.c_str(), 0);
        res.error = err;
        return beside::failed;
    };
    if (old) {
        if ((old->st_uid != geteuid() || old->st_gid != getegid()) && fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
            unlinkat(dir, tmp.c_str(), 0);
            res.why = "its owner cannot be kept by this writer";
            return beside::fall_back;
        }
        if (fchmod(fd.get(), old->st_mode & 07777) != 0)
            return drop(errno_or(EIO));
    }
    if (int r = pwrite_all(fd.get(), data, 0); r != 0)
        return drop(r);
    if (fsync(fd.get()) != 0)
        return drop(errno_or(EIO));
    if (close(fd.release()) != 0)
        return drop(errno_or(EIO));
    if (renameat(dir, tmp.c_str(), dir, base.c_str()) != 0)
        return drop(errno_or(EIO));
    remove_stale_temporaries(dir, base);
    // The rename is done: the file is the new one whatever the folder's
    // sync says, so its failure is not the save's.
    fsync(dir);
    res.error = 0;
    return beside::done;
}

// In place, inside the folder: a missing file is made new, an existing one
// rewritten if it is still the file that was examined.
int rewrite_at(int dir, const std::string &base, std::string_view data, const struct stat *old, mode_t mode)
{
    if (!old) {
        unique_fd fd(openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd)
            return errno_or(EIO);
        int r = pwrite_all(fd.get(), data, 0);
        if (r == 0 && fsync(fd.get()) != 0)
            r = errno_or(EIO);
        if (r != 0)
            unlinkat(dir, base.c_str(), 0);  // there was nothing before it
        return r;
    }
    unique_fd fd(openat(dir, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno_or(EIO);
    struct stat now {};
    if (fstat(fd.get(), &now) != 0)
        return errno_or(EIO);
    if (now.st_dev != old->st_dev || now.st_ino != old->st_ino)
        return EAGAIN;  // swapped since it was examined
    return rewrite_open(fd.get(), data);
}

// ---- a user's own link ----
//
// A symbolic link at the path is followed, as it always was, but only to
// what a file at the path would have to be. Where it leads is walked one
// name at a time from the link's folder (platform/fs/root_path.h): a link on
// the way is followed only when it is root's or the user's own in a folder
// nobody else can change, every folder a name is looked up in must be one
// nobody else can change, and so must the folder that holds the file. What
// someone else could have put on the way would choose which file is read or
// written. Nothing is made through a link: the folder it leads to may be
// someone else's choice.

// The folder holding the file that the link `base` in `dir` leads to, and
// the file's name there. A link that leads nowhere is ENOENT to a reader,
// and refused (EPERM) to a writer, who would make a file through it.
struct link_target {
    unique_fd dir;
    std::string name;
    int error = 0;
    const char *why = nullptr;
};

link_target follow_own_link(int dir, const std::string &base, bool writing)
{
    link_target at;
    at.dir.reset(hvc::walk_open_target_parent_for(geteuid(), dir, base, at.name));
    if (!at.dir) {
        at.error = errno_or(ENOENT);
        if (at.error == ELOOP)
            at.why = "its path is a link someone else could have placed";
        else if (at.error == ENOENT && writing)
            at.why = "its link leads to no file";
        else if (at.error == EPERM)
            at.why = "its link leads through a folder others can change";
        if (at.why)
            at.error = EPERM;
        return at;
    }
    struct stat folder {};
    if (fstat(at.dir.get(), &folder) != 0) {
        at.error = errno_or(EIO);
    } else if (folder_unsafe(folder, geteuid()) != nullptr) {
        at.error = EPERM;
        at.why = "its link leads into a folder others can change";
    }
    return at;
}

// Opens the file the link leads to; nothing is made there.
unique_fd open_link_target(const link_target &at, int flags, int &error)
{
    unique_fd fd(openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        error = (errno == ENOENT && (flags & O_ACCMODE) != O_RDONLY) || errno == ELOOP ? EPERM : errno_or(EIO);
    return fd;
}

void rewrite_through_link(int dir, const std::string &base, std::string_view data, write_result &res)
{
    const link_target at = follow_own_link(dir, base, true);
    if (at.error != 0) {
        res.error = at.error;
        res.why = at.why ? at.why : res.why;
        return;
    }
    unique_fd fd = open_link_target(at, O_WRONLY, res.error);
    if (!fd)
        return;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        res.error = errno_or(EIO);
    } else if (!S_ISREG(st.st_mode)) {
        res.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (st.st_uid != geteuid() || st.st_nlink != 1) {
        res.error = EPERM;
        res.why = "its link leads to a file that is not the writer's alone";
    } else {
        res.error = rewrite_open(fd.get(), data);
    }
}

read_result read_through_link(int dir, const std::string &base, size_t limit)
{
    read_result out;
    const link_target at = follow_own_link(dir, base, false);
    if (at.error != 0) {
        out.error = at.error;
        out.why = at.why;
        return out;
    }
    unique_fd fd = open_link_target(at, O_RDONLY, out.error);
    return fd ? read_open(fd.get(), limit) : out;
}

// The folder `path` names a file in, and the file's name there. The folder
// part is walked as a user's own link is: another user's link, or a folder
// someone else can change, on the way would choose which file is read or
// written (EPERM, with the reason). EISDIR for a path that names no file in
// a folder.
struct user_place {
    unique_fd dir;
    std::string name;
    int error = 0;
    const char *why = nullptr;
};

user_place place_of(const char *path, bool writing)
{
    user_place at;
    const std::string whole(path);
    const size_t slash = whole.rfind('/');
    const std::string name = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        at.error = EISDIR;
        return at;
    }
    const bool relative = whole[0] != '/';
    const unique_fd cwd(relative ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
    if (relative && !cwd) {
        at.error = errno_or(ENOENT);
        return at;
    }
    unique_fd walked(hvc::walk_open_parent_for(geteuid(), relative ? cwd.get() : -1, whole, at.name));
    if (!walked) {
        at.error = errno_or(ENOENT);
        if (at.error == ELOOP)
            at.why = "its path leads through a link someone else could have placed";
        else if (at.error == EPERM)
            at.why = "its path leads through a folder others can change";
        if (at.why)
            at.error = EPERM;
        return at;
    }
    // A reader only looks a name up, which a folder others may search but
    // not list allows; new files are made, renamed and synced through a
    // descriptor that can sync.
    at.dir = writing ? unique_fd(openat(walked.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) : std::move(walked);
    if (!at.dir)
        at.error = errno_or(EIO);
    return at;
}

// ---- a privileged writer's view of a store file ----
//
// Root takes a store file only where no one else could have put it or could
// swap it: the path is walked from "/" and a link on the way (its last
// component included) is followed only when it is root's in a folder only
// root can change; the folder that holds the file is the writer's and
// writable by nobody else; the file is the writer's, with one name.

bool privileged()
{
    return geteuid() == 0;
}

// The folder holding the file `path` names, and the file's name there.
struct place {
    unique_fd dir;
    std::string name;
    const char *why = nullptr;
    int error = 0;
};

place trusted_place(const char *path)
{
    place at;
    std::string whole(path);
    if (whole[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            at.error = errno_or(ENOENT);
            at.why = "its folder cannot be found";
            return at;
        }
        whole = std::string(cwd) + "/" + whole;
    }
    char name[NAME_MAX + 1];
    at.dir.reset(hvc_walk_open_target_parent(whole.c_str(), name, sizeof name));
    if (!at.dir) {
        at.error = errno_or(ENOENT);
        at.why = at.error == ELOOP   ? "a link on its path is not root's in a folder only root can change"
                 : at.error == EPERM ? "a folder on its path is one a user can change"
                                     : "its folder cannot be opened";
        if (at.error == ELOOP)
            at.error = EPERM;
        return at;
    }
    at.name = name;
    struct stat folder {};
    if (fstat(at.dir.get(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        at.error = errno_or(ENOTDIR);
        at.why = "its folder cannot be examined";
    } else if (folder.st_uid != geteuid()) {
        at.error = EPERM;
        at.why = "its folder belongs to another user";
    } else if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        at.error = EPERM;
        at.why = "others may change its folder";
    }
    return at;
}

// Why the file examined as `st` is not one this writer may trust.
const char *untrusted_file(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "its path is a link";
    if (!S_ISREG(st.st_mode))
        return nullptr;  // refused as a file of the wrong kind
    if (st.st_uid != geteuid())
        return "it belongs to another user";
    // Made so by a writer with a careless umask, or by someone since: what
    // it holds may be anyone's.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return "others may write it";
    // None at all is a file replaced since it was opened: it was the one at
    // the path, and is read whole as the old version.
    if (st.st_nlink > 1)
        return "it has more than one name";
    return nullptr;
}

read_result read_trusted(const char *path, size_t limit)
{
    read_result out;
    place at = trusted_place(path);
    if (!at.dir) {
        out.error = at.error;
        out.why = at.why;
        return out;
    }
    unique_fd fd(openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        out.error = errno_or(EIO);
        if (out.error == ELOOP) {
            out.error = EPERM;
            out.why = "its path is a link";
        }
        return out;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        out.error = errno_or(EIO);
        return out;
    }
    // A folder or a FIFO is refused for what it is, wherever it lies.
    if (S_ISREG(st.st_mode)) {
        const char *why = at.why ? at.why : untrusted_file(st);
        if (why) {
            out.error = EPERM;
            out.why = why;
            return out;
        }
    }
    return read_open(fd.get(), limit);
}

write_result replace_trusted(const char *path, std::string_view data, mode_t mode)
{
    write_result res;
    place at = trusted_place(path);
    if (!at.dir || at.why) {
        res.error = at.error;
        res.why = at.why;
        return res;
    }
    struct stat old {};
    const bool have_old = fstatat(at.dir.get(), at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_old && errno != ENOENT) {
        res.error = errno_or(EIO);
        return res;
    }
    if (have_old && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        res.error = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return res;
    }
    if (have_old) {
        if (const char *why = untrusted_file(old)) {
            res.error = EPERM;
            res.why = why;
            return res;
        }
    }
    // The walk's descriptor only names the folder; the new file is made,
    // renamed and synced through one that can.
    unique_fd dir(openat(at.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        res.error = errno_or(EIO);
        return res;
    }
    // Root's new store is nobody else's to write, whatever the umask.
    mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
    if (replace_beside(dir.get(), at.name, data, have_old ? &old : nullptr, mode, res) == beside::fall_back) {
        // Root is not written in place: whatever kept it from replacing the
        // file whole may also be someone else's doing.
        res.error = EPERM;
    }
    return res;
}

}  // namespace

read_result read_path(const char *path, size_t limit)
{
    read_result out;
    if (path == nullptr || *path == '\0') {
        out.error = ENOENT;
        return out;
    }
    if (privileged())
        return read_trusted(path, limit);
    user_place at = place_of(path, false);
    if (at.error == EISDIR) {
        // A folder named as one: refused for what it is.
        unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) {
            out.error = errno_or(EIO);
            return out;
        }
        return read_open(fd.get(), limit);
    }
    if (!at.dir) {
        out.error = at.error;
        out.why = at.why;
        return out;
    }
    // O_NONBLOCK: a FIFO at the path must not hold the reader until a
    // writer comes; it is refused as soon as it is examined.
    unique_fd fd(openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ELOOP)
        return read_through_link(at.dir.get(), at.name, limit);
    if (!fd) {
        out.error = errno_or(EIO);
        return out;
    }
    return read_open(fd.get(), limit);
}

read_result read_fd(int fd)
{
    return read_open(fd, kMaxWholeFile);
}

write_result replace_path(const char *path, std::string_view data, mode_t mode)
{
    write_result res;
    if (path == nullptr || *path == '\0') {
        res.error = ENOENT;
        return res;
    }
    if (privileged())
        return replace_trusted(path, data, mode);
    user_place at = place_of(path, true);
    if (!at.dir) {
        res.error = at.error;
        res.why = at.why;
        return res;
    }
    const unique_fd dir = std::move(at.dir);
    const std::string &base = at.name;
    struct stat old {};
    const bool have_old = fstatat(dir.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_old && errno != ENOENT) {
        res.error = errno_or(EIO);
        return res;
    }
    if (have_old && S_ISLNK(old.st_mode)) {
        res.in_place = true;
        res.why = "its path is a symbolic link";
        rewrite_through_link(dir.get(), base, data, res);
        return res;
    }
    if (have_old && !S_ISREG(old.st_mode)) {
        // A FIFO or device would hold or swallow the text; a folder cannot take it.
        res.error = S_ISDIR(old.st_mode) ? EISDIR : EINVAL;
        return res;
    }
    struct stat folder {};
    if (fstat(dir.get(), &folder) != 0) {
        res.error = errno_or(EIO);
        return res;
    }
    // Another user's file where others can put names was perhaps put there
    // to be written into: the writer's text would be that user's to read.
    if (have_old && old.st_uid != geteuid() && folder_unsafe(folder, geteuid())) {
        res.error = EPERM;
        res.why = "it is another user's file in a folder others can change";
        return res;
    }
    // A second name there may have been put by another user for one of the
    // writer's files elsewhere: the in-place rewrite would land in that file.
    if (have_old && old.st_nlink > 1 && folder_unsafe(folder, geteuid())) {
        res.error = EPERM;
        res.why = "it has more than one name in a folder others can change";
        return res;
    }
    res.why = folder_unsafe(folder, have_old ? old.st_uid : geteuid());
    if (res.why == nullptr) {
        switch (replace_beside(dir.get(), base, data, have_old ? &old : nullptr, mode, res)) {
        case beside::done:
        case beside::failed:
            return res;
        case beside::fall_back:
            break;
        }
    }
    res.in_place = true;
    res.error = rewrite_at(dir.get(), base, data, have_old ? &old : nullptr, mode);
    return res;
}

write_result rewrite_fd(int fd, std::string_view data)
{
    write_result res;
    // Writes at an offset land at the end on a descriptor that appends, and
    // the cut to length would then keep the old text's start.
    const int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY)
        res.error = EBADF;
    else if ((flags & O_APPEND) != 0)
        res.error = EINVAL;
    else
        res.error = rewrite_open(fd, data);
    return res;
}

}  // namespace whole_file
