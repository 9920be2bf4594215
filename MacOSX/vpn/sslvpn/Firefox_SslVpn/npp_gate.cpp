// The instance entry points the browser calls, and the plug-in's calls
// into the browser's function table.
#include "npn.h"
#include "plugin.h"

#include "common/log.h"

#include <memory>

// The browser reaches each instance's CPlugin through instance->pdata: NPP_New creates it and
// NPP_Destroy deletes it. Every other instance callback looks it up with plugin_of and returns an
// error or 0 while it is null. The NPN_ wrappers forward to the table stored by NP_Initialize.
// Some of them first check the browser's minor version and return an error instead of calling
// through the table.
#define GATE_LOG(...) HVCC_LOG("webtun_plugin", HVCC_LOG_DEBUG, __VA_ARGS__)

// This is null until NP_Initialize. Every NPN_ wrapper below dereferences it, so no NPN_ call may
// run before then.
NPNetscapeFuncs *browser = nullptr;

namespace {
// The result is null before NPP_New stores the object and after NPP_Destroy clears it, so every
// caller checks for null.
CPlugin *plugin_of(NPP instance)
{
    return static_cast<CPlugin *>(instance->pdata);
}
} // namespace

NPError NPP_New(NPMIMEType, NPP instance, uint16_t, int16_t, char *[], char *[], NPSavedData *)
{
    GATE_LOG("NPP_New");
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    NPBool supports_cg = false;
    // A failed query, or a browser without Core Graphics, is refused here, before any CPlugin
    // exists, so there is nothing to free.
    if (NPN_GetValue(instance, NPNVsupportsCoreGraphicsBool, &supports_cg) != NPERR_NO_ERROR || !supports_cg)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    // The result of requesting the drawing model is not checked.
    NPN_SetValue(instance, NPPVpluginDrawingModel, reinterpret_cast<void *>(NPDrawingModelCoreGraphics));
    // Owned by the instance's data until NPP_Destroy.
    instance->pdata = std::make_unique<CPlugin>(instance).release();
    return NPERR_NO_ERROR;
}

NPError NPP_Destroy(NPP instance, NPSavedData **)
{
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    // The unique_ptr takes ownership back from pdata. pdata is cleared before shut(), so any
    // callback for this instance from then on finds null. The CPlugin is deleted at the end of
    // scope, and its destructor releases the scriptable object.
    std::unique_ptr<CPlugin> plugin(plugin_of(instance));
    instance->pdata = nullptr;
    if (plugin)
        plugin->shut();
    return NPERR_NO_ERROR;
}

NPError NPP_SetWindow(NPP instance, NPWindow *pNPWindow)
{
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin *plugin = plugin_of(instance);
    if (pNPWindow == nullptr || plugin == nullptr)
        return NPERR_GENERIC_ERROR;
    // init runs only while the plug-in is uninitialized and the window is real. A call with a null
    // window leaves init for a later call.
    if (!plugin->isInitialized() && pNPWindow->window != nullptr)
        plugin->init(pNPWindow);
    return NPERR_NO_ERROR;
}

NPError NPP_NewStream(NPP, NPMIMEType, NPStream *, NPBool, uint16_t *stype)
{
    // Every stream is asked to be delivered only as a file, which NPP_StreamAsFile then ignores.
    if (stype)
        *stype = NP_ASFILEONLY;
    return NPERR_NO_ERROR;
}

NPError NPP_DestroyStream(NPP, NPStream *, NPReason) { return NPERR_NO_ERROR; }
// Returning 0 accepts no stream bytes.
int32_t NPP_WriteReady(NPP, NPStream *) { return 0; }
int32_t NPP_Write(NPP, NPStream *, int32_t, int32_t, void *) { return 0; }
void NPP_StreamAsFile(NPP, NPStream *, const char *) {}
void NPP_Print(NPP, NPPrint *) {}
void NPP_URLNotify(NPP, const char *, NPReason, void *) {}

NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value)
{
    GATE_LOG("NPP_GetValue");
    if (instance == nullptr)
        return NPERR_INVALID_INSTANCE_ERROR;
    CPlugin *plugin = plugin_of(instance);
    if (plugin == nullptr)
        return NPERR_GENERIC_ERROR;
    switch (variable) {
    // Both strings are literals that live for the whole process, so the browser is handed pointers
    // it does not free.
    case NPPVpluginNameString:
        *static_cast<const char **>(value) = "Quorvane_Cache_Clean";
        return NPERR_NO_ERROR;
    case NPPVpluginDescriptionString:
        *static_cast<const char **>(value) = "Quorvane Cache Clean plugin";
        return NPERR_NO_ERROR;
    case NPPVpluginScriptableNPObject:
        *static_cast<NPObject **>(value) = plugin->GetScriptableObject();
        return NPERR_NO_ERROR;
    default:
        return NPERR_GENERIC_ERROR;
    }
}

// Every browser variable set on the plug-in is refused.
NPError NPP_SetValue(NPP, NPNVariable, void *) { return NPERR_GENERIC_ERROR; }

int16_t NPP_HandleEvent(NPP instance, void *event)
{
    if (instance == nullptr || plugin_of(instance) == nullptr)
        return 0;
    // CPlugin::handleEvent returns 0, so no event is reported as handled.
    return plugin_of(instance)->handleEvent(event);
}

// ---- calls into the browser ----

namespace {
// The version packs the major number in the high byte and the minor in the low byte. For example,
// 0x011B gives major 1 and minor 27.
int browser_minor()
{
    return browser->version & 0xff;
}
} // namespace

// The plug-in reports itself as 0.22. The browser's numbers are split from its table version as in
// browser_minor.
void NPN_Version(int *plugin_major, int *plugin_minor, int *netscape_major, int *netscape_minor)
{
    *plugin_major = 0;
    *plugin_minor = 22;
    *netscape_major = browser->version >> 8;
    *netscape_minor = browser->version & 0xff;
}

NPError NPN_GetURLNotify(NPP instance, const char *url, const char *target, void *notifyData)
{
    // Notifying URL calls need a browser minor of at least NPVERS_HAS_NOTIFICATION. An older
    // browser gets an incompatible-version error instead.
    if (browser_minor() < NPVERS_HAS_NOTIFICATION)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return browser->geturlnotify(instance, url, target, notifyData);
}

NPError NPN_GetURL(NPP instance, const char *url, const char *target)
{
    return browser->geturl(instance, url, target);
}

NPError NPN_PostURLNotify(NPP instance, const char *url, const char *window, uint32_t len, const char *buf,
                          NPBool file, void *notifyData)
{
    if (browser_minor() < NPVERS_HAS_NOTIFICATION)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return browser->posturlnotify(instance, url, window, len, buf, file, notifyData);
}

NPError NPN_PostURL(NPP instance, const char *url, const char *window, uint32_t len, const char *buf, NPBool file)
{
    return browser->posturl(instance, url, window, len, buf, file);
}

NPError NPN_RequestRead(NPStream *stream, NPByteRange *rangeList)
{
    return browser->requestread(stream, rangeList);
}

NPError NPN_NewStream(NPP instance, NPMIMEType type, const char *target, NPStream **stream)
{
    // Stream output needs NPVERS_HAS_STREAMOUTPUT.
    if (browser_minor() < NPVERS_HAS_STREAMOUTPUT)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return browser->newstream(instance, type, target, stream);
}

int32_t NPN_Write(NPP instance, NPStream *stream, int32_t len, void *buffer)
{
    // NPN_Write returns a byte count, so it signals the same refusal with -1.
    if (browser_minor() < NPVERS_HAS_STREAMOUTPUT)
        return -1;
    return browser->write(instance, stream, len, buffer);
}

NPError NPN_DestroyStream(NPP instance, NPStream *stream, NPReason reason)
{
    if (browser_minor() < NPVERS_HAS_STREAMOUTPUT)
        return NPERR_INCOMPATIBLE_VERSION_ERROR;
    return browser->destroystream(instance, stream, reason);
}

