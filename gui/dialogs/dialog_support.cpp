#include "dialog_support.h"

#include "local_text.h"

#include <wx/filedlg.h>
#include <wx/msgdlg.h>

void ShowErrorBox(wxWindow *parent, const wxString &message)
{
    wxMessageBox(message, "Error", wxOK | wxICON_INFORMATION, parent);
}

void EndModalIfShown(wxDialog *dialog, int code)
{
    if (dialog && dialog->IsModal())
        dialog->EndModal(code);
}

void BrowseCertificateInto(wxTextCtrl *field)
{
    wxFileDialog chooser(nullptr, "Choose a PKCS#12 file", "", "", "*.*", wxFD_OPEN | wxFD_FILE_MUST_EXIST,
                         wxDefaultPosition, wxDefaultSize, "filedlg");
    // The GTK file dialog calls itself "filedialog", whatever name it is given.
    chooser.SetName("filedlg");
    if (chooser.ShowModal() == wxID_OK)
        field->ChangeValue(chooser.GetPath());
}

void FixClientSize(wxTopLevelWindow *window, const wxSize &client)
{
    // Old hints would hold the window at its previous size.
    window->SetSizeHints(wxDefaultSize, wxDefaultSize);
    window->SetClientSize(client);
    const wxSize outer = window->GetSize();
    window->SetSizeHints(outer, outer);
}

void SetLabelFont(wxStaticText *label, const wxFont &font)
{
    label->SetFont(font);
    // The toolkit takes the new font into its own measure only once the
    // window is on screen; the text's extent in that font is known now. Its
    // measure adds a pixel to the width so that GTK never wraps the text.
    wxSize size = label->GetBestSize();
    size.IncTo(label->GetTextExtent(label->GetLabelText()) + wxSize(1, 0));
    label->SetSize(size);
}

std::optional<wxString> ReadFieldBytes(std::initializer_list<FieldBytes> fields)
{
    for (const FieldBytes &f : fields) {
        std::optional<std::string> bytes = ToLocal(f.field->GetValue());
        if (!bytes)
            return wxString::Format("%s: the text can not be written in the local character set", f.what);
        *f.out = std::move(*bytes);
    }
    return std::nullopt;
}

void GrowToShowLabel(wxButton *button)
{
    // What the toolkit puts around a label (frame and padding): a twin with
    // a label long enough to pass the minimum button width shows it.
    const wxString label = button->GetLabel();
    const wxString longer = label + wxString('M', 20);
    auto *twin = new wxButton(button->GetParent(), wxID_ANY, longer, wxPoint(-1000, -1000));
    const int frame = twin->GetBestSize().x - twin->GetTextExtent(longer).x;
    delete twin;
    wxSize size = button->GetSize();
    const int need = button->GetTextExtent(label).x + frame;
    if (size.x < need) {
        size.x = need;
        button->SetMinSize(size);
        button->SetSize(size);
    }
}
