// Stand-in for the suite's removal tool: removes the suite's files under the
// macOS root and reports its progress as the distributed notification
// "HVUNINSTALL_POS" whose object is the percentage as decimal text, the last
// one 100.
//
// HVC_UNINSTALL_HELPER_STOP_AT=<n> makes it stop silently after the first
// report of at least n percent, as a tool that dies part way would.
// HVC_UNINSTALL_HELPER_DELAY_MS=<ms> waits between steps. Like
// HVC_MACOS_ROOT, these reach it only when the program that starts it runs
// as root (the privileged start passes no other caller's environment).
#include "platform/distnote/distnote.h"
#include "platform/fs/macos_root.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Files of the suite outside its folders, by name prefix.
const char *const launch_folders[] = {"/Library/LaunchDaemons", "/Library/LaunchAgents"};
const char *const launch_prefix = "com.quorvane.";

const char *const suite_paths[] = {
    "/Applications/Halvicorder.app",
    "/Library/Internet Plug-Ins/webtun.plugin",
    "/Library/Application Support/Quorvane/Halvicorder",
    "/var/run/hvcc.s",
    "/var/run/hvcservctl.sock",
    "/var/run/hvcservctl.pid",
    "/var/run/hvcvpnctrl.sock",
};

// Whether everything asked was removed: the exit status says it, since
// the window takes its outcome from it.
bool removed_all = true;

void remove_path(const fs::path &p)
{
    std::error_code ec;
    // remove_all removes a symbolic link itself, never what it points to.
    const auto n = fs::remove_all(p, ec);
    if (ec) {
        removed_all = false;
        std::fprintf(stderr, "uninstall_helper: cannot remove %s: %s\n", p.c_str(), ec.message().c_str());
    } else if (n > 0) {
        std::fprintf(stderr, "uninstall_helper: removed %s\n", p.c_str());
    }
}

void remove_launch_files()
{
    for (const char *folder : launch_folders) {
        std::error_code ec;
        std::vector<fs::path> found;
        for (fs::directory_iterator it(macos_path(folder), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().rfind(launch_prefix, 0) == 0)
                found.push_back(it->path());
        if (ec && ec != std::errc::no_such_file_or_directory) {
            removed_all = false;
            std::fprintf(stderr, "uninstall_helper: cannot read %s: %s\n", folder, ec.message().c_str());
        }
        for (const auto &p : found)
            remove_path(p);
    }
}

} // namespace

int main()
{
    const char *stop_env = std::getenv("HVC_UNINSTALL_HELPER_STOP_AT");
    const int stop_at = stop_env ? std::atoi(stop_env) : -1;
    const char *delay_env = std::getenv("HVC_UNINSTALL_HELPER_DELAY_MS");
    const int delay_ms = delay_env ? std::atoi(delay_env) : 0;

    const int steps = 1 + static_cast<int>(std::size(suite_paths));
    for (int step = 0; step < steps; ++step) {
        if (step == 0)
            remove_launch_files();
        else
            remove_path(macos_path(suite_paths[step - 1]));
        const int percent = (step + 1) * 100 / steps;
        distnote::post("HVUNINSTALL_POS", std::to_string(percent));
        if (stop_at >= 0 && percent >= stop_at)
            return 1;
        if (delay_ms > 0)
            ::usleep(static_cast<useconds_t>(delay_ms) * 1000);
    }
    return removed_all ? 0 : 1;
}
