// Start-up checks, the first-run program and the end on SIGINT or SIGTERM.
#include "app.h"

#include "frame.h"
#include "install_check.h"
#include "io.h"
#include "local_text.h"
#include "session.h"

#include <wx/msgdlg.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile sig_atomic_t terminate_requested = 0;

// Cleared when a termination signal is acted on: OnExit then knows that it
// was not reached through the toolkit's own end.
Hvcsslvpnfront *the_app = nullptr;
HvcsslvpnFrame *main_window = nullptr;

constexpr int signal_check_ms = 100;
constexpr size_t path_size = 1024;

// The start-up boxes have no parent and the toolkit's default icon.
void startup_box(const char *caption, const char *text)
{
    wxMessageBox(text, caption, wxOK);
}

} // namespace

extern "C" void OnTerminateSignal(int)
{
    terminate_requested = 1;
    // A create on the window's thread that is looking a name up would hold
    // the window, and the check of this flag, to the login's deadline.
    sslvpn_session_note_quit();
}

void InstallSignalHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnTerminateSignal;
    // The toolkit's reads from the display must not fail for a signal.
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool TerminateRequested()
{
    return terminate_requested != 0;
}

HvcsslvpnFrame *GetMainWindow()
{
    return main_window;
}

void SetMainWindow(HvcsslvpnFrame *frame)
{
    main_window = frame;
}

Hvcsslvpnfront::Hvcsslvpnfront() : m_signalTimer(this) {}

void Hvcsslvpnfront::OnSignalTimer(wxTimerEvent &)
{
    if (!TerminateRequested())
        return;
    m_signalTimer.Stop();
    if (Hvcsslvpnfront *app = std::exchange(the_app, nullptr))
        app->OnExit();
    exit(0);
}

bool Hvcsslvpnfront::OnInit()
{
    InstallSignalHandlers();
    // The signal is looked at from the toolkit's loops, which also run
    // while a start-up message box is open.
    Bind(wxEVT_TIMER, &Hvcsslvpnfront::OnSignalTimer, this, m_signalTimer.GetId());
    m_signalTimer.Start(signal_check_ms);
    the_app = this;

    ResolveInstallDir();

    if (!hvc::gui::FirstExistingPath({"/bin/ip", "/sbin/ip", "/usr/bin/ip", "/usr/sbin/ip"})) {
        startup_box("Need Other Packages", "Halvicorder SSLVPN uses the 'iproute' utilityto manipulate the routes, "
                                           "so please install it and run Halvicorder SSLVPN again");
        return false;
    }
    if (!hvc::gui::FirstExistingPath({"/usr/sbin/pppd"})) {
        startup_box("Need Other Packages", "Halvicorder SSLVPN depends on the 'ppp' package, so please install it "
                                           "and run Halvicorder SSL VPN again");
        return false;
    }

    char helper[path_size];
    snprintf(helper, sizeof helper, "%s/%s", m_homePath, "subproc");
    switch (hvc::gui::CheckHelperSetuid(helper)) {
    case -1:
        startup_box("Failed", "Some files are lost, please check if your installation package is corrupt");
        return false;
    case 1: {
        if (!run_as_root())
            startup_box("First Run", "This is the first time you run halvicorder ssl vpn\n and you need the admin "
                                     "privilege to do some system configuration setup");
        char setup[path_size];
        snprintf(setup, sizeof setup, "%s/%s", m_homePath, "setuplaunch");
        if (hvc::gui::RunFirstRunProgram(setup) != 0) {
            startup_box("Failed", "Fail to run the setup script");
            return false;
        }
        if (hvc::gui::CheckHelperSetuid(helper) != 0) {
            startup_box("Failed", "Set up failed");
            return false;
        }
        break;
    }
    default:
        break;
    }

    m_mainWindow = new HvcsslvpnFrame(this);
    SetMainWindow(m_mainWindow);
    m_mainWindow->Show();
    return true;
}

int Hvcsslvpnfront::OnExit()
{
    // Reached from a termination signal: the toolkit's loop did not end, so
    // the main window still stands and the quit steps are due.
    if (!the_app && m_mainWindow && GetMainWindow() == m_mainWindow)
        m_mainWindow->QuitSteps();
    wxApp::OnExit();
    return 0;
}

void Hvcsslvpnfront::ResolveInstallDir()
{
    std::string program;
    if (argc > 0)
        program = ToLocal(argv[0]).value_or(std::string());
    if (init_home_path(program.c_str(), "helper") < 0)
        startup_box("Error", "Invalid installation path");
    m_homePath = get_home_path();
}
