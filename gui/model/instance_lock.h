// The single-instance lock: an exclusive flock on a file at a fixed path,
// held until it is released at the very end of the program.
#pragma once

#include <cstddef>

namespace hvc::gui {

// 0 when this process holds the lock, -1 with the message for the user in
// buf otherwise. A symbolic link or other non-regular file at the path is
// removed first; the file itself is opened without following links.
int AcquireInstanceLock(const char *path, char *buf, size_t size);

// Removes the lock file and gives up the lock (nothing when not held).
void ReleaseInstanceLock();

} // namespace hvc::gui
