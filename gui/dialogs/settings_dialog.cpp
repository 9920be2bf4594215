/*
 * Edits the global settings, and one connection profile at a time, from the borrowed store.
 * Choosing a profile in the list loads its fields; leaving it writes them back. A refused write
 * puts the selection back through a deferred restore, which m_changingList and m_restorePending
 * guard against the list's own events. Done reads and checks every field before SaveSettings
 * writes. The + button adds through the owned new-profile dialog, - deletes, and RefreshSettings
 * reloads from the store.
 */
#include "settings_dialog.h"

#include "dialog_support.h"
#include "local_text.h"
#include "settings_check.h"

#include <wx/button.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <cstdlib>

wxBEGIN_EVENT_TABLE(HvcsslvpnDialog, wxDialog)
    EVT_LIST_BEGIN_LABEL_EDIT(HvcsslvpnDialog::ID_PROFILE_LIST, HvcsslvpnDialog::OnVetoListEvent)
    EVT_LIST_DELETE_ITEM(HvcsslvpnDialog::ID_PROFILE_LIST, HvcsslvpnDialog::OnVetoListEvent)
    EVT_LIST_ITEM_SELECTED(HvcsslvpnDialog::ID_PROFILE_LIST, HvcsslvpnDialog::OnProfileSelected)
    EVT_LIST_ITEM_DESELECTED(HvcsslvpnDialog::ID_PROFILE_LIST, HvcsslvpnDialog::OnProfileDeselected)
    EVT_BUTTON(HvcsslvpnDialog::ID_BROWSE, HvcsslvpnDialog::OnBrowseCertificate)
    EVT_BUTTON(HvcsslvpnDialog::ID_ADD_PROFILE, HvcsslvpnDialog::OnAddProfile)
    EVT_BUTTON(HvcsslvpnDialog::ID_REMOVE_PROFILE, HvcsslvpnDialog::OnRemoveProfile)
    EVT_BUTTON(HvcsslvpnDialog::ID_DONE, HvcsslvpnDialog::OnDone)
wxEND_EVENT_TABLE()

