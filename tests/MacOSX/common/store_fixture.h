// Small helpers for the settings-store tests: property-list fixtures written
// by hand, a private macOS root, and reading back what a store saved.
#pragma once

#include "common/dic.h"
#include "support/mac_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hvc::test {

// A property list whose root dictionary holds `body`.
inline std::string plist(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           body + "</dict>\n</plist>\n";
}

inline std::string int_key(const std::string &k, long v)
{
    return "<key>" + k + "</key><integer>" + std::to_string(v) + "</integer>\n";
}

inline std::string str_key(const std::string &k, const std::string &v)
{
    return "<key>" + k + "</key><string>" + v + "</string>\n";
}

inline std::string dic_key(const std::string &k, const std::string &body)
{
    return "<key>" + k + "</key><dict>\n" + body + "</dict>\n";
}

struct DicRelease {
    void operator()(dic_t *d) const { dic_destroy(d); }
};
using Dic = std::unique_ptr<dic_t, DicRelease>;

inline std::string text_of(char *heap)
{
    std::string s = heap ? heap : "<null>";
    std::free(heap);
    return s;
}

inline std::vector<std::string> keys_of(const dic_t *d)
{
    std::vector<std::string> out;
    int n = dic_get_count(d);
    char **keys = dic_get_keys(d);
    for (int i = 0; keys && i < n; i++)
        out.push_back(text_of(keys[i]));
    std::free(keys);
    return out;
}

inline bool has_key(const dic_t *d, const std::string &key)
{
    for (const auto &k : keys_of(d))
        if (k == key)
            return true;
    return false;
}

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of the first `key` in a property list's XML, as written, without
// the layout between elements: for comparing what a store read with what it
// wrote back. "<absent>" when there is no such key.
inline std::string raw_entry(const std::string &xml, const std::string &key)
{
    const std::string open = "<key>" + key + "</key>";
    const size_t at = xml.find(open);
    if (at == std::string::npos)
        return "<absent>";
    size_t start = at + open.size();
    while (start < xml.size() && (xml[start] == '\n' || xml[start] == '\t' || xml[start] == ' '))
        ++start;
    // Up to the next key of the same level or the end of the dictionary.
    int depth = 0;
    size_t i = start;
    for (; i < xml.size(); ++i) {
        if (xml.compare(i, 6, "<dict>") == 0 || xml.compare(i, 7, "<array>") == 0)
            ++depth;
        if (xml.compare(i, 7, "</dict>") == 0 || xml.compare(i, 8, "</array>") == 0) {
            if (depth == 0)
                break;
            --depth;
        }
        if (depth == 0 && xml.compare(i, 5, "<key>") == 0)
            break;
    }
    // Layout between the elements is not part of the value.
    std::string value;
    for (char c : xml.substr(start, i - start))
        if (c != '\n' && c != '\t')
            value += c;
    return value;
}

// The ways the key text of the suite's stored secrets goes away after
// `setting` (e.g. "stored_secret_key") of the key file `config` was `key`:
// the text changes, the key file is removed, or the key file is one the
// reader may not read (that row runs as another user: see as_reader).
struct KeyLoss {
    const char *what;
    std::function<void()> make;
    bool unreadable;
};

inline std::vector<KeyLoss> key_losses(const MacRoot &root, const std::string &setting, const std::string &key)
{
    const std::string key_file = root.conf_dir() + "/config";
    const std::string key_mac = key_file.substr(root.root().size());
    return {
        {"key text changed", [=, &root] { root.write(key_mac, setting + "=another-installation-key-text\n"); }, false},
        {"key file missing", [=] { std::filesystem::remove(key_file); }, false},
        {"key file unreadable",
         [=, &root] {
             root.write(key_mac, setting + "=" + key + "\n");
             chmod(key_file.c_str(), 0600);
         },
         true},
    };
}

// Runs `body` as the unprivileged user nobody, in a child, when `unreadable`
// is set and this is root (the key file, root's and 0600, is then beyond
// the reader), else here; the folder of the root is made passable. The
// body's result, or -1 when the child did not end by itself.
inline int as_reader(const MacRoot &root, bool unreadable, const std::function<int()> &body)
{
    if (!unreadable || geteuid() != 0)
        return body();
    std::filesystem::permissions(root.root(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 ? body() : 99);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A store test's own folder: a private macOS root and a file in it.
class StoreTest {
public:
    StoreTest() { std::filesystem::create_directories(root.path("/tmp")); }

    std::string file(const std::string &name) const { return root.path("/tmp/" + name); }

    std::string fixture(const std::string &name, const std::string &content) const
    {
        root.write("/tmp/" + name, content);
        return file(name);
    }

    MacRoot root;
};

}  // namespace hvc::test
