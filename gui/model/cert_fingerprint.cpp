/*
 * Passes the engine's certificate question to the shared message code and returns the fingerprint
 * it reports.
 */
#include "cert_fingerprint.h"

#include "message.h"

namespace hvc::gui {

std::string CertificateFingerprint(std::string_view certificate_question)
{
    return hvc::msg::certificate_fingerprint(certificate_question);
}

} // namespace hvc::gui
