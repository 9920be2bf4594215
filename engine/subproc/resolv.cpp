// /etc/resolv.conf is always rewritten in place, never renamed over: in a
// network namespace (`ip netns exec`) it is a bind mount, and elsewhere it
// may be a link into a resolver's run directory that must stay a link.
#include "subproc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hvc::subproc {
namespace {

const char *const resolv_path = "/etc/resolv.conf";
const char *const copy_file = "resolv.conf";
const char *const mark_file = "resolv.state";  // "present" or "absent"
constexpr std::size_t max_resolv = std::size_t(1) << 20;

enum class resolv_read { ok, absent, failed };

// Links are followed: the file may be a link into a resolver's directory.
resolv_read read_resolv(std::string &out)
{
    unique_fd fd(open(resolv_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return errno == ENOENT ? resolv_read::absent : resolv_read::failed;
    return read_open_file(fd.get(), out, max_resolv) == read_result::ok ? resolv_read::ok : resolv_read::failed;
}

// Same inode, same mode and owner; only the bytes change.
bool rewrite_resolv(std::string_view data, bool create)
{
    unique_fd fd(create ? open(resolv_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)
                        : open(resolv_path, O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        say("cannot open %s: %s", resolv_path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        say("%s is not a plain file; left alone", resolv_path);
        return false;
    }
    off_t at = 0;
    while (!data.empty()) {
        ssize_t n = pwrite(fd.get(), data.data(), data.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            say("cannot write %s: %s", resolv_path, strerror(errno));
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        at += n;
    }
    if (ftruncate(fd.get(), at) != 0) {
        say("cannot cut %s to size: %s", resolv_path, strerror(errno));
        return false;
    }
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

void clear_resolv_state(state &st)
{
    remove_at(st.user.get(), resolv_ours_file);
    remove_at(st.user.get(), mark_file);
    remove_at(st.user.get(), copy_file);
}

}  // namespace

// Only a resolv.conf that is still as this tunnel left it is put back:
// whatever changed it since (an administrator, a resolver, another
// tunnel) has the last word, and the backup is dropped.
bool restore_resolv(state &st)
{
    mark m = read_mark(st);
    if (m == mark::none)
        return true;
    bool ok = true;
    std::string saved, ours, now;
    bool have_ours = read_file_at(st.user.get(), resolv_ours_file, ours, max_resolv) == read_result::ok;
    resolv_read r = read_resolv(now);
    if (m == mark::failed ||
        (m == mark::present && read_file_at(st.user.get(), copy_file, saved, max_resolv) != read_result::ok)) {
        say("the resolv.conf backup is unreadable; resolv.conf left as it is");
        ok = false;
    } else if (r == resolv_read::failed) {
        say("cannot read %s; left as it is", resolv_path);
        ok = false;
    } else if (m == mark::absent ? r == resolv_read::absent : (r == resolv_read::ok && now == saved)) {
        // Already as it was.
    } else if (!have_ours || r != resolv_read::ok || now != ours) {
        say("%s was changed since this tunnel set it; left as it is", resolv_path);
    } else if (m == mark::absent) {
        struct stat lst;
        if (lstat(resolv_path, &lst) == 0 && S_ISREG(lst.st_mode) && unlink(resolv_path) != 0) {
            say("cannot remove %s: %s", resolv_path, strerror(errno));
            ok = false;
        }
    } else if (!rewrite_resolv(saved, false)) {
        ok = false;
    }
    if (ok)
        clear_resolv_state(st);
    return ok;
}

bool backup_resolv(state &st)
{
    if (read_mark(st) != mark::none) {
        say("resolv.conf of an earlier tunnel was not restored; restoring it first");
        if (!restore_resolv(st))
            return false;
    }
    std::string text;
    switch (read_resolv(text)) {
    case resolv_read::failed:
        say("cannot read %s; no backup made", resolv_path);
        return false;
    case resolv_read::absent:
        if (!write_file_at(st.user.get(), mark_file, "absent\n")) {
            say("cannot write the resolv.conf backup");
            return false;
        }
        return true;
    case resolv_read::ok:
        break;
    }
    if (!write_file_at(st.user.get(), copy_file, text) ||
        !write_file_at(st.user.get(), mark_file, "present\n")) {
        say("cannot write the resolv.conf backup");
        clear_resolv_state(st);
        return false;
    }
    return true;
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
    std::string original;
    if (m == mark::present && read_file_at(st.user.get(), copy_file, original, max_resolv) != read_result::ok) {
        say("the resolv.conf backup is unreadable; name servers not set");
        return false;
    }
    std::string now;
    resolv_read r = read_resolv(now);
    if (r == resolv_read::failed) {
        say("cannot read %s; name servers not set", resolv_path);
        return false;
    }
    if (r == resolv_read::ok && other_tunnel_holds_resolv(st, now)) {
        say("%s holds the name servers of another user's tunnel; left as it is", resolv_path);
        return false;
    }
    // Recorded first: a restore after we are killed half-way then knows
    // the file as we meant to leave it.
    const std::string text = tunnel_resolv_conf(original, nameservers, suffix);
    if (!write_file_at(st.user.get(), resolv_ours_file, text)) {
        say("cannot record the tunnel's resolv.conf; name servers not set");
        return false;
    }
    return rewrite_resolv(text, r == resolv_read::absent);
}

}  // namespace hvc::subproc
