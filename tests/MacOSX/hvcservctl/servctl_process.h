// The hvcservctl daemon as a child process of a test, and a bounded wait.
//
//   hvc::test::ServctlDaemon d({"-f", "-l", "3"});   // started at once
//   d.wait();                                        // exit status, -1 on time-out
//
// The daemon runs in its own process group with standard output on
// /dev/null (or a given file); the destructor kills it if it still runs and waits until its
// force-stop children (same group) are gone too.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace hvc::test {

// Polls cond every 20 ms for at most ms milliseconds.
inline bool wait_for(const std::function<bool()> &cond, int ms = 5000)
{
    for (int i = 0; i < ms / 20; ++i) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

// The processes whose parent is `parent`, as /proc shows them now.
inline std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close != std::string::npos && std::atoi(line.c_str() + close + 4) == parent)
            children.push_back(std::atoi(name.c_str()));
    }
    return children;
}

class ServctlDaemonProcess {
public:
    static std::string program() { return std::string(HVC_BIN_DIR) + "/hvcservctl"; }

    // out: where its standard output goes.
    explicit ServctlDaemonProcess(std::vector<std::string> args, const std::string &out = "/dev/null")
    {
        args.insert(args.begin(), program());
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(out_fd, 1);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~ServctlDaemonProcess()
    {
        if (pid_ > 0 && status_ == -2) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        // Its force-stop children share its process group.
        for (int i = 0; i < 1000 && pid_ > 0 && kill(-pid_, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ServctlDaemonProcess(const ServctlDaemonProcess &) = delete;
    ServctlDaemonProcess &operator=(const ServctlDaemonProcess &) = delete;

    // Exit status, or -1 when it did not end within the time.
    int wait(int ms = 10000)
    {
        for (int i = 0; i < ms / 20 && status_ == -2; ++i) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status_ == -2 ? -1 : status_;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int status_ = -2;
};

} // namespace hvc::test
