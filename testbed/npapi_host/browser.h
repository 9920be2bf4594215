// A small browser for plug-in tests: it loads a plug-in library with
// dlopen, hands it a browser function table, makes instances and drives
// their scriptable objects the way a page's script would.
//
//   test_browser b(path);                 // NP_Initialize, NP_GetEntryPoints
//   auto inst = b.new_instance();         // NPP_New
//   NPObject *o = b.scriptable(*inst);    // NPP_GetValue 15
//   b.page_url = "https://10.0.0.1/portal";  // the page that embeds it
//   b.set_string(o, "serverip", "10.0.0.1:443?cookie");
//   b.invoke(o, "connect");
//   std::string s = b.get_string(o, "status");
#pragma once

#include "platform/npapi/npapi.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class test_browser {
public:
    // version: the table's version word (major in the high byte).
    explicit test_browser(const std::string &plugin_path, uint16_t version = 27);
    ~test_browser();
    test_browser(const test_browser &) = delete;
    test_browser &operator=(const test_browser &) = delete;

    bool loaded() const { return funcs_.newp != nullptr; }
    const std::string &error() const { return error_; }
    const NPPluginFuncs &plugin_funcs() const { return funcs_; }
    NPNetscapeFuncs &browser_funcs() { return table_; }

    // What the browser answers to the CoreGraphics question; whether that
    // call fails altogether.
    bool supports_core_graphics = true;
    bool core_graphics_query_fails = false;
    // What the plug-in asked the browser to set (variable -> value).
    std::map<int, void *> values_set;
    // Calls of the table's stream writer.
    int write_calls = 0;
    // The address of the page that embeds the instances. The plug-in sees it
    // as a browser shows it: the window object (NPN_GetValue of
    // NPNVWindowNPObject) has a "location" object whose "href", "protocol",
    // "host", "hostname", "port" and "origin" are the parts of this address.
    // Empty: the browser has no window object to give.
    std::string page_url;

    struct instance {
        NPP_t npp{};
        NPError created = NPERR_GENERIC_ERROR;
    };
    std::unique_ptr<instance> new_instance();
    NPError destroy(instance &inst);
    NPObject *scriptable(instance &inst); // null when none; the caller releases

    NPIdentifier id(const std::string &name);
    bool has_property(NPObject *o, const std::string &name);
    bool has_method(NPObject *o, const std::string &name);
    bool invoke(NPObject *o, const std::string &name);
    // The property's value: nullopt when the get reports false.
    std::optional<NPVariant> get(NPObject *o, const std::string &name);
    std::optional<std::string> get_string(NPObject *o, const std::string &name);
    std::optional<int32_t> get_int(NPObject *o, const std::string &name);
    bool set_string(NPObject *o, const std::string &name, const std::string &value);
    bool set_int(NPObject *o, const std::string &name, int32_t value);
    // A script's number that is not a small integer (1e300, 3.7, NaN).
    bool set_double(NPObject *o, const std::string &name, double value);

    // Objects alive (made by createobject and not yet deallocated).
    static int live_objects();
    static void release(NPObject *o);
    static void release_value(NPVariant *v);

private:
    void *lib_ = nullptr;
    std::string error_;
    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
};
