// Text that came from a gateway, made safe to show. Whatever a gateway or
// its certificate says (page messages, token and PIN questions, certificate
// fields, the XML configuration, the proxy's answer) reaches a terminal, a
// window or the log only through shown_text: it cannot move a cursor, clear a
// screen, set a title, hide a line, turn text around, or break a line.
//
// The text is read as UTF-8. A byte that is not part of a valid sequence is
// shown as \xNN (or, for a window, as U+FFFD). Code points of the kinds that
// control rather than show (general categories Cc, Zl, Zp and Cf of Unicode
// 14.0.0, every bidirectional control among them) are shown escaped: \xNN up
// to U+00FF, \uNNNN up to U+FFFF, \UNNNNNNNN above. The tab stays, and so do
// U+200C and U+200D, which Persian, Indic scripts and emoji sequences need. A
// backslash stays a backslash: an escape that the gateway wrote itself is text
// like any other.
#pragma once

#include <string>
#include <string_view>

namespace hvc {

struct shown_rules {
    // "$" becomes \x24: for texts that go into a line whose line breaks are
    // "$" (the engine's questions), where only the engine may break a line.
    bool escape_dollar = false;
    // Bytes that are not UTF-8 become U+FFFD rather than \xNN: for a window,
    // which shows characters rather than bytes.
    bool replace_invalid = false;
};

std::string shown_text(std::string_view raw, shown_rules rules = {});

// shown_text of at most the first `max` bytes of `raw`, followed by "..."
// when it was longer: a peer's text inside a line that must stay short.
std::string shown_text_cut(std::string_view raw, size_t max, shown_rules rules = {});

// True for the code points that shown_text escapes.
bool escaped_code_point(char32_t c);

} // namespace hvc
