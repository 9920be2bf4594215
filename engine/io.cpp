// Helper directory, whole-buffer and timed descriptor I/O, process helpers.
#include "io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fd_wait.h"
#include "unique_fd.h"

namespace {

// Stays empty until an init_home_path call succeeds, since that function copies into it only at
// its end.
char home_path[HOME_PATH_SIZE];

// Wraps write so that it matches io_fn, whose buffer parameter is not const.
ssize_t write_fn(int fd, void *buf, size_t count)
{
    return ::write(fd, buf, count);
}

// Appends text to a fixed buffer; false once it would not fit with its NUL.
class path_builder {
public:
    bool append(const char *text, size_t len)
    {
        // The check keeps one byte free for the NUL. For example, with 6 bytes left, a length of 5
        // fits with its NUL in the last byte, but a length of 6 is refused.
        if (len >= sizeof buf_ - used_)
            return false;
        memcpy(buf_ + used_, text, len);
        used_ += len;
        buf_[used_] = '\0';
        return true;
    }
    bool append(const char *text) { return append(text, strlen(text)); }
    const char *c_str() const { return buf_; }
    size_t size() const { return used_; }

private:
    char buf_[HOME_PATH_SIZE] = {};
    size_t used_ = 0;
};

} // namespace

extern "C" {

int init_home_path(const char *program_path, const char *name)
{
    if (!program_path)
        program_path = "";
    if (!name)
        name = "";

    path_builder path;
    if (program_path[0] != '/') {
        char cwd[HOME_PATH_SIZE];
        if (!getcwd(cwd, sizeof cwd) || !path.append(cwd) || !path.append("/"))
            return -1;
    }
    // Keeps program_path up to and including its last slash. A bare "client" adds nothing, so the
    // result is the current directory, "/", then name.
    if (const char *slash = strrchr(program_path, '/'))
        if (!path.append(program_path, static_cast<size_t>(slash + 1 - program_path)))
            return -1;
    if (!path.append(name))
        return -1;
    // Copies the NUL too. Every failure returns before this line, so the earlier path survives any
    // error.
    memcpy(home_path, path.c_str(), path.size() + 1);
    return 0;
}

char *get_home_path(void)
{
    return home_path;
}

int ion(int fd, void *buf, size_t count, io_fn fn)
{
    auto *p = static_cast<char *>(buf);
    while (count > 0) {
        ssize_t n = fn(fd, p, count);
        // A zero count ends the loop as a failure even if some bytes already reached buf.
        if (n == 0)
            return -1;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        // A short transfer moves on past what was done and asks again only for the rest.
        p += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

int readn(int fd, void *buf, size_t count)
{
    return ion(fd, buf, count, ::read);
}

int writen(int fd, const void *buf, size_t count)
{
    // write never changes the buffer; ion only shares the loop with read.
    return ion(fd, const_cast<void *>(buf), count, write_fn);
}

ssize_t read_timeout(int fd, void *buf, size_t size, int seconds)
{
    if (hvc::wait_fd(fd, POLLIN, seconds) <= 0) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t n = ::read(fd, buf, size);
    // Both end of file (0) and a read error (-1) come back as -2.
    return n > 0 ? n : -2;
}

ssize_t write_timeout(int fd, const void *buf, size_t len, int seconds)
{
    if (hvc::wait_fd(fd, POLLOUT, seconds) <= 0) {
        errno = EAGAIN;
        return -1;
    }
    ssize_t n = ::write(fd, buf, len);
    return n > 0 ? n : -2;
}

int run_as_root(void)
{
    return geteuid() == 0 ? 1 : 0;
}

int write_pid(const char *path)
{
    if (!path)
        return -1;
    hvc::unique_fd fd(::open(path, O_RDWR | O_CREAT | O_TRUNC, 0666));
    if (!fd)
        return -1;
    char text[32];
    int len = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // The NUL is part of the file's content.
    if (writen(fd.get(), text, static_cast<size_t>(len) + 1) != 0)
        return -1;
    // Releases the descriptor so that its close result decides the return value and unique_fd does
    // not close it a second time.
    return ::close(fd.release()) == 0 ? 0 : -1;
}

} // extern "C"
