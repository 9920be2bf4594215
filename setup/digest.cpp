/*
 * Computes SHA-256 digests as lower-case hexadecimal through OpenSSL's EVP interface. sha256_file
 * opens the path and passes its descriptor to sha256_fd, which reads in fixed pieces and ends with
 * digest_to_hex; each failure returns -1, and the deleters free the context and close the file.
 */
#include "digest.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t piece_size = 32768;

struct md_ctx_free {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};

} // namespace

void digest_to_hex(const unsigned char digest[32], char out[SHA256_HEX_SIZE])
{
    static const char hex[] = "0123456789abcdef";
    // Each byte becomes two characters, high nibble first: 0xa7 gives "a7", so the 32 bytes fill
    // out[0..63] and out[64] holds the NUL.
    for (int i = 0; i < 32; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[64] = '\0';
}

int sha256_fd(int fd, char out[SHA256_HEX_SIZE])
{
    std::vector<unsigned char> piece;
    try {
        piece.resize(piece_size);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
        return -1;
    off_t offset = 0;
    for (;;) {
        // pread at an explicit offset reads from the start whatever the descriptor's position, and
        // leaves that position unchanged.
        ssize_t n = pread(fd, piece.data(), piece.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<size_t>(n)) != 1)
            return -1;
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != 32)
        return -1;
    digest_to_hex(digest, out);
    return 0;
}

int sha256_file(const char *path, char out[SHA256_HEX_SIZE])
{
    std::unique_ptr<FILE, file_close> f(fopen(path, "rb"));
    if (!f)
        return -1;
    return sha256_fd(fileno(f.get()), out);
}
