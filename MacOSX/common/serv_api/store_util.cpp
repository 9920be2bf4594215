/*
 * Helpers shared by the property-list stores. They form a file name, open a dictionary from a path
 * or descriptor with common result codes, read integer and text keys, and save. save first runs
 * check_file_loads, so an existing file that does not load is never written over.
 */
#include "common/serv_api/store_util.h"

#include "common/common.h"
#include "common/serv_api/store_kept.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace store {

const char *file_name(char (&buf)[kNameBufSize], const char *dir, const char *file)
{
    // A null dir means the configuration folder. The joined path is cut to fit kNameBufSize with
    // its terminator.
    char conf[kNameBufSize];
    if (!dir) {
        hvcc_get_conf_dir(conf, sizeof conf);
        dir = conf;
    }
    std::string path = std::string(dir) + "/" + file;
    copy_cut(buf, sizeof buf, path.c_str());
    return buf;
}

dic_ptr open_file(const char *path, int &result)
{
    if (!path || !*path) {
        result = -1;
        return nullptr;
    }
    dic_ptr dic(dic_load_from_file(path));
    // Any load failure reads as -2, whatever its cause.
    result = dic ? 0 : -2;
    return dic;
}

dic_ptr open_fd(int fd, int &result)
{
    if (fd < 0) {
        result = -1;
        return nullptr;
    }
    dic_ptr dic(dic_load_from_fd(fd));
    result = dic ? 0 : -2;
    return dic;
}

int save(const dic_t *dic, const char *path, int fd)
{
    if (const int r = check_file_loads(path, fd, path ? path : "settings"); r != 0)
        return r;
    // A path takes precedence over the descriptor whenever one is given.
    return path ? dic_save_to_file(dic, path) : dic_save_to_fd(dic, fd);
}

bool has_key(const dic_t *dic, const char *key)
{
    std::unique_ptr<pl_string_t, decltype(&pl_string_release)> k(pl_string_create(key), &pl_string_release);
    return k && dic_has_key(dic, k.get()) == 1;
}

void take_int(const dic_t *dic, const char *key, int &field)
{
    int v = dic_get_int(dic, key);
    // Negative values, including the -1 of a missing key, leave the field as it was.
    if (v >= 0)
        field = v;
}

bool take_text(const dic_t *dic, const char *key, char *field, size_t width)
{
    heap_text v(dic_get_str(dic, key));
    if (!v)
        return false;
    copy_cut(field, width, v.get());
    return true;
}

std::vector<std::string_view> split_any(std::string_view text, std::string_view delims)
{
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(delims, pos);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > pos)
            pieces.push_back(text.substr(pos, end - pos));
        // Consecutive delimiters leave empty pieces, which are dropped: "a,,b" gives "a" and "b".
        pos = end + 1;
    }
    return pieces;
}

int dec_value(std::string_view text)
{
    // At most 64 characters are read. strtoll stops at the first non-digit, giving 0 when there is
    // none, and "99999999999" clamps to INT_MAX.
    std::string copy(text.substr(0, 64));
    long long v = std::strtoll(copy.c_str(), nullptr, 10);
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

}  // namespace store
