// Stand-in for the kext tools kextload, kextunload and kextstat (one source,
// built three times with KEXT_TOOL naming the role). The "loaded" extensions
// are bundle ids, one per line, in a state file under the macOS root.
//
//   kextload [-b] id-or-path      marks it loaded (a path counts by its base
//                                 name without ".kext"); status 0
//   kextunload [-b] id-or-path    unmarks it; status 0, or 3 when it was not
//                                 loaded
//   kextstat                      prints a header and one line per loaded id
//
// MACTOOLS_KEXT_SIGNAL=<n> in the environment makes kextunload end itself
// with signal n, so that callers can see a tool killed by a signal.
#include "platform/fs/macos_root.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string state_path()
{
    std::string dir = macos_path("/var/db");
    mkdir(dir.c_str(), 0755);
    return dir + "/mactools-kexts";
}

std::vector<std::string> load_state()
{
    std::vector<std::string> ids;
    std::ifstream in(state_path());
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            ids.push_back(line);
    return ids;
}

void save_state(const std::vector<std::string>& ids)
{
    std::string tmp = state_path() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const auto& id : ids)
            out << id << '\n';
    }
    std::rename(tmp.c_str(), state_path().c_str());
}

std::string bundle_id(int argc, char** argv, bool* ok)
{
    *ok = false;
    if (argc == 3 && std::strcmp(argv[1], "-b") == 0) {
        *ok = true;
        return argv[2];
    }
    if (argc != 2)
        return {};
    std::string p = argv[1];
    while (!p.empty() && p.back() == '/')
        p.pop_back();
    if (auto slash = p.rfind('/'); slash != std::string::npos)
        p.erase(0, slash + 1);
    if (p.size() > 5 && p.ends_with(".kext"))
        p.resize(p.size() - 5);
    *ok = !p.empty();
    return p;
}

int kextload(int argc, char** argv)
{
    bool ok;
    std::string id = bundle_id(argc, argv, &ok);
    if (!ok) {
        std::fprintf(stderr, "usage: kextload [-b bundle_id] | kext_path\n");
        return 64;
    }
    auto ids = load_state();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
        save_state(ids);
    }
    return 0;
}

int kextunload(int argc, char** argv)
{
    if (const char* sig = std::getenv("MACTOOLS_KEXT_SIGNAL"))
        std::raise(std::atoi(sig));
    bool ok;
    std::string id = bundle_id(argc, argv, &ok);
    if (!ok) {
        std::fprintf(stderr, "usage: kextunload [-b bundle_id] | kext_path\n");
        return 64;
    }
    auto ids = load_state();
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) {
        std::fprintf(stderr, "(kernel) Kext %s not found for unload request.\n", id.c_str());
        return 3;
    }
    ids.erase(it);
    save_state(ids);
    return 0;
}

int kextstat()
{
    std::printf("Index Refs Address            Size       Wired      Name (Version) <Linked Against>\n");
    int index = 100;
    for (const auto& id : load_state())
        std::printf("  %3d    0 0xffffff7f80a00000 0x5000     0x5000     %s (1.0.0) <7 5 4 3 1>\n", index++,
                    id.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string role = KEXT_TOOL;
    if (role == "kextload")
        return kextload(argc, argv);
    if (role == "kextunload")
        return kextunload(argc, argv);
    return kextstat();
}
