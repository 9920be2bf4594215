// TestGateway: the test gateway hvc_testgw (testbed/gateway) as a child
// process for the length of one test.
//
//   #include "support/test_gateway.h"
//   hvc::test::TestGateway gw({"--scenario", "token", "--token", "424242"});
//   connect the client to 127.0.0.1:gw.port(), host name "localhost",
//   trusting hvc::test::TestGateway::ca_path() ...
//   EXPECT_TRUE(gw.wait_for_log("path /remote/logout", std::chrono::seconds(5)));
//   auto posts = gw.requests("/remote/logincheck");   // what the client posted
//   EXPECT_EQ(posts.at(0).body, "username=demo&credential=demo-pass&realm=&...");
//
// - The arguments are hvc_testgw options (`hvc_testgw --help` lists options
//   and scenarios). Unless they say otherwise the gateway listens on
//   127.0.0.1:0 and serves the certificate chosen by `cert` (default
//   server.pem: "localhost", 127.0.0.1 and 10.77.0.1, signed by the test CA).
//   --port-file and --log are always set by this class.
// - `prefix` runs it under another command, e.g. {"ip", "netns", "exec", ns}
//   (it must exec the gateway, so that the pid stays the gateway's).
// - The constructor waits (at most 10 s) until the gateway listens and
//   throws std::runtime_error when it does not come up.
// - The destructor stops it (SIGTERM; SIGKILL after 5 s) and reaps it, and
//   adds a test failure when the gateway did not exit cleanly, which is how
//   a sanitizer report or crash in the gateway shows up. stop() does the same
//   earlier and returns the wait status.
// - The log format: one record per request ("request N conn C", "method M",
//   "path P", "header Name: value"..., "body B" when there is one, "end") and
//   one line per event ("event NAME key=value ..."); values are escaped
//   (\\ \r \n \t \0 \xHH). requests() gives the records parsed and unescaped.
//
// - Options worth knowing: --cookie V makes V a valid session from the start
//   (the tunnel side can be used without a login); --ppp echo returns every
//   tunnel packet instead of running the PPP server; the PPP server makes a
//   TUN device only with --tun NAME (root, and only inside a namespace the
//   test made); --fault-count 1 lets a retry through. Events to wait for:
//   "event login-ok", "event logout ... session=known", "event tunnel-open",
//   "event ppp-up", "event tunnel-closed ... reason=...".
//
// Link tests with `hvc_testgateway` (it brings the gateway and the
// certificates into the build and defines the paths used here).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char **environ;

#ifndef HVC_TESTGW
#define HVC_TESTGW HVC_BIN_DIR "/hvc_testgw"
#endif
#ifndef HVC_CERT_DIR
#define HVC_CERT_DIR HVC_BUILD_DIR "/testbed/certs"
#endif

namespace hvc::test {

struct GatewayRequest {
    int conn = 0;
    std::string method;
    std::string path; // as requested, query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // First header of that name (exact case as the client sent it); "" when absent.
    std::string header(std::string_view name) const
    {
        for (const auto &[k, v] : headers)
            if (k == name)
                return v;
        return {};
    }
};

class TestGateway {
public:
    enum class Cert { server, wrong_host, untrusted };

    static std::string cert_dir() { return HVC_CERT_DIR; }
    static std::string ca_path() { return cert_dir() + "/ca.pem"; }
    // The test CA as a hashed trusted-certificate directory.
    static std::string trust_dir() { return cert_dir() + "/trustca"; }
    static std::string cert_path(Cert c) { return cert_dir() + "/" + cert_name(c) + ".pem"; }
    static std::string key_path(Cert c) { return cert_dir() + "/" + cert_name(c) + ".key"; }
    static std::string binary() { return HVC_TESTGW; }

    explicit TestGateway(std::vector<std::string> args = {}, Cert cert = Cert::server,
                         std::vector<std::string> prefix = {})
    {
        std::string base = std::filesystem::temp_directory_path() / "hvc_testgw.XXXXXX";
        if (!mkdtemp(base.data()))
            throw std::runtime_error("TestGateway: mkdtemp failed");
        dir_ = base;

        std::vector<std::string> argv = std::move(prefix);
        argv.push_back(binary());
        argv.insert(argv.end(), {"--port-file", dir_ + "/port", "--log", log_path()});
        if (!has(args, "--cert"))
            argv.insert(argv.end(), {"--cert", cert_path(cert), "--key", key_path(cert)});
        if (!has(args, "--listen"))
            argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
        argv.insert(argv.end(), args.begin(), args.end());
        start(argv);
        wait_until_listening();
    }

    TestGateway(const TestGateway &) = delete;
    TestGateway &operator=(const TestGateway &) = delete;

