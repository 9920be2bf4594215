/*
 * Holds the table of the suite's launchd services and the routines that stop each one by force,
 * along with the process lookups those routines rely on. A process is found by walking /proc and
 * comparing each pid's executable link with the program folder path and with its real and
 * effective user. The match is pinned with a pidfd so that a later signal reaches that same
 * process. The stop routines send SIGTERM, wait, then repeat SIGKILL, and some unload a kernel
 * extension afterwards; force_hvc_servs_quit runs them all at once, each in a forked child.
 */
#include "common/serv_api/serv_ctl/predefine_services.h"

#include "common/common.h"
#include "common/dbuf/psutils.h"
#include "common/log.h"
#include "common/owned_child.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "platform/fs/macos_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "unique_fd.h"

// Every message of this file goes to servctl.log.
#define FS_LOG(level, ...) HVCC_LOG("servctl.log", level, __VA_ARGS__)

namespace {

// Rows are scanned in order up to the -1 sentinel. get_predef_servinfo returns the first match,
// and force_hvc_servs_quit forks one child per row that has a routine, so SERV_ID_AV_MSCAN and
// SERV_ID_AV_RTSCAN both run force_stop_av. The first row's PREDEF_NO_START_ALL flag leaves it out
// when all services are started.
const predef_serv_t predef_servs[] = {
    {SERV_ID_AV_MSCAN, "", "", "", PREDEF_NO_START_ALL, force_stop_av},
    {SERV_ID_WEBFILTER, "com.quorvane.hvcwf", "com.quorvane.halvicorder.wf.plist", "", 0, force_stop_webfilter},
    {SERV_ID_ENDPOINT_CONTROL, "com.quorvane.epctrl", "com.quorvane.halvicorder.epctrl.plist", "", 0, force_stop_epctl},
    {SERV_ID_FIREWALL, "com.quorvane.hvcappfw", "com.quorvane.halvicorder.appfw.plist", "", 0, force_stop_appfw},
    {SERV_ID_AV_RTSCAN, "com.quorvane.fmon", "com.quorvane.halvicorder.fmon.plist", "", 0, force_stop_av},
    {SERV_ID_KAVO_AGENT, "com.quorvane.kavoagent_launchagent", "com.quorvane.halvicorder.kavoagent_launchagent.plist", "",
     0, force_stop_kavoagent_agent},
    {SERV_ID_KAVO_DAEMON, "com.quorvane.kavoagent_launchdaemon",
     "com.quorvane.halvicorder.kavoagent_launchdaemon.plist", "", 0, force_stop_kavoagent_daemon},
    {-1, "", "", "", 0, nullptr},
};

// The path a suite program runs from, as the kernel reports executables:
// the program folder with its links resolved.
std::string program_path(const char *name)
{
    // realpath resolves links in the folder so the result compares byte for byte with the kernel's
    // exe link; when it fails the unresolved path is used instead.
    std::string bin = macos_path(HVCC_SYSTEM_SUPPORT_DIR "/bin");
    char real[PATH_MAX];
    if (realpath(bin.c_str(), real) != nullptr)
        bin = real;
    return bin + "/" + name;
}

std::vector<pid_t> all_pids()
{
    std::vector<pid_t> pids;
    if (DIR *dir = opendir("/proc"); dir != nullptr) {
        while (const dirent *e = readdir(dir)) {
            char *end = nullptr;
            const long v = std::strtol(e->d_name, &end, 10);
            // Only entries whose whole name is a positive decimal number count as pids: a name
            // like "self", or digits followed by other text, fails the end check.
            if (end != e->d_name && *end == '\0' && v > 0)
                pids.push_back(static_cast<pid_t>(v));
        }
        closedir(dir);
    }
    // Sorted, so find_program tries lower pids first and the process it returns is the lowest
    // matching pid.
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Real and effective user of a process, from its status.
bool process_users(pid_t pid, uid_t *real, uid_t *effective)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 tests for the prefix. The Uid line lists several users and only the
        // first two, real and effective, are read; a missing file or a missing line gives false.
        if (line.rfind("Uid:", 0) == 0) {
            unsigned long r = 0, e = 0;
            if (std::sscanf(line.c_str() + 4, "%lu %lu", &r, &e) != 2)
                return false;
            *real = static_cast<uid_t>(r);
            *effective = static_cast<uid_t>(e);
            return true;
        }
    }
    return false;
}

