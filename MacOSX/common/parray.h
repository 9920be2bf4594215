// Growable array of untyped pointers, the list type of the macOS modules.
// It grows linearly by its growth step and never looks at its items.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define PARRAY_DEFAULT_CAPACITY 64
#define PARRAY_DEFAULT_STEP 16

typedef struct parray {
    int flags; // stored for the caller, never read here
    int initial;
    int step;
    int capacity;
    int count;
    void **items;
} parray_t;

parray_t *parray_createx(int initial, int step, int flags);
parray_t *parray_create(int flags);
int parray_add(parray_t *arr, void *item);
int parray_del(parray_t *arr, const void *item);
int parray_count(const parray_t *arr);
void *parray_at(const parray_t *arr, int index);
// Sorts the items as texts in ascending byte order.
int parray_sort(parray_t *arr);
// qsort ordering over two item slots (pointers to char *); null texts last.
int str_compare(const void *a, const void *b);
int parray_destroy(parray_t *arr);
// free()s every item, then destroys the array.
int parray_destroy_free(parray_t *arr);

#ifdef __cplusplus
}
#endif
