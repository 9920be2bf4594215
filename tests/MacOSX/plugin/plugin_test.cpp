// The webtun plug-in as a browser sees it: the library is loaded with
// dlopen by the test browser, instances are made and scripted the way the
// portal page does, and the tunnel runs against the VPN control daemon
// stand-in.
#include "browser.h"
#include "support/mac_root.h"
#include "vpnctrld.h"

#include "common/gmsg.h"
#include "common/hvc_sys_config.h"
#include "common/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

using hvc::test::MacRoot;
using hvc::test::VpnCtrld;
using namespace std::chrono_literals;

namespace {

const std::string plugin_path = HVC_WEBTUN_PLUGIN;
// The gateway's own portal page, as the tests' gateway address is 127.0.0.1.
const std::string gateway_page = "https://127.0.0.1:8443/remote/portal";

// The system settings' log level, which a connection makes the plug-in's.
void set_settings_log_level(int level)
{
    std::unique_ptr<hvcsysconf_t, void (*)(hvcsysconf_t *)> conf(hvcsysconf_create(),
                                                                 [](hvcsysconf_t *c) { hvcsysconf_destroy(c); });
    ASSERT_NE(conf, nullptr);
    conf->loglevel = level;
    ASSERT_EQ(hvcsysconf_save_to_file(conf.get(), hvcsysconf_get_default_conf_file_name()), 0);
}

struct gmsg_deleter {
    void operator()(gmsg_t *m) const { gmsg_release(m); }
};
using gmsg_ptr = std::unique_ptr<gmsg_t, gmsg_deleter>;

gmsg_ptr parse(const std::string &frame)
{
    return gmsg_ptr(gmsg_parse_buffer(frame.data(), static_cast<int>(frame.size())));
}

// A page with one plug-in instance and its scripting object.
struct page {
    MacRoot root;
    test_browser browser{plugin_path};
    std::unique_ptr<test_browser::instance> inst;
    NPObject *obj = nullptr;

    explicit page(const std::string &url = gateway_page)
    {
        browser.page_url = url;
        if (!browser.loaded())
            return;
        inst = browser.new_instance();
        if (inst->created == NPERR_NO_ERROR)
            obj = browser.scriptable(*inst);
    }
    ~page()
    {
        if (obj)
            test_browser::release(obj);
        if (inst && inst->created == NPERR_NO_ERROR)
            browser.destroy(*inst);
    }

