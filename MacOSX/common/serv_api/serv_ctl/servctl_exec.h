// Running the suite's programs for the service controller without a shell:
// every argument is passed as it is, so paths and names taken from requests
// can never become shell syntax.
#pragma once

#include <string>
#include <vector>

namespace servctl {

// Runs the program and waits for it, keeping SIGCHLD blocked meanwhile so
// that a process-wide reaper does not take its status (as system() does).
// Standard input is /dev/null. Returns the exit status, 128 + the signal
// that ended it, or -1 when it could not be run.
int run(const std::vector<std::string>& argv);

// Starts the program in the background, detached from the caller (the
// program is re-parented at once, like "program &" in a shell). With quiet,
// its standard output and error go to /dev/null. 0, or -1 when it could not
// be started.
int spawn(const std::vector<std::string>& argv, bool quiet = false);

} // namespace servctl
