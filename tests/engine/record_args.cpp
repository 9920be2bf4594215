// Test stand-in for a helper program: records how it was started, next to
// itself (its directory as the kernel knows it), so that a test can copy it
// to where a program is expected and read the record afterwards:
//   NAME.argv   the arguments, each followed by a NUL
//   NAME.env    the environment, each entry followed by a NUL
//   NAME.stdin  every byte of standard input up to its end (not read when
//               it is a terminal; then NAME.tty is written instead)
//   NAME.fd2, NAME.fd3, NAME.fd4
//               what descriptors 2, 3 and 4 were opened on, when open
//   NAME.pid    its process id
// The record files are written under a temporary name and renamed, so a
// reader that sees NAME.argv sees the whole record.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

extern char **environ;

namespace {

std::string self_path()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

void save(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return;
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
    std::string base = self_path();
    if (base.empty())
        return 3;
    std::string args;
    for (int i = 0; i < argc; ++i)
        args.append(argv[i]).push_back('\0');
    std::string env;
    for (char **e = environ; *e; ++e)
        env.append(*e).push_back('\0');
    for (int fd : {2, 3, 4}) {
        char target[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0)
            save(base + ".fd" + std::to_string(fd), std::string(target, static_cast<size_t>(n)));
    }
    save(base + ".pid", std::to_string(getpid()));
    std::string in;
    if (isatty(0)) {
        save(base + ".tty", ttyname(0) ? ttyname(0) : "?");
    } else {
        // Bounded: a writer that never closes is recorded as far as it got.
        char buf[65536];
        while (true) {
            pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                break;
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0)
                break;
            in.append(buf, static_cast<size_t>(n));
        }
    }
    save(base + ".stdin", in);
    save(base + ".env", env);
    save(base + ".argv", args);
    return 0;
}
