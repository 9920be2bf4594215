// The commands the engine runs, and pppd's report of its link.
#include "subproc.h"

#include "fd_passing.h"
#include "log_name.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace hvc::subproc {
namespace {

// The engine's set-up deadline is at most ten minutes.
constexpr auto longest_interface_wait = std::chrono::minutes(10);

void nap_ms(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&t, nullptr);
}

// The tunnel's interface once it is up with an IPv4 address.
bool interface_ready(const std::string &name)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool ready = false;
    for (auto *a = list; a && !ready; a = a->ifa_next)
        ready = a->ifa_name && a->ifa_addr && a->ifa_addr->sa_family == AF_INET && (a->ifa_flags & IFF_UP) &&
                name == a->ifa_name;
    freeifaddrs(list);
    return ready;
}

// Every other user's running tunnel, or a refusal: nothing is decided
// about other users' routes and name servers on a guess.
bool read_others(state &st, std::vector<tunnel> &others)
{
    if (other_tunnels(st, others))
        return true;
    refuse("cannot tell which other users' tunnels run");
    return false;
}

}  // namespace

int cmd_restore(const config &cfg, uid_t caller, pid_t caller_pid)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    // A session whose command 2 was refused changed nothing: what the
    // claiming session of the same user set stays.
    bool outside = false;
    if (int r = check_claim(st, caller_pid, claim_use::end, &outside); r != exit_ok)
        return r;
    if (outside) {
        say("another session's tunnel runs; this session changed nothing to undo");
        return exit_ok;
    }
    std::vector<tunnel> others;
    if (!read_others(st, others))
        return exit_refused;
    bool routes = restore_routes(st, others);
    bool resolv = restore_resolv(st);
    // The session is over: a set-up that still comes finds no tunnel.
    forget_tunnel(st);
    drop_namespace_folder(st);
    return routes && resolv ? exit_ok : exit_failed;
}

int cmd_backup_route(const config &cfg, const request &req, uid_t caller, pid_t caller_pid)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    if (int r = check_claim(st, caller_pid, claim_use::take); r != exit_ok)
        return r;
    std::vector<tunnel> others;
    if (!read_others(st, others))
        return exit_refused;
    if (!backup_routes(st, others))
        return exit_failed;
    return add_server_route(st, req.server, others) ? exit_ok : exit_failed;
}

int cmd_backup_resolv(const config &cfg, uid_t caller, pid_t caller_pid)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    if (int r = check_claim(st, caller_pid, claim_use::use); r != exit_ok)
        return r;
    return backup_resolv(st) ? exit_ok : exit_failed;
}

namespace {

// The caller's tunnel, read under the lock; exit_ok with `own` empty when
// none runs.
int read_own(const config &cfg, uid_t caller, std::optional<tunnel> &own)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    if (!own_tunnel(st, own))
        return refuse("cannot read this user's tunnel");
    return exit_ok;
}

}  // namespace

