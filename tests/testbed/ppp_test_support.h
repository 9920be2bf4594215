// Small helpers for the PPP peer's tests: temporary directories, child
// processes that are always reaped, commands with bounded run time, network
// namespaces that are always deleted.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Test helpers whose destructors undo their setup: TempDir removes its directory, Child kills and
// reaps its process, Netns deletes its namespace, and EnterNetns returns the thread to its former
// namespace. run builds on Child and a pipe to collect a program's output under a deadline, and
// Netns runs the ip tool through run. wait_until is the polling loop for anything that happens
// asynchronously. environ is declared for Child, which copies the test's environment into each
// child.
extern char **environ;

namespace ppptest {

using namespace std::chrono_literals;

// Checks pred before each 20 ms sleep and before looking at the clock, so pred runs at least once
// even with a zero timeout; returns false only when the deadline has passed with pred still false.
template <class F>
bool wait_until(F &&pred, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads a whole file as bytes; a missing or unreadable file yields an empty string, so tests can
// print logs that may not exist yet.
inline std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the six X characters in place, so tmpl must be a writable array, not a
        // string literal.
        char tmpl[] = "/tmp/hvc_ppp_XXXXXX";
        if (!::mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Joins the path and name with a slash, so dir / "pppd.log" names a file inside the directory;
    // nothing is created.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct SpawnOptions {
    int in = -1;  // descriptors for 0, 1, 2 in the child; -1 keeps the test's
    int out = -1;
    int err = -1;
    std::vector<std::string> env; // NAME=value added to the test's environment
    std::string netns;            // run inside this named network namespace
};

// Standard input and output on a line, optionally in a network namespace.
inline SpawnOptions on_line(int fd, std::string netns = {})
{
    // err stays -1, so the child's errors still go to the test's standard error.
    SpawnOptions o;
    o.in = fd;
    o.out = fd;
    o.netns = std::move(netns);
    return o;
}

// A child process, killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    // The argument and environment arrays and the namespace descriptor are all prepared before
    // fork, so the child only calls setns, dup2, execve and _exit.
    Child(const std::vector<std::string> &argv, const SpawnOptions &o)
    {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // Variables given here replace the test's own of the same name.
        auto overridden = [&](const char *e) {
            for (const auto &x : o.env) {
                const auto eq = x.find('=');
                // Compares up to and including the '=', so an override for PATH replaces PATH but
                // not PATHEXT; a given entry without '=' overrides nothing.
                if (eq != std::string::npos && std::strncmp(e, x.c_str(), eq + 1) == 0)
                    return true;
            }
            return false;
        };
        std::vector<char *> envp;
        // Inherited entries that are not overridden come first, then the given ones.
        for (char **e = environ; *e; ++e)
            if (!overridden(*e))
                envp.push_back(*e);
        for (const auto &e : o.env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        int ns = -1;
        if (!o.netns.empty()) {
            // Opened in the parent with O_CLOEXEC, so the program run by execve does not inherit
            // it.
            ns = ::open(("/run/netns/" + o.netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns < 0)
                throw std::runtime_error("open netns " + o.netns);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Status 126 marks a failure to set up the child and 127 a failed execve; argv[0] must
            // be a full path, since execve does no PATH search.
            if (ns >= 0 && ::setns(ns, CLONE_NEWNET) != 0)
                ::_exit(126);
            // dup2 clears close-on-exec on the new descriptor, so a line opened with FD_CLOEXEC
            // still reaches the program as 0, 1 or 2.
            if ((o.in >= 0 && ::dup2(o.in, 0) < 0) || (o.out >= 0 && ::dup2(o.out, 1) < 0) ||
                (o.err >= 0 && ::dup2(o.err, 2) < 0))
                ::_exit(126);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        // The parent closes its namespace descriptor whether or not fork succeeded.
        if (ns >= 0)
            ::close(ns);
        if (pid_ < 0)
            throw std::runtime_error("fork");
    }
    // The moved-from object gets pid -1, so its destructor neither kills nor waits.
    Child(Child &&o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
    Child &operator=(Child &&o) noexcept
    {
        // A process this object already owned is killed and reaped before it takes over the
        // other's.
        reap_now();
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
        return *this;
    }
    ~Child() { reap_now(); }

    pid_t pid() const { return pid_; }
    void signal(int sig) const
    {
        // No signal is sent once the exit has been collected, because the pid may then belong to
        // another process.
        if (pid_ > 0 && !status_)
            ::kill(pid_, sig);
    }
    bool running()
    {
        poll_exit();
        return pid_ > 0 && !status_;
    }
    // Exit status, or 128 + signal; nothing when still running at the end.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout)
    {
        // Returns the status as soon as poll_exit collects it, or nothing if the child is still
        // running at the timeout; the child is then left running.
        wait_until([&] { return !running(); }, timeout);
        return status_;
    }

private:
    void poll_exit()
    {
        if (pid_ <= 0 || status_)
            return;
        int st = 0;
        // WNOHANG returns at once; only a result equal to pid_ means the child ended, and only
        // then is its status read.
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    void reap_now()
    {
        // A child whose exit was already collected is left alone; otherwise it is killed with
        // SIGKILL and waited for, so no zombie remains.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int st;
            ::waitpid(pid_, &st, 0);
        }
        // pid_ -1 turns later signal, poll and reap calls into no-ops.
        pid_ = -1;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

struct RunResult {
    int status = -1; // exit status; -1 when it did not end in time
    std::string out;
};

// Runs a program to its end (at most `timeout`), collecting its output.
inline RunResult run(const std::vector<std::string> &argv, std::vector<std::string> env = {},
                     std::chrono::milliseconds timeout = 10s)
{
    // The write end goes to the child as both 1 and 2, so out holds its standard output and error
    // interleaved.
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    SpawnOptions o;
    o.out = p[1];
    o.err = p[1];
    o.env = std::move(env);
    Child c(argv, o);
    ::close(p[1]);
    // The parent's copy of the write end was closed just above, so read sees end of file once the
    // child and anything that inherited the pipe from it have closed it.
    RunResult r;
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    // Reads until end of file, a read error or the deadline; output that arrives later is lost.
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd fd{p[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p[0]);
    // Waits for the exit with what is left of the timeout, but at least 100 ms; if the child is
    // still running, status stays -1 and Child's destructor kills it when run returns.
    if (auto st = c.wait_exit(std::max<std::chrono::milliseconds>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()), 100ms)))
        r.status = *st;
    return r;
}

// Returns the first candidate this process may execute, or an empty string when there is none.
inline std::string find_program(std::initializer_list<const char *> candidates)
{
    for (const char *c : candidates)
        if (::access(c, X_OK) == 0)
            return c;
    return {};
}

inline std::string ip_program() { return find_program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }

// A named network namespace, deleted when the object goes.
class Netns {
public:
    // Creates the namespace with ip netns add and throws with the tool's output on failure; the
    // destructor deletes it and ignores any failure.
    explicit Netns(std::string name) : name_(std::move(name))
    {
        const auto r = run({ip_program(), "netns", "add", name_});
        if (r.status != 0)
            throw std::runtime_error("ip netns add " + name_ + ": " + r.out);
    }
    ~Netns() { run({ip_program(), "netns", "del", name_}); }
    Netns(const Netns &) = delete;
    Netns &operator=(const Netns &) = delete;
    const std::string &name() const { return name_; }

private:
    std::string name_;
};

// Moves the calling thread into a named network namespace until destroyed.
class EnterNetns {
public:
    // setns moves only the calling thread, so home_ is taken from /proc/thread-self, this thread's
    // own namespace, and restored in the destructor.
    explicit EnterNetns(const std::string &name)
    {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = home_ >= 0 && ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
        if (ns >= 0)
            ::close(ns);
        if (!ok)
            throw std::runtime_error("cannot enter netns " + name);
    }
    ~EnterNetns()
    {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    EnterNetns(const EnterNetns &) = delete;
    EnterNetns &operator=(const EnterNetns &) = delete;

private:
    int home_ = -1;
};

} // namespace ppptest
