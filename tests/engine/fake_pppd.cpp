// Test stand-in for pppd under subproc: makes the interface that subproc
// asked for with "unit N" (a TUN device pppN, up, 10.200.N.2 peer
// 10.200.N.1), and once that is up (after "dns-delay MS" milliseconds when
// given) does what pppd does when IPCP opens with the peer's name servers
// 10.200.N.53 and 10.200.N.54 ("dns-base A.B.C" makes them A.B.C.53 and
// A.B.C.54; "no-dns": none): writes them to the "resolv-file" given, and runs the
// "ip-up-script" as pppd does, with the interface, terminal, speed, both
// addresses and the "ipparam" as arguments and IFNAME, DNS1 and DNS2 in an
// environment of its own. It keeps it all until SIGINT, SIGTERM or SIGHUP
// ends it; the interface goes with it. It reads nothing from its terminal.
// Like pppd it first writes a line to its log, "logfd N" or "logfile
// PATH"; with "exit-at-once" that is all it does. "record-self PATH" first
// writes the scheduling it was started with to PATH, one "name value" a line.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void record_self(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    sched_getaffinity(0, sizeof cpus, &cpus);
    unsigned long long slack = 0;
    if (FILE *t = std::fopen("/proc/self/timerslack_ns", "r")) {
        if (std::fscanf(t, "%llu", &slack) != 1)
            slack = 0;
        std::fclose(t);
    }
    int adj = -1;
    if (FILE *a = std::fopen("/proc/self/oom_score_adj", "r")) {
        if (std::fscanf(a, "%d", &adj) != 1)
            adj = -1;
        std::fclose(a);
    }
    constexpr int ioprio_who_process = 1;
    std::fprintf(f, "timer-slack %llu\nnice %d\npolicy %d\ncpus %d\noom-score-adj %d\nioprio %ld\n",
                 slack, getpriority(PRIO_PROCESS, 0), sched_getscheduler(0),
                 CPU_COUNT(&cpus), adj, syscall(SYS_ioprio_get, ioprio_who_process, 0));
    std::fclose(f);
}

int run(std::vector<std::string> args)
{
    static const char *const places[] = {"/usr/sbin/ip", "/sbin/ip", "/bin/ip"};
    const char *ip = nullptr;
    for (const char *p : places)
        if (access(p, X_OK) == 0 && !ip)
            ip = p;
    if (!ip)
        return -1;
    args.insert(args.begin(), ip);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(ip, argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As pppd runs it: only a regular executable, in a session of its own,
// with /dev/null as its standard descriptors and pppd's environment.
void run_ip_up(const std::string &script, const std::string &ifname, const std::string &local,
               const std::string &remote, const std::string &ipparam, const std::string &dns1,
               const std::string &dns2)
{
    struct stat st {};
    if (stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & 0111))
        return;
    std::vector<std::string> args = {script, ifname, "/dev/pts/0", "9600", local, remote, ipparam};
    std::vector<std::string> env = {"IFNAME=" + ifname, "IPLOCAL=" + local, "IPREMOTE=" + remote,
                                    "USEPEERDNS=1", "ORIG_UID=0", "PPPLOGNAME=root", "SPEED=9600"};
    if (!dns1.empty())
        env.insert(env.end(), {"DNS1=" + dns1, "DNS2=" + dns2});
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return;
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(script.c_str(), argv.data(), envp.data());
    _exit(127);
}

}  // namespace

int main(int argc, char **argv)
{
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::string unit, resolv_file, logfile, ip_up, ipparam, dns_base;
    long dns_delay_ms = 0;
    int logfd = -1;
    bool exit_at_once = false, no_dns = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "exit-at-once") == 0)
            exit_at_once = true;
        else if (std::strcmp(argv[i], "no-dns") == 0)
            no_dns = true;
        else if (i + 1 == argc)
            break;
        else if (std::strcmp(argv[i], "logfd") == 0)
            logfd = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "logfile") == 0)
            logfile = argv[++i];
        else if (std::strcmp(argv[i], "unit") == 0)
            unit = argv[++i];
        else if (std::strcmp(argv[i], "resolv-file") == 0)
            resolv_file = argv[++i];
        else if (std::strcmp(argv[i], "dns-delay") == 0)
            dns_delay_ms = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "ip-up-script") == 0)
            ip_up = argv[++i];
        else if (std::strcmp(argv[i], "ipparam") == 0)
            ipparam = argv[++i];
        else if (std::strcmp(argv[i], "dns-base") == 0)
            dns_base = std::string(argv[++i]) + ".";
        else if (std::strcmp(argv[i], "record-self") == 0)
            record_self(argv[++i]);
    }
    if (logfd < 0 && !logfile.empty())
        logfd = open(logfile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    static const char line[] = "fake pppd started\n";
    if (logfd >= 0 && write(logfd, line, sizeof line - 1) < 0)
        return 5;
    if (exit_at_once)
        return 0;
    if (unit.empty())
        return 2;
    const std::string name = "ppp" + unit;
    int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    if (tun < 0 || ioctl(tun, TUNSETIFF, &ifr) != 0)
        return 3;
    const std::string net = "10.200." + unit + ".";
    if (run({"addr", "add", net + "2", "peer", net + "1", "dev", name}) != 0 ||
        run({"link", "set", name, "up"}) != 0)
        return 4;
    timespec nap = {dns_delay_ms / 1000, (dns_delay_ms % 1000) * 1000000};
    nanosleep(&nap, nullptr);
    const std::string dns = dns_base.empty() ? net : dns_base;
    if (!resolv_file.empty() && !no_dns) {
        if (FILE *f = std::fopen(resolv_file.c_str(), "w")) {
            std::fprintf(f, "nameserver %s53\nnameserver %s54\n", dns.c_str(), dns.c_str());
            std::fclose(f);
        }
    }
    if (!ip_up.empty())
        run_ip_up(ip_up, name, net + "2", net + "1", ipparam, no_dns ? "" : dns + "53", no_dns ? "" : dns + "54");
    int sig = 0;
    sigwait(&stop, &sig);
    close(tun);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return 0;
}
