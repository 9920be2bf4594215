#include "platform/systemconfiguration/dynamic_store.h"

#include "engine/log.h"
#include "engine/unique_fd.h"
#include "platform/fs/macos_root.h"
#include "platform/fs/root_path.h"
#include "platform/fs/whole_file.h"
#include "platform/plist/plist_node.h"
#include "platform/plist/proplist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>


namespace hvc::sc {

namespace {

constexpr const char *kStoreFolder = "/Library/Preferences/SystemConfiguration/dynamic-store";

// Makes each missing folder of `path` (0755). Every one is reached by the
// walk of root_path.h, so that no link a user placed on the way sends the
// folder elsewhere; whether the last one may hold root's files is for the
// whole-file layer to judge when a file is read or written there.
bool make_folders(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (part.back() == '/')
            continue;
        char name[NAME_MAX + 1];
        const hvc::unique_fd parent(hvc_walk_open_parent(part.c_str(), name, sizeof name));
        if (!parent || (mkdirat(parent.get(), name, 0755) != 0 && errno != EEXIST))
            return false;
        struct stat st {};
        if (fstatat(parent.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            // A root's link on the way (such as /tmp on a Mac) is followed by
            // the walk of the next part, not here.
            const hvc::unique_fd through(hvc_walk_open(part.c_str(), O_PATH | O_DIRECTORY, 0));
            if (!through)
                return false;
        }
    }
    return true;
}

// A value as the property-list layer holds it: the kinds it reads itself
// as they are, lists and data as the nodes that are written.
pl::value pl_value_of(const value &v)
{
    if (auto *s = std::get_if<std::string>(&v))
        return *s;
    if (auto *i = std::get_if<int64_t>(&v))
        return *i;
    plist_t node = nullptr;
    if (auto *l = std::get_if<text_list>(&v)) {
        // A text with a NUL inside cannot be written whole: no node, and
        // the save is refused.
        for (const auto &t : *l)
            if (t.find('\0') != std::string::npos)
                return pl::opaque{};
        node = plist_new_array();
        for (const auto &t : *l)
            plist_array_append_item(node, plist_new_string(t.c_str()));
    } else {
        const auto &b = std::get<bytes>(v);
        node = plist_new_data(reinterpret_cast<const char *>(b.data()), b.size());
    }
    return pl::opaque{std::shared_ptr<void>(node, pl::node_deleter{})};
}

pl::dict_ptr pl_dict_of(const dictionary &d)
{
    auto out = std::make_shared<pl::dict>();
    for (const auto &[k, v] : d)
        out->entries.insert_or_assign(k, pl_value_of(v));
    return out;
}

std::optional<value> value_of(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
        char *s = nullptr;
        plist_get_string_val(node, &s);
        std::string out = s ? s : "";
        std::free(s);
        return out;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(node, &u);
        return static_cast<int64_t>(u);
    }
    case PLIST_DATA: {
        char *d = nullptr;
        uint64_t len = 0;
        plist_get_data_val(node, &d, &len);
        bytes out(reinterpret_cast<uint8_t *>(d), reinterpret_cast<uint8_t *>(d) + (d ? len : 0));
        std::free(d);
        return out;
    }
    case PLIST_ARRAY: {
        text_list out;
        bool whole = true;
        pl::for_each_item(node, [&](plist_t entry) {
            auto item = whole ? value_of(entry) : std::nullopt;
            if (!item || !std::holds_alternative<std::string>(*item))
                whole = false;
            else
                out.push_back(std::get<std::string>(*item));
        });
        if (!whole)
            return std::nullopt;
        return out;
    }
    default:
        return std::nullopt;
    }
}

bool part_ok(const std::string &p)
{
    return !p.empty() && p.find('/') == std::string::npos && p[0] != '.' && p.find('\0') == std::string::npos;
}

} // namespace

std::string describe(const value &v)
{
    if (auto *s = std::get_if<std::string>(&v))
        return *s;
    if (auto *i = std::get_if<int64_t>(&v))
        return std::to_string(*i);
    std::ostringstream out;
    if (auto *l = std::get_if<text_list>(&v)) {
        out << "(";
        for (size_t i = 0; i < l->size(); ++i)
            out << (i ? ", " : "") << (*l)[i];
        out << ")";
        return out.str();
    }
    static const char digits[] = "0123456789abcdef";
    out << "<";
    for (uint8_t b : std::get<bytes>(v))
        out << digits[b >> 4] << digits[b & 15];
    out << ">";
    return out.str();
}

