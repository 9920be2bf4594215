#include "uninstall/app_controller.h"

#include "common/common.h"
#include "platform/fs/root_path.h"
#include "common/dbuf/psutils.h"
#include "common/serv_api/store_util.h"
#include "common/hvc_sys_config.h"
#include "common/log.h"
#include "common/sigchld_hold.h"
#include "engine/unique_fd.h"
#include "platform/authorization/authorization.h"
#include "platform/distnote/distnote.h"
#include "platform/fs/macos_root.h"
#include "uninstall/epctrl.h"
#include "uninstall/file_check.h"
#include "uninstall/rebrand.h"
#include "uninstall/unlock_window.h"
#include "setup/digest.h"
#include "uninstall_helper_digest.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

using appkit::Application;
using appkit::LocalizedString;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// ---- children ended while the uninstaller runs ----

// The handler only reaps and passes the pids on through this pipe; the run
// loop writes the log lines.
int reaped_pipe[2] = {-1, -1};

// The children the handler may reap: those started here that nobody waits
// for by other means. The removal tool is never among them: only the
// window's watch of it reaps it, after taking in what it posted, so its pid
// cannot go to another process while its reports are still being read. A
// wait for any child would take it (exec gives every child SIGCHLD as its
// exit signal) and free its pid too early.
constexpr size_t kKnownChildren = 16;
std::atomic<pid_t> known_children[kKnownChildren];

// Signal-safe: each slot is emptied by whoever reaps its child.
void reap_known_children()
{
    for (auto &slot : known_children) {
        const pid_t pid = slot.load();
        if (pid <= 0 || ::waitpid(pid, nullptr, WNOHANG) != pid)
            continue;
        slot.store(0);
        if (reaped_pipe[1] >= 0) {
            ssize_t ignored = ::write(reaped_pipe[1], &pid, sizeof pid);
            (void)ignored;
        }
    }
}

// A child the handler reaps from now on. With the table full it is left
// unreaped until the program ends, never reaped as anyone's child.
void know_child(pid_t pid)
{
    if (pid <= 0)
        return;
    hvc::sigchld_hold held;
    for (auto &slot : known_children) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid))
            break;
    }
    // It may have ended before it was known.
    reap_known_children();
}

void log_reaped()
{
    pid_t pid;
    while (::read(reaped_pipe[0], &pid, sizeof pid) == static_cast<ssize_t>(sizeof pid)) {
        char line[64];
        std::snprintf(line, sizeof line, "pid: %d terminate", static_cast<int>(pid));
        ::syslog(LOG_NOTICE, "%s", line);
        Application::shared().trace(line);
    }
}

void install_sig_chld()
{
    if (reaped_pipe[0] < 0 && ::pipe2(reaped_pipe, O_NONBLOCK | O_CLOEXEC) == 0)
        Application::shared().addSource(reaped_pipe[0], log_reaped);
    struct sigaction sa = {};
    sa.sa_handler = sig_chld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGCHLD, &sa, nullptr);
}

// ---- texts ----

void refuse(const char *text)
{
    Application::shared().runAlertPanel(appkit::AlertInformational, with_product_name(LocalizedString(text)), "", "");
}

// A refusal about one file: the file is named in the message.
void refuse_for_file(const char *text, const std::string &path)
{
    ::syslog(LOG_ERR, "%s %s", text, path.c_str());
    Application::shared().runAlertPanel(appkit::AlertCritical, with_product_name(LocalizedString(text)), path, "");
}

void trace_and_log(const std::string &line)
{
    ::syslog(LOG_WARNING, "%s", line.c_str());
    Application::shared().trace(line);
}

// A line another user's process causes: a few a second per user, the rest
// counted and told before that user's next line.
void trace_and_log_for(uid_t uid, const std::string &line)
{
    unsigned long dropped = 0;
    if (!hvcc_log_admit_uid(uid, &dropped))
        return;
    if (dropped > 0)
        trace_and_log(std::to_string(dropped) + " more lines caused by uid " + std::to_string(uid) +
                      " were not written");
    trace_and_log(line);
}

