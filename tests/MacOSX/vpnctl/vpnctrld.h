// The VPN control daemon stand-in (testbed/vpnctrld) as a test peer: started
// as a real process on the control socket of the test's MacRoot, with a
// script of answers; the messages it received are read back from its record
// folder.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/mac_root.h"

namespace hvc::test {

class VpnCtrld {
public:
    VpnCtrld(const MacRoot &root, const std::string &script)
        : socket_path_(root.path("/var/run/hvcvpnctrl.sock")), record_dir_(root.path("/vpnctrld-record"))
    {
        std::filesystem::create_directories(record_dir_);
        std::string script_path = root.path("/vpnctrld-script");
        std::ofstream(script_path) << script;
        std::string exe = std::string(HVC_BUILD_DIR) + "/testbed/vpnctrld/hvc_vpnctrld";
        pid_ = fork();
        if (pid_ == 0) {
            execl(exe.c_str(), exe.c_str(), "--script", script_path.c_str(), "--record", record_dir_.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid_ < 0)
            throw std::runtime_error("fork failed");
        for (int i = 0; i < 500; ++i) {
            if (connectable())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        stop();
        throw std::runtime_error("hvc_vpnctrld did not start");
    }

    VpnCtrld(const VpnCtrld &) = delete;
    VpnCtrld &operator=(const VpnCtrld &) = delete;
    ~VpnCtrld() { stop(); }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // Every message received so far, in arrival order.
    std::vector<std::string> messages() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(record_dir_)) {
            std::string n = e.path().filename().string();
            if (!n.empty() && n[0] != '.')
                names.push_back(n);
        }
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const auto &n : names) {
            std::ifstream in(record_dir_ + "/" + n, std::ios::binary);
            out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return out;
    }

    // Waits up to timeout_ms for at least `count` messages.
    std::vector<std::string> wait_messages(size_t count, int timeout_ms = 5000) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            auto msgs = messages();
            if (msgs.size() >= count || std::chrono::steady_clock::now() > until)
                return msgs;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    bool connectable() const
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a {};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, socket_path_.c_str(), sizeof a.sun_path - 1);
        bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return ok;
    }

    std::string socket_path_;
    std::string record_dir_;
    pid_t pid_ = -1;
};

// Little-endian 32-bit word at an offset of a received message.
inline int32_t word_at(const std::string &msg, size_t off)
{
    int32_t v = 0;
    if (off + 4 <= msg.size())
        std::memcpy(&v, msg.data() + off, 4);
    return v;
}

// NUL-terminated text at an offset, read at most `width` bytes.
inline std::string text_at(const std::string &msg, size_t off, size_t width)
{
    if (off >= msg.size())
        return {};
    std::string field = msg.substr(off, width);
    return field.substr(0, field.find('\0'));
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

} // namespace hvc::test
