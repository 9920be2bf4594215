// The dictionary store's text lists: every list of texts that can be stored
// comes back from a save and a load with the same texts in the same order
// (null items are left out); one that cannot be stored is refused whole.
//
// Input: the texts, separated by line feeds; an item "\x01" stands for a
// null item.
#include "common/dic.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> texts;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    for (size_t start = 0; start <= in.size();) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos)
            end = in.size();
        texts.emplace_back(in.substr(start, end - start));
        start = end + 1;
    }
    parray_t *list = parray_create(0);
    std::vector<std::string> expected;
    for (const auto &t : texts) {
        if (t == "\x01") {
            parray_add(list, const_cast<char *>("placeholder"));
            list->items[list->count - 1] = nullptr;
            continue;
        }
        parray_add(list, const_cast<char *>(t.c_str()));
        expected.push_back(t.substr(0, t.find('\0')));
    }
    dic_t *d = dic_create();
    dic_set_str(d, "keep", "before");
    const int rc = dic_set_str_parray(d, "list", list);
    parray_destroy(list);
    if (rc == 0 || rc == -3) {
        const int fd = memfd_create("dic_lists", MFD_CLOEXEC);
        if (fd >= 0 && dic_save_to_fd(d, fd) == 0) {
            dic_t *back = dic_load_from_fd(fd);
            if (back == nullptr)
                __builtin_trap();
            parray_t *got = dic_get_str_parray(back, "list");
            if (rc == -3 && got != nullptr)
                __builtin_trap(); // a refused list leaves nothing behind
            if (rc == 0) {
                std::vector<std::string> read;
                for (int i = 0; got && i < parray_count(got); ++i)
                    read.emplace_back(static_cast<const char *>(parray_at(got, i)));
                if (read != expected)
                    __builtin_trap();
            }
            if (got)
                parray_destroy_free(got);
            dic_destroy(back);
        }
        if (fd >= 0)
            close(fd);
    } else {
        __builtin_trap();
    }
    dic_destroy(d);
    return 0;
}
