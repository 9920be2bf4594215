// Which certificate the user accepted: an acceptance holds only for a
// certificate with the same SHA-256 fingerprint, whatever its fields say.
#pragma once

#include <string>
#include <string_view>

namespace hvc::gui {

// The SHA-256 fingerprint that the engine's certificate question carries;
// empty when it has none, and such a question is always asked.
std::string CertificateFingerprint(std::string_view certificate_question);

} // namespace hvc::gui