std::string tool_path_in_bundle()
{
    return appkit::Bundle::mainBundle().bundlePath() + "/Contents/Resources/" HVC_UNINSTALL_TOOL;
}

bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 99;
        if (n == 99 || i + n >= s.size())
            return false;
        for (size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += n + 1;
    }
    return true;
}

std::optional<std::string> read_utf8_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    if (in.bad() || !valid_utf8(text))
        return std::nullopt;
    return text;
}

// The value of the key=value line `key`: the rest of that line, its line
// break included; nullopt when no line starts with the key.
std::optional<std::string> line_value(const std::string &text, std::string_view key)
{
    for (size_t line = 0; line < text.size();) {
        const size_t end = text.find('\n', line);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(line, key.size(), key) == 0)
            return text.substr(line + key.size(), next - line - key.size());
        line = next;
    }
    return std::nullopt;
}

// The preferences file of the user who runs the uninstaller, in the home
// folder the account database gives; nullopt when there is none.
std::optional<std::string> user_preferences_file()
{
    const passwd *pw = ::getpwuid(::getuid());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/')
        return std::nullopt;
    return macos_path(std::string(pw->pw_dir) + "/Library/Preferences/" HVCC_PREF_NAME ".plist");
}

// ---- the removal tool ----

enum class tool_check { shipped, unreadable, not_root_only, changed };

// A private copy of the open tool that nobody can change any more: a
// memory file sealed against writes, growth and shrinking, reopened read
// only (a program with a writer cannot be started). Its mode follows the
// tool's, so a tool that may not be run is not run.
hvc::unique_fd sealed_copy(int fd, const struct stat &st)
{
    hvc::unique_fd copy(::memfd_create(HVC_UNINSTALL_TOOL, MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy || ::fchmod(copy.get(), st.st_mode & 0755) != 0)
        return {};
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return {};
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(copy.get(), buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return {};
            done += w;
        }
        at += n;
    }
    if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0)
        return {};
    const std::string self = "/proc/self/fd/" + std::to_string(copy.get());
    return hvc::unique_fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
}

// Opens the tool once, takes a sealed copy of it and checks the digest of
// that copy: what is started later is the copy, so nothing written into the
// tool's file or put at its name after this point is what runs as root.
tool_check open_shipped_tool(const std::string &path, hvc::unique_fd &out)
{
    hvc::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return tool_check::unreadable;
    // Where a link led, the file it reached is what must be root's alone.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return tool_check::not_root_only;
    hvc::unique_fd copy = sealed_copy(fd.get(), st);
    char digest[SHA256_HEX_SIZE];
    if (!copy || sha256_fd(copy.get(), digest) != 0)
        return tool_check::unreadable;
    if (std::memcmp(digest, expected_uninstall_helper_digest, SHA256_HEX_SIZE) != 0)
        return tool_check::changed;
    out = std::move(copy);
    return tool_check::shipped;
}

// Asks for the administrator right naming `shown` and starts `program`
// with it; with a `child`, the child is held for the caller (its pidfd).
int32_t run_with_root(const char *shown, const char *program, char *const *arguments, hvc::unique_fd *child,
                      pid_t *child_pid)
{
    using namespace authz_exec;
    if (shown == nullptr || program == nullptr)
        return EXEC_ROOT_NOT_GRANTED;
    auto ref = reference::create(flag_defaults);
    if (!ref)
        return EXEC_ROOT_NOT_GRANTED;
    const status granted = ref->copy_rights({{"system.privilege.admin", shown, 0}},
                                            flag_interaction_allowed | flag_extend_rights);
    int32_t result = EXEC_ROOT_NOT_GRANTED;
    if (granted == success) {
        FILE *comm = nullptr;
        result = ref->execute_with_privileges(program, child ? option_hold_child : option_defaults, arguments,
                                              &comm) == success
                     ? EXEC_ROOT_STARTED
                     : EXEC_ROOT_START_FAILED;
        // The tool keeps its end of the pipe for its whole run; ours stays
        // open for the life of the process so the tool never writes into a
        // closed pipe.
        static std::vector<std::unique_ptr<FILE, int (*)(FILE *)>> kept;
        if (comm)
            kept.emplace_back(comm, &std::fclose);
        if (result == EXEC_ROOT_STARTED && child)
            child->reset(ref->take_last_child_pidfd());
        if (result == EXEC_ROOT_STARTED && child_pid)
            *child_pid = ref->last_child();
    }
    ref->free(flag_destroy_rights);
    return result;
}

