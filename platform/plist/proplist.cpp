#include "platform/plist/proplist.h"
#include "platform/plist/plist_node.h"
#include "platform/plist/plist_bounds.h"

#include <plist/plist.h>

#include "platform/fs/whole_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log.h"

extern "C" pl_string_t *pl_string_create(const char *utf8)
{
    if (utf8 == nullptr || !pl::valid_utf8(utf8))
        return nullptr;
    auto str = std::make_unique<pl_string>();
    str->text = utf8;
    return str.release();
}

extern "C" void pl_string_release(pl_string_t *str)
{
    std::unique_ptr<pl_string> owned(str);
}

namespace pl {

namespace {

// libplist keeps integers as 64-bit words, negative ones in two's complement.
int64_t node_int(plist_t node)
{
    uint64_t raw = 0;
    plist_get_uint_val(node, &raw);
    return static_cast<int64_t>(raw);
}

// A parsed list is within the bounds of plist_bounds.h, so this recursion
// is too; a save is held to the same bounds, counted in a budget (objects
// and bytes as written still allowed), so that nothing is written that a
// load would refuse, and nothing past them reaches the writer.
constexpr int max_depth = static_cast<int>(kMaxDepth);

struct budget {
    size_t objects = kMaxObjects;
    size_t bytes = kMaxBytes;
};

bool take_one(int depth, budget &left)
{
    if (depth >= max_depth || left.objects == 0)
        return false;
    --left.objects;
    return true;
}

bool take_bytes(size_t n, budget &left)
{
    if (n > left.bytes)
        return false;
    left.bytes -= n;
    return true;
}

// A text as the writer writes it, its escapes included.
bool take_text(std::string_view text, budget &left)
{
    size_t n = text.size();
    for (const char c : text)
        n += c == '&' ? 4 : c == '<' || c == '>' ? 3 : 0;
    return take_bytes(n, left);
}

// Whether the XML form of a scalar reads back as the same value: the writer
// gives a date whole seconds only and a real its shortest form, which a
// binary list's date with a fraction or a negative zero does not survive.
bool written_exactly(plist_t node)
{
    node_ptr wrap(plist_new_array());
    plist_array_append_item(static_cast<plist_t>(wrap.get()), plist_copy(node));
    const std::optional<std::string> xml = node_xml(static_cast<plist_t>(wrap.get()));
    if (!xml || xml->size() > UINT32_MAX)
        return false;
    plist_t back = nullptr;
    plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &back);
    node_ptr owned(back);
    if (back == nullptr || plist_get_node_type(back) != PLIST_ARRAY || plist_array_get_size(back) != 1)
        return false;
    plist_t item = plist_array_get_item(back, 0);
    return plist_get_node_type(item) == plist_get_node_type(node) && plist_compare_node_value(item, node);
}

// A copy of a node that the writer can always serialise, or nullptr when it
// would be over the bounds or would not be written exactly. The library's own copy keeps a text's stored
// length while copying the text only up to its first NUL, and its writer
// then reads past the copy; texts are therefore rebuilt from their C form
// here.
plist_t clean_copy(plist_t node, int depth, budget &left)
{
    if (!take_one(depth, left))
        return nullptr;
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t len = 0;
        const char *p = plist_get_string_ptr(node, &len);
        // The writer takes a text only up to a NUL: one with a NUL inside
        // is not written rather than cut.
        if (p != nullptr && std::strlen(p) != len)
            return nullptr;
        if (!take_text(p ? std::string_view(p, static_cast<size_t>(len)) : std::string_view(), left))
            return nullptr;
        return plist_new_string(p ? p : "");
    }
    case PLIST_ARRAY: {
        node_ptr out(plist_new_array());
        bool whole = true;
        for_each_item(node, [&](plist_t item) {
            plist_t copy = whole ? clean_copy(item, depth + 1, left) : nullptr;
            if (copy == nullptr)
                whole = false;
            else
                plist_array_append_item(static_cast<plist_t>(out.get()), copy);
        });
        return whole ? static_cast<plist_t>(out.release()) : nullptr;
    }
    case PLIST_DICT: {
        node_ptr out(plist_new_dict());
        bool whole = true;
        for_each_entry(node, [&](const char *key, plist_t val) {
            plist_t item = whole && take_one(depth + 1, left) && take_text(key, left)
                               ? clean_copy(val, depth + 1, left)
                               : nullptr;
            if (item == nullptr)
                whole = false;
            else
                plist_dict_set_item(static_cast<plist_t>(out.get()), key, item);
        });
        return whole ? static_cast<plist_t>(out.release()) : nullptr;
    }
    case PLIST_DATA: {
        uint64_t len = 0;
        plist_get_data_ptr(node, &len);
        // Base64, four bytes for three, and its line breaks.
        return take_bytes(static_cast<size_t>(len / 3 * 4 + 4 + len / 16), left) ? plist_copy(node) : nullptr;
    }
    case PLIST_DATE:
    case PLIST_REAL:
        return written_exactly(node) ? plist_copy(node) : nullptr;
    default:
        return plist_copy(node);
    }
}