// The first process running exactly that program as owner, pinned by a
// pidfd: what was read about it under /proc is known to be about the same
// process once the pidfd still reaches it after the reads.
hvc::unique_fd find_program(const char *name, uid_t owner, pid_t *pid_out)
{
    *pid_out = 0;
    // A name containing a slash is refused, so only a program in the suite folder can match; a
    // null or empty name finds nothing.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr)
        return {};
    const std::string want = program_path(name);
    for (const pid_t pid : all_pids()) {
        // The pidfd is opened before the reads; a pid that has already gone fails the open and is
        // skipped.
        hvc::unique_fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!pidfd)
            continue;
        char exe[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(pid) + "/exe";
        const ssize_t n = readlink(link.c_str(), exe, sizeof(exe) - 1);
        // readlink does not terminate its buffer, so the length check plus a compare over exactly
        // n bytes demand the whole path. A longer path with the same prefix fails.
        if (n <= 0 || static_cast<size_t>(n) != want.size() || want.compare(0, want.size(), exe, n) != 0)
            continue;
        uid_t real = 0, effective = 0;
        if (!process_users(pid, &real, &effective) || real != owner || effective != owner)
            continue;
        // Signal 0 through the pidfd checks that the pinned process still lives after the /proc
        // reads; if the pid had been taken over, the pidfd still names the exited process and the
        // send fails.
        if (syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0)
            continue;
        *pid_out = pid;
        return pidfd;
    }
    return {};
}

// The texts and names that tell the web filter's and the application
// firewall's stop routines apart.
struct nke_service {
    int first_level;
    const char *first_line;
    const char *daemon;
    const char *sigterm_line;
    const char *sigkill_line;
    const char *stop_failed;
    const char *stopped;
    const char *unload_failed;
    const char *unloaded;
    const char *finished;
    const char *kext;
};

const nke_service webfilter = {
    HVCC_LOG_INFO, "stop webfilter service", "srvkagent",
    "send SIGTERM to webfilter daemon: %d", "send SIGKILL to webfilter daemon: %d",
    "failed to stop webfilter daemon", "succedded in stopping webfilter daemon",
    "failed to unload webfilter's nke", "succedded in unloading webfilter's nke",
    "finish stopping webfilter service", "com.quorvane.hvc.kext.hvcwfnke",
};

const nke_service appfw = {
    HVCC_LOG_DEBUG, "stop application firewall service", "hvcappfw",
    "send SIGTERM to application firewall daemon: %d", "send SIGKILL to application firewall daemon: %d",
    "failed to stop application firewall daemon", "succedded in stopping application firewall daemon",
    "failed to unload application firewall's nke", "succedded in unloading application firewall's nke",
    "finish stopping application firewall service", "com.quorvane.hvc.kext.hvcapnke",
};

// The format strings above are fixed texts of this file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void stop_nke_service(const nke_service &s)
{
    FS_LOG(s.first_level, "%s", s.first_line);
    // Owner 0: only root's copy of the daemon is looked for.
    if (pid_t pid = predef_program_pid(s.daemon, 0); pid > 0) {
        FS_LOG(HVCC_LOG_DEBUG, s.sigterm_line, pid);
        predef_signal_program(s.daemon, SIGTERM, 0);
        sleep(4);
        // After SIGTERM and four seconds, SIGKILL is resent once a second while the daemon is
        // still found, at most ten times, so about fourteen seconds pass before the final check.
        for (int i = 0; i < 10 && (pid = predef_signal_program(s.daemon, SIGKILL, 0)) > 0; ++i) {
            FS_LOG(HVCC_LOG_DEBUG, s.sigkill_line, pid);
            sleep(1);
        }
        // A daemon that survives leaves the kernel extension loaded, and the routine ends early.
        if (predef_program_pid(s.daemon, 0) > 0) {
            FS_LOG(HVCC_LOG_ERROR, "%s", s.stop_failed);
            FS_LOG(HVCC_LOG_INFO, "%s", s.finished);
            return;
        }
        FS_LOG(HVCC_LOG_DEBUG, "%s", s.stopped);
    }
    // The unload is retried at most ten times, one second apart, while the extension still reports
    // running.
    for (int i = 0; i < 10 && ps_kext_is_run(s.kext); ++i) {
        const int rc = ps_unload_kext(s.kext, 1);
        FS_LOG(HVCC_LOG_DEBUG, "kextunload %s :%d", s.kext, rc);
        sleep(1);
    }
    if (ps_kext_is_run(s.kext))
        FS_LOG(HVCC_LOG_ERROR, "%s", s.unload_failed);
    else
        FS_LOG(HVCC_LOG_INFO, "%s", s.unloaded);
    FS_LOG(HVCC_LOG_INFO, "%s", s.finished);
}
#pragma GCC diagnostic pop

} // namespace

