#include "common/encrypt.h"

#include "platform/fs/whole_file.h"

#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "secret.h"

namespace {

// The largest overhead of a container: a 16-byte salt, the 2-byte verifier
// and the 10-byte authentication code.
constexpr size_t max_container_overhead = 28;

int destination_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return ENCRYPT_FILE_ERR_DESTINATION;
    default:
        return ENCRYPT_FILE_ERR_WRITE;
    }
}

} // namespace

extern "C" int encrypt_file(const char *src, const char *dst, const char *key)
{
    if (src == nullptr || dst == nullptr)
        return ENCRYPT_FILE_ERR_SOURCE;
    // A FIFO or device as the source is refused, not waited on.
    whole_file::read_result in = whole_file::read_path(src, INT_MAX - max_container_overhead);
    if (!in.text)
        return ENCRYPT_FILE_ERR_SOURCE;
    const std::string &plain = *in.text;
    // Sealed before the destination is touched: a failure leaves it as it was.
    std::vector<unsigned char> sealed(plain.size() + max_container_overhead);
    int sealed_len = static_cast<int>(sealed.size());
    if (key == nullptr || encrypt_buffer(reinterpret_cast<const unsigned char *>(plain.data()),
                                         static_cast<int>(plain.size()), sealed.data(), &sealed_len, key) != ENC_OK)
        return ENCRYPT_FILE_ERR_KEY;
    // Replaced whole, so a reader never finds half a container.
    const whole_file::write_result out = whole_file::replace_path(
        dst, std::string_view(reinterpret_cast<const char *>(sealed.data()), static_cast<size_t>(sealed_len)));
    return out.error == 0 ? 0 : destination_error(out.error);
}
