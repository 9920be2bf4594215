// The engine and the profile store speak byte strings in the locale's
// encoding; the toolkit speaks wide strings. Every crossing goes through here.
#pragma once

#include <wx/string.h>

#include <optional>
#include <string>

// A null text reads as empty; bytes the locale cannot decode give an empty text.
wxString FromLocal(const char *text);
wxString FromLocal(const std::string &text);

// A text of the engine's that may carry a gateway's words (notices,
// questions, the certificate): as text, never empty for a text that is not
// (hvc::gui::GatewayText). FromGatewayLines also turns each "$" into a line
// break, for the questions' texts. A null text reads as empty.
wxString FromGateway(const char *text);
wxString FromGatewayLines(const char *text);

// nullopt when the locale's encoding cannot represent the text, which would
// otherwise arrive as an empty string.
std::optional<std::string> ToLocal(const wxString &text);
