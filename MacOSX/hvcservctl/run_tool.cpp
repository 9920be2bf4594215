// Run-tool requests: privileged work the daemon does for the suite's
// services. Programs are started with argument vectors, never through a
// shell, so names and paths from a request stay plain arguments.
#include "hvcservctl/servctl_daemon.h"

#include "common/db/alertdb.h"
#include "common/dbuf/psutils.h"
#include "common/hvc_shm.h"
#include "common/log.h"
#include "common/owned_child.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/antivirus/av_kext.h"
#include "common/serv_api/antivirus/quarantine.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/config_import.h"
#include "platform/fs/root_path.h"
#include "common/serv_api/serv_ctl/predefine_services.h"
#include "common/serv_api/serv_ctl/servctl_exec.h"
#include "platform/fs/macos_root.h"

#include "io.h"
#include "unique_fd.h"

// The web filter and firewall databases may be built after this file.
#include "common/serv_api/appfirwall/fwdb.h"
#include "common/serv_api/webfilter/wfdb.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// One import at a time: a request while one runs starts nothing. The flag
// and an import's result change together, so a caller that has seen the
// result may start the next import at once, and the next import's 0 is
// never overwritten by the last one's result.
std::mutex import_lock;
bool importing = false;

bool begin_import()
{
    const std::lock_guard<std::mutex> hold(import_lock);
    if (importing)
        return false;
    importing = true;
    return true;
}

// The import ends with that result, or (null) without one.
void end_import(const int *code)
{
    const std::lock_guard<std::mutex> hold(import_lock);
    importing = false;
    if (code != nullptr)
        set_import_result(*code);
}

constexpr off_t import_max_size = 4 << 20;
constexpr const char *import_missing = "Error opening configuration file, file may not exist.";

// What an import thread is handed: the file the daemon opened and checked
// for the asking user (none when no name was given, or when it was refused),
// and the request's password.
struct import_job {
    std::string name;
    hvc::unique_fd file;
    bool refused = false;
    std::string password;
    bool has_password = false;
};

// The configuration tool reads a private copy (root's, 0600, in the data
// folder), never the user's name: what it reads is what the daemon checked.
std::string private_copy(int from)
{
    std::string name = folder(HVC_DATA_FOLDER) + "/.import-XXXXXX";
    hvc::unique_fd to(mkostemp(name.data(), O_CLOEXEC));
    if (!to)
        return "";
    char buf[65536];
    off_t total = 0;
    for (;;) {
        const ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return name;
        total += n;
        if (n < 0 || total > import_max_size || writen(to.get(), buf, static_cast<size_t>(n)) != 0)
            break;
    }
    unlink(name.c_str());
    return "";
}