std::string network_global_entity_key(const std::string &domain, const std::string &entity)
{
    if (!part_ok(domain) || !part_ok(entity))
        return {};
    return domain + ":/Network/Global/" + entity;
}

std::string network_service_entity_key(const std::string &domain, const std::string &service,
                                       const std::string &entity)
{
    if (!part_ok(domain) || !part_ok(service) || !part_ok(entity))
        return {};
    return domain + ":/Network/Service/" + service + "/" + entity;
}

std::optional<std::string> to_plist(const dictionary &d)
{
    return pl::to_xml(*pl_dict_of(d));
}

std::optional<dictionary> from_plist(const std::string &data, lookup *status)
{
    if (status)
        *status = lookup::not_dictionary;
    pl::node_ptr root = pl::parse_node(data);
    auto *raw = static_cast<plist_t>(root.get());
    if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT)
        return std::nullopt;
    dictionary out;
    pl::for_each_entry(raw, [&](const char *key, plist_t node) {
        if (auto v = value_of(node))
            out[key] = std::move(*v);  // kinds the settings do not hold are left out
    });
    if (status)
        *status = lookup::found;
    return out;
}

std::optional<dynamic_store> dynamic_store::open(const std::string &session_name)
{
    if (session_name.empty())
        return std::nullopt;
    std::string folder = macos_path(kStoreFolder);
    if (!make_folders(folder))
        return std::nullopt;
    return dynamic_store(folder);
}

std::string dynamic_store::file_of(const std::string &key) const
{
    auto colon = key.find(":/");
    if (colon == std::string::npos)
        return {};
    std::string rest = key.substr(colon + 2);
    if (rest.find("..") != std::string::npos)
        return {};
    return folder_ + "/" + key.substr(0, colon) + "/" + rest + ".plist";
}

std::optional<dictionary> dynamic_store::copy_value(const std::string &key, lookup *status) const
{
    if (status)
        *status = lookup::missing;
    std::string path = file_of(key);
    if (path.empty())
        return std::nullopt;
    auto data = pl::read_file(path.c_str());
    if (!data)
        return std::nullopt;
    return from_plist(*data, status);
}

namespace {

// The key's file as it stands: none (missing or empty, nothing to keep),
// or its text, which must load as a dictionary; nullopt when it is there
// and does not load, so that nothing is written over it.
struct on_disk {
    std::string text;
    bool present = false;
};

std::optional<on_disk> file_as_it_stands(const std::string &path)
{
    whole_file::read_result r = whole_file::read_path(path.c_str());
    if (!r.text && r.error == ENOENT)
        return on_disk{};
    if (!r.text) {
        err_msg("%s not changed: it cannot be read (%s)", path.c_str(), r.why ? r.why : std::strerror(r.error));
        return std::nullopt;
    }
    if (r.text->empty())
        return on_disk{};
    if (!from_plist(*r.text)) {
        err_msg("%s not changed: it does not load", path.c_str());
        return std::nullopt;
    }
    return on_disk{std::move(*r.text), true};
}

} // namespace

bool dynamic_store::write(const std::string &path, const pl::dict &d)
{
    if (!make_folders(path.substr(0, path.rfind('/'))))
        return false;
    const std::optional<std::string> text = pl::to_xml(d);
    if (!text) {
        err_msg("%s not changed: what it would hold cannot be written whole", path.c_str());
        return false;
    }
    return pl::write_file(path.c_str(), *text) == 0;
}

bool dynamic_store::set_value(const std::string &key, const dictionary &value)
{
    const std::string path = file_of(key);
    if (path.empty() || !file_as_it_stands(path))
        return false;
    return write(path, *pl_dict_of(value));
}

bool dynamic_store::update_value(const std::string &key, const std::function<void(dictionary &)> &change)
{
    const std::string path = file_of(key);
    if (path.empty())
        return false;
    const std::optional<on_disk> file = file_as_it_stands(path);
    if (!file)
        return false;
    dictionary d;
    pl::dict_ptr loaded;
    if (file->present) {
        d = from_plist(file->text).value_or(dictionary{});
        loaded = pl::parse({reinterpret_cast<const unsigned char *>(file->text.data()), file->text.size()});
        if (!loaded)
            return false;
    }
    const pl::dict_ptr image = pl_dict_of(d);
    change(d);
    const pl::dict_ptr fresh = pl_dict_of(d);
    // What the dictionary could not hold, and what the caller left, goes
    // back as the file had it.
    return write(path, loaded ? *pl::merge_unchanged(*fresh, *loaded, *image) : *fresh);
}

} // namespace hvc::sc
