#include "common/dic.h"
#include "common/no_throw.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>


struct dic {
    pl::dict_ptr d;
};

namespace {

char *heap_copy(const std::string &text)
{
    return strdup(text.c_str());
}

dic_t *make_handle(pl::dict_ptr d)
{
    if (!d)
        return nullptr;
    auto h = std::make_unique<dic>();
    h->d = std::move(d);
    return h.release();
}

const pl::value *find(const dic_t *h, const char *key)
{
    if (h == nullptr || !h->d || key == nullptr)
        return nullptr;
    const auto it = h->d->entries.find(std::string_view(key));
    return it == h->d->entries.end() ? nullptr : &it->second;
}

// Leading blanks, a sign and decimal digits; 0 when there are none, and the
// nearest 32-bit value when the digits run past the range.
int text_int_value(const std::string &text)
{
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(p, &end, 10);
    if (end == p)
        return 0;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int number_int_value(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (d <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(d);
}

// Whether `target` is `from` or nested somewhere inside it; storing such a
// dictionary would make it contain itself.
bool reaches(const pl::dict &from, const pl::dict *target, int depth = 0)
{
    if (&from == target)
        return true;
    if (depth > 512)
        return true;
    for (const auto &[key, val] : from.entries)
        if (auto sub = std::get_if<pl::dict_ptr>(&val); sub && *sub && reaches(**sub, target, depth + 1))
            return true;
    return false;
}

// The decimal index of a list key ("0", "17"), or -1 for any other key.
long list_index(std::string_view key)
{
    if (key.empty() || key.size() > 9 || (key.size() > 1 && key[0] == '0'))
        return -1;
    long n = 0;
    for (char c : key) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Setters work only on dictionaries made by dic_create.
bool writable(const dic_t *h)
{
    return h != nullptr && h->d && !h->d->read_only;
}

dic_t *do_dic_create(void)
{
    return make_handle(std::make_shared<pl::dict>());
}

int do_dic_destroy(dic_t *h)
{
    std::unique_ptr<dic> owned(h);
    if (!owned || !owned->d)
        return -1;
    return 0;
}

dic_t *do_dic_load_from_file(const char *path)
{
    if (path == nullptr || path[0] == '\0')
        return nullptr;
    const auto data = pl::read_file(path);
    if (!data)
        return nullptr;
    return make_handle(pl::parse({reinterpret_cast<const unsigned char *>(data->data()), data->size()}));
}

dic_t *do_dic_load_from_fd(int fd)
{
    if (fd <= 0)
        return nullptr;
    // Read into memory rather than mapped: another process may shrink the
    // file while it is parsed.
    const auto data = pl::read_fd(fd);
    if (!data)
        return nullptr;
    return make_handle(pl::parse({reinterpret_cast<const unsigned char *>(data->data()), data->size()}));
}

int do_dic_save_to_file(const dic_t *h, const char *path)
{
    if (h == nullptr || !h->d || path == nullptr)
        return -1;
    const auto xml = pl::to_xml(*h->d);
    if (!xml)
        return -1;
    if (!pl::valid_utf8(path))
        return -2;
    return pl::write_file(path, *xml);
}

int do_dic_save_to_fd(const dic_t *h, int fd)
{
    if (h == nullptr || !h->d || fd < 0)
        return -1;
    const auto xml = pl::to_xml(*h->d);
    if (!xml)
        return -1;
    if (pl::write_fd(fd, *xml) != 0)
        return -2;
    // Where a single write from the start would have left it.
    lseek(fd, static_cast<off_t>(xml->size()), SEEK_SET);
    return 0;
}

int do_dic_get_count(const dic_t *h)
{
    if (h == nullptr || !h->d)
        return -1;
    return static_cast<int>(h->d->entries.size());
}

char **do_dic_get_keys(const dic_t *h)
{
    const int count = dic_get_count(h);
    if (count <= 0)
        return nullptr;
    auto **keys = static_cast<char **>(std::calloc(static_cast<size_t>(count), sizeof(char *)));
    if (keys == nullptr)
        return nullptr;
    int i = 0;
    for (const auto &[key, val] : h->d->entries)
        keys[i++] = heap_copy(key);
    return keys;
}

char *do_Copy_CFStringRefToCString(const pl_string_t *str)
{
    if (str == nullptr)
        return nullptr;
    return heap_copy(str->text);
}

char *do_dic_get_str(const dic_t *h, const char *key)
{
    const pl::value *v = find(h, key);
    const auto *text = v ? std::get_if<std::string>(v) : nullptr;
    return text ? heap_copy(*text) : nullptr;
}

int do_dic_get_int(const dic_t *h, const char *key)
{
    const pl::value *v = find(h, key);
    if (v == nullptr)
        return -1;
    if (const auto *i = std::get_if<int64_t>(v))
        return static_cast<int32_t>(static_cast<uint32_t>(*i));
    if (const auto *r = std::get_if<double>(v))
        return number_int_value(*r);
    if (const auto *text = std::get_if<std::string>(v))
        return text_int_value(*text);
    return -1;
}

int do_dic_get_int_checked(const dic_t *h, const char *key, int32_t *value)
{
    const pl::value *v = find(h, key);
    if (v == nullptr || value == nullptr)
        return -1;
    long long n = 0;
    if (const auto *i = std::get_if<int64_t>(v)) {
        n = *i;
    } else if (const auto *r = std::get_if<double>(v)) {
        if (!(*r > static_cast<double>(INT32_MIN) - 1 && *r < static_cast<double>(INT32_MAX) + 1))
            return -2;
        n = static_cast<long long>(*r);
    } else if (const auto *text = std::get_if<std::string>(v)) {
        const char *p = text->c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            ++p;
        errno = 0;
        char *end = nullptr;
        n = std::strtoll(p, &end, 10);
        if (end == p)
            n = 0;
        else if (errno == ERANGE)
            return -2;
    } else {
        return -1;
    }
    if (n < INT32_MIN || n > INT32_MAX)
        return -2;
    *value = static_cast<int32_t>(n);
    return 0;
}

dic_t *do_dic_get_dic(const dic_t *h, const char *key)
{
    const pl::value *v = find(h, key);
    const auto *sub = v ? std::get_if<pl::dict_ptr>(v) : nullptr;
    return sub ? make_handle(*sub) : nullptr;
}

int do_dic_set_str(dic_t *h, const char *key, const char *text)
{
    if (!writable(h) || key == nullptr || text == nullptr)
        return -1;
    if (!pl::valid_utf8(key))
        return -2;
    if (!pl::valid_utf8(text))
        return -3;
    h->d->entries.insert_or_assign(std::string(key), std::string(text));
    return 0;
}

int do_dic_set_int(dic_t *h, const char *key, int value)
{
    if (!writable(h) || key == nullptr)
        return -1;
    if (!pl::valid_utf8(key))
        return -2;
    h->d->entries.insert_or_assign(std::string(key), static_cast<int64_t>(value));
    return 0;
}

int do_dic_set_dic(dic_t *h, const char *key, const dic_t *other)
{
    if (!writable(h) || key == nullptr || other == nullptr)
        return -1;
    if (!pl::valid_utf8(key))
        return -2;
    if (!other->d)
        return -3;
    if (reaches(*other->d, h->d.get()))
        return -1;
    h->d->entries.insert_or_assign(std::string(key), other->d);
    return 0;
}

int do_dic_set_str_parray(dic_t *h, const char *key, const parray_t *texts)
{
    if (h == nullptr || key == nullptr || texts == nullptr)
        return -1;
    std::unique_ptr<dic, decltype(&dic_destroy)> list(dic_create(), &dic_destroy);
    if (!list)
        return -2;
    // Indexes are dense, so the reader finds every text whatever it skips.
    int index = 0;
    for (int i = 0; i < parray_count(texts); ++i) {
        const auto *text = static_cast<const char *>(parray_at(texts, i));
        if (text == nullptr)
            continue;
        if (!pl::valid_utf8(text))
            return -3;
        list->d->entries.insert_or_assign(std::to_string(index++), std::string(text));
    }
    return dic_set_dic(h, key, list.get());
}

parray_t *do_dic_get_str_parray(const dic_t *h, const char *key)
{
    const pl::value *v = find(h, key);
    const auto *sub = v ? std::get_if<pl::dict_ptr>(v) : nullptr;
    if (sub == nullptr || !*sub || (*sub)->entries.empty())
        return nullptr;
    std::vector<std::pair<long, const std::string *>> items;
    for (const auto &[k, val] : (*sub)->entries) {
        const long index = list_index(k);
        const auto *text = std::get_if<std::string>(&val);
        if (index >= 0 && text != nullptr)
            items.emplace_back(index, text);
    }
    std::sort(items.begin(), items.end());
    parray_t *out = parray_create(0);
    if (out == nullptr)
        return nullptr;
    for (const auto &[index, text] : items) {
        char *copy = heap_copy(*text);
        if (copy == nullptr || parray_add(out, copy) != 0) {
            std::free(copy);
            parray_destroy_free(out);
            return nullptr;
        }
    }
    return out;
}

dic_t *do_dic_share(const dic_t *h)
{
    return h != nullptr ? make_handle(h->d) : nullptr;
}

int do_dic_copy_key(dic_t *dst, const dic_t *src, const char *key)
{
    const pl::value *v = find(src, key);
    if (v == nullptr || !writable(dst) || dst == src)
        return -1;
    if (const auto *sub = std::get_if<pl::dict_ptr>(v); sub && *sub && reaches(**sub, dst->d.get()))
        return -1;
    dst->d->entries.insert_or_assign(std::string(key), *v);
    return 0;
}

dic_t *do_dic_merge_unchanged(const dic_t *fresh, const dic_t *loaded, const dic_t *image)
{
    if (!fresh || !fresh->d || !loaded || !loaded->d || !image || !image->d)
        return nullptr;
    return make_handle(pl::merge_unchanged(*fresh->d, *loaded->d, *image->d));
}

int do_dic_has_key(const dic_t *h, const pl_string_t *key)
{
    if (h == nullptr || !h->d || key == nullptr)
        return -1;
    return h->d->entries.contains(key->text) ? 1 : 0;
}

int do_dic_show(const dic_t *h)
{
    if (h == nullptr || !h->d)
        return -1;
    std::printf("\n\tDictionary description is: \n%s\n", pl::describe(*h->d).c_str());
    return 0;
}

} // namespace

extern "C" {

dic_t *dic_create(void)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_create(); });
}

int dic_destroy(dic_t *h)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_destroy(h); });
}

