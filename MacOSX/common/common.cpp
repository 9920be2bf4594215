/*
 * Builds the support folder, preference file and configuration folder paths as C strings. Per-user
 * forms are used when macos_login_name gives a name, and system forms otherwise. Each path is
 * formatted, passed through macos_path and copied, cut if needed, into the caller's buffer.
 */
#include "common/common.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/macos_root.h"
#include "platform/session/login.h"

namespace {

int write_path(const std::string &path, char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    // Cuts to size - 1 characters to leave room for the NUL: size 5 and "/Library" give "/Lib".
    const size_t n = std::min(path.size(), static_cast<size_t>(size) - 1);
    std::memcpy(buf, path.data(), n);
    buf[n] = '\0';
    return 0;
}

std::string effective_user_name()
{
    // getpwuid_r with a buffer of our own, since other threads of the
    // process may be reading the password database too.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may report no limit (-1), so 16384 bytes are used then.
    std::string scratch(hint > 0 ? static_cast<size_t>(hint) : 16384, '\0');
    struct passwd pw {};
    struct passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &pw, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
        return "none";
    return found->pw_name;
}

std::string formatted(const char *fmt, const std::string &a, const std::string &b = {})
{
    // Measures first, then writes; the + 1 lets snprintf put its NUL in the string's terminator
    // slot, and formats with one %s ignore b.
    const int n = std::snprintf(nullptr, 0, fmt, a.c_str(), b.c_str());
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt, a.c_str(), b.c_str());
    return out;
}

} // namespace

extern "C" {

int hvcc_get_support_dir(char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    if (macos_login_name() == nullptr)
        return write_path(macos_path(HVCC_SYSTEM_SUPPORT_DIR), buf, size);
    // The folder takes the effective user's name, while the preference path takes the login name.
    return write_path(macos_path(formatted(HVCC_USER_SUPPORT_DIR, effective_user_name())), buf, size);
}

int hvcc_get_preference_path(char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    const char *login = macos_login_name();
    if (login == nullptr)
        return write_path(macos_path(formatted(HVCC_SYSTEM_PREF_PATH, HVCC_PREF_NAME)), buf, size);
    return write_path(macos_path(formatted(HVCC_USER_PREF_PATH, login, HVCC_PREF_NAME)), buf, size);
}

int hvcc_get_conf_dir(char *buf, int size)
{
    return write_path(macos_path(HVCC_CONF_DIR), buf, size);
}

} // extern "C"
