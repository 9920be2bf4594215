// hvc_pppd: a stand-in for pppd on machines whose kernel has no PPP.
//
// It speaks async-HDLC PPP as a client on its standard input and output (or
// on the tty named by a /dev/... argument), and when IPCP opens it makes a
// TUN device (ppp0 by default) with the negotiated addresses and carries
// IPv4 between it and the line. It takes pppd's option words; those that
// mean nothing here are logged and ignored. SIGINT, SIGTERM and SIGHUP end
// the link with LCP Terminate-Request; the device goes with the process.
//
// Where pppd's kernel driver would set the PPP line discipline it leaves a
// marker file instead (ldisc_marker.h). With `usepeerdns` it writes the name
// servers it learned as "nameserver A.B.C.D" lines, like pppd's
// /etc/ppp/resolv.conf, to /run/hvc_pppd/resolv.conf or the path of the
// option `resolv-file`. Once the interface is up it runs `ip-up-script`,
// and `ip-down-script` when it goes, as pppd does: as root in a session of
// their own, /dev/null on their standard descriptors, with the arguments
// interface, terminal, speed, local and remote address and `ipparam`, and
// an environment of pppd's variables only (IFNAME, IPLOCAL, IPREMOTE,
// DNS1, DNS2, DEVICE, SPEED, ...).
//
// Exit status as pppd's: 1 fatal error,
// 2 bad option, 5 stopped by a signal, 10 negotiation failed, 15 the peer
// stopped answering echo, 16 the line hung up or the peer ended the link.
#include "ldisc_marker.h"
#include "line_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char default_resolv[] = "/run/hvc_pppd/resolv.conf";

enum Exit { exit_fatal = 1, exit_option = 2, exit_user = 5, exit_negotiation = 10, exit_peer_dead = 15,
            exit_hangup = 16 };

class Log {
public:
    void open_file(const std::string &path)
    {
        if (FILE *f = std::fopen(path.c_str(), "ae")) {
            close_file();
            file_ = f;
        } else {
            line("cannot open log file " + path + ": " + std::strerror(errno));
        }
    }
    // Standard error is not used when it is the line itself.
    void quiet_stderr() { use_stderr_ = false; }
    ~Log() { close_file(); }

    void line(std::string_view text) const
    {
        FILE *out = file_ ? file_ : (use_stderr_ ? stderr : nullptr);
        if (!out)
            return;
        char stamp[32];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(stamp, sizeof stamp, "%b %e %T", &tm);
        std::fprintf(out, "%s hvc_pppd[%d]: %.*s\n", stamp, static_cast<int>(getpid()),
                     static_cast<int>(text.size()), text.data());
        std::fflush(out);
    }

    bool debug = false;

private:
    void close_file()
    {
        if (file_)
            std::fclose(file_);
        file_ = nullptr;
    }
    FILE *file_ = nullptr;
    bool use_stderr_ = true;
};

struct Options {
    ppp::LineConfig line;
    std::string logfile;
    bool debug = false;
    bool usepeerdns = false;
    std::string resolv_file = default_resolv;
    std::string ldisc_dir;
    std::string device;
    // Unlike pppd's, no default: the stand-in never runs the machine's own
    // /etc/ppp scripts.
    std::string ip_up;
    std::string ip_down;
    std::string ipparam;
    std::vector<std::string> notes; // logged once the log is open
};

template <class T>
bool parse_number(std::string_view s, T &out)
{
    T v{};
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return false;
    out = v;
    return true;
}

// Seconds as pppd takes them, but a fraction is allowed too ("0.2").
bool parse_seconds(std::string_view s, std::chrono::milliseconds &out)
{
    double v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0 || v > 86400)
        return false;
    out = std::chrono::milliseconds(static_cast<long long>(v * 1000));
    return true;
}

