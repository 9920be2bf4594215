/*
 * Implements the browser side of the NPAPI function table for plug-in tests. It keeps process-wide
 * interned identifiers, reference-counted script objects with a shared live counter, and a fake
 * page whose window object holds a location object built from page_url. The constructor fills
 * table_ with the functions in the anonymous namespace and stores itself in current, so that
 * get_value, set_value and write_stream can reach its settings and counters. It then loads the
 * plug-in and calls NP_Initialize before NP_GetEntryPoints. The member helpers call the plug-in's
 * NPP functions and its objects' class hooks directly, turning names into identifiers through the
 * same intern tables the plug-in uses.
 */
#include "browser.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// Identifiers: one interned record per name or number, alive for the
// process, so that equal names give equal identifiers.
struct ident {
    // Chooses which of name and number means something: string identifiers carry name, integer
    // identifiers carry number.
    bool is_string;
    std::string name;
    int32_t number;
};

// Guards both maps. Records are never erased, so a returned identifier stays valid for the
// process.
std::mutex ident_lock;
std::map<std::string, std::unique_ptr<ident>> string_ids;
std::map<int32_t, std::unique_ptr<ident>> int_ids;
// Objects made by create_object whose last reference has not yet been released; live_objects reads
// it.
std::atomic<int> live{0};
// The most recently constructed browser that is still alive. Callbacks that get no browser
// argument consult it and fail or do nothing when it is null.
test_browser *current = nullptr;

NPIdentifier get_string_id(const NPUTF8 *name)
{
    std::lock_guard lock(ident_lock);
    // A null name is interned as the empty string, so it shares its identifier with "".
    auto &slot = string_ids[name ? name : ""];
    if (!slot)
        slot = std::make_unique<ident>(ident{true, name ? name : "", 0});
    return slot.get();
}

// Each name is interned under its own lock, one after the other.
void get_string_ids(const NPUTF8 **names, int32_t count, NPIdentifier *out)
{
    for (int32_t i = 0; i < count; ++i)
        out[i] = get_string_id(names[i]);
}

NPIdentifier get_int_id(int32_t n)
{
    std::lock_guard lock(ident_lock);
    auto &slot = int_ids[n];
    if (!slot)
        slot = std::make_unique<ident>(ident{false, {}, n});
    return slot.get();
}

// These casts rely on the identifier having come from get_string_id or get_int_id.
bool id_is_string(NPIdentifier id) { return static_cast<ident *>(id)->is_string; }

NPUTF8 *utf8_from_id(NPIdentifier id)
{
    auto *i = static_cast<ident *>(id);
    // The caller owns the copy. It comes from strdup, so mem_free (std::free) releases it. Integer
    // identifiers give null.
    return i->is_string ? strdup(i->name.c_str()) : nullptr;
}

int32_t int_from_id(NPIdentifier id) { return static_cast<ident *>(id)->number; }

void *mem_alloc(uint32_t size) { return std::malloc(size); }
void mem_free(void *p) { std::free(p); }
// Nothing is cached, so it reports zero bytes freed.
uint32_t mem_flush(uint32_t) { return 0; }

NPObject *create_object(NPP npp, NPClass *cls)
{
    // A class without allocate gets a zeroed plain NPObject, which matches release_object's
    // std::free fallback when the class also lacks deallocate.
    NPObject *o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject *>(std::calloc(1, sizeof(NPObject)));
    if (o) {
        o->_class = cls;
        // The creator holds the first reference.
        o->referenceCount = 1;
        ++live;
    }
    return o;
}

NPObject *retain_object(NPObject *o)
{
    if (o)
        ++o->referenceCount;
    return o;
}

void release_object(NPObject *o)
{
    // Null is ignored. Only the release that brings the count to zero frees the object and lowers
    // live.
    if (o == nullptr || --o->referenceCount != 0)
        return;
    --live;
    if (o->_class->deallocate)
        o->_class->deallocate(o);
    else
        std::free(o);
}