    ~TestGateway()
    {
        if (pid_ > 0)
            stop();
        // A failed test gets the end of the gateway's log on its output; the
        // folder goes in any case.
        if (::testing::Test::HasFailure()) {
            const std::string text = log();
            std::cerr << "TestGateway: end of the gateway's log:\n"
                      << text.substr(text.size() > 8000 ? text.size() - 8000 : 0) << "\n";
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }
    std::string log_path() const { return dir_ + "/log"; }

    std::string log() const { return read_file(log_path()); }
    std::string stderr_text() const { return read_file(dir_ + "/stderr"); }

    bool wait_for_log(std::string_view text, std::chrono::milliseconds timeout) const
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (log().find(text) != std::string::npos)
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Requests in arrival order; with `path`, only those whose path without
    // the query equals it.
    std::vector<GatewayRequest> requests(std::string_view path = {}) const
    {
        std::vector<GatewayRequest> out;
        std::istringstream in(log());
        std::string line;
        GatewayRequest *cur = nullptr;
        while (std::getline(in, line)) {
            if (line.rfind("request ", 0) == 0) {
                out.emplace_back();
                cur = &out.back();
                auto c = line.find(" conn ");
                if (c != std::string::npos)
                    cur->conn = std::atoi(line.c_str() + c + 6);
            } else if (!cur) {
                continue;
            } else if (line == "end") {
                std::string_view p = cur->path;
                if (!path.empty() && p.substr(0, p.find('?')) != path)
                    out.pop_back();
                cur = nullptr;
            } else if (line.rfind("method ", 0) == 0) {
                cur->method = unescape(line.substr(7));
            } else if (line.rfind("path ", 0) == 0) {
                cur->path = unescape(line.substr(5));
            } else if (line.rfind("header ", 0) == 0) {
                std::string h = line.substr(7);
                auto colon = h.find(": ");
                cur->headers.emplace_back(unescape(h.substr(0, colon)),
                                          colon == std::string::npos ? "" : unescape(h.substr(colon + 2)));
            } else if (line.rfind("body ", 0) == 0) {
                cur->body = unescape(line.substr(5));
            }
        }
        if (cur) // a record still being written
            out.pop_back();
        return out;
    }

    // Stops the gateway now; the wait status. Adds a failure when it had
    // not exited cleanly.
    int stop()
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        bool exited = wait_exit(std::chrono::seconds(5));
        if (!exited) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
        pid_ = -1;
        if (!exited)
            ADD_FAILURE() << "hvc_testgw did not stop within 5 s\n" << stderr_text();
        else if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0)
            ADD_FAILURE() << "hvc_testgw ended badly (wait status " << status_ << "):\n" << stderr_text();
        return status_;
    }

private:
    static const char *cert_name(Cert c)
    {
        switch (c) {
        case Cert::wrong_host: return "wrong-host";
        case Cert::untrusted: return "untrusted";
        default: return "server";
        }
    }

    static bool has(const std::vector<std::string> &args, std::string_view opt)
    {
        for (const auto &a : args)
            if (a == opt || a.rfind(std::string(opt) + "=", 0) == 0)
                return true;
        return false;
    }

    static std::string read_file(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    static std::string unescape(std::string_view s)
    {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != '\\' || i + 1 >= s.size()) {
                out.push_back(s[i]);
                continue;
            }
            char c = s[++i];
            switch (c) {
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case '0': out.push_back('\0'); break;
            case 'x':
                if (i + 2 < s.size()) {
                    out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
                    i += 2;
                }
                break;
            default: out.push_back(c);
            }
        }
        return out;
    }

    void start(const std::vector<std::string> &argv)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        std::string err = dir_ + "/stderr";
        posix_spawn_file_actions_addopen(&actions, 1, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char *> cargv;
        for (const auto &a : argv)
            cargv.push_back(const_cast<char *>(a.c_str()));
        cargv.push_back(nullptr);
        int rc = posix_spawnp(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            pid_ = -1;
            throw std::runtime_error("TestGateway: cannot start " + argv[0] + ": " + std::strerror(rc));
        }
    }

    bool wait_exit(std::chrono::milliseconds timeout)
    {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (waitpid(pid_, &status_, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void wait_until_listening()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string text = read_file(dir_ + "/port");
            if (!text.empty() && text.back() == '\n') {
                port_ = std::atoi(text.c_str());
                return;
            }
            if (waitpid(pid_, &status_, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("hvc_testgw exited at start:\n" + stderr_text());
            }
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status_, 0);
                pid_ = -1;
                throw std::runtime_error("hvc_testgw did not listen within 10 s:\n" + stderr_text());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    int status_ = 0;
    int port_ = 0;
};

} // namespace hvc::test
