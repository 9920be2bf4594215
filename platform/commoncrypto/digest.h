// Message digests as the platform's CommonCrypto offers them, in the
// lowercase hexadecimal form the callers store and compare; over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace cc {

// The lowercase hexadecimal digest of the bytes (32 digits for MD5, 64 for
// SHA-256); empty when the digest cannot be made.
std::string md5_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

}  // namespace cc