// The file of an import request, opened by walking its path from "/" and
// taken only when it is a regular file of the asking user or of root.
std::unique_ptr<import_job> prepare_import(const gmsg_t *args, uint32_t peer)
{
    auto job = std::make_unique<import_job>();
    const char *password = args != nullptr ? gmsg_get_str(args, "Password") : nullptr;
    const char *file = args != nullptr ? gmsg_get_str(args, "Filename") : nullptr;
    if (password != nullptr) {
        job->password = password;
        job->has_password = true;
    }
    if (file == nullptr)
        return job;
    job->name = file;
    hvc::unique_fd fd(hvc_walk_open(file, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        job->refused = true;
    } else if (!S_ISREG(st.st_mode) || (st.st_uid != peer && st.st_uid != 0) || st.st_size > import_max_size) {
        PLOG(peer, HVCC_LOG_WARN, "import of %s refused: not a regular file of uid %u or root", file,
             static_cast<unsigned>(peer));
        job->refused = true;
    } else {
        job->file = std::move(fd);
    }
    return job;
}

void finish_import(const char *what, int code, const char *result)
{
    SLOG(HVCC_LOG_DEBUG, "result of importing %s: %d - %s", what, code, result);
    end_import(&code);
}

void *do_xmlconf_import_thread(void *arg)
{
    std::unique_ptr<import_job> job(static_cast<import_job *>(arg));
    SLOG(HVCC_LOG_DEBUG, "import file %s", job->name.empty() ? "(null)" : job->name.c_str());
    if (job->name.empty()) {
        const int none = 0;
        end_import(&none);
        return nullptr;
    }
    set_import_result(0);
    const std::string copy = job->file ? private_copy(job->file.get()) : "";
    job->file.reset();
    if (copy.empty()) {
        finish_import("configuration file", -1, import_missing);
        return nullptr;
    }
    char result[XMLCONF_RESULT_SIZE] = {};
    const int code = xmlconf_import(copy.c_str(), nullptr, job->has_password ? job->password.c_str() : nullptr, result,
                                    XMLCONF_MODE_MERGE, 0);
    unlink(copy.c_str());
    finish_import("configuration file", code, result);
    return nullptr;
}

void *do_xmlconf_fix_noncompl_thread(void *)
{
    set_import_result(0);
    char result[XMLCONF_RESULT_SIZE] = {};
    const std::string file = folder(HVC_CONF_FOLDER "/compliance.conf");
    const int code = xmlconf_import(file.c_str(), nullptr, nullptr, result, XMLCONF_MODE_MERGE, 0);
    finish_import("compliance configuration file", code, result);
    return nullptr;
}

// The thread takes no signals: they are the main thread's (its poll loop
// ends on SIGTERM).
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

// Tool 15's child: removes the quarantined files past the retention time.
// It tells nobody; the daemon tells every main window when it has ended.
void check_av_quarantined_file()
{
    long long retention = 8640000;
    if (avconfig_t *conf = avconfig_create(); conf != nullptr) {
        avconfig_load_from_file(conf, avconfig_get_default_conf_file_name());
        // A cullage of 0 days or less sets no retention time: every
        // quarantined file is kept rather than all of them removed.
        retention = conf->QuarantineCullage > 0 ? static_cast<long long>(conf->QuarantineCullage) * 86400 : -1;
        avconfig_destroy(conf);
    }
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
}

// Sent by the daemon, behind whatever each window's stream already holds.
void tell_main_windows_culled(gserv_t *server)
{
    msg_ptr culled(gmsg_create(SCTL_CTL_SERVMSG, SCTL_MSG_QUARANTINE_CULLED));
    if (!culled)
        return;
    for (int i = 0; i < parray_count(hvcservs); ++i) {
        auto *serv = static_cast<hvcserv_t *>(parray_at(hvcservs, i));
        if (serv->id == SERV_ID_MAIN_GUI)
            gserv_send_msg(server, serv->notify_sess, culled.get());
    }
}

// The folder a file is restored into, walked from "/" without following a
// user's link: for an ordinary user only a folder of their own.
int open_restore_folder(const std::string &folder, uint32_t peer, bool privileged)
{
    if (folder.empty() || folder[0] != '/')
        return -1;
    hvc::unique_fd dir(hvc_walk_open(folder.c_str(), O_PATH | O_DIRECTORY, 0));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || (!privileged && st.st_uid != peer))
        return -1;
    return dir.release();
}

// The folder of a quarantined file's former path.
std::string former_folder(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    if (slash == nullptr)
        return "";
    return slash == path ? "/" : std::string(path, static_cast<size_t>(slash - path));
}

// What the jobs of tools 11 and 15 are called: one of each runs per user
// at a time.
constexpr const char *kRestoreJob = "restore from quarantine";
constexpr const char *kCullJob = "quarantine check";

// Tool 15's runs of one ordinary user are this far apart at least, each
// reaching every user's main window once.
constexpr int kCullSpacingSeconds = 5;

std::map<uint32_t, std::chrono::steady_clock::time_point> &last_cull()
{
    static std::map<uint32_t, std::chrono::steady_clock::time_point> last;
    return last;
}

bool cull_allowed(uint32_t peer)
{
    const auto at = last_cull().find(peer);
    return peer == 0 || at == last_cull().end() ||
           std::chrono::steady_clock::now() - at->second >= std::chrono::seconds(kCullSpacingSeconds);
}

void cull_started(uint32_t peer)
{
    if (peer != 0)
        last_cull()[peer] = std::chrono::steady_clock::now();
}

