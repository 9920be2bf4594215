/*
 * Looks up texts by key in one map for the whole process, filled from a rebranding dictionary on
 * the first lookup that needs it and guarded by a mutex. with_product_name builds on this: it
 * swaps the suite's default product name for the name in the application bundle's own file.
 */
#include "uninstall/rebrand.h"

#include "common/dic.h"
#include "common/gmsg.h"
#include "common/serv_api/store_util.h"
#include "platform/appkit/appkit.h"
#include "platform/fs/macos_root.h"

#include <cstdlib>
#include <memory>
#include <mutex>

namespace {

std::mutex map_lock;
// The process's text map; made by the first lookup and kept to the end.
gmsg_t *strmap = nullptr;

} // namespace

gmsg_t *load_rebrand_map(const char *path)
{
    gmsg_t *map = gmsg_create(0, 0);
    if (map == nullptr)
        return nullptr;
    store::dic_ptr dic(path ? dic_load_from_file(path) : nullptr);
    if (!dic)
        return map;
    // Only non-empty texts go into the map, so a key whose stored text is empty falls back to the
    // caller's default.
    store::for_each_key(dic.get(), [&](const char *key) {
        store::heap_text value(key ? dic_get_str(dic.get(), key) : nullptr);
        if (value && value.get()[0] != '\0')
            gmsg_add_str(map, key, value.get());
        return true;
    });
    return map;
}

extern "C" const char *gethvctxt_ex(const char *path, const char *key, const char *def)
{
    // An empty key returns before the map is touched, so such a call never decides which file
    // feeds the map.
    if (key == nullptr || key[0] == '\0')
        return def;
    std::lock_guard<std::mutex> hold(map_lock);
    // If no map can be made, strmap stays null and the next lookup tries loading again, possibly
    // from another path.
    if (strmap == nullptr) {
        strmap = load_rebrand_map(path);
        if (strmap == nullptr)
            return def;
    }
    const char *value = gmsg_get_str(strmap, key);
    return value ? value : def;
}

extern "C" const char *gethvctxt(const char *key, const char *def)
{
    const std::string file = macos_path(HVC_REBRAND_FILE);
    return gethvctxt_ex(file.c_str(), key, def);
}

extern "C" const char *get_hvcpname(void)
{
    return gethvctxt("ProductName", HVC_DEFAULT_PRODUCT_NAME);
}

std::string rebrand_bundle_file()
{
    return appkit::Bundle::mainBundle().bundlePath() + "/Contents" + "/Resources/rebrand_text.plist";
}

extern "C" const char *get_hvcpname_local(void)
{
    const std::string file = rebrand_bundle_file();
    return gethvctxt_ex(file.c_str(), "ProductName", HVC_DEFAULT_PRODUCT_NAME);
}

std::string with_product_name(std::string_view text)
{
    static constexpr std::string_view word = HVC_DEFAULT_PRODUCT_NAME;
    const std::string_view name = get_hvcpname_local();
    std::string out;
    size_t start = 0;
    // Searching resumes past each replaced word, so the inserted name is never rescanned. For
    // example, "Halvicorder Uninstall" with the name "Foo" gives "Foo Uninstall".
    for (size_t at; (at = text.find(word, start)) != std::string_view::npos; start = at + word.size()) {
        out.append(text.substr(start, at - start));
        out.append(name);
    }
    out.append(text.substr(start));
    return out;
}