    // Polls a string property until it has the value (the library's thread
    // writes it).
    bool wait_status(const std::string &want, std::chrono::milliseconds limit = 8s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (browser.get_string(obj, "status") == want)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string log() const
    {
        std::ifstream in(root.path("/Library/Application Support/Quorvane/Halvicorder/Logs/sslvpn_plugin.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

} // namespace

TEST(WebtunEntry, FillsThePluginTable)
{
    test_browser b(plugin_path);
    ASSERT_TRUE(b.loaded()) << b.error();
    const NPPluginFuncs &f = b.plugin_funcs();
    EXPECT_EQ(f.version, 11);
    EXPECT_EQ(f.size, 8);
    EXPECT_TRUE(f.newp && f.destroy && f.setwindow && f.newstream && f.destroystream && f.asfile && f.writeready &&
                f.write && f.print && f.event && f.urlnotify && f.getvalue && f.setvalue);
    EXPECT_EQ(f.javaClass, nullptr);
}

struct new_case {
    const char *name;
    bool supports_cg;
    bool query_fails;
    NPError expected;
};

class WebtunNew : public ::testing::TestWithParam<new_case> {};

TEST_P(WebtunNew, NeedsCoreGraphics)
{
    MacRoot root;
    test_browser b(plugin_path);
    ASSERT_TRUE(b.loaded()) << b.error();
    b.supports_core_graphics = GetParam().supports_cg;
    b.core_graphics_query_fails = GetParam().query_fails;
    auto inst = b.new_instance();
    EXPECT_EQ(inst->created, GetParam().expected);
    if (inst->created == NPERR_NO_ERROR) {
        EXPECT_NE(inst->npp.pdata, nullptr);
        ASSERT_TRUE(b.values_set.count(NPPVpluginDrawingModel));
        EXPECT_EQ(reinterpret_cast<intptr_t>(b.values_set[NPPVpluginDrawingModel]), NPDrawingModelCoreGraphics);
        EXPECT_EQ(b.destroy(*inst), NPERR_NO_ERROR);
    } else {
        EXPECT_EQ(inst->npp.pdata, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, WebtunNew,
                         ::testing::Values(new_case{"Supported", true, false, NPERR_NO_ERROR},
                                           new_case{"NotSupported", false, false,
                                                    NPERR_INCOMPATIBLE_VERSION_ERROR},
                                           new_case{"QueryFails", true, true, NPERR_INCOMPATIBLE_VERSION_ERROR}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WebtunInstance, EntryPointsRefuseNullAndUnknown)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    const NPPluginFuncs &f = p.browser.plugin_funcs();
    char mime[] = "application/x-webtun";
    EXPECT_EQ(f.newp(mime, nullptr, 1, 0, nullptr, nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.destroy(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(nullptr, nullptr), NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(f.setwindow(&p.inst->npp, nullptr), NPERR_GENERIC_ERROR);
    NPWindow no_platform_window{};
    EXPECT_EQ(f.setwindow(&p.inst->npp, &no_platform_window), NPERR_NO_ERROR);
    EXPECT_EQ(f.getvalue(nullptr, NPPVpluginNameString, nullptr), NPERR_INVALID_INSTANCE_ERROR);

    void *untouched = &p;
    EXPECT_EQ(f.getvalue(&p.inst->npp, static_cast<NPPVariable>(99), &untouched), NPERR_GENERIC_ERROR);
    EXPECT_EQ(untouched, &p);
    const char *name = nullptr, *description = nullptr;
    ASSERT_EQ(f.getvalue(&p.inst->npp, NPPVpluginNameString, &name), NPERR_NO_ERROR);
    ASSERT_EQ(f.getvalue(&p.inst->npp, NPPVpluginDescriptionString, &description), NPERR_NO_ERROR);
    EXPECT_STREQ(name, "Quorvane_Cache_Clean");
    EXPECT_STREQ(description, "Quorvane Cache Clean plugin");
    uint16_t stype = 0;
    EXPECT_EQ(f.newstream(&p.inst->npp, mime, nullptr, false, &stype), NPERR_NO_ERROR);
    EXPECT_EQ(stype, NP_ASFILEONLY);
    EXPECT_EQ(f.setvalue(&p.inst->npp, NPNVsupportsCoreGraphicsBool, nullptr), NPERR_GENERIC_ERROR);
    EXPECT_EQ(f.event(&p.inst->npp, nullptr), 0);
}

// The object is made once per instance and retained once per request; it
// lives until the browser has released every reference and the instance
// its own.
TEST(WebtunInstance, ScriptableObjectIsSharedAndReferenceCounted)
{
    MacRoot root;
    test_browser b(plugin_path);
    ASSERT_TRUE(b.loaded()) << b.error();
    const int before = test_browser::live_objects();
    auto inst = b.new_instance();
    ASSERT_EQ(inst->created, NPERR_NO_ERROR);
    NPObject *first = b.scriptable(*inst);
    NPObject *second = b.scriptable(*inst);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->referenceCount, 3u); // the instance's own and two given out
    EXPECT_EQ(test_browser::live_objects(), before + 1);
    EXPECT_EQ(b.destroy(*inst), NPERR_NO_ERROR);
    EXPECT_EQ(first->referenceCount, 2u);
    test_browser::release(first);
    EXPECT_EQ(test_browser::live_objects(), before + 1);
    test_browser::release(second);
    EXPECT_EQ(test_browser::live_objects(), before);
}

TEST(WebtunScript, PropertiesBeforeAnyConnection)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    auto &b = p.browser;
    EXPECT_EQ(b.get_int(p.obj, "installed"), 1);
    EXPECT_EQ(b.get_int(p.obj, "updown"), 0);
    EXPECT_EQ(b.get_int(p.obj, "xmitbytes"), 0);
    EXPECT_EQ(b.get_int(p.obj, "recvbytes"), 0);
    EXPECT_EQ(b.get_int(p.obj, "notadmin"), 0);
    EXPECT_EQ(b.get_int(p.obj, "PLKversion"), 0);
    EXPECT_EQ(b.get_int(p.obj, "exclusiverouting"), 0);
    EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
    EXPECT_EQ(b.get_string(p.obj, "rasentry"), "zantissl");
    EXPECT_EQ(b.get_string(p.obj, "serverip"), "server IP");
    EXPECT_EQ(b.get_string(p.obj, "version"), "5.4.4");
    EXPECT_FALSE(b.get(p.obj, "splittunnelinfo").has_value());
    auto language = b.get(p.obj, "language");
    ASSERT_TRUE(language.has_value());
    EXPECT_EQ(language->type, NPVariantType_Void);
    auto unknown = b.get(p.obj, "nosuchproperty");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->type, NPVariantType_Void);

    for (const char *name : {"PluginType", "version", "xmitbytes", "recvbytes", "updown", "status", "serverip",
                             "rasentry", "installed", "notadmin", "splittunnelinfo", "PLKversion",
                             "exclusiverouting", "language"})
        EXPECT_TRUE(b.has_property(p.obj, name)) << name;
    EXPECT_FALSE(b.has_property(p.obj, "connect"));
    for (const char *name : {"install", "uninstall", "connect", "disconnect", "refreshstatus", "logoff"})
        EXPECT_TRUE(b.has_method(p.obj, name)) << name;
    EXPECT_FALSE(b.has_method(p.obj, "status"));
    EXPECT_FALSE(b.invoke(p.obj, "nosuchmethod"));
    EXPECT_TRUE(b.invoke(p.obj, "install"));

    NPVariant r{};
    ASSERT_TRUE(p.obj->_class->invokeDefault(p.obj, nullptr, 0, &r));
    ASSERT_EQ(r.type, NPVariantType_String);
    EXPECT_EQ(std::string(r.value.stringValue.UTF8Characters, r.value.stringValue.UTF8Length),
              "default method return val");
    test_browser::release_value(&r);
}

TEST(WebtunScript, PageSettingsReadBack)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    auto &b = p.browser;
    struct {
        const char *text;
        int32_t expected;
    } routing[] = {{"1", 1}, {"0", 0}, {"abc", 0}, {"7", 7}};
    for (const auto &c : routing) {
        EXPECT_TRUE(b.set_string(p.obj, "exclusiverouting", c.text));
        EXPECT_EQ(b.get_int(p.obj, "exclusiverouting"), c.expected) << c.text;
    }
    EXPECT_TRUE(b.set_int(p.obj, "PLKversion", 42));
    EXPECT_EQ(b.get_int(p.obj, "PLKversion"), 42);
    EXPECT_TRUE(b.set_string(p.obj, "splittunnelinfo", "10.0.0.0/255.0.0.0"));
    EXPECT_EQ(b.get_string(p.obj, "splittunnelinfo"), "10.0.0.0/255.0.0.0");
    EXPECT_TRUE(b.set_string(p.obj, "serverip", "gw.example:443?SVPNCOOKIE=abc"));
    EXPECT_EQ(b.get_string(p.obj, "serverip"), "gw.example:443?SVPNCOOKIE=abc");
    // Read-only and unknown properties accept a set and ignore it.
    EXPECT_TRUE(b.set_string(p.obj, "status", "hacked"));
    EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
    EXPECT_TRUE(b.set_string(p.obj, "nosuchproperty", "x"));

    // Disconnect before any connect: the library refuses a null handle and
    // nothing visible changes.
    EXPECT_TRUE(b.invoke(p.obj, "disconnect"));
    EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
    // Refresh while not connected changes nothing visible either.
    EXPECT_TRUE(b.invoke(p.obj, "refreshstatus"));
    EXPECT_EQ(b.get_string(p.obj, "serverip"), "gw.example:443?SVPNCOOKIE=abc");
}

TEST(WebtunScript, PluginTypeGivesAConstructableObject)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    const int before = test_browser::live_objects();
    auto v = p.browser.get(p.obj, "PluginType");
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->type, NPVariantType_Object);
    NPObject *type = v->value.objectValue;
    EXPECT_EQ(test_browser::live_objects(), before + 1);
    // It constructs objects of its own kind and has no properties.
    NPVariant made{};
    ASSERT_TRUE(type->_class->construct(type, nullptr, 0, &made));
    ASSERT_EQ(made.type, NPVariantType_Object);
    EXPECT_FALSE(type->_class->hasProperty(type, p.browser.id("status")));
    test_browser::release_value(&made);
    test_browser::release_value(&*v);
    EXPECT_EQ(test_browser::live_objects(), before);
}

// The whole road: the page sets the gateway with its cookie, connects, polls
// and disconnects; the daemon gets the cookie and no login data, and its
// messages and counters reach the page.
TEST(WebtunTunnel, ConnectPollDisconnect)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    VpnCtrld daemon(p.root, "on 1:1 gmsg 1\non 1:1 stats 1000 2000\non 1:1 gmsg 2\n");
    auto &b = p.browser;
    b.set_string(p.obj, "serverip", "127.0.0.1:8443?SVPNCOOKIE=abc123");
    b.set_string(p.obj, "splittunnelinfo", "10.1.0.0/255.255.0.0");
    b.set_string(p.obj, "exclusiverouting", "1");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected.")) << b.get_string(p.obj, "status").value_or("(none)");
    EXPECT_EQ(b.get_int(p.obj, "updown"), 1);
    // The connected message reset the counters; refreshing reads the daemon's.
    EXPECT_EQ(b.get_int(p.obj, "xmitbytes"), 0);
    ASSERT_TRUE(b.invoke(p.obj, "refreshstatus"));
    EXPECT_EQ(b.get_int(p.obj, "xmitbytes"), 1000);
    EXPECT_EQ(b.get_int(p.obj, "recvbytes"), 2000);
    EXPECT_EQ(b.get_string(p.obj, "serverip"), "server IP");

    auto msgs = daemon.wait_messages(1);
    ASSERT_GE(msgs.size(), 1u);
    gmsg_ptr req = parse(msgs[0]);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(gmsg_get_str(req.get(), "server"), "127.0.0.1");
    EXPECT_EQ(gmsg_get_int(req.get(), "port"), 8443);
    EXPECT_STREQ(gmsg_get_str(req.get(), "cookie"), "SVPNCOOKIE=abc123");
    EXPECT_STREQ(gmsg_get_str(req.get(), "split_tunnel"), "10.1.0.0/255.255.0.0");
    EXPECT_STREQ(gmsg_get_str(req.get(), "exlrt_enabled"), "1");
    EXPECT_STREQ(gmsg_get_str(req.get(), "user"), "");
    EXPECT_STREQ(gmsg_get_str(req.get(), "password"), "");

    ASSERT_TRUE(b.invoke(p.obj, "disconnect"));
    EXPECT_EQ(b.get_string(p.obj, "status"), "Disconnected.");
    EXPECT_EQ(b.get_int(p.obj, "updown"), 0);
}

// A server text without "?" is server and cookie at once; one that ends
// with its colon goes to port 443; one without a colon starts nothing.
TEST(WebtunTunnel, ServerTextForms)
{
    struct form {
        const char *serverip;
        bool starts;
        const char *cookie;
        int port;
    } forms[] = {
        {"127.0.0.1:9443", true, "127.0.0.1:9443", 9443},
        {"127.0.0.1:?COOKIE", true, "COOKIE", 443},
        {"127.0.0.1?COOKIE", false, nullptr, 0},
    };
    for (const auto &f : forms) {
        page p;
        ASSERT_NE(p.obj, nullptr) << p.browser.error();
        VpnCtrld daemon(p.root, "");
        p.browser.set_string(p.obj, "serverip", f.serverip);
        ASSERT_TRUE(p.browser.invoke(p.obj, "connect"));
        auto msgs = daemon.wait_messages(1, f.starts ? 5000 : 500);
        if (!f.starts) {
            EXPECT_TRUE(msgs.empty()) << f.serverip;
            EXPECT_EQ(p.browser.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
            continue;
        }
        ASSERT_EQ(msgs.size(), 1u) << f.serverip;
        gmsg_ptr req = parse(msgs[0]);
        ASSERT_NE(req, nullptr);
        EXPECT_STREQ(gmsg_get_str(req.get(), "cookie"), f.cookie) << f.serverip;
        EXPECT_EQ(gmsg_get_int(req.get(), "port"), f.port) << f.serverip;
        p.browser.invoke(p.obj, "disconnect");
    }
}

// A disconnected message with an error code shows the type's text; the
// code and its text go to the log only.
TEST(WebtunTunnel, ErrorCodeIsLoggedNotShown)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    set_settings_log_level(HVCC_LOG_DEBUG);
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\non 1:1 sleep 100\non 1:1 gmsg 3 errcode=i:-111\n");
    p.browser.set_string(p.obj, "serverip", "127.0.0.1:443?C");
    ASSERT_TRUE(p.browser.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Disconnected.")) << p.browser.get_string(p.obj, "status").value_or("(none)");
    EXPECT_EQ(p.browser.get_int(p.obj, "updown"), 0);
    const std::string log = p.log();
    EXPECT_NE(log.find("callback ERROR: -111 - Can not connect to VPN server."), std::string::npos) << log;
    EXPECT_EQ(p.browser.get_string(p.obj, "status"), "Disconnected.");
    p.browser.invoke(p.obj, "disconnect");
}

// The cookie lines are written once a connection has set the settings'
// debug level; the cookie is a credential and never among them.
TEST(WebtunTunnel, TheCookieNeverReachesTheLog)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    set_settings_log_level(HVCC_LOG_DEBUG);
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
    auto &b = p.browser;
    b.set_string(p.obj, "serverip", "127.0.0.1:8443?FIRST");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected."));
    ASSERT_TRUE(b.invoke(p.obj, "disconnect"));

    const std::string secret = "SVPNCOOKIE=secret-abc123";
    b.set_string(p.obj, "serverip", "127.0.0.1:8443?" + secret);
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected."));
    bool sent = false;
    for (const auto &frame : daemon.messages()) {
        gmsg_ptr req = parse(frame);
        const char *cookie = req ? gmsg_get_str(req.get(), "cookie") : nullptr;
        sent = sent || (cookie != nullptr && cookie == secret);
    }
    EXPECT_TRUE(sent) << "the cookie did go out";
    b.invoke(p.obj, "disconnect");

    const std::string log = p.log();
    // The lines that carry the cookie's place were written...
    EXPECT_NE(log.find("SetProperty, serverip"), std::string::npos) << log;
    EXPECT_NE(log.find("cookie: [hidden, " + std::to_string(secret.size()) + " bytes]"), std::string::npos) << log;
    // ...without the cookie.
    EXPECT_EQ(log.find("secret-abc123"), std::string::npos) << log;
}

// The page goes away with its tunnel up: the object is freed while the
// library keeps calling back; later messages must find nothing.
TEST(WebtunTunnel, ObjectFreedWhileTheTunnelRuns)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\non 1:1 sleep 300\non 1:1 gmsg 1\non 1:1 gmsg 3\n");
    p.browser.set_string(p.obj, "serverip", "127.0.0.1:443?C");
    ASSERT_TRUE(p.browser.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected."));
    const int before = test_browser::live_objects();
    test_browser::release(p.obj);
    p.obj = nullptr;
    ASSERT_EQ(p.browser.destroy(*p.inst), NPERR_NO_ERROR);
    p.inst.reset();
    EXPECT_EQ(test_browser::live_objects(), before - 1);
    // The daemon's later messages arrive with nobody to tell (ASan would
    // catch a write into the freed object).
    std::this_thread::sleep_for(600ms);
}

// Any page can load the plug-in; only the gateway's own https page may
// start a tunnel with it. The others start nothing, see nothing change and
// leave a log line naming their origin.
TEST(WebtunOrigin, OnlyTheGatewaysHttpsPageConnects)
{
    struct origin_case {
        const char *name;
        const char *page_url; // "": the browser gives no window object
        bool starts;
        const char *logged_origin;
    } cases[] = {
        {"another origin", "https://evil.example/portal", false, "https://evil.example"},
        {"plain http", "http://127.0.0.1:8443/remote/portal", false, "http://127.0.0.1:8443"},
        {"look-alike host", "https://127.0.0.1.evil.example/", false, "https://127.0.0.1.evil.example"},
        {"similar address", "https://127.0.0.10/", false, "https://127.0.0.10"},
        {"gateway as user name", "https://127.0.0.1@evil.example/", false, "https://evil.example"},
        {"no page location", "", false, "(unknown)"},
        {"the gateway page", "https://127.0.0.1:8443/remote/portal", true, nullptr},
        {"the gateway page on another port", "https://127.0.0.1/", true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        page p(c.page_url);
        ASSERT_NE(p.obj, nullptr) << p.browser.error();
        VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
        auto &b = p.browser;
        b.set_string(p.obj, "serverip", "127.0.0.1:8443?SVPNCOOKIE=abc");
        b.set_string(p.obj, "splittunnelinfo", "0.0.0.0/0.0.0.0");
        b.set_string(p.obj, "exclusiverouting", "1");
        const int objects = test_browser::live_objects();
        ASSERT_TRUE(b.invoke(p.obj, "connect"));
        EXPECT_EQ(test_browser::live_objects(), objects) << "the page's objects are given back";
        auto msgs = daemon.wait_messages(1, c.starts ? 5000 : 500);
        const std::string refusal = "connect refused: the page ";
        if (c.starts) {
            ASSERT_EQ(msgs.size(), 1u);
            EXPECT_TRUE(p.wait_status("Connected."));
            EXPECT_EQ(p.log().find(refusal), std::string::npos);
            b.invoke(p.obj, "disconnect");
            continue;
        }
        EXPECT_TRUE(msgs.empty());
        EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
        EXPECT_EQ(b.get_int(p.obj, "updown"), 0);
        EXPECT_NE(p.log().find(refusal + c.logged_origin + " is not the gateway's https page"), std::string::npos)
            << p.log();
    }
}
