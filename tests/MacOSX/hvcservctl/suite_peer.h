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

// Runs the peer's steps as nobody; its answer lines.
inline std::vector<std::string> peer_as_nobody(const std::string &program, const std::vector<std::string> &steps)
{
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                  program};
    argv.insert(argv.end(), steps.begin(), steps.end());
    const auto r = run_command(argv, {}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace hvc::test
