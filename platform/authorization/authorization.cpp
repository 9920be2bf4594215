#include "platform/authorization/authorization.h"

#include "platform/commoncrypto/digest.h"
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace authz_exec {

namespace {

agent &current_agent()
{
    static agent a;
    return a;
}

// Compares two digests without stopping at the first difference.
bool same_digest(const std::string &a, const std::string &b)
{
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// The accounts file decides who is an administrator: it counts only when
// nobody but its owner (root, or this process's own user) can change it, and
// is not reached through a link. Empty when it does not count.
std::string read_accounts(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "";
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool is_admin(const credentials &c)
{
    if (c.name.empty())
        return false;
    std::istringstream in(read_accounts(accounts_file()));
    const std::string digest = cc::sha256_hex(c.password);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon != c.name.size() || line.compare(0, colon, c.name) != 0)
            continue;
        return same_digest(line.substr(colon + 1), digest);
    }
    return false;
}

} // namespace

void set_agent(agent a)
{
    current_agent() = std::move(a);
}

std::string accounts_file()
{
    return macos_path("/etc/admin_accounts");
}

std::unique_ptr<reference> reference::create(uint32_t)
{
    return std::unique_ptr<reference>(new reference());
}

reference::~reference() = default;

status reference::copy_rights(const std::vector<item> &rights, uint32_t flags)
{
    std::vector<std::string> wanted;
    for (const auto &r : rights)
        if (!has_right(r.name))
            wanted.push_back(r.name);
    if (wanted.empty())
        return success;
    if (!(flags & flag_interaction_allowed))
        return interaction_not_allowed;
    auto &a = current_agent();
    if (!a)
        return canceled;
    const auto answer = a(wanted.front(), rights.front().value);
    if (!answer)
        return canceled;
    if (!is_admin(*answer))
        return denied;
    if (flags & flag_extend_rights)
        granted_.insert(granted_.end(), wanted.begin(), wanted.end());
    return success;
}

bool reference::has_right(const std::string &name) const
{
    return std::find(granted_.begin(), granted_.end(), name) != granted_.end();
}

status reference::execute_with_privileges(const char *path, uint32_t, char *const *arguments, FILE **pipe)
{
    if (path == nullptr || path[0] == '\0')
        return tool_execute_failure;
    if (!has_right("system.privilege.admin"))
        return denied;

    int comm[2] = {-1, -1};
    if (pipe && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, comm) != 0)
        return tool_execute_failure;
    // Closed by a successful exec, or carries the child's errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        if (pipe) {
            ::close(comm[0]);
            ::close(comm[1]);
        }
        return tool_execute_failure;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (char *const *a = arguments; a && *a; ++a)
        argv.push_back(*a);
    argv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
        if (pipe) {
            ::dup2(comm[1], STDIN_FILENO);
            ::dup2(comm[1], STDOUT_FILENO);
        }
        ::execv(path, argv.data());
        const int err = errno;
        ssize_t ignored = ::write(report[1], &err, sizeof err);
        (void)ignored;
        ::_exit(127);
    }
    ::close(report[1]);
    if (pipe)
        ::close(comm[1]);
    int err = 0;
    ssize_t got = 0;
    if (pid > 0) {
        do {
            got = ::read(report[0], &err, sizeof err);
        } while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0 || got > 0) {
        if (pipe)
            ::close(comm[0]);
        return tool_execute_failure;
    }
    last_child_ = pid;
    if (pipe) {
        *pipe = ::fdopen(comm[0], "r+");
        if (*pipe == nullptr)
            ::close(comm[0]);
    }
    return success;
}

void reference::free(uint32_t flags)
{
    if (flags & flag_destroy_rights)
        granted_.clear();
}

} // namespace authz_exec