dict_ptr from_node(plist_t node, int depth);

// Whether an integer node that reads as negative holds an unsigned value
// past INT64_MAX: the library marks those only in the text it writes.
bool unsigned_past_signed(plist_t node)
{
    const std::optional<std::string> xml = node_xml(node);
    if (!xml)
        return false;
    const size_t at = xml->find("<integer>");
    return at != std::string::npos && xml->compare(at + 9, 1, "-") != 0;
}

value value_from_node(plist_t node, int depth)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        uint64_t len = 0;
        const char *p = plist_get_string_ptr(node, &len);
        return std::string(p ? p : "", p ? static_cast<size_t>(len) : 0);
    }
    case PLIST_UINT:
        // An unsigned integer past the signed range has no value of the
        // dictionary's kind; it is kept as read, so that it saves unchanged.
        if (node_int(node) >= 0 || !unsigned_past_signed(node))
            return node_int(node);
        break;
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return d;
    }
    case PLIST_DICT:
        if (dict_ptr d = from_node(node, depth + 1))
            return d;
        break;
    default:
        break;
    }
    // A parsed tree is within the bounds, so its copy always is.
    budget left;
    return opaque{std::shared_ptr<void>(clean_copy(node, depth, left), node_deleter{})};
}

dict_ptr from_node(plist_t node, int depth)
{
    if (depth > max_depth || plist_get_node_type(node) != PLIST_DICT)
        return nullptr;
    auto d = std::make_shared<dict>();
    d->read_only = true;
    for_each_entry(node, [&](const char *key, plist_t val) {
        d->entries.insert_or_assign(key, value_from_node(val, depth));
    });
    return d;
}

plist_t to_node(const dict &d, int depth, budget &left);

plist_t value_to_node(const value &v, int depth, budget &left)
{
    if (auto sub = std::get_if<dict_ptr>(&v))
        return *sub ? to_node(**sub, depth + 1, left) : take_one(depth + 1, left) ? plist_new_dict() : nullptr;
    if (auto o = std::get_if<opaque>(&v))
        return o->node ? clean_copy(static_cast<plist_t>(o->node.get()), depth + 1, left) : nullptr;
    if (!take_one(depth + 1, left))
        return nullptr;
    if (auto s = std::get_if<std::string>(&v))
        return s->find('\0') == std::string::npos && take_text(*s, left) ? plist_new_string(s->c_str()) : nullptr;
    if (auto i = std::get_if<int64_t>(&v))
        return plist_new_uint(static_cast<uint64_t>(*i));
    return plist_new_real(std::get<double>(v));
}