const char *const not_removed = "Halvicorder was not removed completely: the removal tool stopped before it finished.";

const char *const not_for_administrator =
    "This copy of Uninstall can be changed by users other than the system administrator, so it does not start "
    "the removal tool.";

} // namespace

// ---- privileged start and children ----

extern "C" void sig_chld(int)
{
    const int saved = errno;
    reap_known_children();
    errno = saved;
}

extern "C" int32_t execCmdWithRoot(const char *path, char *const *arguments)
{
    pid_t pid = -1;
    const int32_t result = run_with_root(path, path, arguments, nullptr, &pid);
    if (result == EXEC_ROOT_STARTED)
        know_child(pid);
    return result;
}

// ---- the controller ----

AppController::~AppController()
{
    if (helperPidfd)
        Application::shared().removeSource(helperPidfd.get());
    appkit::DistributedNotificationCenter::defaultCenter().removeObserver(this);
    auto &app = Application::shared();
    if (app.delegate() == this)
        app.setDelegate(nullptr);
}

void AppController::awakeFromNib()
{
    observeProgress();
    auto &app = Application::shared();
    app.setDelegate(this);
    if (statusLabel && statusLabel->window())
        statusLabel->window()->setTitle(with_product_name(statusLabel->window()->title()));
    if (statusLabel)
        statusLabel->setStringValue(with_product_name(statusLabel->stringValue()));
    app.activateIgnoringOtherApps(true);
}

bool AppController::observeProgress()
{
    auto &center = appkit::DistributedNotificationCenter::defaultCenter();
    center.removeObserver(this);
    progressObserved =
        center.addObserver(this, HVUNINSTALL_POS, [this](const appkit::Notification &n) { recvStateInfo(n); });
    if (!progressObserved)
        trace_and_log("The removal tool's progress cannot be shown: no notification can be received.");
    return progressObserved;
}

void AppController::recvStateInfo(const appkit::Notification &note)
{
    // Anyone may post this name; only the tool started here reports. Its
    // pid is not enough: a post queued by a process that ended before the
    // tool was given the same pid would carry that pid too. The pidfd
    // the kernel gave for the sender must name the process we hold.
    const std::uint64_t tool = helperPidfd ? distnote::process_identity(helperPidfd.get()) : 0;
    if (helperPid <= 0 || note.sender != helperPid || tool == 0 || note.sender_identity != tool) {
        trace_and_log_for(note.sender_uid, HVUNINSTALL_POS " from pid " + std::to_string(note.sender) +
                                               " ignored: not the removal tool");
        return;
    }
    // Only progress: whether the suite is gone is what the tool's end says
    // (a post may be lost to a full queue, and one of 100 does not say the
    // tool finished).
    progressBar->setDoubleValue(store::dec_value(note.object));
}

void AppController::removalSucceeded()
{
    progressBar->setDoubleValue(100);
    if (const auto prefs = user_preferences_file())
        ::unlink(prefs->c_str());
    statusLabel->setStringValue(with_product_name("Halvicorder has been removed from your computer successfully."));
    uninstallButton->setEnabled(true);
    uninstallButton->setTitle("Done");
    quitButton->setHidden(true);
    progressBar->setHidden(true);
    uninstallIndicator->setHidden(true);
    uninstallIndicator->stopAnimation(this);
    uninstallDone = true;
}

