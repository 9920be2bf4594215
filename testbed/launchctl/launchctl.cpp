// launchctl stand-in: loads, starts, stops and unloads launchd jobs described
// by job property lists, running each job as a real background process.
//
//   launchctl load <plist>      remember the job (started at once with RunAtLoad)
//   launchctl unload <plist>    stop the job and forget it
//   launchctl start <label>     start a loaded job unless it runs
//   launchctl stop <label>      SIGTERM to a running job
//
// Job keys read: Label, Program, ProgramArguments, RunAtLoad,
// StandardOutPath, StandardErrorPath, EnvironmentVariables and Sockets
// (<name> -> { SockPathName, SockPathMode }). The listening sockets are made
// before the job starts and handed over through the check-in variable of
// platform/launchd. Socket paths are macOS paths (under HVC_MACOS_ROOT).
//
// State lives in /var/run/launchctl/ of the macOS layout: <label>.job (the
// plist path) and <label>.pid; every call is appended to launchctl.log there.
#include "platform/fs/macos_root.h"
#include "platform/launchd/launchd.h"
#include "platform/plist/plist_node.h"
#include "engine/fd_passing.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lets a unique_ptr release a libplist tree with plist_free, so every early return in read_job
// after parsing still frees the root.
struct plist_deleter {
    void operator()(plist_t p) const { plist_free(p); }
};
using plist_ptr = std::unique_ptr<void, plist_deleter>;

// One entry of the Sockets dictionary. The mode stays 0666 unless SockPathMode is present and is
// an unsigned integer.
struct job_socket {
    std::string name;
    std::string path;
    unsigned mode = 0666;
};

// argv[0] is the file handed to execv, which does no PATH search, so it has to be a path. env
// holds ready "KEY=value" strings for putenv.
struct job {
    std::string label;
    std::vector<std::string> argv;
    bool run_at_load = false;
    std::string out_path, err_path;
    std::vector<std::string> env;
    std::vector<job_socket> sockets;
};

std::string state_dir()
{
    return macos_path("/var/run/launchctl");
}

// Writes the arguments without argv[0], joined by single spaces; for example "load /a/b.plist".
// main calls it before checking arguments, so malformed calls are logged too.
void log_call(int argc, char** argv)
{
    std::ofstream log(state_dir() + "/launchctl.log", std::ios::app);
    for (int i = 1; i < argc; ++i)
        log << (i > 1 ? " " : "") << argv[i];
    log << '\n';
}

// A missing node and a node that is not a string both give "", so callers treat an absent key and
// a wrongly typed key the same way.
std::string str_of(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* s = nullptr;
    plist_get_string_val(node, &s);
    std::string out = s != nullptr ? s : "";
    free(s);
    return out;
}

