// The browser plug-in interface as the webtun plug-in and the test browser
// use it: the instance handle, scriptable objects with their class table,
// script values, and the two function tables exchanged at load time.
//
// Only what the plug-in calls or fills is here; both sides of this build
// use this one definition, so the tables' layouts agree.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int16_t NPError;
typedef unsigned char NPBool;
typedef char *NPMIMEType;
typedef void *NPIdentifier;
typedef char NPUTF8;

enum {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
};

enum { NP_ASFILEONLY = 4 };

// Variables of the GetValue/SetValue calls.
typedef enum {
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginScriptableNPObject = 15,
    NPPVpluginDrawingModel = 1000,
} NPPVariable;

typedef enum {
    // The window object of the page that embeds the instance (retained for
    // the caller, who releases it); its "location" tells the page's origin.
    NPNVWindowNPObject = 15,
    NPNVsupportsCoreGraphicsBool = 2001,
} NPNVariable;

enum { NPDrawingModelCoreGraphics = 1 };

typedef struct _NPP {
    void *pdata; // the plug-in's per-instance data
    void *ndata; // the browser's
} NPP_t;
typedef NPP_t *NPP;

typedef struct _NPSavedData {
    int32_t len;
    void *buf;
} NPSavedData;

typedef struct _NPRect {
    uint16_t top, left, bottom, right;
} NPRect;
typedef void *NPRegion;

typedef struct _NPWindow {
    void *window; // the platform window; null when there is none
    int32_t x, y;
    uint32_t width, height;
    NPRect clipRect;
    int32_t type;
} NPWindow;

typedef struct _NPStream {
    void *pdata;
    void *ndata;
    const char *url;
    uint32_t end;
    uint32_t lastmodified;
    void *notifyData;
    const char *headers;
} NPStream;

typedef struct _NPByteRange {
    int32_t offset;
    uint32_t length;
    struct _NPByteRange *next;
} NPByteRange;

typedef struct _NPPrint {
    uint16_t mode;
    void *print;
} NPPrint;

typedef int16_t NPReason;

// Script values.
typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object,
} NPVariantType;

typedef struct _NPString {
    const char *UTF8Characters;
    uint32_t UTF8Length;
} NPString;

struct NPObject;

typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        struct NPObject *objectValue;
    } value;
} NPVariant;

// Scriptable objects: the browser sees every object through its class
// table of functions; the reference count starts at 1 on creation.
struct NPClass;

