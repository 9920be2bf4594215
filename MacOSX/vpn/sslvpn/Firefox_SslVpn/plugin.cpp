#include "plugin.h"

#include "gateway_policy.h"
#include "npn.h"

#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <variant>

#define PLUGIN_LOG(...) HVCC_LOG("webtun_plugin", HVCC_LOG_DEBUG, __VA_ARGS__)

NPIdentifier script_ids[ID_COUNT];
const char *const script_names[ID_COUNT] = {
    "PluginType", "version",  "xmitbytes",       "recvbytes",  "updown",           "status",     "serverip",
    "rasentry",   "installed", "notadmin",       "splittunnelinfo", "PLKversion", "exclusiverouting", "language",
    "install",    "uninstall", "connect",        "disconnect", "refreshstatus",    "logoff",
};

namespace {

const char initial_status[] = "Welcome to Halvicorder Connect SSLVPN";
const char initial_entry[] = "zantissl";
const char initial_server_ip[] = "server IP";

int find_id(NPIdentifier name, int from, int to)
{
    for (int i = from; i < to; ++i)
        if (script_ids[i] == name)
            return i;
    return -1;
}

// A string for the browser, in memory the browser frees.
void set_string_result(NPVariant *result, const std::string &text)
{
    auto *p = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(text.size() + 1)));
    if (p == nullptr) {
        result->type = NPVariantType_Void;
        return;
    }
    std::memcpy(p, text.data(), text.size());
    p[text.size()] = '\0';
    result->type = NPVariantType_String;
    result->value.stringValue.UTF8Characters = p;
    result->value.stringValue.UTF8Length = static_cast<uint32_t>(text.size());
}

