#include "common/encrypt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "io.h"
#include "secret.h"
#include "unique_fd.h"

namespace {

// The largest overhead of a container: a 16-byte salt, the 2-byte verifier
// and the 10-byte authentication code.
constexpr size_t max_container_overhead = 28;

bool read_all(int fd, std::vector<unsigned char> &data)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < 0 || st.st_size > INT_MAX - static_cast<off_t>(max_container_overhead))
        return false;
    data.resize(static_cast<size_t>(st.st_size));
    return data.empty() || readn(fd, data.data(), data.size()) == 0;
}

} // namespace

extern "C" int encrypt_file(const char *src, const char *dst, const char *key)
{
    if (src == nullptr || dst == nullptr)
        return ENCRYPT_FILE_ERR_SOURCE;
    hvc::unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> plain;
    if (!in || !read_all(in.get(), plain))
        return ENCRYPT_FILE_ERR_SOURCE;
    // Sealed before the destination is touched: a failure leaves it as it was.
    std::vector<unsigned char> sealed(plain.size() + max_container_overhead);
    int sealed_len = static_cast<int>(sealed.size());
    if (key == nullptr ||
        encrypt_buffer(plain.data(), static_cast<int>(plain.size()), sealed.data(), &sealed_len, key) != ENC_OK)
        return ENCRYPT_FILE_ERR_KEY;
    hvc::unique_fd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out)
        return ENCRYPT_FILE_ERR_DESTINATION;
    if (writen(out.get(), sealed.data(), static_cast<size_t>(sealed_len)) != 0)
        return ENCRYPT_FILE_ERR_WRITE;
    return 0;
}
