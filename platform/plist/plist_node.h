// The libplist node handling that the property-list layers share: owning a
// node tree, parsing one from memory, walking a dictionary and writing XML.
// For the platform layers only; the settings code uses proplist.h.
#pragma once

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pl {

struct node_deleter {
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
using node_ptr = std::unique_ptr<void, node_deleter>;

struct malloc_deleter {
    void operator()(void *p) const { std::free(p); }
};
using malloc_text = std::unique_ptr<char, malloc_deleter>;

// The root node of a property list in memory (XML or binary); empty for no
// data, more than the library takes, or data that does not parse.
node_ptr parse_node(std::string_view data);

// The XML form of a node tree; nullopt when it cannot be made.
std::optional<std::string> node_xml(plist_t root);

// Calls fn(key, value) for each entry of a dictionary node in its order;
// entries whose key the library cannot give are passed over.
template <class Fn>
void for_each_entry(plist_t dict, Fn &&fn)
{
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (it == nullptr)
        return;
    for (;;) {
        char *key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(dict, it, &key, &val);
        malloc_text owned_key(key);
        if (val == nullptr)
            break;
        if (key != nullptr)
            fn(static_cast<const char *>(key), val);
    }
    std::free(it);
}

// Calls fn(item) for each item of an array node in its order. The
// library's indexed read walks the array from its start for each item of a
// list read from the binary form, so a long array read by index costs the
// square of its length; its iterator steps from one item to the next.
template <class Fn>
void for_each_item(plist_t array, Fn &&fn)
{
    plist_array_iter it = nullptr;
    plist_array_new_iter(array, &it);
    if (it == nullptr)
        return;
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(array, it, &item);
        if (item == nullptr)
            break;
        fn(item);
    }
    std::free(it);
}

} // namespace pl
