// The plug-in library's entry points, called by the browser when it loads
// and unloads webtun.
#include "plugin.h"

#include "common/log.h"

// NP_Initialize runs first and stores the browser's function table in the global `browser`, which
// every NPN_ wrapper in npp_gate.cpp calls through. NP_GetEntryPoints then fills the plug-in's own
// table with the NPP_ functions declared below and defined in npp_gate.cpp. NP_Shutdown does
// nothing.
#define ENTRY_LOG(...) HVCC_LOG("webtun_plugin", HVCC_LOG_DEBUG, __VA_ARGS__)



// These are declared here only so NP_GetEntryPoints can take their addresses.
NPError NPP_New(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char *argn[], char *argv[],
                NPSavedData *saved);
NPError NPP_Destroy(NPP instance, NPSavedData **save);
NPError NPP_SetWindow(NPP instance, NPWindow *pNPWindow);
NPError NPP_NewStream(NPP instance, NPMIMEType type, NPStream *stream, NPBool seekable, uint16_t *stype);
NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason);
void NPP_StreamAsFile(NPP instance, NPStream *stream, const char *fname);
int32_t NPP_WriteReady(NPP instance, NPStream *stream);
int32_t NPP_Write(NPP instance, NPStream *stream, int32_t offset, int32_t len, void *buffer);
void NPP_Print(NPP instance, NPPrint *printInfo);
int16_t NPP_HandleEvent(NPP instance, void *event);
void NPP_URLNotify(NPP instance, const char *url, NPReason reason, void *notifyData);
NPError NPP_GetValue(NPP instance, NPPVariable variable, void *value);
NPError NPP_SetValue(NPP instance, NPNVariable variable, void *value);

extern "C" {

__attribute__((visibility("default"))) NPError NP_Initialize(NPNetscapeFuncs *browserFuncs)
{
    ENTRY_LOG("NP_Initialize");
    // This must happen before any NPN_ call, because the wrappers dereference `browser` without a
    // null check.
    browser = browserFuncs;
    return NPERR_NO_ERROR;
}

__attribute__((visibility("default"))) NPError NP_GetEntryPoints(NPPluginFuncs *pluginFuncs)
{
    ENTRY_LOG("NP_GetEntryPoints");
    // A null table gets a generic error and nothing is filled in.
    if (pluginFuncs == nullptr)
        return NPERR_GENERIC_ERROR;
    pluginFuncs->version = 11;
    pluginFuncs->size = 8;
    pluginFuncs->newp = NPP_New;
    pluginFuncs->destroy = NPP_Destroy;
    pluginFuncs->setwindow = NPP_SetWindow;
    pluginFuncs->newstream = NPP_NewStream;
    pluginFuncs->destroystream = NPP_DestroyStream;
    pluginFuncs->asfile = NPP_StreamAsFile;
    pluginFuncs->writeready = NPP_WriteReady;
    pluginFuncs->write = NPP_Write;
    pluginFuncs->print = NPP_Print;
    pluginFuncs->event = NPP_HandleEvent;
    pluginFuncs->urlnotify = NPP_URLNotify;
    // No Java class is offered.
    pluginFuncs->javaClass = nullptr;
    pluginFuncs->getvalue = NPP_GetValue;
    pluginFuncs->setvalue = NPP_SetValue;
    return NPERR_NO_ERROR;
}

// The global `browser` stays set after shutdown. Per-instance state is freed earlier, in
// NPP_Destroy.
__attribute__((visibility("default"))) void NP_Shutdown(void) {}

} // extern "C"