void release_variant(NPVariant *v)
{
    // String variants must hold malloc'ed text, since it goes back through std::free. The type is
    // set to Void afterwards, so releasing the same variant twice frees nothing the second time.
    if (v->type == NPVariantType_String)
        std::free(const_cast<char *>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        release_object(v->value.objectValue);
    v->type = NPVariantType_Void;
}

// ---- the page's window and location objects ----

// A script object with read-only string properties and object properties,
// as the page's window and location objects appear to a plug-in.
struct page_object : NPObject {
    // Read-only properties; each get hands out a fresh malloc'ed copy.
    std::map<std::string, std::string> strings;
    // These references are given up in deallocate_page_object.
    std::map<std::string, NPObject *> objects; // one reference each
};

const std::string &name_of(NPIdentifier id)
{
    // Integer and null identifiers map to this empty name, which matches no property unless one is
    // named "".
    static const std::string none;
    auto *i = static_cast<ident *>(id);
    return i && i->is_string ? i->name : none;
}

// new pairs with the delete in deallocate_page_object. create_object then sets _class and the
// count.
NPObject *allocate_page_object(NPP, NPClass *) { return new page_object(); }
void deallocate_page_object(NPObject *o)
{
    auto *p = static_cast<page_object *>(o);
    for (auto &[name, child] : p->objects)
        release_object(child);
    delete p;
}
bool page_has_property(NPObject *o, NPIdentifier id)
{
    auto *p = static_cast<page_object *>(o);
    return p->strings.count(name_of(id)) || p->objects.count(name_of(id));
}
bool page_get_property(NPObject *o, NPIdentifier id, NPVariant *result)
{
    auto *p = static_cast<page_object *>(o);
    if (auto s = p->strings.find(name_of(id)); s != p->strings.end()) {
        // Copied with malloc because the caller frees the variant through release_variant's
        // std::free.
        auto *text = static_cast<char *>(std::malloc(s->second.size() + 1));
        if (text == nullptr)
            return false;
        std::memcpy(text, s->second.c_str(), s->second.size() + 1);
        result->type = NPVariantType_String;
        result->value.stringValue.UTF8Characters = text;
        result->value.stringValue.UTF8Length = static_cast<uint32_t>(s->second.size());
        return true;
    }
    if (auto c = p->objects.find(name_of(id)); c != p->objects.end()) {
        // The result carries its own reference, which the caller releases; the parent keeps its
        // own.
        ++c->second->referenceCount;
        result->type = NPVariantType_Object;
        result->value.objectValue = c->second;
        return true;
    }
    return false;
}

// Besides allocate and deallocate, only hasProperty and getProperty are set. The wrappers below
// therefore report false for invoke, setProperty and hasMethod on page objects.
NPClass page_object_class = {NP_CLASS_STRUCT_VERSION,
                             allocate_page_object,
                             deallocate_page_object,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             page_has_property,
                             page_get_property,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

std::string lower(std::string s)
{
    // The cast to unsigned char keeps bytes above 127 valid arguments for tolower.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The parts of an address as a browser's location object gives them:
// the scheme lower-cased with its colon, the host lower-cased without any
// user name, the port unless it is the scheme's default.
std::map<std::string, std::string> location_parts(const std::string &url)
{
    std::map<std::string, std::string> parts{{"href", url}};
    const size_t colon = url.find(':');
    // Without a colon the scheme is empty, protocol becomes ":" and the whole address is treated
    // as the rest.
    const std::string scheme = lower(url.substr(0, colon == std::string::npos ? 0 : colon));
    parts["protocol"] = scheme + ":";
    std::string rest = colon == std::string::npos ? url : url.substr(colon + 1);
    const bool special = scheme == "http" || scheme == "https";
    // For http and https a backslash counts as a slash, so "https:\\host" still yields an
    // authority.
    if (special)
        std::replace(rest.begin(), rest.end(), '\\', '/');
    std::string authority;
    if (rest.rfind("//", 0) == 0)
        authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // The last '@' ends the user part, so an '@' inside a password does not split the host.
    if (const size_t at = authority.rfind('@'); at != std::string::npos)
        authority.erase(0, at + 1);
    std::string hostname = authority, port;
    const size_t bracket = authority.find(']');
    // Searching from the closing bracket keeps an IPv6 literal's colons in the hostname:
    // "[::1]:8080" gives hostname "[::1]" and port "8080".
    const size_t port_colon = authority.find(':', bracket == std::string::npos ? 0 : bracket);
    if (port_colon != std::string::npos) {
        hostname = authority.substr(0, port_colon);
        port = authority.substr(port_colon + 1);
    }
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80"))
        port.clear();
    parts["hostname"] = lower(hostname);
    parts["port"] = port;
    parts["host"] = parts["hostname"] + (port.empty() ? "" : ":" + port);
    // Schemes other than http and https get the origin "null".
    parts["origin"] = special ? parts["protocol"] + "//" + parts["host"] : "null";
    return parts;
}

NPObject *make_window(NPP npp, const std::string &url)
{
    // Both start with one reference. The window's passes to the caller, and the location's passes
    // to window->objects.
    auto *window = static_cast<page_object *>(create_object(npp, &page_object_class));
    auto *location = static_cast<page_object *>(create_object(npp, &page_object_class));
    if (window == nullptr || location == nullptr) {
        // release_object ignores null, so whichever of the two was made is freed.
        release_object(window);
        release_object(location);
        return nullptr;
    }
    location->strings = location_parts(url);
    window->objects["location"] = location;
    return window;
}

NPError get_value(NPP npp, NPNVariable variable, void *value)
{
    // A fresh window is made for every query, and the plug-in owns the returned reference.
    if (variable == NPNVWindowNPObject && current) {
        if (current->page_url.empty())
            return NPERR_GENERIC_ERROR;
        NPObject *window = make_window(npp, current->page_url);
        if (window == nullptr)
            return NPERR_GENERIC_ERROR;
        *static_cast<NPObject **>(value) = window;
        return NPERR_NO_ERROR;
    }
    if (variable == NPNVsupportsCoreGraphicsBool && current) {
        if (current->core_graphics_query_fails)
            return NPERR_GENERIC_ERROR;
        *static_cast<NPBool *>(value) = current->supports_core_graphics;
        return NPERR_NO_ERROR;
    }
    return NPERR_GENERIC_ERROR;
}

NPError set_value(NPP, NPPVariable variable, void *value)
{
    // Keeps the last value set for each variable and accepts every variable.
    if (current)
        current->values_set[variable] = value;
    return NPERR_NO_ERROR;
}

int32_t write_stream(NPP, NPStream *, int32_t len, void *)
{
    if (current)
        ++current->write_calls;
    // Reports the whole buffer as consumed, so the plug-in never sees a short write.
    return len;
}

bool invoke(NPP, NPObject *o, NPIdentifier m, const NPVariant *args, uint32_t n, NPVariant *r)
{
    // A class without the hook reports false instead of being called.
    return o->_class->invoke && o->_class->invoke(o, m, args, n, r);
}
bool get_property(NPP, NPObject *o, NPIdentifier p, NPVariant *r)
{
    return o->_class->getProperty && o->_class->getProperty(o, p, r);
}
bool set_property(NPP, NPObject *o, NPIdentifier p, const NPVariant *v)
{
    return o->_class->setProperty && o->_class->setProperty(o, p, v);
}
bool has_property(NPP, NPObject *o, NPIdentifier p)
{
    return o->_class->hasProperty && o->_class->hasProperty(o, p);
}
bool has_method(NPP, NPObject *o, NPIdentifier m)
{
    return o->_class->hasMethod && o->_class->hasMethod(o, m);
}

} // namespace

test_browser::test_browser(const std::string &plugin_path, uint16_t version)
{
    // Set before loading, so callbacks made during NP_Initialize already find this browser.
    current = this;
    // size and version let the plug-in check which members of the table it may use.
    table_.size = sizeof table_;
    table_.version = version;
    table_.memalloc = mem_alloc;
    table_.memfree = mem_free;
    table_.memflush = mem_flush;
    table_.getvalue = get_value;
    table_.setvalue = set_value;
    table_.write = write_stream;
    table_.getstringidentifier = get_string_id;
    table_.getstringidentifiers = get_string_ids;
    table_.getintidentifier = get_int_id;
    table_.identifierisstring = id_is_string;
    table_.utf8fromidentifier = utf8_from_id;
    table_.intfromidentifier = int_from_id;
    table_.createobject = create_object;
    table_.retainobject = retain_object;
    table_.releaseobject = release_object;
    table_.invoke = ::invoke;
    table_.getproperty = get_property;
    table_.setproperty = set_property;
    table_.hasproperty = ::has_property;
    table_.hasmethod = ::has_method;
    table_.releasevariantvalue = release_variant;

    // RTLD_NOW resolves every symbol at load, so a missing dependency fails here with dlerror's
    // text.
    lib_ = dlopen(plugin_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
        error_ = dlerror();
        return;
    }
    auto init = reinterpret_cast<NP_InitializeFunc>(dlsym(lib_, "NP_Initialize"));
    auto entry = reinterpret_cast<NP_GetEntryPointsFunc>(dlsym(lib_, "NP_GetEntryPoints"));
    if (init == nullptr || entry == nullptr) {
        error_ = "entry points missing";
        return;
    }
    // NP_Initialize runs before NP_GetEntryPoints. On any failure funcs_ is cleared, so loaded()
    // reports false.
    if (init(&table_) != NPERR_NO_ERROR || entry(&funcs_) != NPERR_NO_ERROR) {
        error_ = "entry points failed";
        funcs_ = {};
    }
}

test_browser::~test_browser()
{
    if (lib_) {
        // NP_Shutdown runs if exported, but the library is not unloaded.
        if (auto shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib_, "NP_Shutdown")))
            shutdown();
        // The plug-in may have threads that outlive its last page (a
        // running tunnel); it stays loaded, as browsers keep it.
    }
    // A browser constructed later keeps its place in current.
    if (current == this)
        current = nullptr;
}

