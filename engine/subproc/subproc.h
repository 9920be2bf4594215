// Inside subproc: the privileged side of the engine. Every function here
// runs as root on input that parse.h has already checked.
#pragma once

#include "parse.h"
#include "unique_fd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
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

// The helper folder, opened once and judged by its descriptor: root's,
// writable by nobody else, and holding this very program (the entry's
// device and inode are those of the running file). A user who owns the
// folders above can rename or swap it at any moment, so every file of ours
// in it is reached through `fd` alone; a refused folder leaves `fd` empty.
struct helper_dir {
    unique_fd fd;
    std::string path;  // for messages only
    std::string why;   // why it was refused
};
helper_dir open_helper_dir();
// The setting file in the helper folder; false (after saying why) when it
// exists but cannot be trusted. A refused folder gives the defaults when
// it holds no setting file.
bool load_config(const helper_dir &dir, config &out);
// A file of a root-only folder: no link followed, a regular file with one
// name. Invalid with errno, or with errno 0 when the name is something else.
unique_fd open_plain_at(int dir, const char *name, int flags, mode_t mode = 0600);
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

// The one state directory and its lock; in it a folder per network
// namespace (routes and resolv.conf belong to a namespace), and in that a
// folder per user: what a user's session backed up, changed and started
// is that user's, and no other user's command reads or undoes it.
struct state {
    unique_fd top;
    unique_fd lock;
    unique_fd ns;
    unique_fd user;
    std::string ns_name;
    std::string user_name;
};
// exit_ok, or the exit status to end with (after saying why).
int open_state(const config &cfg, state &st, uid_t owner);
void drop_namespace_folder(state &st);
std::string boot_id();

// The tunnel a user's command 5 started: that pppd (its id and start time,
// so that a reused id does not count) and the unit it was given, pppUNIT.
struct tunnel {
    pid_t pid = 0;
    unsigned long long start = 0;
    int unit = -1;
    std::string iface() const { return "ppp" + std::to_string(unit); }
};
bool tunnel_running(const tunnel &t);
// The caller's tunnel while it runs.
std::optional<tunnel> own_tunnel(state &st);
// Records this process, about to become pppd, as the caller's tunnel on
// the lowest unit that no interface and no other running tunnel has.
std::optional<tunnel> claim_tunnel(state &st);
void forget_tunnel(state &st);
// Interfaces of other users' running tunnels.
std::set<std::string> other_tunnel_ifaces(state &st);
// In a user's folder: resolv.conf as that user's tunnel wrote it.
inline constexpr const char *resolv_ours_file = "resolv.ours";
// Whether another user's running tunnel left resolv.conf as `now` is.
bool other_tunnel_holds_resolv(state &st, std::string_view now);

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
// `caller` is the real user who started us.
int cmd_restore(const config &cfg, uid_t caller);
int cmd_backup_route(const config &cfg, const request &req, uid_t caller);
int cmd_backup_resolv(const config &cfg, uid_t caller);
int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split,
                      uid_t caller);
int cmd_start_pppd(const config &cfg, const helper_dir &dir, uid_t caller);
int cmd_session_start(const helper_dir &dir, uid_t real_uid, gid_t real_gid);

// The descriptor pppd finds its log on.
inline constexpr int pppd_log_fd = 3;
// pppd's options (the same for both tunnel versions) with its unit, its
// log descriptor when it has one, then the setting file's options; pppd
// itself is argv[0].
std::vector<std::string> pppd_arguments(const config &cfg, int unit, bool with_log);

}  // namespace hvc::subproc
