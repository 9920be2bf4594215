// Edits what the profile store holds: the global settings and the fields of
// the named connection profiles. Adds profiles through the New connection
// dialog, which it owns, and removes them. The store is changed in memory
// only; the main window writes the file.
#pragma once

#include "new_profile_dialog.h"
#include "profile.h"
#include "settings_check.h"

#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>

#include <memory>
#include <optional>
#include <string>

class HvcsslvpnDialog : public wxDialog {
public:
    // Control ids, local to this dialog.
    enum { ID_BROWSE = 0, ID_ADD_PROFILE = 1, ID_REMOVE_PROFILE = 2, ID_DONE = 3, ID_PROFILE_LIST = 4 };

    // The store is borrowed and must outlive the dialog.
    HvcsslvpnDialog(wxWindow *parent, profile_store *store);
    ~HvcsslvpnDialog() override;

    // Before each showing: the list, the selected profile's fields (none is
    // selected after the refill, so they stay) and the global settings.
    void RefreshSettings();

    void FillProfileList();
    // Null: the selected profile; with none selected the fields stay as they are.
    void ShowProfile(const char *name);
    void LoadGlobalSettings();
    // Null: the selected profile. True when written or when there was none.
    bool SaveProfile(const char *name);
    bool SaveGlobalSettings();
    wxString GetSelectedProfileName() const;

    HvcsslvpnNewProfileDialog *NewProfileDialog() const { return m_newProfileDialog.get(); }

private:
    void OnVetoListEvent(wxListEvent &event);
    void OnProfileSelected(wxListEvent &event);
    void OnProfileDeselected(wxListEvent &event);
    void OnBrowseCertificate(wxCommandEvent &event);
    void OnAddProfile(wxCommandEvent &event);
    void OnRemoveProfile(wxCommandEvent &event);
    void OnDone(wxCommandEvent &event);

    // The forms as bytes, or the message for a field that the locale's
    // encoding cannot hold.
    std::optional<wxString> ReadProfileFields(hvc::gui::ProfileForm &form) const;
    std::optional<wxString> ReadGlobalFields(hvc::gui::GlobalForm &form) const;
    // Checks and writes the named profile; the refusal's text, or nullopt.
    std::optional<wxString> TrySaveProfile(const std::string &name);
    // The list cannot refuse a deselection: put the selection back.
    void RestoreSelection(long item);

    wxCheckBox *m_autostart;
    wxCheckBox *m_keepalive;
    wxTextCtrl *m_proxyServer;
    wxTextCtrl *m_proxyPort;
    wxTextCtrl *m_proxyUser;
    wxTextCtrl *m_proxyPassword;
    wxListCtrl *m_profileList;
    wxTextCtrl *m_server;
    wxTextCtrl *m_port;
    wxTextCtrl *m_user;
    wxTextCtrl *m_password;
    wxTextCtrl *m_certificate;
    wxTextCtrl *m_certificatePassword;
    std::unique_ptr<HvcsslvpnNewProfileDialog> m_newProfileDialog;
    profile_store *m_store;

    // Selection changes the dialog makes itself are not the user's.
    bool m_changingList = false;
    // A refused deselection waits for its selection to be put back; the
    // selection that follows it must not replace the typed texts.
    bool m_restorePending = false;

    wxDECLARE_EVENT_TABLE();
};
