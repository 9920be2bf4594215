// setup: makes the helper subproc set-user-ID root, once it has checked that
// subproc is the file that was built and shipped with this program. The
// program checks and then hands over to its install script, which moves
// between its stages by starting the program again with a stage argument
// (0 begin, 1 terminal window, 2 inside it, 3 through sudo, 4 through su).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/close_range.h>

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

// A descriptor that the program opens must never become someone's standard
// input or output, where the script's messages and answers travel.
void keep_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return;
}

// The log is opened without following a link and must be a plain file: the
// root run writes it in a directory that its user can still change. A
// link or a second name already there is removed first.
unique_fd open_install_log(const std::string &path)
{
    if (is_link_or_dir(path.c_str()) == 1)
        unlink(path.c_str());
    unique_fd fd(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0666));
    struct stat st {};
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

// fd becomes descriptor `to`, kept open across exec.
bool hand_over(const unique_fd &fd, int to)
{
    if (fd.get() == to)
        return fcntl(to, F_SETFD, 0) == 0;
    return dup2(fd.get(), to) == to;
}

// Hands the process over to the install script; returns only on failure.
void run_script(const std::string &self, const char *stage, const unique_fd &log, const unique_fd &program)
{
    // The log first: descriptor 4 may be the log's own until it is moved.
    unique_fd moved_program(fcntl(program.get(), F_DUPFD_CLOEXEC, script_self_fd + 1));
    if (!moved_program || !hand_over(log, script_log_fd) || !hand_over(moved_program, script_self_fd))
        return;
    // The log module's own descriptor and whatever the caller left open
    // stay out of the script and the programs it starts.
    close_range(script_self_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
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
    std::string program_path;
    unique_fd program = open_own_program(program_path);
    if (!program || init_home_path(program_path.c_str(), "") != 0)
        return -1;
    if (chdir(get_home_path()) != 0)
        return -1;
    std::string dir = get_home_path();
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const std::string prefix = dir == "/" ? "" : dir;

    unique_fd log = open_install_log(prefix + "/" + install_log_name);
    if (!log)
        return -1;
    set_loglevel(1);

    char digest[SHA256_HEX_SIZE];
    if (sha256_file("subproc", digest) != 0 || memcmp(digest, expected_subproc_digest, SHA256_HEX_SIZE) != 0) {
        err_msg("\"subproc\" checksum is incorrect!\n");
        return -1;
    }

    // The root run's work on the package directory, asked for by the script.
    if (argc == 2) {
        if (strcmp(argv[1], "--license") == 0)
            return show_license(dir.c_str()) == 0 ? 0 : -1;
        if (strcmp(argv[1], "--decline") == 0)
            return decline_license(dir.c_str()) == 0 ? 0 : -1;
        if (strcmp(argv[1], "--install") == 0)
            return install_helper(dir.c_str(), expected_subproc_digest, program.get()) == 0 ? 0 : -1;
    }

    run_script(prefix + "/setup", stage, log, program);
    fputs(strerror(errno), stderr);
    return -1;
}
