// Installs the stand-ins of testbed/mactools where the code under test looks
// for the real programs (their macOS paths under a MacRoot).
#pragma once

#include "support/mac_root.h"

#include <filesystem>
#include <string>

namespace hvc::test {

inline std::string mactools_dir()
{
    return std::string(HVC_BUILD_DIR) + "/testbed/mactools";
}

// Copies the built stand-in `name` to mac_path under the root, executable.
inline void install_mactool(const MacRoot& root, const std::string& name, const std::string& mac_path)
{
    namespace fs = std::filesystem;
    fs::path dest = root.path(mac_path);
    fs::create_directories(dest.parent_path());
    fs::copy_file(mactools_dir() + "/" + name, dest, fs::copy_options::overwrite_existing);
    fs::permissions(dest, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

inline void install_kext_tools(const MacRoot& root)
{
    install_mactool(root, "kextload", "/sbin/kextload");
    install_mactool(root, "kextunload", "/sbin/kextunload");
    install_mactool(root, "kextstat", "/usr/sbin/kextstat");
}

}  // namespace hvc::test
