/*
 * Classifies the engine's questions, cuts, wraps and cleans their text for display, and copies
 * answers into a caller's buffer. Cuts never split a character: CharBoundaryPrefix walks the
 * locale's multibyte encoding for raw text, while ShownPrompt backs up over UTF-8 continuation
 * bytes in text already made UTF-8.
 */
#include "prompt_text.h"

#include "message.h"
#include "shown_text.h"

#include <cstring>
#include <cwchar>

namespace hvc::gui {

namespace {

constexpr size_t shown_prompt_bytes = 127;
constexpr int wrap_after = 30;

} // namespace

Prompt ClassifyPrompt(std::string_view prompt)
{
    return hvc::msg::kind_of_question(prompt);
}

size_t CharBoundaryPrefix(std::string_view text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text.size();
    std::mbstate_t state{};
    size_t pos = 0;
    while (pos < max_bytes) {
        size_t n = std::mbrlen(text.data() + pos, text.size() - pos, &state);
        // mbrlen gives 0 for a NUL and -1 or -2 for an invalid or incomplete sequence; each of
        // these advances one byte, so the loop always moves forward.
        if (n == 0)
            n = 1; // an embedded NUL is one character
        else if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
            // Not a character of this encoding: count the byte alone.
            state = std::mbstate_t{};
            n = 1;
        }
        // A character that would cross max_bytes is left out whole.
        if (pos + n > max_bytes)
            break;
        pos += n;
    }
    return pos;
}

std::string CutPrompt(std::string_view prompt)
{
    return std::string(prompt.substr(0, CharBoundaryPrefix(prompt, shown_prompt_bytes)));
}

std::string WrapPrompt(std::string_view prompt)
{
    std::string out(prompt);
    int column = 0;
    for (char &c : out) {
        // A blank after more than 30 counted characters becomes a break, which itself counts as
        // column 1; newlines already in the text do not reset the count.
        if (c == ' ' && column > wrap_after) {
            c = '\n';
            column = 1;
        } else {
            ++column;
        }
    }
    return out;
}

int CopyAnswer(std::string_view answer, char *buf, size_t size)
{
    if (!buf || size == 0)
        return 0;
    const size_t n = CharBoundaryPrefix(answer, size - 1);
    memcpy(buf, answer.data(), n);
    buf[n] = '\0';
    // E.g. the answer "abc" in a 3-byte buffer copies "ab" and returns 3.
    return static_cast<int>(n + 1);
}

std::string DollarsToLineBreaks(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c == '$')
            c = '\n';
    return out;
}

std::string GatewayText(std::string_view text)
{
    return hvc::shown_text(text, {.replace_invalid = true});
}

std::string GatewayLines(std::string_view text)
{
    return DollarsToLineBreaks(GatewayText(text));
}

std::string ShownPrompt(std::string_view prompt)
{
    std::string text = GatewayText(prompt);
    if (text.size() > shown_prompt_bytes) {
        size_t keep = shown_prompt_bytes;
        // Stepping back over bytes of the form 10xxxxxx stops on a UTF-8 lead byte, so the cut
        // keeps characters whole.
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80)
            --keep;
        text.resize(keep);
    }
    return WrapPrompt(text);
}

} // namespace hvc::gui
