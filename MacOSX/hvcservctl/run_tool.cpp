// Run-tool requests: privileged work the daemon does for the suite's
// services. Programs are started with argument vectors, never through a
// shell, so names and paths from a request stay plain arguments.
#include "hvcservctl/servctl_daemon.h"

#include "common/db/alertdb.h"
#include "common/dbuf/psutils.h"
#include "common/hvc_shm.h"
#include "common/log.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/antivirus/av_kext.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/config_import.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "platform/fs/macos_root.h"

// The web filter and firewall databases may be built after this file.
#include "common/serv_api/appfirwall/fwdb.h"
#include "common/serv_api/webfilter/wfdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>
#include <string>

namespace {

struct msg_release {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using msg_ptr = std::unique_ptr<gmsg_t, msg_release>;

std::string folder(const char *macos_folder)
{
    return macos_path(macos_folder);
}

// A file name taken from a request names an entry of one folder: no
// separators and no way up, so the daemon touches nothing outside it.
bool plain_name(const char *name)
{
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

void set_import_result(int code)
{
    if (hvc_shm_t *shm = hvcc_get_shm(); shm != nullptr)
        shm->config_import_result = code;
}

void *do_xmlconf_import_thread(void *arg)
{
    msg_ptr args(static_cast<gmsg_t *>(arg));
    const char *password = args ? gmsg_get_str(args.get(), "Password") : nullptr;
    const char *file = args ? gmsg_get_str(args.get(), "Filename") : nullptr;
    SLOG(HVCC_LOG_DEBUG, "import file %s", file != nullptr ? file : "(null)");
    set_import_result(0);
    if (file != nullptr) {
        char result[XMLCONF_RESULT_SIZE] = {};
        const int code = xmlconf_import(file, nullptr, password, result, XMLCONF_MODE_MERGE, 0);
        SLOG(HVCC_LOG_DEBUG, "result of importing configuration file: %d - %s", code, result);
        set_import_result(code);
    }
    return nullptr;
}

void *do_xmlconf_fix_noncompl_thread(void *)
{
    set_import_result(0);
    char result[XMLCONF_RESULT_SIZE] = {};
    const std::string file = folder(HVC_CONF_FOLDER "/compliance.conf");
    const int code = xmlconf_import(file.c_str(), nullptr, nullptr, result, XMLCONF_MODE_MERGE, 0);
    SLOG(HVCC_LOG_DEBUG, "result of importing compliance configuration file: %d - %s", code, result);
    set_import_result(code);
    return nullptr;
}

// The thread takes no signals: SIGCHLD must reach the main thread, whose
// waits for the programs it runs hold it back, and never a thread whose
// handler would reap those programs before they are waited for.
bool start_detached(void *(*body)(void *), void *arg)
{
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool ok = pthread_create(&thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return ok;
}

// Removes the files of a folder whose names begin with prefix ("" = all),
// as "rm -f folder/prefix*" would: hidden names are not matched and
// folders stay.
void remove_entries(const std::string &dir, const char *prefix)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    const size_t plen = std::strlen(prefix);
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (std::strncmp(e->d_name, prefix, plen) == 0)
            unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

void check_av_quarantined_file(gserv_t *server)
{
    long long retention = 8640000;
    if (avconfig_t *conf = avconfig_create(); conf != nullptr) {
        avconfig_load_from_file(conf, avconfig_get_default_conf_file_name());
        // A cullage of 0 days or less sets no retention time: every
        // quarantined file is kept rather than all of them removed.
        retention = conf->QuarantineCullage > 0 ? static_cast<long long>(conf->QuarantineCullage) * 86400 : -1;
        avconfig_destroy(conf);
    }
    SLOG(HVCC_LOG_DEBUG, "Start check quarantined file:");
    const std::string dir = folder(HVC_QUARANTINE_FOLDER);
    const time_t now = time(nullptr);
    if (DIR *d = retention >= 0 ? opendir(dir.c_str()) : nullptr; d != nullptr) {
        while (const dirent *e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            if (stat(path.c_str(), &st) == 0 && now - st.st_mtime > retention) {
                SLOG(HVCC_LOG_DEBUG, "Remove quarantined file %s", e->d_name);
                unlink(path.c_str());
            }
        }
        closedir(d);
    }
    if (gmsg_t *culled = gmsg_create(SCTL_CTL_SERVMSG, SCTL_MSG_QUARANTINE_CULLED); culled != nullptr) {
        for (int i = 0; i < parray_count(hvcservs); ++i) {
            auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
            if (serv->id == SERV_ID_MAIN_GUI)
                gserv_send_msg(server, serv->notify_sess, culled);
        }
        gmsg_release(culled);
    }
}

// A forked child keeps only the sessions it answers on: the listening
// socket and every other peer's session are closed at once, so the child
// neither holds a peer's connection open nor can write to it.
void keep_only_sessions(gserv_t *server, const std::vector<gserv_sess_t *> &keep)
{
    if (server->fd >= 0)
        close(server->fd);
    for (int i = 0; i < gserv_session_count(server); ++i) {
        gserv_sess_t *s = gserv_session_at(server, i);
        if (s->fd >= 0 && std::find(keep.begin(), keep.end(), s) == keep.end()) {
            close(s->fd);
            s->fd = -1;
        }
    }
}

// The folder a file is restored into, opened without following any link:
// only a folder of the asking user (root's request: any folder).
int open_restore_folder(const std::string &folder, uint32_t peer)
{
    if (folder.empty() || folder[0] != '/')
        return -1;
    const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return -1;
    const size_t start = folder.find_first_not_of('/');
    const int dir = start == std::string::npos ? dup(top)
                                               : servctl_open_beneath(top, folder.c_str() + start,
                                                                      O_PATH | O_DIRECTORY, 0);
    close(top);
    struct stat st {};
    if (dir < 0 || fstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (peer != 0 && st.st_uid != peer)) {
        if (dir >= 0)
            close(dir);
        return -1;
    }
    return dir;
}

// The folder a quarantined file came from, as its header says.
std::string former_folder(const std::string &qfile)
{
    quart_hdr_t hdr{};
    char path[1024] = {};
    char desc[128] = {};
    if (quart_get_hdr(qfile.c_str(), &hdr, path, sizeof(path), desc, sizeof(desc)) != 0)
        return "";
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return "";
    return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// Tool 11 in a forked child: restores one quarantined file and answers.
void restore_quarantined(gserv_t *server, gserv_sess_t *sess, const gmsg_t *args)
{
    const char *name = gmsg_get_str(args, "FileName");
    const char *dest = gmsg_get_str(args, "DestDir");
    const uint32_t peer = servctl_peer_uid(server, sess);
    const pid_t pid = fork();
    if (pid < 0) {
        send_ret_to_client(server, sess, 0);
        return;
    }
    if (pid > 0)
        return;
    keep_only_sessions(server, {sess});
    int rc = -1;
    if (plain_name(name)) {
        const int bypass = av_bypass_scan();
        const std::string qfile = folder(HVC_QUARANTINE_FOLDER) + "/" + name;
        const std::string target = dest != nullptr ? std::string(dest) : former_folder(qfile);
        if (const int dir = open_restore_folder(target, peer); dir >= 0) {
            quart_restore_at(qfile.c_str(), dir);
            close(dir);
        } else if (!target.empty()) {
            SLOG(HVCC_LOG_WARN, "restore of %s into %s refused to uid %u", name, target.c_str(), peer);
        }
        struct stat st {};
        rc = stat(qfile.c_str(), &st) == 0 ? -1 : 0;
        if (bypass >= 0)
            close(bypass);
    }
    send_ret_to_client(server, sess, rc);
    _exit(0);
}

void reinstall_from_backup()
{
    char cwd[PATH_MAX];
    const bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    const std::string daemons = macos_path("/Library/LaunchDaemons/");
    const std::string bin = folder(HVC_BIN_FOLDER);
    const std::string backup = folder(HVC_DATA_FOLDER "/BackupInstaller");
    const std::string launchctl = macos_path("/bin/launchctl");
    if (chdir(daemons.c_str()) != 0)
        SLOG(HVCC_LOG_ERROR, "cannot enter %s", daemons.c_str());
    servctl::run({"/bin/cp", backup + "/av/fmon", bin});
    servctl::run({"/bin/cp", backup + "/av/scanunit", bin});
    servctl::run({"/bin/cp", backup + "/av/com.quorvane.halvicorder.fmon.plist", daemons});
    servctl::run({"/bin/cp", backup + "/webfilter/srvkagent", bin});
    servctl::run({"/bin/cp", backup + "/webfilter/com.quorvane.halvicorder.wf.plist", daemons});
    for (const auto &[plist, label] : {std::pair<const char *, const char *>{"com.quorvane.halvicorder.fmon.plist",
                                                                             "com.quorvane.fmon"},
                                       {"com.quorvane.halvicorder.wf.plist", "com.quorvane.hvcwf"}}) {
        const std::string path = daemons + plist;
        if (chown(path.c_str(), 0, 0) != 0)
            SLOG(HVCC_LOG_WARN, "chown root:wheel %s: %s", plist, std::strerror(errno));
        servctl::run({launchctl, "unload", path});
        servctl::run({launchctl, "load", path});
        servctl::run({launchctl, "start", label});
    }
    unlink(folder(HVC_CONF_FOLDER "/custom.plist").c_str());
    unlink(folder(HVC_DATA_FOLDER "/hvcdata.plist").c_str());
    unlink(folder(HVC_DATA_FOLDER "/schtasks.plist").c_str());
    if (have_cwd && chdir(cwd) != 0)
        SLOG(HVCC_LOG_ERROR, "cannot go back to %s", cwd);
}

void run_av_scan(const gmsg_t *args)
{
    const std::string fmon = folder(HVC_BIN_FOLDER) + "/fmon";
    const std::string data = folder(HVC_DATA_FOLDER) + "/";
    const std::string unit = folder(HVC_BIN_FOLDER);
    const int type = args != nullptr ? gmsg_get_int(args, "ScanType") : -1;
    const char *dir = args != nullptr ? gmsg_get_str(args, "ScanDir") : nullptr;
    std::vector<std::string> argv;
    if (type == 1)
        argv = {fmon, "-q", "-o", data, "-s", data, "--unit", unit};
    else
        argv = {fmon, "-d", type == 2 && dir != nullptr ? dir : "/", "-o", data, "-s", data, "--unit", unit};
    std::string line;
    for (const auto &a : argv)
        line += (line.empty() ? "" : " ") + a;
    SLOG(HVCC_LOG_DEBUG, "run av scan: %s", line.c_str());
    servctl::spawn(argv, true);
}

// Tool 18. The store refuses to save over a file it could not read whole,
// so a damaged file stays as it is and the refusal is the answer.
int reset_firewall_switches()
{
    fwconf_t *conf = fwconf_create();
    if (conf == nullptr)
        return -1;
    const std::string path = fwconf_get_default_conf_file_name();
    const int loaded = fwconf_load_from_file(conf, path.c_str());
    conf->fw_enabled = 1;
    conf->fw_ips_enabled = 0;
    const int rc = fwconf_save_to_file(conf, path.c_str());
    if (rc != 0)
        SLOG(HVCC_LOG_ERROR, "firewall settings %s not changed (load %d, save %d)", path.c_str(), loaded, rc);
    fwconf_destroy(conf);
    return rc;
}

int db_tool(int (*open)(), int (*action)(), int (*close)())
{
    const int rc = open();
    if (rc != 0)
        return rc;
    const int result = action();
    close();
    return result;
}

int alert_tool(int tool, const gmsg_t *args)
{
    if (hvcalertdb_open() != 0)
        return -1;
    int rc = 0;
    if (tool == 6) {
        rc = hvcalertdb_read_alerts();
    } else if (tool == 14) {
        rc = hvcalertdb_read_av_alerts();
    } else {
        const int rowid = args != nullptr ? gmsg_get_int(args, "AlertRowID") : -1;
        const char *source = args != nullptr ? gmsg_get_str(args, "AlertSource") : nullptr;
        const bool rowid_given = args != nullptr && gmsg_get_str(args, "AlertRowID") != nullptr;
        if (rowid >= 1) {
            SLOG(HVCC_LOG_DEBUG, "delete the alert with rowid %d", rowid);
            rc = hvcalertdb_delete_alert_with_rowid(static_cast<unsigned>(rowid));
        } else if (source != nullptr && source[0] != '\0') {
            SLOG(HVCC_LOG_DEBUG, "delete alerts with source %s", source);
            rc = hvcalertdb_delete_alert_with_source(source);
        } else if (rowid_given || source != nullptr) {
            // A request that names what to mark but names nothing usable
            // must not fall through to deleting every alert.
            SLOG(HVCC_LOG_ERROR, "delete alerts: row id %d or source \"%s\" names no alert, nothing deleted", rowid,
                 source != nullptr ? source : "");
            rc = SCTL_RET_BAD_ARG;
        } else {
            SLOG(HVCC_LOG_DEBUG, "delete all alerts");
            rc = hvcalertdb_delete_alerts();
        }
    }
    hvcalertdb_force_close();
    return rc;
}

} // namespace

extern "C" void handle_run_tool_message(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    const int tool = gmsg_get_int(msg, SCTL_KEY_SERVID);
    msg_ptr args(gmsg_get_msg(msg, SCTL_KEY_SERVMSG));
    SLOG(HVCC_LOG_DEBUG, "run tool with id %d", tool);
    const std::string bin = folder(HVC_BIN_FOLDER);
    int rc = 0;
    switch (tool) {
    case 1: {
        const int type = args ? gmsg_get_int(args.get(), "ScanType") : 0;
        const std::vector<std::string> argv{bin + "/vulscan", std::to_string(type)};
        SLOG(HVCC_LOG_DEBUG, "run tool with commnd %s %s", argv[0].c_str(), argv[1].c_str());
        servctl::spawn(argv);
        break;
    }
    case 2: {
        gmsg_t *owned = args.release();
        if (!start_detached(do_xmlconf_import_thread, owned))
            gmsg_release(owned);
        break;
    }
    case 3: rc = db_tool(wfdb_open, wfdb_delete_block_sites, wfdb_close); break;
    case 4: rc = db_tool(fwdb_open, fwdb_delete_block_sites, fwdb_close); break;
    case 5: {
        const char *language = args ? gmsg_get_str(args.get(), "Language") : nullptr;
        if (language != nullptr)
            servctl::spawn({bin + "/hvcupdate", "-l", language});
        else
            servctl::spawn({bin + "/hvcupdate"});
        break;
    }
    case 6:
    case 7:
    case 14: rc = alert_tool(tool, args.get()); break;
    case 8:
        SLOG(HVCC_LOG_INFO, "clear all Halvicorder logs");
        remove_entries(folder(HVC_LOGS_FOLDER), "");
        break;
    case 9: run_av_scan(args.get()); break;
    case 10: {
        const char *name = args ? gmsg_get_str(args.get(), "FileName") : nullptr;
        if (plain_name(name))
            unlink((folder(HVC_QUARANTINE_FOLDER) + "/" + name).c_str());
        break;
    }
    case 11:
        restore_quarantined(server, sess, args.get());
        return; // the child answers
    case 12:
        // A StopLog that is given and not 0.
        if (args && gmsg_get_str(args.get(), "StopLog") != nullptr && gmsg_get_int(args.get(), "StopLog") != 0) {
            ps_safe_kill("hvclogupload");
            unlink(folder(HVC_CONF_FOLDER "/compliance.conf").c_str());
            remove_entries(folder(HVC_DATA_FOLDER), "avatar_");
            servctl::spawn({bin + "/hvclogupload"});
            unlink(folder(HVC_DATA_FOLDER "/registered_vulscan_done").c_str());
        } else {
            servctl::spawn({bin + "/hvclogupload"});
        }
        break;
    case 13: rc = db_tool(wfdb_open, wfdb_delete_threat_sites, wfdb_close); break;
    case 15:
        if (fork() == 0) {
            std::vector<gserv_sess_t *> guis;
            for (int i = 0; i < parray_count(hvcservs); ++i) {
                auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
                if (serv->id == SERV_ID_MAIN_GUI)
                    guis.push_back(serv->notify_sess);
            }
            keep_only_sessions(server, guis);
            check_av_quarantined_file(server);
            _exit(0);
        }
        break;
    case 16: reinstall_from_backup(); break;
    case 17: {
        const char *file = args ? gmsg_get_str(args.get(), "LogFile") : nullptr;
        if (file != nullptr && file[0] != '\0') {
            const char *slash = std::strrchr(file, '/');
            const std::string base = slash != nullptr ? slash + 1 : file;
            const std::string src = file[0] == '/' ? macos_path(file) : std::string(file);
            const std::string dst = folder(HVC_LOGS_FOLDER) + "/avlog_" + base;
            SLOG(HVCC_LOG_INFO, "finish scan: mv \"%s\" \"%s\"", src.c_str(), dst.c_str());
            // The daemon moves as root for any client of its socket: only a
            // plain file of the asking user (or any, for root) is moved.
            struct stat st {};
            const uint32_t peer = servctl_peer_uid(server, sess);
            if (base.empty() || lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                (peer != 0 && st.st_uid != peer))
                SLOG(HVCC_LOG_ERROR, "finish scan: %s is not a scan log of user %u, not moved", src.c_str(),
                     peer);
            else
                servctl::run({"/bin/mv", src, dst});
        }
        break;
    }
    case 18: rc = reset_firewall_switches(); break;
    case 19: start_detached(do_xmlconf_fix_noncompl_thread, nullptr); break;
    default: SLOG(HVCC_LOG_ERROR, "unknow tool id %d", tool); break;
    }
    send_ret_to_client(server, sess, rc);
}
