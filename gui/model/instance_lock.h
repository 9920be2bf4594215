// The single-instance lock: an exclusive flock on a file of the user's own,
// held until it is released at the very end of the program. It is the
// user's alone: nobody else can put a file where it goes or open it, so no
// other account can keep this user's client from starting.
#pragma once

#include <cstddef>
#include <string>

namespace hvc::gui {

// Where the lock goes: beside the user's profile store in `store_folder`,
// whatever the environment says, so that every session of the user (with
// a runtime folder or without, as su, ssh and cron give) meets the same
// lock before it touches the store.
std::string InstanceLockPath(const std::string &store_folder);

// 0 when this process holds the lock, -1 with the message for the user in
// buf otherwise. The lock's folder must be the user's and writable by
// nobody else. A symbolic link or other non-regular file at the path is
// removed first; the file is opened without following links, made only
// the user's (0600), and kept only when it is the user's own regular file.
int AcquireInstanceLock(const char *path, char *buf, size_t size);

// Removes the lock file and gives up the lock (nothing when not held).
void ReleaseInstanceLock();

} // namespace hvc::gui
