// Gateway URL splitting. The parser only cuts the text into parts; the
// clients decide what they accept in each part.

#include "url.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct url_deleter {
    void operator()(url_parts *u) const { free_url(u); }
};
using url_ptr = std::unique_ptr<url_parts, url_deleter>;

// ASCII only: the locale of a graphical client must not widen the set.
bool is_scheme_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' || c == '.';
}

void ascii_lower(char *text)
{
    for (; *text; ++text) {
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
    }
}

// Heap C string the caller frees with free(); false when memory runs out.
bool store(char *&field, std::string_view text)
{
    field = static_cast<char *>(malloc(text.size() + 1));
    if (!field)
        return false;
    memcpy(field, text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// Walks the URL from left to right.
struct cursor {
    std::string_view s;
    size_t pos;

    bool at_end() const { return pos >= s.size(); }
    bool at(char c) const { return pos < s.size() && s[pos] == c; }

    // Stores the text up to the first stop character (or the end) as field
    // and moves past it; false when memory runs out.
    bool take(char *&field, std::string_view stops)
    {
        const size_t end = std::min(s.find_first_of(stops, pos), s.size());
        const bool ok = store(field, s.substr(pos, end - pos));
        pos = end;
        return ok;
    }

    // The same behind the separator, when the cursor stands on it; a part
    // without its separator stays null.
    bool take_after(char separator, char *&field, std::string_view stops)
    {
        if (!at(separator))
            return true;
        ++pos;
        return take(field, stops);
    }
};

} // namespace

extern "C" url_parts *parse_url(const char *url)
{
    if (!url)
        return nullptr;
    const std::string_view s{url};

    const size_t colon = s.find(':');
    if (colon == std::string_view::npos)
        return nullptr;
    const std::string_view scheme = s.substr(0, colon);
    for (char c : scheme) {
        if (!is_scheme_char(c))
            return nullptr;
    }
    if (s.substr(colon + 1, 2) != "//")
        return nullptr;
    cursor c{s, colon + 3};
    if (c.at_end())
        return nullptr;

    url_ptr u{static_cast<url_parts *>(calloc(1, sizeof(url_parts)))};
    if (!u || !store(u->scheme, scheme))
        return nullptr;
    ascii_lower(u->scheme);

    // A user part needs an "@" before the path begins; "?" and "#" do not
    // end that search.
    const size_t at_or_slash = s.find_first_of("@/", c.pos);
    if (at_or_slash != std::string_view::npos && s[at_or_slash] == '@') {
        if (!c.take(u->user, ":@") || !c.take_after(':', u->password, "@"))
            return nullptr;
        if (!c.at('@'))
            return nullptr;
        ++c.pos;
        if (c.at_end())
            return nullptr;
    }

    // A bracketed host runs through its "]", or to the end without one.
    size_t host_end;
    if (c.at('[')) {
        const size_t close = s.find(']', c.pos);
        host_end = close == std::string_view::npos ? s.size() : close + 1;
    } else {
        host_end = std::min(s.find_first_of(":/", c.pos), s.size());
    }
    if (host_end == c.pos || !store(u->host, s.substr(c.pos, host_end - c.pos)))
        return nullptr;
    c.pos = host_end;

    if (!c.take_after(':', u->port, "/"))
        return nullptr;
    if (c.at_end())
        return u.release();
    if (!c.at('/'))
        return nullptr;
    if (!c.take_after('/', u->path, "?#") || !c.take_after('?', u->query, "#") ||
        !c.take_after('#', u->fragment, ""))
        return nullptr;
    return u.release();
}

extern "C" void free_url(url_parts *url)
{
    if (!url)
        return;
    for (char *field : {url->scheme, url->host, url->port, url->path, url->query, url->fragment, url->user,
                        url->password})
        free(field);
    free(url);
}
