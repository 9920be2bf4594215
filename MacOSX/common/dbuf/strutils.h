// Small string routines. Texts they return are heap blocks (malloc) that
// the caller frees; arrays are pointer arrays of such blocks, to be freed
// with parray_destroy_free.
#pragma once

#include "common/parray.h"

#ifdef __cplusplus
extern "C" {
#endif

// Printable rendering: "!".."~" as themselves, any other byte as "\XX ".
char* su_dump_buffer(const void* bytes, int len);
// Strip blanks and tabs at both ends, in place (copy == 0) or in a new copy.
char* su_trim(char* text, int copy);
char* su_tolower(char* text, int copy);
// "a.b.c": 0, -1 null argument, -2 fewer than two dots or no memory.
int su_parse_version3(const char* text, int* a, int* b, int* c);
int su_is_dec_number(const char* text);
// Tokens between any of the delimiter characters, empty ones skipped.
parray_t* su_sep_str(const char* text, const char* delims);
// "abc...xyz" shortening to width characters; null for width <= 3.
char* su_truncate_str(const char* text, int width);
// Every non-overlapping occurrence of pattern, left to right, replaced.
char* su_replace_str(const char* text, const char* pattern, const char* replacement, int* newlen);

#ifdef __cplusplus
}
#endif
