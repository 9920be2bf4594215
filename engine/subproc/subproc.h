// Inside subproc: the privileged side of the engine. Every function here
// runs as root on input that parse.h has already checked.
#pragma once

#include "parse.h"
#include "unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::subproc {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;   // checked input, but the work failed
inline constexpr int exit_refused = 2;  // input, setting or caller refused; nothing changed

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Process start: environment, descriptors, signals, limits, identities.
// Returns the caller's real user and group ids.
void sanitise_process(uid_t &real_uid, gid_t &real_gid);
bool become_root();

// The directory subproc was started from, as the kernel knows it.
std::string exe_dir();
// The setting file next to the program; false (after saying why) when it
// exists but cannot be trusted.
bool load_config(config &out);
// A program that root may run: a regular executable, owned by root and
// writable by nobody else.
bool trusted_program(const std::string &path);
bool trusted_program(const struct stat &st);

// Children get this environment and nothing else.
char *const *clean_environment();
void reset_signals_for_exec();

// Runs path with args (argv[0] is path), input on its standard input,
// standard output into *output when given. Exit status, or -1.
int run_program(const std::string &path, const std::vector<std::string> &args,
                std::string_view input = {}, std::string *output = nullptr,
                int timeout_ms = 30000);
int run_ip(const std::vector<std::string> &args, std::string *output = nullptr,
           std::string_view input = {});

// Files in a directory opened by descriptor; links are never followed.
enum class read_result { ok, missing, failed };
read_result read_open_file(int fd, std::string &out, std::size_t max);  // a plain file only
read_result read_file_at(int dir, const char *name, std::string &out, std::size_t max);
bool write_file_at(int dir, const char *name, std::string_view data);  // whole, by rename
bool append_line_at(int dir, const char *name, std::string_view line);
void remove_at(int dir, const char *name);

// The one state directory, its lock, and the folder of the current
// network namespace in it (routes and resolv.conf belong to a namespace).
struct state {
    unique_fd top;
    unique_fd lock;
    unique_fd ns;
    std::string ns_name;
};
// exit_ok, or the exit status to end with (after saying why).
int open_state(const config &cfg, state &st);
void drop_namespace_folder(state &st);
std::string boot_id();

// Routes.
bool has_route_backup(state &st);
bool backup_routes(state &st);
bool restore_routes(state &st);
bool add_server_route(state &st, std::uint32_t server);
bool setup_routes(state &st, const std::string &iface, const request &req,
                  const std::vector<route_item> &split);

// resolv.conf.
bool backup_resolv(state &st);
bool restore_resolv(state &st);
bool setup_resolv(state &st, const std::vector<std::uint32_t> &nameservers,
                  const std::string &suffix);

// The commands.
int cmd_restore(const config &cfg);
int cmd_backup_route(const config &cfg, const request &req);
int cmd_backup_resolv(const config &cfg);
int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split);
int cmd_start_pppd(const config &cfg);
int cmd_session_start(uid_t real_uid, gid_t real_gid);

// pppd's options (the same for both tunnel versions), its log file when
// given, then the setting file's options; pppd itself is argv[0].
std::vector<std::string> pppd_arguments(const config &cfg, const std::string &log_file);

}  // namespace hvc::subproc
