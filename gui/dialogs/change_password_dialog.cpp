#include "change_password_dialog.h"

#include "change_password_check.h"
#include "dialog_support.h"
#include "local_text.h"
#include "prompt_text.h"

#include <wx/display.h>

#include <algorithm>

namespace {

const wxSize kClientSize(442, 200);
// Where the message begins; where the first row of fields begins, and the
// room kept above it.
const wxPoint kMessageAt(20, 50);
const int kFieldsTop = 80;
const int kMessageGap = 8;
// A long message's field: as wide as the fields' rows, at least a few lines high.
const int kLongMessageWidth = 400;
const int kLongMessageLeast = 80;
// Room for the window's frame and a panel of the desktop.
const int kFrameAllowance = 80;

// The most height the message may take so that the whole dialog stays on
// the screen it is on.
int MessageHeightLimit(const wxWindow *window)
{
    int display = wxDisplay::GetFromWindow(window);
    if (display == wxNOT_FOUND)
        display = 0;
    const wxRect area = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
    const int rest = kClientSize.y - kFieldsTop + kMessageAt.y + kMessageGap + kFrameAllowance;
    return std::max(kLongMessageLeast, area.height - rest);
}

} // namespace

wxBEGIN_EVENT_TABLE(HvcsslvpnChangePasswordDialog, wxDialog)
    EVT_BUTTON(HvcsslvpnChangePasswordDialog::ID_CANCEL_BUTTON, HvcsslvpnChangePasswordDialog::OnCancel)
    EVT_BUTTON(HvcsslvpnChangePasswordDialog::ID_OK_BUTTON, HvcsslvpnChangePasswordDialog::OnOk)
    EVT_TEXT(HvcsslvpnChangePasswordDialog::ID_NEW_PASSWORD, HvcsslvpnChangePasswordDialog::OnPasswordTextChanged)
    EVT_TEXT(HvcsslvpnChangePasswordDialog::ID_CONFIRM_PASSWORD,
             HvcsslvpnChangePasswordDialog::OnPasswordTextChanged)
wxEND_EVENT_TABLE()

HvcsslvpnChangePasswordDialog::HvcsslvpnChangePasswordDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Authentication Required", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog")
{
    auto *header = new wxStaticText(this, wxID_ANY, "Message/challenge from Server", wxPoint(20, 20));
    wxFont bold = header->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    SetLabelFont(header, bold);
    m_message = new wxStaticText(this, wxID_ANY, "", kMessageAt);
    // 150 wide rather than 180, so that the label ends where the field begins.
    new wxStaticText(this, wxID_ANY, "New password:", wxPoint(20, 80), wxSize(150, -1));
    m_newPassword = new wxTextCtrl(this, ID_NEW_PASSWORD, "", wxPoint(170, 80), wxSize(250, -1), wxTE_PASSWORD);
    new wxStaticText(this, wxID_ANY, "Confirm password:", wxPoint(20, 110), wxSize(150, -1));
    m_confirmPassword =
        new wxTextCtrl(this, ID_CONFIRM_PASSWORD, "", wxPoint(170, 110), wxSize(250, -1), wxTE_PASSWORD);
    new wxButton(this, ID_CANCEL_BUTTON, "Cancel", wxPoint(220, 160));
    m_okButton = new wxButton(this, ID_OK_BUTTON, "OK", wxPoint(320, 160));

    m_okButton->Disable();
    m_newPassword->SetFocus();
    FixClientSize(this, kClientSize);
}

HvcsslvpnChangePasswordDialog::~HvcsslvpnChangePasswordDialog() = default;

void HvcsslvpnChangePasswordDialog::SetServerMessage(const char *message)
{
    if (!message)
        return;
    const wxString text = FromGatewayLines(message);
    // Label text, not a mnemonic: an "&" from the gateway is shown as it is.
    m_message->SetLabelText(text);
    const wxSize need = m_message->GetBestSize();
    const int limit = MessageHeightLimit(this);
    int bottom;
    if (need.y > limit || need.x > kLongMessageWidth) {
        const int height = std::clamp(need.y, kLongMessageLeast, limit);
        if (!m_longMessage)
            m_longMessage = new wxTextCtrl(this, wxID_ANY, "", kMessageAt, wxSize(kLongMessageWidth, height),
                                           wxTE_MULTILINE | wxTE_READONLY);
        m_longMessage->SetSize(wxRect(kMessageAt, wxSize(kLongMessageWidth, height)));
        m_longMessage->ChangeValue(text);
        m_longMessage->Show();
        m_message->Hide();
        bottom = kMessageAt.y + height;
    } else {
        if (m_longMessage)
            m_longMessage->Hide();
        m_message->Show();
        bottom = m_message->GetPosition().y + m_message->GetSize().y;
    }
    // One line fits above the fields; a message of more lines moves the
    // fields and buttons down instead of running into them.
    const int shift = std::max(0, bottom + kMessageGap - kFieldsTop);
    if (shift != m_fieldsShift) {
        for (wxWindow *child : GetChildren())
            if (!child->IsTopLevel() && child->GetPosition().y >= kFieldsTop + m_fieldsShift)
                child->Move(child->GetPosition() + wxPoint(0, shift - m_fieldsShift));
        m_fieldsShift = shift;
        FixClientSize(this, kClientSize + wxSize(0, shift));
    }
}

wxString HvcsslvpnChangePasswordDialog::GetNewPassword() const
{
    return m_newPassword->GetValue();
}

void HvcsslvpnChangePasswordDialog::OnCancel(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_CANCEL);
}

void HvcsslvpnChangePasswordDialog::OnOk(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_OK);
}

void HvcsslvpnChangePasswordDialog::OnPasswordTextChanged(wxCommandEvent &)
{
    m_okButton->Enable(hvc::gui::NewPasswordConfirmed(m_newPassword->GetValue().utf8_string(),
                                                       m_confirmPassword->GetValue().utf8_string()));
}