// Tool 11: one quarantined file restored by a child of the daemon, which is
// answered when the child ends. An ordinary user gets back only a file that
// was theirs when it was quarantined, and only into a folder of their own;
// what that user may not read is not told by the answer: -1 whether refused
// or missing.
void restore_quarantined(gserv_t *server, gserv_sess_t *sess, const gmsg_t *args, bool privileged)
{
    const char *name = args != nullptr ? gmsg_get_str(args, "FileName") : nullptr;
    const char *dest = args != nullptr ? gmsg_get_str(args, "DestDir") : nullptr;
    const uint32_t peer = servctl_peer_uid(server, sess);
    // Checked here, where the lines are the daemon's; the child only copies.
    hvc::unique_fd dir;
    std::string qfile;
    bool refused = !plain_name(name);
    if (!refused) {
        qfile = folder(HVC_QUARANTINE_FOLDER) + "/" + name;
        quart_hdr_t hdr{};
        char former[1024] = {};
        char desc[128] = {};
        const int read = quart_get_hdr(qfile.c_str(), &hdr, former, sizeof(former), desc, sizeof(desc));
        const std::string target = dest != nullptr ? std::string(dest) : former_folder(former);
        if (!privileged && (read != 0 || hdr.uid != peer)) {
            PLOG(peer, HVCC_LOG_WARN, "restore of %s refused to uid %u: not a file of that user", name, peer);
            refused = true;
        } else if (dir.reset(open_restore_folder(target, peer, privileged)); !dir && !target.empty()) {
            PLOG(peer, HVCC_LOG_WARN, "restore of %s into %s refused to uid %u", name, target.c_str(), peer);
        }
    }
    if (refused && !privileged) {
        send_ret_to_client(server, sess, -1);
        return;
    }
    if (servctl_jobs_running(peer, kRestoreJob) > 0) {
        PLOG(peer, HVCC_LOG_INFO, "a restore of uid %u still runs, not started again", peer);
        send_ret_to_client(server, sess, -1);
        return;
    }
    servctl_start_job(server, sess, peer, kRestoreJob, SCTL_RESTORE_SECONDS, [&] {
        if (refused)
            return -1;
        const int bypass = av_bypass_scan();
        if (dir)
            quart_restore_at(qfile.c_str(), dir.get());
        struct stat st {};
        int rc = stat(qfile.c_str(), &st) == 0 ? -1 : 0;
        // Nothing restored for an ordinary user answers as a refusal does.
        if (!privileged && !dir)
            rc = -1;
        if (bypass >= 0)
            close(bypass);
        return rc;
    });
}

void reinstall_from_backup(uint32_t peer)
{
    char cwd[PATH_MAX];
    const bool have_cwd = getcwd(cwd, sizeof(cwd)) != nullptr;
    const std::string daemons = macos_path("/Library/LaunchDaemons/");
    const std::string bin = folder(HVC_BIN_FOLDER);
    const std::string backup = folder(HVC_DATA_FOLDER "/BackupInstaller");
    const std::string launchctl = macos_path("/bin/launchctl");
    if (chdir(daemons.c_str()) != 0)
        PLOG(peer, HVCC_LOG_ERROR, "cannot enter %s", daemons.c_str());
    servctl_job_run({"/bin/cp", backup + "/av/fmon", bin});
    servctl_job_run({"/bin/cp", backup + "/av/scanunit", bin});
    servctl_job_run({"/bin/cp", backup + "/av/com.quorvane.halvicorder.fmon.plist", daemons});
    servctl_job_run({"/bin/cp", backup + "/webfilter/srvkagent", bin});
    servctl_job_run({"/bin/cp", backup + "/webfilter/com.quorvane.halvicorder.wf.plist", daemons});
    for (const auto &[plist, label] : {std::pair<const char *, const char *>{"com.quorvane.halvicorder.fmon.plist",
                                                                             "com.quorvane.fmon"},
                                       {"com.quorvane.halvicorder.wf.plist", "com.quorvane.hvcwf"}}) {
        const std::string path = daemons + plist;
        if (chown(path.c_str(), 0, 0) != 0)
            PLOG(peer, HVCC_LOG_WARN, "chown root:wheel %s: %s", plist, std::strerror(errno));
        servctl_job_run({launchctl, "unload", path});
        servctl_job_run({launchctl, "load", path});
        servctl_job_run({launchctl, "start", label});
    }
    unlink(folder(HVC_CONF_FOLDER "/custom.plist").c_str());
    unlink(folder(HVC_DATA_FOLDER "/hvcdata.plist").c_str());
    unlink(folder(HVC_DATA_FOLDER "/schtasks.plist").c_str());
    if (have_cwd && chdir(cwd) != 0)
        PLOG(peer, HVCC_LOG_ERROR, "cannot go back to %s", cwd);
}

// The suite's programs that tools start in the background, one instance of
// each at a time: a request while the last one still runs starts nothing.
std::map<std::string, hvc::unique_fd> &background()
{
    static std::map<std::string, hvc::unique_fd> running;
    return running;
}

