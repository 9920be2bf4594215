// The scripted daemon peer (servctl_peer) run as an unprivileged user:
// from the build folder it is a stranger to the daemon; installed in the
// suite's program folder under a test root it is a suite program.
//
//   const std::string peer = hvc::test::install_suite_peer(root);
//   auto lines = hvc::test::peer_as_nobody(peer, {"conn", "reg", "64", "0"});
#pragma once

#include "support/command.h"
#include "support/mac_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace hvc::test {

inline const std::string build_peer = std::string(HVC_BUILD_DIR) + "/tests/servctl_peer";

// Copies the peer into the root's program folder, root's and 0755, and lets
// every user through the root's own folder; returns the copy's path.
inline std::string install_suite_peer(const MacRoot &root)
{
    const std::string bin = root.path(std::string(MacRoot::support_dir) + "/bin");
    std::filesystem::create_directories(bin);
    std::filesystem::permissions(root.root(), std::filesystem::perms(0755));
    const std::string copy = bin + "/servctl_peer";
    std::filesystem::copy_file(build_peer, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

// Copies a file of the build (a program or a library to preload) into a
// folder of the root that every user may enter and that is no suite folder,
// as a user's own download would be: a process that already runs as that
// user reaches it even where the build folder is closed to others (a fresh
// checkout in a private temporary folder). Returns the copy's path.
inline std::string install_user_file(const MacRoot &root, const std::string &from)
{
    const std::string dir = root.path("/Users/Shared");
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(root.root(), std::filesystem::perms(0755));
    const std::string copy = dir + "/" + std::filesystem::path(from).filename().string();
    std::filesystem::copy_file(from, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

// Runs a program (and its arguments) as the unprivileged user uid; its
// answer lines.
inline std::vector<std::string> run_as_user(uid_t uid, const std::vector<std::string> &argv)
{
    std::vector<std::string> cmd{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                 "--clear-groups", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    const auto r = run_command(cmd, {}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// Runs the peer's steps as nobody; its answer lines.
inline std::vector<std::string> peer_as_nobody(const std::string &program, const std::vector<std::string> &steps)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), steps.begin(), steps.end());
    return run_as_user(65534, argv);
}

// Bytes as lower-case hex, as the peer takes an authorization.
inline std::string hex(const unsigned char *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

} // namespace hvc::test
