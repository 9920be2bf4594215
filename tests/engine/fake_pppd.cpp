// Test stand-in for pppd under subproc: makes the interface that subproc
// asked for with "unit N" (a TUN device pppN, up, 10.200.N.2 peer
// 10.200.N.1), leaves the name servers 10.200.N.53 and 10.200.N.54 in the
// "resolv-file" given (after "dns-delay MS" milliseconds when given), and
// keeps it all until SIGINT, SIGTERM or SIGHUP ends it; the interface goes
// with it. It reads nothing from its terminal. Like pppd it first writes a
// line to its log, "logfd N" or "logfile PATH"; with "exit-at-once" that
// is all it does.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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

}  // namespace

int main(int argc, char **argv)
{
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&stop, s);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    std::string unit, resolv_file, logfile;
    long dns_delay_ms = 0;
    int logfd = -1;
    bool exit_at_once = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "exit-at-once") == 0)
            exit_at_once = true;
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
    if (!resolv_file.empty()) {
        timespec nap = {dns_delay_ms / 1000, (dns_delay_ms % 1000) * 1000000};
        nanosleep(&nap, nullptr);
        if (FILE *f = std::fopen(resolv_file.c_str(), "w")) {
            std::fprintf(f, "nameserver %s53\nnameserver %s54\n", net.c_str(), net.c_str());
            std::fclose(f);
        }
    }
    int sig = 0;
    sigwait(&stop, &sig);
    close(tun);
    return 0;
}
