#include "common/dbuf/psutils.h"
#include "common/sigchld_hold.h"

#include "platform/fs/macos_root.h"

#include "io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kKextLoad = "/sbin/kextload";
constexpr const char* kKextUnload = "/sbin/kextunload";
constexpr const char* kKextStat = "/usr/sbin/kextstat";
constexpr const char* kKextLog = "/Library/Application Support/Quorvane/Halvicorder/Logs/loadednkes.log";
constexpr off_t kKextLogMax = 10000000;

// The process table: every numeric entry of /proc, in pid order.
std::vector<pid_t> process_table()
{
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir)
        return pids;
    while (dirent* e = readdir(dir)) {
        char* end = nullptr;
        long v = std::strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 0)
            pids.push_back(static_cast<pid_t>(v));
    }
    closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Executable path of a process; empty when it has none we may read
// (kernel threads, zombies, other users' processes).
std::string exe_path(pid_t pid)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char path[1024];
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return {};
    return std::string(path, static_cast<size_t>(n));
}

int wait_child(pid_t pid, int* status)
{
    for (;;) {
        if (waitpid(pid, status, 0) == pid)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Runs a kext tool with the descriptors of the child reset, and returns its
// raw wait status through status; -1 when fork or wait fail.
int run_kext_tool(const char* tool, const char* arg, int by_id, int* status)
{
    std::string path = macos_path(tool);
    const char* base = std::strrchr(tool, '/') + 1;
    const char* argv[4] = {base, nullptr, nullptr, nullptr};
    int i = 1;
    if (by_id)
        argv[i++] = "-b";
    argv[i] = arg;
    // The caller's handler may reap any child (hvcservctl's does): not this
    // one before it is waited for.
    hvc::sigchld_hold held;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        closeall();
        execv(path.c_str(), const_cast<char* const*>(argv));
        _exit(127);
    }
    return wait_child(pid, status);
}

// Appends "load <arg>", the date and the kext list to the kext log. Done
// here rather than through a shell so that the argument is never parsed
// as shell text.
void append_kext_record(const char* arg)
{
    std::string log = macos_path(kKextLog);
    struct stat st {};
    if (stat(log.c_str(), &st) == 0 && st.st_size > kKextLogMax)
        unlink(log.c_str());
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string head = "load ";
    head += arg;
    head += '\n';
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char date[128];
    strftime(date, sizeof date, "%a %b %e %H:%M:%S %Z %Y\n", &tm);
    head += date;
    writen(fd, head.data(), head.size());

    std::string stat_path = macos_path(kKextStat);
    hvc::sigchld_hold held;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, STDOUT_FILENO);
        execl(stat_path.c_str(), "kextstat", static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        wait_child(pid, &status);
    }
    close(fd);
}

}  // namespace

extern "C" {

int ps_get_path(pid_t pid, char* buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    std::string path = exe_path(pid);
    if (path.empty())
        return -2;
    size_t n = std::min(path.size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
    return 0;
}

pid_t ps_get_pid(const char* name)
{
    if (!name || !*name)
        return 0;
    std::string_view want(name);
    for (pid_t pid : process_table()) {
        std::string path = exe_path(pid);
        if (path.size() >= want.size() && std::string_view(path).ends_with(want))
            return pid;
    }
    return 0;
}

int ps_safe_kill(const char* name)
{
    pid_t pid = ps_get_pid(name);
    if (pid <= 0)
        return pid;
    kill(pid, SIGTERM);
    sleep(1);
    pid = ps_get_pid(name);
    if (pid <= 0)
        return pid;
    return kill(pid, SIGKILL);
}

int ps_write_pid_to_file(const char* path)
{
    if (!path)
        return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    writen(fd, text, static_cast<size_t>(n) + 1);  // with its NUL
    close(fd);
    return 0;
}

int ps_get_pid_from_file(const char* path)
{
    if (!path)
        return -1;
    FILE* f = std::fopen(path, "re");
    if (!f)
        return 0;
    int pid = 0;
    if (std::fscanf(f, " %d", &pid) != 1)
        pid = 0;
    std::fclose(f);
    return pid;
}

int ps_load_kext(const char* path_or_id, int by_id)
{
    if (!path_or_id)
        return 1;
    int status;
    if (run_kext_tool(kKextLoad, path_or_id, by_id, &status) != 0)
        return 1;
    append_kext_record(path_or_id);
    return 0;
}

int ps_unload_kext(const char* id_or_path, int by_id)
{
    if (!id_or_path)
        return 1;
    int status;
    if (run_kext_tool(kKextUnload, id_or_path, by_id, &status) != 0)
        return 1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 2;
}

int ps_kext_is_run(const char* identifier)
{
    if (!identifier || !*identifier)
        return 0;
    // The list is searched here for the identifier as a fixed text, which
    // is what a fixed-string grep over the tool's output would answer,
    // without handing the identifier to a shell.
    std::string tool = macos_path(kKextStat);
    char* argv[] = {tool.data(), nullptr};
    dbuf_t* out = dbuf_create();
    if (!out)
        return 0;
    int found = 0;
    if (ps_runtool(argv, out, nullptr) == 0 && dbuf_len(out) > 0) {
        std::string_view list(reinterpret_cast<const char*>(dbuf_data(out)), dbuf_len(out));
        found = list.find(identifier) != std::string_view::npos;
    }
    dbuf_destroy(out);
    return found;
}

pid_t popen3(ps_pipes_t* rec, const char* program, char* const argv[])
{
    if (!rec || !program || !argv)
        return -1;
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
    };
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        close_all();
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close_all();
        return -1;
    }
    if (pid == 0) {
        // dup2 clears close-on-exec on the copies; the originals go at exec.
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        execvp(program, argv);
        _exit(1);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    rec->in = in[1];
    rec->out = out[0];
    rec->err = err[0];
    return pid;
}

int pclose3(pid_t pid, ps_pipes_t* rec)
{
    if (rec) {
        for (int* fd : {&rec->in, &rec->out, &rec->err}) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
        }
    }
    int status = 0;
    if (wait_child(pid, &status) != 0)
        return -1;
    return status;
}

int ps_runtool(char* const argv[], dbuf_t* out, dbuf_t* err)
{
    if (!argv || !argv[0])
        return -1;
    struct stat st {};
    if (stat(argv[0], &st) != 0)
        return -8;
    ps_pipes_t pipes{-1, -1, -1};
    pid_t pid = popen3(&pipes, argv[0], argv);
    if (pid < 0)
        return -2;
    // Nothing is ever written to the tool; closing its input at once lets a
    // tool that reads it see the end instead of waiting forever.
    close(pipes.in);
    pipes.in = -1;

    bool out_open = true, err_open = true;
    char chunk[1024];
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? pipes.out : -1, POLLIN, 0}, {err_open ? pipes.err : -1, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            pclose3(pid, &pipes);
            return -3;
        }
        struct {
            pollfd& p;
            bool& open;
            dbuf_t* sink;
        } streams[] = {{fds[0], out_open, out}, {fds[1], err_open, err}};
        for (auto& s : streams) {
            if (!s.open || !(s.p.revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(s.p.fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                s.open = false;
            else if (s.sink)
                dbuf_write(s.sink, chunk, static_cast<uint32_t>(n));
        }
    }
    pclose3(pid, &pipes);
    return 0;
}

void closeall(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0)
#endif
    {
        long max = sysconf(_SC_OPEN_MAX);
        if (max <= 0 || max > 65536)
            max = 65536;
        for (long fd = 0; fd < max; ++fd)
            close(static_cast<int>(fd));
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
}

}  // extern "C"
