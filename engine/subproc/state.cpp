// The state directory: one per installation, owned by root, with a lock and
// a folder per network namespace (routes and resolv.conf are per namespace,
// and tests run many namespaces at once).
#include "subproc.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#ifndef SO_NETNS_COOKIE
#define SO_NETNS_COOKIE 71
#endif

namespace hvc::subproc {
namespace {

// A namespace cookie is never reused while the system runs; an inode
// number can be, once its namespace is gone.
std::string namespace_name()
{
    struct stat self, init;
    if (stat("/proc/self/ns/net", &self) == 0 && stat("/proc/1/ns/net", &init) == 0 &&
        self.st_dev == init.st_dev && self.st_ino == init.st_ino)
        return "init";
    unique_fd s(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (s && getsockopt(s.get(), SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) == 0 &&
        len == sizeof cookie)
        return "ns-" + std::to_string(cookie);
    if (stat("/proc/self/ns/net", &self) == 0)
        return "ns-i" + std::to_string(self.st_ino);
    return {};
}

bool root_owned_dir(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && root_only_dir(st);
}

bool take_lock(int fd)
{
    // Bounded (a minute): a holder only ever runs a few `ip` calls. Most
    // holds are far shorter (a read of a record, pppd's report of its
    // link, which a connect waits on), so the first naps are short too.
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long nap_us = 500;
    while (true) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= 60)
            return false;
        struct timespec nap = {0, nap_us * 1000};
        nanosleep(&nap, nullptr);
        nap_us = std::min(nap_us * 2, 20000L);
    }
}

// A folder of ours in `dir`, made when missing; invalid after a refusal.
unique_fd open_folder_at(int dir, const std::string &name, const char *shown_top)
{
    if (mkdirat(dir, name.c_str(), 0700) != 0 && errno != EEXIST) {
        refuse("cannot make " + std::string(shown_top) + "/" + name + ": " + strerror(errno));
        return {};
    }
    unique_fd fd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || !root_owned_dir(fd.get())) {
        refuse(std::string(shown_top) + "/" + name + " is not a root-owned directory");
        return {};
    }
    return fd;
}

}  // namespace

state::~state()
{
    lock.reset();
    if (holding)
        release_messages();
}

