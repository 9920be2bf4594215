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

// nullptr when the data is within the bounds; else why it is refused (too
// deep, too many objects, an object that contains itself, a binary list
// whose tables do not hold together, an XML internal document type).
const char *over_bounds(std::string_view data);

} // namespace pl
