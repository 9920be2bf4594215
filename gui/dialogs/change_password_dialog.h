// Asks for a new password when the gateway demands one during login. The
// dialog only collects and confirms the text; the caller answers the engine.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class HvcsslvpnChangePasswordDialog : public wxDialog {
public:
    // Control ids, local to this dialog.
    enum { ID_NEW_PASSWORD = 0, ID_CONFIRM_PASSWORD = 1, ID_OK_BUTTON = 2, ID_CANCEL_BUTTON = 3 };

    explicit HvcsslvpnChangePasswordDialog(wxWindow *parent);
    ~HvcsslvpnChangePasswordDialog() override;

    // The gateway's text, "$" marking line breaks; null leaves the label as it
    // is. A text of several lines makes room for itself above the fields; one
    // too tall for the screen, or too wide for the dialog, scrolls in a
    // read-only field, so that the dialog and its buttons stay on the screen.
    void SetServerMessage(const char *message);
    // The field a long message scrolls in; null until a message needed it.
    wxTextCtrl *LongMessage() const { return m_longMessage; }
    wxString GetNewPassword() const;

private:
    void OnCancel(wxCommandEvent &event);
    void OnOk(wxCommandEvent &event);
    void OnPasswordTextChanged(wxCommandEvent &event);

    wxStaticText *m_message;
    wxTextCtrl *m_longMessage = nullptr;
    wxTextCtrl *m_newPassword;
    wxTextCtrl *m_confirmPassword;
    wxButton *m_okButton;
    // How far a message of several lines has moved the fields down.
    int m_fieldsShift = 0;

    wxDECLARE_EVENT_TABLE();
};
