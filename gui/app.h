// The application object of halvicordersslvpn: the start-up checks of the
// installation, the first-run program, the main window, and the end of the
// program on SIGINT or SIGTERM.
#pragma once

#include <wx/app.h>
#include <wx/timer.h>

class HvcsslvpnFrame;

class Hvcsslvpnfront : public wxApp {
public:
    Hvcsslvpnfront();

    bool OnInit() override;
    int OnExit() override;

    // The helper directory from the program's path; says so when it cannot
    // be set, and goes on.
    void ResolveInstallDir();

    const char *HomePath() const { return m_homePath; }
    HvcsslvpnFrame *MainWindow() const { return m_mainWindow; }

private:
    void OnSignalTimer(wxTimerEvent &event);

    const char *m_homePath = nullptr;    // the engine's buffer
    HvcsslvpnFrame *m_mainWindow = nullptr; // owned by the toolkit
    wxTimer m_signalTimer;
};

// SIGINT and SIGTERM: only records the signal; the GUI thread ends the
// program at its next look.
extern "C" void OnTerminateSignal(int signo);

// Installs OnTerminateSignal for SIGINT and SIGTERM and ignores SIGPIPE (a
// peer that has gone must not end the program).
void InstallSignalHandlers();

// True once SIGINT or SIGTERM has arrived.
bool TerminateRequested();

// The main window as the gateway-options update finds it; null before it
// is made and after it is gone.
HvcsslvpnFrame *GetMainWindow();
void SetMainWindow(HvcsslvpnFrame *frame);
