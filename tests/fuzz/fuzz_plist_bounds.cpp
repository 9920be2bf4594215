// Property lists as the size check meets them before the library does: any
// bytes, binary or XML. The check must end on anything, and whatever it
// lets through must parse without the library running away: a tree it
// accepts is no deeper, no larger and holds no more bytes than its bounds.

#include "platform/plist/plist_bounds.h"
#include "platform/plist/plist_node.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Depth, size and bytes of a parsed tree, bounded by the bounds themselves.
void measure(plist_t node, size_t depth, size_t &objects, size_t &bytes)
{
    if (depth > pl::kMaxDepth || ++objects > pl::kMaxObjects + 1 || bytes > pl::kMaxBytes)
        __builtin_trap();
    uint64_t len = 0;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING:
        plist_get_string_ptr(node, &len);
        bytes += static_cast<size_t>(len);
        break;
    case PLIST_DATA:
        plist_get_data_ptr(node, &len);
        bytes += static_cast<size_t>(len);
        break;
    case PLIST_ARRAY:
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            measure(plist_array_get_item(node, i), depth + 1, objects, bytes);
        break;
    case PLIST_DICT:
        pl::for_each_entry(node, [&](const char *key, plist_t val) {
            ++objects;
            bytes += std::strlen(key);
            measure(val, depth + 1, objects, bytes);
        });
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    if (pl::over_bounds(bytes) != nullptr)
        return 0;
    pl::node_ptr root = pl::parse_node(bytes);
    if (root) {
        size_t objects = 0, bytes = 0;
        measure(static_cast<plist_t>(root.get()), 1, objects, bytes);
        if (bytes > pl::kMaxBytes)
            __builtin_trap();
    }
    return 0;
}