dic_t *dic_load_from_file(const char *path)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_load_from_file(path); });
}

dic_t *dic_load_from_fd(int fd)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_load_from_fd(fd); });
}

int dic_save_to_file(const dic_t *h, const char *path)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_save_to_file(h, path); });
}

int dic_save_to_fd(const dic_t *h, int fd)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_save_to_fd(h, fd); });
}

int dic_get_count(const dic_t *h)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_get_count(h); });
}

char **dic_get_keys(const dic_t *h)
{
    return hvcc::no_throw<char **>(nullptr, [&] { return do_dic_get_keys(h); });
}

char *Copy_CFStringRefToCString(const pl_string_t *str)
{
    return hvcc::no_throw<char *>(nullptr, [&] { return do_Copy_CFStringRefToCString(str); });
}

char *dic_get_str(const dic_t *h, const char *key)
{
    return hvcc::no_throw<char *>(nullptr, [&] { return do_dic_get_str(h, key); });
}

int dic_get_int(const dic_t *h, const char *key)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_get_int(h, key); });
}

int dic_get_int_checked(const dic_t *h, const char *key, int32_t *value)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_get_int_checked(h, key, value); });
}

dic_t *dic_get_dic(const dic_t *h, const char *key)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_get_dic(h, key); });
}

int dic_set_str(dic_t *h, const char *key, const char *text)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_set_str(h, key, text); });
}

int dic_set_int(dic_t *h, const char *key, int value)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_set_int(h, key, value); });
}

int dic_set_dic(dic_t *h, const char *key, const dic_t *other)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_set_dic(h, key, other); });
}

int dic_set_str_parray(dic_t *h, const char *key, const parray_t *texts)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_set_str_parray(h, key, texts); });
}

parray_t *dic_get_str_parray(const dic_t *h, const char *key)
{
    return hvcc::no_throw<parray_t *>(nullptr, [&] { return do_dic_get_str_parray(h, key); });
}

dic_t *dic_share(const dic_t *h)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_share(h); });
}

int dic_copy_key(dic_t *dst, const dic_t *src, const char *key)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_copy_key(dst, src, key); });
}

dic_t *dic_merge_unchanged(const dic_t *fresh, const dic_t *loaded, const dic_t *image)
{
    return hvcc::no_throw<dic_t *>(nullptr, [&] { return do_dic_merge_unchanged(fresh, loaded, image); });
}

int dic_has_key(const dic_t *h, const pl_string_t *key)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_has_key(h, key); });
}

int dic_show(const dic_t *h)
{
    return hvcc::no_throw<int>(-1, [&] { return do_dic_show(h); });
}

} // extern "C"