extern "C" const predef_serv_t *get_all_predef_servs(void)
{
    // The static table itself is returned; callers walk it up to the -1 row.
    return predef_servs;
}

extern "C" const predef_serv_t *get_predef_servinfo(int id)
{
    // Ids with no row give nullptr, including -1 itself, since the loop stops at the sentinel.
    for (const predef_serv_t *row = predef_servs; row->id != -1; ++row) {
        if (row->id == id)
            return row;
    }
    return nullptr;
}

extern "C" const char *get_servname_byid(int id)
{
    // Also names ids that have no table row, such as the GUIs and the service control itself; any
    // other id gets "unknown service".
    switch (id) {
    case SERV_ID_SERVICE_CONTROL: return "service control";
    case SERV_ID_WEBFILTER: return "webfilter";
    case SERV_ID_ENDPOINT_CONTROL: return "endpoint control";
    case SERV_ID_MAIN_GUI: return "main gui";
    case SERV_ID_AGENT_GUI: return "agent gui";
    case SERV_ID_FIREWALL: return "firewall";
    case SERV_ID_HXCONFIG: return "hxconfig";
    case SERV_ID_VULSCAN: return "vulscan";
    case SERV_ID_VPN_CLIENT: return "vpn client";
    case SERV_ID_AV_RTSCAN: return "av rtscan";
    case SERV_ID_AV_MSCAN: return "av mscan";
    case SERV_ID_KAVO_AGENT: return "kavo agent";
    case SERV_ID_KAVO_DAEMON: return "kavo daemon";
    case SERV_ID_MISC_AGENT: return "misc agent";
    default: return "unknown service";
    }
}

extern "C" pid_t predef_program_pid(const char *name, uid_t owner)
{
    pid_t pid = 0;
    // The pidfd is dropped at once, so only the number is kept; predef_signal_program signals
    // through the pinned descriptor instead.
    find_program(name, owner, &pid);
    return pid;
}

extern "C" pid_t predef_signal_program(const char *name, int sig, uid_t owner)
{
    pid_t pid = 0;
    const hvc::unique_fd pidfd = find_program(name, owner, &pid);
    if (!pidfd)
        return 0;
    // The signal goes through the pidfd that find_program checked. A failed send returns 0, the
    // same as when no process is found.
    return syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0) == 0 ? pid : 0;
}

extern "C" void predef_safe_kill(const char *name)
{
    // When nothing was found (0), the wait and the SIGKILL are skipped.
    if (predef_signal_program(name, SIGTERM, 0) <= 0)
        return;
    sleep(1);
    predef_signal_program(name, SIGKILL, 0);
}

extern "C" uid_t predef_console_uid(void)
{
    struct stat st {};
    // lstat is used, so if /dev/console is a link, the owner reported is the link's own.
    if (lstat(macos_path("/dev/console").c_str(), &st) != 0)
        return static_cast<uid_t>(-1);
    return st.st_uid;
}

