// The graphical client's installation checks at start: the programs it
// needs, its privileged helper's set-user-ID bit, and the first-run program
// that sets that bit.
#pragma once

#include <initializer_list>

namespace hvc::gui {

// The first of the paths that exists (links followed), or null.
const char *FirstExistingPath(std::initializer_list<const char *> paths);

// -1 when the path cannot be examined, 1 when its set-user-ID bit is clear,
// 0 when it is set (whoever owns it).
int CheckHelperSetuid(const char *path);

// Runs path with the single argument "1" and waits for it to end (its exit
// status does not matter). -1 when it cannot be started at all; a program
// that cannot be executed ends its child with status 255.
int RunFirstRunProgram(const char *path);

} // namespace hvc::gui
