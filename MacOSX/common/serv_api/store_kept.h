// What a load could not take into a store's record. A save writes the kept
// entries back as they stood, and refuses to write at all when the load met
// something it can neither represent nor keep (a file that could not be
// read, a value cut or dropped), so that no save loses what was stored.
// Internal to the stores; their interfaces stay plain C and carry only an
// opaque pointer to it.
#pragma once

#include "common/serv_api/store_util.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// One entry of a store's keyed list as a load took it into the record: its
// key in the file, its dictionary as read, the item's bytes right after the
// load, and the keys of its secrets that did not decode.
struct loaded_item {
    std::string key;
    dic_ptr entry;
    std::string record;
    std::vector<std::string> unreadable;
};

}  // namespace store

struct store_kept {
    store::dic_ptr entries;  // unreadable entries of the store's keyed list, by key
    std::string lost;        // why a save would lose something; empty when it would not
    // For the stores that write back what they do not understand: the
    // dictionary the record was last loaded from, and the record's bytes
    // (and one text list of it) right after that load, so that a save can
    // tell which fields the caller changed.
    store::dic_ptr file;
    std::string record;
    std::vector<std::string> list;
    // Keys of the secrets the load found but could not decode.
    std::vector<std::string> unreadable;
    // The entries of the store's keyed list that became items of the record.
    std::vector<store::loaded_item> items;
    // For the stores that compare whole dictionaries instead: what a save
    // of the record would have written right after the load of `file`.
    store::dic_ptr image;
};

namespace store {

// The save result when the record's load lost something.
inline constexpr int kSaveRefused = -5;
// The save result, whatever the record, while the file the save would
// replace is there and does not load: what it holds cannot be known, so
// it is not written over. An empty file holds nothing and is written.
inline constexpr int kFileDoesNotLoad = -6;

// 0, or kFileDoesNotLoad (logged) when a save to `path` (else to the file
// behind `fd`) would go over a file that is there and does not load.
int check_file_loads(const char *path, int fd, const char *store_name);

// Keeps entry `key` of `list` as it stands, whatever its kind.
void keep_entry(store_kept *&kept, const dic_t *list, const char *key);
// Notes what a save would lose (the first reason is remembered and logged).
void mark_lost(store_kept *&kept, const std::string &why);
// Releases the kept part; the pointer becomes null.
void forget(store_kept *&kept);
// 0, or kSaveRefused (logged) when a save would lose something.
int check_save(const store_kept *kept, const char *store_name);
// Adds the kept entries to `list`; entries the record wrote later under the
// same key replace them.
void put_kept(const store_kept *kept, dic_t *list);
// A text key copied into a fixed field; a text longer than the field is
// noted as lost instead of being cut silently.
void take_text_kept(const dic_t *dic, const char *key, char *field, size_t width, store_kept *&kept);

template <size_t N>
void take_text_kept(const dic_t *dic, const char *key, char (&field)[N], store_kept *&kept)
{
    take_text_kept(dic, key, field, N, kept);
}

// The keys of a list kept as a dictionary keyed "0", "1", ..., in the order
// of their numbers (the dictionary lists them in no defined order); a key
// that is no such number is noted as lost with `what`.
std::vector<std::string> numbered_keys(const dic_t *list, store_kept *&kept, const std::string &what);

// Keeps the loaded dictionary and a copy of the record as the load left it.
void remember_load(store_kept *&kept, const dic_t *file, const void *record, size_t size);
// Whether a field of the record (its offset and size) still holds what the
// last load left there; false when nothing was loaded. A text field compares
// as a text.
bool field_unchanged(const store_kept *kept, const void *record, size_t offset, size_t size);
bool text_unchanged(const store_kept *kept, const void *record, size_t offset, size_t size);
// Puts the loaded value of `key` into `out` as it was read; false when the
// loaded file had no such key (then `out` is not touched).
bool put_loaded(const store_kept *kept, dic_t *out, const char *key);
// Puts every key of the loaded file that the store does not know (`known`
// says no) and `out` does not hold into `out`, as it was read.
void put_unknown(const store_kept *kept, dic_t *out, const std::function<bool(std::string_view)> &known);

// The stores that keep what they do not understand by the dictionary they
// save. After a load of `file`, `image` is what a save of the record would
// write at once (none: noted as lost, as such a record cannot be written
// back whole).
void remember_image(store_kept *&kept, const dic_t *file, dic_ptr image);
// What a save writes: `fresh`, the record's own dictionary, with the loaded
// file's values put back wherever the caller left what the load made of
// them, and the keys the store does not know (dic_merge_unchanged); `fresh`
// itself when nothing was loaded; none when memory runs out.
dic_ptr with_loaded(const store_kept *kept, dic_ptr fresh);

// False only when nothing is at the path.
bool file_present(const char *path);

// Like load_file / load_fd, but a file or descriptor that is there and
// did not load, for whatever reason (it cannot be read, or it parses but
// lacks what the store needs), is noted as lost, so the record never saves
// over it. A missing file is no loss: there is nothing to keep.
template <class Rec>
int load_file_kept(Rec *rec, const char *path, int (*apply)(Rec *, const dic_t *))
{
    int r = load_file(rec, path, apply);
    if (r != 0 && rec && file_present(path))
        mark_lost(rec->kept, std::string("cannot load ") + path);
    return r;
}

template <class Rec>
int load_fd_kept(Rec *rec, int fd, int (*apply)(Rec *, const dic_t *))
{
    int r = load_fd(rec, fd, apply);
    if (r != 0 && rec && fd >= 0)
        mark_lost(rec->kept, "cannot load the settings descriptor");
    return r;
}

}  // namespace store