plist_t to_node(const dict &d, int depth, budget &left)
{
    // A dictionary stored into itself through shared references has no
    // finite form; the bounds end the walk.
    if (!take_one(depth, left))
        return nullptr;
    node_ptr root(plist_new_dict());
    for (const auto &[key, val] : d.entries) {
        if (!take_one(depth + 1, left) || !take_text(key, left))
            return nullptr;
        plist_t child = value_to_node(val, depth, left);
        if (child == nullptr)
            return nullptr;
        plist_dict_set_item(static_cast<plist_t>(root.get()), key.c_str(), child);
    }
    return static_cast<plist_t>(root.release());
}

bool same_dict(const dict &a, const dict &b)
{
    if (&a == &b)
        return true;
    if (a.entries.size() != b.entries.size())
        return false;
    for (auto ia = a.entries.begin(), ib = b.entries.begin(); ia != a.entries.end(); ++ia, ++ib)
        if (ia->first != ib->first || !same(ia->second, ib->second))
            return false;
    return true;
}

void describe_into(std::string &out, const dict &d, int indent, int depth)
{
    const std::string pad(static_cast<size_t>(indent) * 4, ' ');
    out += "{\n";
    for (const auto &[key, val] : d.entries) {
        out += pad + "    " + key + " = ";
        if (auto s = std::get_if<std::string>(&val))
            out += *s;
        else if (auto i = std::get_if<int64_t>(&val))
            out += std::to_string(*i);
        else if (auto r = std::get_if<double>(&val))
            out += std::to_string(*r);
        else if (auto sub = std::get_if<dict_ptr>(&val); sub && *sub && depth < max_depth)
            describe_into(out, **sub, indent + 1, depth + 1);
        else
            out += "<value>";
        out += ";\n";
    }
    out += pad + "}";
}

} // namespace

bool valid_utf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        static constexpr uint32_t min_cp[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

node_ptr parse_node(std::string_view data)
{
    if (data.empty() || data.size() > UINT32_MAX)
        return nullptr;
    if (const char *why = over_bounds(data)) {
        err_msg("property list not read: %s", why);
        return nullptr;
    }
    const auto size = static_cast<uint32_t>(data.size());
    plist_t root = nullptr;
    // The binary form is read as it is, not through its XML form: the XML
    // writer drops what it cannot say (a date's fraction), and the check has
    // already refused dictionaries keyed by anything but texts.
    if (plist_is_binary(data.data(), size))
        plist_from_bin(data.data(), size, &root);
    else
        plist_from_memory(data.data(), size, &root);
    return node_ptr(root);
}

std::optional<std::string> node_xml(plist_t root)
{
    char *xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    if (xml == nullptr)
        return std::nullopt;
    std::string out(xml, len);
    plist_to_xml_free(xml);
    return out;
}

dict_ptr parse(std::span<const unsigned char> data)
{
    node_ptr root = parse_node(std::string_view(reinterpret_cast<const char *>(data.data()), data.size()));
    if (!root)
        return nullptr;
    return from_node(static_cast<plist_t>(root.get()), 0);
}

std::optional<std::string> to_xml(const dict &d)
{
    budget left;
    node_ptr root(to_node(d, 0, left));
    if (!root)
        return std::nullopt;
    // Nothing is written that a load would refuse: its bytes, with the
    // writer's escapes, are only known once written.
    std::optional<std::string> xml = node_xml(static_cast<plist_t>(root.get()));
    if (xml && over_bounds(*xml) != nullptr)
        return std::nullopt;
    return xml;
}

std::string describe(const dict &d)
{
    std::string out;
    describe_into(out, d, 0, 0);
    return out;
}

std::optional<std::string> read_file(const char *path)
{
    whole_file::read_result r = whole_file::read_path(path);
    if (!r.text && r.why)
        err_msg("%s not read: %s", path, r.why);
    else if (!r.text && (r.error == EINVAL || r.error == EFBIG))
        err_msg("%s not read: %s", path,
                r.error == EFBIG ? "it is larger than a settings file may be" : "it is not a regular file");
    return std::move(r.text);
}

std::optional<std::string> read_fd(int fd)
{
    whole_file::read_result r = whole_file::read_fd(fd);
    if (!r.text && (r.error == EINVAL || r.error == EFBIG))
        err_msg("descriptor %d not read: %s", fd,
                r.error == EFBIG ? "its file is larger than a settings file may be" : "it is not a regular file");
    return std::move(r.text);
}

namespace {

int write_error(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return write_not_found;
    case EACCES:
    case EPERM:
    case EROFS:
        return write_access_violation;
    default:
        return write_unknown_error;
    }
}

} // namespace

