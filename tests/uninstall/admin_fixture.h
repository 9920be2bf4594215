// Administrator accounts for the tests that ask for administrator rights:
// lines "name:hex" with the SHA-256 of the password, under the macOS root.
#pragma once

#include "support/mac_root.h"

#include <openssl/evp.h>

#include <cstdio>
#include <string>

namespace uninstall_test {

inline std::string sha256_hex(const std::string &s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    char b[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", md[i]);
        out += b;
    }
    return out;
}

inline std::string admin_line(const std::string &name, const std::string &password)
{
    return name + ":" + sha256_hex(password) + "\n";
}

inline void write_admins(const hvc::test::MacRoot &root, const std::string &lines)
{
    root.write("/etc/admin_accounts", lines);
}

} // namespace uninstall_test
