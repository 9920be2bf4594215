// What the suite's property-list stores have in common: a record made with
// defaults, a load that overlays the file's keys on it, a save that builds a
// fresh dictionary, and the file name formed into a module's own buffer.
// Internal to the stores; their interfaces stay plain C.
#pragma once

#include "common/dic.h"
#include "common/parray.h"
#include "common/fixed_text.h"

#include <string.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace store {

struct dic_release {
    void operator()(dic_t *d) const { dic_destroy(d); }
};
using dic_ptr = std::unique_ptr<dic_t, dic_release>;

struct heap_release {
    void operator()(void *p) const { std::free(p); }
};
using heap_text = std::unique_ptr<char, heap_release>;

inline constexpr int kNameBufSize = 1024;

// "%s/%s" of `dir` (the configuration folder when null) and `file`, in `buf`.
const char *file_name(char (&buf)[kNameBufSize], const char *dir, const char *file);

// The load results shared by every store: -1 for a null or empty path or a
// negative descriptor, -2 when nothing readable is there.
dic_ptr open_file(const char *path, int &result);
dic_ptr open_fd(int fd, int &result);

// A record's load from a file or a descriptor: -1 for a null record, the
// results above, else what `apply` makes of the dictionary.
template <class Rec>
int load_file(Rec *rec, const char *path, int (*apply)(Rec *, const dic_t *))
{
    if (!rec)
        return -1;
    int r;
    dic_ptr dic = open_file(path, r);
    return dic ? apply(rec, dic.get()) : r;
}

template <class Rec>
int load_fd(Rec *rec, int fd, int (*apply)(Rec *, const dic_t *))
{
    if (!rec)
        return -1;
    int r;
    dic_ptr dic = open_fd(fd, r);
    return dic ? apply(rec, dic.get()) : r;
}

// Saves to the path when one is given, else to the descriptor; the
// dictionary store's result, or kFileDoesNotLoad (store_kept.h) while the
// file there does not load.
int save(const dic_t *dic, const char *path, int fd);

// Whether the dictionary holds the key, whatever its value's kind.
bool has_key(const dic_t *dic, const char *key);

// Integer and text keys: an integer is taken when 0 or more (a missing key
// reads as -1); a text is copied cut to its field's width.
void take_int(const dic_t *dic, const char *key, int &field);
bool take_text(const dic_t *dic, const char *key, char *field, size_t width);

template <size_t N>
bool take_text(const dic_t *dic, const char *key, char (&field)[N])
{
    return take_text(dic, key, field, N);
}

// A table of a record's integer keys, for the stores whose keys follow the
// plain rules both ways.
template <class Rec>
struct int_key {
    const char *key;
    int Rec::*field;
};

template <class Rec>
void take_ints(const dic_t *dic, Rec &rec, std::span<const int_key<Rec>> keys)
{
    for (const auto &k : keys)
        take_int(dic, k.key, rec.*k.field);
}

// 0, or the first failing setter's result.
template <class Rec>
int put_ints(dic_t *dic, const Rec &rec, std::span<const int_key<Rec>> keys)
{
    for (const auto &k : keys) {
        if (int r = dic_set_int(dic, k.key, rec.*k.field); r != 0)
            return r;
    }
    return 0;
}

// The pieces of `text` between any of the `delims` characters, empty
// pieces skipped.
std::vector<std::string_view> split_any(std::string_view text, std::string_view delims);

// Decimal value of a leading number, as atoi reads it but clamped to int.
int dec_value(std::string_view text);

// Calls fn(key) for each key of the dictionary in the order it lists them
// (key null when it could not be converted) until fn returns false. False
// when the dictionary has keys that could not be had.
template <class Fn>
bool for_each_key(const dic_t *dic, Fn &&fn)
{
    int count = dic_get_count(dic);
    if (count <= 0)
        return true;
    char **keys = dic_get_keys(dic);
    if (!keys)
        return false;
    bool go_on = true;
    for (int i = 0; i < count; i++) {
        heap_text key(keys[i]);
        if (go_on)
            go_on = fn(static_cast<const char *>(key.get()));
    }
    std::free(keys);
    return true;
}

// Named, reference-counted items (profiles, policies) kept in a pointer
// array with one of them active. Item has a `name` field.
//
// Names are compared as stored: the item of exactly that name is found
// first. Only when none has it, an item whose name differs in letter case
// alone is found, and only when it is the one such item, so that callers
// that look names up in any case still find theirs.
template <class Item>
Item *find_named(const parray_t *items, const char *name)
{
    if (!name)
        return nullptr;
    Item *nocase = nullptr;
    int nocase_count = 0;
    for (int i = 0; i < parray_count(items); i++) {
        auto *it = static_cast<Item *>(parray_at(items, i));
        if (strcmp(it->name, name) == 0)
            return it;
        if (strcasecmp(it->name, name) == 0 && nocase_count++ == 0)
            nocase = it;
    }
    return nocase_count == 1 ? nocase : nullptr;
}