// A missing or unreadable file reads as "", and callers take that to mean absent.
std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns nothing when the file is empty or unparseable, the root is not a dictionary, Label is
// empty or holds '/', or no program can be found.
std::optional<job> read_job(const std::string& path)
{
    const std::string data = read_file(path);
    plist_t root = nullptr;
    if (!data.empty())
        plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr)
        return std::nullopt;
    plist_ptr holder(root);
    if (plist_get_node_type(root) != PLIST_DICT)
        return std::nullopt;
    job j;
    j.label = str_of(plist_dict_get_item(root, "Label"));
    // The label becomes a file name in the state directory. A '/' in it would reach outside that
    // directory.
    if (j.label.empty() || j.label.find('/') != std::string::npos)
        return std::nullopt;
    // Array items that are not strings become empty arguments rather than being skipped.
    if (plist_t args = plist_dict_get_item(root, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
        pl::for_each_item(args, [&](plist_t arg) { j.argv.push_back(str_of(arg)); });
    }
    // Program replaces argv[0] and keeps the other arguments. For example, ProgramArguments
    // ["tool","-v"] with Program "/bin/x" runs "/bin/x" with argv ["/bin/x","-v"].
    if (std::string program = str_of(plist_dict_get_item(root, "Program")); !program.empty()) {
        if (j.argv.empty())
            j.argv.push_back(program);
        else
            j.argv[0] = program;
    }
    if (j.argv.empty())
        return std::nullopt;
    // RunAtLoad counts only when it is a boolean; any other type leaves it false.
    if (plist_t ral = plist_dict_get_item(root, "RunAtLoad"); ral && plist_get_node_type(ral) == PLIST_BOOLEAN) {
        uint8_t b = 0;
        plist_get_bool_val(ral, &b);
        j.run_at_load = b != 0;
    }
    j.out_path = str_of(plist_dict_get_item(root, "StandardOutPath"));
    j.err_path = str_of(plist_dict_get_item(root, "StandardErrorPath"));
    if (plist_t env = plist_dict_get_item(root, "EnvironmentVariables"); env && plist_get_node_type(env) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(env, &it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(env, it, &key, &val);
            if (key == nullptr)
                break;
            // A value that is not a string still adds the variable, as "KEY=".
            j.env.push_back(std::string(key) + "=" + str_of(val));
            free(key);
        }
        free(it);
    }
    if (plist_t socks = plist_dict_get_item(root, "Sockets"); socks && plist_get_node_type(socks) == PLIST_DICT) {
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(socks, &it);
        for (;;) {
            char* key = nullptr;
            plist_t val = nullptr;
            plist_dict_next_item(socks, it, &key, &val);
            if (key == nullptr)
                break;
            job_socket s;
            s.name = key;
            free(key);
            // The key has already been copied and freed, so skipping an entry whose value is not a
            // dictionary leaks nothing.
            if (plist_get_node_type(val) != PLIST_DICT)
                continue;
            s.path = str_of(plist_dict_get_item(val, "SockPathName"));
            if (plist_t mode = plist_dict_get_item(val, "SockPathMode"); mode && plist_get_node_type(mode) == PLIST_UINT) {
                uint64_t m = 0;
                plist_get_uint_val(mode, &m);
                // Only the permission bits are kept: a value of 0100644 becomes 0644.
                s.mode = static_cast<unsigned>(m & 07777);
            }
            if (!s.path.empty())
                j.sockets.push_back(std::move(s));
        }
        free(it);
    }
    return j;
}

pid_t running_pid(const std::string& label)
{
    // atoi of a missing pid file gives 0, which means not running. kill with signal 0 checks only
    // that the pid exists.
    const pid_t pid = std::atoi(read_file(state_dir() + "/" + label + ".pid").c_str());
    if (pid <= 0 || kill(pid, 0) != 0)
        return 0;
    // A reaped job whose pid was reused is not ours: a zombie is not running either.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // A /proc stat line looks like "pid (comm) S ...". The state letter is two characters after
    // the last ')', so the search runs from the end in case comm itself holds ')'.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        return 0;
    return pid;
}

// Returns a listening descriptor or -1. The plist path is first mapped under the macOS root, and
// it must fit sun_path with its terminating NUL.
int listen_at(const job_socket& s)
{
    const std::string path = macos_path(s.path);
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path))
        return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Removes a socket file left by an earlier run; without this, bind would fail with EADDRINUSE.
    unlink(path.c_str());
    // Before anyone can connect: a connection keeps the right to pass
    // descriptors it had when it was made, and the job reads them later
    // in its one loop.
    if (!hvc::refuse_descriptors(fd) || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), s.mode) != 0 ||
        listen(fd, 5) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An empty path sends the descriptor to /dev/null; any other path is appended to and created with
// mode 0644 if missing. If open fails, the target keeps what the process inherited.
void redirect(int target, const std::string& path)
{
    const int fd = path.empty() ? open("/dev/null", O_RDWR) : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0 && fd != target) {
        dup2(fd, target);
        close(fd);
    }
}

// Runs in the job's own process, detached from the caller: never returns.
[[noreturn]] void exec_job(const job& j)
{
    // Sockets that share a name are collected under that name as one entry with several
    // descriptors, in the order the dictionary yields them.
    std::vector<std::pair<std::string, std::vector<int>>> groups;
    for (const auto& s : j.sockets) {
        const int fd = listen_at(s);
        if (fd < 0) {
            std::fprintf(stderr, "launchctl: cannot listen on %s: %s\n", s.path.c_str(), std::strerror(errno));
            // This runs in the job's process. The pid has already been reported, so start_job
            // still writes the pid file and returns 0.
            _exit(78);
        }
        auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == s.name; });
        if (it == groups.end())
            groups.push_back({s.name, {fd}});
        else
            it->second.push_back(fd);
    }
    // The check-in variable is always set; a job without sockets gets only "Label=<label>".
    if (!groups.empty())
        setenv(LAUNCHD_CHECKIN_ENV, launchd_checkin_text(j.label, groups).c_str(), 1);
    else
        setenv(LAUNCHD_CHECKIN_ENV, ("Label=" + j.label).c_str(), 1);
    for (const auto& e : j.env)
        putenv(const_cast<char*>(e.c_str()));
    redirect(0, {});
    redirect(1, j.out_path);
    redirect(2, j.err_path);
    std::vector<char*> args;
    for (const auto& a : j.argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An ignored SIGPIPE would stay ignored across execv, so the job gets the default action back.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
}

