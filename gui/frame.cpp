// The main window's construction, its form and menus, the profile store's
// file, and the end of the program.
#include "frame.h"

#include "app.h"
#include "dialog_support.h"
#include "hvc_icon.xpm"
#include "instance_lock.h"
#include "io.h"
#include "local_text.h"
#include "settings_dialog.h"

#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Both timers are owned by this frame and told apart by the ids given in the constructor; control
// and timer ids share values 0 and 1, but the button, choice and timer entries match different
// event types.
wxBEGIN_EVENT_TABLE(HvcsslvpnFrame, wxFrame)
    EVT_MENU(wxID_EXIT, HvcsslvpnFrame::OnQuit)
    EVT_MENU(wxID_ABOUT, HvcsslvpnFrame::OnAbout)
    EVT_BUTTON(HvcsslvpnFrame::ID_CONNECT, HvcsslvpnFrame::OnConnect)
    EVT_BUTTON(HvcsslvpnFrame::ID_SETTINGS, HvcsslvpnFrame::OnSettings)
    EVT_BUTTON(HvcsslvpnFrame::ID_BROWSE, HvcsslvpnFrame::OnBrowseCertificate)
    EVT_CHOICE(HvcsslvpnFrame::ID_CONNECTION_CHOICE, HvcsslvpnFrame::OnConnectionSelected)
    EVT_TIMER(HvcsslvpnFrame::ID_POLL_TIMER, HvcsslvpnFrame::OnStatusTimer)
    EVT_TIMER(HvcsslvpnFrame::ID_STATUS_WINDOW_TIMER, HvcsslvpnFrame::OnShowStatusTimer)
wxEND_EVENT_TABLE()

namespace {

// The poll runs ten times a second.
constexpr int poll_period_ms = 100;
// This size is used both for the form's panel and for the window's client area.
const wxSize window_client_size(430, 335);

const char *about_notice =
    "Copyright (C) Halvicorder. All rights reserved.\n"
    "This program is protected by copyright law and international treaties.\n"
    "\n"
    "This product includes software developed by the OpenSSL Project for use in the OpenSSL Toolkit "
    "(https://www.openssl.org/), licensed under the Apache License 2.0.";

// The user's home: $HOME, else the password database's entry.
std::string home_directory()
{
    if (const char *home = getenv("HOME"))
        return home;
    // A password entry with a null home directory gives an empty string, as does having neither
    // source.
    if (const passwd *pw = getpwuid(getuid()))
        return pw->pw_dir ? pw->pw_dir : "";
    return "";
}

// A port field the toolkit's padding leaves too narrow for five digits
// shows "1044" for 10443: it is widened the least that shows them.
void show_five_digits(wxTextCtrl *field)
{
    // The size is computed from the measured width of five digits plus the control's own padding;
    // if "00000" measures 40 and the padding adds 16, a 50-wide field becomes 56. A field that is
    // already wide enough is never shrunk.
    const int need = field->GetSizeFromTextSize(field->GetTextExtent("00000").x).x;
    wxSize size = field->GetSize();
    if (size.x < need) {
        size.x = need;
        field->SetSize(size);
    }
}

} // namespace

