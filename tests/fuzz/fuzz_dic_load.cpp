// Settings files as the dictionary store loads them: parse, read every key
// in every way the stores do, save the result and load it again.

#include "common/dic.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void read_all_ways(const dic_t *d, int depth)
{
    const int n = dic_get_count(d);
    char **keys = dic_get_keys(d);
    if (n > 0 && keys == nullptr)
        __builtin_trap();
    for (int i = 0; i < n; ++i) {
        const char *k = keys[i];
        if (k == nullptr)
            continue;
        std::free(dic_get_str(d, k));
        dic_get_int(d, k);
        if (parray_t *list = dic_get_str_parray(d, k))
            parray_destroy_free(list);
        if (dic_t *sub = dic_get_dic(d, k)) {
            if (depth < 8)
                read_all_ways(sub, depth + 1);
            dic_destroy(sub);
        }
        std::free(keys[i]);
    }
    std::free(keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    static const int fd = memfd_create("dic_load", 0);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    dic_t *d = dic_load_from_fd(fd);
    if (d == nullptr)
        return 0;
    read_all_ways(d, 0);
    const int before = dic_get_count(d);
    lseek(fd, 0, SEEK_SET);
    if (dic_save_to_fd(d, fd) != 0) {
        // Refused only for what the writer cannot hold whole (a text with a
        // NUL inside), and then nothing changed.
        std::string now(size, '\0');
        if (pread(fd, now.data(), size, 0) != static_cast<ssize_t>(size) ||
            now != std::string(reinterpret_cast<const char *>(data), size))
            __builtin_trap();
        dic_destroy(d);
        return 0;
    }
    dic_destroy(d);
    dic_t *again = dic_load_from_fd(fd);
    if (again == nullptr || dic_get_count(again) != before)
        __builtin_trap();
    dic_destroy(again);
    return 0;
}