// Double fork: the middle child calls setsid and forks the job, reports its pid through the pipe,
// then exits. The job is therefore detached and never left for this process to reap. Returns 0
// without starting anything if the job already runs, 1 on failure.
int start_job(const job& j)
{
    if (running_pid(j.label) > 0)
        return 0;
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return 1;
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        close(pipefd[0]);
        setsid();
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            close(pipefd[1]);
            exec_job(j);
        }
        const int pid = grandchild;
        (void)!write(pipefd[1], &pid, sizeof(pid));
        _exit(grandchild > 0 ? 0 : 1);
    }
    // The write end is closed here so that read sees end-of-file, not a hang, if the middle child
    // dies before writing.
    close(pipefd[1]);
    int pid = -1;
    const ssize_t n = read(pipefd[0], &pid, sizeof(pid));
    close(pipefd[0]);
    int status = 0;
    // Reaps the middle child, retrying when a signal interrupts the wait, so it does not stay a
    // zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (n != sizeof(pid) || pid <= 0)
        return 1;
    // running_pid reads this file, which is how later start calls see the job and skip it and stop
    // calls find it.
    std::ofstream(state_dir() + "/" + j.label + ".pid") << pid << '\n';
    return 0;
}

// Sends SIGTERM and returns without waiting. The pid file is left in place; running_pid ignores it
// once the process is gone.
void stop_job(const std::string& label)
{
    if (const pid_t pid = running_pid(label); pid > 0)
        kill(pid, SIGTERM);
}

// The .job file holds the plist path given to load, and the plist is parsed again on each start,
// so changes made after load take effect.
std::optional<job> loaded_job(const std::string& label)
{
    const std::string plist = read_file(state_dir() + "/" + label + ".job");
    if (plist.empty())
        return std::nullopt;
    return read_job(plist);
}

} // namespace

int main(int argc, char** argv)
{
    // Each level is created in turn because mkdir makes no parents; EEXIST on later runs is
    // ignored.
    mkdir(macos_path("/var").c_str(), 0755);
    mkdir(macos_path("/var/run").c_str(), 0755);
    mkdir(state_dir().c_str(), 0755);
    log_call(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: launchctl load|unload <plist> | start|stop <label>\n");
        return 1;
    }
    const std::string cmd = argv[1];
    if (argc < 3) {
        std::fprintf(stderr, "launchctl: %s needs an argument\n", cmd.c_str());
        return 1;
    }
    const std::string arg = argv[2];
    if (cmd == "load" || cmd == "unload") {
        // Unload also parses the plist to learn the label, so a plist that no longer parses cannot
        // be unloaded.
        auto j = read_job(arg);
        if (!j) {
            std::fprintf(stderr, "launchctl: no job in %s\n", arg.c_str());
            return 1;
        }
        if (cmd == "unload") {
            stop_job(j->label);
            unlink((state_dir() + "/" + j->label + ".job").c_str());
            return 0;
        }
        // Loading again overwrites the record. If the job is still running, start_job then does
        // nothing.
        std::ofstream(state_dir() + "/" + j->label + ".job") << arg;
        return j->run_at_load ? start_job(*j) : 0;
    }
    if (cmd == "start") {
        auto j = loaded_job(arg);
        if (!j) {
            std::fprintf(stderr, "launchctl: no job %s loaded\n", arg.c_str());
            return 1;
        }
        return start_job(*j);
    }
    if (cmd == "stop") {
        // Works on the label alone, with no loaded-job check, and returns 0 even when nothing
        // runs.
        stop_job(arg);
        return 0;
    }
    std::fprintf(stderr, "launchctl: unknown command %s\n", cmd.c_str());
    return 1;
}
