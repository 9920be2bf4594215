/*
 * Keeps, beside a store's record, what its load could not take in and the first reason a save
 * would lose data. A save can then write those entries back, or refuse. made() creates the object
 * on first need for the functions that add to it, so a record holds only a null pointer until
 * something is kept. A load adds entries, loss reasons and the loaded dictionary, record bytes or
 * image. A save reads them back through check_save, put_kept, put_loaded, put_unknown or
 * with_loaded. forget releases the object.
 */
#include "common/serv_api/store_kept.h"

#include "common/log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace store {

namespace {

// Creates the kept part lazily. When allocation fails, the pointer stays null and null is
// returned.
store_kept *made(store_kept *&kept)
{
    if (!kept) {
        try {
            kept = std::make_unique<store_kept>().release();  // owned by the record from here
        } catch (const std::bad_alloc &) {
        }
    }
    return kept;
}

}  // namespace

void mark_lost(store_kept *&kept, const std::string &why)
{
    // Only the first reason is kept and logged. An empty reason becomes "unknown" because an empty
    // lost is what means nothing would be lost.
    if (store_kept *k = made(kept); k && k->lost.empty()) {
        k->lost = why.empty() ? "unknown" : why;
        HVCC_LOG("store", HVCC_LOG_ERROR, "settings not fully read: %s; they will not be saved over",
                 k->lost.c_str());
    }
}

void keep_entry(store_kept *&kept, const dic_t *list, const char *key)
{
    store_kept *k = made(kept);
    // The entries dictionary is created with the first kept entry. A failure to create it or the
    // object is itself noted as a loss.
    if (k && !k->entries)
        k->entries.reset(dic_create());
    if (!k || !k->entries) {
        mark_lost(kept, "no memory to keep an entry");
        return;
    }
    // Whatever its kind: the file's value is written back as it was read.
    if (dic_copy_key(k->entries.get(), list, key) != 0)
        mark_lost(kept, std::string("entry ") + key + " cannot be kept");
}

void forget(store_kept *&kept)
{
    // Ownership passes to a unique_ptr so the object is deleted here; nulling the caller's pointer
    // stops any later use.
    std::unique_ptr<store_kept> drop(kept);
    kept = nullptr;
}

int check_save(const store_kept *kept, const char *store_name)
{
    if (!kept || kept->lost.empty())
        return 0;
    HVCC_LOG("store", HVCC_LOG_ERROR, "%s not saved: its file was not fully read (%s)", store_name,
             kept->lost.c_str());
    return kSaveRefused;
}

void put_kept(const store_kept *kept, dic_t *list)
{
    if (!kept || !kept->entries)
        return;
    // The callback always returns true, so every key is visited. Keys that could not be converted
    // arrive null and are skipped.
    for_each_key(kept->entries.get(), [&](const char *key) {
        if (key)
            dic_copy_key(list, kept->entries.get(), key);
        return true;
    });
}

void take_text_kept(const dic_t *dic, const char *key, char *field, size_t width, store_kept *&kept)
{
    heap_text v(dic_get_str(dic, key));
    if (!v)
        return;
    // A field of width bytes holds at most width - 1 characters plus a terminator. With width 8, a
    // 7-character text is copied and an 8-character one is noted as lost.
    if (std::strlen(v.get()) >= width) {
        mark_lost(kept, std::string(key) + " is longer than its field");
        return;  // the record keeps its value; the save is refused anyway
    }
    copy_cut(field, width, v.get());
}

std::vector<std::string> numbered_keys(const dic_t *list, store_kept *&kept, const std::string &what)
{
    std::vector<std::pair<long, std::string>> numbered;
    bool had = for_each_key(list, [&](const char *key) {
        std::string_view k = key ? key : "";
        // An index is all digits, at most 9 of them so stol cannot overflow, with no leading zero
        // except "0" itself. "0" and "12" pass; "07", "-1" and "" do not.
        const bool number = !k.empty() && k.size() < 10 && k.find_first_not_of("0123456789") == std::string_view::npos &&
                            (k.size() == 1 || k[0] != '0');
        if (number)
            numbered.emplace_back(std::stol(std::string(k)), k);
        else
            mark_lost(kept, what + " has a key that is no index");
        return true;
    });
    if (!had)
        mark_lost(kept, what + " has keys that cannot be had");
    // Pairs sort by number first, so "10" comes after "9" rather than after "1".
    std::sort(numbered.begin(), numbered.end());
    std::vector<std::string> keys;
    for (auto &[n, k] : numbered)
        keys.push_back(std::move(k));
    return keys;
}