int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split,
                      uid_t caller, pid_t caller_pid)
{
    {
        // Another session's caller learns nothing of the tunnel beside it.
        state st;
        if (int r = open_state(cfg, st, caller); r != exit_ok)
            return r;
        if (int r = check_claim(st, caller_pid, claim_use::use); r != exit_ok)
            return r;
    }
    std::optional<tunnel> own;
    if (int r = read_own(cfg, caller, own); r != exit_ok)
        return r;
    if (!own) {
        say("no tunnel of this user runs (command 5 started none, or command 0 ran); nothing set");
        return exit_failed;
    }
    // The engine starts us with the tunnel, before its interface exists:
    // pppd reports its own link (ip-up) only once IPCP has completed both
    // ways, and gives the interface its address about then. We wait while
    // the tunnel's pppd runs, at most as long as the engine's longest
    // set-up deadline; the engine ends us at its own. The lock is not held
    // meanwhile. The naps of the first quarter second are short: the link usually
    // comes within a few tens of milliseconds of our start, and the connect
    // waits on us. Later ones grow to a fifth of a second, so that a slow
    // gateway costs a few lock takings a second, not a busy loop.
    const auto start = std::chrono::steady_clock::now();
    const auto wait_end = start + longest_interface_wait;
    long nap = 5;
    while (own && !(own->ifindex > 0 && interface_ready(own->ifname)) &&
           std::chrono::steady_clock::now() < wait_end) {
        nap_ms(nap);
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(250))
            nap = std::min(nap * 2, 200L);
        // Nothing is changed yet: an interrupt ends the wait here.
        if (end_signal_pending()) {
            say("interrupted while waiting for %s; nothing set", own->iface().c_str());
            return exit_failed;
        }
        if (int r = read_own(cfg, caller, own); r != exit_ok)
            return r;
    }
    if (!own) {
        say("the tunnel ended; nothing set");
        return exit_failed;
    }
    if (own->ifindex <= 0 || !interface_ready(own->ifname)) {
        say("%s did not come up with an address; nothing set", own->iface().c_str());
        return exit_failed;
    }
    // The engine calls the tunnel running on this line alone: the
    // interface is this tunnel's own, by the index pppd reported. Said
    // before the lock below, which would hold it back until the routes
    // and name servers are set.
    say("interface %s index %d up", own->ifname.c_str(), own->ifindex);

    // From here on one hold of the lock: what is decided about other
    // users' tunnels is still true when the routes change.
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    if (int r = check_claim(st, caller_pid, claim_use::use); r != exit_ok)
        return r;
    std::optional<tunnel> now;
    if (!own_tunnel(st, now))
        return refuse("cannot read this user's tunnel");
    probe live = now && now->pid == own->pid ? link_live(*now) : probe::no;
    if (live == probe::error)
        return refuse("cannot tell whether the tunnel's interface is still there");
    if (live == probe::no) {
        say("the tunnel ended; nothing set");
        return exit_failed;
    }
    own = now;
    std::vector<tunnel> others;
    if (!read_others(st, others))
        return exit_refused;
    std::vector<route_line> table;
    if (!others.empty() && !read_route_table(table))
        return refuse("cannot read the routing table");
    if (std::string why = route_conflict(others, req, split, table); !why.empty())
        return refuse(why);
    if (!own->nameservers.empty() || !req.dns_suffix.empty()) {
        probe held = resolv_held_by_other(others, st);
        if (held == probe::error)
            return refuse("cannot read /etc/resolv.conf");
        if (held == probe::yes)
            return refuse("/etc/resolv.conf holds the name servers of another user's tunnel");
    }

    bool ok = true;
    if (!has_route_backup(st)) {
        // Without a backup nothing could be undone, and a restore may
        // already have run: the tunnel is over.
        say("no route backup (command 2 has not run, or command 0 ran); routes left alone");
        ok = false;
    } else {
        ok = setup_routes(st, *own, req, split, others);
    }
    if (own->nameservers.empty())
        say("pppd reported no name servers for %s", own->ifname.c_str());
    ok = setup_resolv(st, own->nameservers, req.dns_suffix) && ok;
    drop_namespace_folder(st);
    return ok ? exit_ok : exit_failed;
}

int cmd_link_up(const config &cfg, const link_report &report, pid_t caller_pid)
{
    // pppd runs its ip-up program itself: a report from anyone else names
    // no link we started.
    if (report.pppd != caller_pid)
        return refuse("the report does not come from pppd " + std::to_string(report.pppd));
    auto index = interface_index(report.ifname);
    if (!index || *index <= 0)
        return refuse("no interface " + report.ifname);
    state st;
    if (int r = open_state(cfg, st, static_cast<uid_t>(report.user)); r != exit_ok)
        return r;
    if (!claimed_pppd(st, report.pppd, static_cast<uid_t>(report.user)))
        return refuse("pppd " + std::to_string(report.pppd) + " runs under no standing tunnel claim of user " +
                      std::to_string(report.user));
    return record_link(st, report, *index) ? exit_ok : exit_failed;
}

