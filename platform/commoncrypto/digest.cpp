/*
 * Hex digests over OpenSSL's one-shot EVP_Digest: both public functions hand their algorithm to
 * one shared helper, which returns an empty string when hashing fails.
 */
#include "platform/commoncrypto/digest.h"

#include <openssl/evp.h>

namespace cc {

namespace {

std::string digest_hex(std::string_view bytes, const EVP_MD *kind)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &len, kind, nullptr) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * len);
    for (unsigned int i = 0; i < len; ++i) {
        // The high nibble comes first, so the byte 0xa5 gives "a5".
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes)
{
    return digest_hex(bytes, EVP_md5());
}

std::string sha256_hex(std::string_view bytes)
{
    return digest_hex(bytes, EVP_sha256());
}

}  // namespace cc
