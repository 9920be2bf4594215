// The six commands the engine runs.
#include "subproc.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hvc::subproc {
namespace {

// Held across a change of the system: an interrupt that arrives meanwhile
// ends us once the change is complete, never half-way through it.
class signals_held {
public:
    signals_held()
    {
        sigset_t set;
        sigemptyset(&set);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            sigaddset(&set, s);
        sigprocmask(SIG_BLOCK, &set, &old_);
    }
    ~signals_held() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
    signals_held(const signals_held &) = delete;
    signals_held &operator=(const signals_held &) = delete;

private:
    sigset_t old_;
};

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

std::vector<std::uint32_t> read_nameservers(const std::string &path)
{
    std::size_t slash = path.rfind('/');
    std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    unique_fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd)
        return {};
    unique_fd fd(openat(dfd.get(), path.c_str() + slash + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    // Only what root wrote (pppd runs as root) is taken.
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    std::string text;
    if (read_open_file(fd.get(), text, 65536) != read_result::ok)
        return {};
    return parse_nameservers(text);
}

}  // namespace

int cmd_restore(const config &cfg, uid_t caller)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    signals_held held;
    bool routes = restore_routes(st);
    bool resolv = restore_resolv(st);
    // The session is over: a set-up that still comes finds no tunnel.
    forget_tunnel(st);
    drop_namespace_folder(st);
    return routes && resolv ? exit_ok : exit_failed;
}

int cmd_backup_route(const config &cfg, const request &req, uid_t caller)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    signals_held held;
    if (!backup_routes(st))
        return exit_failed;
    return add_server_route(st, req.server) ? exit_ok : exit_failed;
}

int cmd_backup_resolv(const config &cfg, uid_t caller)
{
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    signals_held held;
    return backup_resolv(st) ? exit_ok : exit_failed;
}

int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split,
                      uid_t caller)
{
    std::optional<tunnel> own;
    {
        state st;
        if (int r = open_state(cfg, st, caller); r != exit_ok)
            return r;
        own = own_tunnel(st);
    }
    if (!own) {
        say("no tunnel of this user runs (command 5 started none, or command 0 ran); nothing set");
        return exit_failed;
    }
    // The engine starts us once an interface is up; allow pppd a moment
    // to give its own one an address.
    const std::string iface = own->iface();
    for (int i = 0; i < 150 && !interface_ready(iface) && tunnel_running(*own); ++i)
        nap_ms(200);
    if (!interface_ready(iface)) {
        say("%s did not come up with an address; nothing set", iface.c_str());
        return exit_failed;
    }
    bool ok = true;
    {
        state st;
        if (int r = open_state(cfg, st, caller); r != exit_ok)
            return r;
        if (!own_tunnel(st)) {
            say("the tunnel ended; nothing set");
            return exit_failed;
        }
        if (!has_route_backup(st)) {
            // Without a backup nothing could be undone, and a restore may
            // already have run: the tunnel is over.
            say("no route backup (command 2 has not run, or command 0 ran); routes left alone");
            ok = false;
        } else {
            signals_held held;
            ok = add_server_route(st, req.server) && ok;
            ok = setup_routes(st, iface, req, split) && ok;
        }
    }
    // pppd writes the name servers when IPCP opens, about when the
    // interface comes up; the routes do not wait for them.
    std::vector<std::uint32_t> servers;
    for (int i = 0; i < 100 && (servers = read_nameservers(cfg.pppd_dns_file)).empty(); ++i)
        nap_ms(100);
    if (servers.empty())
        say("pppd left no name servers in %s", cfg.pppd_dns_file.c_str());
    state st;
    if (int r = open_state(cfg, st, caller); r != exit_ok)
        return r;
    if (own_tunnel(st)) {
        signals_held held;
        ok = setup_resolv(st, servers, req.dns_suffix) && ok;
    } else {
        say("the tunnel ended; name servers not set");
        ok = false;
    }
    drop_namespace_folder(st);
    return ok ? exit_ok : exit_failed;
}

std::vector<std::string> pppd_arguments(const config &cfg, int unit, bool with_log)
{
    // Both tunnel versions carry asynchronous HDLC on the pseudo-terminal
    // (the engine itself unframes it for version 1), so the options are
    // the same. Routes and resolv.conf are command 1's: pppd leaves them
    // alone and only reports the name servers (usepeerdns); its ip-up and
    // ip-down scripts would rewrite resolv.conf behind our backup (Debian's
    // usepeerdns hook does), so they are not run. Without VJ header
    // compression the IP-Address option leads IPCP's requests, where the
    // engine looks for the acknowledged address. LCP echoes find a gateway
    // that stopped answering (pppd then ends, and with it the tunnel) within
    // about 25 seconds; pppd_options in subproc.conf come later and win. The
    // unit names the interface, by which command 1 knows the caller's own
    // tunnel. The log is a descriptor we opened: a name would be looked up
    // again by pppd, as root, in a folder whose parents a user may own.
    std::vector<std::string> args{cfg.pppd,         "nodetach",     "local",          "nocrtscts",
                                  "noauth",         "noipdefault",  "usepeerdns",     "nodefaultroute",
                                  "noproxyarp",     "noccp",        "novj",           "ip-up-script",
                                  "/bin/true",      "ip-down-script", "/bin/true",    "lcp-echo-interval",
                                  "5",              "lcp-echo-failure", "4",
                                  "unit",           std::to_string(unit)};
    if (with_log)
        args.insert(args.end(), {"logfd", std::to_string(pppd_log_fd)});
    args.insert(args.end(), cfg.pppd_options.begin(), cfg.pppd_options.end());
    return args;
}

