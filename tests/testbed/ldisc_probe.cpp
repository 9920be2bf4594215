// Prints the line discipline that TIOCGETD reports for a tty, as the engine
// sees it: run with and without the preloaded shim.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    int ldisc = -1;
    if (ioctl(fd, TIOCGETD, &ldisc) != 0)
        return 1;
    std::printf("%d\n", ldisc);
    close(fd);
    return 0;
}