std::unique_ptr<test_browser::instance> test_browser::new_instance()
{
    auto inst = std::make_unique<instance>();
    char mime[] = "application/x-webtun";
    // funcs_.newp is called without a check, so this needs loaded(). Mode 1 is NP_EMBED, with no
    // arguments and no saved data. The MIME type sits in a writable array because NPP_New takes a
    // non-const pointer, and the instance comes back even when created reports failure.
    inst->created = funcs_.newp(mime, &inst->npp, 1, 0, nullptr, nullptr, nullptr);
    return inst;
}

NPError test_browser::destroy(instance &inst)
{
    return funcs_.destroy(&inst.npp, nullptr);
}

NPObject *test_browser::scriptable(instance &inst)
{
    NPObject *o = nullptr;
    // On success the plug-in hands back an object the caller must release.
    if (funcs_.getvalue(&inst.npp, NPPVpluginScriptableNPObject, &o) != NPERR_NO_ERROR)
        return nullptr;
    return o;
}

NPIdentifier test_browser::id(const std::string &name) { return get_string_id(name.c_str()); }

bool test_browser::has_property(NPObject *o, const std::string &name)
{
    return o->_class->hasProperty(o, id(name));
}

bool test_browser::has_method(NPObject *o, const std::string &name) { return o->_class->hasMethod(o, id(name)); }

