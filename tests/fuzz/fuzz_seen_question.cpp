// Whether a gateway's question reads like one of the clients' own: whatever
// the bytes, the decision is made, a question whose text as seen begins with
// either word exactly is marked, and so is any text followed by either word.
#include "../../engine/message.h"
#include "../../engine/shown_text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string raw(reinterpret_cast<const char *>(data), size);
    const bool marked = hvc::msg::reads_as_client_question(raw);
    if (hvc::msg::kind_of_question(hvc::seen_text(raw)).kind != hvc::msg::question_kind::text && !marked)
        __builtin_trap();
    for (const char *word : {"Certificate:", "ChangePassword:"})
        if (!hvc::msg::reads_as_client_question(raw + word))
            __builtin_trap();
    return 0;
}