void set_int_result(NPVariant *result, int64_t value)
{
    result->type = NPVariantType_Int32;
    result->value.intValue = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

// A page's number as a 32-bit integer, its fraction dropped; nullopt for
// one outside that range (or not a number), checked before any conversion.
std::optional<int32_t> int32_of(double d)
{
    if (!(d > -2147483649.0 && d < 2147483648.0))
        return std::nullopt;
    return static_cast<int32_t>(d);
}

// A decimal number at the start of the text (after blanks, with an optional
// sign), as strtol reads it; nullopt when there is none or it does not fit
// 32 bits.
std::optional<int32_t> int32_of(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(v);
}

// The page's value as text: strings as they are, numbers in decimal (a
// number outside the 32-bit range gives the empty text), anything else
// empty.
std::string variant_text(const NPVariant *v)
{
    if (v == nullptr)
        return {};
    switch (v->type) {
    case NPVariantType_String:
        if (v->value.stringValue.UTF8Characters == nullptr)
            return {};
        return std::string(v->value.stringValue.UTF8Characters, v->value.stringValue.UTF8Length);
    case NPVariantType_Int32:
        return std::to_string(v->value.intValue);
    case NPVariantType_Double: {
        const auto n = int32_of(v->value.doubleValue);
        return n ? std::to_string(*n) : std::string();
    }
    case NPVariantType_Bool:
        return v->value.boolValue ? "1" : "0";
    default:
        return {};
    }
}

// The page's value as a 32-bit integer: integers as they are, other types
// through their text; 0 when that is no number in range.
int32_t variant_int(const NPVariant *v)
{
    if (v != nullptr && v->type == NPVariantType_Int32)
        return v->value.intValue;
    return int32_of(variant_text(v)).value_or(0);
}

template <size_t N> void set_text(char (&field)[N], const char *text)
{
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

// ---- the page that scripts the plug-in ----

struct object_release {
    void operator()(NPObject *o) const { NPN_ReleaseObject(o); }
};
using object_ref = std::unique_ptr<NPObject, object_release>;

// A value the browser handed over, given back to it at the end of scope.
struct browser_value {
    NPVariant v{};
    browser_value() { v.type = NPVariantType_Void; }
    ~browser_value() { NPN_ReleaseVariantValue(&v); }
    browser_value(const browser_value &) = delete;
    browser_value &operator=(const browser_value &) = delete;
};

object_ref object_property(NPP npp, NPObject *obj, const char *name)
{
    browser_value value;
    if (!NPN_GetProperty(npp, obj, NPN_GetStringIdentifier(name), &value.v) ||
        value.v.type != NPVariantType_Object || value.v.value.objectValue == nullptr)
        return nullptr;
    value.v.type = NPVariantType_Void; // the reference moves to the result
    return object_ref(value.v.value.objectValue);
}

std::string string_property(NPP npp, NPObject *obj, const char *name)
{
    browser_value value;
    if (!NPN_GetProperty(npp, obj, NPN_GetStringIdentifier(name), &value.v) ||
        value.v.type != NPVariantType_String)
        return {};
    return variant_text(&value.v);
}

// Where the page that embeds the instance comes from, as the browser
// parsed its address.
struct page_origin {
    std::string protocol; // "https:"
    std::string hostname; // lower case, no port
    std::string host;     // with the port when it is not the default
    std::string port;     // empty for the scheme's default
    std::string text() const { return protocol.empty() ? "(unknown)" : protocol + "//" + host; }
};

page_origin embedding_page(NPP npp)
{
    NPObject *window = nullptr;
    if (NPN_GetValue(npp, NPNVWindowNPObject, &window) != NPERR_NO_ERROR || window == nullptr)
        return {};
    const object_ref window_ref(window);
    const object_ref location = object_property(npp, window, "location");
    if (!location)
        return {};
    return {string_property(npp, location.get(), "protocol"), string_property(npp, location.get(), "hostname"),
            string_property(npp, location.get(), "host"), string_property(npp, location.get(), "port")};
}

bool same_host(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Only the gateway's own portal page may start a tunnel: any page can load
// the plug-in, and the one that connects chooses the server, the routes and
// the credential. Same origin: scheme, host and port (443 when the page or
// the server names none).
bool is_gateway_page(const page_origin &page, std::string_view gateway_host, int gateway_port)
{
    const std::string port = page.port.empty() ? "443" : page.port;
    return page.protocol == "https:" && !gateway_host.empty() &&
           same_host(webtun::normal_host(page.hostname), webtun::normal_host(gateway_host)) &&
           port == std::to_string(gateway_port);
}

// Live scripting objects by their callback token.
std::mutex registry_lock;
std::map<uintptr_t, ScriptablePluginObject *> registry;
uintptr_t next_token = 1;

} // namespace

const char *sslvpnMsgTypeToDesc(int type)
{
    switch (type) {
    case 0:
        return "Initializing..";
    case 1:
        return "Connecting to VPN...";
    case 2:
        return "Connected.";
    case 3:
        return "Disconnected.";
    default:
        return "";
    }
}

const char *sslvpnErrCodeToDesc(int code)
{
    switch (code) {
    case -117:
        return "Too many bad login attempts. Please try again in a few minutes.";
    case -116:
        return "The certificate password is wrong.";
    case -115:
        return "Please check the connection settings.";
    case -112:
        return "Insufficient credential(s). Please check the password, client certificate, etc.";
    case -111:
        return "Can not connect to VPN server.";
    case -110:
        return "There is a VPN connection already running.";
    default:
        return "The VPN connection terminates unexpectedly!";
    }
}

// ---- class tables and trampolines ----

namespace {
// The two classes differ only in what they allocate.
constexpr NPClass class_table(NPAllocateFunctionPtr allocate)
{
    return {NP_CLASS_STRUCT_VERSION,
            allocate,
            ScriptablePluginObjectBase::_Deallocate,
            ScriptablePluginObjectBase::_Invalidate,
            ScriptablePluginObjectBase::_HasMethod,
            ScriptablePluginObjectBase::_Invoke,
            ScriptablePluginObjectBase::_InvokeDefault,
            ScriptablePluginObjectBase::_HasProperty,
            ScriptablePluginObjectBase::_GetProperty,
            ScriptablePluginObjectBase::_SetProperty,
            ScriptablePluginObjectBase::_RemoveProperty,
            ScriptablePluginObjectBase::_Enumerate,
            ScriptablePluginObjectBase::_Construct};
}
} // namespace

NPClass ScriptablePluginObjectClass = class_table(NewScriptableObject);
NPClass ConstructablePluginObjectClass = class_table(NewConstructableObject);

// The browser owns these objects through its reference count: allocate
// hands ownership over, deallocate takes it back.
NPObject *NewScriptableObject(NPP npp, NPClass *)
{
    return std::make_unique<ScriptablePluginObject>(npp).release();
}

NPObject *NewConstructableObject(NPP npp, NPClass *)
{
    return std::make_unique<ConstructablePluginObject>(npp).release();
}

namespace {
ScriptablePluginObjectBase *from(NPObject *npobj)
{
    return static_cast<ScriptablePluginObjectBase *>(npobj);
}
} // namespace

void ScriptablePluginObjectBase::_Deallocate(NPObject *npobj)
{
    std::unique_ptr<ScriptablePluginObjectBase> owned(from(npobj));
}

void ScriptablePluginObjectBase::_Invalidate(NPObject *npobj)
{
    if (npobj)
        from(npobj)->Invalidate();
}

bool ScriptablePluginObjectBase::_HasMethod(NPObject *npobj, NPIdentifier name)
{
    return npobj && from(npobj)->HasMethod(name);
}

bool ScriptablePluginObjectBase::_Invoke(NPObject *npobj, NPIdentifier name, const NPVariant *args,
                                         uint32_t argCount, NPVariant *result)
{
    return npobj && from(npobj)->Invoke(name, args, argCount, result);
}

bool ScriptablePluginObjectBase::_InvokeDefault(NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                                NPVariant *result)
{
    return npobj && from(npobj)->InvokeDefault(args, argCount, result);
}

bool ScriptablePluginObjectBase::_HasProperty(NPObject *npobj, NPIdentifier name)
{
    return npobj && from(npobj)->HasProperty(name);
}

bool ScriptablePluginObjectBase::_GetProperty(NPObject *npobj, NPIdentifier name, NPVariant *result)
{
    return npobj && from(npobj)->GetProperty(name, result);
}

bool ScriptablePluginObjectBase::_SetProperty(NPObject *npobj, NPIdentifier name, const NPVariant *value)
{
    return npobj && from(npobj)->SetProperty(name, value);
}

bool ScriptablePluginObjectBase::_RemoveProperty(NPObject *npobj, NPIdentifier name)
{
    return npobj && from(npobj)->RemoveProperty(name);
}

bool ScriptablePluginObjectBase::_Enumerate(NPObject *npobj, NPIdentifier **identifier, uint32_t *count)
{
    return npobj && from(npobj)->Enumerate(identifier, count);
}

bool ScriptablePluginObjectBase::_Construct(NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                            NPVariant *result)
{
    return npobj && from(npobj)->Construct(args, argCount, result);
}

bool ConstructablePluginObject::Construct(const NPVariant *, uint32_t, NPVariant *result)
{
    PLUGIN_LOG("Creating new ConstrucatblePluginObject");
    NPObject *obj = NPN_CreateObject(mNpp, &ConstructablePluginObjectClass);
    if (obj == nullptr)
        return false;
    result->type = NPVariantType_Object;
    result->value.objectValue = obj;
    return true;
}

// ---- the scripting object ----

ScriptablePluginObject::ScriptablePluginObject(NPP npp) : ScriptablePluginObjectBase(npp)
{
    hvcc_set_log_file("sslvpn_plugin.log");
    // Level 0 until a connection reads the system settings' level.
    hvcc_set_log_level(0);
    PLUGIN_LOG("Constructor");
    {
        std::lock_guard lock(registry_lock);
        token_ = next_token++;
        registry[token_] = this;
    }
    init0();
}

ScriptablePluginObject::~ScriptablePluginObject()
{
    logoff();
    {
        // A callback still running for this object finishes first; later
        // ones find nothing.
        std::lock_guard lock(registry_lock);
        registry.erase(token_);
    }
    // Nobody can watch or stop this object's tunnel any more.
    webtun_object_gone(token_);
}

void ScriptablePluginObject::deliver(void *token, const std::function<void(ScriptablePluginObject &)> &fn)
{
    std::lock_guard lock(registry_lock);
    auto it = registry.find(reinterpret_cast<uintptr_t>(token));
    if (it != registry.end())
        fn(*it->second);
}

int ScriptablePluginObject::init0()
{
    PLUGIN_LOG("Init0");
    {
        std::lock_guard lock(lock_);
        raw_.connected = 0;
        raw_.bytes_sent = 0;
        raw_.bytes_received = 0;
        raw_.installed = 1;
        set_text(entry_text_, initial_entry);
        set_text(server_ip_text_, initial_server_ip);
        status_text_ = initial_status;
    }
    agent_ = std::make_unique<SslVpn_Agent>();
    updatestatus();
    return 0;
}

int ScriptablePluginObject::updatestatus_locked()
{
    xmitbytes_ = static_cast<int64_t>(raw_.bytes_sent);
    recvbytes_ = static_cast<int64_t>(raw_.bytes_received);
    updown_ = raw_.connected;
    installed_ = raw_.installed;
    serverip_ = server_ip_text_;
    status_ = status_text_;
    rasentry_ = entry_text_;
    return 0;
}

int ScriptablePluginObject::updatestatus()
{
    PLUGIN_LOG("updatestatus");
    std::lock_guard lock(lock_);
    return updatestatus_locked();
}

void ScriptablePluginObject::set_status_text(const std::string &text)
{
    std::lock_guard lock(lock_);
    status_text_ = text.substr(0, status_text_max);
}

void ScriptablePluginObject::set_connected(bool up)
{
    std::lock_guard lock(lock_);
    raw_.connected = up ? 1 : 0;
    if (up) {
        raw_.bytes_sent = 0;
        raw_.bytes_received = 0;
    }
}

void ScriptablePluginObject::connect()
{
    PLUGIN_LOG("Connect button received");
    // The library may call back on this thread before it returns, so no
    // lock of ours is held across the call. The request is read once: what
    // the page sets while the user is asked changes nothing of the tunnel
    // that answer starts.
    const std::string server = agent_->getServerString();
    const std::string cookie = agent_->getCookieString();
    const std::string split = agent_->getSplitTunnel();
    const int32_t exclusive = agent_->getExclRTEnabled();
    std::string why;
    const auto request = webtun::check_request(server, cookie, split, exclusive, why);
    if (!request) {
        webtun::log_refusal("connect refused: %s", why.c_str());
        return;
    }
    const page_origin page = embedding_page(mNpp);
    if (!is_gateway_page(page, request->host, request->gateway_port())) {
        webtun::log_refusal("connect refused: the page %s is not the gateway's https page",
                            webtun::shown(page.text(), 300).c_str());
        return;
    }
    const std::string origin = "https://" + request->host +
                               (request->gateway_port() == 443 ? "" : ":" + std::to_string(request->gateway_port()));
    if (webtun::origin_refused(origin)) {
        webtun::log_refusal("connect refused: the page %s was refused before and asks no more",
                            webtun::shown(origin, 300).c_str());
        return;
    }
    // The page names the gateway itself, so its own origin proves nothing:
    // the gateway must be one the user chose, on the port the user chose.
    int profile_port = 0;
    const auto match = webtun::profile_gateway(request->host, request->gateway_port(), profile_port);
    bool allowed_now = false;
    if (match != webtun::profile_match::same) {
        // A question is put only for a connect that can go ahead: an answer
        // must never wait for a later request it was not given for.
        if (webtun_tunnel_running()) {
            webtun::log_refusal("connect refused: a tunnel of this plug-in is running");
            return;
        }
        switch (webtun::user_allows(origin, *request, match == webtun::profile_match::other_port ? profile_port : 0)) {
        case webtun::answer::allowed:
            allowed_now = true;
            break;
        case webtun::answer::refused:
            webtun::log_refusal("connect refused: the user did not allow a tunnel to %s for %s",
                                request->host.c_str(), request->routes_text().c_str());
            return;
        case webtun::answer::no_answer:
        case webtun::answer::nobody_to_ask:
            webtun::log_refusal("connect refused: %s is not among the VPN profiles and nobody confirmed it",
                                request->host.c_str());
            return;
        }
    }
    webtun_connect(server.c_str(), cookie.c_str(), split.c_str(), exclusive, this);
    // An answer is kept only for the tunnel it started.
    if (allowed_now && webtun_tunnel_running_for(reinterpret_cast<uintptr_t>(callback_token())))
        webtun::keep_allowed(origin, *request);
    updatestatus();
}

int ScriptablePluginObject::disconnect()
{
    PLUGIN_LOG("Disconnect button received");
    const int rc = webtun_disconnect(agent_.get());
    if (rc != 0)
        return rc;
    {
        std::lock_guard lock(lock_);
        raw_.connected = 0;
        status_text_ = "Disconnected.";
    }
    updatestatus();
    return 0;
}

void ScriptablePluginObject::refreshstatus()
{
    PLUGIN_LOG("Refresh button received");
    bool up;
    {
        std::lock_guard lock(lock_);
        raw_.installed = 1;
        up = updown_ != 0;
    }
    if (agent_ && up) {
        _STATUS st;
        {
            std::lock_guard lock(lock_);
            st = raw_;
        }
        webtun_getstats(agent_.get(), &st);
        {
            std::lock_guard lock(lock_);
            raw_.bytes_sent = st.bytes_sent;
            raw_.bytes_received = st.bytes_received;
            raw_.connected = st.connected;
            raw_.installed = st.installed;
        }
        updatestatus();
    }
}

void ScriptablePluginObject::install() { PLUGIN_LOG("Install button received"); }
void ScriptablePluginObject::uninstall() { PLUGIN_LOG("Uninstall button received"); }
void ScriptablePluginObject::logoff() { PLUGIN_LOG("Logoff button received"); }

int ScriptablePluginObject::cleanup()
{
    PLUGIN_LOG("Cleanup");
    return 0;
}

bool ScriptablePluginObject::HasMethod(NPIdentifier name)
{
    return find_id(name, ID_PROPERTY_COUNT, ID_COUNT) >= 0;
}

bool ScriptablePluginObject::HasProperty(NPIdentifier name)
{
    return find_id(name, 0, ID_PROPERTY_COUNT) >= 0;
}

bool ScriptablePluginObject::Invoke(NPIdentifier name, const NPVariant *, uint32_t, NPVariant *result)
{
    const int id = find_id(name, ID_PROPERTY_COUNT, ID_COUNT);
    if (id < 0) {
        PLUGIN_LOG("Return from Invoke");
        return false;
    }
    PLUGIN_LOG("Invoke");
    if (result)
        result->type = NPVariantType_Void;
    switch (id) {
    case ID_install:
        install();
        break;
    case ID_uninstall:
        uninstall();
        break;
    case ID_connect:
        connect();
        break;
    case ID_disconnect:
        disconnect();
        break;
    case ID_refreshstatus:
        refreshstatus();
        break;
    case ID_logoff:
        logoff();
        break;
    }
    PLUGIN_LOG("Return from Invoke");
    return true;
}

bool ScriptablePluginObject::InvokeDefault(const NPVariant *, uint32_t, NPVariant *result)
{
    PLUGIN_LOG("ScriptablePluginObject default method called");
    set_string_result(result, "default method return val");
    return true;
}

bool ScriptablePluginObject::GetProperty(NPIdentifier name, NPVariant *result)
{
    result->type = NPVariantType_Void;
    PLUGIN_LOG("GetProperty");
    const int id = find_id(name, 0, ID_PROPERTY_COUNT);
    if (id < 0)
        return true;
    PLUGIN_LOG("%s", script_names[id]);
    if (id == ID_PluginType) {
        NPObject *obj = NPN_CreateObject(mNpp, &ConstructablePluginObjectClass);
        if (obj == nullptr)
            return false;
        result->type = NPVariantType_Object;
        result->value.objectValue = obj;
        return true;
    }
    if (id == ID_version) {
        set_string_result(result, "5.4.4");
        return true;
    }
    // The page's view of the object: each property reads one member.
    using number = int64_t ScriptablePluginObject::*;
    using text = std::string ScriptablePluginObject::*;
    static const std::map<int, std::variant<number, text>> members = {
        {ID_installed, &ScriptablePluginObject::installed_},
        {ID_xmitbytes, &ScriptablePluginObject::xmitbytes_},
        {ID_recvbytes, &ScriptablePluginObject::recvbytes_},
        {ID_updown, &ScriptablePluginObject::updown_},
        {ID_status, &ScriptablePluginObject::status_},
        {ID_serverip, &ScriptablePluginObject::serverip_},
        {ID_rasentry, &ScriptablePluginObject::rasentry_},
        {ID_notadmin, &ScriptablePluginObject::notadmin_},
        {ID_splittunnelinfo, &ScriptablePluginObject::splittunnelinfo_},
        {ID_PLKversion, &ScriptablePluginObject::PLKversion_},
        {ID_exclusiverouting, &ScriptablePluginObject::exclusiverouting_},
    };
    const auto member = members.find(id);
    if (member == members.end()) // "language": true with no value
        return true;
    std::lock_guard lock(lock_);
    if (const auto *n = std::get_if<number>(&member->second)) {
        set_int_result(result, this->**n);
        return true;
    }
    const std::string &value = this->*std::get<text>(member->second);
    // The split-tunnel text has no value until the page sets one.
    if (id == ID_splittunnelinfo && value.empty())
        return false;
    set_string_result(result, value);
    return true;
}

bool ScriptablePluginObject::SetProperty(NPIdentifier name, const NPVariant *value)
{
    switch (find_id(name, 0, ID_PROPERTY_COUNT)) {
    case ID_serverip: {
        PLUGIN_LOG("SetProperty, serverip");
        const std::string text = variant_text(value);
        {
            std::lock_guard lock(lock_);
            serverip_ = text;
        }
        const auto q = text.find('?');
        const std::string server = q == std::string::npos ? text : text.substr(0, q);
        const std::string cookie = q == std::string::npos ? text : text.substr(q + 1);
        PLUGIN_LOG("\t%s", webtun::shown(server, 300).c_str());
        // The cookie is the session's credential: logged by size only.
        PLUGIN_LOG("\t[hidden, %zu bytes]", cookie.size());
        agent_->setCookieString(cookie);
        agent_->setServerString(server);
        break;
    }
    case ID_splittunnelinfo: {
        const std::string text = variant_text(value);
        {
            std::lock_guard lock(lock_);
            splittunnelinfo_ = text;
        }
        agent_->setSplitTunnel(text);
        break;
    }
    case ID_PLKversion: {
        std::lock_guard lock(lock_);
        PLKversion_ = variant_int(value);
        break;
    }
    case ID_exclusiverouting: {
        const int32_t flag = int32_of(variant_text(value)).value_or(0);
        {
            std::lock_guard lock(lock_);
            exclusiverouting_ = flag;
        }
        PLUGIN_LOG("exclusive routing: %d", flag);
        agent_->setExclRTEnabled(flag);
        break;
    }
    case ID_language: {
        std::lock_guard lock(lock_);
        language_.clear();
        break;
    }
    default:
        break;
    }
    return true;
}

// ---- the plug-in instance ----

CPlugin::CPlugin(NPP pNPInstance) : m_pNPInstance(pNPInstance)
{
    for (int i = 0; i < ID_COUNT; ++i)
        script_ids[i] = NPN_GetStringIdentifier(script_names[i]);
}

CPlugin::~CPlugin()
{
    if (m_pScriptableObject)
        NPN_ReleaseObject(m_pScriptableObject);
}

bool CPlugin::init(NPWindow *pNPWindow)
{
    if (pNPWindow == nullptr)
        return false;
    PLUGIN_LOG("Init CPlugin");
    m_pNPWindow = nullptr; // the plug-in draws nothing, so keeps no window
    m_bInitialized = true;
    return true;
}

void CPlugin::shut()
{
    m_bInitialized = false;
}

int16_t CPlugin::handleEvent(void *)
{
    return 0;
}

NPObject *CPlugin::GetScriptableObject()
{
    if (m_pScriptableObject == nullptr)
        m_pScriptableObject = NPN_CreateObject(m_pNPInstance, &ScriptablePluginObjectClass);
    if (m_pScriptableObject)
        NPN_RetainObject(m_pScriptableObject);
    return m_pScriptableObject;
}