void AppController::removalFailed(const std::string &why)
{
    trace_and_log("The removal tool " + why);
    statusLabel->setStringValue(with_product_name(not_removed));
    uninstallIndicator->setHidden(true);
    uninstallIndicator->stopAnimation(this);
    uninstallButton->setEnabled(true);
}

std::optional<std::string> AppController::installedHvcVersion() const
{
    std::optional<std::string> text = read_utf8_file(macos_path(HVCC_CONF_DIR "/hvcinfo"));
    if (!text)
        text = read_utf8_file(macos_path(HVCC_SYSTEM_SUPPORT_DIR "/hvcinfo"));
    if (!text)
        return std::nullopt;
    std::optional<std::string> version = line_value(*text, "version=");
    if (!version || version->empty())
        return std::nullopt;
    return version;
}

bool AppController::isSupportShutdown() const
{
    const auto version = installedHvcVersion();
    if (!version)
        return false;
    std::vector<std::string_view> parts;
    std::string_view rest = *version;
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos; rest.remove_prefix(dot + 1))
        parts.push_back(rest.substr(0, dot));
    parts.push_back(rest);
    if (parts.size() < 3)
        return false;
    const uint32_t major = static_cast<uint32_t>(store::dec_value(parts[0]));
    const int32_t minor = store::dec_value(parts[1]);
    const int32_t patch = store::dec_value(parts[2]);
    const uint64_t number = (static_cast<uint64_t>(major) << 32) + static_cast<uint64_t>(static_cast<int64_t>(minor) * 65536) +
                            static_cast<uint64_t>(static_cast<int64_t>(patch));
    return number > ((uint64_t{5} << 32) + (uint64_t{2} << 16));
}

void AppController::doUninstall(void *)
{
    auto &app = Application::shared();
    if (uninstallDone) {
        app.terminate();
        return;
    }

    const std::string epctrl_file = macos_path(EPCTRL_CONF_FILE);
    if (epconf_t *conf = epconf_create()) {
        const int loaded = epconf_load_from_file(conf, epctrl_file.c_str());
        const int quarantined = conf->quarantined;
        const int registered = conf->reg_status;
        epconf_destroy(conf);
        if (loaded != 0 && !file_is_missing(epctrl_file)) {
            refuse_for_file("Halvicorder cannot be removed: this file cannot be read.", epctrl_file);
            return;
        }
        if (quarantined) {
            refuse("Your system has been quarantined!");
            return;
        }
        if (registered) {
            refuse("Halvicorder is running. Please shutdown Halvicorder.");
            return;
        }
    }

    if (ps_get_pid(HVC_AGENT_PROCESS) > 0 && !isSupportShutdown()) {
        refuse("Please shutdown Halvicorder, then uninstall again!");
        return;
    }

    const auto tool = appkit::Bundle::mainBundle().pathForResource(HVC_UNINSTALL_TOOL, "");
    if (!installedForAdministrator(tool.value_or(tool_path_in_bundle())))
        return;
    install_sig_chld();
    // Without the progress the removal still goes on: its end and outcome
    // come from the tool itself.
    if (!progressObserved)
        observeProgress();
    uninstallButton->setEnabled(false);

    if (HvcUnlockWindowController::unlockHalvicorder())
        startRemovalTool(tool);
    if (helperPid <= 0)
        uninstallButton->setEnabled(true);
}

