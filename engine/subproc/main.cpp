// subproc: the engine's privileged helper, installed set-user-ID root.
//
//   subproc COMMAND [ARGUMENT...]   with an 8-byte length (host order) and
//                                   that many data bytes on standard input
//   subproc 5 VERSION FLAG          with pppd's pseudo-terminal as standard
//                                   input and output, and no length
//
// Every argument and data byte is checked before anything else happens; a
// refusal says why, changes nothing and ends with status 2 (1: the work
// failed, 0: done).
//
//   7                        give the caller a new halvicordersslvpn-UID.log
//                            (UID the caller's) beside us, the caller's,
//                            mode 0600, and hand it over on standard input
//                            when that is a socket; the caller's earlier
//                            file stays as .old; a name that is a link or
//                            has a second name is made anew; no other
//                            user's log is touched
//   2 SERVER                 claim the installation's one tunnel for the
//                            caller's session (refused while another
//                            session's claim stands); back up the routes;
//                            host route to SERVER (the proxy or gateway)
//                            the way it is reached now. Commands 6, 5, 1
//                            and the ip-up report are taken only from the
//                            claiming session (its pppd for ip-up)
//   6                        back up /etc/resolv.conf
//   5 VERSION FLAG           exec pppd on standard input and output, as
//                            the caller's tunnel, on the lowest free unit
//   1 SERVER FLAG SUFFIX     routes through the caller's tunnel's interface:
//                            data = split list "a.b.c.d/m.m.m.m,..." gives
//                            one route per item, no data gives the default
//                            route; then the name servers pppd learned and
//                            the suffix ("0": none) go into resolv.conf.
//                            Refused beside another user's tunnel when it
//                            would take the default route, a destination
//                            that overlaps one of that tunnel's routes, or
//                            the name servers that tunnel holds
//   0                        undo what the caller's session changed, where
//                            it is still as we left it (else leave it, say so)
//   IFNAME TTY SPEED LOCAL REMOTE IPPARAM
//                            pppd's ip-up run (root only): the link of the
//                            tunnel IPPARAM names, with DNS1 and DNS2 from
//                            the environment, goes into that user's state
//
// Exclusive routing (FLAG not 0) with no split list: the local networks,
// too, are reached through the tunnel, so that nothing but the way to the
// VPN server leaves beside it. A split list says itself what the tunnel
// carries, and the flag changes nothing there.
//
// The helper folder (where /proc/self/exe lies) is opened once and trusted
// only when it is root's, writable by nobody else and holds this very
// program; its files are reached through that descriptor alone. pppd logs
// (logfd, and its standard error) into command 5's standard error when
// that is a pipe, which the caller's engine empties into the caller's own
// log; else nowhere. No file of root's holds pppd's lines.
//
// Setting file: subproc.conf in the helper folder, a plain file owned by
// root and writable by nobody else; without it the defaults hold:
//   pppd = /usr/sbin/pppd                  the program command 5 runs
//   state_dir = /var/lib/hvcsslvpn         backups and the lock
//   pppd_dns_file = PATH                   accepted, no longer read
//   pppd_options = WORD...                 added to pppd's options
// State: STATE_DIR/lock, and per network namespace ("init" or "ns-COOKIE")
// and user ("uUID"): the route backup with its journal of what we set, the
// lines we added to resolv.conf, and the running tunnel (its pppd, and the
// interface by index and the name servers once pppd reported its link).
// Routes and name servers of another user's running tunnel are never
// touched; every error in telling which tunnels run refuses.
//
// A run leaves the caller's session and, in every mounted cgroup hierarchy
// that can freeze or kill, the caller's cgroup for the root of its cgroup
// namespace, before it takes the lock or runs anything: a user's delegated
// cgroup would let the user stop it holding the lock, or end it part-way.
// Where it cannot get into a cgroup only root controls, it refuses.
#include "subproc.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

using namespace hvc::subproc;

