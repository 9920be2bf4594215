/*
 * Maps fixed macOS paths under the folder named by HVC_MACOS_ROOT, read on every call, and joins
 * it to a path, copying into a caller's buffer for C callers.
 */
#include "platform/fs/macos_root.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

extern "C" const char* macos_root(void)
{
    const char* root = std::getenv("HVC_MACOS_ROOT");
    if (root == nullptr || root[0] == '\0' || std::strcmp(root, "/") == 0)
        return "";
    return root;
}

std::string macos_path(std::string_view path)
{
    std::string root = macos_root();
    // Trailing slashes go, so root "/r/" and "/Library" give "/r/Library".
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    if (root.empty())
        return std::string(path);
    if (!path.empty() && path.front() != '/')
        root += '/';
    root += path;
    return root;
}

extern "C" int macos_path_buf(const char* path, char* buf, long size)
{
    if (path == nullptr || buf == nullptr || size <= 0)
        return -1;
    const std::string full = macos_path(path);
    // Cut to size - 1 so the terminator fits; size 1 yields "".
    const size_t n = std::min(full.size(), static_cast<size_t>(size - 1));
    std::memcpy(buf, full.data(), n);
    buf[n] = '\0';
    return 0;
}