// The result of adding an item whose name differs from a stored item's only
// in letter case: two such names could not be told apart by the programs
// that look names up in any case.
inline constexpr int kNameClash = -3;

// Whether another item than `self` has a name that differs from `name` only
// in letter case.
template <class Item>
bool clashes(const parray_t *items, const Item *self, const char *name)
{
    for (int i = 0; i < parray_count(items); i++) {
        auto *it = static_cast<const Item *>(parray_at(items, i));
        if (it != self && strcasecmp(it->name, name) == 0 && strcmp(it->name, name) != 0)
            return true;
    }
    return false;
}

// Takes the item out of the array and releases it; a removed active item
// leaves none active. True when it was the active one.
template <class Item>
bool remove_named(parray_t *items, Item *&active, Item *item, int (*release)(Item *))
{
    bool was_active = active == item;
    if (was_active)
        active = nullptr;
    parray_del(items, item);
    release(item);
    return was_active;
}

// Removes the item of that name: 0, -1 for a null name, -2 when none has it.
template <class Item>
int delete_named(parray_t *items, Item *&active, const char *name, int (*release)(Item *))
{
    if (!name)
        return -1;
    Item *item = find_named<Item>(items, name);
    if (!item)
        return -2;
    remove_named(items, active, item, release);
    return 0;
}

// Makes the item of that name active: 0, -1 for a null name, -2 when none
// has it (the active one stays).
template <class Item>
int activate_named(const parray_t *items, Item *&active, const char *name)
{
    if (!name)
        return -1;
    Item *item = find_named<Item>(items, name);
    if (!item)
        return -2;
    active = item;
    return 0;
}

// Releases every item and the array.
template <class Item>
void release_all(parray_t *items, int (*release)(Item *))
{
    for (int i = 0; i < parray_count(items); i++)
        release(static_cast<Item *>(parray_at(items, i)));
    parray_destroy(items);
}

// Stores `item` in place of `old` (none: appended); the append's result.
template <class Item, class Prepare>
int replace_with(parray_t *items, Item *&active, Item *old, Item *item, int (*release)(Item *), Prepare &&prepare)
{
    bool was_active = false;
    if (old)
        was_active = remove_named(items, active, old, release);
    prepare(item);
    int r = parray_add(items, item);
    if (r == 0 && was_active)
        active = item;
    return r;
}

// Stores `item` in place of the stored item of exactly its name: 0 when
// this very item is already stored, kNameClash when another item's name
// differs from it only in letter case, else the append's result. `prepare`
// runs on the item before it is appended. The replaced item's active role
// passes on.
template <class Item, class Prepare>
int replace_named(parray_t *items, Item *&active, Item *item, int (*release)(Item *), Prepare &&prepare)
{
    for (int i = 0; i < parray_count(items); i++) {
        if (parray_at(items, i) == item)
            return 0;
    }
    if (clashes(items, item, item->name))
        return kNameClash;
    Item *old = nullptr;
    for (int i = 0; i < parray_count(items) && !old; i++) {
        auto *it = static_cast<Item *>(parray_at(items, i));
        if (strcmp(it->name, item->name) == 0)
            old = it;
    }
    return replace_with(items, active, old, item, release, std::forward<Prepare>(prepare));
}

// Adds the items a load read: each takes the place of the item of exactly
// its name that was stored before the load (that item's active role passes
// on); the others are appended, also when their names differ only in letter
// case or are the same, so that a file holding such items keeps them all.
template <class Item>
class load_into {
public:
    load_into(parray_t *items, Item *&active, int (*release)(Item *)) : items_(items), active_(active), release_(release)
    {
        for (int i = 0; i < parray_count(items); i++)
            before_.push_back(static_cast<Item *>(parray_at(items, i)));
    }
    template <class Prepare>
    int add(Item *item, Prepare &&prepare)
    {
        Item *old = nullptr;
        for (Item *&b : before_) {
            if (b && strcmp(b->name, item->name) == 0) {
                old = std::exchange(b, nullptr);
                break;
            }
        }
        return replace_with(items_, active_, old, item, release_, std::forward<Prepare>(prepare));
    }

private:
    parray_t *items_;
    Item *&active_;
    int (*release_)(Item *);
    std::vector<Item *> before_;
};

// Copies `text` into a fixed field, cut to its width.
using fixed_text::copy_cut;

}  // namespace store
