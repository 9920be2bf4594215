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

// A line for the caller on standard error. While the state lock is held the
// lines wait (bounded) and go out once it is released: a caller that does
// not read its end must not hold every other user's command up.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "refused: WHY; nothing was changed", and the status of a refusal.
int refuse(const std::string &why);
void hold_messages();
void release_messages();

// Process start: environment, descriptors, signals, limits, scheduling,
// identities. Returns the caller's real user and group ids; false where
// the caller's timer slack or scheduling could not be reset.
bool sanitise_process(uid_t &real_uid, gid_t &real_gid);
bool become_root();
// Into our cgroup namespace's root in every mounted hierarchy (cgroup v2
// and every v1 one), so that no user can stop or end us, or what we run,
// part-way; then the cgroup we are in, and every
// one above it, must be root's alone. exit_ok, or the status of a refusal
// (said). Nothing mounted and nowhere to leave is fine.
int leave_users_cgroups();

// The helper folder, opened once and judged by that descriptor alone: it
// must hold this very program (the entry's device and inode are those of
// the running file) and be root's, writable by nobody else. A user who
// owns the folders above can rename or swap it at any moment, so every
// file of ours in it is reached through a descriptor of it.
struct helper_dir {
    unique_fd fd;     // the folder when it is trusted
    unique_fd found;  // the folder opened, when it holds this program
    std::string path; // for messages only
    std::string why;  // why it was not trusted
};
helper_dir open_helper_dir();
// The setting file in the helper folder; false (after saying why) when it
// exists but cannot be trusted. A folder that holds this program but is not
// trusted gives the defaults when it holds no setting file; a folder that
// does not hold this program gives nothing.
bool load_config(const helper_dir &dir, config &out);
// A file of a root-only folder: no link followed, a regular file with one
// name. Invalid with errno, or with errno 0 when the name is something else.
unique_fd open_plain_at(int dir, const char *name, int flags, mode_t mode = 0600);
// A program that root may run: a regular executable, owned by root and
// writable by nobody else.
bool trusted_program(const std::string &path);
bool trusted_program(const struct stat &st);
// A folder that only root can change.
bool root_only_dir(const struct stat &st);

// The signals that end a run (interrupt, quit, hang-up, terminate) wait
// from before we leave the caller's session to our end, so that every
// change of the system and every file written in steps is complete, or not
// begun, whenever one comes: a caller's terminal still reaches the process
// it started. A wait that changes nothing asks whether one is pending.
void hold_end_signals();
void let_end_signals_through();
bool end_signal_pending();

// Children get this environment and nothing else.
char *const *clean_environment();
void reset_signals_for_exec();

// Runs path with args (argv[0] is path), input on its standard input,
// standard output into *output when given. Its standard error comes back
// as our own lines; nothing it writes reaches the caller's descriptors.
// Exit status, or -1.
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
// is that user's, and no other user's command reads or undoes it. Messages
// wait while the lock is held (say).
struct state {
    unique_fd top;
    unique_fd lock;
    unique_fd ns;
    unique_fd user;
    std::string ns_name;
    std::string user_name;
    uid_t owner = 0;
    bool holding = false;

    state() = default;
    state(const state &) = delete;
    state &operator=(const state &) = delete;
    ~state();
};
// exit_ok, or the exit status to end with (after saying why).
int open_state(const config &cfg, state &st, uid_t owner);
void drop_namespace_folder(state &st);
std::string boot_id();


// The index of a network interface in our namespace: 0 when there is none,
// nothing when the kernel could not be asked.
std::optional<int> interface_index(const std::string &name);

// A tunnel as the kernel knows it: the pppd a user's command 5 started (its
// id and start time, so that a reused id does not count), the unit it was
// asked to take, and once pppd has reported its link (ip-up) the interface
// by index and name and the name servers the peer gave.
struct tunnel {
    uid_t user = 0;
    pid_t pid = 0;
    unsigned long long start = 0;
    int unit = -1;
    int ifindex = 0;
    std::string ifname;
    std::vector<std::uint32_t> nameservers;
    // The interface it holds, or is about to make.
    std::string iface() const { return ifindex > 0 ? ifname : "ppp" + std::to_string(unit); }
};
// Every question below either has an answer or is an error (said): inside
// a decision about other users' tunnels every error refuses.
enum class probe { no, yes, error };
probe tunnel_running(const tunnel &t);
// pppd still runs, and the interface it reported is still there by name
// and index.
probe link_live(const tunnel &t);
// The caller's tunnel: nothing when there is none or it has ended; false
// on an error.
bool own_tunnel(state &st, std::optional<tunnel> &out);
// Every other user's running tunnel in this namespace; false on an error.
bool other_tunnels(state &st, std::vector<tunnel> &out);
// Records this process, about to become pppd, as the caller's tunnel on
// the lowest unit that no interface and no other running tunnel has.
std::optional<tunnel> claim_tunnel(state &st);
// pppd's report of the link it runs for the caller's tunnel.
bool record_link(state &st, const link_report &report, int ifindex);
void forget_tunnel(state &st);