bool AppController::installedForAdministrator(const std::string &tool)
{
    // Root's file in root's folders, all the way up.
    const std::string exe = appkit::Bundle::mainBundle().executablePath();
    if (!hvc_root_owned_path(exe.c_str())) {
        refuse_for_file(not_for_administrator, exe);
        return false;
    }
    // Something other than a regular file at the tool's name (missing, a
    // link, a folder) is left to the tool's own checks, which say what it is.
    struct stat st {};
    if (::lstat(tool.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !hvc_root_owned_path(tool.c_str())) {
        refuse_for_file(not_for_administrator, tool);
        return false;
    }
    return true;
}

void AppController::startRemovalTool(const std::optional<std::string> &tool)
{
    const std::string path = tool.value_or(tool_path_in_bundle());
    hvc::unique_fd fd;
    switch (tool ? open_shipped_tool(path, fd) : tool_check::unreadable) {
    case tool_check::shipped:
        break;
    case tool_check::unreadable:
        refuse_for_file("The removal tool cannot be read.", path);
        return;
    case tool_check::not_root_only:
        refuse_for_file(not_for_administrator, path);
        return;
    case tool_check::changed:
        refuse_for_file("The removal tool is not the one shipped with this program; it was not started.", path);
        return;
    }
    const std::string program = "/proc/self/fd/" + std::to_string(fd.get());
    hvc::unique_fd child;
    pid_t child_pid = -1;
    switch (run_with_root(path.c_str(), program.c_str(), nullptr, &child, &child_pid)) {
    case EXEC_ROOT_STARTED:
        helperPid = child_pid;
        helperPidfd = std::move(child);
        if (helperPidfd)
            Application::shared().addSource(helperPidfd.get(), [this] { removalToolEnded(); });
        progressBar->setHidden(false);
        uninstallIndicator->setHidden(false);
        uninstallIndicator->startAnimation(this);
        return;
    case EXEC_ROOT_START_FAILED:
        refuse_for_file("The removal tool could not be started.", path);
        return;
    default: // no administrator right: the user chose so, nothing to say
        return;
    }
}

void AppController::removalToolEnded()
{
    if (!helperPidfd)
        return;
    // Everything the tool posted was sent before it ended; until it is
    // reaped its pid is nobody else's.
    appkit::DistributedNotificationCenter::defaultCenter().deliverPending();
    Application::shared().removeSource(helperPidfd.get());
    // How the tool ended is the kernel's word, which no other process can
    // speak or keep from the window.
    siginfo_t info{};
    const int waited =
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(helperPidfd.get()), &info, WEXITED | __WALL);
    helperPidfd.reset();
    char line[64];
    std::snprintf(line, sizeof line, "pid: %d terminate", static_cast<int>(helperPid));
    ::syslog(LOG_NOTICE, "%s", line);
    Application::shared().trace(line);
    helperPid = -1;
    if (waited != 0)
        removalFailed("ended, but how is not known: " + std::string(std::strerror(errno)));
    else if (info.si_code == CLD_EXITED && info.si_status == 0)
        removalSucceeded();
    else if (info.si_code == CLD_EXITED)
        removalFailed("ended with status " + std::to_string(info.si_status));
    else
        removalFailed("was ended by signal " + std::to_string(info.si_status));
}

// ---- the main window layout ----

MainWindowLayout load_main_window()
{
    MainWindowLayout l;
    l.window = std::make_unique<appkit::Window>("Uninstall Halvicorder");
    l.controller = std::make_unique<AppController>();
    auto &w = *l.window;
    AppController *c = l.controller.get();
    c->statusLabel = w.add(std::make_unique<appkit::TextField>(
        appkit::Rect{20, 120, 420, 40}, "status", "This will remove Halvicorder from your computer."));
    c->statusLabel->setEnabled(false);
    c->progressBar = w.add(std::make_unique<appkit::ProgressIndicator>(appkit::Rect{20, 80, 380, 20}, "progress", false));
    c->progressBar->setHidden(true);
    c->uninstallIndicator =
        w.add(std::make_unique<appkit::ProgressIndicator>(appkit::Rect{410, 80, 20, 20}, "spinner", true));
    c->uninstallIndicator->setHidden(true);
    c->uninstallButton = w.add(std::make_unique<appkit::Button>(appkit::Rect{340, 20, 100, 32}, "uninstall", "Uninstall"));
    c->quitButton = w.add(std::make_unique<appkit::Button>(appkit::Rect{230, 20, 100, 32}, "quit", "Quit"));
    c->uninstallButton->setAction([c](appkit::Button *b) { c->doUninstall(b); });
    c->quitButton->setAction([](appkit::Button *) { Application::shared().terminate(); });
    Application::shared().setMainWindow(l.window.get());
    c->awakeFromNib();
    return l;
}
