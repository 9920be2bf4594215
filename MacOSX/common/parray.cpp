/*
 * Implements the pointer array. Items sit in a calloc'd block of slots that grows by `step` slots
 * each time it is full, and a deletion shifts later items down so order is kept. Destruction frees
 * either the array alone or its items as well. Items are never copied or looked at, except by the
 * text sort, which treats them as C strings.
 */
#include "common/parray.h"

#include <climits>
#include <cstdlib>
#include <cstring>

extern "C" {

parray_t *parray_createx(int initial, int step, int flags)
{
    auto *arr = static_cast<parray_t *>(std::calloc(1, sizeof(parray_t)));
    if (arr == nullptr)
        return nullptr;
    arr->flags = flags;
    // A negative size or step picks the default, but 0 is kept. An initial size of 0 leaves items
    // null until the first add realloc()s it; a step of 0 fixes the size.
    arr->initial = initial < 0 ? PARRAY_DEFAULT_CAPACITY : initial;
    arr->step = step < 0 ? PARRAY_DEFAULT_STEP : step;
    if (arr->initial > 0) {
        arr->items = static_cast<void **>(std::calloc(static_cast<size_t>(arr->initial), sizeof(void *)));
        if (arr->items == nullptr) {
            std::free(arr);
            return nullptr;
        }
        arr->capacity = arr->initial;
    }
    return arr;
}

parray_t *parray_create(int flags)
{
    return parray_createx(PARRAY_DEFAULT_CAPACITY, PARRAY_DEFAULT_STEP, flags);
}

int parray_add(parray_t *arr, void *item)
{
    if (arr == nullptr || item == nullptr)
        return -1;
    if (arr->count == arr->capacity) {
        // A full array with a growth step of 0 cannot take more items.
        if (arr->step <= 0 || arr->count > INT_MAX - arr->step)
            return -2;
        const size_t slots = static_cast<size_t>(arr->count) + static_cast<size_t>(arr->step);
        void *grown = std::realloc(arr->items, slots * sizeof(void *));
        if (grown == nullptr)
            return -2;
        arr->items = static_cast<void **>(grown);
        arr->capacity += arr->step;
    }
    arr->items[arr->count++] = item;
    return 0;
}

int parray_del(parray_t *arr, const void *item)
{
    if (arr == nullptr || item == nullptr)
        return -1;
    // Only the first match is removed, and a pointer not held still gives 0. Removing b from
    // [a,b,c] moves c into index 1 and nulls slot 2.
    for (int i = 0; i < arr->count; ++i) {
        if (arr->items[i] == item) {
            std::memmove(&arr->items[i], &arr->items[i + 1],
                         static_cast<size_t>(arr->count - i - 1) * sizeof(void *));
            --arr->count;
            arr->items[arr->count] = nullptr;
            break;
        }
    }
    return 0;
}

int parray_count(const parray_t *arr)
{
    return arr ? arr->count : -1;
}

void *parray_at(const parray_t *arr, int index)
{
    if (arr == nullptr || index < 0 || index >= arr->count)
        return nullptr;
    return arr->items[index];
}

int str_compare(const void *a, const void *b)
{
    const char *x = *static_cast<const char *const *>(a);
    const char *y = *static_cast<const char *const *>(b);
    if (x == nullptr)
        return y == nullptr ? 0 : 1;
    if (y == nullptr)
        return -1;
    return std::strcmp(x, y);
}

int parray_sort(parray_t *arr)
{
    if (arr != nullptr && arr->count > 1)
        std::qsort(arr->items, static_cast<size_t>(arr->count), sizeof(void *), str_compare);
    return 0;
}

int parray_destroy(parray_t *arr)
{
    if (arr == nullptr)
        return -1;
    std::free(arr->items);
    std::free(arr);
    return 0;
}

int parray_destroy_free(parray_t *arr)
{
    if (arr == nullptr)
        return -1;
    // Each item must come from the malloc family, and a pointer should be held only once, since
    // each slot is freed.
    for (int i = 0; i < arr->count; ++i)
        std::free(arr->items[i]);
    return parray_destroy(arr);
}

} // extern "C"