// One tunnel at a time per installation (its state directory), whatever the
// network namespace: command 2 claims it for the calling engine session,
// the process that ran it and everything it starts (the tunnel process,
// the login child, the pppd command 5 starts). The claim is known by that
// process's id and start time, the boot, and the uid; it stands while its
// claimer or a pppd started under it runs, and lapses `claim_bound_s`
// after it was taken when no pppd runs. Starting pppd never renews it, and
// no pppd starts under a claim older than the bound: otherwise pppds that
// end at once, or live half a minute on a terminal nobody answers, started
// one after another, would keep every other user out for ever. A
// lapsed claim is undone first (the routes and resolv.conf lines its
// session left in this namespace) and then freed.
inline constexpr long claim_bound_s = 300;
enum class claim_use {
    take,   // command 2: claim, or refuse beside another session's claim
    use,    // commands 6, 5, 1: only the claiming session
    end,    // command 0: the claiming session's ends the claim
};
// `caller`: the process that started us. exit_ok; exit_ok with *outside
// set when command 0 comes from a session that holds no standing claim
// while another's stands; else the status after refusing.
int check_claim(state &st, pid_t caller, claim_use use, bool *outside = nullptr);
// Whether the claim on record was taken within the bound: pppd starts
// only then.
bool claim_young(state &st);
// The pppd command 5 is about to become, as started under the claim.
bool claim_pppd(state &st, pid_t pid, unsigned long long start);
// Whether pppd `pid` was started under the standing claim of `user`.
bool claimed_pppd(state &st, pid_t pid, uid_t user);

// Routes.
bool has_route_backup(state &st);
// `others`: every other user's running tunnel (other_tunnels), read once
// before anything is changed.
bool backup_routes(state &st, const std::vector<tunnel> &others);
bool restore_routes(state &st, const std::vector<tunnel> &others);
bool add_server_route(state &st, std::uint32_t server, const std::vector<tunnel> &others);
bool setup_routes(state &st, const tunnel &own, const request &req, const std::vector<route_item> &split,
                  const std::vector<tunnel> &others);
// Why command 1 must leave the routes to other tunnels, or empty: the
// default route or exclusive routing beside another tunnel, or a
// destination that overlaps a route of another tunnel's interface.
std::string route_conflict(const std::vector<tunnel> &others, const request &req,
                           const std::vector<route_item> &split, const std::vector<route_line> &table);
bool read_route_table(std::vector<route_line> &out);

// resolv.conf.
bool backup_resolv(state &st);
bool restore_resolv(state &st);
// Whether another running tunnel's lines are in resolv.conf; error when it
// cannot be read.
probe resolv_held_by_other(const std::vector<tunnel> &others, const state &st);
bool setup_resolv(state &st, const std::vector<std::uint32_t> &nameservers, const std::string &suffix);

// The commands.
// `caller` is the real user who started us.
// `caller_pid` is the process that started us (the session it belongs to).
int cmd_restore(const config &cfg, uid_t caller, pid_t caller_pid);
int cmd_backup_route(const config &cfg, const request &req, uid_t caller, pid_t caller_pid);
int cmd_backup_resolv(const config &cfg, uid_t caller, pid_t caller_pid);
int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split,
                      uid_t caller, pid_t caller_pid);
int cmd_start_pppd(const config &cfg, uid_t caller, pid_t caller_pid);
int cmd_session_start(const helper_dir &dir, uid_t real_uid, gid_t real_gid);
int cmd_link_up(const config &cfg, const link_report &report, pid_t caller_pid);

// The descriptors pppd finds its log and its ip-up program on.
inline constexpr int pppd_log_fd = 3;
inline constexpr int pppd_link_fd = 4;
// pppd's options (the same for both tunnel versions) with its unit, its
// ip-up program and the ipparam that names the tunnel, its log descriptor
// when it has one, then the setting file's options; pppd itself is argv[0].
std::vector<std::string> pppd_arguments(const config &cfg, int unit, const std::string &ip_up,
                                        const std::string &ipparam, bool with_log);

}  // namespace hvc::subproc