bool test_browser::invoke(NPObject *o, const std::string &name)
{
    // Preset to Null so that releasing an untouched result frees nothing. Any result the plug-in
    // stores is released, and only success is reported.
    NPVariant r{};
    r.type = NPVariantType_Null;
    bool ok = o->_class->invoke(o, id(name), nullptr, 0, &r);
    release_variant(&r);
    return ok;
}

std::optional<NPVariant> test_browser::get(NPObject *o, const std::string &name)
{
    NPVariant r{};
    r.type = NPVariantType_Null;
    if (!o->_class->getProperty(o, id(name), &r))
        return std::nullopt;
    // On success the caller owns the variant and releases it with release_value.
    return r;
}

std::optional<std::string> test_browser::get_string(NPObject *o, const std::string &name)
{
    auto v = get(o, name);
    if (!v || v->type != NPVariantType_String) {
        if (v)
            release_variant(&*v);
        return std::nullopt;
    }
    // Copied by length, since UTF8Characters need not end in a NUL.
    std::string s(v->value.stringValue.UTF8Characters, v->value.stringValue.UTF8Length);
    release_variant(&*v);
    return s;
}

std::optional<int32_t> test_browser::get_int(NPObject *o, const std::string &name)
{
    auto v = get(o, name);
    if (!v || v->type != NPVariantType_Int32) {
        if (v)
            release_variant(&*v);
        return std::nullopt;
    }
    return v->value.intValue;
}

bool test_browser::set_string(NPObject *o, const std::string &name, const std::string &value)
{
    NPVariant v{};
    v.type = NPVariantType_String;
    // The variant borrows value's buffer for the call and is not released here.
    v.value.stringValue.UTF8Characters = value.data();
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(value.size());
    return o->_class->setProperty(o, id(name), &v);
}

bool test_browser::set_int(NPObject *o, const std::string &name, int32_t value)
{
    NPVariant v{};
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return o->_class->setProperty(o, id(name), &v);
}

bool test_browser::set_double(NPObject *o, const std::string &name, double value)
{
    NPVariant v{};
    v.type = NPVariantType_Double;
    v.value.doubleValue = value;
    return o->_class->setProperty(o, id(name), &v);
}

int test_browser::live_objects() { return live.load(); }
void test_browser::release(NPObject *o) { release_object(o); }
void test_browser::release_value(NPVariant *v) { release_variant(v); }
