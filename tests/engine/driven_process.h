// A program a test talks to while it runs: on a pseudo-terminal (as a user
// at a terminal: echo, Ctrl-C through the terminal), or on pipes. Its output
// is collected by a thread; the test waits for texts with a time-out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hvc_test {

class driven_process {
public:
    enum class mode { terminal, pipes };

    driven_process(const std::vector<std::string> &argv, mode how)
    {
        // A program that died must fail the test, not end it with SIGPIPE
        // before the test bed's clean-up has run.
        signal(SIGPIPE, SIG_IGN);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (how == mode::terminal) {
            winsize ws{};
            ws.ws_row = 50;
            ws.ws_col = 200;
            pid_ = forkpty(&out_fd_, nullptr, nullptr, &ws);
            if (pid_ == 0) {
                execv(args[0], args.data());
                _exit(127);
            }
            in_fd_ = out_fd_;
        } else {
            int in[2], out[2];
            if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
                return;
            pid_ = fork();
            if (pid_ == 0) {
                setpgid(0, 0);
                dup2(in[0], 0);
                dup2(out[1], 1);
                dup2(out[1], 2);
                execv(args[0], args.data());
                _exit(127);
            }
            close(in[0]);
            close(out[1]);
            in_fd_ = in[1];
            out_fd_ = out[0];
        }
        if (pid_ > 0)
            reader_ = std::thread([this] { read_all(); });
    }

    ~driven_process()
    {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_fd_ >= 0 && in_fd_ != out_fd_)
            close(in_fd_);
        stop_ = true;
        if (reader_.joinable())
            reader_.join();
        if (!closed_)
            close(out_fd_);
    }

    driven_process(const driven_process &) = delete;
    driven_process &operator=(const driven_process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string &text)
    {
        if (in_fd_ >= 0) {
            ssize_t n = write(in_fd_, text.data(), text.size());
            (void)n;
        }
    }
    void send_line(const std::string &line) { send(line + "\n"); }
    // Ctrl-C as typed at the terminal: the terminal interrupts its whole
    // foreground process group.
    void interrupt() { send("\x03"); }

    // Waits until text appears after the last text found; true then.
    bool expect(const std::string &text, std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] {
            auto at = out_.find(text, mark_);
            if (at == std::string::npos)
                return false;
            mark_ = at + text.size();
            return true;
        });
    }

    // How often text occurs in the whole output.
    size_t count(const std::string &text) const
    {
        std::lock_guard lock(m_);
        size_t n = 0;
        for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size()))
            ++n;
        return n;
    }

    std::string output() const
    {
        std::lock_guard lock(m_);
        return out_;
    }

    // The exit status of the program itself, or -1 (killed, time-out).
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!reaped_) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() >= end)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Waits until nobody holds the output any more: the program and every
    // process it left behind (the engine's processes keep the terminal).
    bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return closed_; });
    }

private:
    void read_all()
    {
        char buf[4096];
        for (;;) {
            pollfd p = {out_fd_, POLLIN, 0};
            int ready = poll(&p, 1, 100);
            if (stop_)
                return;
            if (ready <= 0)
                continue;
            ssize_t n = read(out_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            {
                std::lock_guard lock(m_);
                out_.append(buf, static_cast<size_t>(n));
            }
            cv_.notify_all();
        }
        {
            std::lock_guard lock(m_);
            closed_ = true;
        }
        close(out_fd_);
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    size_t mark_ = 0;
    bool closed_ = false;
    std::atomic<bool> stop_{false};
};

} // namespace hvc_test