HvcsslvpnFrame::HvcsslvpnFrame(Hvcsslvpnfront *app)
    : wxFrame(nullptr, wxID_ANY, "Halvicorder SSLVPN", wxDefaultPosition, wxDefaultSize,
              wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX | wxTAB_TRAVERSAL, "frame"),
      m_app(app)
{
    SetIcon(wxIcon(hvc_icon_xpm));
    CreateMenus();

    // The lock comes before the store: a second instance must not rewrite
    // the store of the one that runs.
    char lock_message[256];
    const std::string store = StorePath();
    // The lock lives in the store's directory: "/home/u/.hvcsslvpnhistory" gives "/home/u", a
    // store at "/.hvcsslvpnhistory" gives "", and a path with no slash gives ".".
    const size_t slash = store.rfind('/');
    const std::string lock_path =
        hvc::gui::InstanceLockPath(slash == std::string::npos ? "." : slash == 0 ? "" : store.substr(0, slash));
    if (hvc::gui::AcquireInstanceLock(lock_path.c_str(), lock_message, sizeof lock_message) != 0) {
        // Passing the message through "%s" keeps any percent sign in it from being read as a
        // format.
        wxMessageBox(wxString::Format("%s", FromLocal(lock_message)), "Notice", wxOK | wxICON_INFORMATION, this);
        exit(255);
    }

    // A null store is reported as lack of memory, and the process ends with the same status 255 as
    // a held lock.
    m_store = profile_store_load(StorePath().c_str());
    if (!m_store) {
        wxMessageBox("Out of memory", "Error", wxOK | wxICON_INFORMATION, this);
        exit(255);
    }
    // The loaded store is written straight back, so a file that cannot be written is reported at
    // startup.
    SaveProfileStore();

    CreateForm();

    // The Settings dialog borrows m_store, which is why the destructor deletes the dialogs before
    // it frees the store.
    m_settingsDialog = new HvcsslvpnDialog(this, m_store);
    m_statusDialog = new HvcsslvpnStatusDialog(this);
    m_statusDialog->SetOwner(this);

    FixClientSize(this, window_client_size);

    m_about.SetName("Halvicorder SSLVPN");
    m_about.SetVersion("4.0.2332");
    m_about.SetDescription("Halvicorder SSLVPN for Linux");
    m_about.SetLicence(about_notice);
    m_about.SetIcon(wxIcon(hvc_icon_xpm));

    m_connectButton->SetDefault();
    m_session = nullptr;
    m_homePath = get_home_path();

    m_pollTimer.SetOwner(this, ID_POLL_TIMER);
    m_statusWindowTimer.SetOwner(this, ID_STATUS_WINDOW_TIMER);
    // Only the poll starts here; the status window timer is given its owner but is not started.
    m_pollTimer.Start(poll_period_ms);

    LoadProfileIntoForm();
}

HvcsslvpnFrame::~HvcsslvpnFrame()
{
    // The timers are stopped before the quit steps, so no tick arrives during teardown. QuitSteps
    // does nothing if OnQuit already ran it.
    m_pollTimer.Stop();
    m_statusWindowTimer.Stop();
    QuitSteps();
    if (GetMainWindow() == this)
        SetMainWindow(nullptr);
    delete m_settingsDialog;
    m_settingsDialog = nullptr;
    delete m_statusDialog;
    m_statusDialog = nullptr;
    profile_store_free(m_store);
    m_store = nullptr;
}

void HvcsslvpnFrame::CreateMenus()
{
    auto *file_menu = new wxMenu;
    file_menu->Append(wxID_EXIT, "E&xit\tAlt-X", "Quit Halvicorder SSLVPN");
    auto *help_menu = new wxMenu;
    help_menu->Append(wxID_ABOUT, "&About...\tF1", "About Halvicorder SSLVPN");
    auto *bar = new wxMenuBar;
    bar->Append(file_menu, "&File");
    bar->Append(help_menu, "&Help");
    SetMenuBar(bar);
}

void HvcsslvpnFrame::CreateForm()
{
    auto *panel = new wxPanel(this, wxID_ANY, wxPoint(1, 1), window_client_size, wxTAB_TRAVERSAL | wxNO_BORDER,
                              "panel");
    auto label = [panel](const char *text, int x, int y, int width) {
        new wxStaticText(panel, wxID_ANY, text, wxPoint(x, y), wxSize(width, -1), 0, "staticText");
    };
    auto field = [panel](int x, int y, int width, long style = 0) {
        return new wxTextCtrl(panel, wxID_ANY, "", wxPoint(x, y), wxSize(width, -1), style, wxDefaultValidator,
                              "text");
    };
    auto button = [panel](int id, const char *text, int x, int y, const wxSize &size) {
        auto *b = new wxButton(panel, id, text, wxPoint(x, y), size, 0, wxDefaultValidator, "button");
        GrowToShowLabel(b);
        return b;
    };

    label("Connection:", 40, 20, 100);
    m_connectionChoice = new wxChoice(panel, ID_CONNECTION_CHOICE, wxPoint(140, 20), wxSize(250, -1), 0, nullptr,
                                      0, wxDefaultValidator, "choice");
    label("Server:", 40, 65, 100);
    m_server = field(140, 65, 180);
    // Right edges line up at 390: server 140 + 180 = 320, colon 320 to 340, port 340 + 50;
    // certificate 140 + 200 = 340, then "..." 340 + 50.
    label(":", 320, 65, 20);
    m_port = field(340, 65, 50);
    show_five_digits(m_port);
    label("User:", 40, 95, 100);
    m_user = field(140, 95, 250);
    label("Password:", 40, 125, 100);
    m_password = field(140, 125, 250, wxTE_PASSWORD);
    label("Certificate:", 40, 155, 100);
    m_certificate = field(140, 155, 200);
    button(ID_BROWSE, "...", 340, 155, wxSize(50, 30));
    label("Password:", 40, 185, 100);
    m_certificatePassword = field(140, 185, 250, wxTE_PASSWORD);
    // The two buttons span 86 to 172 and 258 to 344, leaving 86 pixels on each side of the
    // 430-wide panel.
    button(ID_SETTINGS, "Settings...", 86, 230, wxSize(86, -1));
    m_connectButton = button(ID_CONNECT, "Connect", 258, 230, wxSize(86, -1));
}

