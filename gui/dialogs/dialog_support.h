// What the client's windows share: the refusal box, the end of a modal loop,
// the PKCS#12 file chooser behind the "..." buttons, reading fields as the
// store takes them, and keeping fixed layouts whole on GTK 3.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/string.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>

#include <initializer_list>
#include <optional>
#include <string>

// Refused input: modal box captioned "Error" with an OK button and the
// information icon.
void ShowErrorBox(wxWindow *parent, const wxString &message);

// Ends the dialog's modal loop with `code` when the dialog is in one; a
// dialog that is not shown modally is left alone.
void EndModalIfShown(wxDialog *dialog, int code);

// Lets the user pick a PKCS#12 file and puts its full path into `field`,
// replacing what it held; a cancelled choice changes nothing.
void BrowseCertificateInto(wxTextCtrl *field);

// The window keeps `client` as its client size and cannot be resized: the
// outer size is read back and made both its minimum and its maximum.
void FixClientSize(wxTopLevelWindow *window, const wxSize &client);

// A label created at the size its text needs keeps showing all of it in
// another font (the toolkit does not resize it by itself).
void SetLabelFont(wxStaticText *label, const wxFont &font);

// A text field read as the store takes it: `what` names the field when its
// text cannot be written in the locale's encoding.
struct FieldBytes {
    const wxTextCtrl *field;
    const char *what;
    std::string *out;
};

// Reads the fields in order; stops at the first that the locale cannot
// encode and returns the message that says so, else nullopt.
std::optional<wxString> ReadFieldBytes(std::initializer_list<FieldBytes> fields);

// A fixed button size that cuts its label on this toolkit is widened the
// least that shows the whole label; position and height stay.
void GrowToShowLabel(wxButton *button);
