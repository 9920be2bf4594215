// The uninstaller's window controller: checks that the suite may be removed,
// starts the removal tool with administrator rights and follows its
// progress.
#pragma once

#include "platform/appkit/appkit.h"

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
    void awakeFromNib();
    bool applicationShouldTerminateAfterLastWindowClosed() override { return true; }

    // Outlets, connected by the window layout.
    appkit::ProgressIndicator *progressBar = nullptr;
    appkit::Button *uninstallButton = nullptr;
    bool uninstallDone = false;
    appkit::TextField *statusLabel = nullptr;
    appkit::Button *quitButton = nullptr;
    appkit::ProgressIndicator *uninstallIndicator = nullptr;
};

// The application's main window layout: the window, its controls and the
// controller, connected, after awakeFromNib.
struct MainWindowLayout {
    std::unique_ptr<appkit::Window> window;
    std::unique_ptr<AppController> controller;
};
MainWindowLayout load_main_window();

extern "C" {
// Starts the program at `path` with administrator rights once the user
// granted them: 0 when granted (the start itself is not checked), -1 when
// not. `arguments` is a NULL-terminated vector or NULL.
int32_t execCmdWithRoot(const char *path, char *const *arguments);
// SIGCHLD handler: reaps every ended child without blocking.
void sig_chld(int signo);
}
