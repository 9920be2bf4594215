#include "uninstall/app_controller.h"

#include "common/common.h"
#include "common/dbuf/psutils.h"
#include "common/serv_api/store_util.h"
#include "platform/authorization/authorization.h"
#include "platform/fs/macos_root.h"
#include "uninstall/epctrl.h"
#include "uninstall/rebrand.h"
#include "uninstall/unlock_window.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

using appkit::Application;
using appkit::LocalizedString;

namespace {

// ---- children ended while the uninstaller runs ----

// The handler only reaps and passes the pids on through this pipe; the run
// loop writes the log lines.
int reaped_pipe[2] = {-1, -1};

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

// The preferences file of the user who runs the uninstaller.
std::string user_preferences_file()
{
    const passwd *pw = ::getpwuid(::getuid());
    const std::string user = pw && pw->pw_name ? pw->pw_name : "none";
    return macos_path("/Users/" + user + "/Library/Preferences/" HVCC_PREF_NAME ".plist");
}

} // namespace

// ---- privileged start and children ----

extern "C" void sig_chld(int)
{
    const int saved = errno;
    pid_t pid;
    while ((pid = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        if (reaped_pipe[1] >= 0) {
            ssize_t ignored = ::write(reaped_pipe[1], &pid, sizeof pid);
            (void)ignored;
        }
    }
    errno = saved;
}

extern "C" int32_t execCmdWithRoot(const char *path, char *const *arguments)
{
    using namespace authz_exec;
    if (path == nullptr)
        return -1;
    auto ref = reference::create(flag_defaults);
    if (!ref)
        return -1;
    const status granted = ref->copy_rights({{"system.privilege.admin", path, 0}},
                                            flag_interaction_allowed | flag_extend_rights);
    if (granted == success) {
        FILE *comm = nullptr;
        ref->execute_with_privileges(path, 0, arguments, &comm);
        // The tool keeps its end of the pipe for its whole run; ours stays
        // open for the life of the process so the tool never writes into a
        // closed pipe.
        static std::vector<std::unique_ptr<FILE, int (*)(FILE *)>> kept;
        if (comm)
            kept.emplace_back(comm, &std::fclose);
    }
    ref->free(flag_destroy_rights);
    return granted == success ? 0 : -1;
}

// ---- the controller ----

AppController::~AppController()
{
    appkit::DistributedNotificationCenter::defaultCenter().removeObserver(this);
    auto &app = Application::shared();
    if (app.delegate() == this)
        app.setDelegate(nullptr);
}

void AppController::awakeFromNib()
{
    appkit::DistributedNotificationCenter::defaultCenter().addObserver(
        this, HVUNINSTALL_POS, [this](const appkit::Notification &n) { recvStateInfo(n); });
    auto &app = Application::shared();
    app.setDelegate(this);
    if (statusLabel && statusLabel->window())
        statusLabel->window()->setTitle(with_product_name(statusLabel->window()->title()));
    if (statusLabel)
        statusLabel->setStringValue(with_product_name(statusLabel->stringValue()));
    app.activateIgnoringOtherApps(true);
}

void AppController::recvStateInfo(const appkit::Notification &note)
{
    const int value = store::dec_value(note.object);
    progressBar->setDoubleValue(value);
    if (value != 100)
        return;
    ::unlink(user_preferences_file().c_str());
    statusLabel->setStringValue(with_product_name("Halvicorder has been removed from your computer successfully."));
    uninstallButton->setEnabled(true);
    uninstallButton->setTitle("Done");
    quitButton->setHidden(true);
    progressBar->setHidden(true);
    uninstallIndicator->setHidden(true);
    uninstallIndicator->stopAnimation(this);
    uninstallDone = true;
}

std::optional<std::string> AppController::installedHvcVersion() const
{
    std::optional<std::string> text = read_utf8_file(macos_path(HVCC_CONF_DIR "/hvcinfo"));
    if (!text)
        text = read_utf8_file(macos_path(HVCC_SYSTEM_SUPPORT_DIR "/hvcinfo"));
    if (!text)
        return std::nullopt;
    static constexpr std::string_view key = "version=";
    const size_t at = text->find(key);
    if (at == std::string::npos)
        return std::nullopt;
    std::string version = text->substr(at + key.size());
    if (version.empty())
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

    if (epconf_t *conf = epconf_create()) {
        epconf_load_from_file(conf, macos_path(EPCTRL_CONF_FILE).c_str());
        const int quarantined = conf->quarantined;
        const int registered = conf->reg_status;
        epconf_destroy(conf);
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
    install_sig_chld();
    uninstallButton->setEnabled(false);

    if (HvcUnlockWindowController::unlockHalvicorder()) {
        if (!tool) {
            ::syslog(LOG_ERR, "%s is missing from the application bundle", HVC_UNINSTALL_TOOL);
            app.trace(HVC_UNINSTALL_TOOL " is missing from the application bundle");
        } else if (execCmdWithRoot(tool->c_str(), nullptr) == 0) {
            progressBar->setHidden(false);
            uninstallIndicator->setHidden(false);
            uninstallIndicator->startAnimation(this);
            return;
        }
    }
    uninstallButton->setEnabled(true);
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