HvcsslvpnDialog::HvcsslvpnDialog(wxWindow *parent, profile_store *store)
    : wxDialog(parent, wxID_ANY, "Settings", wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, "dialog"),
      m_store(store)
{
    // A fixed 10-point bold face for the two section headings; the line beside each heading runs
    // the row out to x 470.
    const wxFont section(10, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false, "");

    auto *global = new wxStaticText(this, wxID_ANY, "Global settings", wxPoint(30, 20), wxSize(130, -1));
    global->SetFont(section);
    new wxStaticLine(this, wxID_ANY, wxPoint(160, 27), wxSize(310, -1), wxLI_HORIZONTAL, "Global settings");
    m_keepalive = new wxCheckBox(this, wxID_ANY, "Keep connection alive until manually stopped", wxPoint(30, 50),
                                 wxSize(440, -1));
    m_autostart =
        new wxCheckBox(this, wxID_ANY, "Start connection automatically", wxPoint(30, 80), wxSize(440, -1));
    new wxStaticText(this, wxID_ANY, "Proxy:", wxPoint(30, 110), wxSize(120, -1));
    m_proxyServer = new wxTextCtrl(this, wxID_ANY, "", wxPoint(150, 110), wxSize(200, -1));
    new wxStaticText(this, wxID_ANY, ":", wxPoint(350, 110), wxSize(20, -1));
    m_proxyPort = new wxTextCtrl(this, wxID_ANY, "", wxPoint(370, 110), wxSize(100, -1));
    new wxStaticText(this, wxID_ANY, "User:", wxPoint(30, 140), wxSize(120, -1));
    m_proxyUser = new wxTextCtrl(this, wxID_ANY, "", wxPoint(150, 140), wxSize(320, -1));
    new wxStaticText(this, wxID_ANY, "Password:", wxPoint(30, 170), wxSize(120, -1));
    m_proxyPassword = new wxTextCtrl(this, wxID_ANY, "", wxPoint(150, 170), wxSize(320, -1), wxTE_PASSWORD);

    auto *profiles = new wxStaticText(this, wxID_ANY, "Connection Profiles", wxPoint(30, 215), wxSize(160, -1));
    profiles->SetFont(section);
    new wxStaticLine(this, wxID_ANY, wxPoint(190, 222), wxSize(280, -1), wxLI_HORIZONTAL, "Profile settings");
    // Single selection, no header: FillProfileList adds the one column only when there are names.
    m_profileList = new wxListCtrl(this, ID_PROFILE_LIST, wxPoint(30, 245), wxSize(100, 180),
                                   wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL, wxDefaultValidator, "Profiles");
    new wxStaticText(this, wxID_ANY, "Server:", wxPoint(145, 245), wxSize(100, -1));
    m_server = new wxTextCtrl(this, wxID_ANY, "", wxPoint(245, 245), wxSize(150, -1));
    new wxStaticText(this, wxID_ANY, ":", wxPoint(395, 245), wxSize(18, -1));
    m_port = new wxTextCtrl(this, wxID_ANY, "", wxPoint(413, 245), wxSize(54, -1));
    new wxStaticText(this, wxID_ANY, "User:", wxPoint(145, 290), wxSize(100, -1));
    m_user = new wxTextCtrl(this, wxID_ANY, "", wxPoint(245, 290), wxSize(225, -1));
    new wxStaticText(this, wxID_ANY, "Password:", wxPoint(145, 335), wxSize(100, -1));
    m_password = new wxTextCtrl(this, wxID_ANY, "", wxPoint(245, 335), wxSize(225, -1), wxTE_PASSWORD);
    new wxStaticText(this, wxID_ANY, "Certificate:", wxPoint(145, 380), wxSize(100, -1));
    m_certificate = new wxTextCtrl(this, wxID_ANY, "", wxPoint(245, 380), wxSize(196, -1));
    // The 28-wide button can cut its label; GrowToShowLabel widens it while keeping its place and
    // height.
    GrowToShowLabel(new wxButton(this, ID_BROWSE, "...", wxPoint(441, 380), wxSize(28, 30)));
    new wxStaticText(this, wxID_ANY, "Password:", wxPoint(145, 425), wxSize(100, -1));
    m_certificatePassword = new wxTextCtrl(this, wxID_ANY, "", wxPoint(245, 425), wxSize(225, -1), wxTE_PASSWORD);
    new wxButton(this, ID_ADD_PROFILE, "+", wxPoint(30, 428), wxSize(42, -1));
    new wxButton(this, ID_REMOVE_PROFILE, "-", wxPoint(87, 428), wxSize(42, -1));
    new wxButton(this, ID_DONE, "Done", wxPoint(390, 473), wxSize(80, -1));

    SetClientSize(500, 533);
    // Created once and reused for each + press. It shares the store, so the profiles it creates
    // appear when the list is refilled.
    m_newProfileDialog = std::make_unique<HvcsslvpnNewProfileDialog>(this, m_store);
    // With the list just filled nothing is selected, so ShowProfile(nullptr) returns at once and
    // the profile fields stay empty.
    FillProfileList();
    ShowProfile(nullptr);
    LoadGlobalSettings();
}

HvcsslvpnDialog::~HvcsslvpnDialog() = default;

// Refilling clears the selection, so the profile fields keep what they show while the global
// fields are reloaded.
void HvcsslvpnDialog::RefreshSettings()
{
    FillProfileList();
    ShowProfile(nullptr);
    LoadGlobalSettings();
}

void HvcsslvpnDialog::FillProfileList()
{
    // Emptying the list is not the user leaving a profile.
    m_changingList = true;
    // ClearAll removes the column as well as the items, so the column is added again below.
    m_profileList->ClearAll();
    int count = 0;
    // A null array or a count below one leaves the list with no column and no items.
    char **names = profile_names(m_store, &count);
    if (names && count >= 1) {
        m_profileList->InsertColumn(0, "Connections", wxLIST_FORMAT_LEFT, 100);
        for (int i = 0; i < count; ++i)
            m_profileList->InsertItem(i, FromLocal(names[i]));
    }
    free(names);
    m_changingList = false;
}

wxString HvcsslvpnDialog::GetSelectedProfileName() const
{
    // Starting from -1 finds the first selected item; with single selection there is at most one.
    long item = m_profileList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    return item < 0 ? wxString() : m_profileList->GetItemText(item);
}

