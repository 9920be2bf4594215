// Dictionary store: one property-list dictionary, read and written key by
// key with C texts and 32-bit integers, saved as an XML property list.
//
// Handles from dic_create hold a mutable dictionary; handles from the loaders
// hold a read-only one (the setters refuse it with -1). A list of texts is a
// nested dictionary keyed "0", "1", ...
#pragma once

#include "common/parray.h"
#include "platform/plist/proplist.h"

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
int dic_set_str(dic_t *dic, const char *key, const char *text);
int dic_set_int(dic_t *dic, const char *key, int value);
int dic_set_dic(dic_t *dic, const char *key, const dic_t *other);
int dic_set_str_parray(dic_t *dic, const char *key, const parray_t *texts);
// New array of new texts (parray_destroy_free releases it).
parray_t *dic_get_str_parray(const dic_t *dic, const char *key);
int dic_has_key(const dic_t *dic, const pl_string_t *key);
int dic_show(const dic_t *dic);

#ifdef __cplusplus
}
#endif