// "local:remote", either side may be empty.
bool parse_address_pair(std::string_view w, Options &o)
{
    const auto colon = w.find(':');
    if (colon == std::string_view::npos || w.find(':', colon + 1) != std::string_view::npos)
        return false;
    const auto l = w.substr(0, colon);
    const auto r = w.substr(colon + 1);
    std::optional<ppp::Ipv4> la, ra;
    if (!l.empty() && !(la = ppp::parse_ipv4(l)))
        return false;
    if (!r.empty() && !(ra = ppp::parse_ipv4(r)))
        return false;
    if (la)
        o.line.ppp.local = *la;
    if (ra)
        o.line.ppp.peer = *ra;
    return la || ra;
}

// pppd options with one argument that mean nothing here.
constexpr std::string_view ignored_with_argument[] = {
    "active-filter", "asyncmap", "bsdcomp", "call", "chap-interval", "chap-max-challenge", "chap-restart",
    "connect", "connect-delay", "deflate", "defaultroute-metric", "disconnect", "domain", "escape", "file",
    "holdoff", "idle", "init", "ipv6", "ipv6-down-script",
    "ipv6-up-script", "kdebug", "linkname", "logfd", "maxconnect", "maxfail", "ms-dns", "ms-wins", "name",
    "netmask", "pap-max-authreq", "pap-restart", "pap-timeout", "pass-filter", "password", "plugin", "remotename",
    "remotenumber", "user", "vj-max-slots", "welcome", "ipcp-max-failure", "lcp-max-failure",
};

// pppd options without argument that mean nothing here (no note logged).
constexpr std::string_view ignored_plain[] = {
    "noauth", "nodetach", "local", "nodefaultroute", "defaultroute", "replacedefaultroute", "noipdefault",
    "ipcp-accept-local", "nopcomp", "noaccomp", "novj", "-vj", "novjccomp", "noccp", "-ccp", "nobsdcomp",
    "nodeflate", "nopredictor1", "-pc", "-ac", "nomagic", "noproxyarp", "proxyarp", "persist", "nopersist",
    "passive", "silent", "lock", "nolock", "crtscts", "nocrtscts", "modem", "updetach", "noipv6", "+ipv6",
    "noip", "receive-all", "nomppe", "refuse-pap", "refuse-chap", "refuse-mschap", "refuse-mschap-v2",
    "refuse-eap", "noremoteip", "ktune", "noktune", "nodeflatedraft", "notty", "default-asyncmap", "-am",
};

bool contains(std::span<const std::string_view> list, std::string_view w)
{
    for (auto x : list)
        if (x == w)
            return true;
    return false;
}

