// The engine's questions during a login: an untrusted gateway certificate,
// a password change, and free-text answers such as token codes.
#include "frame.h"

#include "cert_fingerprint.h"
#include "cert_warning_dialog.h"
#include "change_password_dialog.h"
#include "local_text.h"
#include "prompt_text.h"

#include <wx/textdlg.h>

void HvcsslvpnFrame::HandleCertificatePrompt(const char *certificate)
{
    const unsigned serial = m_sessionSerial;
    HvcsslvpnCertWarningDialog dialog(nullptr);
    dialog.SetCertificateText(certificate);

    // An acceptance holds for the certificate that was shown, not for
    // whatever the profile's gateway presents next.
    const char *current = profile_store_get_current(m_store);
    const std::string profile = current ? current : "";
    const std::string fingerprint = hvc::gui::CertificateFingerprint(certificate ? certificate : "");
    bool accepted = false;
    if (current && profile_get_nocertwarning(m_store, current) != 0) {
        auto it = m_acceptedCertificates.find(profile);
        accepted = !fingerprint.empty() && it != m_acceptedCertificates.end() && it->second == fingerprint;
    }
    if (!accepted && dialog.ShowModal() != wxID_OK) {
        AnswerPrompt(serial, "0");
        return;
    }
    if (current) {
        profile_set_nocertwarning(m_store, profile.c_str(), 1);
        m_acceptedCertificates[profile] = fingerprint;
    }
    AnswerPrompt(serial, "1");
}

bool HvcsslvpnFrame::HandlePasswordChangePrompt(const char *message)
{
    const unsigned serial = m_sessionSerial;
    HvcsslvpnChangePasswordDialog dialog(nullptr);
    dialog.SetServerMessage(message);
    if (dialog.ShowModal() != wxID_OK)
        return false;
    std::optional<std::string> password = ToLocal(dialog.GetNewPassword());
    if (!password || password->empty())
        return false;
    if (!m_session || serial != m_sessionSerial)
        return true;
    AnswerPrompt(serial, password->c_str());
    // Kept until the gateway has taken it: a refused password must not
    // replace the saved one.
    const char *current = profile_store_get_current(m_store);
    m_pendingPassword = PendingPassword{serial, current ? current : "", std::move(*password)};
    return true;
}

int HvcsslvpnFrame::PromptForInput(const char *prompt, char *buf, size_t size)
{
    const std::string shown = hvc::gui::ShownPrompt(prompt ? prompt : "");
    wxTextEntryDialog dialog(this, wxString::FromUTF8(shown), "Notice", "", wxOK | wxCANCEL | wxCENTRE | wxTE_PASSWORD,
                             wxDefaultPosition);
    if (dialog.ShowModal() != wxID_OK)
        return -1;
    const std::string answer = ToLocal(dialog.GetValue()).value_or(std::string());
    return hvc::gui::CopyAnswer(answer, buf, size);
}