namespace {

// pppd.log in the helper folder, where the set-up program makes it; when
// that folder is refused, in our own state folder.
unique_fd open_pppd_log(const config &cfg, const helper_dir &dir, const state &st)
{
    const char *name = "pppd.log";
    if (dir.fd) {
        unique_fd fd = open_plain_at(dir.fd.get(), name, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (!fd)
            say("cannot open %s/%s: %s", dir.path.c_str(), name, errno ? strerror(errno) : "not a plain file");
        return fd;
    }
    unique_fd fd = open_plain_at(st.top.get(), name, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd)
        say("pppd logs into %s/%s instead", cfg.state_dir.c_str(), name);
    return fd;
}

}  // namespace

int cmd_start_pppd(const config &cfg, const helper_dir &dir, uid_t caller)
{
    if (!isatty(0)) {
        say("refused: standard input is not a terminal; nothing was changed");
        return exit_refused;
    }
    // The file checked is the file run: it is opened once, checked and
    // started through that descriptor, which stays clear of the log's.
    unique_fd program(open(cfg.pppd.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat pst;
    if (!program || fstat(program.get(), &pst) != 0 || !trusted_program(pst)) {
        say("refused: %s is not a root-owned program that only root can change", cfg.pppd.c_str());
        return exit_refused;
    }
    if (program.get() <= pppd_log_fd)
        program.reset(fcntl(program.get(), F_DUPFD_CLOEXEC, pppd_log_fd + 1));
    unique_fd log;
    std::optional<tunnel> mine;
    {
        // Released before pppd starts: the lock must not live on in it.
        state st;
        if (int r = open_state(cfg, st, caller); r != exit_ok)
            return r;
        mine = claim_tunnel(st);
        if (!mine)
            return exit_failed;
        log = open_pppd_log(cfg, dir, st);
    }
    // Name servers of an earlier link must not be taken for this one's.
    if (unlink(cfg.pppd_dns_file.c_str()) != 0 && errno != ENOENT)
        say("cannot remove %s: %s", cfg.pppd_dns_file.c_str(), strerror(errno));
    bool with_log = log && (log.get() == pppd_log_fd ? fcntl(log.get(), F_SETFD, 0) == 0
                                                     : dup2(log.get(), pppd_log_fd) == pppd_log_fd);
    std::vector<std::string> args = pppd_arguments(cfg, mine->unit, with_log);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    reset_signals_for_exec();
    fexecve(program.get(), argv.data(), clean_environment());
    say("cannot start %s: %s", cfg.pppd.c_str(), strerror(errno));
    return exit_failed;
}

int cmd_session_start(const helper_dir &dir, uid_t real_uid, gid_t real_gid)
{
    if (!dir.fd) {
        say("refused: %s; nothing was changed", dir.why.c_str());
        return exit_refused;
    }
    const char *path = dir.path.c_str();
    const char *name = "halvicordersslvpn.log";
    struct stat st;
    bool exists = fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        say("refused: %s/%s is a symbolic link; nothing was changed", path, name);
        return exit_refused;
    }
    if (exists && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        say("refused: %s/%s is not a plain file with a single link; nothing was changed", path, name);
        return exit_refused;
    }
    // The caller's own file, that nobody else can read, stays; any other
    // is replaced by a new one, so that whoever still holds the old file
    // open reads none of this caller's lines.
    if (exists && st.st_uid == real_uid && (st.st_mode & 077) == 0)
        return exit_ok;
    const std::string tmp = std::string(name) + "." + std::to_string(getpid());
    unlinkat(dir.fd.get(), tmp.c_str(), 0);
    unique_fd fd(openat(dir.fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        say("cannot make %s/%s: %s", path, tmp.c_str(), strerror(errno));
        return exit_failed;
    }
    if (fchown(fd.get(), real_uid, real_gid) != 0 || fchmod(fd.get(), 0600) != 0 ||
        renameat(dir.fd.get(), tmp.c_str(), dir.fd.get(), name) != 0) {
        say("cannot give %s/%s to user %u: %s", path, name, unsigned(real_uid), strerror(errno));
        unlinkat(dir.fd.get(), tmp.c_str(), 0);
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace hvc::subproc
