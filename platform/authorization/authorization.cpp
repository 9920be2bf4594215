/*
 * Grants administrator rights to a reference once an agent supplies an administrator's name and
 * password, then starts tools as child processes for references that hold
 * "system.privilege.admin". copy_rights asks the one agent set by set_agent and checks the answer
 * against the accounts file by comparing SHA-256 hex digests; only with flag_extend_rights are the
 * rights recorded in the reference. execute_with_privileges checks that record, builds argv and a
 * fixed environment, clones a child and learns from a close-on-exec pipe whether exec succeeded. A
 * held child's pidfd stays in the reference until take_last_child_pidfd hands it over or the
 * destructor closes it.
 */
#include "platform/authorization/authorization.h"

#include "platform/commoncrypto/digest.h"
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string_view>
#include <utility>

extern char **environ;

#ifndef P_PIDFD
// The waitid id type that names a child by its pidfd, for headers that do not define it.
#define P_PIDFD 3
#endif

namespace authz_exec {

namespace {

agent &current_agent()
{
    // One agent per process, shared by every reference; set_agent replaces it for all of them.
    static agent a;
    return a;
}

// Compares two digests without stopping at the first difference.
bool same_digest(const std::string &a, const std::string &b)
{
    // Unequal lengths never match, and neither do two empty strings, so a line with nothing after
    // the colon grants nothing.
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
    // Only a regular file owned by root or the effective user, with no group or other write bit,
    // is read; otherwise the text stays empty and is_admin finds no account.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Letters, digits and "_.@-", as in en_US.UTF-8 or de_DE@euro; never a path.
bool plain_locale_name(std::string_view name)
{
    // A leading dot is refused, so "." and ".." never pass; "/" is not in the allowed set at all.
    return !name.empty() && name.size() <= 64 && name.front() != '.' &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '@' || c == '-';
           });
}

bool is_admin(const credentials &c)
{
    if (c.name.empty())
        return false;
    std::istringstream in(read_accounts(accounts_file()));
    const std::string digest = cc::sha256_hex(c.password);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        // The colon must sit exactly at the name's length: for name "bob", the line "bobby:..."
        // has its colon at 5, not 3, and is skipped.
        if (colon != c.name.size() || line.compare(0, colon, c.name) != 0)
            continue;
        // The first line for the name decides; later lines for the same name are never consulted.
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

std::vector<std::string> tool_environment()
{
    std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
    const char *lang = std::getenv("LANG");
    // "de_DE@euro" is passed on; "../x" starts with a dot and gives "LANG=C", as does an unset
    // LANG.
    env.push_back(std::string("LANG=") + (lang && plain_locale_name(lang) ? lang : "C"));
    // Both the real and the effective user must be root.
    if (::getuid() == 0 && ::geteuid() == 0) {
        for (char **e = environ; e && *e; ++e)
            if (std::strncmp(*e, "HVC_", 4) == 0)
                env.emplace_back(*e);
    }
    return env;
}

std::unique_ptr<reference> reference::create(uint32_t)
{
    // The flags are ignored; a new reference holds no rights.
    return std::unique_ptr<reference>(new reference());
}

reference::~reference()
{
    if (last_child_pidfd_ >= 0)
        ::close(last_child_pidfd_);
}

status reference::copy_rights(const std::vector<item> &rights, uint32_t flags)
{
    // Only rights not yet held are asked for; when all are held, success comes back even without
    // flag_interaction_allowed.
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
    // The agent sees the first missing right's name and the value of the first requested item.
    const auto answer = a(wanted.front(), rights.front().value);
    if (!answer)
        return canceled;
    if (!is_admin(*answer))
        return denied;
    // Without flag_extend_rights the answer is checked and success returned, but nothing is
    // recorded, so has_right stays false.
    if (flags & flag_extend_rights)
        granted_.insert(granted_.end(), wanted.begin(), wanted.end());
    return success;
}

bool reference::has_right(const std::string &name) const
{
    return std::find(granted_.begin(), granted_.end(), name) != granted_.end();
}

status reference::execute_with_privileges(const char *path, uint32_t options, char *const *arguments, FILE **pipe)
{
    if (path == nullptr || path[0] == '\0')
        return tool_execute_failure;
    if (!has_right("system.privilege.admin"))
        return denied;

    int comm[2] = {-1, -1};
    // One end becomes the child's standard input and output. Both ends are close-on-exec, but the
    // copies dup2 makes in the child do not carry that flag, so only those survive exec.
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
    // Everything the child needs is made before it exists: between the
    // clone and the exec it only makes system calls.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (char *const *a = arguments; a && *a; ++a)
        argv.push_back(*a);
    argv.push_back(nullptr);
    std::vector<std::string> env_text = tool_environment();
    std::vector<char *> envp;
    for (auto &e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // A held child reports its end to nobody (exit signal 0), so only a wait
    // that names it, through its pidfd, reaps it.
    const bool hold = (options & option_hold_child) != 0;
    int pidfd = -1;
    const pid_t pid = static_cast<pid_t>(
        ::syscall(SYS_clone, CLONE_PIDFD | (hold ? 0 : SIGCHLD), nullptr, &pidfd, nullptr, 0));
    if (pid == 0) {
        if (pipe) {
            ::dup2(comm[1], STDIN_FILENO);
            ::dup2(comm[1], STDOUT_FILENO);
        }
        ::execve(path, argv.data(), envp.data());
        // The errno goes to the parent, and 127 is the exit status of a failed exec.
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
            // Zero bytes means the child's write end was closed by exec; bytes mean execve failed
            // and sent its errno.
            got = ::read(report[0], &err, sizeof err);
        } while (got < 0 && errno == EINTR);
    }
    ::close(report[0]);
    if (pid < 0 || got > 0) {
        if (pipe)
            ::close(comm[0]);
        // A held child sends no SIGCHLD and has already exited with 127, so it is reaped here
        // through its pidfd.
        if (pid > 0 && hold) {
            siginfo_t info{};
            ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | __WALL);
        }
        if (pidfd >= 0)
            ::close(pidfd);
        return tool_execute_failure;
    }
    last_child_ = pid;
    if (last_child_pidfd_ >= 0)
        ::close(last_child_pidfd_);
    last_child_pidfd_ = -1;
    if (hold)
        last_child_pidfd_ = pidfd;
    else if (pidfd >= 0)
        ::close(pidfd);
    if (pipe) {
        *pipe = ::fdopen(comm[0], "r+");
        if (*pipe == nullptr)
            ::close(comm[0]);
    }
    return success;
}

int reference::take_last_child_pidfd()
{
    // The descriptor now belongs to the caller; the destructor will not close it.
    return std::exchange(last_child_pidfd_, -1);
}

void reference::free(uint32_t flags)
{
    // Without flag_destroy_rights the granted rights are kept.
    if (flags & flag_destroy_rights)
        granted_.clear();
}

} // namespace authz_exec
