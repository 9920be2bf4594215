/*
 * Shows a fixed-size warning with a folded certificate view, and ends its modal loop with
 * wxID_CANCEL or wxID_OK. The text field sits at y 167, just below the folded client height of
 * 165, so it stays out of sight until Show Certificate grows the client area by kDetailsHeight; a
 * second press shrinks it back. m_detailsHidden records which of the two heights is current.
 * SetCertificateText may fill the field whether or not it is showing.
 */
#include "cert_warning_dialog.h"

#include "dialog_support.h"
#include "local_text.h"
#include "prompt_text.h"

#include <wx/button.h>
#include <wx/stattext.h>

namespace {

const wxSize kFoldedSize(442, 165);
// The certificate field sits just below the folded height; unfolding adds this.
const int kDetailsHeight = 420;

} // namespace

wxBEGIN_EVENT_TABLE(HvcsslvpnCertWarningDialog, wxDialog)
    EVT_BUTTON(HvcsslvpnCertWarningDialog::ID_CANCEL_BUTTON, HvcsslvpnCertWarningDialog::OnCancel)
    EVT_BUTTON(HvcsslvpnCertWarningDialog::ID_CONTINUE, HvcsslvpnCertWarningDialog::OnContinue)
    EVT_BUTTON(HvcsslvpnCertWarningDialog::ID_SHOW_CERTIFICATE, HvcsslvpnCertWarningDialog::OnToggleDetails)
wxEND_EVENT_TABLE()

HvcsslvpnCertWarningDialog::HvcsslvpnCertWarningDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Warning", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, "dialog"),
      m_detailsHidden(1)
{
    auto *header =
        new wxStaticText(this, wxID_ANY, "The certificate for the SSLVPN server is invalid.", wxPoint(20, 20));
    wxFont bold = header->GetFont();
    bold.SetWeight(wxFONTWEIGHT_BOLD);
    SetLabelFont(header, bold);
    auto *warning = new wxStaticText(this, wxID_ANY,
                                     "You are connecting to an untrusted server. which could put your\n"
                                     "confidential information at risk. Would you like to connect to \n"
                                     "this server?",
                                     wxPoint(20, 52));
    wxFont smaller = warning->GetFont();
    smaller.SetPointSize(smaller.GetPointSize() - 1);
    SetLabelFont(warning, smaller);
    new wxButton(this, ID_SHOW_CERTIFICATE, "Show Certificate", wxPoint(20, 117));
    new wxButton(this, ID_CANCEL_BUTTON, "Cancel", wxPoint(220, 117));
    new wxButton(this, ID_CONTINUE, "Continue", wxPoint(320, 117));
    // 400 by 400, read-only and multiline, with horizontal scroll so long certificate lines scroll
    // instead of wrapping; it ends at y 567, inside the unfolded height of 585.
    m_certificateText = new wxTextCtrl(this, wxID_ANY, "", wxPoint(20, 167), wxSize(400, 400),
                                       wxTE_MULTILINE | wxTE_READONLY | wxHSCROLL);

    FixClientSize(this, kFoldedSize);
}

HvcsslvpnCertWarningDialog::~HvcsslvpnCertWarningDialog() = default;

void HvcsslvpnCertWarningDialog::SetCertificateText(const char *text)
{
    if (!text)
        return;
    // ChangeValue, unlike SetValue, sends no text event.
    m_certificateText->ChangeValue(FromGatewayLines(text));
}

void HvcsslvpnCertWarningDialog::OnCancel(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_CANCEL);
}

void HvcsslvpnCertWarningDialog::OnContinue(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_OK);
}

void HvcsslvpnCertWarningDialog::OnToggleDetails(wxCommandEvent &)
{
    // Works from the current client size rather than fixed numbers, which holds because
    // FixClientSize locks the size: 165 becomes 585 on the first press and 165 again on the
    // second.
    wxSize size = GetClientSize();
    if (m_detailsHidden) {
        size.y += kDetailsHeight;
        m_detailsHidden = 0;
    } else {
        size.y -= kDetailsHeight;
        m_detailsHidden = 1;
    }
    FixClientSize(this, size);
}
