#include "platform/systemconfiguration/dynamic_store.h"

#include "platform/fs/macos_root.h"
#include "platform/plist/plist_node.h"
#include "platform/plist/proplist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace hvc::sc {

namespace {

constexpr const char *kStoreFolder = "/Library/Preferences/SystemConfiguration/dynamic-store";

bool make_folders(const std::string &path)
{
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

plist_t node_of(const value &v)
{
    if (auto *s = std::get_if<std::string>(&v))
        return plist_new_string(s->c_str());
    if (auto *i = std::get_if<int64_t>(&v))
        return plist_new_uint(static_cast<uint64_t>(*i));
    if (auto *l = std::get_if<text_list>(&v)) {
        plist_t arr = plist_new_array();
        for (const auto &t : *l)
            plist_array_append_item(arr, plist_new_string(t.c_str()));
        return arr;
    }
    const auto &b = std::get<bytes>(v);
    return plist_new_data(reinterpret_cast<const char *>(b.data()), b.size());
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
        uint32_t n = plist_array_get_size(node);
        for (uint32_t i = 0; i < n; ++i) {
            auto item = value_of(plist_array_get_item(node, i));
            if (!item || !std::holds_alternative<std::string>(*item))
                return std::nullopt;
            out.push_back(std::get<std::string>(*item));
        }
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
    pl::node_ptr root(plist_new_dict());
    for (const auto &[k, v] : d)
        plist_dict_set_item(static_cast<plist_t>(root.get()), k.c_str(), node_of(v));
    return pl::node_xml(static_cast<plist_t>(root.get()));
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

bool dynamic_store::set_value(const std::string &key, const dictionary &value)
{
    std::string path = file_of(key);
    if (path.empty())
        return false;
    auto slash = path.rfind('/');
    if (!make_folders(path.substr(0, slash)))
        return false;
    auto text = to_plist(value);
    if (!text)
        return false;
    // Written beside and renamed, so readers never see half a file.
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out || !out.write(text->data(), static_cast<std::streamsize>(text->size())).flush()) {
            ::unlink(tmp.c_str());
            return false;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace hvc::sc
