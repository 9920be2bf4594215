// Runs a program for a test: argument vector (no shell), optional standard
// input, standard output and error captured, bounded by a time-out after
// which the program is killed. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::test {

struct command_result {
    int status = -1;        // exit status; -1 when it did not start, was killed or timed out
    bool timed_out = false;
    std::string out;
    std::string err;
};

// argv[0] is the program's path. env null: the test's own environment.
// before_exec runs in the child just before the program starts (e.g. to
// change the real user id).
inline command_result run_command(const std::vector<std::string> &argv, std::string_view input = {},
                                  int timeout_ms = 30000, char *const *env = nullptr,
                                  const std::function<void()> &before_exec = {})
{
    command_result res;
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // Each pipe is close-on-exec, so the program keeps only the three ends that dup2 puts on 0, 1
    // and 2, because dup2's copies lose that flag.
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return res;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return res;
    }
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        return res;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // An ignored SIGPIPE stays ignored across exec, so the default is restored here and the
        // program dies on a closed pipe as usual.
        signal(SIGPIPE, SIG_DFL);
        if (before_exec)
            before_exec();
        if (env)
            execve(args[0], args.data(), env);
        else
            execv(args[0], args.data());
        // This is reached only when exec fails, and 127 then becomes the exit status. _exit skips
        // the parent's atexit handlers and its copied stdio buffers.
        _exit(127);
    }
    // The parent drops the child's ends, so its reads see end of file once the program closes its
    // output.
    close(in[0]), close(out[1]), close(err[1]);
    if (pid < 0) {
        close(in[1]), close(out[0]), close(err[0]);
        return res;
    }
    int fin = in[1], fout = out[0], ferr = err[0];
    // The input end is non-blocking, so a large input cannot stall the loop while the program is
    // not reading. write then fails with EAGAIN and the loop polls again.
    fcntl(fin, F_SETFL, O_NONBLOCK);
    // With no input, the program sees end of file on its standard input at once.
    if (input.empty())
        close(fin), fin = -1;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    auto elapsed = [&] {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    };
    // While SIGPIPE is ignored, writing to a program that has exited fails with EPIPE and closes
    // fin instead of killing the test. The old handler is restored after the loop.
    sighandler_t old_pipe = signal(SIGPIPE, SIG_IGN);
    while (fin >= 0 || fout >= 0 || ferr >= 0) {
        long left = timeout_ms - elapsed();
        if (left <= 0) {
            res.timed_out = true;
            break;
        }
        pollfd p[3];
        int n = 0;
        if (fin >= 0)
            p[n++] = {fin, POLLOUT, 0};
        if (fout >= 0)
            p[n++] = {fout, POLLIN, 0};
        if (ferr >= 0)
            p[n++] = {ferr, POLLIN, 0};
        // The poll time-out is the time left, so the loop wakes at the deadline at the latest.
        if (poll(p, n, static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents)
                continue;
            if (p[i].fd == fin) {
                ssize_t w = write(fin, input.data(), input.size());
                if (w > 0)
                    input.remove_prefix(static_cast<size_t>(w));
                // A partial write, say 4096 of 10000 bytes, keeps fin open for the remaining 5904.
                // Only an empty input or a real error closes it.
                if ((w < 0 && errno != EAGAIN) || input.empty())
                    close(fin), fin = -1;
            } else {
                char buf[8192];
                ssize_t r = read(p[i].fd, buf, sizeof buf);
                std::string &dst = p[i].fd == fout ? res.out : res.err;
                if (r > 0) {
                    dst.append(buf, static_cast<size_t>(r));
                } else if (r == 0 || errno != EINTR) {
                    close(p[i].fd);
                    (p[i].fd == fout ? fout : ferr) = -1;
                }
            }
        }
    }
    signal(SIGPIPE, old_pipe);
    for (int fd : {fin, fout, ferr})
        if (fd >= 0)
            close(fd);
    int status = 0;
    // Closed output does not mean the program has ended, so it is polled every 2 ms under the same
    // deadline.
    while (!res.timed_out) {
        pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        if (elapsed() >= timeout_ms) {
            res.timed_out = true;
            break;
        }
        timespec nap = {0, 2000000};
        nanosleep(&nap, nullptr);
    }
    if (res.timed_out) {
        // The blocking waitpid after SIGKILL reaps the child, so no zombie is left behind.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return res;
    }
    // A program ended by a signal keeps status -1.
    if (WIFEXITED(status))
        res.status = WEXITSTATUS(status);
    return res;
}

// The ip program, wherever this system keeps it.
inline std::string ip_program()
{
    // The first executable path in this list wins. If none is found, the bare name is returned.
    for (const char *p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"})
        if (access(p, X_OK) == 0)
            return p;
    return "ip";
}

}  // namespace hvc::test
