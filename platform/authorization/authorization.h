// Administrator rights for a program, as the uninstaller asks for them: a
// reference that asks the user for an administrator's name and password,
// and runs a tool as a child process once the right was granted.
//
// The accounts that count as administrators are listed in the file
// /etc/admin_accounts under the macOS root, one "name:hex" line each, where
// hex is the lower-case SHA-256 of the password. Who is asked is the agent
// the program sets (its front end, or a test); without an agent, or when the
// agent gives no answer, the request is cancelled.
//
// The tool runs with the rights of the calling process: as root when the
// caller is root, as the caller otherwise (this system has no way to raise
// them on its own). Whatever rights it gets, it starts with a fixed
// environment, never the caller's (see tool_environment).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace authz_exec {

enum status : int32_t {
    success = 0,
    invalid_ref = -60002,
    denied = -60005,
    canceled = -60006,
    interaction_not_allowed = -60007,
    tool_execute_failure = -60031,
};

enum flags : uint32_t {
    flag_defaults = 0,
    flag_interaction_allowed = 1u << 0,
    flag_extend_rights = 1u << 1,
    flag_destroy_rights = 1u << 3,
};

// Options of execute_with_privileges.
enum options : uint32_t {
    option_defaults = 0,
    // The child is the caller's alone: a wait for any child (a SIGCHLD
    // handler's) does not reap it, and last_child_pidfd() holds it until
    // the caller reaps it through that descriptor. So its pid stays its own
    // for as long as the caller has not seen it end.
    option_hold_child = 1u << 16,
};

struct item {
    std::string name;
    std::string value;
    uint32_t flags = 0;
};

struct credentials {
    std::string name;
    std::string password;
};

// Asked for an administrator's credentials; std::nullopt cancels.
using agent = std::function<std::optional<credentials>(const std::string &right, const std::string &tool)>;
void set_agent(agent a);

// The file of administrator accounts, under the macOS root.
std::string accounts_file();

// The environment a privileged tool starts with: PATH with the system's
// folders and the caller's LANG when it is a plain locale name (else C);
// nothing else of the caller's (no LD_*, no HVC_MACOS_ROOT). The variables
// that tests steer programs with (HVC_*) are passed on only when the caller
// is root, who could set them for a root program anyway.
std::vector<std::string> tool_environment();

class reference {
public:
    // An empty rights set with the empty environment.
    static std::unique_ptr<reference> create(uint32_t flags = flag_defaults);
    ~reference();

    // Grants the rights when the agent answers with an administrator's
    // credentials (asked only with flag_interaction_allowed).
    status copy_rights(const std::vector<item> &rights, uint32_t flags);
    bool has_right(const std::string &name) const;

    // Starts the tool with the arguments (a NULL-terminated vector or NULL)
    // as a child whose standard input and output are the returned pipe
    // (when `pipe` is not null), with tool_environment(). Needs the right
    // "system.privilege.admin". `options`: see the options above.
    status execute_with_privileges(const char *path, uint32_t options, char *const *arguments, FILE **pipe);

    // Forgets the granted rights (flag_destroy_rights at release).
    void free(uint32_t flags);
    pid_t last_child() const { return last_child_; }
    // A descriptor of the last child started with option_hold_child, handed
    // over to the caller (-1 when there is none).
    int take_last_child_pidfd();

private:
    reference() = default;
    std::vector<std::string> granted_;
    pid_t last_child_ = -1;
    int last_child_pidfd_ = -1;
};

} // namespace authz_exec
