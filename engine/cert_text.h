// The gateway certificate as the certificate question shows it: field by
// field, in the layout of the TLS library's own print, each field taken
// from the certificate itself. A field's value is the gateway's text, so a
// line holds it raw; the question passes every line through shown_text
// (hvc::msg::dollar_lines) before anyone sees it. No value can add a line:
// an extension that prints on several lines is shown on one.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

namespace hvc::cert_text {

// The lines, the first being "Certificate:".
std::vector<std::string> certificate_lines(X509 *cert);

// SHA-256 of the certificate's DER as uppercase hex pairs joined by ":";
// empty when it cannot be taken.
std::string sha256_fingerprint_text(X509 *cert);

} // namespace hvc::cert_text
