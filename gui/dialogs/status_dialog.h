// Shows a running connection: its name, the gateway, the engine's status, the
// time connected and the byte counts, with "Stop" to end it. The status poll
// writes the values; the dialog only shows them.
#pragma once

#include <wx/dialog.h>
#include <wx/stattext.h>

// What "Stop" asks of the main window, which owns the connection.
class StatusDialogOwner {
public:
    virtual void StopConnection() = 0;
    virtual void LoadProfileIntoForm() = 0;

protected:
    ~StatusDialogOwner() = default;
};

class HvcsslvpnStatusDialog : public wxDialog {
public:
    enum { ID_STOP = 0 };

    explicit HvcsslvpnStatusDialog(wxWindow *parent);
    ~HvcsslvpnStatusDialog() override;

    // The main window sets itself right after constructing the dialog.
    void SetOwner(StatusDialogOwner *owner) { m_owner = owner; }

    void SetConnectionValue(const wxString &text);
    void SetServerValue(const wxString &text);
    void SetStatusValue(const wxString &text);
    void SetDurationValue(const wxString &text);
    void SetReceivedValue(const wxString &text);
    void SetSentValue(const wxString &text);

private:
    void OnStop(wxCommandEvent &event);

    wxStaticText *m_connection;
    wxStaticText *m_server;
    wxStaticText *m_received;
    wxStaticText *m_sent;
    wxStaticText *m_status;
    wxStaticText *m_duration;
    StatusDialogOwner *m_owner = nullptr;

    wxDECLARE_EVENT_TABLE();
};
