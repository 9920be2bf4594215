// A gateway certificate printed field by field for the certificate question:
// whatever the certificate holds, every shown line is one line of text.
#include "../../engine/cert_text.h"
#include "../../engine/message.h"

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const unsigned char *p = data;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(size)), X509_free);
    if (!cert)
        return 0;
    const auto lines = hvc::cert_text::certificate_lines(cert.get());
    if (lines.empty() || lines.front() != "Certificate:")
        __builtin_trap();
    const std::string text = hvc::msg::dollar_lines(lines);
    size_t breaks = 0;
    for (unsigned char c : text) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            __builtin_trap();
        breaks += c == '$';
    }
    if (breaks + 1 != lines.size())
        __builtin_trap();
    return 0;
}