namespace {

// The engine writes length and data at once; ten seconds is ample.
bool read_exact(int fd, void *buf, std::size_t len)
{
    auto *p = static_cast<char *>(buf);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (len > 0) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long left = 10000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (left <= 0)
            return false;
        pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t n = read(fd, p, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return true;
}

pid_t session_child = -1;

void pass_on(int sig)
{
    if (session_child > 0)
        kill(session_child, sig);
}

// Out of the caller's session and process group before any lock is taken:
// a terminal the caller holds can then neither stop nor interrupt us, or
// the programs we run, while we hold the state lock. A process that leads
// its group cannot start a session; its child does the work, and it only
// passes on the signals that end a run (which the child holds until it is
// done) and the child's status.
// Returns -1 in the process that goes on; else the status to end with.
int leave_callers_session()
{
    if (setsid() >= 0)
        return -1;
    session_child = fork();
    if (session_child < 0)
        return refuse(std::string("cannot leave the caller's session: ") + strerror(errno));
    if (session_child == 0)
        return setsid() >= 0 ? -1 : refuse(std::string("cannot start a session: ") + strerror(errno));
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        signal(sig, pass_on);
    let_end_signals_through();
    int status = 0;
    while (waitpid(session_child, &status, 0) < 0)
        if (errno != EINTR)
            return exit_failed;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char **argv)
{
    // pppd's report of its link comes in its environment, which is gone
    // once the process is clean; only root (pppd runs its ip-up program
    // as root) is heard.
    const bool from_root = getuid() == 0;
    auto env = [&](const char *name) -> std::string {
        const char *v = from_root ? getenv(name) : nullptr;
        return v ? std::string(v).substr(0, 64) : std::string();
    };
    const std::string env_ifname = env("IFNAME"), env_dns1 = env("DNS1"), env_dns2 = env("DNS2");
    uid_t real_uid;
    gid_t real_gid;
    const bool scheduling_reset = sanitise_process(real_uid, real_gid);

    request req;
    std::string why;
    link_report link;
    if (from_root && argc == 7 &&
        parse_link_report(argc, argv, env_ifname.c_str(), env_dns1.c_str(), env_dns2.c_str(), link, why)) {
        req.cmd = command::link_up;
    } else if (!parse_args(argc, argv, req, why)) {
        return refuse(why);
    }

    std::vector<route_item> split;
    if (req.cmd != command::start_pppd && req.cmd != command::link_up) {
        std::uint64_t length = 0;
        if (!read_exact(0, &length, sizeof length))
            return refuse("no 8-byte data length on standard input");
        if (!check_data_length(req.cmd, length, why))
            return refuse(why);
        std::string data(static_cast<std::size_t>(length), '\0');
        if (!read_exact(0, data.data(), data.size()))
            return refuse("fewer data bytes than the " + std::to_string(length) + " announced");
        if (req.cmd == command::setup_network && !parse_split_list(data, split, why))
            return refuse(why);
    }

    // The process that started us, asked before anything may fork.
    const pid_t caller_pid = getppid();
    if (!become_root())
        return refuse("subproc must run as root (set-user-ID root)");
    if (!scheduling_reset)
        return refuse("cannot reset the caller's timer slack and scheduling");
    hold_end_signals();
    // Before the session's fork, so that every process of the run, and
    // every program it starts, is out of the caller's reach.
    if (int r = leave_users_cgroups(); r != exit_ok)
        return r;
    if (int r = leave_callers_session(); r >= 0)
        return r;
    const helper_dir dir = open_helper_dir();
    if (req.cmd == command::session_start)
        return cmd_session_start(dir, real_uid, real_gid);

    config cfg;
    if (!load_config(dir, cfg))
        return exit_refused;
    switch (req.cmd) {
    case command::restore:
        return cmd_restore(cfg, real_uid, caller_pid);
    case command::setup_network:
        return cmd_setup_network(cfg, req, split, real_uid, caller_pid);
    case command::backup_route:
        return cmd_backup_route(cfg, req, real_uid, caller_pid);
    case command::start_pppd:
        return cmd_start_pppd(cfg, real_uid, caller_pid);
    case command::backup_resolv:
        return cmd_backup_resolv(cfg, real_uid, caller_pid);
    case command::link_up:
        return cmd_link_up(cfg, link, caller_pid);
    case command::session_start:
        break;
    }
    return exit_failed;
}