int open_state(const config &cfg, state &st, uid_t owner)
{
    // Nothing is changed before the lock is held: every failure here is a
    // refusal.
    const char *path = cfg.state_dir.c_str();
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return refuse("cannot make the state directory " + cfg.state_dir + ": " + strerror(errno));
    st.top.reset(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!st.top || !root_owned_dir(st.top.get()))
        return refuse("the state directory " + cfg.state_dir +
                      " must be a directory owned by root and writable by nobody else");
    // Deliberately inherited by the `ip` children: if we are killed while
    // one of them still changes routes, the lock lasts until it is done.
    st.lock.reset(openat(st.top.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
    if (!st.lock || !take_lock(st.lock.get())) {
        st.lock.reset();
        return refuse("cannot lock the state directory " + cfg.state_dir);
    }
    hold_messages();
    st.holding = true;
    st.ns_name = namespace_name();
    if (st.ns_name.empty())
        return refuse("cannot tell the network namespace");
    st.ns = open_folder_at(st.top.get(), st.ns_name, path);
    if (!st.ns)
        return exit_refused;
    st.owner = owner;
    st.user_name = "u" + std::to_string(owner);
    const std::string shown = cfg.state_dir + "/" + st.ns_name;
    st.user = open_folder_at(st.ns.get(), st.user_name, shown.c_str());
    return st.user ? exit_ok : exit_refused;
}

void drop_namespace_folder(state &st)
{
    if (!st.top || st.ns_name.empty())
        return;
    st.user.reset();
    if (st.ns && !st.user_name.empty())
        unlinkat(st.ns.get(), st.user_name.c_str(), AT_REMOVEDIR);  // only when empty
    st.ns.reset();
    unlinkat(st.top.get(), st.ns_name.c_str(), AT_REMOVEDIR);
}

std::optional<int> interface_index(const std::string &name)
{
    if (!valid_ifname(name))
        return 0;
    unique_fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s)
        return std::nullopt;
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, name.data(), name.size());
    if (ioctl(s.get(), SIOCGIFINDEX, &ifr) == 0)
        return ifr.ifr_ifindex;
    if (errno == ENODEV)
        return 0;
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Tunnels: a record in the user's folder, written by command 5 and
// completed by pppd's ip-up report:
//   pppd PID START
//   unit N
//   link IFINDEX IFNAME
//   dns A.B.C.D          (none to three)

namespace {

const char *const tunnel_file = "tunnel";
constexpr int max_unit = 255;

// Fields 4 (parent) and 22 (start time) of /proc/PID/stat, after the
// command name in parentheses. A process that has ended is gone, also while
// nobody has reaped it yet: a killed session's or pppd's entry stays until
// its parent waits for it, and it runs nothing meanwhile.
probe proc_stat(pid_t pid, pid_t &parent, unsigned long long &start)
{
    unique_fd dir(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return errno == ENOENT || errno == ESRCH ? probe::no : probe::error;
    std::string text;
    switch (read_file_at(dir.get(), "stat", text, 4096)) {
    case read_result::missing:
        return probe::no;
    case read_result::failed:
        return errno == ESRCH ? probe::no : probe::error;  // it ended between the two steps
    case read_result::ok:
        break;
    }
    std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return probe::error;
    std::istringstream rest(text.substr(close + 1));
    std::string field, state;
    long long ppid = 0;
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field))
            return probe::error;
        if (i == 3)
            state = field;
        if (i == 4 && !(std::istringstream(field) >> ppid))
            return probe::error;
    }
    auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), start);
    if (ec != std::errc() || p != field.data() + field.size())
        return probe::error;
    parent = static_cast<pid_t>(ppid);
    return state == "Z" || state == "X" || state == "x" ? probe::no : probe::yes;
}

// A running process's start time; nothing when it is gone, false when that
// cannot be told.
bool start_time(pid_t pid, std::optional<unsigned long long> &out)
{
    out.reset();
    pid_t parent = 0;
    unsigned long long start = 0;
    switch (proc_stat(pid, parent, start)) {
    case probe::error:
        return false;
    case probe::no:
        return true;
    case probe::yes:
        break;
    }
    out = start;
    return true;
}

std::optional<tunnel> parse_tunnel(const std::string &text)
{
    std::istringstream in(text);
    tunnel t;
    std::string key;
    bool have_pppd = false, have_unit = false;
    // An earlier version's record: "PID START UNIT".
    if (long long pid = 0; std::istringstream(text) >> pid >> t.start >> t.unit) {
        if (pid <= 1 || pid > 0x7fffffff || t.unit < 0 || t.unit > max_unit)
            return std::nullopt;
        t.pid = static_cast<pid_t>(pid);
        return t;
    }
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        long long pid = 0;
        if (!(words >> key))
            return std::nullopt;
        if (key == "pppd" && words >> pid >> t.start && pid > 1 && pid <= 0x7fffffff) {
            t.pid = static_cast<pid_t>(pid);
            have_pppd = true;
        } else if (key == "unit" && words >> t.unit && t.unit >= 0 && t.unit <= max_unit) {
            have_unit = true;
        } else if (key == "link" && words >> t.ifindex >> t.ifname && t.ifindex > 0 && valid_ifname(t.ifname)) {
        } else if (std::string a; key == "dns" && words >> a) {
            std::uint32_t addr;
            if (!parse_ipv4(a, addr))
                return std::nullopt;
            t.nameservers.push_back(addr);
        } else {
            return std::nullopt;
        }
    }
    if (!have_pppd || !have_unit)
        return std::nullopt;
    return t;
}

