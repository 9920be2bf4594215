// Running the suite's programs for the service controller without a shell:
// every argument is passed as it is, so paths and names taken from requests
// can never become shell syntax.
#pragma once

#include "unique_fd.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace servctl {

// How long a program that is waited for may take before its process group
// is killed.
constexpr int run_limit_seconds = 60;

// Runs the program in a process group of its own and waits for it through
// the pidfd taken at its start. A program still running after limit_seconds
// is killed with its whole process group. Standard input is /dev/null.
// Returns the exit status, 128 + the signal that ended it, or -1 when it
// could not be run.
int run(const std::vector<std::string>& argv, int limit_seconds = run_limit_seconds);

// Waits for a child of the caller, held by its pidfd since its fork, up to
// limit_seconds, then kills its process group (and the child itself) and
// reaps it. The exit status as run() gives it.
int wait_limited(const hvc::unique_fd& pidfd, pid_t pid, int limit_seconds);

// Starts the program in the background as a child of the caller (whose
// SIGCHLD handler reaps it through hvc::reap_unwaited()) and returns a pidfd of it, by which the caller
// tells whether it still runs; empty when it could not be started.
hvc::unique_fd start(const std::vector<std::string>& argv, bool quiet = false);

// Whether the process behind a pidfd from start() or hvc::fork_unwaited()
// has not ended yet.
bool still_runs(const hvc::unique_fd& pidfd);

} // namespace servctl