int write_file(const char *path, std::string_view data)
{
    const whole_file::write_result r = whole_file::replace_path(path, data);
    if (!r.in_place && r.error != 0 && r.why)
        err_msg("%s not written: %s", path, r.why);
    else if (r.in_place)
        err_msg("%s could not be replaced whole (%s): %s in place", path, r.why ? r.why : "unknown",
                r.error == 0 ? "rewritten" : "not rewritten");
    return r.error == 0 ? 0 : write_error(r.error);
}

int write_fd(int fd, std::string_view data)
{
    const whole_file::write_result r = whole_file::rewrite_fd(fd, data);
    return r.error == 0 ? 0 : write_error(r.error);
}

bool same(const value &a, const value &b)
{
    if (a.index() != b.index())
        return false;
    if (auto da = std::get_if<dict_ptr>(&a)) {
        const dict_ptr &db = std::get<dict_ptr>(b);
        return !*da || !db ? *da == db : same_dict(**da, *db);
    }
    if (auto oa = std::get_if<opaque>(&a)) {
        const opaque &ob = std::get<opaque>(b);
        if (oa->node == ob.node)
            return true;
        if (!oa->node || !ob.node)
            return false;
        const auto xa = node_xml(static_cast<plist_t>(oa->node.get()));
        return xa && xa == node_xml(static_cast<plist_t>(ob.node.get()));
    }
    if (auto sa = std::get_if<std::string>(&a))
        return *sa == std::get<std::string>(b);
    if (auto ia = std::get_if<int64_t>(&a))
        return *ia == std::get<int64_t>(b);
    return std::get<double>(a) == std::get<double>(b);
}

dict_ptr merge_unchanged(const dict &fresh, const dict &loaded, const dict &image)
{
    auto out = std::make_shared<dict>();
    out->entries = fresh.entries;
    // A dictionary the store numbers itself (a list, items keyed by their
    // ids) holds no keys the store does not know: a loaded entry under a
    // number the store no longer writes was renumbered or removed. One the
    // store wrote nothing into holds only what it does not know.
    const bool numbered =
        !image.entries.empty() && std::all_of(image.entries.begin(), image.entries.end(), [](const auto &e) {
            return !e.first.empty() && e.first.find_first_not_of("0123456789") == std::string::npos;
        });
    for (const auto &[key, was] : loaded.entries) {
        const auto in_image = image.entries.find(key);
        const auto in_fresh = out->entries.find(key);
        const bool imaged = in_image != image.entries.end(), kept = in_fresh != out->entries.end();
        if (!imaged && !kept) {
            if (!numbered)
                out->entries.emplace(key, was);  // a key the store does not know
        } else if (imaged && kept) {
            // Dictionaries are taken apart even when the caller left them:
            // a record loaded over another may hold entries the file lacks.
            const auto *l = std::get_if<dict_ptr>(&was);
            const auto *i = std::get_if<dict_ptr>(&in_image->second);
            const auto *f = std::get_if<dict_ptr>(&in_fresh->second);
            if (l && i && f && *l && *i && *f)
                in_fresh->second = merge_unchanged(**f, **l, **i);
            else if (same(in_image->second, in_fresh->second))
                in_fresh->second = was;
        }
    }
    return out;
}

} // namespace pl
