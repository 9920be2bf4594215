// Stand-in for the suite's programs that the service controller starts and
// that lie outside this system (vulscan, hvcupdate, fmon, scanunit,
// hvclogupload, srvkagent...). Tests copy it under the program's name; each
// run appends one line to /var/run/mactools-calls.log of the macOS layout:
//
//   <name> TAB <pid> TAB quiet|loud TAB <arg1> TAB <arg2> ...
//
// "quiet" when its standard output is /dev/null. With
// MACTOOLS_STAY_<name>=<seconds> it stays that long after recording (so a
// test can see that its starter did not wait for it); SIGTERM ends it.
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    const char* slash = std::strrchr(argv[0], '/');
    const std::string name = slash != nullptr ? slash + 1 : argv[0];

    bool quiet = false;
    struct stat out {}, null {};
    if (fstat(STDOUT_FILENO, &out) == 0 && stat("/dev/null", &null) == 0)
        quiet = out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode);

    std::string line = name + "\t" + std::to_string(getpid()) + "\t" + (quiet ? "quiet" : "loud");
    for (int i = 1; i < argc; ++i)
        line += std::string("\t") + argv[i];
    line += '\n';
    // One append per call, so that calls of several programs never mix.
    const int fd = open(macos_path("/var/run/mactools-calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return 1;
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);

    if (const char* stay = std::getenv(("MACTOOLS_STAY_" + name).c_str()); stay != nullptr)
        sleep(static_cast<unsigned>(std::atoi(stay)));
    return written ? 0 : 1;
}
