#include "install_check.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace hvc::gui {

const char *FirstExistingPath(std::initializer_list<const char *> paths)
{
    for (const char *path : paths) {
        struct stat st {};
        if (stat(path, &st) == 0)
            return path;
    }
    return nullptr;
}

int CheckHelperSetuid(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return -1;
    return (st.st_mode & S_ISUID) ? 0 : 1;
}

int RunFirstRunProgram(const char *path)
{
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        // The child shares the parent's toolkit connection: it must neither
        // use it nor run the parent's exit handlers.
        execl(path, path, "1", static_cast<char *>(nullptr));
        _exit(255);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

} // namespace hvc::gui
