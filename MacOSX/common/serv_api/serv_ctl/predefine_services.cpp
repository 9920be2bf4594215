#include "common/serv_api/serv_ctl/predefine_services.h"

#include "common/dbuf/psutils.h"
#include "common/log.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "common/serv_api/serv_ctl/servctl_proto.h"
#include "platform/fs/macos_root.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

#define FS_LOG(level, ...) HVCC_LOG("servctl.log", level, __VA_ARGS__)

namespace {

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
    if (pid_t pid = ps_get_pid(s.daemon); pid > 0) {
        FS_LOG(HVCC_LOG_DEBUG, s.sigterm_line, pid);
        kill(pid, SIGTERM);
        sleep(4);
        for (int i = 0; i < 10 && (pid = ps_get_pid(s.daemon)) > 0; ++i) {
            FS_LOG(HVCC_LOG_DEBUG, s.sigkill_line, pid);
            kill(pid, SIGKILL);
            sleep(1);
        }
        if (ps_get_pid(s.daemon) > 0) {
            FS_LOG(HVCC_LOG_ERROR, "%s", s.stop_failed);
            FS_LOG(HVCC_LOG_INFO, "%s", s.finished);
            return;
        }
        FS_LOG(HVCC_LOG_DEBUG, "%s", s.stopped);
    }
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
    return predef_servs;
}

extern "C" const predef_serv_t *get_predef_servinfo(int id)
{
    for (const predef_serv_t *row = predef_servs; row->id != -1; ++row) {
        if (row->id == id)
            return row;
    }
    return nullptr;
}

extern "C" const char *get_servname_byid(int id)
{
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

extern "C" void force_stop_av(void)
{
    if (pid_t pid = ps_get_pid("fmon"); pid > 0) {
        kill(pid, SIGTERM);
        FS_LOG(HVCC_LOG_DEBUG, "send SIGTERM to av daemon: %d", pid);
        sleep(4);
        for (int i = 0; i < 4 && (pid = ps_get_pid("fmon")) > 0; ++i) {
            kill(pid, SIGKILL);
            sleep(1);
        }
    }
    for (int i = 0; i < 4; ++i) {
        const pid_t pid = ps_get_pid("scanunit");
        if (pid <= 0)
            break;
        kill(pid, SIGKILL);
    }
    if (ps_get_pid("fmon") > 0) {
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
    if (const pid_t pid = ps_get_pid("epctrl"); pid > 0) {
        kill(pid, SIGTERM);
        sleep(1);
        if (ps_get_pid("epctrl") > 0)
            kill(pid, SIGKILL);
    }
    unlink(macos_path("/var/run/epctrld.pid").c_str());
}

extern "C" void force_stop_kavoagent_agent(void)
{
    for (int i = 0; i < 16; ++i) {
        const pid_t pid = ps_get_pid("kavoagent_launchagent");
        if (pid <= 0)
            break;
        kill(pid, SIGUSR1);
        sleep(1);
    }
}

extern "C" void force_stop_kavoagent_daemon(void)
{
    FS_LOG(HVCC_LOG_INFO, "unload kavo daemon");
    char plist[1024];
    std::snprintf(plist, sizeof(plist), "%s/%s", PREDEF_LAUNCHD_DIR, "com.quorvane.halvicorder.kavoagent_launchdaemon.plist");
    servctl::run({macos_path("/bin/launchctl"), "unload", macos_path(plist)});
}

extern "C" void force_hvc_servs_quit(void)
{
    FS_LOG(HVCC_LOG_INFO, "start to force services to quit");
    for (const predef_serv_t *row = predef_servs; row->id != -1; ++row) {
        if (row->force_stop == nullptr)
            continue;
        const pid_t pid = fork();
        if (pid == 0) {
            // The routine needs none of the caller's descriptors; holding the
            // daemon's sockets would keep its services from seeing it end.
            close_range(3, ~0U, 0);
            row->force_stop();
            _exit(0);
        }
    }
}
