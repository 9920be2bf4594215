// The main window: the connection choice and the current profile's fields,
// Settings and Connect, the File and Help menus. It owns the profile store,
// the engine session while one exists, the Settings and status dialogs and
// the timers of the 100 ms status poll.
#pragma once

#include "poll_logic.h"
#include "profile.h"
#include "session.h"
#include "status_dialog.h"

#include <wx/aboutdlg.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <cstddef>
#include <ctime>
#include <map>
#include <string>

class Hvcsslvpnfront;
class HvcsslvpnDialog;

class HvcsslvpnFrame : public wxFrame, public StatusDialogOwner {
public:
    // Control and timer ids, local to this window.
    enum { ID_CONNECT = 0, ID_SETTINGS = 1, ID_BROWSE = 2, ID_CONNECTION_CHOICE = 3 };
    enum { ID_POLL_TIMER = 0, ID_STATUS_WINDOW_TIMER = 1 };

    static constexpr const char *kStoreName = ".hvcsslvpnhistory";

    // Takes the single-instance lock and loads the store; ends the process
    // with status 255 when another instance holds the lock.
    explicit HvcsslvpnFrame(Hvcsslvpnfront *app);
    ~HvcsslvpnFrame() override;

    // Refills the connection choice and the form from the store.
    void LoadProfileIntoForm() override;
    // Writes the store to its file; says so when it cannot.
    void SaveProfileStore();

    // 0 when a session was made and told to connect, else -1. For keep-alive's
    // own attempts (may_retry not null) a failure that another attempt may
    // mend (the gateway's name could not be looked up for now) is shown in the
    // status window rather than a message box, and *may_retry says so.
    int StartConnection(bool *may_retry = nullptr);
    // Disconnects and destroys the session when there is one.
    void StopConnection() override;

    // An engine status text into the status window.
    using wxFrame::SetStatusText;
    void SetStatusText(const char *status);

    // The gateway's client options (-1: not sent), on the GUI thread.
    void ApplyGatewayOptions(int save_password, int keep_alive, int auto_connect);

    // The end of the program: store saved, connection stopped, lock given up.
    // Runs once; later calls do nothing.
    void QuitSteps();

    // The engine's questions.
    void HandleCertificatePrompt(const char *certificate);
    // False when the user gave no new password: the login is to be ended.
    bool HandlePasswordChangePrompt(const char *message);
    // The answer's bytes with the NUL in buf, or -1 when the user cancelled.
    int PromptForInput(const char *prompt, char *buf, size_t size);

    profile_store *Store() const { return m_store; }
    sslvpn_session *Session() const { return m_session; }
    HvcsslvpnDialog *SettingsDialog() const { return m_settingsDialog; }
    HvcsslvpnStatusDialog *StatusDialog() const { return m_statusDialog; }
    const hvc::gui::PollLogic &Poll() const { return m_poll; }
    std::string StorePath() const;

private:
    // Tests put a session of their own making in place.
    friend struct FrameTestAccess;

    void OnQuit(wxCommandEvent &event);
    void OnAbout(wxCommandEvent &event);
    void OnConnect(wxCommandEvent &event);
    void OnSettings(wxCommandEvent &event);
    void OnBrowseCertificate(wxCommandEvent &event);
    void OnConnectionSelected(wxCommandEvent &event);
    void OnStatusTimer(wxTimerEvent &event);
    void OnShowStatusTimer(wxTimerEvent &event);

    // Registers the options callback and sends the connect command; false
    // (the session destroyed) when the command cannot be sent.
    bool AttachSession(sslvpn_session *session);
    void CreateMenus();
    void CreateForm();
    void ShowNotice(wxWindow *parent, const wxString &text);
    // Answers the pending question of the session numbered `serial`, unless
    // that session has ended meanwhile.
    void AnswerPrompt(unsigned serial, const char *answer);
    void StoreAcceptedPassword();
    void RunActions(const hvc::gui::ActionQueue &queue);
    // The session's end without ending keep-alive's wait for the next one.
    void DropSession();

    wxAboutDialogInfo m_about;
    wxTimer m_pollTimer;
    wxTimer m_statusWindowTimer;
    wxChoice *m_connectionChoice = nullptr;
    wxButton *m_connectButton = nullptr;
    wxTextCtrl *m_server = nullptr;
    wxTextCtrl *m_port = nullptr;
    wxTextCtrl *m_user = nullptr;
    wxTextCtrl *m_password = nullptr;
    wxTextCtrl *m_certificate = nullptr;
    wxTextCtrl *m_certificatePassword = nullptr;
    HvcsslvpnDialog *m_settingsDialog = nullptr;
    HvcsslvpnStatusDialog *m_statusDialog = nullptr;
    Hvcsslvpnfront *m_app;
    profile_store *m_store = nullptr;
    sslvpn_session *m_session = nullptr;
    const char *m_homePath = nullptr;
    char m_gatewayHost[512] = {};
    char m_realm[128] = {};
    long m_gatewayPort = 0;
    // Keep-alive arming and the connection clock.
    hvc::gui::PollLogic m_poll;

    // Counts the sessions made, so that an answer given after a dialog
    // closes never reaches a later session.
    unsigned m_sessionSerial = 0;
    // Accepted certificates by profile name: the fingerprint of each.
    std::map<std::string, std::string> m_acceptedCertificates;
    // A new password the gateway asked for, stored once the login succeeds.
    struct PendingPassword {
        unsigned serial = 0;
        std::string profile;
        std::string password;
    } m_pendingPassword;
    bool m_quitDone = false;

    wxDECLARE_EVENT_TABLE();
};