void start_once(const std::vector<std::string> &argv, uint32_t peer, bool quiet = false)
{
    const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
    hvc::unique_fd &last = background()[name];
    if (servctl::still_runs(last)) {
        PLOG(peer, HVCC_LOG_INFO, "%s still runs, not started again", name.c_str());
        return;
    }
    last = servctl::start(argv, quiet);
    if (!last)
        PLOG(peer, HVCC_LOG_ERROR, "cannot start %s", argv[0].c_str());
}

// An ordinary user's scan folder: walked from "/" without a user's link,
// and a folder of that user.
void run_av_scan(const gmsg_t *args, uint32_t peer)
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
    PLOG(peer, HVCC_LOG_DEBUG, "run av scan: %s", line.c_str());
    start_once(argv, peer, true);
}

// Tool 17: a finished scan log in the data folder moves into Logs. The file
// is opened from the data folder's descriptor (no link, a regular file with
// one name) and moved between the two checked folders; never looked up by
// name again outside them.
int finish_scan_log(const char *file, uint32_t peer)
{
    const std::string data = folder(HVC_DATA_FOLDER);
    std::string name = file;
    for (const std::string &prefix : {std::string(HVC_DATA_FOLDER) + "/", data + "/"}) {
        if (name.compare(0, prefix.size(), prefix) == 0) {
            name.erase(0, prefix.size());
            break;
        }
    }
    if (!plain_name(name.c_str()) || name.size() > NAME_MAX - 6) {
        PLOG(peer, HVCC_LOG_ERROR, "finish scan: %s is not a file of the data folder, not moved", file);
        return SCTL_RET_BAD_ARG;
    }
    const hvc::unique_fd from(hvc_walk_open(data.c_str(), O_PATH | O_DIRECTORY, 0));
    const hvc::unique_fd to(hvc_walk_open(folder(HVC_LOGS_FOLDER).c_str(), O_PATH | O_DIRECTORY, 0));
    struct stat dst {}, lst {}, st {};
    const hvc::unique_fd log(from ? openat(from.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
    // Both folders only root can change, so the names checked here stay
    // the files checked until the move.
    if (!from || !to || fstat(from.get(), &dst) != 0 || fstat(to.get(), &lst) != 0 || dst.st_uid != 0 ||
        lst.st_uid != 0 || (dst.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (lst.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        !log || fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        PLOG(peer, HVCC_LOG_ERROR, "finish scan: %s is not a scan log in the data folder, not moved", file);
        return SCTL_RET_BAD_ARG;
    }
    const std::string target = "avlog_" + name;
    PLOG(peer, HVCC_LOG_INFO, "finish scan: mv \"%s/%s\" \"%s/%s\"", data.c_str(), name.c_str(),
         folder(HVC_LOGS_FOLDER).c_str(), target.c_str());
    if (renameat(from.get(), name.c_str(), to.get(), target.c_str()) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    // Another file system: a copy made new in Logs, then the name in data.
    const hvc::unique_fd out(openat(to.get(), target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!out)
        return -1;
    char buf[65536];
    for (ssize_t n; (n = read(log.get(), buf, sizeof(buf))) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || writen(out.get(), buf, static_cast<size_t>(n)) != 0) {
            unlinkat(to.get(), target.c_str(), 0);
            return -1;
        }
    }
    return unlinkat(from.get(), name.c_str(), 0) == 0 ? 0 : -1;
}

// Tool 18. The store refuses to save over a file it could not read whole,
// so a damaged file stays as it is and the refusal is the answer.
int reset_firewall_switches(uint32_t peer)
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
        PLOG(peer, HVCC_LOG_ERROR, "firewall settings %s not changed (load %d, save %d)", path.c_str(), loaded, rc);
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

int alert_tool(int tool, const gmsg_t *args, uint32_t peer)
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
            PLOG(peer, HVCC_LOG_DEBUG, "delete the alert with rowid %d", rowid);
            rc = hvcalertdb_delete_alert_with_rowid(static_cast<unsigned>(rowid));
        } else if (source != nullptr && source[0] != '\0') {
            PLOG(peer, HVCC_LOG_DEBUG, "delete alerts with source %s", source);
            rc = hvcalertdb_delete_alert_with_source(source);
        } else if (rowid_given || source != nullptr) {
            // A request that names what to mark but names nothing usable
            // must not fall through to deleting every alert.
            PLOG(peer, HVCC_LOG_ERROR, "delete alerts: row id %d or source \"%s\" names no alert, nothing deleted", rowid,
                 source != nullptr ? source : "");
            rc = SCTL_RET_BAD_ARG;
        } else {
            PLOG(peer, HVCC_LOG_DEBUG, "delete all alerts");
            rc = hvcalertdb_delete_alerts();
        }
    }
    hvcalertdb_force_close();
    return rc;
}

} // namespace

namespace {

// The updater's languages.
bool known_language(const char *language)
{
    static const char *const known[] = {"en", "de", "es", "fr", "it", "ja", "ko", "pt", "zh_CN", "zh_TW"};
    for (const char *k : known) {
        if (std::strcmp(language, k) == 0)
            return true;
    }
    return false;
}

// What an ordinary user may have a tool do without an administrator: only
// what acts on their own things. Tool 11's own checks (whose file, whose
// folder) run where it restores. A folder scan is not among them: the
// scanner runs as root and takes the folder by name, so whatever the folder
// was when checked, a link put in its place sends root's scanner anywhere.
bool tool_open_to_users(int tool, const gmsg_t *args, uint32_t)
{
    switch (tool) {
    case 1:
    case 11:
    case 15: return true;
    case 5: return args == nullptr || gmsg_get_str(args, "Language") == nullptr;
    case 9: {
        const int type = args != nullptr ? gmsg_get_int(args, "ScanType") : -1;
        return type == 1;
    }
    default: return false;
    }
}

} // namespace

extern "C" void handle_run_tool_message(gserv_t *server, gserv_sess_t *sess, gmsg_t *msg)
{
    const int tool = gmsg_get_int(msg, SCTL_KEY_SERVID);
    msg_ptr args(gmsg_get_msg(msg, SCTL_KEY_SERVMSG));
    const uint32_t peer = servctl_peer_uid(server, sess);
    const auto *d = static_cast<const servctl_sess_data_t *>(gserv_get_session_data(server, sess));
    const bool privileged = d != nullptr && d->privileged != 0;
    PLOG(peer, HVCC_LOG_DEBUG, "run tool with id %d", tool);
    if (!privileged && !tool_open_to_users(tool, args.get(), peer)) {
        servctl_refuse(server, sess, msg, "run tool");
        return;
    }
    const std::string bin = folder(HVC_BIN_FOLDER);
    int rc = 0;
    switch (tool) {
    case 1: {
        const int type = args ? gmsg_get_int(args.get(), "ScanType") : 0;
        const std::vector<std::string> argv{bin + "/vulscan", std::to_string(type)};
        PLOG(peer, HVCC_LOG_DEBUG, "run tool with commnd %s %s", argv[0].c_str(), argv[1].c_str());
        start_once(argv, peer);
        break;
    }
    case 2:
    case 19: {
        if (!begin_import()) {
            PLOG(peer, HVCC_LOG_INFO, "an import runs already, nothing started");
            break;
        }
        bool started = false;
        if (tool == 2) {
            std::unique_ptr<import_job> job = prepare_import(args.get(), peer);
            started = start_detached(do_xmlconf_import_thread, job.get());
            if (started)
                job.release();
        } else {
            started = start_detached(do_xmlconf_fix_noncompl_thread, nullptr);
        }
        if (!started)
            end_import(nullptr);
        break;
    }
    // The databases' work is done off the loop and answered when done.
    case 3:
        servctl_db_work(server, sess, peer, "web filter sites deletion",
                        [] { return db_tool(wfdb_open, wfdb_delete_block_sites, wfdb_close); });
        return;
    case 4:
        servctl_db_work(server, sess, peer, "firewall sites deletion",
                        [] { return db_tool(fwdb_open, fwdb_delete_block_sites, fwdb_close); });
        return;
    case 5: {
        const char *language = args ? gmsg_get_str(args.get(), "Language") : nullptr;
        if (language != nullptr && !known_language(language)) {
            PLOG(peer, HVCC_LOG_ERROR, "updater language %s is not one the updater knows", language);
            rc = SCTL_RET_BAD_ARG;
        } else if (language != nullptr) {
            start_once({bin + "/hvcupdate", "-l", language}, peer);
        } else {
            start_once({bin + "/hvcupdate"}, peer);
        }
        break;
    }
    case 6:
    case 7:
    case 14: {
        // The request's message waits with the work: the queue's bound counts it.
        size_t bytes = 0;
        for (const gmsg_elem_t *e = args ? args->elems : nullptr; e != nullptr; e = e->next)
            bytes += sizeof(*e) + static_cast<size_t>(e->value_len) + 4;
        std::shared_ptr<gmsg_t> held(args.release(), [](gmsg_t *m) { gmsg_release(m); });
        servctl_db_work(
            server, sess, peer, "alert marking", [tool, held, peer] { return alert_tool(tool, held.get(), peer); },
            bytes);
        return;
    }
    case 8:
        PLOG(peer, HVCC_LOG_INFO, "clear all Halvicorder logs");
        remove_entries(folder(HVC_LOGS_FOLDER), "");
        break;
    case 9: run_av_scan(args.get(), peer); break;
    case 10: {
        const char *name = args ? gmsg_get_str(args.get(), "FileName") : nullptr;
        if (plain_name(name))
            unlink((folder(HVC_QUARANTINE_FOLDER) + "/" + name).c_str());
        break;
    }
    case 11:
        restore_quarantined(server, sess, args.get(), privileged);
        return; // answered when its child ends
    case 12:
        // A StopLog that is given and not 0.
        if (args && gmsg_get_str(args.get(), "StopLog") != nullptr && gmsg_get_int(args.get(), "StopLog") != 0) {
            // Stopping the running upload program takes a second or more:
            // a child does it and clears the registration state, and the
            // new upload program is started once the child has ended.
            servctl_start_job(
                server, sess, peer, "restart of the upload program", SCTL_TOOL_JOB_SECONDS,
                [] {
                    predef_safe_kill("hvclogupload");
                    unlink(folder(HVC_CONF_FOLDER "/compliance.conf").c_str());
                    remove_entries(folder(HVC_DATA_FOLDER), "avatar_");
                    unlink(folder(HVC_DATA_FOLDER "/registered_vulscan_done").c_str());
                    return 0;
                },
                [bin, peer](gserv_t *, int) { start_once({bin + "/hvclogupload"}, peer); });
            return;
        } else {
            start_once({bin + "/hvclogupload"}, peer);
        }
        break;
    case 13:
        servctl_db_work(server, sess, peer, "web filter threats deletion",
                        [] { return db_tool(wfdb_open, wfdb_delete_threat_sites, wfdb_close); });
        return;
    case 15: {
        // Each run tells every user's main window: an ordinary user's runs
        // are spaced, and a run refused sends nothing and says so.
        if (!cull_allowed(peer)) {
            PLOG(peer, HVCC_LOG_INFO, "quarantine check of uid %u refused: asked again within %d s", peer,
                 kCullSpacingSeconds);
            rc = SCTL_RET_BUSY;
            break;
        }
        if (servctl_jobs_running(peer, kCullJob) > 0) {
            PLOG(peer, HVCC_LOG_INFO, "a quarantine check of uid %u still runs, not started again", peer);
            rc = SCTL_RET_BUSY;
            break;
        }
        // Written here, not in the child, so the daemon's limiter counts it.
        PLOG(peer, HVCC_LOG_DEBUG, "Start check quarantined file:");
        // Answered now; the windows hear of it when the child has ended.
        if (servctl_start_job(
                server, nullptr, peer, kCullJob, SCTL_TOOL_JOB_SECONDS,
                [] {
                    check_av_quarantined_file();
                    return 0;
                },
                [](gserv_t *srv, int result) {
                    if (result == 0)
                        tell_main_windows_culled(srv);
                }))
            cull_started(peer);
        else
            rc = SCTL_RET_BUSY;
        break;
    }
    case 16:
        // cp and launchctl run in a child; its end is the answer.
        servctl_start_job(server, sess, peer, "reinstall from backup", SCTL_REINSTALL_SECONDS, [peer] {
            reinstall_from_backup(peer);
            return 0;
        });
        return;
    case 17: {
        // Answered 0 as the command it stands for was, moved or not.
        const char *file = args ? gmsg_get_str(args.get(), "LogFile") : nullptr;
        if (file != nullptr && file[0] != '\0')
            finish_scan_log(file, peer);
        break;
    }
    case 18: rc = reset_firewall_switches(peer); break;
    default: PLOG(peer, HVCC_LOG_ERROR, "unknow tool id %d", tool); break;
    }
    send_ret_to_client(server, sess, rc);
}
