/*
 * Collects a connection name, server, port, user, password, PKCS#12 path and certificate password
 * in a fixed layout. On Create it turns them into local bytes, checks them, and adds the profile
 * to the borrowed store. Every failure, whether of encoding, validation or creation, shows an
 * error box and keeps the dialog open with its text. Only success ends the modal loop with
 * wxID_OK. ClearFields resets the fields between showings, since the instance is reused.
 */
#include "new_profile_dialog.h"

#include "dialog_support.h"
#include "local_text.h"
#include "new_profile_check.h"

#include <wx/button.h>
#include <wx/stattext.h>

wxBEGIN_EVENT_TABLE(HvcsslvpnNewProfileDialog, wxDialog)
    EVT_BUTTON(HvcsslvpnNewProfileDialog::ID_CREATE, HvcsslvpnNewProfileDialog::OnCreate)
    EVT_BUTTON(HvcsslvpnNewProfileDialog::ID_CANCEL_BUTTON, HvcsslvpnNewProfileDialog::OnCancel)
    EVT_BUTTON(HvcsslvpnNewProfileDialog::ID_BROWSE, HvcsslvpnNewProfileDialog::OnBrowseCertificate)
wxEND_EVENT_TABLE()

HvcsslvpnNewProfileDialog::HvcsslvpnNewProfileDialog(wxWindow *parent, profile_store *store)
    : wxDialog(parent, wxID_ANY, "New connection", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      m_store(store)
{
    const wxSize label(100, -1);
    new wxStaticText(this, wxID_ANY, "Connection:", wxPoint(40, 20), label);
    m_name = new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 20), wxSize(250, -1));
    new wxStaticText(this, wxID_ANY, "Server:", wxPoint(40, 65), label);
    m_server = new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 65), wxSize(180, -1));
    // The server and port share a row, split by a colon label, so that 180 + 20 + 50 matches the
    // 250-wide rows.
    new wxStaticText(this, wxID_ANY, ":", wxPoint(320, 65), wxSize(20, -1));
    m_port = new wxTextCtrl(this, wxID_ANY, "", wxPoint(340, 65), wxSize(50, -1));
    new wxStaticText(this, wxID_ANY, "User:", wxPoint(40, 95), label);
    m_user = new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 95), wxSize(250, -1));
    new wxStaticText(this, wxID_ANY, "Password:", wxPoint(40, 125), label);
    m_password = new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 125), wxSize(250, -1), wxTE_PASSWORD);
    new wxStaticText(this, wxID_ANY, "Certificate:", wxPoint(40, 170), label);
    m_certificate = new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 170), wxSize(200, -1));
    new wxButton(this, ID_BROWSE, "...", wxPoint(340, 170), wxSize(50, 30));
    new wxStaticText(this, wxID_ANY, "Password:", wxPoint(40, 200), label);
    m_certificatePassword =
        new wxTextCtrl(this, wxID_ANY, "", wxPoint(140, 200), wxSize(250, -1), wxTE_PASSWORD);
    new wxButton(this, ID_CANCEL_BUTTON, "Cancel", wxPoint(86, 245), wxSize(86, -1));
    new wxButton(this, ID_CREATE, "Create", wxPoint(258, 245), wxSize(86, -1));

    // The style lacks wxRESIZE_BORDER, so the client size is set once without size hints.
    SetClientSize(430, 310);
}

HvcsslvpnNewProfileDialog::~HvcsslvpnNewProfileDialog() = default;

void HvcsslvpnNewProfileDialog::ClearFields()
{
    m_name->ChangeValue("");
    m_server->ChangeValue("");
    m_port->ChangeValue(hvc::gui::kDefaultPort);
    m_user->ChangeValue("");
    m_password->ChangeValue("");
    m_certificate->ChangeValue("");
    m_certificatePassword->ChangeValue("");
}

void HvcsslvpnNewProfileDialog::OnCreate(wxCommandEvent &)
{
    std::string name;
    hvc::gui::ProfileForm form;
    // The name goes into its own string rather than the form. The first field the locale cannot
    // encode stops the reading and is named in the box; later outputs are left unset.
    if (auto why = ReadFieldBytes({{m_name, "Connection", &name},
                                   {m_server, "Server", &form.server},
                                   {m_port, "Port", &form.port},
                                   {m_user, "User", &form.user},
                                   {m_password, "Password", &form.password},
                                   {m_certificate, "Certificate", &form.path},
                                   {m_certificatePassword, "Certificate password", &form.p12password}})) {
        ShowErrorBox(this, *why);
        return;
    }
    // The form is checked before the store is touched, so a refused form creates nothing. Either
    // step's message is in local bytes, hence FromLocal.
    std::optional<std::string> error = hvc::gui::NewProfileError(name, form);
    if (!error)
        error = hvc::gui::CreateProfile(m_store, name, form);
    if (error) {
        ShowErrorBox(this, FromLocal(*error));
        return;
    }
    // The Settings dialog refills its list only when this returns wxID_OK.
    EndModalIfShown(this, wxID_OK);
}

void HvcsslvpnNewProfileDialog::OnCancel(wxCommandEvent &)
{
    EndModalIfShown(this, wxID_CANCEL);
}

void HvcsslvpnNewProfileDialog::OnBrowseCertificate(wxCommandEvent &)
{
    BrowseCertificateInto(m_certificate);
}
