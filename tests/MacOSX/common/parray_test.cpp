/*
 * Checks the growable pointer array: how capacity starts and grows, how bad arguments are handled,
 * removal that keeps order, and byte-wise sorting of C texts. The tests read the fields capacity,
 * step, flags and items directly, so the layout of those fields matters to them as much as the
 * return codes of the calls do.
 */
#include "common/parray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the pointers in index order so a whole array can be compared with one EXPECT_EQ; for a
// null array parray_count gives -1 and the loop adds nothing.
std::vector<void *> items(const parray_t *a)
{
    std::vector<void *> out;
    for (int i = 0; i < parray_count(a); ++i)
        out.push_back(parray_at(a, i));
    return out;
}

} // namespace

// parray_create(7) keeps 7 as flags and starts with 64 slots, then grows by 16 at a time: 64 adds
// fill it, the 65th raises capacity to 80, and the 81st raises it to 96.
TEST(Parray, GrowsLinearlyByStep)
{
    parray_t *a = parray_create(7);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->flags, 7);
    EXPECT_EQ(a->capacity, 64);
    // Static so that each of the 81 added addresses is distinct and stays valid until the array is
    // destroyed.
    static int slots[100];
    struct Step {
        int adds_until;
        int capacity;
    } steps[] = {{64, 64}, {65, 80}, {80, 80}, {81, 96}};
    int added = 0;
    for (const Step &s : steps) {
        while (added < s.adds_until)
            ASSERT_EQ(parray_add(a, &slots[added++]), 0);
        EXPECT_EQ(a->capacity, s.capacity) << "after " << added << " adds";
        EXPECT_EQ(parray_count(a), added);
    }
    for (int i = 0; i < added; ++i)
        ASSERT_EQ(parray_at(a, i), &slots[i]);
    EXPECT_EQ(parray_destroy(a), 0);
}

TEST(Parray, CreateArguments)
{
    // A zero start capacity allocates nothing and leaves items null; the first add grows it by the
    // step, 16.
    parray_t *empty = parray_createx(0, 16, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->capacity, 0);
    EXPECT_EQ(empty->items, nullptr);
    int x = 0;
    EXPECT_EQ(parray_add(empty, &x), 0);
    EXPECT_EQ(empty->capacity, 16);
    parray_destroy(empty);

    // Negative capacity and step fall back to the defaults, 64 and 16.
    parray_t *defaults = parray_createx(-5, -1, 0);
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(defaults->capacity, 64);
    EXPECT_EQ(defaults->step, 16);
    parray_destroy(defaults);

    // A full array that may not grow refuses the item and stays as it was.
    parray_t *fixed = parray_createx(1, 0, 0);
    int y = 0;
    EXPECT_EQ(parray_add(fixed, &x), 0);
    // -2 marks a full array with a step of 0, apart from the -1 used for null arguments.
    EXPECT_EQ(parray_add(fixed, &y), -2);
    EXPECT_EQ(parray_count(fixed), 1);
    EXPECT_EQ(parray_at(fixed, 0), &x);
    parray_destroy(fixed);
}

TEST(Parray, DeleteRemovesFirstOccurrenceAndKeepsOrder)
{
    int a = 0, b = 0, c = 0, d = 0;
    parray_t *arr = parray_create(0);
    for (void *p : {static_cast<void *>(&a), static_cast<void *>(&b), static_cast<void *>(&a),
                    static_cast<void *>(&c)})
        parray_add(arr, p);
    // Only the first &a is removed and later items shift down; deleting &d, which was never added,
    // still returns 0 and changes nothing.
    EXPECT_EQ(parray_del(arr, &a), 0);
    EXPECT_EQ(items(arr), (std::vector<void *>{&b, &a, &c}));
    EXPECT_EQ(parray_del(arr, &d), 0);
    EXPECT_EQ(items(arr), (std::vector<void *>{&b, &a, &c}));
    EXPECT_EQ(parray_del(arr, &c), 0);
    EXPECT_EQ(items(arr), (std::vector<void *>{&b, &a}));
    EXPECT_EQ(parray_del(arr, nullptr), -1);
    EXPECT_EQ(parray_del(nullptr, &a), -1);
    parray_destroy(arr);
}

TEST(Parray, IndexAndNullArguments)
{
    int a = 0;
    parray_t *arr = parray_create(0);
    parray_add(arr, &a);
    EXPECT_EQ(parray_at(arr, 0), &a);
    // An index outside 0..count-1 gives null rather than reading past the items.
    EXPECT_EQ(parray_at(arr, 1), nullptr);
    EXPECT_EQ(parray_at(arr, -1), nullptr);
    EXPECT_EQ(parray_at(nullptr, 0), nullptr);
    EXPECT_EQ(parray_add(arr, nullptr), -1);
    EXPECT_EQ(parray_add(nullptr, &a), -1);
    EXPECT_EQ(parray_count(nullptr), -1);
    EXPECT_EQ(parray_destroy(nullptr), -1);
    EXPECT_EQ(parray_destroy_free(nullptr), -1);
    parray_destroy(arr);
}

TEST(Parray, SortsTextsByBytes)
{
    parray_t *arr = parray_create(0);
    // Items are strdup copies because parray_destroy_free frees each one.
    for (const char *t : {"beta", "Alpha", "alpha", "b", "", "\xc3\xa9t\xc3\xa9"})
        parray_add(arr, strdup(t));
    // Order is by bytes: the empty text first, a capital letter before the lowercase one, "b"
    // before "beta", and the escaped-byte text last.
    EXPECT_EQ(parray_sort(arr), 0);
    std::vector<std::string> got;
    for (int i = 0; i < parray_count(arr); ++i)
        got.emplace_back(static_cast<const char *>(parray_at(arr, i)));
    EXPECT_EQ(got, (std::vector<std::string>{"", "Alpha", "alpha", "b", "beta", "\xc3\xa9t\xc3\xa9"}));
    // The items are heap texts: destroy_free releases them (the leak checker
    // would report them otherwise).
    EXPECT_EQ(parray_destroy_free(arr), 0);
}

// str_compare takes the addresses of char* items; a null text compares greater than any text, so
// nulls end up after all others.
TEST(Parray, CompareSortsNullLast)
{
    const char *text = "a";
    const char *null_text = nullptr;
    EXPECT_EQ(str_compare(&null_text, &text), 1);
    EXPECT_EQ(str_compare(&text, &null_text), -1);
    EXPECT_EQ(str_compare(&text, &text), 0);
    const char *b = "b";
    EXPECT_LT(str_compare(&text, &b), 0);
}
