// The engine's questions as the graphical client shows them, and the
// answers it sends back.
#pragma once

#include "message.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace hvc::gui {

// The kind of question and the text after its "Certificate:" or
// "ChangePassword:" start (the whole text for any other question), as the
// command-line client tells them too.
using PromptKind = hvc::msg::question_kind;
using Prompt = hvc::msg::question_parts;
Prompt ClassifyPrompt(std::string_view prompt);

// The longest start of text that has at most max_bytes bytes and does not
// split a character of the locale's multibyte encoding.
size_t CharBoundaryPrefix(std::string_view text, size_t max_bytes);

// A free-text question as shown: its first 127 bytes (cut at a character
// boundary), then a line break for the first blank after every run of more
// than 30 characters (line breaks already there do not count).
std::string CutPrompt(std::string_view prompt);
std::string WrapPrompt(std::string_view prompt);

// Places the answer in a caller's buffer of `size` bytes (size > 0): cut at
// a character boundary to fit with its NUL. The bytes used, NUL included.
int CopyAnswer(std::string_view answer, char *buf, size_t size);

// "$" in a gateway text stands for a line break.
std::string DollarsToLineBreaks(std::string_view text);

// A text of the engine's that may carry a gateway's words, as the window
// shows it: UTF-8, whatever the locale, with a replacement character for
// each byte that is not; every control character and bidirectional override
// shown as an escape (hvc::shown_text). Never empty for a text that is not.
std::string GatewayText(std::string_view text);
// The same with each "$" a line break: a question's text.
std::string GatewayLines(std::string_view text);
// A free-text question as shown: GatewayText cut to its first 127 bytes
// without splitting a character, then wrapped as WrapPrompt does.
std::string ShownPrompt(std::string_view prompt);

} // namespace hvc::gui