void remember_load(store_kept *&kept, const dic_t *file, const void *record, size_t size)
{
    store_kept *k = made(kept);
    if (!k) {
        return;
    }
    // When either copy fails, both are cleared so a file is never kept without its record bytes.
    // The missing file then counts as a loss.
    try {
        k->file.reset(dic_share(file));
        k->record.assign(static_cast<const char *>(record), size);
    } catch (const std::bad_alloc &) {
        k->file.reset();
        k->record.clear();
    }
    if (!k->file)
        mark_lost(kept, "no memory to keep the file as it was read");
}

bool field_unchanged(const store_kept *kept, const void *record, size_t offset, size_t size)
{
    // A field reaching past the saved bytes counts as changed. With offset 4 and size 8, at least
    // 12 bytes must have been saved.
    return kept && kept->file && offset + size <= kept->record.size() &&
           std::memcmp(kept->record.data() + offset, static_cast<const char *>(record) + offset, size) == 0;
}

bool text_unchanged(const store_kept *kept, const void *record, size_t offset, size_t size)
{
    if (!kept || !kept->file || offset + size > kept->record.size())
        return false;
    const char *now = static_cast<const char *>(record) + offset;
    const char *then = kept->record.data() + offset;
    // Only the bytes up to the first terminator within size are compared. Leftovers after the end
    // of the text do not make a field differ.
    return strnlen(now, size) == strnlen(then, size) && std::memcmp(now, then, strnlen(now, size)) == 0;
}

bool put_loaded(const store_kept *kept, dic_t *out, const char *key)
{
    return kept && kept->file && dic_copy_key(out, kept->file.get(), key) == 0;
}

void put_unknown(const store_kept *kept, dic_t *out, const std::function<bool(std::string_view)> &known)
{
    if (!kept || !kept->file)
        return;
    for_each_key(kept->file.get(), [&](const char *key) {
        // Keys already in out take precedence; only unknown keys that out lacks are copied from
        // the loaded file.
        if (key && !known(key) && !has_key(out, key))
            dic_copy_key(out, kept->file.get(), key);
        return true;
    });
}

void remember_image(store_kept *&kept, const dic_t *file, dic_ptr image)
{
    store_kept *k = made(kept);
    if (!k)
        return;
    // The file is kept only with an image, and the image only with a file. with_loaded therefore
    // finds both or neither.
    k->file.reset(image ? dic_share(file) : nullptr);
    k->image.reset(k->file ? image.release() : nullptr);
    if (!k->image)
        mark_lost(kept, "the settings as loaded cannot be written back");
}

dic_ptr with_loaded(const store_kept *kept, dic_ptr fresh)
{
    // Without a loaded file and its image there is nothing to merge, so the record's own
    // dictionary is written as it is.
    if (!fresh || !kept || !kept->file || !kept->image)
        return fresh;
    return dic_ptr(dic_merge_unchanged(fresh.get(), kept->file.get(), kept->image.get()));
}

int check_file_loads(const char *path, int fd, const char *store_name)
{
    const bool by_path = path && *path;
    if (!by_path && fd < 0)
        return 0;
    struct stat st {};
    const int examined = by_path ? stat(path, &st) : fstat(fd, &st);
    // A missing path is no obstacle. Any other stat failure falls through to the load attempt.
    if (examined != 0 && by_path && errno == ENOENT)
        return 0;
    // A file that cannot even be examined is as unknown as one that does
    // not load; an empty one holds nothing.
    if (examined == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        return 0;
    dic_ptr on_disk(by_path ? dic_load_from_file(path) : dic_load_from_fd(fd));
    if (on_disk)
        return 0;
    HVCC_LOG("store", HVCC_LOG_ERROR, "%s not saved: the file it would replace (%s) is there and does not load",
             store_name, by_path ? path : "its descriptor");
    return kFileDoesNotLoad;
}

bool file_present(const char *path)
{
    struct stat st {};
    // Any lstat failure other than ENOENT counts as present. A null or empty path counts as
    // absent.
    return path && *path && (lstat(path, &st) == 0 || errno != ENOENT);
}

}  // namespace store
