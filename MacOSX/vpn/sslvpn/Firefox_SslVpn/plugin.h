// The webtun plug-in's instance (CPlugin) and the scriptable objects the
// portal page drives: properties carry the gateway, cookie and split-tunnel
// settings in and the tunnel's status and counters out; methods start,
// poll and stop the tunnel through the agent.
#pragma once

#include "platform/npapi/npapi.h"
#include "sslvpn_agent.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The browser's function table as NP_Initialize received it.
extern NPNetscapeFuncs *browser;

// Script identifiers, looked up again by every CPlugin.
enum script_id {
    ID_PluginType,
    ID_version,
    ID_xmitbytes,
    ID_recvbytes,
    ID_updown,
    ID_status,
    ID_serverip,
    ID_rasentry,
    ID_installed,
    ID_notadmin,
    ID_splittunnelinfo,
    ID_PLKversion,
    ID_exclusiverouting,
    ID_language,
    ID_PROPERTY_COUNT,
    ID_install = ID_PROPERTY_COUNT,
    ID_uninstall,
    ID_connect,
    ID_disconnect,
    ID_refreshstatus,
    ID_logoff,
    ID_COUNT
};
extern NPIdentifier script_ids[ID_COUNT];
extern const char *const script_names[ID_COUNT];

const char *sslvpnMsgTypeToDesc(int type);
const char *sslvpnErrCodeToDesc(int code);

class ScriptablePluginObjectBase : public NPObject {
public:
    explicit ScriptablePluginObjectBase(NPP npp) : mNpp(npp) {}
    virtual ~ScriptablePluginObjectBase() = default;
    ScriptablePluginObjectBase(const ScriptablePluginObjectBase &) = delete;
    ScriptablePluginObjectBase &operator=(const ScriptablePluginObjectBase &) = delete;

    virtual void Invalidate() {}
    virtual bool HasMethod(NPIdentifier) { return false; }
    virtual bool Invoke(NPIdentifier, const NPVariant *, uint32_t, NPVariant *) { return false; }
    virtual bool InvokeDefault(const NPVariant *, uint32_t, NPVariant *) { return false; }
    virtual bool HasProperty(NPIdentifier) { return false; }
    virtual bool GetProperty(NPIdentifier, NPVariant *) { return false; }
    virtual bool SetProperty(NPIdentifier, const NPVariant *) { return false; }
    virtual bool RemoveProperty(NPIdentifier) { return false; }
    virtual bool Enumerate(NPIdentifier **, uint32_t *) { return false; }
    virtual bool Construct(const NPVariant *, uint32_t, NPVariant *) { return false; }

    static void _Deallocate(NPObject *npobj);
    static void _Invalidate(NPObject *npobj);
    static bool _HasMethod(NPObject *npobj, NPIdentifier name);
    static bool _Invoke(NPObject *npobj, NPIdentifier name, const NPVariant *args, uint32_t argCount,
                        NPVariant *result);
    static bool _InvokeDefault(NPObject *npobj, const NPVariant *args, uint32_t argCount, NPVariant *result);
    static bool _HasProperty(NPObject *npobj, NPIdentifier name);
    static bool _GetProperty(NPObject *npobj, NPIdentifier name, NPVariant *result);
    static bool _SetProperty(NPObject *npobj, NPIdentifier name, const NPVariant *value);
    static bool _RemoveProperty(NPObject *npobj, NPIdentifier name);
    static bool _Enumerate(NPObject *npobj, NPIdentifier **identifier, uint32_t *count);
    static bool _Construct(NPObject *npobj, const NPVariant *args, uint32_t argCount, NPVariant *result);

protected:
    NPP mNpp;
};

NPObject *NewScriptableObject(NPP npp, NPClass *aClass);
NPObject *NewConstructableObject(NPP npp, NPClass *aClass);
extern NPClass ScriptablePluginObjectClass;
extern NPClass ConstructablePluginObjectClass;

class ConstructablePluginObject : public ScriptablePluginObjectBase {
public:
    explicit ConstructablePluginObject(NPP npp) : ScriptablePluginObjectBase(npp) {}
    bool Construct(const NPVariant *args, uint32_t argCount, NPVariant *result) override;
};

class ScriptablePluginObject : public ScriptablePluginObjectBase {
public:
    explicit ScriptablePluginObject(NPP npp);
    ~ScriptablePluginObject() override;

    bool HasMethod(NPIdentifier name) override;
    bool Invoke(NPIdentifier name, const NPVariant *args, uint32_t argCount, NPVariant *result) override;
    bool InvokeDefault(const NPVariant *args, uint32_t argCount, NPVariant *result) override;
    bool HasProperty(NPIdentifier name) override;
    bool GetProperty(NPIdentifier name, NPVariant *result) override;
    bool SetProperty(NPIdentifier name, const NPVariant *value) override;

    int init0();
    int updatestatus();
    void connect();
    int disconnect();
    void refreshstatus();
    void install();
    void uninstall();
    void logoff();
    int cleanup();

    SslVpn_Agent *agent() { return agent_.get(); }

    // For the library's callback, which runs on the library's thread: the
    // token handed to the library as user data, and the way back from it to
    // a live object (fn runs with the object kept alive; nothing happens
    // when the object is gone).
    void *callback_token() const { return reinterpret_cast<void *>(token_); }
    static void deliver(void *token, const std::function<void(ScriptablePluginObject &)> &fn);
    void set_status_text(const std::string &text);
    // Connected resets the raw counters; disconnected leaves them.
    void set_connected(bool up);

    static constexpr size_t status_text_max = 214;

private:
    std::unique_ptr<SslVpn_Agent> agent_;
    // The values below are read on the browser's thread and written on the
    // library's too.
    mutable std::mutex lock_;
    int64_t xmitbytes_ = 0;
    int64_t recvbytes_ = 0;
    int64_t updown_ = 0;
    std::string status_;
    _STATUS raw_{};
    char entry_text_[128] = {};
    char server_ip_text_[128] = {};
    std::string status_text_;
    std::string serverip_;
    std::string rasentry_;
    int64_t installed_ = 0;
    int64_t notadmin_ = 0;
    std::string splittunnelinfo_;
    std::string language_;
    int64_t PLKversion_ = 0;
    int64_t exclusiverouting_ = 0;
    uintptr_t token_ = 0;

    int updatestatus_locked();
};

class CPlugin {
public:
    explicit CPlugin(NPP pNPInstance);
    ~CPlugin();
    CPlugin(const CPlugin &) = delete;
    CPlugin &operator=(const CPlugin &) = delete;

    bool init(NPWindow *pNPWindow);
    void shut();
    bool isInitialized() const { return m_bInitialized; }
    int16_t handleEvent(void *event);
    NPObject *GetScriptableObject();

private:
    NPP m_pNPInstance;
    NPWindow *m_pNPWindow = nullptr;
    bool m_bInitialized = false;
    NPObject *m_pScriptableObject = nullptr;
};
