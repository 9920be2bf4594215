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
#include "vpn/vpnctl/libvpn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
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

// The suite's VPN profiles: one SSL-VPN profile per server and port.
void write_profiles(const std::vector<std::pair<std::string, int>> &servers)
{
    std::unique_ptr<vpnconf_t, int (*)(vpnconf_t *)> conf(vpnconf_create(), vpnconf_destroy);
    ASSERT_NE(conf, nullptr);
    for (size_t i = 0; i < servers.size(); ++i) {
        auto p = std::make_unique<vpn_profile_t>();
        p->vpn_type = VPN_TYPE_SSL;
        std::snprintf(p->name, sizeof p->name, "gateway %zu", i);
        std::snprintf(p->settings.ssl.server, sizeof p->settings.ssl.server, "%s", servers[i].first.c_str());
        p->settings.ssl.port = servers[i].second;
        ASSERT_EQ(vpnconf_set_profile(conf.get(), p.get()), 0);
    }
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), vpnconf_get_default_conf_file_name()), 0);
}

// Entries of a /proc folder of this process: its descriptors or threads.
size_t count_entries(const char *dir)
{
    size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (const dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}
size_t open_descriptors() { return count_entries("/proc/self/fd"); }

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
// Bytes the process holds allocated now (freed memory an allocator keeps
// back does not count).
size_t allocated_bytes()
{
    if (__sanitizer_get_current_allocated_bytes != nullptr)
        return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}
size_t threads() { return count_entries("/proc/self/task"); }

// The desktop session the plug-in shows its alerts on: the user's answer
// is written ahead of time, what the plug-in showed is read back.
class desktop_session {
public:
    desktop_session()
    {
        if (pipe2(in_, O_CLOEXEC) != 0 || pipe2(out_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        fcntl(out_[0], F_SETFL, O_NONBLOCK);
        setenv("HVC_APPKIT_SESSION", (std::to_string(in_[0]) + "," + std::to_string(out_[1])).c_str(), 1);
    }
    ~desktop_session()
    {
        join();
        unsetenv("HVC_APPKIT_SESSION");
        for (int fd : {in_[0], in_[1], out_[0], out_[1]})
            if (fd >= 0)
                close(fd);
    }
    desktop_session(const desktop_session &) = delete;
    desktop_session &operator=(const desktop_session &) = delete;

    // The user answers once the alert has been up long enough to be read.
    void answer(const std::string &line)
    {
        join();
        writer_ = std::thread([this, line] {
            std::this_thread::sleep_for(1200ms);
            answer_now(line);
        });
    }
    // Input that is there before anything is shown: a click meant for
    // something else, or a double click.
    void answer_now(const std::string &line)
    {
        const std::string text = line + "\n";
        EXPECT_EQ(write(in_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void join()
    {
        if (writer_.joinable())
            writer_.join();
    }
    // The user is gone: nothing more will be answered.
    void end_input()
    {
        join();
        close(in_[1]);
        in_[1] = -1;
    }
    // The alert lines shown since the last call.
    std::vector<std::string> alerts()
    {
        char buf[4096];
        for (ssize_t n; (n = read(out_[0], buf, sizeof buf)) > 0;)
            pending_.append(buf, static_cast<size_t>(n));
        std::vector<std::string> out;
        for (size_t nl; (nl = pending_.find('\n')) != std::string::npos; pending_.erase(0, nl + 1))
            if (pending_.rfind("alert: ", 0) == 0)
                out.push_back(pending_.substr(0, nl));
        return out;
    }

private:
    int in_[2] = {-1, -1};
    int out_[2] = {-1, -1};
    std::string pending_;
    std::thread writer_;
};

// The port of an https address (443 when it names none).
int url_port(const std::string &url)
{
    const size_t start = url.find("//");
    if (start == std::string::npos)
        return 443;
    const std::string authority = url.substr(start + 2, url.find('/', start + 2) - start - 2);
    const size_t colon = authority.rfind(':');
    return colon == std::string::npos ? 443 : std::atoi(authority.c_str() + colon + 1);
}

// A page with one plug-in instance and its scripting object. The tests'
// gateway, 127.0.0.1, is among the VPN profiles, on the page's port.
struct page {
    MacRoot root;
    test_browser browser{plugin_path};
    std::unique_ptr<test_browser::instance> inst;
    NPObject *obj = nullptr;

    explicit page(const std::string &url = gateway_page)
    {
        write_profiles({{"127.0.0.1", url_port(url)}});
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

// The connect requests among the messages the daemon received.
std::vector<gmsg_ptr> connect_requests(const VpnCtrld &daemon)
{
    std::vector<gmsg_ptr> out;
    for (const auto &frame : daemon.messages())
        if (gmsg_ptr m = parse(frame); m && m->msg_type == VPNCTL_SSLVPN_CONNECT)
            out.push_back(std::move(m));
    return out;
}

std::string text_of(gmsg_t *m, const char *key)
{
    const char *v = gmsg_get_str(m, key);
    return v ? v : "(none)";
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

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
        const char *page_url; // the gateway's page on the server's port
    } forms[] = {
        {"127.0.0.1:9443", true, "127.0.0.1:9443", 9443, "https://127.0.0.1:9443/"},
        {"127.0.0.1:?COOKIE", true, "COOKIE", 443, "https://127.0.0.1/"},
        {"127.0.0.1?COOKIE", false, nullptr, 0, "https://127.0.0.1/"},
    };
    for (const auto &f : forms) {
        page p(f.page_url);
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
    page p("https://127.0.0.1/remote/portal");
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
// library keeps calling back; later messages must find nothing, and the
// tunnel, which nobody can watch or stop any more, ends with it.
TEST(WebtunTunnel, ObjectFreedWhileTheTunnelRuns)
{
    page p("https://127.0.0.1/remote/portal");
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\non 1:1 sleep 300\non 1:1 gmsg 1\non 1:1 gmsg 3\n");
    const size_t fds = open_descriptors(), tasks = threads();
    p.browser.set_string(p.obj, "serverip", "127.0.0.1:443?C");
    ASSERT_TRUE(p.browser.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected."));
    const int before = test_browser::live_objects();
    test_browser::release(p.obj);
    p.obj = nullptr;
    ASSERT_EQ(p.browser.destroy(*p.inst), NPERR_NO_ERROR);
    p.inst.reset();
    EXPECT_EQ(test_browser::live_objects(), before - 1);
    EXPECT_EQ(open_descriptors(), fds) << "the connection's socket is closed";
    EXPECT_EQ(threads(), tasks) << "the connection's thread has ended";
    // The daemon's later messages (if any got out) arrive with nobody to
    // tell (ASan would catch a write into the freed object).
    std::this_thread::sleep_for(400ms);
}

// One tunnel per plug-in process: while one runs, a connect from any
// instance is refused and costs nothing; the refusals are logged within a
// bound; once it is stopped, descriptors and threads are as before it.
TEST(WebtunTunnel, OneTunnelPerProcess)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    auto other = p.browser.new_instance();
    ASSERT_EQ(other->created, NPERR_NO_ERROR);
    NPObject *second = p.browser.scriptable(*other);
    ASSERT_NE(second, nullptr);
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
    auto &b = p.browser;
    for (NPObject *o : {p.obj, second}) {
        b.set_string(o, "serverip", "127.0.0.1:8443?SVPNCOOKIE=abc");
        b.set_string(o, "splittunnelinfo", "10.1.0.0/255.255.0.0");
    }
    const size_t fds = open_descriptors(), tasks = threads();
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected."));
    const size_t running_fds = open_descriptors(), running_tasks = threads();
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_TRUE(b.invoke(i % 2 ? second : p.obj, "connect"));
        if (i % 100 == 0) {
            ASSERT_EQ(open_descriptors(), running_fds) << "after " << i << " connects";
            ASSERT_EQ(threads(), running_tasks) << "after " << i << " connects";
        }
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(connect_requests(daemon).size(), 1u) << "only the first connect reached the daemon";
    EXPECT_EQ(b.get_string(p.obj, "status"), "Connected.");
    const std::string log = p.log();
    const size_t refusals = occurrences(log, "connect refused: a tunnel of this plug-in is running");
    EXPECT_GE(refusals, 1u) << log;
    EXPECT_LE(refusals, 40u) << "a page that calls in a loop does not fill the log";

    // Only the instance that started the tunnel stops it.
    ASSERT_TRUE(b.invoke(second, "disconnect"));
    EXPECT_EQ(b.get_string(p.obj, "status"), "Connected.");
    ASSERT_TRUE(b.invoke(p.obj, "disconnect"));
    EXPECT_EQ(b.get_string(p.obj, "status"), "Disconnected.");
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(threads(), tasks);

    // Stopped, the next connect is the process's tunnel.
    ASSERT_TRUE(b.invoke(second, "connect"));
    EXPECT_EQ(connect_requests(daemon).size(), 1u);
    EXPECT_EQ(daemon.wait_messages(3).size(), 3u) << "connect, disconnect, connect";
    ASSERT_TRUE(b.invoke(second, "disconnect"));
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(threads(), tasks);
    test_browser::release(second);
    p.browser.destroy(*other);
}

// A tunnel the daemon reported down no longer counts as running: the next
// connect releases it and starts a new one.
TEST(WebtunTunnel, ATunnelReportedDownMakesRoom)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\non 1:1 gmsg 3\n");
    auto &b = p.browser;
    b.set_string(p.obj, "serverip", "127.0.0.1:8443?SVPNCOOKIE=abc");
    const size_t fds = open_descriptors(), tasks = threads();
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Disconnected."));
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    EXPECT_EQ(daemon.wait_messages(3).size(), 3u) << "connect, the release of the first, connect";
    EXPECT_EQ(connect_requests(daemon).size(), 2u);
    ASSERT_TRUE(p.wait_status("Disconnected."));
    ASSERT_TRUE(b.invoke(p.obj, "disconnect"));
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_EQ(threads(), tasks);
}

// The page's request is checked before anything is sent: a port of 1 to
// 65535 (or none), a cookie of cookie characters, a split list of
// address/mask items. Anything else starts nothing and says why in the log.
TEST(WebtunRequest, MalformedRequestsAreRefused)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    set_settings_log_level(HVCC_LOG_DEBUG);
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
    auto &b = p.browser;
    struct row {
        const char *name;
        std::string serverip;
        std::string split;
        const char *logged;
    } rows[] = {
        {"negative port", "127.0.0.1:-7?C", "", "the port \"-7\" is not 1 to 65535"},
        {"port above 65535", "127.0.0.1:70000?C", "", "the port \"70000\" is not 1 to 65535"},
        {"port 0", "127.0.0.1:0?C", "", "the port \"0\" is not 1 to 65535"},
        {"port 65536", "127.0.0.1:65536?C", "", "the port \"65536\" is not 1 to 65535"},
        {"signed port", "127.0.0.1:+443?C", "", "the port \"+443\" is not 1 to 65535"},
        {"port with a blank", "127.0.0.1: 443?C", "", "the port \" 443\" is not 1 to 65535"},
        {"hexadecimal port", "127.0.0.1:0x1bb?C", "", "the port \"0x1bb\" is not 1 to 65535"},
        {"cookie with CR/LF", "127.0.0.1:443?SVPNCOOKIE=abc\r\nX-Injected: 1", "",
         "the cookie is not made of cookie characters"},
        {"cookie with a blank", "127.0.0.1:443?A=b c", "", "the cookie is not made of cookie characters"},
        {"cookie with a semicolon", "127.0.0.1:443?A=b;C=d", "", "the cookie is not made of cookie characters"},
        {"cookie with a quote", "127.0.0.1:443?A=\"b\"", "", "the cookie is not made of cookie characters"},
        {"cookie with a backslash", "127.0.0.1:443?A=b\\", "", "the cookie is not made of cookie characters"},
        {"cookie with a NUL", std::string("127.0.0.1:443?A=b\0c", 19), "",
         "the cookie is not made of cookie characters"},
        {"cookie not ASCII", "127.0.0.1:443?A=\xc3\xa9", "", "the cookie is not made of cookie characters"},
        {"split list with CR/LF", "127.0.0.1:443?C", "10.0.0.0/255.0.0.0\r\nroute add",
         "the split-tunnel list is not address/mask items"},
        {"split item without a mask", "127.0.0.1:443?C", "10.0.0.0", "the split-tunnel list is not address/mask items"},
        {"split mask with a gap", "127.0.0.1:443?C", "10.0.0.0/255.0.255.0",
         "the split-tunnel list is not address/mask items"},
        {"split list with an empty item", "127.0.0.1:443?C", "10.0.0.0/255.0.0.0,",
         "the split-tunnel list is not address/mask items"},
        {"split list of words", "127.0.0.1:443?C", "intranet", "the split-tunnel list is not address/mask items"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const size_t before = occurrences(p.log(), r.logged);
        b.set_string(p.obj, "serverip", r.serverip);
        b.set_string(p.obj, "splittunnelinfo", r.split);
        ASSERT_TRUE(b.invoke(p.obj, "connect"));
        EXPECT_EQ(occurrences(p.log(), r.logged), before + 1) << p.log();
        EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
    }
    EXPECT_TRUE(daemon.wait_messages(1, 500).empty()) << "nothing reached the daemon";

    // The edges that are good: the highest port, every cookie character.
    std::string every_octet;
    for (int c = 0x21; c <= 0x7e; ++c)
        if (c != '"' && c != ',' && c != ';' && c != '\\')
            every_octet += static_cast<char>(c);
    write_profiles({{"127.0.0.1", 65535}});
    b.page_url = "https://127.0.0.1:65535/remote/portal";
    b.set_string(p.obj, "serverip", "127.0.0.1:65535?" + every_octet);
    b.set_string(p.obj, "splittunnelinfo", "10.0.0.0/255.0.0.0,192.168.1.0/255.255.255.0");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    ASSERT_TRUE(p.wait_status("Connected.")) << p.log();
    auto requests = connect_requests(daemon);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(gmsg_get_int(requests[0].get(), "port"), 65535);
    EXPECT_EQ(text_of(requests[0].get(), "cookie"), every_octet) << "the first \"?\" ends the server";
    b.invoke(p.obj, "disconnect");

    // With the settings' debug level (taken by that connection) the page's
    // server text is logged: its control characters escaped.
    b.set_string(p.obj, "serverip", "127.0.0.1\r\n20240101 00:00:00.000 [forged:ERROR] x:443?C");
    const std::string log = p.log();
    EXPECT_EQ(log.find("\n20240101"), std::string::npos) << log;
    EXPECT_NE(log.find("127.0.0.1\\x0d\\x0a20240101"), std::string::npos) << log;
}

const char *const kAll = "All traffic of this computer goes through this gateway.";
const char *const kOnly = "Only these networks go through this gateway.";

// One step of a page of another site: what it asks, what the user does,
// whether a question came up and whether a tunnel started.
struct site_step {
    const char *name;
    std::string page_url;
    std::string serverip;
    std::string split;
    const char *exclusive;
    const char *user; // nullptr: no desktop session; "": the user gives no answer
    bool asked;
    bool starts;
    std::vector<std::string> alert_has = {};
    // What the page does while its question is up, if anything.
    std::function<void(page &)> while_asked = {};
};

// Runs the steps in order, in one plug-in process (answers are kept for
// the process), each on a fresh page.
void run_site_steps(const std::vector<site_step> &steps)
{
    for (const auto &st : steps) {
        SCOPED_TRACE(st.name);
        page p(st.page_url);
        // Only 127.0.0.1 on port 443 is a VPN profile in these steps.
        write_profiles({{"127.0.0.1", 443}});
        ASSERT_NE(p.obj, nullptr) << p.browser.error();
        VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
        std::unique_ptr<desktop_session> desktop;
        if (st.user != nullptr) {
            desktop = std::make_unique<desktop_session>();
            if (*st.user)
                desktop->answer(st.user);
            else
                desktop->end_input();
        }
        auto &b = p.browser;
        b.set_string(p.obj, "serverip", st.serverip + "?SVPNCOOKIE=abc");
        b.set_string(p.obj, "splittunnelinfo", st.split);
        b.set_string(p.obj, "exclusiverouting", st.exclusive);
        std::thread page_script;
        if (st.while_asked)
            page_script = std::thread([&] {
                std::this_thread::sleep_for(500ms); // the question is up
                st.while_asked(p);
            });
        ASSERT_TRUE(b.invoke(p.obj, "connect"));
        if (page_script.joinable())
            page_script.join();
        if (desktop)
            desktop->join();

        const auto alerts = desktop ? desktop->alerts() : std::vector<std::string>{};
        const std::string host = st.serverip.substr(0, st.serverip.find(':'));
        if (st.asked) {
            ASSERT_EQ(alerts.size(), 1u);
            const std::string &a = alerts[0];
            EXPECT_EQ(a.rfind("alert: Allow a VPN tunnel to " + host + "? | ", 0), 0u) << a;
            for (const auto &part : st.alert_has)
                EXPECT_NE(a.find(part), std::string::npos) << part << "\n" << a;
            // What the tunnel takes is said before the routes are listed.
            const size_t traffic = std::min(a.find(kAll), a.find(kOnly));
            EXPECT_LT(traffic, a.find("Routes through the tunnel: ")) << a;
            EXPECT_EQ(a.find("Local networks") != std::string::npos, *st.exclusive == '1') << a;
            const std::string buttons = " [Don't Connect] [Connect]";
            EXPECT_TRUE(a.size() > buttons.size() && a.compare(a.size() - buttons.size(), buttons.size(), buttons) == 0)
                << "refusal is the default button: " << a;
        } else {
            EXPECT_TRUE(alerts.empty()) << alerts[0];
        }
        if (st.starts) {
            ASSERT_TRUE(p.wait_status("Connected.")) << p.log();
            const auto requests = connect_requests(daemon);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(text_of(requests[0].get(), "server"), host);
            EXPECT_EQ(text_of(requests[0].get(), "split_tunnel"), st.split);
            // The tunnel is the one the question showed.
            EXPECT_EQ(text_of(requests[0].get(), "exlrt_enabled"), *st.exclusive == '1' ? "1" : "(none)");
            b.invoke(p.obj, "disconnect");
            continue;
        }
        EXPECT_TRUE(daemon.wait_messages(1, 300).empty());
        EXPECT_EQ(b.get_string(p.obj, "status"), "Welcome to Halvicorder Connect SSLVPN");
        const std::string log = p.log();
        EXPECT_TRUE(log.find("connect refused: the user did not allow a tunnel to " + host) != std::string::npos ||
                    log.find("connect refused: " + host + " is not among the VPN profiles and nobody confirmed it") !=
                        std::string::npos ||
                    log.find("connect refused: the page https://" + host) != std::string::npos)
            << log;
    }
}

// A page of another https site names itself as the gateway: it gets a
// tunnel only when that host is among the VPN profiles or the user
// confirms. An allowed answer is kept per page and gateway and covers what
// it contains; a page that was refused, or left its question unanswered,
// asks no more.
TEST(WebtunGateway, AnotherSiteNeedsTheUsersWord)
{
    const std::string full = "0.0.0.0/0.0.0.0", lan = "10.1.0.0/255.255.0.0";
    auto url = [](const char *host) { return std::string("https://") + host + "/remote/portal"; };
    auto server = [](const char *host) { return std::string(host) + ":443"; };
    run_site_steps({
        {"no window layer", url("127.0.0.2"), server("127.0.0.2"), full, "1", nullptr, false, false},
        {"no answer", url("127.0.0.2"), server("127.0.0.2"), full, "1", "", true, false,
         {kAll, "Routes through the tunnel: 0.0.0.0/0.", "A web page of https://127.0.0.2 asks"}},
        {"an unanswered page asks no more", url("127.0.0.2"), server("127.0.0.2"), lan, "0", "click Connect", false,
         false},
        {"refused", url("127.0.0.5"), server("127.0.0.5"), full, "1", "click Don't Connect", true, false},
        {"a page that varies its request after a refusal", url("127.0.0.5"), server("127.0.0.5"), lan, "0",
         "click Connect", false, false},
        {"confirmed", url("127.0.0.3"), server("127.0.0.3"), lan, "0", "click Connect", true, true,
         {kOnly, "Routes through the tunnel: 10.1.0.0/16.", "They cover 0% of the public Internet addresses."}},
        {"the same request again", url("127.0.0.3"), server("127.0.0.3"), lan, "0", "", false, true},
        {"a narrower request is covered", url("127.0.0.3"), server("127.0.0.3"), "10.1.2.0/255.255.255.0", "0", "",
         false, true},
        {"exclusive routing asks again", url("127.0.0.3"), server("127.0.0.3"), lan, "1", "click Connect", true, true},
        {"other routes ask again", url("127.0.0.3"), server("127.0.0.3"), "8.0.0.0/255.0.0.0", "0", "click Connect",
         true, true, {kOnly, "They cover 0.45% of the public Internet addresses."}},
        {"a full tunnel asks again and is refused", url("127.0.0.3"), server("127.0.0.3"), full, "1",
         "click Don't Connect", true, false},
        {"after that the page gets nothing, not even what was allowed", url("127.0.0.3"), server("127.0.0.3"), lan,
         "0", "", false, false},
        {"each host on its own", url("127.0.0.4"), server("127.0.0.4"), lan, "0", "", true, false},
        {"no split list is all traffic", url("127.0.0.8"), server("127.0.0.8"), "", "0", "click Connect", true, true,
         {kAll, "Routes through the tunnel: the default route (all traffic)."}},
        {"all traffic confirmed covers any routes", url("127.0.0.8"), server("127.0.0.8"), "10.9.0.0/255.255.0.0",
         "0", "", false, true},
        {"a profile's gateway at once", url("127.0.0.1"), server("127.0.0.1"), full, "1", nullptr, false, true},
        // The page widens its request while the user reads the question;
        // what starts is what was asked.
        {"a request changed during the question", url("127.0.0.9"), server("127.0.0.9"), lan, "0", "click Connect",
         true, true, {kOnly, "Routes through the tunnel: 10.1.0.0/16."}, [](page &p) {
             p.browser.set_string(p.obj, "exclusiverouting", "1");
             p.browser.set_string(p.obj, "splittunnelinfo", "");
             p.browser.set_string(p.obj, "serverip", "127.0.0.1:443?SVPNCOOKIE=other");
         }},
    });
}

// A split list that covers every public address takes all traffic, however
// it is split: the alert says so, a long list is shown by its count, and
// a refusal of the default route refuses it too.
TEST(WebtunGateway, TheQuestionTellsWhatTheRoutesCover)
{
    std::string eights;
    for (int i = 0; i < 256; ++i)
        eights += (eights.empty() ? "" : ",") + std::to_string(i) + ".0.0.0/255.0.0.0";
    // Every address but the gateway's own 127.0.0.2: the complement of one
    // /32 is 32 networks.
    std::string all_but_one;
    const uint32_t left_out = 0x7F000002;
    for (int prefix = 1; prefix <= 32; ++prefix) {
        const uint32_t mask = ~uint32_t{0} << (32 - prefix);
        const uint32_t net = (left_out ^ (uint32_t{1} << (32 - prefix))) & mask;
        auto dotted = [](uint32_t v) {
            return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
                   std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
        };
        all_but_one += (all_but_one.empty() ? "" : ",") + dotted(net) + "/" + dotted(mask);
    }
    const std::string halves = "0.0.0.0/128.0.0.0,128.0.0.0/128.0.0.0";
    auto url = [](const char *host) { return std::string("https://") + host + "/"; };
    auto server = [](const char *host) { return std::string(host) + ":443"; };
    run_site_steps({
        {"the two halves", url("127.0.1.1"), server("127.0.1.1"), halves, "0", "click Don't Connect", true, false,
         {kAll, "Routes through the tunnel: 0.0.0.0/1, 128.0.0.0/1."}},
        {"256 /8 networks", url("127.0.1.2"), server("127.0.1.2"), eights, "0", "click Connect", true, true,
         {kAll, "Routes through the tunnel: 256 routes."}},
        {"everything but one /32", url("127.0.1.3"), server("127.0.1.3"), all_but_one, "0", "click Connect", true,
         true, {kAll, "Routes through the tunnel: 32 routes."}},
        {"allowed all traffic covers the halves", url("127.0.1.3"), server("127.0.1.3"), halves, "0", "", false,
         true},
        {"the default route refused", url("127.0.1.4"), server("127.0.1.4"), "", "0", "click Don't Connect", true,
         false},
        {"then the halves are refused", url("127.0.1.4"), server("127.0.1.4"), halves, "0", "click Connect", false,
         false},
    });
}

// The origin is scheme, host and port, and a profile names its gateway's
// port too: another port of a profile's host is asked for with both ports
// named, and an answer given for one port is not reused on another.
TEST(WebtunGateway, APortIsPartOfTheGateway)
{
    auto url = [](const char *host, int port) {
        return std::string("https://") + host + ":" + std::to_string(port) + "/";
    };
    run_site_steps({
        {"a page on another port of a profile's host", url("127.0.0.1", 4444), "127.0.0.1:4444", "", "1",
         "click Don't Connect", true, false,
         {"Your VPN connection to 127.0.0.1 uses port 443; this page asks for port 4444.",
          "A web page of https://127.0.0.1:4444 asks"}},
        {"a page that names another port than its own", url("127.0.0.1", 4445), "127.0.0.1:9999", "", "1", nullptr,
         false, false},
        {"allowed on one port", url("127.0.0.6", 443), "127.0.0.6:443", "10.1.0.0/255.255.0.0", "0", "click Connect",
         true, true},
        {"not reused on another", url("127.0.0.6", 4444), "127.0.0.6:4444", "10.1.0.0/255.255.0.0", "0",
         "click Don't Connect", true, false, {"A web page of https://127.0.0.6:4444 asks"}},
    });
}

// An answer belongs to the question it was given for: while a tunnel runs
// nothing is asked (a wider request is refused and nothing kept), and a
// click queued before an alert, a double click's second half, answers no
// later alert.
TEST(WebtunGateway, AQueuedClickAnswersNoLaterQuestion)
{
    page p("https://127.0.0.9/");
    write_profiles({{"127.0.0.1", 443}});
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    VpnCtrld daemon(p.root, "on 1:1 gmsg 2\n");
    auto &b = p.browser;
    desktop_session desktop;
    b.set_string(p.obj, "serverip", "127.0.0.9:443?SVPNCOOKIE=abc");
    b.set_string(p.obj, "splittunnelinfo", "10.1.0.0/255.255.0.0");
    b.set_string(p.obj, "exclusiverouting", "0");
    desktop.answer("click Connect\nclick Connect");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    desktop.join();
    ASSERT_TRUE(p.wait_status("Connected.")) << p.log();
    EXPECT_EQ(desktop.alerts().size(), 1u);

    // The page's wider, exclusive request right after: the tunnel runs.
    b.set_string(p.obj, "splittunnelinfo", "");
    b.set_string(p.obj, "exclusiverouting", "1");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    EXPECT_TRUE(desktop.alerts().empty()) << "nothing asked while a tunnel runs";
    EXPECT_NE(p.log().find("connect refused: a tunnel of this plug-in is running"), std::string::npos);
    EXPECT_EQ(connect_requests(daemon).size(), 1u);
    ASSERT_TRUE(b.invoke(p.obj, "disconnect"));

    // Later the wide request is asked; the click still queued counts for
    // nothing, and the user's own "Don't Connect" does.
    desktop.answer("click Don't Connect");
    ASSERT_TRUE(b.invoke(p.obj, "connect"));
    desktop.join();
    const auto alerts = desktop.alerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find(kAll), std::string::npos) << alerts[0];
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(connect_requests(daemon).size(), 1u) << "the wide tunnel never started";
    EXPECT_NE(p.log().find("connect refused: the user did not allow a tunnel to 127.0.0.9"), std::string::npos);
}

// Questions nobody answers cost nothing that stays: without a window layer
// nothing is put up or recorded; with one, a page whose question went
// unanswered asks no more.
TEST(WebtunGateway, UnansweredQuestionsAreNotKept)
{
    page p("https://127.0.0.7/");
    write_profiles({{"127.0.0.1", 443}});
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    auto &b = p.browser;
    b.set_string(p.obj, "serverip", "127.0.0.7:443?SVPNCOOKIE=abc");
    auto connect_many = [&](int n) {
        for (int i = 0; i < n; ++i) {
            b.set_string(p.obj, "splittunnelinfo",
                         "10." + std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) + ".0/255.255.255.0");
            ASSERT_TRUE(b.invoke(p.obj, "connect"));
        }
    };
    connect_many(200); // warm up
    const size_t before = allocated_bytes();
    connect_many(10000);
    const size_t after = allocated_bytes();
    EXPECT_LT(after, before + 512 * 1024) << "10 000 unanswered questions hold " << (after - before) << " bytes";

    desktop_session desktop;
    desktop.end_input();
    connect_many(50);
    EXPECT_EQ(desktop.alerts().size(), 1u) << "asked once, then never again";
}

// Numbers a page sets are checked against the 32-bit range before they are
// converted: 1e300 is no number (0), not undefined behaviour.
TEST(WebtunScript, NumbersOutOfRangeAreNotConverted)
{
    page p;
    ASSERT_NE(p.obj, nullptr) << p.browser.error();
    auto &b = p.browser;
    struct row {
        double value;
        int32_t read_back;
    } rows[] = {
        {1e300, 0}, {-1e300, 0}, {std::nan(""), 0}, {HUGE_VAL, 0}, {2147483648.0, 0}, {-2147483649.0, 0},
        {2147483647.0, 2147483647}, {-2147483648.0, INT32_MIN}, {3.7, 3}, {-2.5, -2},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        for (const char *name : {"exclusiverouting", "PLKversion"}) {
            EXPECT_TRUE(b.set_int(p.obj, name, 99));
            EXPECT_TRUE(b.set_double(p.obj, name, r.value));
            EXPECT_EQ(b.get_int(p.obj, name), r.read_back) << name;
        }
    }
    for (const auto &[text, read_back] : std::vector<std::pair<std::string, int32_t>>{
             {"99999999999", 0}, {"-2147483648", INT32_MIN}, {"2147483648", 0}, {" 12abc", 12}}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(b.set_string(p.obj, "exclusiverouting", text));
        EXPECT_EQ(b.get_int(p.obj, "exclusiverouting"), read_back);
    }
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
        {"the gateway's host on another port", "https://127.0.0.1/", false, "https://127.0.0.1"},
        {"the gateway's host on a port beside it", "https://127.0.0.1:8444/", false, "https://127.0.0.1:8444"},
        {"the gateway page", "https://127.0.0.1:8443/remote/portal", true, nullptr},
        {"the gateway page, its port written out", "https://127.0.0.1:8443/", true, nullptr},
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
