// The engine and the profile store speak byte strings in the locale's
// encoding; the toolkit speaks wide strings. Every crossing goes through here.
#pragma once

#include <wx/string.h>

#include <optional>
#include <string>

// A null text reads as empty; bytes the locale cannot decode give an empty text.
wxString FromLocal(const char *text);
wxString FromLocal(const std::string &text);

// nullopt when the locale's encoding cannot represent the text, which would
// otherwise arrive as an empty string.
std::optional<std::string> ToLocal(const wxString &text);
