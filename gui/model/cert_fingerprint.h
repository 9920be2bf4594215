// Which certificate the user accepted: the engine shows an untrusted
// gateway certificate as its printed form, and an acceptance holds only for
// a certificate whose printed form is the same.
#pragma once

#include <string>
#include <string_view>

namespace hvc::gui {

// SHA-256 of the printed certificate as 64 lowercase hexadecimal digits.
std::string CertificateFingerprint(std::string_view printed_certificate);

} // namespace hvc::gui