std::string format_tunnel(const tunnel &t)
{
    std::string text = "pppd " + std::to_string(t.pid) + " " + std::to_string(t.start) + "\nunit " +
                       std::to_string(t.unit) + "\n";
    if (t.ifindex > 0)
        text += "link " + std::to_string(t.ifindex) + " " + t.ifname + "\n";
    for (auto ns : t.nameservers)
        text += "dns " + format_ipv4(ns) + "\n";
    return text;
}

// The record in a user's folder: false on an error; nothing when there is
// none. A record we cannot make sense of is an error too.
bool read_tunnel(int dir, std::optional<tunnel> &out, const std::string &shown)
{
    out.reset();
    std::string text;
    switch (read_file_at(dir, tunnel_file, text, 4096)) {
    case read_result::missing:
        return true;
    case read_result::failed:
        say("cannot read the tunnel record of %s: %s", shown.c_str(), strerror(errno));
        return false;
    case read_result::ok:
        break;
    }
    out = parse_tunnel(text);
    if (!out)
        say("the tunnel record of %s is damaged", shown.c_str());
    return out.has_value();
}

// Every other user's folder in this namespace, by descriptor; false on any
// error listing or opening them.
template <class F>
bool for_other_users(state &st, F &&visit)
{
    unique_fd copy(openat(st.ns.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = copy ? fdopendir(copy.get()) : nullptr;
    if (!d) {
        say("cannot list the users' tunnels: %s", strerror(errno));
        return false;
    }
    copy.release();
    bool ok = true;
    errno = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 2 || name[0] != 'u' || name == st.user_name ||
            name.find_first_not_of("0123456789", 1) != std::string::npos) {
            errno = 0;
            continue;
        }
        unique_fd fd(openat(st.ns.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd && errno == ENOENT) {  // that user's restore removed it meanwhile
            errno = 0;
            continue;
        }
        if (!fd || !root_owned_dir(fd.get())) {
            say("cannot open the tunnel folder of %s", name.c_str());
            ok = false;
            break;
        }
        if (!visit(fd.get(), name)) {
            ok = false;
            break;
        }
        errno = 0;
    }
    if (ok && errno != 0) {
        say("cannot list the users' tunnels: %s", strerror(errno));
        ok = false;
    }
    closedir(d);
    return ok;
}

}  // namespace

probe tunnel_running(const tunnel &t)
{
    std::optional<unsigned long long> now;
    if (!start_time(t.pid, now)) {
        say("cannot tell whether pppd %d still runs", int(t.pid));
        return probe::error;
    }
    return now && *now == t.start ? probe::yes : probe::no;
}

probe link_live(const tunnel &t)
{
    probe running = tunnel_running(t);
    if (running != probe::yes)
        return running;
    if (t.ifindex <= 0)
        return probe::no;
    auto index = interface_index(t.ifname);
    if (!index) {
        say("cannot look up the interface %s", t.ifname.c_str());
        return probe::error;
    }
    return *index == t.ifindex ? probe::yes : probe::no;
}

bool own_tunnel(state &st, std::optional<tunnel> &out)
{
    if (!read_tunnel(st.user.get(), out, st.user_name))
        return false;
    if (!out)
        return true;
    probe p = tunnel_running(*out);
    if (p == probe::error)
        return false;
    if (p == probe::no)
        out.reset();
    return true;
}

bool other_tunnels(state &st, std::vector<tunnel> &out)
{
    out.clear();
    return for_other_users(st, [&](int dir, const std::string &name) {
        std::optional<tunnel> t;
        if (!read_tunnel(dir, t, name))
            return false;
        if (!t)
            return true;
        unsigned long user = 0;
        auto [end, ec] = std::from_chars(name.data() + 1, name.data() + name.size(), user);
        if (ec != std::errc() || end != name.data() + name.size()) {
            say("a tunnel folder of an unknown user: %s", name.c_str());
            return false;
        }
        t->user = static_cast<uid_t>(user);
        probe p = tunnel_running(*t);
        if (p == probe::yes)
            out.push_back(std::move(*t));
        return p != probe::error;
    });
}

