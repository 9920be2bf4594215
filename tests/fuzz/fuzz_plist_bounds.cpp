// Property lists as the size check meets them before the library does: any
// bytes, binary or XML. The check must end on anything, and whatever it
// lets through must parse without the library running away: a tree it
// accepts is no deeper and no larger than its bounds.

#include "platform/plist/plist_bounds.h"
#include "platform/plist/plist_node.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Depth and size of a parsed tree, bounded by the bounds themselves.
void measure(plist_t node, size_t depth, size_t &objects)
{
    if (depth > pl::kMaxDepth || ++objects > pl::kMaxObjects + 1)
        __builtin_trap();
    switch (plist_get_node_type(node)) {
    case PLIST_ARRAY:
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i)
            measure(plist_array_get_item(node, i), depth + 1, objects);
        break;
    case PLIST_DICT:
        pl::for_each_entry(node, [&](const char *, plist_t val) {
            ++objects;
            measure(val, depth + 1, objects);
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
        size_t objects = 0;
        measure(static_cast<plist_t>(root.get()), 1, objects);
    }
    return 0;
}
