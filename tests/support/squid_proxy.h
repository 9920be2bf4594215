// A real squid on loopback for tests: started by the constructor through
// testbed/proxy/squid-proxy in a temporary directory of its own, stopped and
// reaped by the destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace hvc::test {

class squid_proxy {
public:
    enum class auth { none, basic, ntlm };

    // For auth::basic, `user` and `password` are the one account the proxy knows.
    explicit squid_proxy(auth mode, std::string user = {}, std::string password = {})
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "hvc-squid-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) {
            failure_ = "mkdtemp failed";
            return;
        }
        dir_ = tmpl;
        // Another process may take the port between our probe and squid's
        // bind; a few tries make that race harmless.
        for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt)
            start(mode, user, password);
    }

    ~squid_proxy()
    {
        stop();
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }

    squid_proxy(const squid_proxy &) = delete;
    squid_proxy &operator=(const squid_proxy &) = delete;

    bool running() const { return pid_ > 0; }
    // Why it did not start, with the end of squid's own log.
    const std::string &failure() const { return failure_; }
    int port() const { return port_; }
    std::string port_text() const { return std::to_string(port_); }
    const std::string &dir() const { return dir_; }
    std::string cache_log() const { return read_file(dir_ + "/cache.log"); }
    std::string access_log() const { return read_file(dir_ + "/access.log"); }

    // Stops squid, waiting at most a few seconds before killing it. Squid
    // writes its access log lines for tunnels when they close and flushes
    // them on the way out, so call this before reading access_log().
    void stop()
    {
        if (pid_ <= 0)
            return;
        // A second signal during the shutdown skips squid's pauses between
        // its shutdown steps; the logs are still closed properly.
        ::kill(pid_, SIGTERM);
        if (!reap_within(std::chrono::milliseconds(100)))
            ::kill(pid_, SIGTERM);
        if (!reap_within(std::chrono::seconds(10))) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    static std::string read_file(const std::string &path)
    {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static int free_loopback_port()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    static bool accepts(int port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    bool reap_within(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    void start(auth mode, const std::string &user, const std::string &password)
    {
        port_ = free_loopback_port();
        if (port_ < 0) {
            failure_ = "no free loopback port";
            return;
        }
        std::string script = std::string(HVC_SOURCE_DIR) + "/testbed/proxy/squid-proxy";
        std::string port = std::to_string(port_);
        std::vector<std::string> args{script, dir_, port};
        switch (mode) {
        case auth::none:
            args.push_back("open");
            break;
        case auth::basic:
            args.insert(args.end(), {"basic", user, password});
            break;
        case auth::ntlm:
            args.push_back("ntlm");
            break;
        }
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        std::string out = dir_ + "/squid.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, script.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            failure_ = "cannot run " + script;
            return;
        }

        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                failure_ = "squid ended at start:\n" + read_file(out) + cache_log();
                return;
            }
            if (accepts(port_)) {
                pid_ = pid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        failure_ = "squid did not accept within 20 s:\n" + read_file(out) + cache_log();
    }

    std::string dir_;
    std::string failure_;
    int port_ = -1;
    pid_t pid_ = -1;
};

} // namespace hvc::test
