// How large a property list may grow once read: the bounds a file is held
// to before the library sees it, and a save before it is written. Both
// forms are measured as the library would build them: every reference of a
// binary list counted as the object it expands to, so that objects shared
// many times over cannot make a small file into a huge tree.
#pragma once

#include <cstddef>
#include <string_view>

namespace pl {

// Levels of nesting, the root and a leaf included.
inline constexpr size_t kMaxDepth = 256;
// Objects of the expanded tree (dictionary keys included). The library
// takes seconds per hundred thousand objects a file shares out, so the
// bound stays well below where a loader would stall.
inline constexpr size_t kMaxObjects = 100000;
// Bytes of text, data and keys as the library holds them, each counted as
// often as it is reached. A settings store at its largest (a web filter
// with thousands of URL rules) holds well under a megabyte; a list that
// would grow past this is built from shared or hostile data.
inline constexpr size_t kMaxBytes = size_t{8} << 20;

// nullptr when the data is within the bounds; else why it is refused (too
// deep, too many objects or bytes, an object that contains itself, a text
// the library would cut at a NUL, a binary list whose tables do not hold
// together, XML markup the library might read otherwise than the check).
const char *over_bounds(std::string_view data);

} // namespace pl