// Every option word is taken; only a value that cannot be read is an error.
std::optional<Options> parse_options(int argc, char **argv, std::string &error)
{
    Options o;
    o.line.ppp.role = ppp::Role::client;
    o.line.ppp.accept_remote = true;
    o.line.ifname = "ppp%d";
    std::vector<std::string_view> w(argv + 1, argv + argc);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const std::string_view word = w[i];
        auto arg = [&](std::string_view &out) {
            if (i + 1 >= w.size()) {
                error = "option " + std::string(word) + " needs an argument";
                return false;
            }
            out = w[++i];
            return true;
        };
        auto bad = [&](std::string_view v) {
            error = "bad value for " + std::string(word) + ": " + std::string(v);
            return std::nullopt;
        };
        std::string_view v;
        if (word == "ifname") {
            if (!arg(v))
                return std::nullopt;
            if (v.empty() || v.size() > 15)
                return bad(v);
            o.line.ifname = v;
        } else if (word == "unit") {
            unsigned n;
            if (!arg(v))
                return std::nullopt;
            if (!parse_number(v, n) || n > 9999)
                return bad(v);
            o.line.ifname = "ppp" + std::to_string(n);
        } else if (word == "mru" || word == "mtu") {
            unsigned n;
            if (!arg(v))
                return std::nullopt;
            if (!parse_number(v, n) || n < 128 || n > 16384)
                return bad(v);
            if (word == "mru")
                o.line.ppp.mru = static_cast<std::uint16_t>(n);
            else
                o.line.mtu = static_cast<int>(n);
        } else if (word == "lcp-echo-interval") {
            if (!arg(v))
                return std::nullopt;
            if (!parse_seconds(v, o.line.ppp.echo_interval))
                return bad(v);
        } else if (word == "lcp-echo-failure") {
            if (!arg(v))
                return std::nullopt;
            if (!parse_number(v, o.line.ppp.echo_failure) || o.line.ppp.echo_failure < 0)
                return bad(v);
        } else if (word == "lcp-restart" || word == "ipcp-restart") {
            if (!arg(v))
                return std::nullopt;
            std::chrono::milliseconds t{};
            if (!parse_seconds(v, t) || t.count() == 0)
                return bad(v);
            o.line.ppp.restart = t; // one timer value serves both layers
        } else if (word == "lcp-max-configure" || word == "ipcp-max-configure" || word == "lcp-max-terminate" ||
                   word == "ipcp-max-terminate") {
            int n;
            if (!arg(v))
                return std::nullopt;
            if (!parse_number(v, n) || n < 1 || n > 100)
                return bad(v);
            (word.ends_with("configure") ? o.line.ppp.max_configure : o.line.ppp.max_terminate) = n;
        } else if (word == "logfile") {
            if (!arg(v))
                return std::nullopt;
            o.logfile = v;
        } else if (word == "resolv-file") {
            if (!arg(v))
                return std::nullopt;
            if (v.empty())
                return bad(v);
            o.resolv_file = v;
        } else if (word == "ip-up-script" || word == "ip-down-script" || word == "ipparam") {
            if (!arg(v))
                return std::nullopt;
            (word == "ipparam" ? o.ipparam : word == "ip-up-script" ? o.ip_up : o.ip_down) = v;
        } else if (word == "ldisc-dir") {
            if (!arg(v))
                return std::nullopt;
            o.ldisc_dir = v;
        } else if (word == "debug") {
            o.debug = true;
        } else if (word == "usepeerdns") {
            o.usepeerdns = true;
        } else if (word == "ipcp-accept-remote") {
            o.line.ppp.accept_remote = true;
        } else if (word == "sync") {
            o.notes.push_back("option sync ignored: the line is framed asynchronously");
        } else if (contains(ignored_plain, word)) {
            // nothing to do here
        } else if (contains(ignored_with_argument, word)) {
            if (!arg(v))
                return std::nullopt;
            o.notes.push_back("option " + std::string(word) + " " + std::string(v) + " ignored");
        } else if (word.starts_with("/dev/")) {
            o.device = word;
        } else if (unsigned speed; parse_number(word, speed)) {
            // line speed: a pseudo-terminal has none
        } else if (word.find(':') != std::string_view::npos && parse_address_pair(word, o)) {
            // local:remote
        } else {
            o.notes.push_back("unrecognized option ignored: " + std::string(word));
        }
    }
    o.line.ppp.request_dns = o.usepeerdns;
    return o;
}

