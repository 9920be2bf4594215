#include "install.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io.h"
#include "log.h"
#include "unique_fd.h"

namespace {

using hvc::unique_fd;

constexpr const char *helper_name = "subproc";
constexpr const char *setup_name = "setup";
constexpr const char *launcher_name = "setuplaunch";
constexpr const char *wait_script_name = "waitppp.sh";
constexpr const char *license_name = "License.txt";
constexpr const char *nolicense_name = ".nolicense";
// Logs that earlier installations made: the engine's, writable for
// everyone, and pppd's. setup makes no log now: subproc gives each user a
// log of that user's alone, and pppd's lines go into it through the
// user's engine, since they are one user's and nobody else may read or
// forge them.
constexpr const char *shared_log_names[] = {"halvicordersslvpn.log", "halvicordersslvpn.log.old", "pppd.log",
                                            "pppd.log.old"};

// What setup may change the owner or mode of: the package folder itself,
// the package's files, and the files setup and subproc make in it. Nothing
// else, wherever the folder lies.
constexpr const char *manifest[] = {".", helper_name, wait_script_name, setup_name, launcher_name,
                                    license_name, nolicense_name, "halvicordersslvpn.install.log",
                                    "subproc.conf"};

bool in_manifest(const char *name)
{
    for (const char *m : manifest)
        if (strcmp(m, name) == 0)
            return true;
    return false;
}

constexpr mode_t all_write = S_IWUSR | S_IWGRP | S_IWOTH;
constexpr mode_t all_exec = S_IXUSR | S_IXGRP | S_IXOTH;

// The line goes to the install log and, for the user at the terminal, to
// standard error; err 0 adds no error text. Always -1.
int report(int err, const char *what, const std::string &path)
{
    if (err) {
        err_msg("%s %s: %s", what, path.c_str(), strerror(err));
        fprintf(stderr, "%s %s: %s\n", what, path.c_str(), strerror(err));
    } else {
        err_msg("%s %s", what, path.c_str());
        fprintf(stderr, "%s %s\n", what, path.c_str());
    }
    return -1;
}

// One name, one regular file: a second hard link would carry whatever is
// done to this one to a name elsewhere.
bool plain_file(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

class package_dir {
public:
    package_dir(int dir, const char *path) : path_(path), fd_(::fcntl(dir, F_DUPFD_CLOEXEC, 0)) {}

    bool ok() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    const std::string &path() const { return path_; }
    std::string file(const char *name) const { return path_ + "/" + name; }

    // The file opened without following a link; invalid with errno, or with
    // errno 0 when the name is there but is not a plain file.
    unique_fd open_plain(const char *name, int flags, struct stat &st) const
    {
        unique_fd fd(::openat(fd_.get(), name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (fd && (::fstat(fd.get(), &st) != 0 || !plain_file(st))) {
            errno = 0;
            fd.reset();
        }
        return fd;
    }

private:
    std::string path_;
    unique_fd fd_;
};

int report_open(const package_dir &dir, const char *name)
{
    if (errno)
        return report(errno, "Can not open", dir.file(name));
    return report(0, "Not a plain file:", dir.file(name));
}

// Owners and modes as this run found them; put back unless the run commits.
class attribute_undo {
public:
    attribute_undo() = default;
    attribute_undo(const attribute_undo &) = delete;
    attribute_undo &operator=(const attribute_undo &) = delete;
    ~attribute_undo()
    {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (::fchown(it->fd, it->uid, it->gid) != 0 || ::fchmod(it->fd, it->mode) != 0)
                report(errno, "Can not restore the owner and mode of", it->path);
        }
    }
    void remember(int fd, const struct stat &st, std::string path)
    {
        saved_.push_back({fd, st.st_uid, st.st_gid, static_cast<mode_t>(st.st_mode & 07777), std::move(path)});
    }
    void commit() { saved_.clear(); }

private:
    struct saved {
        int fd;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        std::string path;
    };
    std::vector<saved> saved_;
};

int make_root_owned(int fd, const char *name, mode_t mode, const std::string &path)
{
    if (!in_manifest(name))
        return report(0, "Not a file of the package:", path);
    if (::fchown(fd, 0, 0) != 0)
        return report(errno, "Can not change the owner of", path);
    if (::fchmod(fd, mode) != 0)
        return report(errno, "Can not change the mode of", path);
    return 0;
}

int make_writable_for_all(int fd, const char *name, const struct stat &st, const std::string &path)
{
    if (!in_manifest(name))
        return report(0, "Not a file of the package:", path);
    if (::fchmod(fd, (st.st_mode & 07777) | all_write) != 0)
        return report(errno, "Can not change the mode of", path);
    return 0;
}

// While the lease is held nobody has the file open for writing: taking it
// fails when someone has, and a later open for writing would have to break
// it. Once the file is root's and unwritable nobody else can open it so.
class read_lease {
public:
    explicit read_lease(int fd) : fd_(fd)
    {
        // A lease that is broken is announced with SIGIO, whose default
        // action would end the run halfway.
        signal(SIGIO, SIG_IGN);
        held_ = ::fcntl(fd_, F_SETLEASE, F_RDLCK) == 0;
        // Filesystems without leases cannot tell; only a refusal counts.
        refused_ = !held_ && errno == EAGAIN;
    }
    ~read_lease()
    {
        if (held_)
            ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    }
    read_lease(const read_lease &) = delete;
    read_lease &operator=(const read_lease &) = delete;
    bool refused() const { return refused_; }

private:
    int fd_;
    bool held_ = false;
    bool refused_ = false;
};

int install_subproc(const package_dir &dir, const char expected_digest[SHA256_HEX_SIZE], attribute_undo &undo,
                    unique_fd &helper)
{
    const std::string path = dir.file(helper_name);
    struct stat st {};
    helper = dir.open_plain(helper_name, O_RDONLY, st);
    if (!helper)
        return report_open(dir, helper_name);
    undo.remember(helper.get(), st, path);
    const mode_t mode = (st.st_mode & 0777 & ~all_write) | all_exec;
    if (make_root_owned(helper.get(), helper_name, mode, path) != 0)
        return -1;

    read_lease lease(helper.get());
    if (lease.refused())
        return report(0, "Another program has this file open for writing:", path);
    char digest[SHA256_HEX_SIZE];
    if (sha256_fd(helper.get(), digest) != 0 || memcmp(digest, expected_digest, SHA256_HEX_SIZE) != 0) {
        err_msg("\"subproc\" checksum is incorrect!\n");
        fprintf(stderr, "\"subproc\" checksum is incorrect!\n");
        return -1;
    }
    if (::fchmod(helper.get(), mode | S_ISUID) != 0)
        return report(errno, "Can not change the mode of", path);
    return 0;
}

// The wait script is optional in a package; when it is there it becomes
// root's and unwritable like the helper.
int install_wait_script(const package_dir &dir, attribute_undo &undo, unique_fd &script)
{
    struct stat st {};
    if (::fstatat(dir.fd(), wait_script_name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
        return 0;
    script = dir.open_plain(wait_script_name, O_RDONLY, st);
    if (!script)
        return report_open(dir, wait_script_name);
    undo.remember(script.get(), st, dir.file(wait_script_name));
    return make_root_owned(script.get(), wait_script_name, (st.st_mode & 0777 & ~all_write) | all_exec,
                           dir.file(wait_script_name));
}

// setup itself: later root runs (setuplaunch from the graphical client,
// another install) start it by name, so it becomes root's and unwritable,
// and only when it is the very file this run was started from.
int install_setup(const package_dir &dir, int self, attribute_undo &undo, unique_fd &program)
{
    struct stat st {}, self_st {};
    program = dir.open_plain(setup_name, O_RDONLY, st);
    if (!program)
        return report_open(dir, setup_name);
    if (::fstat(self, &self_st) != 0 || self_st.st_dev != st.st_dev || self_st.st_ino != st.st_ino)
        return report(0, "Not the program that runs this setup:", dir.file(setup_name));
    undo.remember(program.get(), st, dir.file(setup_name));
    return make_root_owned(program.get(), setup_name, (st.st_mode & 0777 & ~all_write) | all_exec,
                           dir.file(setup_name));
}

// setuplaunch, the graphical client's name for setup: a link to it, or
// setup itself under a second name. A link's owner changes nothing about
// what it leads to, but it is made root's all the same, like the folder.
int install_launcher(const package_dir &dir, int self)
{
    struct stat st {}, self_st {};
    if (::fstatat(dir.fd(), launcher_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : report(errno, "Can not examine", dir.file(launcher_name));
    if (S_ISLNK(st.st_mode)) {
        char target[64];
        ssize_t n = ::readlinkat(dir.fd(), launcher_name, target, sizeof target);
        if (n != static_cast<ssize_t>(strlen(setup_name)) || memcmp(target, setup_name, static_cast<size_t>(n)) != 0)
            return report(0, "Not a link to setup:", dir.file(launcher_name));
        if (::fchownat(dir.fd(), launcher_name, 0, 0, AT_SYMLINK_NOFOLLOW) != 0)
            return report(errno, "Can not change the owner of", dir.file(launcher_name));
        return 0;
    }
    if (::fstat(self, &self_st) != 0 || self_st.st_dev != st.st_dev || self_st.st_ino != st.st_ino)
        return report(0, "Not the program that runs this setup:", dir.file(launcher_name));
    return 0;  // the same file as setup, changed with it
}

} // namespace

int show_license(int dir_fd, const char *dir_path)
{
    package_dir dir(dir_fd, dir_path);
    if (!dir.ok())
        return report(errno, "Can not open", dir_path);
    struct stat st {};
    unique_fd fd = dir.open_plain(license_name, O_RDONLY, st);
    if (!fd)
        return report_open(dir, license_name);
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return report(errno, "Can not read", dir.file(license_name));
        if (n == 0)
            return 0;
        if (writen(STDOUT_FILENO, buf, static_cast<size_t>(n)) != 0)
            return -1;
    }
}

int decline_license(int dir_fd, const char *dir_path)
{
    package_dir dir(dir_fd, dir_path);
    if (!dir.ok())
        return report(errno, "Can not open", dir_path);
    // Whatever is there goes: a link must not be followed, and a file
    // left by an earlier run is simply made again.
    if (::unlinkat(dir.fd(), nolicense_name, 0) != 0 && errno != ENOENT)
        return report(errno, "Can not remove", dir.file(nolicense_name));
    struct stat st {};
    unique_fd fd = dir.open_plain(nolicense_name, O_WRONLY | O_CREAT | O_EXCL, st);
    if (!fd)
        return report_open(dir, nolicense_name);
    return make_writable_for_all(fd.get(), nolicense_name, st, dir.file(nolicense_name));
}

int install_helper(int dir_fd, const char *dir_path, const char expected_digest[SHA256_HEX_SIZE], int self)
{
    package_dir dir(dir_fd, dir_path);
    if (!dir.ok())
        return report(errno, "Can not open", dir_path);
    struct stat dir_st {};
    if (::fstat(dir.fd(), &dir_st) != 0)
        return report(errno, "Can not examine", dir_path);
    // A folder that others can write into is not the package's own: making
    // it root's would take it from all of them.
    if (dir_st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX))
        return report(0, "Writable by others or shared (sticky), not a folder of its own:", dir.path());
    // A broken package is refused before anything changes.
    struct stat st {};
    if (::fstatat(dir.fd(), helper_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !plain_file(st))
        return report(0, "Not a plain file:", dir.file(helper_name));

    // Declared before the undo, so that they are still open when it runs.
    unique_fd helper, wait_script, program;
    attribute_undo undo;

    // First the directory: once it is root's and unwritable nobody can
    // put another file under the helper's name.
    undo.remember(dir.fd(), dir_st, dir.path());
    if (make_root_owned(dir.fd(), ".", (dir_st.st_mode & 07777 & ~all_write) | all_exec, dir.path()) != 0)
        return -1;
    if (install_subproc(dir, expected_digest, undo, helper) != 0)
        return -1;
    if (install_wait_script(dir, undo, wait_script) != 0)
        return -1;
    if (install_setup(dir, self, undo, program) != 0 || install_launcher(dir, self) != 0)
        return -1;
    // An earlier installation left these logs writable for everyone, and a
    // user may have planted the names: they go, whatever they are, and
    // subproc makes each user's log when it is next needed.
    for (const char *name : shared_log_names)
        if (::unlinkat(dir.fd(), name, 0) != 0 && errno != ENOENT)
            return report(errno, "Can not remove", dir.file(name));
    undo.commit();
    return 0;
}