void NPN_Status(NPP instance, const char *message) { browser->status(instance, message); }
const char *NPN_UserAgent(NPP instance) { return browser->uagent(instance); }
// Memory from here belongs to the browser. set_string_result relies on this for result strings the
// browser frees later.
void *NPN_MemAlloc(uint32_t size) { return browser->memalloc(size); }
void NPN_MemFree(void *ptr) { browser->memfree(ptr); }
uint32_t NPN_MemFlush(uint32_t size) { return browser->memflush(size); }
void NPN_ReloadPlugins(NPBool reloadPages) { browser->reloadplugins(reloadPages); }
NPError NPN_GetValue(NPP instance, NPNVariable variable, void *value)
{
    return browser->getvalue(instance, variable, value);
}
NPError NPN_SetValue(NPP instance, NPPVariable variable, void *value)
{
    return browser->setvalue(instance, variable, value);
}
void NPN_InvalidateRect(NPP instance, NPRect *invalidRect) { browser->invalidaterect(instance, invalidRect); }
void NPN_InvalidateRegion(NPP instance, NPRegion invalidRegion)
{
    browser->invalidateregion(instance, invalidRegion);
}
void NPN_ForceRedraw(NPP instance) { browser->forceredraw(instance); }
NPIdentifier NPN_GetStringIdentifier(const NPUTF8 *name) { return browser->getstringidentifier(name); }
void NPN_GetStringIdentifiers(const NPUTF8 **names, int32_t nameCount, NPIdentifier *identifiers)
{
    browser->getstringidentifiers(names, nameCount, identifiers);
}
// This integer overload forwards to getintidentifier. An int32_t argument picks it, while a string
// picks the overload above.
NPIdentifier NPN_GetStringIdentifier(int32_t intid) { return browser->getintidentifier(intid); }
bool NPN_IdentifierIsString(NPIdentifier identifier) { return browser->identifierisstring(identifier); }
NPUTF8 *NPN_UTF8FromIdentifier(NPIdentifier identifier) { return browser->utf8fromidentifier(identifier); }
int32_t NPN_IntFromIdentifier(NPIdentifier identifier) { return browser->intfromidentifier(identifier); }
// The browser calls the class's allocate function, such as NewScriptableObject, and returns the
// object with one reference.
NPObject *NPN_CreateObject(NPP npp, NPClass *aClass) { return browser->createobject(npp, aClass); }
NPObject *NPN_RetainObject(NPObject *obj) { return browser->retainobject(obj); }
// Releasing the last reference makes the browser call the class's deallocate, which deletes the
// C++ object.
void NPN_ReleaseObject(NPObject *obj) { browser->releaseobject(obj); }
bool NPN_Invoke(NPP npp, NPObject *obj, NPIdentifier methodName, const NPVariant *args, uint32_t argCount,
                NPVariant *result)
{
    return browser->invoke(npp, obj, methodName, args, argCount, result);
}
bool NPN_InvokeDefault(NPP npp, NPObject *obj, const NPVariant *args, uint32_t argCount, NPVariant *result)
{
    return browser->invokeDefault(npp, obj, args, argCount, result);
}
bool NPN_Evaluate(NPP npp, NPObject *obj, NPString *script, NPVariant *result)
{
    return browser->evaluate(npp, obj, script, result);
}
bool NPN_GetProperty(NPP npp, NPObject *obj, NPIdentifier propertyName, NPVariant *result)
{
    return browser->getproperty(npp, obj, propertyName, result);
}
bool NPN_SetProperty(NPP npp, NPObject *obj, NPIdentifier propertyName, const NPVariant *value)
{
    return browser->setproperty(npp, obj, propertyName, value);
}
bool NPN_RemoveProperty(NPP npp, NPObject *obj, NPIdentifier propertyName)
{
    return browser->removeproperty(npp, obj, propertyName);
}
bool NPN_HasProperty(NPP npp, NPObject *obj, NPIdentifier propertyName)
{
    return browser->hasproperty(npp, obj, propertyName);
}
bool NPN_HasMethod(NPP npp, NPObject *obj, NPIdentifier methodName)
{
    return browser->hasmethod(npp, obj, methodName);
}
// browser_value in plugin.cpp calls this at the end of scope so that strings and objects the
// browser put into a variant are given back.
void NPN_ReleaseVariantValue(NPVariant *variant) { browser->releasevariantvalue(variant); }
void NPN_SetException(NPObject *obj, const NPUTF8 *message) { browser->setexception(obj, message); }
