/*
 * Converts between the locale's byte strings and wxString, and reads gateway texts, after the
 * hvc::gui helpers, as UTF-8.
 */
#include "local_text.h"

#include "prompt_text.h"

#include <wx/strconv.h>

wxString FromLocal(const char *text)
{
    return text ? wxString(text, wxConvLocal) : wxString();
}

wxString FromLocal(const std::string &text)
{
    return wxString(text.c_str(), wxConvLocal);
}

std::optional<std::string> ToLocal(const wxString &text)
{
    // Answered early because an empty text converts to zero bytes, which the check below treats as
    // failure.
    if (text.empty())
        return std::string();
    const wxScopedCharBuffer bytes = text.mb_str(wxConvLocal);
    if (!bytes.data() || bytes.length() == 0)
        return std::nullopt;
    return std::string(bytes.data(), bytes.length());
}

wxString FromGateway(const char *text)
{
    return text ? wxString::FromUTF8(hvc::gui::GatewayText(text)) : wxString();
}

wxString FromGatewayLines(const char *text)
{
    return text ? wxString::FromUTF8(hvc::gui::GatewayLines(text)) : wxString();
}