// A null name means the list's selection. With none selected, or a name the locale cannot encode,
// the fields keep what they show.
void HvcsslvpnDialog::ShowProfile(const char *name)
{
    std::string chosen;
    if (name) {
        chosen = name;
    } else {
        std::optional<std::string> selected = ToLocal(GetSelectedProfileName());
        if (!selected || selected->empty())
            return;
        chosen = std::move(*selected);
    }
    // Each form field is shown through FromLocal, since the store holds locale bytes.
    const hvc::gui::ProfileForm form = hvc::gui::ReadProfileForm(m_store, chosen.c_str());
    m_server->ChangeValue(FromLocal(form.server));
    m_port->ChangeValue(FromLocal(form.port));
    m_user->ChangeValue(FromLocal(form.user));
    m_password->ChangeValue(FromLocal(form.password));
    m_certificate->ChangeValue(FromLocal(form.path));
    m_certificatePassword->ChangeValue(FromLocal(form.p12password));
}

void HvcsslvpnDialog::LoadGlobalSettings()
{
    const hvc::gui::GlobalForm form = hvc::gui::ReadGlobalForm(m_store);
    m_keepalive->SetValue(form.keepalive);
    m_autostart->SetValue(form.autostart);
    m_proxyServer->ChangeValue(FromLocal(form.proxyserver));
    m_proxyPort->ChangeValue(FromLocal(form.proxyport));
    m_proxyUser->ChangeValue(FromLocal(form.proxyuser));
    m_proxyPassword->ChangeValue(FromLocal(form.proxypasswd));
}

std::optional<wxString> HvcsslvpnDialog::ReadProfileFields(hvc::gui::ProfileForm &form) const
{
    return ReadFieldBytes({{m_server, "Server", &form.server},
                           {m_port, "Port", &form.port},
                           {m_user, "User", &form.user},
                           {m_password, "Password", &form.password},
                           {m_certificate, "Certificate", &form.path},
                           {m_certificatePassword, "Certificate password", &form.p12password}});
}

std::optional<wxString> HvcsslvpnDialog::ReadGlobalFields(hvc::gui::GlobalForm &form) const
{
    form.keepalive = m_keepalive->GetValue();
    form.autostart = m_autostart->GetValue();
    return ReadFieldBytes({{m_proxyServer, "Proxy", &form.proxyserver},
                           {m_proxyPort, "Proxy port", &form.proxyport},
                           {m_proxyUser, "Proxy user", &form.proxyuser},
                           {m_proxyPassword, "Proxy password", &form.proxypasswd}});
}

// Encoding, then ProfileFormError, then WriteProfileForm: each step runs only if the one before
// passed. The first failure's message is returned rather than shown, so callers choose when to
// show it.
std::optional<wxString> HvcsslvpnDialog::TrySaveProfile(const std::string &name)
{
    hvc::gui::ProfileForm form;
    if (auto why = ReadProfileFields(form))
        return why;
    std::optional<std::string> error = hvc::gui::ProfileFormError(form);
    if (!error)
        error = hvc::gui::WriteProfileForm(m_store, name.c_str(), form);
    if (error)
        return FromLocal(*error);
    return std::nullopt;
}

// With no name and no selection there is nothing to save, which counts as success. A failure is
// shown here and answered with false.
bool HvcsslvpnDialog::SaveProfile(const char *name)
{
    std::string chosen;
    if (name) {
        chosen = name;
    } else {
        std::optional<std::string> selected = ToLocal(GetSelectedProfileName());
        if (!selected || selected->empty())
            return true;
        chosen = std::move(*selected);
    }
    if (auto why = TrySaveProfile(chosen)) {
        ShowErrorBox(this, *why);
        return false;
    }
    return true;
}

// The same three steps as TrySaveProfile, for the global fields, showing the first failure itself.
bool HvcsslvpnDialog::SaveGlobalSettings()
{
    hvc::gui::GlobalForm form;
    std::optional<wxString> why = ReadGlobalFields(form);
    if (!why) {
        std::optional<std::string> error = hvc::gui::GlobalFormError(form);
        if (!error)
            error = hvc::gui::WriteGlobalForm(m_store, form);
        if (error)
            why = FromLocal(*error);
    }
    if (why) {
        ShowErrorBox(this, *why);
        return false;
    }
    return true;
}