extern "C" void force_stop_av(void)
{
    // The realtime scanner gets SIGTERM and four seconds, then at most four SIGKILLs one second
    // apart while it is still found.
    if (const pid_t pid = predef_signal_program("fmon", SIGTERM, 0); pid > 0) {
        FS_LOG(HVCC_LOG_DEBUG, "send SIGTERM to av daemon: %d", pid);
        sleep(4);
        for (int i = 0; i < 4 && predef_signal_program("fmon", SIGKILL, 0) > 0; ++i)
            sleep(1);
    }
    // scanunit gets SIGKILL up to four times with no pause between tries; the loop stops at the
    // first try that finds no process.
    for (int i = 0; i < 4 && predef_signal_program("scanunit", SIGKILL, 0) > 0; ++i) {
    }
    // The av kernel extension is unloaded only after fmon is gone; a surviving fmon ends the
    // routine with the extension still loaded.
    if (predef_program_pid("fmon", 0) > 0) {
        FS_LOG(HVCC_LOG_ERROR, "failed to stop av realtime scan daemon");
        return;
    }
    FS_LOG(HVCC_LOG_INFO, "succedded in stop av realtime scan daemon");
    ps_unload_kext("com.quorvane.hvc.kext.avkern2", 1);
}

extern "C" void force_stop_webfilter(void)
{
    stop_nke_service(webfilter);
}

extern "C" void force_stop_appfw(void)
{
    stop_nke_service(appfw);
}

extern "C" void force_stop_epctl(void)
{
    if (predef_signal_program("epctrl", SIGTERM, 0) > 0) {
        sleep(1);
        predef_signal_program("epctrl", SIGKILL, 0);
    }
    // The pid file is removed whether or not epctrl was found or stopped.
    unlink(macos_path("/var/run/epctrld.pid").c_str());
}

extern "C" void force_stop_kavoagent_agent(void)
{
    // The agent runs in the console user's session; root's copy (a system
    // without a console user) is asked too.
    const uid_t console = predef_console_uid();
    for (int i = 0; i < 16; ++i) {
        // SIGUSR1 is resent once a second, up to sixteen times, until neither the console user's
        // copy nor root's copy is found. With console 0 the second lookup would only repeat the
        // first, so it is skipped; with (uid_t)-1 only root's copy is asked.
        pid_t pid = console != static_cast<uid_t>(-1) ? predef_signal_program("kavoagent_launchagent", SIGUSR1, console) : 0;
        if (pid <= 0 && console != 0)
            pid = predef_signal_program("kavoagent_launchagent", SIGUSR1, 0);
        if (pid <= 0)
            break;
        sleep(1);
    }
}

extern "C" void force_stop_kavoagent_daemon(void)
{
    FS_LOG(HVCC_LOG_INFO, "unload kavo daemon");
    char plist[1024];
    std::snprintf(plist, sizeof(plist), "%s/%s", PREDEF_LAUNCHD_DIR, "com.quorvane.halvicorder.kavoagent_launchdaemon.plist");
    // servctl::run waits for launchctl and kills its process group if it overruns the time limit.
    servctl::run({macos_path("/bin/launchctl"), "unload", macos_path(plist)});
}

extern "C" void force_hvc_servs_quit(void)
{
    // Each set of routines runs for up to half a minute: a request while a
    // set still runs starts nothing, so requests in a loop hold one set.
    static std::vector<hvc::unique_fd> running;
    // Sets whose children have exited are dropped first. still_runs is false for an invalid pidfd,
    // so an entry without a usable descriptor never blocks a new set.
    std::erase_if(running, [](const hvc::unique_fd &r) { return !servctl::still_runs(r); });
    if (!running.empty()) {
        FS_LOG(HVCC_LOG_INFO, "services are being forced to quit already, nothing more started");
        return;
    }
    FS_LOG(HVCC_LOG_INFO, "start to force services to quit");
    for (const predef_serv_t *row = predef_servs; row->id != -1; ++row) {
        if (row->force_stop == nullptr)
            continue;
        hvc::unique_fd pidfd;
        // A child whose pidfd could not be had still runs but is not tracked. A failed fork
        // (negative pid) skips that row without a log line.
        const pid_t pid = hvc::fork_unwaited(&pidfd);
        if (pid > 0 && pidfd)
            running.push_back(std::move(pidfd));
        if (pid == 0) {
            // The routine needs none of the caller's descriptors; holding the
            // daemon's sockets would keep its services from seeing it end.
            close_range(3, ~0U, 0);
            row->force_stop();
            // _exit ends the child without running atexit handlers or static destructors inherited
            // from the caller.
            _exit(0);
        }
    }
}
