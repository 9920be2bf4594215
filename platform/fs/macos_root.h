// The macOS file-system layout (/Library, /Users, /var/run, ...) as seen by
// the macOS programs built here.
//
// On a Mac the programs use their absolute paths as they stand. On Linux
// the whole layout can be moved under one folder by setting HVC_MACOS_ROOT
// in the environment, so that tests and parallel runs each get a layout of
// their own without touching the machine's /Library or /var/run. Every
// fixed absolute path of the macOS programs goes through macos_path().
#pragma once

#include <string>
#include <string_view>

#ifdef __cplusplus
extern "C" {
#endif

// The folder that stands for "/", without a trailing slash; "" for the real
// root. Read from the environment on every call, so a test may change it.
const char* macos_root(void);

// Writes macos_root() + path into buf, cut to size - 1 characters.
// Returns 0, or -1 for a null buffer, a null path or a size of 0.
int macos_path_buf(const char* path, char* buf, long size);

#ifdef __cplusplus
}

// macos_root() + path, for an absolute macOS path.
std::string macos_path(std::string_view path);
#endif
