// /etc/resolv.conf is edited, never rebuilt from a copy: a tunnel adds its
// lines, each after a mark of its own (parse.h), and its restore takes away
// exactly those, whatever else changed meanwhile. The file keeps its
// identity: in a network namespace it is a bind mount, elsewhere it may be
// a link into a resolver's run directory that must stay a link, so it is
// rewritten in place, never renamed over.
#include "subproc.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace hvc::subproc {
namespace {

const char *const resolv_path = "/etc/resolv.conf";
// "present" or "absent": whether command 6 found the file.
const char *const mark_file = "resolv.state";
// The lines command 1 added, one a line: written before the file changes.
const char *const added_file = "resolv.added";
constexpr std::size_t max_resolv = std::size_t(1) << 20;
// systemd-resolved's own folder: not root's, but its owner is the resolver.
const std::string resolved_dir = "/run/systemd/resolve";

enum class opened { ok, absent, failed };

// A link is followed only into folders that nobody but root (and, for its
// own folder, systemd-resolved) can change, each opened by descriptor from
// the root down, so that what is checked is what is written.
opened open_link_target(int flags, unique_fd &out)
{
    char canonical[PATH_MAX];
    if (!realpath(resolv_path, canonical)) {
        if (errno == ENOENT) {
            say("%s is a link that leads nowhere; left alone", resolv_path);
            return opened::failed;
        }
        say("cannot follow %s: %s", resolv_path, strerror(errno));
        return opened::failed;
    }
    const std::string target = canonical;
    unique_fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string at;
    std::size_t start = 1;
    while (dir) {
        struct stat st;
        const bool resolved_folder = at == resolved_dir;
        if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
            !(root_only_dir(st) || (resolved_folder && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0))) {
            say("%s leads to %s, in a folder that others can change; left alone", resolv_path, target.c_str());
            return opened::failed;
        }
        std::size_t slash = target.find('/', start);
        std::string part = target.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (slash == std::string::npos) {
            out.reset(openat(dir.get(), part.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            if (!out) {
                say("cannot open %s: %s", target.c_str(), strerror(errno));
                return opened::failed;
            }
            if (resolved_folder)
                say("%s is systemd-resolved's %s: resolved may replace the tunnel's name servers", resolv_path,
                    target.c_str());
            return opened::ok;
        }
        at += "/" + part;
        dir.reset(openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        start = slash + 1;
    }
    say("%s leads to %s, which moved meanwhile; left alone", resolv_path, target.c_str());
    return opened::failed;
}

// resolv.conf for reading (and writing when `write`); created when `create`.
opened open_resolv(bool write, bool create, unique_fd &out)
{
    const int flags = write ? O_RDWR : O_RDONLY;
    out.reset(open(resolv_path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out && errno == ELOOP)
        return open_link_target(flags, out) == opened::ok ? opened::ok : opened::failed;
    if (!out && errno == ENOENT && create)
        out.reset(open(resolv_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) {
        if (errno == ENOENT)
            return opened::absent;
        say("cannot open %s: %s", resolv_path, strerror(errno));
        return opened::failed;
    }
    struct stat st;
    if (fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        say("%s is not a plain file; left alone", resolv_path);
        return opened::failed;
    }
    return opened::ok;
}

bool read_resolv(int fd, std::string &text)
{
    text.clear();
    char buf[16384];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_resolv) {
            say("cannot read %s", resolv_path);
            return false;
        }
        if (n == 0)
            return true;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

// Room for `size` bytes, taken before any byte of the file changes: on a
// full file system the text would otherwise stop half-way, with the
// administrator's last lines gone. The blocks are reserved without a new
// size where the file system can; elsewhere the file is lengthened with
// blanks (harmless at its end) and cut back when that fails.
bool reserve_length(int fd, std::size_t old_size, std::size_t size)
{
    if (size <= old_size)
        return true;
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        say("no room to write %s: %s", resolv_path, strerror(errno));
        return false;
    }
    const std::string blanks(size - old_size, ' ');
    std::size_t done = 0;
    while (done < blanks.size()) {
        ssize_t n = pwrite(fd, blanks.data() + done, blanks.size() - done, static_cast<off_t>(old_size + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say("no room to write %s: %s", resolv_path, strerror(n < 0 ? errno : ENOSPC));
            if (ftruncate(fd, static_cast<off_t>(old_size)) != 0)
                say("cannot cut %s back to size: %s", resolv_path, strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Same inode, mode and owner; only the bytes change. The new text goes in
// with one write, padded with blanks over the rest of the old one, and only
// then is the file cut: no moment shows old bytes after new ones. Its room
// is taken first, so a write can only fail before it changed anything.
bool rewrite_in_place(int fd, std::string_view text, std::size_t old_size)
{
    if (!reserve_length(fd, old_size, text.size()))
        return false;
    std::string data(text);
    if (data.size() < old_size)
        data.append(old_size - data.size(), ' ');
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say("cannot write %s: %s", resolv_path, strerror(errno));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
        say("cannot cut %s to size: %s", resolv_path, strerror(errno));
        return false;
    }
    fsync(fd);
    return true;
}

enum class mark { none, present, absent, failed };

mark read_mark(state &st)
{
    std::string m;
    switch (read_file_at(st.user.get(), mark_file, m, 64)) {
    case read_result::missing:
        return mark::none;
    case read_result::failed:
        return mark::failed;
    case read_result::ok:
        break;
    }
    if (m == "present\n")
        return mark::present;
    if (m == "absent\n")
        return mark::absent;
    return mark::failed;
}

// The lines this user's tunnel added; false when the record is unreadable.
bool read_added(state &st, std::vector<std::string> &out)
{
    out.clear();
    std::string text;
    switch (read_file_at(st.user.get(), added_file, text, 65536)) {
    case read_result::missing:
        return true;
    case read_result::failed:
        return false;
    case read_result::ok:
        break;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return true;
}

void clear_resolv_state(state &st)
{
    remove_at(st.user.get(), added_file);
    remove_at(st.user.get(), mark_file);
    // Left by earlier versions, which kept a copy of the whole file.
    remove_at(st.user.get(), "resolv.conf");
    remove_at(st.user.get(), "resolv.ours");
}

bool only_blanks(std::string_view text)
{
    return text.find_first_not_of(" \t\n") == std::string_view::npos;
}

}  // namespace

bool restore_resolv(state &st)
{
    mark m = read_mark(st);
    std::vector<std::string> added;
    if (!read_added(st, added)) {
        say("the record of what the tunnel added to resolv.conf is unreadable; resolv.conf left as it is");
        return false;
    }
    if (added.empty()) {
        clear_resolv_state(st);
        return true;
    }
    unique_fd fd;
    switch (open_resolv(true, false, fd)) {
    case opened::absent:
        clear_resolv_state(st);
        return true;
    case opened::failed:
        say("cannot read %s; left as it is", resolv_path);
        return false;
    case opened::ok:
        break;
    }
    std::string text;
    if (!read_resolv(fd.get(), text))
        return false;
    bool kept = false;
    const std::string without = resolv_without_tunnel(text, st.owner, added, &kept);
    if (kept)
        say("a line the tunnel added to %s was changed since; left as it is", resolv_path);
    if (without != text) {
        struct stat lst;
        // A file that was not there before the tunnel goes again, unless
        // someone wrote into it meanwhile.
        if (m == mark::absent && only_blanks(without) && lstat(resolv_path, &lst) == 0 && S_ISREG(lst.st_mode)) {
            if (unlink(resolv_path) != 0) {
                say("cannot remove %s: %s", resolv_path, strerror(errno));
                return false;
            }
        } else if (!rewrite_in_place(fd.get(), without, text.size())) {
            return false;
        }
    }
    clear_resolv_state(st);
    return true;
}

bool backup_resolv(state &st)
{
    std::vector<std::string> added;
    if (read_mark(st) != mark::none || !read_added(st, added) || !added.empty()) {
        say("resolv.conf of an earlier tunnel was not restored; restoring it first");
        if (!restore_resolv(st))
            return false;
    }
    unique_fd fd;
    const char *state_text = "present\n";
    switch (open_resolv(false, false, fd)) {
    case opened::failed:
        say("cannot read %s; no backup made", resolv_path);
        return false;
    case opened::absent:
        state_text = "absent\n";
        break;
    case opened::ok:
        break;
    }
    if (!write_file_at(st.user.get(), mark_file, state_text)) {
        say("cannot write the resolv.conf backup");
        return false;
    }
    return true;
}

probe resolv_held_by_other(const std::vector<tunnel> &others, const state &st)
{
    if (others.empty())
        return probe::no;
    unique_fd fd;
    switch (open_resolv(false, false, fd)) {
    case opened::absent:
        return probe::no;
    case opened::failed:
        return probe::error;
    case opened::ok:
        break;
    }
    std::string text;
    if (!read_resolv(fd.get(), text))
        return probe::error;
    for (unsigned user : resolv_mark_users(text))
        for (const auto &t : others)
            if (user == t.user && user != st.owner)
                return probe::yes;
    return probe::no;
}

bool setup_resolv(state &st, const std::vector<std::uint32_t> &nameservers, const std::string &suffix)
{
    if (nameservers.empty() && suffix.empty())
        return true;
    mark m = read_mark(st);
    if (m != mark::present && m != mark::absent) {
        say("no resolv.conf backup (command 6 has not run); name servers not set");
        return false;
    }
    std::vector<std::string> earlier, added;
    if (!read_added(st, earlier)) {
        say("the record of what the tunnel added to resolv.conf is unreadable; name servers not set");
        return false;
    }
    unique_fd fd;
    if (open_resolv(true, true, fd) != opened::ok) {
        say("cannot read %s; name servers not set", resolv_path);
        return false;
    }
    std::string text;
    if (!read_resolv(fd.get(), text))
        return false;
    // Lines of an earlier run of this tunnel (killed half-way) go first.
    const std::string base = resolv_without_tunnel(text, st.owner, earlier);
    const std::string with = resolv_with_tunnel(base, st.owner, nameservers, suffix, added);
    std::string record;
    for (const auto &l : added)
        record += l + "\n";
    for (const auto &l : earlier)
        if (std::find(added.begin(), added.end(), l) == added.end())
            record += l + "\n";
    // Recorded first: a restore after we are killed half-way then knows
    // the lines we meant to add.
    if (!write_file_at(st.user.get(), added_file, record)) {
        say("cannot record the tunnel's resolv.conf lines; name servers not set");
        return false;
    }
    return rewrite_in_place(fd.get(), with, text.size());
}

}  // namespace hvc::subproc