void HvcsslvpnDialog::OnDone(wxCommandEvent &)
{
    // Everything is checked before anything is written, so a refusal leaves
    // the store as it was.
    std::optional<std::string> selected = ToLocal(GetSelectedProfileName());
    // A selected name the locale cannot encode counts as no selection, so only the global settings
    // are saved.
    const bool withProfile = selected && !selected->empty();
    hvc::gui::ProfileForm profile;
    hvc::gui::GlobalForm global;
    std::optional<wxString> why;
    if (withProfile)
        why = ReadProfileFields(profile);
    if (!why)
        why = ReadGlobalFields(global);
    if (!why) {
        // One call writes both; when nothing is selected, the profile is passed as a null name and
        // a null form.
        if (auto error = hvc::gui::SaveSettings(m_store, withProfile ? selected->c_str() : nullptr,
                                                withProfile ? &profile : nullptr, global))
            why = FromLocal(*error);
    }
    if (why) {
        ShowErrorBox(this, *why);
        return;
    }
    EndModalIfShown(this, wxID_OK);
}

void HvcsslvpnDialog::OnAddProfile(wxCommandEvent &)
{
    // The dialog is reused, so it is cleared before each showing; Cancel leaves the list as it is.
    m_newProfileDialog->ClearFields();
    if (m_newProfileDialog->ShowModal() == wxID_OK)
        FillProfileList();
}

void HvcsslvpnDialog::OnRemoveProfile(wxCommandEvent &)
{
    std::optional<std::string> name = ToLocal(GetSelectedProfileName());
    if (!name || name->empty())
        return;
    // A negative return is failure, which leaves the list untouched.
    if (profile_delete(m_store, name->c_str()) < 0) {
        ShowErrorBox(this, "Can not remove " + FromLocal(*name));
        return;
    }
    // After the refill nothing is selected, so ShowProfile returns without changing the fields.
    FillProfileList();
    ShowProfile(nullptr);
}

void HvcsslvpnDialog::OnBrowseCertificate(wxCommandEvent &)
{
    BrowseCertificateInto(m_certificate);
}

void HvcsslvpnDialog::OnVetoListEvent(wxListEvent &event)
{
    // Refuses both the list's label editing and the item-deletion events routed here.
    event.Veto();
}

void HvcsslvpnDialog::OnProfileSelected(wxListEvent &event)
{
    // Ignored while the list is being refilled or a refused selection waits to be restored, so the
    // fields keep the edits of the profile being put back.
    if (m_changingList || m_restorePending)
        return;
    if (std::optional<std::string> name = ToLocal(m_profileList->GetItemText(event.GetIndex())))
        ShowProfile(name->c_str());
}

void HvcsslvpnDialog::OnProfileDeselected(wxListEvent &event)
{
    if (m_changingList || m_restorePending)
        return;
    // Leaving a profile writes its fields to the store. For example, with item 0 selected and a
    // bad port typed, a click on item 2 deselects 0 and the save fails. From then until the
    // deferred restore, every selection event is ignored; the restore then deselects 2, selects 0
    // again and shows the message.
    const long item = event.GetIndex();
    std::optional<std::string> name = ToLocal(m_profileList->GetItemText(item));
    if (!name)
        return;
    std::optional<wxString> why = TrySaveProfile(*name);
    if (!why)
        return;
    // The list has already moved on: the selection is put back, and the box
    // is shown, once the list has finished handling the click or key.
    m_restorePending = true;
    // The item index and a copy of the message are captured, since this handler returns before the
    // lambda runs.
    CallAfter([this, item, text = *why] {
        RestoreSelection(item);
        ShowErrorBox(this, text);
    });
}

void HvcsslvpnDialog::RestoreSelection(long item)
{
    m_changingList = true;
    // Deselects every selected item other than the one to restore, under m_changingList so that
    // the deselection events save nothing.
    for (long other = m_profileList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); other >= 0;
         other = m_profileList->GetNextItem(other, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED))
        if (other != item)
            m_profileList->SetItemState(other, 0, wxLIST_STATE_SELECTED);
    // The index is checked because the list may hold fewer items by the time this runs.
    if (item < m_profileList->GetItemCount())
        m_profileList->SetItemState(item, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                                    wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    m_changingList = false;
    // Clearing this reopens the selection handlers for the user's next choice.
    m_restorePending = false;
}
