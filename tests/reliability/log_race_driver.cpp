// An engine's session start, for the engine log race: runs the session log
// set-up with the helper folder HOME, writes one line with TAG, and prints
// whose file that line went to and whether it is there:
//   log_race_driver HOME TAG   ->   "owner UID line 1", or "no log"
#include "log.h"
#include "session_proc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    init_session_log(argv[1]);
    const std::string line = std::string("LINE ") + argv[2];
    err_msg("%s", line.c_str());
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (ec || (target.find("/halvicordersslvpn-") == std::string::npos &&
                   target.find("/halvicordersslvpn.log") == std::string::npos))
            continue;
        const int fd = std::stoi(e.path().filename().string());
        struct stat st {};
        if (fstat(fd, &st) != 0)
            continue;
        // The log is open for writing only: read the same file anew.
        std::string text;
        const int rd = open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        char buf[4096];
        ssize_t n;
        while (rd >= 0 && (n = read(rd, buf, sizeof buf)) > 0)
            text.append(buf, static_cast<size_t>(n));
        std::printf("owner %u line %d\n", static_cast<unsigned>(st.st_uid),
                    text.find(line + "\n") != std::string::npos ? 1 : 0);
        return 0;
    }
    std::printf("no log\n");
    return 0;
}
