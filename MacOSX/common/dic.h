// Dictionary store: one property-list dictionary, read and written key by
// key with C texts and 32-bit integers, saved as an XML property list.
//
// Handles from dic_create hold a mutable dictionary; handles from the loaders
// hold a read-only one (the setters refuse it with -1). A list of texts is a
// nested dictionary keyed "0", "1", ...
#pragma once

#include "common/parray.h"
#include "platform/plist/proplist.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct dic dic_t;

dic_t *dic_create(void);
int dic_destroy(dic_t *dic);
dic_t *dic_load_from_file(const char *path);
dic_t *dic_load_from_fd(int fd);
int dic_save_to_file(const dic_t *dic, const char *path);
int dic_save_to_fd(const dic_t *dic, int fd);

int dic_get_count(const dic_t *dic);
// dic_get_count() new texts in a new array, in no defined order; free() each
// and the array.
char **dic_get_keys(const dic_t *dic);
char *Copy_CFStringRefToCString(const pl_string_t *str);

char *dic_get_str(const dic_t *dic, const char *key);
int dic_get_int(const dic_t *dic, const char *key);
dic_t *dic_get_dic(const dic_t *dic, const char *key);
// As dic_get_int, but a number outside the signed 32-bit range is told
// apart instead of being wrapped or clamped: 0 with *value set; -1 for a
// missing key, another kind of value or a null argument; -2 for a number
// outside the range (*value untouched).
int dic_get_int_checked(const dic_t *dic, const char *key, int32_t *value);
int dic_set_str(dic_t *dic, const char *key, const char *text);
int dic_set_int(dic_t *dic, const char *key, int value);
int dic_set_dic(dic_t *dic, const char *key, const dic_t *other);
// Stores the texts under "0", "1", ... in list order. 0; -1 for a bad
// argument or a null item; -2 when memory runs out; -3 when a text cannot be
// stored (not UTF-8): then nothing is stored, so a list is kept whole or not
// at all.
int dic_set_str_parray(dic_t *dic, const char *key, const parray_t *texts);
// A further handle of the same dictionary (a loaded one stays read-only);
// NULL for a null handle or one without a dictionary.
dic_t *dic_share(const dic_t *dic);
// Puts the value of `key` in `src`, whatever its kind, under the same key in
// `dst` (a nested dictionary is shared, not copied). 0; -1 for a bad argument,
// a read-only `dst` or a key that `src` does not hold.
int dic_copy_key(dic_t *dst, const dic_t *src, const char *key);
// New array of new texts (parray_destroy_free releases it): every text item
// whose key is a decimal index, in the order of the indexes, so that a list
// with a gap in its numbering loses nothing.
parray_t *dic_get_str_parray(const dic_t *dic, const char *key);
// A new writable dictionary: `fresh`, with the values of `loaded` put back
// wherever `fresh` still holds what `image` held (see pl::merge_unchanged).
// NULL for a null argument or when memory runs out.
dic_t *dic_merge_unchanged(const dic_t *fresh, const dic_t *loaded, const dic_t *image);
int dic_has_key(const dic_t *dic, const pl_string_t *key);
int dic_show(const dic_t *dic);

#ifdef __cplusplus
}
#endif
