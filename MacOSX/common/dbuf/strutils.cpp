#include "common/dbuf/strutils.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

char* heap_copy(std::string_view s)
{
    auto* out = static_cast<char*>(std::malloc(s.size() + 1));
    if (out) {
        std::memcpy(out, s.data(), s.size());
        out[s.size()] = '\0';
    }
    return out;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

}  // namespace

extern "C" {

char* su_dump_buffer(const void* bytes, int len)
{
    if (!bytes || len <= 0)
        return nullptr;
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::string out;
    out.reserve(static_cast<size_t>(len) * 2);
    for (int i = 0; i < len; ++i) {
        if (p[i] >= '!' && p[i] <= '~') {
            out += static_cast<char>(p[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\%02X ", p[i]);
            out += hex;
        }
    }
    return heap_copy(out);
}

char* su_trim(char* text, int copy)
{
    if (!text)
        return nullptr;
    std::string_view s(text);
    size_t b = 0, e = s.size();
    while (b < e && is_blank(s[b]))
        ++b;
    while (e > b && is_blank(s[e - 1]))
        --e;
    if (copy)
        return heap_copy(s.substr(b, e - b));
    std::memmove(text, text + b, e - b);
    text[e - b] = '\0';
    return text;
}

char* su_tolower(char* text, int copy)
{
    if (!text)
        return nullptr;
    char* out = copy ? heap_copy(text) : text;
    if (!out)
        return nullptr;
    for (char* p = out; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    return out;
}

int su_parse_version3(const char* text, int* a, int* b, int* c)
{
    if (!text || !a || !b || !c)
        return -1;
    const char* d1 = std::strchr(text, '.');
    const char* d2 = d1 ? std::strchr(d1 + 1, '.') : nullptr;
    if (!d2)
        return -2;
    // atoi stops at the dot, so each number is read in place.
    *a = std::atoi(text);
    *b = std::atoi(d1 + 1);
    *c = std::atoi(d2 + 1);
    return 0;
}

int su_is_dec_number(const char* text)
{
    if (!text || !*text)
        return 0;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return 0;
    return 1;
}

parray_t* su_sep_str(const char* text, const char* delims)
{
    if (!text || !*text || !delims || !*delims)
        return nullptr;
    parray_t* arr = parray_create(0);
    if (!arr)
        return nullptr;
    std::string_view s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find_first_of(delims, pos);
        if (end == std::string_view::npos)
            end = s.size();
        if (end > pos) {
            char* tok = heap_copy(s.substr(pos, end - pos));
            if (!tok || parray_add(arr, tok) != 0) {
                std::free(tok);
                parray_destroy_free(arr);
                return nullptr;
            }
        }
        pos = end + 1;
    }
    return arr;
}

char* su_truncate_str(const char* text, int width)
{
    if (!text || width <= 3)
        return nullptr;
    std::string_view s(text);
    if (s.size() < static_cast<size_t>(width))
        return heap_copy(s);
    size_t k = static_cast<size_t>(width - 3) / 2;
    std::string out;
    out.reserve(2 * k + 3);
    out.append(s.substr(0, k)).append("...").append(s.substr(s.size() - k));
    return heap_copy(out);
}

char* su_replace_str(const char* text, const char* pattern, const char* replacement, int* newlen)
{
    if (!text || !pattern || !replacement)
        return nullptr;
    std::string_view s(text), pat(pattern);
    std::string out;
    if (pat.empty()) {
        out = s;
    } else {
        size_t pos = 0;
        for (;;) {
            size_t hit = s.find(pat, pos);
            if (hit == std::string_view::npos)
                break;
            out.append(s.substr(pos, hit - pos)).append(replacement);
            pos = hit + pat.size();
        }
        out.append(s.substr(pos));
    }
    if (newlen)
        *newlen = static_cast<int>(out.size());
    return heap_copy(out);
}

}  // extern "C"
