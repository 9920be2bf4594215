// What the graphical client reads from the gateway through the engine (the
// client options, the questions) and the server text a user types.

#include "../../gui/model/gateway_options.h"
#include "../../gui/model/prompt_text.h"
#include "../../gui/model/server_address.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    (void)utf8;
    const std::string text(reinterpret_cast<const char *>(data), size);

    const hvc::gui::GatewayOptions o = hvc::gui::ParseGatewayOptions(text.c_str());
    for (int v : {o.save_password, o.keep_alive, o.auto_connect})
        if (v < -1 || v > 2)
            __builtin_trap();

    const std::string prompt(text.c_str()); // the engine's texts end at a NUL
    const hvc::gui::Prompt kind = hvc::gui::ClassifyPrompt(prompt);
    if (kind.rest.size() > prompt.size())
        __builtin_trap();
    const std::string cut = hvc::gui::CutPrompt(prompt);
    if (cut.size() > 127 || prompt.compare(0, cut.size(), cut) != 0)
        __builtin_trap();
    if (hvc::gui::WrapPrompt(cut).size() != cut.size())
        __builtin_trap();
    char answer[16];
    const int n = hvc::gui::CopyAnswer(prompt, answer, sizeof answer);
    if (n < 1 || n > static_cast<int>(sizeof answer) || answer[n - 1] != '\0' || strlen(answer) != size_t(n - 1))
        __builtin_trap();

    // Gateway text as the window shows it: never empty, never a control.
    for (const std::string &shown : {hvc::gui::GatewayText(text), hvc::gui::GatewayLines(text)}) {
        if (!text.empty() && shown.empty())
            __builtin_trap();
        for (unsigned char c : shown)
            if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f)
                __builtin_trap();
    }
    if (hvc::gui::ShownPrompt(text).size() > 127)
        __builtin_trap();

    const size_t line = text.find('\n');
    const hvc::gui::GatewayAddress a =
        hvc::gui::ResolveServerText(text.substr(0, line), line == std::string::npos ? "" : text.substr(line + 1));
    if (a.valid && (a.host.empty() || a.host.size() > 511 || a.realm.size() > 127))
        __builtin_trap();
    return 0;
}