std::vector<std::string> pppd_arguments(const config &cfg, int unit, const std::string &ip_up,
                                        const std::string &ipparam, bool with_log)
{
    // Both tunnel versions carry asynchronous HDLC on the pseudo-terminal
    // (the engine itself unframes it for version 1), so the options are
    // the same. The gateway knows the user by the login: pppd asks the peer
    // for nothing (noauth) and answers no PAP, CHAP or EAP request either,
    // which it would do with a secret of root's /etc/ppp. Routes and
    // resolv.conf are command 1's: pppd leaves them alone and only learns
    // the name servers (usepeerdns). Its ip-up program is this very
    // program, through a descriptor pppd holds, so that nothing a user can
    // rename runs as root: it reports the link (interface and name
    // servers) into the state of the user that ipparam names, and neither
    // Debian's usepeerdns hook nor any other script rewrites resolv.conf
    // behind our back. Without VJ header compression the IP-Address option
    // leads IPCP's requests, where the engine looks for the acknowledged
    // address. LCP echoes find a gateway that stopped answering (pppd then
    // ends, and with it the tunnel) within about 25 seconds; pppd_options
    // in subproc.conf come later and win. The log is a descriptor, the
    // caller's pipe: a name would be looked up again by pppd, as root, in a
    // folder whose parents a user may own, and a file would grow with every
    // line a gateway makes pppd log.
    std::vector<std::string> args{cfg.pppd,          "nodetach",      "local",          "nocrtscts",
                                  "noauth",          "refuse-pap",    "refuse-chap",    "refuse-mschap",
                                  "refuse-mschap-v2", "refuse-eap",   "noipdefault",    "usepeerdns",
                                  "nodefaultroute",  "noproxyarp",    "noccp",          "novj",
                                  "ip-up-script",    ip_up,           "ip-down-script", "/bin/true",
                                  "ipparam",         ipparam,         "lcp-echo-interval", "5",
                                  "lcp-echo-failure", "4",            "unit",           std::to_string(unit)};
    if (with_log)
        args.insert(args.end(), {"logfd", std::to_string(pppd_log_fd)});
    args.insert(args.end(), cfg.pppd_options.begin(), cfg.pppd_options.end());
    return args;
}

namespace {

// fd moved to the lowest free number from `at` on, close-on-exec.
unique_fd moved_up(unique_fd fd, int at)
{
    if (!fd || fd.get() >= at)
        return fd;
    return unique_fd(fcntl(fd.get(), F_DUPFD_CLOEXEC, at));
}

// fd becomes descriptor `to`, open across exec.
bool hand_to(const unique_fd &fd, int to)
{
    return dup2(fd.get(), to) == to;
}

// pppd's log: the caller's standard error when that is a pipe, whose
// reading end the caller's engine empties into the caller's own log,
// where its size limit and repeat folding bound what a gateway makes pppd
// say. Nothing of pppd's is kept in a file of root's, which would grow
// without bound within one run. Any other kind of descriptor (a file, a
// socket, a terminal, a device) gets nothing: root writes only where
// writing means nothing more than the bytes.
unique_fd pppd_log_pipe()
{
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode) ||
        (fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) == O_RDONLY)
        return unique_fd();
    return unique_fd(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
}

}  // namespace

