// The uninstaller's checks read files that may hold a reason to refuse (a
// quarantine, a lock): a file that is not there holds none, but one that is
// there and cannot be read may, so its check fails closed.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string>

inline bool file_is_missing(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}