std::optional<tunnel> claim_tunnel(state &st)
{
    std::vector<tunnel> others;
    if (!other_tunnels(st, others))
        return std::nullopt;
    std::set<std::string> taken;
    for (const auto &t : others)
        taken.insert(t.iface());
    tunnel me;
    me.pid = getpid();
    std::optional<unsigned long long> start;
    if (!start_time(me.pid, start) || !start) {
        say("cannot read this process's start time");
        return std::nullopt;
    }
    me.start = *start;
    for (int unit = 0; unit <= max_unit && me.unit < 0; ++unit) {
        const std::string name = "ppp" + std::to_string(unit);
        auto index = interface_index(name);
        if (!index) {
            say("cannot look up the interface %s", name.c_str());
            return std::nullopt;
        }
        if (!taken.count(name) && *index == 0)
            me.unit = unit;
    }
    if (me.unit < 0) {
        say("no free ppp unit");
        return std::nullopt;
    }
    if (!write_file_at(st.user.get(), tunnel_file, format_tunnel(me))) {
        say("cannot record the tunnel");
        return std::nullopt;
    }
    return me;
}

bool record_link(state &st, const link_report &report, int ifindex)
{
    std::optional<tunnel> t;
    if (!read_tunnel(st.user.get(), t, st.user_name))
        return false;
    if (!t || t->pid != report.pppd || tunnel_running(*t) != probe::yes) {
        say("pppd %d runs no tunnel of user %u", report.pppd, report.user);
        return false;
    }
    t->ifindex = ifindex;
    t->ifname = report.ifname;
    t->nameservers = report.nameservers;
    if (!write_file_at(st.user.get(), tunnel_file, format_tunnel(*t))) {
        say("cannot record the link of the tunnel");
        return false;
    }
    return true;
}

void forget_tunnel(state &st)
{
    remove_at(st.user.get(), tunnel_file);
}

