// MacRoot: a private macOS file-system layout for one test.
//
//   #include "support/mac_root.h"
//   hvc::test::MacRoot root;                   // HVC_MACOS_ROOT now points at it
//   root.path("/var/run/hvcc.s")               // where the program will look
//   root.write("/Library/.../conf/custom.plist", xml);
//
// - The constructor makes a unique folder under $TMPDIR (or /tmp), sets
//   HVC_MACOS_ROOT to it for the whole process and creates the product
//   folders: the system support folder with Logs and conf, and /var/run.
//   It also sets HVC_MACOS_LOGIN to "" so that the process acts as a system
//   daemon without a login session (use set_login() to act as a user).
// - The destructor restores both variables as they were and removes the
//   folder with everything in it.
// - Child processes started while it lives inherit the variables; env()
//   gives the "NAME=value" entries for children started with an explicit
//   environment.
// - Only one MacRoot should live at a time in a process (the variables are
//   process-wide).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace hvc::test {

class MacRoot {
public:
    static constexpr const char *support_dir = "/Library/Application Support/Quorvane/Halvicorder";

    MacRoot()
    {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/hvc-macroot-" +
                            std::to_string(getpid()) + "-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed for " + templ);
        root_ = templ;
        saved_root_ = saved("HVC_MACOS_ROOT");
        saved_login_ = saved("HVC_MACOS_LOGIN");
        setenv("HVC_MACOS_ROOT", root_.c_str(), 1);
        setenv("HVC_MACOS_LOGIN", "", 1);
        for (const std::string &dir : {std::string(support_dir) + "/Logs", std::string(support_dir) + "/conf",
                                       std::string("/var/run")})
            std::filesystem::create_directories(path(dir));
    }

    MacRoot(const MacRoot &) = delete;
    MacRoot &operator=(const MacRoot &) = delete;

    ~MacRoot()
    {
        restore("HVC_MACOS_ROOT", saved_root_);
        restore("HVC_MACOS_LOGIN", saved_login_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // The folder standing for "/".
    const std::string &root() const { return root_; }

    // Where an absolute macOS path lives under this root.
    std::string path(std::string_view mac_path) const
    {
        std::string out = root_;
        if (mac_path.empty() || mac_path.front() != '/')
            out += '/';
        out += mac_path;
        return out;
    }

    std::string conf_dir() const { return path(std::string(support_dir) + "/conf"); }
    std::string logs_dir() const { return path(std::string(support_dir) + "/Logs"); }

    // Writes a file at a macOS path, making its folders.
    void write(std::string_view mac_path, std::string_view content) const
    {
        const std::filesystem::path p = path(mac_path);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            throw std::runtime_error("cannot write " + p.string());
    }

    // The file's content, or nullopt when it cannot be read.
    std::optional<std::string> read(std::string_view mac_path) const
    {
        std::ifstream in(path(mac_path), std::ios::binary);
        if (!in)
            return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Acts as the login session of `name` ("" acts as a system daemon).
    void set_login(const std::string &name) const { setenv("HVC_MACOS_LOGIN", name.c_str(), 1); }

    std::vector<std::string> env() const
    {
        const char *login = getenv("HVC_MACOS_LOGIN");
        return {"HVC_MACOS_ROOT=" + root_, std::string("HVC_MACOS_LOGIN=") + (login ? login : "")};
    }

private:
    static std::optional<std::string> saved(const char *name)
    {
        const char *v = getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    }

    static void restore(const char *name, const std::optional<std::string> &value)
    {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }

    std::string root_;
    std::optional<std::string> saved_root_;
    std::optional<std::string> saved_login_;
};

} // namespace hvc::test
