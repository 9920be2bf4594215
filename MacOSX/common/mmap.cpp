/*
 * Maps a whole regular file read-only and private, and reports its length as an int.
 * start_mmap_file opens the path and maps through start_mmap_fd; its descriptor closes on return
 * while the mapping stays. end_mmap unmaps using that same length.
 */
#include "common/mmap.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "unique_fd.h"

extern "C" {

void *start_mmap_fd(int fd, int *len)
{
    if (fd < 0 || len == nullptr)
        return nullptr;
    struct stat st {};
    // Empty files, non-regular files and sizes above INT_MAX are refused, because the length goes
    // back through an int and a zero-length mmap fails.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > INT_MAX)
        return nullptr;
    void *addr = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (addr == MAP_FAILED)
        return nullptr;
    *len = static_cast<int>(st.st_size);
    return addr;
}

void *start_mmap_file(const char *path, int *len)
{
    if (path == nullptr || path[0] == '\0' || len == nullptr)
        return nullptr;
    // A FIFO at the path is refused, not waited on.
    hvc::unique_fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd)
        return nullptr;
    return start_mmap_fd(fd.get(), len);
}

int end_mmap(void *addr, int len)
{
    if (len < 0)
        return -1;
    return munmap(addr, static_cast<size_t>(len));
}

} // extern "C"