std::string HvcsslvpnFrame::StorePath() const
{
    char path[512];
    snprintf(path, sizeof path, "%s/%s", home_directory().c_str(), kStoreName);
    return path;
}

void HvcsslvpnFrame::LoadProfileIntoForm()
{
    // The choice is cleared first. With no names, or a count of zero or less, it stays empty and
    // the text fields keep their old values.
    m_connectionChoice->Clear();
    int count = 0;
    char **names = profile_names(m_store, &count);
    if (!names || count <= 0) {
        free(names);
        return;
    }
    for (int i = 0; i < count; ++i)
        m_connectionChoice->Append(FromLocal(names[i]));
    free(names);

    // With no current profile, the names are listed but none is selected, and the fields are left
    // unchanged.
    const char *current = profile_store_get_current(m_store);
    if (!current)
        return;
    m_connectionChoice->SetStringSelection(FromLocal(current));

    // A missing value becomes an empty field, except the port, which shows "10443".
    auto value = [](const char *text, const char *missing = "") { return FromLocal(text ? text : missing); };
    m_server->ChangeValue(value(profile_get_server(m_store, current)));
    m_port->ChangeValue(value(profile_get_port(m_store, current), "10443"));
    m_user->ChangeValue(value(profile_get_user(m_store, current)));
    m_password->ChangeValue(value(profile_get_passwordenc(m_store, current)));
    m_certificate->ChangeValue(value(profile_get_path(m_store, current)));
    m_certificatePassword->ChangeValue(value(profile_get_p12passwdenc(m_store, current)));
}

void HvcsslvpnFrame::SaveProfileStore()
{
    const std::string path = StorePath();
    if (profile_store_save(m_store, path.c_str()) != PROFILE_SAVE_OK) {
        // errno is saved before any other call can change it; the store's own error text comes
        // first, and the errno text is used only when that is empty.
        const int saved_errno = errno;
        std::string reason = profile_store_error(m_store);
        if (reason.empty())
            reason = strerror(saved_errno);
        wxMessageBox("Unable save profile to :'" + FromLocal(path) + "'\n" + FromLocal(reason), "Warnning",
                     wxOK | wxICON_INFORMATION, this);
        return;
    }
    // The file holds the user's passwords: when root writes it for a user,
    // it stays that user's, readable by nobody else (the store writes 0600).
    if (run_as_root() && getuid() != 0)
        (void)lchown(path.c_str(), getuid(), getgid());
}

void HvcsslvpnFrame::OnConnectionSelected(wxCommandEvent &)
{
    // If the selection's text cannot be put into the local encoding, the current profile stays
    // unchanged, and the form is still refilled from it.
    if (std::optional<std::string> name = ToLocal(m_connectionChoice->GetStringSelection()))
        profile_store_set_current(m_store, name->c_str());
    LoadProfileIntoForm();
}

void HvcsslvpnFrame::OnSettings(wxCommandEvent &)
{
    m_settingsDialog->RefreshSettings();
    m_settingsDialog->ShowModal();
    // The form is refilled after the modal dialog returns, since that dialog may have edited,
    // added or removed profiles in the store.
    LoadProfileIntoForm();
}

void HvcsslvpnFrame::OnBrowseCertificate(wxCommandEvent &)
{
    BrowseCertificateInto(m_certificate);
}

void HvcsslvpnFrame::OnAbout(wxCommandEvent &)
{
    wxAboutBox(m_about, this);
}

void HvcsslvpnFrame::QuitSteps()
{
    // OnQuit and the destructor both call this; the flag makes the second call return at once.
    if (m_quitDone)
        return;
    m_quitDone = true;
    // The store is saved before the connection is stopped.
    SaveProfileStore();
    StopConnection();
    // Last: until the store is written no other instance may start.
    hvc::gui::ReleaseInstanceLock();
}

void HvcsslvpnFrame::OnQuit(wxCommandEvent &)
{
    QuitSteps();
    // Close(true) closes the window even if a close handler would refuse; the destructor's later
    // QuitSteps call then does nothing.
    Close(true);
}