// Empty when it cannot be read: an error, never another boot.
std::string boot_id()
{
    unique_fd dir(open("/proc/sys/kernel/random", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string id;
    if (!dir || read_file_at(dir.get(), "boot_id", id, 128) != read_result::ok)
        return {};
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

}  // namespace hvc::subproc

// ---------------------------------------------------------------------------
// The claim: a record at the top of the state directory.
//   session UID PID START
//   boot BOOT-ID
//   since SECONDS        (CLOCK_BOOTTIME, when it was taken)
//   ns NAME              (the namespace its routes were changed in)
//   pppd PID START       (none to max_claim_pppds)

namespace hvc::subproc {
namespace {

const char *const claim_file = "claim";
constexpr std::size_t max_claim_pppds = 16;
constexpr int max_parent_steps = 64;

struct claim {
    uid_t user = 0;
    pid_t pid = 0;
    unsigned long long start = 0;
    std::string boot, ns;
    long long since = 0;
    std::vector<std::pair<pid_t, unsigned long long>> pppds;
};

long long boottime_s()
{
    struct timespec t;
    clock_gettime(CLOCK_BOOTTIME, &t);
    return t.tv_sec;
}

probe process_lives(pid_t pid, unsigned long long start)
{
    pid_t parent;
    unsigned long long now = 0;
    probe p = proc_stat(pid, parent, now);
    return p == probe::yes && now != start ? probe::no : p;
}

std::optional<claim> parse_claim(const std::string &text)
{
    claim c;
    bool session = false, boot = false, since = false, ns = false;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string key;
        long long pid = 0, user = -1;
        unsigned long long start = 0;
        words >> key;
        if (key == "session" && words >> user >> pid >> c.start && user >= 0 && user <= 0xffffffffLL && pid > 1 &&
            pid <= 0x7fffffff) {
            c.user = static_cast<uid_t>(user);
            c.pid = static_cast<pid_t>(pid);
            session = true;
        } else if (key == "boot" && words >> c.boot) {
            boot = true;
        } else if (key == "since" && words >> c.since) {
            since = true;
        } else if (key == "ns" && words >> c.ns) {
            ns = true;
        } else if (key == "pppd" && words >> pid >> start && pid > 1 && pid <= 0x7fffffff &&
                   c.pppds.size() < max_claim_pppds) {
            c.pppds.emplace_back(static_cast<pid_t>(pid), start);
        } else {
            return std::nullopt;
        }
    }
    if (!session || !boot || !since || !ns)
        return std::nullopt;
    return c;
}

bool write_claim(state &st, const claim &c)
{
    std::string text = "session " + std::to_string(c.user) + " " + std::to_string(c.pid) + " " +
                       std::to_string(c.start) + "\nboot " + c.boot + "\nsince " + std::to_string(c.since) +
                       "\nns " + c.ns + "\n";
    for (const auto &[pid, start] : c.pppds)
        text += "pppd " + std::to_string(pid) + " " + std::to_string(start) + "\n";
    return write_file_at(st.top.get(), claim_file, text);
}

// The claim on record: false (said) on an error.
bool read_claim(state &st, std::optional<claim> &out)
{
    out.reset();
    std::string text;
    switch (read_file_at(st.top.get(), claim_file, text, 4096)) {
    case read_result::missing:
        return true;
    case read_result::failed:
        say("cannot read the tunnel claim: %s", strerror(errno));
        return false;
    case read_result::ok:
        break;
    }
    out = parse_claim(text);
    if (!out)
        say("the tunnel claim is damaged");
    return out.has_value();
}

// Whether a pppd started under the claim runs; error when it cannot be told.
probe pppd_lives(const claim &c)
{
    probe any = probe::no;
    for (const auto &[pid, start] : c.pppds) {
        probe p = process_lives(pid, start);
        if (p == probe::yes)
            return p;
        if (p == probe::error)
            any = p;
    }
    return any;
}

probe claim_stands(const claim &c)
{
    const std::string boot = boot_id();
    if (boot.empty()) {
        say("cannot read the boot id");
        return probe::error;  // a claim of this boot must not lapse on a failed read
    }
    if (c.boot != boot)
        return probe::no;
    probe pppd = pppd_lives(c);
    if (pppd != probe::no)
        return pppd;
    probe claimer = process_lives(c.pid, c.start);
    if (claimer != probe::yes)
        return claimer;
    return boottime_s() - c.since < claim_bound_s ? probe::yes : probe::no;
}

// The caller is the claimer, one of its descendants (by the parent chain,
// each step's start time after the claimer's), or a pppd started under it;
// and the caller's user is the claim's.
probe in_session(const claim &c, pid_t caller, uid_t user)
{
    if (user != c.user)
        return probe::no;
    for (const auto &[pid, start] : c.pppds)
        if (pid == caller)
            return process_lives(pid, start);
    pid_t pid = caller;
    for (int i = 0; i < max_parent_steps && pid > 1; ++i) {
        pid_t parent = 0;
        unsigned long long start = 0;
        probe p = proc_stat(pid, parent, start);
        if (p != probe::yes)
            return p;
        if (pid == c.pid)
            return start == c.start ? probe::yes : probe::no;
        if (start < c.start)
            return probe::no;  // older than the claimer: no descendant of it
        pid = parent;
    }
    return probe::no;
}

// A claim that no longer stands: what its session left in this namespace
// is undone (as its own command 0 would), then the claim goes.
bool undo_lapsed(state &st, const claim &c)
{
    const std::string boot = boot_id();
    if (boot.empty()) {
        say("cannot read the boot id");
        return false;
    }
    if (c.ns == st.ns_name && c.boot == boot) {
        unique_fd user(openat(st.ns.get(), ("u" + std::to_string(c.user)).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (user && root_owned_dir(user.get())) {
            std::swap(st.user, user);
            std::string name = "u" + std::to_string(c.user);
            std::swap(st.user_name, name);
            const uid_t owner = st.owner;
            st.owner = c.user;
            std::vector<tunnel> others;
            bool ok = other_tunnels(st, others);
            ok = ok && restore_routes(st, others);
            ok = restore_resolv(st) && ok;
            forget_tunnel(st);
            st.owner = owner;
            std::swap(st.user_name, name);
            std::swap(st.user, user);
            if (!ok) {
                say("cannot undo the lapsed tunnel of user %u", unsigned(c.user));
                return false;
            }
            say("undid the lapsed tunnel of user %u", unsigned(c.user));
        } else if (errno != ENOENT) {
            say("cannot open the state of user %u", unsigned(c.user));
            return false;
        }
    }
    remove_at(st.top.get(), claim_file);
    return true;
}

}  // namespace

int check_claim(state &st, pid_t caller, claim_use use, bool *outside)
{
    std::optional<claim> c;
    if (!read_claim(st, c))
        return refuse("cannot tell whether another VPN tunnel runs on this machine");
    if (c) {
        probe stands = claim_stands(*c);
        if (stands == probe::error)
            return refuse("cannot tell whether another VPN tunnel runs on this machine");
        if (stands == probe::no) {
            if (!undo_lapsed(st, *c))
                return refuse("cannot undo the tunnel that ended without its restore");
            c.reset();
        }
    }
    probe mine = c ? in_session(*c, caller, st.owner) : probe::no;
    if (mine == probe::error)
        return refuse("cannot tell which session the caller belongs to");
    const std::string held = c ? "another VPN tunnel, user " + std::to_string(c->user) + "'s, runs on this machine"
                               : std::string();
    switch (use) {
    case claim_use::take: {
        if (c && mine == probe::no)
            return refuse(held);
        if (c)
            return exit_ok;
        claim fresh;
        fresh.user = st.owner;
        fresh.pid = caller;
        pid_t parent;
        if (proc_stat(caller, parent, fresh.start) != probe::yes)
            return refuse("cannot read the caller's start time");
        fresh.boot = boot_id();
        fresh.since = boottime_s();
        fresh.ns = st.ns_name;
        if (fresh.boot.empty() || !write_claim(st, fresh))
            return refuse("cannot record the tunnel claim");
        return exit_ok;
    }
    case claim_use::use:
        if (!c)
            return refuse("no VPN tunnel is claimed for this session (command 2 has not run, or command 0 ran)");
        if (mine == probe::no)
            return refuse(held);
        return exit_ok;
    case claim_use::end:
        // A session whose claimer was killed is its user's to end: the
        // client that started it restores what it left.
        if (c && mine == probe::no && c->user == st.owner && process_lives(c->pid, c->start) == probe::no)
            mine = probe::yes;
        if (c && mine == probe::no) {
            if (outside)
                *outside = true;
            return exit_ok;
        }
        if (c)
            remove_at(st.top.get(), claim_file);
        return exit_ok;
    }
    return exit_refused;
}

bool claim_young(state &st)
{
    std::optional<claim> c;
    return read_claim(st, c) && c && boottime_s() - c->since < claim_bound_s;
}

bool claim_pppd(state &st, pid_t pid, unsigned long long start)
{
    std::optional<claim> c;
    if (!read_claim(st, c) || !c)
        return false;
    if (c->pppds.size() >= max_claim_pppds) {
        // The oldest that has ended makes room; a session does not run
        // this many at once.
        std::erase_if(c->pppds, [](const auto &p) { return process_lives(p.first, p.second) == probe::no; });
        if (c->pppds.size() >= max_claim_pppds)
            return false;
    }
    c->pppds.emplace_back(pid, start);
    return write_claim(st, *c);
}

bool claimed_pppd(state &st, pid_t pid, uid_t user)
{
    std::optional<claim> c;
    if (!read_claim(st, c) || !c || c->user != user || claim_stands(*c) != probe::yes)
        return false;
    for (const auto &[p, start] : c->pppds)
        if (p == pid)
            return process_lives(p, start) == probe::yes;
    return false;
}

}  // namespace hvc::subproc
