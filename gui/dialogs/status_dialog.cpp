/*
 * Lays out a status window with fixed pixel positions: six title labels, each paired with an empty
 * value label, in rows 30 pixels apart, and a Stop button below them. The status poll fills the
 * value labels through the six setters, and the dialog only displays them. OnStop closes the
 * dialog first, then asks the owner to stop the connection and refill the main form. If SetOwner
 * was never called, Stop only closes the dialog.
 */
#include "status_dialog.h"

#include "dialog_support.h"

#include <wx/button.h>

wxBEGIN_EVENT_TABLE(HvcsslvpnStatusDialog, wxDialog)
    EVT_BUTTON(HvcsslvpnStatusDialog::ID_STOP, HvcsslvpnStatusDialog::OnStop)
wxEND_EVENT_TABLE()

HvcsslvpnStatusDialog::HvcsslvpnStatusDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, "Connection status", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog")
{
    // Titles start at x = 30 and are 120 wide, so each value label starts at 150, where its title
    // ends; a height of -1 takes the toolkit's default.
    const wxSize title(120, -1);
    const wxSize value(180, -1);
    new wxStaticText(this, wxID_ANY, "Connection:", wxPoint(30, 30), title);
    m_connection = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 30), value);
    new wxStaticText(this, wxID_ANY, "Server:", wxPoint(30, 60), title);
    m_server = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 60), value);
    new wxStaticText(this, wxID_ANY, "Status:", wxPoint(30, 90), title);
    m_status = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 90), value);
    new wxStaticText(this, wxID_ANY, "Duration:", wxPoint(30, 120), title);
    m_duration = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 120), value);
    new wxStaticText(this, wxID_ANY, "Bytes received:", wxPoint(30, 150), title);
    m_received = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 150), value);
    new wxStaticText(this, wxID_ANY, "Bytes sent:", wxPoint(30, 180), title);
    m_sent = new wxStaticText(this, wxID_ANY, "", wxPoint(150, 180), value);
    // A 153-pixel button at x = 153 leaves 154 pixels on its right within the 460-wide client
    // area, so it sits almost centred.
    new wxButton(this, ID_STOP, "Stop", wxPoint(153, 225), wxSize(153, -1));

    SetClientSize(460, 270);
}

HvcsslvpnStatusDialog::~HvcsslvpnStatusDialog() = default;

// Values come from the gateway and the engine: an "&" in them is text, not a mnemonic.
void HvcsslvpnStatusDialog::SetConnectionValue(const wxString &text)
{
    m_connection->SetLabelText(text);
}

void HvcsslvpnStatusDialog::SetServerValue(const wxString &text)
{
    m_server->SetLabelText(text);
}

void HvcsslvpnStatusDialog::SetStatusValue(const wxString &text)
{
    m_status->SetLabelText(text);
}

void HvcsslvpnStatusDialog::SetDurationValue(const wxString &text)
{
    m_duration->SetLabelText(text);
}

void HvcsslvpnStatusDialog::SetReceivedValue(const wxString &text)
{
    m_received->SetLabelText(text);
}

void HvcsslvpnStatusDialog::SetSentValue(const wxString &text)
{
    m_sent->SetLabelText(text);
}

void HvcsslvpnStatusDialog::OnStop(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_OK);
    // The owner is null until SetOwner runs; without it, Stop only ends the dialog.
    if (m_owner) {
        m_owner->StopConnection();
        m_owner->LoadProfileIntoForm();
    }
}