typedef struct NPObject *(*NPAllocateFunctionPtr)(NPP npp, struct NPClass *aClass);
typedef void (*NPDeallocateFunctionPtr)(struct NPObject *npobj);
typedef void (*NPInvalidateFunctionPtr)(struct NPObject *npobj);
typedef bool (*NPHasMethodFunctionPtr)(struct NPObject *npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(struct NPObject *npobj, NPIdentifier name, const NPVariant *args,
                                    uint32_t argCount, NPVariant *result);
typedef bool (*NPInvokeDefaultFunctionPtr)(struct NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                           NPVariant *result);
typedef bool (*NPHasPropertyFunctionPtr)(struct NPObject *npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(struct NPObject *npobj, NPIdentifier name, NPVariant *result);
typedef bool (*NPSetPropertyFunctionPtr)(struct NPObject *npobj, NPIdentifier name, const NPVariant *value);
typedef bool (*NPRemovePropertyFunctionPtr)(struct NPObject *npobj, NPIdentifier name);
typedef bool (*NPEnumerationFunctionPtr)(struct NPObject *npobj, NPIdentifier **value, uint32_t *count);
typedef bool (*NPConstructFunctionPtr)(struct NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                       NPVariant *result);

#define NP_CLASS_STRUCT_VERSION 3

typedef struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
} NPClass;

typedef struct NPObject {
    NPClass *_class;
    uint32_t referenceCount;
} NPObject;

// The browser's functions, in table order.
typedef struct _NPNetscapeFuncs {
    uint16_t size;
    uint16_t version; // major in the high byte, minor in the low byte
    NPError (*geturl)(NPP, const char *url, const char *window);
    NPError (*posturl)(NPP, const char *url, const char *window, uint32_t len, const char *buf, NPBool file);
    NPError (*requestread)(NPStream *, NPByteRange *);
    NPError (*newstream)(NPP, NPMIMEType, const char *window, NPStream **);
    int32_t (*write)(NPP, NPStream *, int32_t len, void *buf);
    NPError (*destroystream)(NPP, NPStream *, NPReason);
    void (*status)(NPP, const char *message);
    const char *(*uagent)(NPP);
    void *(*memalloc)(uint32_t size);
    void (*memfree)(void *ptr);
    uint32_t (*memflush)(uint32_t size);
    void (*reloadplugins)(NPBool reloadPages);
    void *(*getJavaEnv)(void);
    void *(*getJavaPeer)(NPP);
    NPError (*geturlnotify)(NPP, const char *url, const char *window, void *notifyData);
    NPError (*posturlnotify)(NPP, const char *url, const char *window, uint32_t len, const char *buf, NPBool file,
                             void *notifyData);
    NPError (*getvalue)(NPP, NPNVariable, void *value);
    NPError (*setvalue)(NPP, NPPVariable, void *value);
    void (*invalidaterect)(NPP, NPRect *);
    void (*invalidateregion)(NPP, NPRegion);
    void (*forceredraw)(NPP);
    NPIdentifier (*getstringidentifier)(const NPUTF8 *name);
    void (*getstringidentifiers)(const NPUTF8 **names, int32_t count, NPIdentifier *identifiers);
    NPIdentifier (*getintidentifier)(int32_t intid);
    bool (*identifierisstring)(NPIdentifier);
    NPUTF8 *(*utf8fromidentifier)(NPIdentifier);
    int32_t (*intfromidentifier)(NPIdentifier);
    NPObject *(*createobject)(NPP, NPClass *);
    NPObject *(*retainobject)(NPObject *);
    void (*releaseobject)(NPObject *);
    bool (*invoke)(NPP, NPObject *, NPIdentifier, const NPVariant *args, uint32_t argCount, NPVariant *result);
    bool (*invokeDefault)(NPP, NPObject *, const NPVariant *args, uint32_t argCount, NPVariant *result);
    bool (*evaluate)(NPP, NPObject *, NPString *script, NPVariant *result);
    bool (*getproperty)(NPP, NPObject *, NPIdentifier, NPVariant *result);
    bool (*setproperty)(NPP, NPObject *, NPIdentifier, const NPVariant *value);
    bool (*removeproperty)(NPP, NPObject *, NPIdentifier);
    bool (*hasproperty)(NPP, NPObject *, NPIdentifier);
    bool (*hasmethod)(NPP, NPObject *, NPIdentifier);
    void (*releasevariantvalue)(NPVariant *);
    void (*setexception)(NPObject *, const char *message);
} NPNetscapeFuncs;

// The plug-in's functions, filled by NP_GetEntryPoints.
typedef NPError (*NPP_NewProcPtr)(NPMIMEType, NPP, uint16_t mode, int16_t argc, char *argn[], char *argv[],
                                  NPSavedData *);
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPError (*destroy)(NPP, NPSavedData **);
    NPError (*setwindow)(NPP, NPWindow *);
    NPError (*newstream)(NPP, NPMIMEType, NPStream *, NPBool seekable, uint16_t *stype);
    NPError (*destroystream)(NPP, NPStream *, NPReason);
    void (*asfile)(NPP, NPStream *, const char *fname);
    int32_t (*writeready)(NPP, NPStream *);
    int32_t (*write)(NPP, NPStream *, int32_t offset, int32_t len, void *buffer);
    void (*print)(NPP, NPPrint *);
    int16_t (*event)(NPP, void *event);
    void (*urlnotify)(NPP, const char *url, NPReason, void *notifyData);
    void *javaClass;
    NPError (*getvalue)(NPP, NPPVariable, void *value);
    NPError (*setvalue)(NPP, NPNVariable, void *value);
} NPPluginFuncs;

// Entry points a plug-in library exports.
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *);
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs *);
typedef void (*NP_ShutdownFunc)(void);

// Minor versions of the browser table from which these calls exist.
#define NPVERS_HAS_NOTIFICATION 9
#define NPVERS_HAS_STREAMOUTPUT 8

#ifdef __cplusplus
}
#endif
