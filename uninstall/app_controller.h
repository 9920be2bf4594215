// The uninstaller's window controller: checks that the suite may be removed,
// starts the removal tool with administrator rights and follows its
// progress.
#pragma once

#include "engine/unique_fd.h"
#include "platform/appkit/appkit.h"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#define HVUNINSTALL_POS "HVUNINSTALL_POS"
#define HVC_AGENT_PROCESS "HalvicorderAgent"
#define HVC_UNINSTALL_TOOL "uninstall_helper"

class AppController : public appkit::ApplicationDelegate {
public:
    ~AppController() override; // dealloc

    void recvStateInfo(const appkit::Notification &note);
    std::optional<std::string> installedHvcVersion() const;
    bool isSupportShutdown() const;
    void doUninstall(void *sender);
    // Starts the tool as root when it is the shipped one, from a sealed
    // private copy of it; otherwise, or when it does not start, says so and
    // leaves the window as it was.
    void startRemovalTool(const std::optional<std::string> &tool);
    // Whether only root can change this program, the tool and every folder
    // up to "/"; otherwise says which file others can change.
    bool installedForAdministrator(const std::string &tool);
    // The tool has ended: what it posted before is taken in, then it is
    // reaped and its pid forgotten; its exit status says whether the suite
    // was removed (done) or not (the window says so and offers Uninstall
    // again).
    void removalToolEnded();
    void awakeFromNib();
    // (Re)registers for the tool's progress; false, and logged, when no
    // notification can be received.
    bool observeProgress();
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }

    // Outlets, connected by the window layout.
    appkit::ProgressIndicator *progressBar = nullptr;
    appkit::Button *uninstallButton = nullptr;
    bool uninstallDone = false;
    appkit::TextField *statusLabel = nullptr;
    appkit::Button *quitButton = nullptr;
    appkit::ProgressIndicator *uninstallIndicator = nullptr;
    // The removal tool doUninstall started, while it has not been reaped;
    // progress counts only from it, the process its pidfd names.
    pid_t helperPid = -1;
    hvc::unique_fd helperPidfd;
    bool progressObserved = false;

private:
    void removalSucceeded();
    void removalFailed(const std::string &why);
};

// The application's main window layout: the window, its controls and the
// controller, connected, after awakeFromNib.
struct MainWindowLayout {
    std::unique_ptr<appkit::Window> window;
    std::unique_ptr<AppController> controller;
};
MainWindowLayout load_main_window();

// What execCmdWithRoot answers.
enum : int32_t {
    EXEC_ROOT_STARTED = 0,
    EXEC_ROOT_NOT_GRANTED = -1,
    EXEC_ROOT_START_FAILED = -2, // granted, but the program did not start
};

extern "C" {
// Starts the program at `path` with administrator rights once the user
// granted them. `arguments` is a NULL-terminated vector or NULL.
int32_t execCmdWithRoot(const char *path, char *const *arguments);
// SIGCHLD handler: reaps, without blocking, the ended children that
// execCmdWithRoot started; never the removal tool, nor any other child.
void sig_chld(int signo);
}
