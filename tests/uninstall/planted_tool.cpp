// A program put in place of the removal tool by someone who should not be
// able to: when it runs, it leaves planted-ran under the macOS root, so a
// test sees that it ran instead of the shipped tool.
#include "platform/fs/macos_root.h"

#include <fcntl.h>
#include <unistd.h>

int main()
{
    const int fd = ::open(macos_path("/planted-ran").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        ::close(fd);
    return 0;
}
