#include "browser.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// Identifiers: one interned record per name or number, alive for the
// process, so that equal names give equal identifiers.
struct ident {
    bool is_string;
    std::string name;
    int32_t number;
};

std::mutex ident_lock;
std::map<std::string, std::unique_ptr<ident>> string_ids;
std::map<int32_t, std::unique_ptr<ident>> int_ids;
std::atomic<int> live{0};
test_browser *current = nullptr;

NPIdentifier get_string_id(const NPUTF8 *name)
{
    std::lock_guard lock(ident_lock);
    auto &slot = string_ids[name ? name : ""];
    if (!slot)
        slot = std::make_unique<ident>(ident{true, name ? name : "", 0});
    return slot.get();
}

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

bool id_is_string(NPIdentifier id) { return static_cast<ident *>(id)->is_string; }

NPUTF8 *utf8_from_id(NPIdentifier id)
{
    auto *i = static_cast<ident *>(id);
    return i->is_string ? strdup(i->name.c_str()) : nullptr;
}

int32_t int_from_id(NPIdentifier id) { return static_cast<ident *>(id)->number; }

void *mem_alloc(uint32_t size) { return std::malloc(size); }
void mem_free(void *p) { std::free(p); }
uint32_t mem_flush(uint32_t) { return 0; }

NPObject *create_object(NPP npp, NPClass *cls)
{
    NPObject *o = cls->allocate ? cls->allocate(npp, cls) : static_cast<NPObject *>(std::calloc(1, sizeof(NPObject)));
    if (o) {
        o->_class = cls;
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
    if (v->type == NPVariantType_String)
        std::free(const_cast<char *>(v->value.stringValue.UTF8Characters));
    else if (v->type == NPVariantType_Object)
        release_object(v->value.objectValue);
    v->type = NPVariantType_Void;
}

NPError get_value(NPP, NPNVariable variable, void *value)
{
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
    if (current)
        current->values_set[variable] = value;
    return NPERR_NO_ERROR;
}

int32_t write_stream(NPP, NPStream *, int32_t len, void *)
{
    if (current)
        ++current->write_calls;
    return len;
}

bool invoke(NPP, NPObject *o, NPIdentifier m, const NPVariant *args, uint32_t n, NPVariant *r)
{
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
    current = this;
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
    if (init(&table_) != NPERR_NO_ERROR || entry(&funcs_) != NPERR_NO_ERROR) {
        error_ = "entry points failed";
        funcs_ = {};
    }
}

test_browser::~test_browser()
{
    if (lib_) {
        if (auto shutdown = reinterpret_cast<NP_ShutdownFunc>(dlsym(lib_, "NP_Shutdown")))
            shutdown();
        // The plug-in may have threads that outlive its last page (a
        // running tunnel); it stays loaded, as browsers keep it.
    }
    if (current == this)
        current = nullptr;
}

std::unique_ptr<test_browser::instance> test_browser::new_instance()
{
    auto inst = std::make_unique<instance>();
    char mime[] = "application/x-webtun";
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

int test_browser::live_objects() { return live.load(); }
void test_browser::release(NPObject *o) { release_object(o); }
void test_browser::release_value(NPVariant *v) { release_variant(v); }
