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

// pppd names its interface pppN; of several, the newest (highest index)
// is the one that pppd has just made for this tunnel.
std::string find_ppp_interface()
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return {};
    std::string best;
    unsigned best_index = 0;
    for (auto *a = list; a; a = a->ifa_next) {
        if (!a->ifa_name || !a->ifa_addr || a->ifa_addr->sa_family != AF_INET ||
            !(a->ifa_flags & IFF_UP) || std::strncmp(a->ifa_name, "ppp", 3) != 0 ||
            !batch_safe(a->ifa_name))
            continue;
        unsigned index = if_nametoindex(a->ifa_name);
        if (index > best_index) {
            best_index = index;
            best = a->ifa_name;
        }
    }
    freeifaddrs(list);
    return best;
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

int cmd_restore(const config &cfg)
{
    state st;
    if (int r = open_state(cfg, st); r != exit_ok)
        return r;
    signals_held held;
    bool routes = restore_routes(st);
    bool resolv = restore_resolv(st);
    drop_namespace_folder(st);
    return routes && resolv ? exit_ok : exit_failed;
}

int cmd_backup_route(const config &cfg, const request &req)
{
    state st;
    if (int r = open_state(cfg, st); r != exit_ok)
        return r;
    signals_held held;
    if (!backup_routes(st))
        return exit_failed;
    return add_server_route(st, req.server) ? exit_ok : exit_failed;
}

int cmd_backup_resolv(const config &cfg)
{
    state st;
    if (int r = open_state(cfg, st); r != exit_ok)
        return r;
    signals_held held;
    return backup_resolv(st) ? exit_ok : exit_failed;
}

int cmd_setup_network(const config &cfg, const request &req, const std::vector<route_item> &split)
{
    // The engine starts us once an interface is up; allow pppd a moment
    // to give it its address.
    std::string iface;
    for (int i = 0; i < 150 && (iface = find_ppp_interface()).empty(); ++i)
        nap_ms(200);
    if (iface.empty()) {
        say("no ppp interface with an address came up; nothing set");
        return exit_failed;
    }
    bool ok = true;
    {
        state st;
        if (int r = open_state(cfg, st); r != exit_ok)
            return r;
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
    if (int r = open_state(cfg, st); r != exit_ok)
        return r;
    {
        signals_held held;
        ok = setup_resolv(st, servers, req.dns_suffix) && ok;
    }
    drop_namespace_folder(st);
    return ok ? exit_ok : exit_failed;
}

std::vector<std::string> pppd_arguments(const config &cfg, const std::string &log_file)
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
    // about 25 seconds; pppd_options in subproc.conf come later and win.
    std::vector<std::string> args{cfg.pppd,         "nodetach",     "local",          "nocrtscts",
                                  "noauth",         "noipdefault",  "usepeerdns",     "nodefaultroute",
                                  "noproxyarp",     "noccp",        "novj",           "ip-up-script",
                                  "/bin/true",      "ip-down-script", "/bin/true",    "lcp-echo-interval",
                                  "5",              "lcp-echo-failure", "4"};
    if (!log_file.empty())
        args.insert(args.end(), {"logfile", log_file});
    args.insert(args.end(), cfg.pppd_options.begin(), cfg.pppd_options.end());
    return args;
}

int cmd_start_pppd(const config &cfg)
{
    if (!isatty(0)) {
        say("refused: standard input is not a terminal; nothing was changed");
        return exit_refused;
    }
    // The file checked is the file run: it is opened once, checked and
    // started through that descriptor.
    unique_fd program(open(cfg.pppd.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat pst;
    if (!program || fstat(program.get(), &pst) != 0 || !trusted_program(pst)) {
        say("refused: %s is not a root-owned program that only root can change", cfg.pppd.c_str());
        return exit_refused;
    }
    // Name servers of an earlier link must not be taken for this one's.
    if (unlink(cfg.pppd_dns_file.c_str()) != 0 && errno != ENOENT)
        say("cannot remove %s: %s", cfg.pppd_dns_file.c_str(), strerror(errno));
    // pppd.log beside us, where the set-up program makes it; only in a
    // directory that nobody but root can change.
    std::string log_file;
    std::string dir = exe_dir();
    struct stat dst;
    if (!dir.empty() && stat(dir.c_str(), &dst) == 0 && dst.st_uid == 0 &&
        (dst.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        log_file = (dir == "/" ? "" : dir) + "/pppd.log";
    std::vector<std::string> args = pppd_arguments(cfg, log_file);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    reset_signals_for_exec();
    fexecve(program.get(), argv.data(), clean_environment());
    say("cannot start %s: %s", cfg.pppd.c_str(), strerror(errno));
    return exit_failed;
}

int cmd_session_start(uid_t real_uid, gid_t real_gid)
{
    std::string dir = exe_dir();
    unique_fd dfd(dir.empty() ? -1 : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dfd) {
        say("cannot open the helper directory");
        return exit_failed;
    }
    const char *name = "halvicordersslvpn.log";
    unique_fd fd(openat(dfd.get(), name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                        0600));
    if (!fd) {
        if (errno == ELOOP)
            say("refused: %s/%s is a symbolic link; nothing was changed", dir.c_str(), name);
        else
            say("cannot open %s/%s: %s", dir.c_str(), name, strerror(errno));
        return errno == ELOOP ? exit_refused : exit_failed;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        say("refused: %s/%s is not a plain file with a single link; nothing was changed", dir.c_str(), name);
        return exit_refused;
    }
    // Another user's lines are not handed over to this one.
    if (st.st_uid != real_uid && ftruncate(fd.get(), 0) != 0) {
        say("cannot empty %s/%s: %s", dir.c_str(), name, strerror(errno));
        return exit_failed;
    }
    if (fchown(fd.get(), real_uid, real_gid) != 0 || fchmod(fd.get(), 0600) != 0) {
        say("cannot give %s/%s to user %u: %s", dir.c_str(), name, unsigned(real_uid), strerror(errno));
        return exit_failed;
    }
    return exit_ok;
}

}  // namespace hvc::subproc
