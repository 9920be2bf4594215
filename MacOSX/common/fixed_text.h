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

// As copy_cut, but a cut falls between the characters of a UTF-8 text, so
// that what is kept stays UTF-8 (and savable in a property list).
inline void copy_cut_chars(char *field, size_t width, const char *text)
{
    if (!field || width == 0)
        return;
    const size_t len = text ? std::strlen(text) : 0;
    size_t n = len < width - 1 ? len : width - 1;
    while (n > 0 && n < len && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    if (n)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

template <size_t N>
void copy_cut_chars(char (&field)[N], const char *text)
{
    copy_cut_chars(field, N, text);
}

}  // namespace fixed_text
