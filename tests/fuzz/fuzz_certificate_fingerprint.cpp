// The fingerprint a certificate question carries: whatever the question's
// bytes, what comes out is empty or 32 colon-separated upper-case hex pairs
// that stand in the question as a line of their own.
#include "../../engine/message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view question(reinterpret_cast<const char *>(data), size);
    const std::string fp = hvc::msg::certificate_fingerprint(question);
    if (fp.empty())
        return 0;
    if (fp.size() != 95 || question.find("SHA-256 Fingerprint: " + fp) == std::string_view::npos)
        abort();
    for (size_t i = 0; i < fp.size(); ++i) {
        const char c = fp[i];
        const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok)
            abort();
    }
    return 0;
}
