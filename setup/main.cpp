// setup: makes the helper subproc set-user-ID root, once it has checked that
// subproc is the file that was built and shipped with this program. The
// program checks and then hands over to its install script, which moves
// between its stages by starting the program again with a stage argument
// (0 begin, 1 terminal window, 2 inside it, 3 through sudo, 4 through su).
//
// It installs only where it was unpacked: each run opens the folder that
// holds it at its start and works on that descriptor alone, which it hands
// to the root run's steps (--license, --decline, --install) as descriptor
// 5. A folder that others can write into, or that no longer holds this
// program (the user moved it away meanwhile), is refused.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <string>

#include "digest.h"
#include "install.h"
#include "install_script.h"
#include "io.h"
#include "log.h"
#include "subproc_digest.h"
#include "unique_fd.h"

namespace {

using hvc::unique_fd;

constexpr const char *install_log_name = "halvicordersslvpn.install.log";
// Where the script finds the install log, and the program it was started
// from.
constexpr int script_log_fd = 3;
constexpr int script_self_fd = 4;
constexpr int script_dir_fd = 5;

// A descriptor that the program opens must never become someone's standard
// input or output, where the script's messages and answers travel.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return;
}

// The path of an open folder as the kernel knows it now, for messages.
std::string folder_path(int dir)
{
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(dir);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
}

// The log is opened without following a link and must be a plain file: the
// root run writes it in a directory that its user can still change. A
// link or a second name already there is removed first.
unique_fd open_install_log(int dir)
{
    struct stat st {};
    if (fstatat(dir, install_log_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || st.st_nlink >= 2))
        unlinkat(dir, install_log_name, 0);
    unique_fd fd(openat(dir, install_log_name,
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
        return {};
    fcntl(fd.get(), F_SETFL, O_WRONLY | O_APPEND);
    // The log module opens by name; through the descriptor's own entry in
    // /proc it gets this very file, whatever the name meanwhile points to.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    if (begin_log(self.c_str()) != 0)
        return {};
    return fd;
}

// The package folder this run works in: the one that holds the program
// now, or for the root run's steps the one their run opened at its start.
// Refused (with why) when others could put files into it: group or other
// write bits, the sticky bit. Nothing is written into such a folder.
unique_fd open_package_folder(const std::string &program_path, bool step, std::string &why)
{
    unique_fd dir;
    if (step) {
        dir.reset(fcntl(script_dir_fd, F_DUPFD_CLOEXEC, script_dir_fd + 1));
        if (!dir) {
            why = "no package folder was handed over";
            return {};
        }
    } else {
        const std::string folder = program_path.substr(0, std::max<size_t>(program_path.rfind('/'), 1));
        dir.reset(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) {
            why = "Can not open " + folder + ": " + strerror(errno);
            return {};
        }
    }
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "the package folder is not a folder";
        return {};
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH | S_ISVTX)) {
        why = "The package folder " + folder_path(dir.get()) +
              " is writable by others or shared (sticky); setup installs only in a folder of its own";
        return {};
    }
    return dir;
}

// Whether the folder still holds this program under its name: a setup
// moved away meanwhile installs nothing, neither there nor here.
bool holds_program(int dir, int program)
{
    struct stat entry {}, self {};
    return fstat(program, &self) == 0 && fstatat(dir, "setup", &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
           entry.st_dev == self.st_dev && entry.st_ino == self.st_ino;
}

// fd becomes descriptor `to`, kept open across exec.
bool hand_over(const unique_fd &fd, int to)
{
    if (fd.get() == to)
        return fcntl(to, F_SETFD, 0) == 0;
    return dup2(fd.get(), to) == to;
}

// Hands the process over to the install script; returns only on failure.
void run_script(const std::string &self, const char *stage, const unique_fd &log, const unique_fd &program,
                const unique_fd &folder)
{
    // Moved above the numbers they go to first: descriptor 4 may be the
    // log's own until it is moved.
    unique_fd moved_program(fcntl(program.get(), F_DUPFD_CLOEXEC, script_dir_fd + 1));
    unique_fd moved_folder(fcntl(folder.get(), F_DUPFD_CLOEXEC, script_dir_fd + 1));
    if (!moved_program || !moved_folder || !hand_over(log, script_log_fd) ||
        !hand_over(moved_program, script_self_fd) || !hand_over(moved_folder, script_dir_fd))
        return;
    // The log module's own descriptor and whatever the caller left open
    // stay out of the script and the programs it starts.
    close_range(script_dir_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execl("/bin/sh", "sh", "-c", install_script, self.c_str(), stage, static_cast<char *>(nullptr));
}

// The file this process runs, whatever its name leads to by now; and where
// it lies. The script starts the root stages through this descriptor, so
// their argv[0] names no folder: the kernel's word for it is taken.
unique_fd open_own_program(std::string &path)
{
    unique_fd fd(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (!fd || n <= 0 || buf[0] != '/')
        return {};
    path.assign(buf, static_cast<size_t>(n));
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    keep_standard_descriptors();
    const char *stage = argc == 2 ? argv[1] : "0";
    const bool step = argc == 2 && (strcmp(argv[1], "--license") == 0 || strcmp(argv[1], "--decline") == 0 ||
                                    strcmp(argv[1], "--install") == 0);
    std::string program_path;
    unique_fd program = open_own_program(program_path);
    if (!program)
        return -1;
    std::string why;
    unique_fd folder = open_package_folder(program_path, step, why);
    if (!folder) {
        // Nothing is written into a folder that is refused, the log neither.
        fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    const std::string dir = folder_path(folder.get());
    if (init_home_path((dir + "/setup").c_str(), "") != 0 || fchdir(folder.get()) != 0)
        return -1;
    const std::string prefix = dir == "/" ? "" : dir;

    unique_fd log = open_install_log(folder.get());
    if (!log)
        return -1;
    set_loglevel(1);
    if (!holds_program(folder.get(), program.get())) {
        err_msg("Not the program that runs this setup: %s/setup", prefix.c_str());
        fprintf(stderr, "Not the program that runs this setup: %s/setup\n", prefix.c_str());
        return -1;
    }

    char digest[SHA256_HEX_SIZE];
    unique_fd helper(openat(folder.get(), "subproc", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!helper || sha256_fd(helper.get(), digest) != 0 ||
        memcmp(digest, expected_subproc_digest, SHA256_HEX_SIZE) != 0) {
        err_msg("\"subproc\" checksum is incorrect!\n");
        return -1;
    }
    helper.reset();

    // The root run's work on the package directory, asked for by the script.
    if (step) {
        if (strcmp(argv[1], "--license") == 0)
            return show_license(folder.get(), dir.c_str()) == 0 ? 0 : -1;
        if (strcmp(argv[1], "--decline") == 0)
            return decline_license(folder.get(), dir.c_str()) == 0 ? 0 : -1;
        return install_helper(folder.get(), dir.c_str(), expected_subproc_digest, program.get()) == 0 ? 0 : -1;
    }

    run_script(prefix + "/setup", stage, log, program, folder);
    fputs(strerror(errno), stderr);
    return -1;
}
