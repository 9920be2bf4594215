// Creates one named connection profile in the profile store. The Settings
// dialog owns the only instance and clears it before each showing; the store
// is changed in memory only.
#pragma once

#include "profile.h"

#include <wx/dialog.h>
#include <wx/textctrl.h>

class HvcsslvpnNewProfileDialog : public wxDialog {
public:
    // Control ids, local to this dialog.
    enum { ID_CREATE = 0, ID_CANCEL_BUTTON = 1, ID_BROWSE = 2 };

    // The store is borrowed and must outlive the dialog.
    HvcsslvpnNewProfileDialog(wxWindow *parent, profile_store *store);
    ~HvcsslvpnNewProfileDialog() override;

    // Empties every field but the port, which gets the default port.
    void ClearFields();

private:
    void OnCreate(wxCommandEvent &event);
    void OnCancel(wxCommandEvent &event);
    void OnBrowseCertificate(wxCommandEvent &event);

    wxTextCtrl *m_name;
    wxTextCtrl *m_server;
    wxTextCtrl *m_port;
    wxTextCtrl *m_user;
    wxTextCtrl *m_password;
    wxTextCtrl *m_certificate;
    wxTextCtrl *m_certificatePassword;
    profile_store *m_store;

    wxDECLARE_EVENT_TABLE();
};
