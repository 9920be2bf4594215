// Asks whether to go on with a gateway whose certificate failed verification;
// "Show Certificate" unfolds a read-only view of the certificate text.
#pragma once

#include <wx/dialog.h>
#include <wx/textctrl.h>

class HvcsslvpnCertWarningDialog : public wxDialog {
public:
    // Control ids, local to this dialog.
    enum { ID_SHOW_CERTIFICATE = 1, ID_CANCEL_BUTTON = 2, ID_CONTINUE = 3 };

    explicit HvcsslvpnCertWarningDialog(wxWindow *parent);
    ~HvcsslvpnCertWarningDialog() override;

    // The certificate as the engine prints it, "$" marking line breaks; null
    // leaves the field as it is.
    void SetCertificateText(const char *text);

    bool DetailsHidden() const { return m_detailsHidden != 0; }

private:
    void OnCancel(wxCommandEvent &event);
    void OnContinue(wxCommandEvent &event);
    void OnToggleDetails(wxCommandEvent &event);

    int m_detailsHidden;
    wxTextCtrl *m_certificateText;

    wxDECLARE_EVENT_TABLE();
};
