#include "cert_fingerprint.h"

#include "secret.h"

#include <openssl/evp.h>

namespace hvc::gui {

std::string CertificateFingerprint(std::string_view printed_certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(printed_certificate.data(), printed_certificate.size(), digest, &length, EVP_sha256(),
                   nullptr) != 1)
        return {};
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    int capacity = sizeof hex;
    if (bin2hex(digest, static_cast<int>(length), hex, &capacity) != 0)
        return {};
    return std::string(hex, static_cast<size_t>(capacity));
}

} // namespace hvc::gui