int cmd_start_pppd(const config &cfg, uid_t caller, pid_t caller_pid)
{
    if (!isatty(0))
        return refuse("standard input is not a terminal");
    // The file checked is the file run: it is opened once, checked and
    // started through that descriptor, which stays clear of the log's.
    unique_fd program(open(cfg.pppd.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat pst;
    if (!program || fstat(program.get(), &pst) != 0 || !trusted_program(pst))
        return refuse(cfg.pppd + " is not a root-owned program that only root can change");
    // Our own file, for pppd to run as its ip-up program.
    unique_fd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    if (!self)
        return refuse(std::string("cannot open this program: ") + strerror(errno));
    std::optional<tunnel> mine;
    {
        // Released before pppd starts: the lock must not live on in it.
        state st;
        if (int r = open_state(cfg, st, caller); r != exit_ok)
            return r;
        if (int r = check_claim(st, caller_pid, claim_use::use); r != exit_ok)
            return r;
        if (!claim_young(st))
            return refuse("the tunnel claim was taken more than " + std::to_string(claim_bound_s) +
                          " seconds ago; no pppd starts under it");
        // One pppd per tunnel: a second would take the record from the
        // first, whose routes and name servers then belong to no tunnel we
        // know of, and which command 0 would no longer end with the rest.
        std::optional<tunnel> running;
        if (!own_tunnel(st, running))
            return refuse("cannot read this user's tunnel");
        if (running)
            return refuse("this session's tunnel runs already (pppd " + std::to_string(running->pid) + " on " +
                          running->iface() + ")");
        mine = claim_tunnel(st);
        if (!mine)
            return refuse("cannot claim a ppp unit for the tunnel");
        if (!claim_pppd(st, mine->pid, mine->start)) {
            forget_tunnel(st);
            return refuse("cannot record pppd under the tunnel claim");
        }
    }
    // pppd's descriptors in their places: the log, our program, and
    // standard error into the log too (or /dev/null without one).
    unique_fd log = pppd_log_pipe();
    constexpr int free_from = pppd_link_fd + 1;
    program = moved_up(std::move(program), free_from);
    self = moved_up(std::move(self), free_from);
    log = moved_up(std::move(log), free_from);
    unique_fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
    null = moved_up(std::move(null), free_from);
    if (!program || !self || !null || !hand_to(self, pppd_link_fd)) {
        say("cannot prepare pppd's descriptors: %s", strerror(errno));
        return exit_failed;
    }
    const bool with_log = log && hand_to(log, pppd_log_fd);
    std::vector<std::string> args =
        pppd_arguments(cfg, mine->unit, "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(pppd_link_fd),
                       link_ipparam(static_cast<unsigned>(caller), static_cast<int>(getpid())), with_log);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    reset_signals_for_exec();
    dup2(with_log ? pppd_log_fd : null.get(), STDERR_FILENO);
    fexecve(program.get(), argv.data(), clean_environment());
    say("cannot start %s: %s", cfg.pppd.c_str(), strerror(errno));
    return exit_failed;
}

int cmd_session_start(const helper_dir &dir, uid_t real_uid, gid_t real_gid)
{
    if (!dir.fd)
        return refuse(dir.why);
    const char *path = dir.path.c_str();
    // The caller's own names: nothing here renames, replaces or removes a
    // file under another user's.
    const std::string own_name = engine_log_name(real_uid), older_name = engine_log_older_name(real_uid);
    const char *name = own_name.c_str();
    const char *older = older_name.c_str();
    struct stat st;
    bool exists = fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return refuse(std::string(path) + "/" + name + " is a directory");
    // A name we cannot use (a link, or a file that has a second name
    // elsewhere) is only a name in root's folder: it goes, and the new file
    // takes its place. Refusing instead would let whoever made the second
    // name keep every user's session from its log.
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        if (unlinkat(dir.fd.get(), name, 0) != 0 && errno != ENOENT) {
            say("cannot remove %s/%s: %s", path, name, strerror(errno));
            return exit_failed;
        }
        exists = false;
    }
    // Every session gets a new file of the caller's: whoever still holds an
    // earlier one open reads none of this session's lines. The earlier one
    // is kept, once, as the older file.
    const std::string tmp = std::string(name) + "." + std::to_string(getpid());
    unlinkat(dir.fd.get(), tmp.c_str(), 0);
    unique_fd fd(openat(dir.fd.get(), tmp.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        say("cannot make %s/%s: %s", path, tmp.c_str(), strerror(errno));
        return exit_failed;
    }
    if (fchown(fd.get(), real_uid, real_gid) != 0 || fchmod(fd.get(), 0600) != 0) {
        say("cannot give %s/%s to user %u: %s", path, name, unsigned(real_uid), strerror(errno));
        unlinkat(dir.fd.get(), tmp.c_str(), 0);
        return exit_failed;
    }
    if (exists && renameat(dir.fd.get(), name, dir.fd.get(), older) != 0)
        say("cannot keep %s/%s as %s: %s", path, name, older, strerror(errno));
    if (renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), name) != 0) {
        say("cannot give %s/%s to user %u: %s", path, name, unsigned(real_uid), strerror(errno));
        unlinkat(dir.fd.get(), tmp.c_str(), 0);
        return exit_failed;
    }
    // The engine of the caller gets the file as a descriptor over the
    // socket that is our standard input; an engine that gave us a pipe
    // opens it by name instead (and checks it is its own).
    send_descriptor(STDIN_FILENO, fd.get());
    return exit_ok;
}

}  // namespace hvc::subproc
