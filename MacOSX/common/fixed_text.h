// Texts copied into the fixed char arrays of the C records: cut to the
// field's width (or to fewer characters where a record keeps less), always
// terminated. A null text leaves an empty field.
#pragma once

#include <cstddef>
#include <cstring>

namespace fixed_text {

inline void copy_cut(char *field, size_t width, const char *text)
{
    if (!field || width == 0)
        return;
    size_t n = text ? strnlen(text, width - 1) : 0;
    if (n)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
void copy_cut(char (&field)[N], const char *text, size_t max_chars = N - 1)
{
    copy_cut(field, max_chars < N - 1 ? max_chars + 1 : N, text);
}

}  // namespace fixed_text