// Writes a file through a temporary name so that readers never see half of it.
bool write_file_atomically(const std::string &path, std::string_view text, Log &log)
{
    std::error_code ec;
    const std::filesystem::path p(path);
    if (p.has_parent_path())
        std::filesystem::create_directories(p.parent_path(), ec);
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "we");
    if (!f) {
        log.line("cannot write " + tmp + ": " + std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !ok || ::chmod(tmp.c_str(), 0644) != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
        log.line("cannot write " + path + ": " + std::strerror(errno));
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

// A file that this process made and removes again when it goes.
class OwnedFile {
public:
    OwnedFile() = default;
    OwnedFile(const OwnedFile &) = delete;
    OwnedFile &operator=(const OwnedFile &) = delete;
    ~OwnedFile() { remove(); }

    bool write(const std::string &path, std::string_view text, Log &log)
    {
        remove();
        if (!write_file_atomically(path, text, log))
            return false;
        path_ = path;
        return true;
    }
    void remove()
    {
        if (!path_.empty())
            std::remove(path_.c_str());
        path_.clear();
    }

private:
    std::string path_;
};

// The peer's answer to pppd's TIOCSETD: note that this process holds the line.
void take_line(int tty, const std::string &dir_option, OwnedFile &marker, Log &log)
{
    struct stat st;
    if (::fstat(tty, &st) != 0 || !S_ISCHR(st.st_mode)) {
        log.line("the line is not a character device; no line-discipline marker");
        return;
    }
    const std::string dir = dir_option.empty() ? ppp::ldisc::dir_from_env() : dir_option;
    char path[4096];
    if (!ppp::ldisc::marker_path(path, sizeof path, dir.c_str(), st.st_rdev)) {
        log.line("line-discipline marker path too long");
        return;
    }
    if (marker.write(path, std::to_string(getpid()) + "\n", log) && log.debug)
        log.line(std::string("line-discipline marker ") + path);
}

// Raw line settings, as pppd puts its tty; restored on the way out.
class RawTty {
public:
    explicit RawTty(int fd) : fd_(fd)
    {
        if (::tcgetattr(fd, &saved_) != 0)
            return;
        termios t = saved_;
        ::cfmakeraw(&t);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        active_ = ::tcsetattr(fd, TCSANOW, &t) == 0;
    }
    ~RawTty()
    {
        if (active_)
            ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    RawTty(const RawTty &) = delete;
    RawTty &operator=(const RawTty &) = delete;

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

bool same_file(int a, int b)
{
    struct stat sa, sb;
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino &&
           sa.st_rdev == sb.st_rdev;
}

int exit_status(ppp::Finish f)
{
    switch (f) {
    case ppp::Finish::closed: return exit_user;
    case ppp::Finish::negotiation_failed: return exit_negotiation;
    case ppp::Finish::echo_timeout: return exit_peer_dead;
    case ppp::Finish::peer_terminated:
    case ppp::Finish::lower_down: return exit_hangup;
    case ppp::Finish::none: break;
    }
    return exit_fatal;
}

std::string resolv_text(const ppp::Addresses &a)
{
    std::string text;
    for (ppp::Ipv4 d : {a.dns1, a.dns2})
        if (d)
            text += "nameserver " + ppp::format_ipv4(d) + "\n";
    return text;
}

// pppd's ip-up and ip-down scripts: started as pppd starts them, not waited
// for, reaped when the next one starts and at the end.
class Scripts {
public:
    Scripts(const Options &o, int tty, Log &log) : opts_(o), log_(log)
    {
        if (!o.device.empty())
            device_ = o.device;
        else if (const char *name = ::ttyname(tty))
            device_ = name;
    }
    Scripts(const Scripts &) = delete;
    Scripts &operator=(const Scripts &) = delete;
    ~Scripts() { reap(true); }

    void up(const std::string &ifname, const ppp::Addresses &a)
    {
        ifname_ = ifname;
        addresses_ = a;
        run(opts_.ip_up);
    }
    void down()
    {
        if (!ifname_.empty())
            run(opts_.ip_down);
        ifname_.clear();
    }

private:
    void run(const std::string &script)
    {
        reap(false);
        if (script.empty())
            return;
        struct stat st;
        // As pppd: a script that is not there is no error.
        if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111)) {
            if (errno != ENOENT)
                log_.line("Can't execute " + script);
            return;
        }
        const std::string local = ppp::format_ipv4(addresses_.local), remote = ppp::format_ipv4(addresses_.peer);
        std::vector<std::string> args = {script, ifname_, device_, "9600", local, remote, opts_.ipparam};
        std::vector<std::string> env = {"IFNAME=" + ifname_, "IPLOCAL=" + local, "IPREMOTE=" + remote,
                                        "DEVICE=" + device_, "SPEED=9600", "ORIG_UID=" + std::to_string(::getuid()),
                                        "PPPLOGNAME=root"};
        if (addresses_.dns1)
            env.push_back("DNS1=" + ppp::format_ipv4(addresses_.dns1));
        if (addresses_.dns2)
            env.push_back("DNS2=" + ppp::format_ipv4(addresses_.dns2));
        if (opts_.usepeerdns)
            env.push_back("USEPEERDNS=1");
        std::vector<char *> argv, envp;
        for (auto &x : args)
            argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto &x : env)
            envp.push_back(x.data());
        envp.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) {
            log_.line(std::string("fork: ") + std::strerror(errno));
            return;
        }
        if (pid > 0) {
            children_.push_back(pid);
            if (log_.debug)
                log_.line("Script " + script + " started (pid " + std::to_string(pid) + ")");
            return;
        }
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(script.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    void reap(bool wait)
    {
        std::erase_if(children_, [&](pid_t pid) { return ::waitpid(pid, nullptr, wait ? 0 : WNOHANG) != 0; });
    }

    const Options &opts_;
    Log &log_;
    std::string device_ = "?", ifname_;
    ppp::Addresses addresses_;
    std::vector<pid_t> children_;
};

} // namespace

int main(int argc, char **argv)
{
    Log log;
    std::string error;
    auto opts = parse_options(argc, argv, error);
    if (!opts) {
        log.line(error);
        return exit_option;
    }
    log.debug = opts->debug;
    if (!opts->logfile.empty())
        log.open_file(opts->logfile);
    for (const auto &n : opts->notes)
        log.line(n);

    hvc::unique_fd device;
    int in_fd = STDIN_FILENO, out_fd = STDOUT_FILENO;
    if (!opts->device.empty()) {
        device.reset(::open(opts->device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        if (!device) {
            log.line("cannot open " + opts->device + ": " + std::strerror(errno));
            return exit_fatal;
        }
        in_fd = out_fd = device.get();
    }
    if (same_file(STDERR_FILENO, in_fd) || same_file(STDERR_FILENO, out_fd))
        log.quiet_stderr();

    // Signals arrive as readable data on a descriptor that the link polls.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop_signals, s);
    if (::sigprocmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        log.line(std::string("sigprocmask: ") + std::strerror(errno));
        return exit_fatal;
    }
    ::signal(SIGPIPE, SIG_IGN);
    hvc::unique_fd stop(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop) {
        log.line(std::string("signalfd: ") + std::strerror(errno));
        return exit_fatal;
    }

    RawTty raw(in_fd);
    OwnedFile marker, resolv;
    take_line(in_fd, opts->ldisc_dir, marker, log);

    Scripts scripts(*opts, in_fd, log);
    ppp::Addresses agreed;
    ppp::LineLink::Hooks hooks;
    hooks.log = [&log](std::string_view t) { log.line(t); };
    hooks.up = [&](const ppp::Addresses &a) {
        agreed = a;
        if (opts->usepeerdns && (a.dns1 || a.dns2))
            resolv.write(opts->resolv_file, resolv_text(a), log);
    };
    hooks.interface_up = [&](const std::string &ifname) { scripts.up(ifname, agreed); };
    hooks.down = [&] {
        scripts.down();
        resolv.remove();
    };

    ppp::Finish result;
    bool interface_failed;
    try {
        log.line("hvc_pppd started on " + std::string(opts->device.empty() ? "standard input" : opts->device));
        ppp::LineLink link(in_fd, out_fd, opts->line, hooks);
        link.endpoint().debug = opts->debug;
        result = link.run(stop.get());
        interface_failed = link.interface_failed();
    } catch (const std::exception &e) {
        log.line(std::string("fatal: ") + e.what());
        return exit_fatal;
    }
    const int status = interface_failed ? exit_fatal : exit_status(result);
    log.line(std::string("Exit: ") + ppp::finish_text(result) + " (" + std::to_string(status) + ")");
    return status;
}
