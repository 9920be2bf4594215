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
// Where the script finds the install log.
constexpr int script_log_fd = 3;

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

// Hands the process over to the install script; returns only on failure.
void run_script(const std::string &self, const char *stage, const unique_fd &log)
{
    if (log.get() == script_log_fd) {
        if (fcntl(script_log_fd, F_SETFD, 0) != 0)
            return;
    } else if (dup2(log.get(), script_log_fd) != script_log_fd) {
        return;
    }
    // The log module's own descriptor and whatever the caller left open
    // stay out of the script and the programs it starts.
    close_range(script_log_fd + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    execl("/bin/sh", "sh", "-c", install_script, self.c_str(), stage, static_cast<char *>(nullptr));
}

} // namespace

int main(int argc, char **argv)
{
    keep_standard_descriptors();
    const char *stage = argc == 2 ? argv[1] : "0";
    if (init_home_path(argc > 0 ? argv[0] : "", "") != 0)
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
            return install_helper(dir.c_str(), expected_subproc_digest) == 0 ? 0 : -1;
    }

    run_script(prefix + "/setup", stage, log);
    fputs(strerror(errno), stderr);
    return -1;
}
