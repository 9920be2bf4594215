// Runs of the privileged helper `subproc` in the helper directory.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Command numbers: the helper's first argument.
#define SUBPROC_RESTORE 0        // undo 2, 6 and 1
#define SUBPROC_SETUP_NETWORK 1  // routes and name servers through the ppp interface
#define SUBPROC_BACKUP_ROUTE 2   // back up routes; host route to the server
#define SUBPROC_START_PPPD 5     // pppd on the pseudo-terminal (started by the tunnel itself)
#define SUBPROC_BACKUP_RESOLV 6  // back up resolv.conf
#define SUBPROC_SESSION_START 7  // prepare the engine's log file

// Starts "HOME/subproc COMMAND ARGS..." with an 8-byte length in host order
// and LEN bytes of DATA on its standard input. ARGS is null-terminated (or
// null for none). Returns the child's id, or -1 when it could not be started.
// The child is not waited for: see wait_subproc.
pid_t run_subproc_with_input(const char *home, int command, const char *const *args,
                             const void *data, size_t len);
// The same with no data (length 0).
pid_t run_subproc(const char *home, int command, const char *const *args);

// The same with the helper's standard error on ERROR_FD (when valid), so
// that its lines, and the reason of a refusal, can be read.
pid_t run_subproc_errors_to(const char *home, int command, const char *const *args, int error_fd);

// Command 1: server is the proxy's IPv4 text when a proxy is set, else the
// gateway's; the DNS suffix goes as "0" when empty; the tunnel text (the
// split list) is the data. Its standard error goes to the watcher below
// when one is set.
pid_t run_scutil(const char *home, const char *server, int exclusive, const char *dns_suffix,
                 const char *tunnel_text);

// Told of every run of command 1 as it starts: its id, and the read end of
// a pipe that carries the helper's lines (the watcher owns it). Without a
// watcher the helper writes to our standard error.
typedef void (*network_setup_watcher)(pid_t pid, int lines_fd);
void set_network_setup_watcher(network_setup_watcher watcher);

// Command 7 with a socket as its standard input, on which the helper hands
// back the new log file it made for this user: *log_fd gets that file
// (close-on-exec, open for appending, ours), or -1 when none came. Waits
// for the helper. 0, or -1 when it could not be started.
int run_session_start(const char *home, int *log_fd);

// Waits for that one child (never for any other), retrying interrupted
// waits. 0 with its status in *status (may be null), or -1.
int wait_subproc(pid_t pid, int *status);

#ifdef __cplusplus
}

#include <string>

#include <cstddef>
#include <functional>
#include <string_view>

namespace hvc {
// WHY of the helper's "subproc: refused: WHY; nothing was changed", or the
// line as it is when it says something else.
std::string helper_reason(std::string line);

// What a run of the helper writes on a pipe, taken as it is read: every
// line goes into our log made safe to show; the last refusal among them,
// or else the last line, is what a failure tells the user. Bounded: a line
// is cut at `longest`; past `most` bytes in all (0: no bound) nothing more
// is taken.
class helper_lines {
public:
    // `seen` gets each line as the helper wrote it, before it is logged.
    explicit helper_lines(std::size_t most = 0, std::function<void(std::string_view)> seen = {});
    // False once past the bound: the caller stops reading, then calls end().
    bool take(std::string_view chunk);
    // The pipe's end: a line it cut short counts too.
    void end();
    const std::string &reason() const { return reason_; }

private:
    void lines(bool at_end);

    static constexpr std::size_t longest = 512;
    std::size_t most_;
    std::size_t taken_ = 0;
    std::function<void(std::string_view)> seen_;
    std::string pending_, reason_;
};
} // namespace hvc
#endif
