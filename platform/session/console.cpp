#include "platform/session/console.h"

#include "platform/fs/macos_root.h"

#include <sys/stat.h>

extern "C" uint32_t macos_console_uid(void)
{
    struct stat st {};
    // Only a character device counts: a file planted in its place names no one.
    if (stat(macos_path("/dev/console").c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || st.st_uid == 0)
        return UINT32_MAX;
    return static_cast<uint32_t>(st.st_uid);
}
