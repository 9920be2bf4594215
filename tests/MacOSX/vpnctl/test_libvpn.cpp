// The VPN profile store: loading vpn.plist files written by hand, saving and
// reading back, and the list operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <algorithm>

#include "MacOSX/common/store_fixture.h"
#include "common/dic.h"
#include "enc_api.h"
#include "support/mac_root.h"
#include "vpn/vpnctl/libvpn.h"

using hvc::test::MacRoot;

namespace {

// Lets unique_ptr destroy a record with vpnconf_destroy.
struct conf_deleter {
    void operator()(vpnconf_t *c) const { vpnconf_destroy(c); }
};
using conf_ptr = std::unique_ptr<vpnconf_t, conf_deleter>;

// Wraps top-level entries and the Profiles dictionary into one property-list document.
std::string plist(const std::string &top, const std::string &profiles)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + top +
           "<key>Profiles</key><dict>" + profiles + "</dict></dict></plist>\n";
}

// key is the dictionary key inside Profiles. Lookups go by the profile's Name, so a profile with
// key "a" and Name "bare" is found as "bare".
std::string profile(const std::string &key, const std::string &body)
{
    return "<key>" + key + "</key><dict>" + body + "</dict>";
}

std::string kv(const std::string &k, const std::string &v)
{
    return "<key>" + k + "</key><string>" + v + "</string>";
}

std::string ki(const std::string &k, int v)
{
    return "<key>" + k + "</key><integer>" + std::to_string(v) + "</integer>";
}

// Writes the document to /t/vpn.plist under the root and loads it into a fresh record; an fd of -1
// makes the load use the path. The record is returned even when the load fails, so partial loads
// can be checked.
conf_ptr load(const MacRoot &root, const std::string &xml, int *rc = nullptr)
{
    root.write("/t/vpn.plist", xml);
    conf_ptr conf(vpnconf_create());
    int r = vpnconf_load_frome_file(conf.get(), root.path("/t/vpn.plist").c_str(), -1);
    if (rc)
        *rc = r;
    return conf;
}

// The text of a stored secret as the store writes it, produced by enc_enc_str and freed with free.
// A null result gives "".
std::string secret(const char *plain)
{
    char *enc = enc_enc_str(plain);
    std::string out = enc ? enc : "";
    free(enc);
    return out;
}

} // namespace

TEST(LibVpn, DefaultsAndFileNames)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    ASSERT_NE(conf, nullptr);
    // A new record enables IPsec, SSL and the IPv6 block, allows personal VPNs and holds no
    // profiles.
    EXPECT_EQ(conf->ipsec_block_ipv6, 1);
    EXPECT_EQ(conf->enable_ipsec, 1);
    EXPECT_EQ(conf->enable_ssl, 1);
    EXPECT_EQ(conf->disallow_personal_vpn, 0);
    EXPECT_EQ(parray_count(conf->profiles), 0);
    EXPECT_STREQ(vpnconf_get_conf_file_name("/x/y"), "/x/y/vpn.plist");
    EXPECT_EQ(std::string(vpnconf_get_default_conf_file_name()), root.conf_dir() + "/vpn.plist");
    // A missing system file leaves the defaults.
    conf_ptr sys(vpnconf_get_config());
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->enable_ssl, 1);
    // Load and save error codes: a null path gives -1, a missing file -2, a save with neither a
    // path nor an fd -3, and reading fd -1 gives null.
    EXPECT_EQ(vpnconf_load_frome_file(conf.get(), nullptr, -1), -1);
    EXPECT_EQ(vpnconf_load_frome_file(conf.get(), root.path("/none").c_str(), -1), -2);
    EXPECT_EQ(vpnconf_save_to_file_or_fd(conf.get(), nullptr, -1), -3);
    EXPECT_EQ(vpnconf_get_config_from_fd(-1), nullptr);
}

TEST(LibVpn, LoadsProfilesByTheirKeyRules)
{
    MacRoot root;
    std::string ssl_bare = profile("a", kv("Name", "bare") + ki("VpnType", 0) + kv("Server", "gw.example") +
                                            kv("Password", secret("pw1")));
    std::string ssl_port = profile("b", kv("Name", "port") + ki("VpnType", 0) + kv("Server", "gw2") +
                                            ki("ServerPort", 8443) + kv("ProxyPassword", "plainpx") +
                                            ki("EnableCustomPort", 0));
    std::string ssl_noserver = profile("c", kv("Name", "noserver") + ki("VpnType", 0) + kv("User", "ignored") +
                                                ki("KeepRunning", 1) + ki("PromptForAuthentication", 0));
    std::string ipsec_notype = profile("d", kv("Name", "ike") + kv("Server", "203.0.113.1") +
                                                kv("AuthInfo", secret("psk-key")) + kv("Password", "plain") +
                                                kv("ExchangeMode", "main"));
    std::string ipsec_cert = profile("e", kv("Name", "ikecert") + ki("VpnType", 1) + ki("AuthMethod", 2) +
                                              kv("AuthInfo", "my identity") + ki("Phase2PFSEnabled", 0));
    int rc = -9;
    conf_ptr conf = load(root,
                         plist(kv("AutoStartVPN", "bare") + ki("IpsecShouldBlockIpv6", 0) + ki("EnableSSL", -4),
                               ssl_bare + ssl_port + ssl_noserver + ipsec_notype + ipsec_cert),
                         &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_STREQ(conf->auto_start, "bare");
    EXPECT_EQ(conf->ipsec_block_ipv6, 0);
    EXPECT_EQ(conf->enable_ssl, 1);
    EXPECT_EQ(parray_count(conf->profiles), 5);

    vpn_profile_t *p = vpnconf_get_profile(conf.get(), "bare");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->vpn_type, VPN_TYPE_SSL);
    // With a Server but neither ServerPort nor EnableCustomPort, the profile gets custom_port 1
    // and port 10443.
    EXPECT_EQ(p->custom_port, 1);
    EXPECT_EQ(p->settings.ssl.port, 10443);
    EXPECT_STREQ(p->settings.ssl.password, "pw1");

    p = vpnconf_get_profile(conf.get(), "port");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->custom_port, 0);
    EXPECT_EQ(p->settings.ssl.port, 8443);
    // A ProxyPassword without the stored-secret form is taken as written.
    EXPECT_STREQ(p->settings.ssl.proxy_password, "plainpx");

    p = vpnconf_get_profile(conf.get(), "noserver");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->keep_running, 1);
    EXPECT_EQ(p->prompt_for_auth, 0);
    // Without a Server, User is ignored and both the port and custom_port stay 0.
    EXPECT_STREQ(p->settings.ssl.user, "");
    EXPECT_EQ(p->settings.ssl.port, 0);
    EXPECT_EQ(p->custom_port, 0);

    p = vpnconf_get_profile(conf.get(), "ike");
    ASSERT_NE(p, nullptr);
    // This profile has no VpnType, yet it loads as IPsec; its AuthInfo decodes into psk.
    EXPECT_EQ(p->vpn_type, VPN_TYPE_IPSEC);
    EXPECT_STREQ(p->settings.ipsec.psk, "psk-key");
    EXPECT_STREQ(p->settings.ipsec.password, "plain"); // no "Enc " prefix: taken as it stands
    EXPECT_STREQ(p->settings.ipsec.ike_exg_mode, "main");
    EXPECT_EQ(p->settings.ipsec.cert_storage, 0);
    EXPECT_EQ(p->settings.ipsec.p2_pfs_enabled, 1);
    EXPECT_EQ(p->settings.ipsec.adv_settings_enabled, 1);
    EXPECT_EQ(p->settings.ipsec.block_ipv6, 0);
    EXPECT_EQ(p->settings.ipsec.ike_dh_group, 0); // zeros, not the connection defaults

    p = vpnconf_get_profile(conf.get(), "ikecert");
    ASSERT_NE(p, nullptr);
    // With AuthMethod 2, AuthInfo is taken as written into psk, and cert_storage becomes 1.
    EXPECT_STREQ(p->settings.ipsec.psk, "my identity");
    EXPECT_EQ(p->settings.ipsec.cert_storage, 1);
    EXPECT_EQ(p->settings.ipsec.p2_pfs_enabled, 0);
}

TEST(LibVpn, DisallowPersonalKeepsReadOnlyOnly)
{
    MacRoot root;
    conf_ptr conf = load(root, plist(ki("DisallowPersonalVPN", 1),
                                     profile("x", kv("Name", "mine") + ki("VpnType", 0)) +
                                         profile("y", kv("Name", "admin") + ki("VpnType", 0) + ki("ReadOnly", 1))));
    // Only the ReadOnly profile survives once DisallowPersonalVPN is 1.
    EXPECT_EQ(parray_count(conf->profiles), 1);
    EXPECT_NE(vpnconf_get_profile(conf.get(), "admin"), nullptr);
}

TEST(LibVpn, LoadErrorsAndPartialLoads)
{
    MacRoot root;
    int rc = 0;
    conf_ptr c1 = load(root, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + ki("EnableIPSec", 0) +
                                 "</dict></plist>",
                       &rc);
    // A file without Profiles returns -3 after the top-level values have already been applied to
    // the record.
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(c1->enable_ipsec, 0); // top-level values are taken first

    conf_ptr c2 = load(root, "not a property list", &rc);
    EXPECT_EQ(rc, -2);

    // A non-dictionary entry skips only itself, and the load says so.
    conf_ptr c3 = load(root,
                       plist("", profile("a", kv("Name", "one") + ki("VpnType", 0)) + kv("b", "text") +
                                     profile("c", kv("Name", "three") + ki("VpnType", 0))),
                       &rc);
    // -4 marks a partial load. The profile after the bad entry still loads.
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(parray_count(c3->profiles), 2);
    EXPECT_NE(vpnconf_get_profile(c3.get(), "three"), nullptr);

    // A profile without Name is skipped, and reported.
    conf_ptr c4 = load(root, plist("", profile("a", ki("VpnType", 0))), &rc);
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(parray_count(c4->profiles), 0);
}

TEST(LibVpn, SaveAndLoadBack)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    std::strcpy(conf->auto_start, "ssl");
    conf->disable_connect_disconnect = 1;

    auto ssl = std::make_unique<vpn_profile_t>();
    std::memset(ssl.get(), 0, sizeof *ssl);
    std::strcpy(ssl->name, "ssl");
    std::strcpy(ssl->comment, "office");
    ssl->allow_save_password = 1;
    std::strcpy(ssl->settings.ssl.server, "gw.example");
    std::strcpy(ssl->settings.ssl.password, "p@ss");
    std::strcpy(ssl->settings.ssl.onconnect_script, "/bin/up");
    ssl->custom_port = 1;
    // vpnconf_set_profile stores a copy, as the list test shows when it reuses one buffer for five
    // names.
    ASSERT_EQ(vpnconf_set_profile(conf.get(), ssl.get()), 0);

    auto ike = std::make_unique<vpn_profile_t>();
    std::memset(ike.get(), 0, sizeof *ike);
    std::strcpy(ike->name, "ike");
    ike->vpn_type = VPN_TYPE_IPSEC;
    // Fills the connection defaults, such as p1_props and a p1_key_life of 86400, which the reload
    // compares.
    ipsec_init_conn_config(&ike->settings.ipsec);
    std::strcpy(ike->settings.ipsec.server, "203.0.113.1");
    ASSERT_EQ(vpnconf_set_profile(conf.get(), ike.get()), 0);

    std::string path = root.path("/t/out.plist");
    std::filesystem::create_directories(root.path("/t"));
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    // The port of 0 became 443 in the record itself.
    EXPECT_EQ(vpnconf_get_profile(conf.get(), "ssl")->settings.ssl.port, 443);

    // Reads the saved file raw to see the stored forms. Each text comes back freed with free, and
    // each nested dictionary is destroyed on its own.
    dic_t *raw = dic_load_from_file(path.c_str());
    ASSERT_NE(raw, nullptr);
    dic_t *profiles = dic_get_dic(raw, "Profiles");
    dic_t *ssl_d = dic_get_dic(profiles, "ssl");
    dic_t *ike_d = dic_get_dic(profiles, "ike");
    char *pw = dic_get_str(ssl_d, "Password");
    char *auth = dic_get_str(ike_d, "AuthInfo");
    char *ike_pw = dic_get_str(ike_d, "Password");
    EXPECT_EQ(std::strncmp(pw, "Enc ", 4), 0) << pw;
    EXPECT_EQ(std::strncmp(auth, "Enc ", 4), 0) << auth; // empty key, written as stored secret all the same
    // An empty IPsec password is left out of the file, while the empty AuthInfo is still written
    // in stored-secret form.
    EXPECT_EQ(ike_pw, nullptr);
    EXPECT_EQ(dic_get_int(ssl_d, "ServerPort"), 443);
    EXPECT_EQ(dic_get_int(ike_d, "VpnType"), 1);
    free(pw);
    free(auth);
    dic_destroy(ssl_d);
    dic_destroy(ike_d);
    dic_destroy(profiles);
    dic_destroy(raw);

    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reads the saved file back through a descriptor rather than a path.
    conf_ptr back(vpnconf_get_config_from_fd(fd));
    close(fd);
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back->auto_start, "ssl");
    EXPECT_EQ(back->disable_connect_disconnect, 1);
    vpn_profile_t *s = vpnconf_get_profile(back.get(), "ssl");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->comment, "office");
    EXPECT_EQ(s->allow_save_password, 1);
    EXPECT_STREQ(s->settings.ssl.password, "p@ss");
    EXPECT_STREQ(s->settings.ssl.onconnect_script, "/bin/up");
    EXPECT_EQ(s->settings.ssl.port, 443);
    vpn_profile_t *i = vpnconf_get_profile(back.get(), "ike");
    ASSERT_NE(i, nullptr);
    EXPECT_STREQ(i->settings.ipsec.server, "203.0.113.1");
    EXPECT_STREQ(i->settings.ipsec.p1_props, ike->settings.ipsec.p1_props);
    EXPECT_EQ(i->settings.ipsec.p1_key_life, 86400);
}

TEST(LibVpn, ListOperations)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    auto p = std::make_unique<vpn_profile_t>();
    std::memset(p.get(), 0, sizeof *p);
    // Both an empty name and a null record are refused with -1.
    EXPECT_EQ(vpnconf_set_profile(conf.get(), p.get()), -1); // empty name
    EXPECT_EQ(vpnconf_set_profile(nullptr, p.get()), -1);
    const struct {
        const char *name;
        int read_only;
    } rows[] = {{"a", 0}, {"ro1", 1}, {"ro2", 1}, {"b", 0}, {"ro3", 1}};
    for (auto r : rows) {
        std::strcpy(p->name, r.name);
        p->read_only = r.read_only;
        ASSERT_EQ(vpnconf_set_profile(conf.get(), p.get()), 0);
    }
    // Setting a profile of an existing name replaces it.
    std::strcpy(p->name, "a");
    std::strcpy(p->comment, "new");
    p->read_only = 0;
    ASSERT_EQ(vpnconf_set_profile(conf.get(), p.get()), 0);
    // Five names went in. Setting "a" again replaced it, so the count stays 5.
    EXPECT_EQ(parray_count(conf->profiles), 5);
    EXPECT_STREQ(vpnconf_get_profile(conf.get(), "a")->comment, "new");
    // Lookup is case-sensitive.
    EXPECT_EQ(vpnconf_get_profile(conf.get(), "A"), nullptr);

    // Removes the three read-only profiles and leaves a and b.
    EXPECT_EQ(vpnconf_delete_readonly_profile(conf.get()), 0);
    EXPECT_EQ(parray_count(conf->profiles), 2);
    EXPECT_NE(vpnconf_get_profile(conf.get(), "b"), nullptr);
    // Deleting a name that is not there still returns 0.
    EXPECT_EQ(vpnconf_delete_profile(conf.get(), "zzz"), 0);
    EXPECT_EQ(vpnconf_delete_profile(conf.get(), "b"), 0);
    EXPECT_EQ(parray_count(conf->profiles), 1);
    EXPECT_EQ(vpnconf_delete_profile(nullptr, "a"), -1);
}

TEST(LibVpn, LoadReplacesSameNameAndKeepsOthers)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    auto p = std::make_unique<vpn_profile_t>();
    std::memset(p.get(), 0, sizeof *p);
    std::strcpy(p->name, "keep");
    vpnconf_set_profile(conf.get(), p.get());
    std::strcpy(p->name, "same");
    std::strcpy(p->comment, "old");
    vpnconf_set_profile(conf.get(), p.get());
    root.write("/t/vpn.plist", plist("", profile("k", kv("Name", "same") + kv("Comment", "fresh") + ki("VpnType", 0))));
    // Loading into a record that already holds profiles replaces the one with the same Name and
    // keeps the rest, so the count stays 2.
    EXPECT_EQ(vpnconf_load_frome_file(conf.get(), root.path("/t/vpn.plist").c_str(), -1), 0);
    EXPECT_EQ(parray_count(conf->profiles), 2);
    EXPECT_NE(vpnconf_get_profile(conf.get(), "keep"), nullptr);
    EXPECT_STREQ(vpnconf_get_profile(conf.get(), "same")->comment, "fresh");
}

namespace {

// The store's system file, written through the root. vpnconf_get_config and
// vpnconf_set_default_vpn use it.
const char *const kSystemFile = "/Library/Application Support/Quorvane/Halvicorder/conf/vpn.plist";

// A zeroed profile with only a name and a type. The name must fit the name field.
std::unique_ptr<vpn_profile_t> blank_profile(const char *name, int type)
{
    auto p = std::make_unique<vpn_profile_t>();
    std::memset(p.get(), 0, sizeof *p);
    std::strcpy(p->name, name);
    p->vpn_type = type;
    return p;
}

// Fills a text field with `len` characters of the pattern, separators and
// a non-ASCII character included, and terminates it.
template <size_t N>
std::string fill(char (&field)[N], size_t len)
{
    // Holds the separators the file format uses, plus one two-byte character at bytes 11 and 12.
    static const std::string pattern = "a`b&c|d+e%f\xc3\xa9g<h>";
    std::string text;
    while (text.size() < len)
        text += pattern;
    text.resize(len);
    // A cut inside the two-byte character would not be UTF-8.
    if (len > 0 && (static_cast<unsigned char>(text.back()) == 0xc3))
        text.back() = 'z';
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
    return text;
}

} // namespace

// Every text of a profile comes back exactly at its field's full length,
// separators and secrets included.
TEST(LibVpn, RoundTripsEveryTextAtItsLimit)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    auto ssl = blank_profile("ssl", VPN_TYPE_SSL);
    auto &s = ssl->settings.ssl;
    const std::string comment = fill(ssl->comment, sizeof ssl->comment - 1);
    const std::string server = fill(s.server, sizeof s.server - 1);
    const std::string user = fill(s.user, sizeof s.user - 1);
    const std::string password = fill(s.password, sizeof s.password - 1);
    const std::string proxy_user = fill(s.proxy_user, sizeof s.proxy_user - 1);
    const std::string proxy_password = fill(s.proxy_password, sizeof s.proxy_password - 1);
    const std::string auth_info = fill(s.auth_info, sizeof s.auth_info - 1);
    const std::string script = fill(s.ondisconnect_script, sizeof s.ondisconnect_script - 1);
    // A non-default certificate mode, so its round trip is visible.
    s.cert_check_mode = SSLVPN_CERT_CHECK_FAIL;
    ASSERT_EQ(vpnconf_set_profile(conf.get(), ssl.get()), 0);

    struct psk_case {
        const char *name;
        int method;
        size_t len;
    } psks[] = {{"psk-max", 0, 511}, {"psk-100", 0, 100}, {"psk-empty", 0, 0}, {"cert-max", 2, 511}};
    std::string psk_text[4];
    for (size_t i = 0; i < std::size(psks); ++i) {
        auto ike = blank_profile(psks[i].name, VPN_TYPE_IPSEC);
        ike->settings.ipsec.auth_method = psks[i].method;
        psk_text[i] = fill(ike->settings.ipsec.psk, psks[i].len);
        // The IPsec password and local_id are filled to 64 and 255 bytes and checked only by
        // length on the way back.
        fill(ike->settings.ipsec.password, 64);
        fill(ike->settings.ipsec.local_id, 255);
        ASSERT_EQ(vpnconf_set_profile(conf.get(), ike.get()), 0) << psks[i].name;
    }
    // A 64-character name is accepted as a profile name.
    std::string long_name(64, 'n');
    auto named = blank_profile(long_name.c_str(), VPN_TYPE_SSL);
    ASSERT_EQ(vpnconf_set_profile(conf.get(), named.get()), 0);

    const std::string path = root.path("/t/rt.plist");
    std::filesystem::create_directories(root.path("/t"));
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    conf_ptr back(vpnconf_create());
    // Loads into a fresh record, so every value checked comes from the file.
    ASSERT_EQ(vpnconf_load_frome_file(back.get(), path.c_str(), -1), 0);

    vpn_profile_t *b = vpnconf_get_profile(back.get(), "ssl");
    ASSERT_NE(b, nullptr);
    // Comparing a char array with a std::string compares the text, not the pointers.
    EXPECT_EQ(b->comment, comment);
    EXPECT_EQ(b->settings.ssl.server, server);
    EXPECT_EQ(b->settings.ssl.user, user);
    EXPECT_EQ(b->settings.ssl.password, password);
    EXPECT_EQ(b->settings.ssl.proxy_user, proxy_user);
    EXPECT_EQ(b->settings.ssl.proxy_password, proxy_password);
    EXPECT_EQ(b->settings.ssl.auth_info, auth_info);
    EXPECT_EQ(b->settings.ssl.ondisconnect_script, script);
    EXPECT_EQ(b->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_FAIL);
    for (size_t i = 0; i < std::size(psks); ++i) {
        vpn_profile_t *p = vpnconf_get_profile(back.get(), psks[i].name);
        ASSERT_NE(p, nullptr) << psks[i].name;
        EXPECT_EQ(p->settings.ipsec.psk, psk_text[i]) << psks[i].name;
        EXPECT_EQ(std::strlen(p->settings.ipsec.password), 64u);
        EXPECT_EQ(std::strlen(p->settings.ipsec.local_id), 255u);
    }
    EXPECT_NE(vpnconf_get_profile(back.get(), long_name.c_str()), nullptr);
}

// A text that the file could not give back as it is, or a mode the
// connection does not know, is refused when the profile is set, and a
// profile spoiled in place afterwards makes the save refuse: the file stays.
TEST(LibVpn, RefusesWhatCouldNotComeBack)
{
    MacRoot root;
    conf_ptr conf(vpnconf_create());
    struct refusal {
        // Each row's spoil either fills a field to its end with no NUL, puts bad UTF-8 into user,
        // or sets a certificate mode of 4 or -1. The IPsec rows also switch the type.
        const char *what;
        void (*spoil)(vpn_profile_t &);
    } rows[] = {
        {"name without NUL", [](vpn_profile_t &p) { std::memset(p.name, 'n', sizeof p.name); }},
        {"comment without NUL", [](vpn_profile_t &p) { std::memset(p.comment, 'c', sizeof p.comment); }},
        {"password without NUL",
         [](vpn_profile_t &p) { std::memset(p.settings.ssl.password, 'p', sizeof p.settings.ssl.password); }},
        {"proxy password without NUL",
         [](vpn_profile_t &p) {
             std::memset(p.settings.ssl.proxy_password, 'p', sizeof p.settings.ssl.proxy_password);
         }},
        {"user not UTF-8", [](vpn_profile_t &p) { std::strcpy(p.settings.ssl.user, "\xc3\x28"); }},
        {"certificate mode 4", [](vpn_profile_t &p) { p.settings.ssl.cert_check_mode = 4; }},
        {"certificate mode -1", [](vpn_profile_t &p) { p.settings.ssl.cert_check_mode = -1; }},
        {"psk without NUL",
         [](vpn_profile_t &p) {
             p.vpn_type = VPN_TYPE_IPSEC;
             std::memset(p.settings.ipsec.psk, 'k', sizeof p.settings.ipsec.psk);
         }},
        {"ipsec password without NUL",
         [](vpn_profile_t &p) {
             p.vpn_type = VPN_TYPE_IPSEC;
             std::memset(p.settings.ipsec.password, 'k', sizeof p.settings.ipsec.password);
         }},
    };
    const std::string path = root.path("/t/keep.plist");
    std::filesystem::create_directories(root.path("/t"));
    auto good = blank_profile("good", VPN_TYPE_SSL);
    ASSERT_EQ(vpnconf_set_profile(conf.get(), good.get()), 0);
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    // The file as it stood before any refused save, compared after each row.
    const auto before = root.read("/t/keep.plist");
    for (const auto &r : rows) {
        // First, the spoiled profile is offered through set_profile: it returns -1 and stores
        // nothing.
        auto p = blank_profile("bad", VPN_TYPE_SSL);
        r.spoil(*p);
        EXPECT_EQ(vpnconf_set_profile(conf.get(), p.get()), -1) << r.what;
        EXPECT_EQ(vpnconf_get_profile(conf.get(), "bad"), nullptr) << r.what;

        // The same fault made in the record's own copy.
        vpn_profile_t *stored = vpnconf_get_profile(conf.get(), "good");
        ASSERT_NE(stored, nullptr);
        // The stored profile is copied by value first, so the good record is restored after the
        // save; the next row starts clean.
        const vpn_profile_t saved = *stored;
        r.spoil(*stored);
        // Spoiling the stored copy in place makes the save return -3 and leaves the file byte for
        // byte.
        EXPECT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), -3) << r.what;
        EXPECT_EQ(root.read("/t/keep.plist"), before) << r.what;
        *stored = saved;
    }
}

TEST(LibVpn, CertificateCheckModeDefaultsToWarn)
{
    MacRoot root;
    conf_ptr conf = load(root, plist("", profile("a", kv("Name", "never") + ki("VpnType", 0) + kv("Server", "gw")) +
                                             profile("b", kv("Name", "none") + ki("VpnType", 0) + kv("Server", "gw") +
                                                              ki("CertCheckMode", 0)) +
                                             profile("c", kv("Name", "odd") + ki("VpnType", 0) + kv("Server", "gw") +
                                                              ki("CertCheckMode", 7))));
    // A missing CertCheckMode and an unknown mode 7 both load as SSLVPN_CERT_CHECK_ASK; 0 loads as
    // SSLVPN_CERT_CHECK_NONE.
    EXPECT_EQ(vpnconf_get_profile(conf.get(), "never")->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_ASK);
    EXPECT_EQ(vpnconf_get_profile(conf.get(), "none")->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_NONE);
    EXPECT_EQ(vpnconf_get_profile(conf.get(), "odd")->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_ASK);
}

namespace {

// The keys of Profiles, sorted so the order of the file does not matter, or "<no file>" when the
// file does not load. Each key and the key array are freed.
std::vector<std::string> profile_keys(const std::string &path)
{
    std::vector<std::string> out;
    dic_t *raw = dic_load_from_file(path.c_str());
    if (raw == nullptr)
        return {"<no file>"};
    dic_t *profiles = dic_get_dic(raw, "Profiles");
    int n = dic_get_count(profiles);
    char **keys = dic_get_keys(profiles);
    for (int i = 0; keys && i < n; ++i) {
        out.emplace_back(keys[i]);
        free(keys[i]);
    }
    free(keys);
    std::sort(out.begin(), out.end());
    dic_destroy(profiles);
    dic_destroy(raw);
    return out;
}

// The string value of a top-level key, or "<absent>" when the file or the key is missing.
std::string top_text(const std::string &path, const char *key)
{
    dic_t *raw = dic_load_from_file(path.c_str());
    char *v = raw ? dic_get_str(raw, key) : nullptr;
    std::string out = v ? v : "<absent>";
    free(v);
    dic_destroy(raw);
    return out;
}

} // namespace

// Setting the default profile rewrites the system file only when it loaded
// whole or its unreadable entries could be kept; entries the load hid or
// could not read come back as they were.
TEST(LibVpn, SetDefaultVpnKeepsWhatItDidNotLoad)
{
    const std::string personal = profile("mine", kv("Name", "mine") + ki("VpnType", 0) + kv("Server", "home.example") +
                                                     kv("Password", secret("pw")) + "<key>Tags</key><array/>");
    const std::string admin = profile("admin", kv("Name", "admin") + ki("VpnType", 0) + ki("ReadOnly", 1) +
                                                   kv("Server", "corp.example"));
    struct file_case {
        const char *what;
        std::string content;
        int rc;
        // Rows with keys must return 0 and end with these Profiles keys and DefaultVPN "admin".
        // Rows without keys must return their error code and leave the file untouched.
        std::vector<std::string> keys; // empty: the file must stay byte for byte
    } rows[] = {
        {"hidden by DisallowPersonalVPN", plist(ki("DisallowPersonalVPN", 1), personal + admin), 0, {"admin", "mine"}},
        {"entry that is not a dictionary, then more",
         plist("", profile("a", kv("Name", "a") + ki("VpnType", 0)) + kv("b", "text") + personal),
         0,
         {"a", "b", "mine"}},
        {"entry without a name", plist("", profile("x", ki("VpnType", 1)) + personal), 0, {"mine", "x"}},
        {"damaged file", "<?xml version=\"1.0\"?><plist><dict><key>Profiles</key><dict>", -2, {}},
        {"Profiles not a dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Profiles</key><string>x</string></dict></plist>",
         -3,
         {}},
        {"empty file", "", -2, {}},
    };
    for (const auto &r : rows) {
        // A fresh root per row, so each row starts from its own file.
        MacRoot root;
        root.write(kSystemFile, r.content);
        const std::string path = root.path(kSystemFile);
        EXPECT_EQ(vpnconf_set_default_vpn("admin"), r.rc) << r.what;
        if (r.keys.empty()) {
            EXPECT_EQ(root.read(kSystemFile), r.content) << r.what;
            continue;
        }
        EXPECT_EQ(profile_keys(path), r.keys) << r.what;
        EXPECT_EQ(top_text(path, "DefaultVPN"), "admin") << r.what;
        // The hidden profile is the one the user saved, secret and all.
        if (r.content.find("DisallowPersonalVPN") == std::string::npos) {
            conf_ptr back(vpnconf_get_config());
            vpn_profile_t *mine = vpnconf_get_profile(back.get(), "mine");
            ASSERT_NE(mine, nullptr) << r.what;
            EXPECT_STREQ(mine->settings.ssl.password, "pw") << r.what;
        } else {
            // A hidden entry keeps even the values the store does not read.
            EXPECT_NE(root.read(kSystemFile).value_or("").find("<key>Tags</key>"), std::string::npos) << r.what;
        }
    }

    // A missing file is made from the defaults; a name too long to keep is refused.
    MacRoot root;
    // The root may hold a system file already, so it is removed here to test creation.
    std::filesystem::remove(root.path(kSystemFile));
    EXPECT_EQ(vpnconf_set_default_vpn("office"), 0);
    conf_ptr back(vpnconf_get_config());
    EXPECT_STREQ(back->default_name, "office");
    const auto before = root.read(kSystemFile);
    // A 64-character default name is refused with -4 and the file stays. A 63-character name is
    // accepted.
    EXPECT_EQ(vpnconf_set_default_vpn(std::string(64, 'x').c_str()), -4);
    EXPECT_EQ(root.read(kSystemFile), before);
    EXPECT_EQ(vpnconf_set_default_vpn(std::string(63, 'x').c_str()), 0);
}

// A record loaded under DisallowPersonalVPN and saved elsewhere carries the
// hidden profiles along; a profile of the record replaces a kept entry of
// its name.
TEST(LibVpn, SaveWritesKeptEntriesBack)
{
    MacRoot root;
    conf_ptr conf = load(root, plist(ki("DisallowPersonalVPN", 1),
                                     profile("mine", kv("Name", "mine") + ki("VpnType", 0) + kv("Comment", "hidden")) +
                                         profile("other", kv("Name", "other") + ki("VpnType", 0))));
    // The hidden profiles are not in the list, but the save below still writes them.
    EXPECT_EQ(parray_count(conf->profiles), 0);
    auto mine = blank_profile("mine", VPN_TYPE_SSL);
    mine->read_only = 1;
    std::strcpy(mine->comment, "replaced");
    ASSERT_EQ(vpnconf_set_profile(conf.get(), mine.get()), 0);
    const std::string path = root.path("/t/out.plist");
    // /t already exists because load wrote vpn.plist there.
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    EXPECT_EQ(profile_keys(path), (std::vector<std::string>{"mine", "other"}));
    conf_ptr back(vpnconf_create());
    ASSERT_EQ(vpnconf_load_frome_file(back.get(), path.c_str(), -1), 0);
    EXPECT_EQ(back->disallow_personal_vpn, 1);
    EXPECT_STREQ(vpnconf_get_profile(back.get(), "mine")->comment, "replaced");
}

// The engine's stored_secret_key in the suite's key file applies to the
// profile store's passwords on macOS too.
TEST(LibVpn, PasswordsFollowTheSuiteKeyFile)
{
    MacRoot root;
    // conf_dir is an absolute path under the root. Stripping the root's prefix gives the path that
    // root.write expects.
    const std::string key_file = root.conf_dir().substr(root.root().size()) + "/config";
    conf_ptr conf(vpnconf_create());
    auto p = blank_profile("ssl", VPN_TYPE_SSL);
    std::strcpy(p->settings.ssl.server, "gw");
    std::strcpy(p->settings.ssl.password, "under-custom");
    ASSERT_EQ(vpnconf_set_profile(conf.get(), p.get()), 0);
    // The key file is written after the profile was set but before the save, so the save uses this
    // key.
    root.write(key_file, "stored_secret_key=an-installation's-own-key-text\n");
    const std::string path = root.path("/t/k.plist");
    std::filesystem::create_directories(root.path("/t"));
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);

    auto password_read = [&] {
        conf_ptr back(vpnconf_create());
        vpnconf_load_frome_file(back.get(), path.c_str(), -1);
        vpn_profile_t *b = vpnconf_get_profile(back.get(), "ssl");
        return b ? std::string(b->settings.ssl.password) : std::string("<none>");
    };
    EXPECT_EQ(password_read(), "under-custom");
    std::filesystem::remove(root.path(key_file));
    // Without the key file, the password reads as empty, not as wrong text.
    EXPECT_EQ(password_read(), "") << "not readable under the built-in key text";
    root.write(key_file, "stored_secret_key=an-installation's-own-key-text\n");
    EXPECT_EQ(password_read(), "under-custom");
}

// A text longer than its field, written by another program, is cut between
// characters so that the record still saves; a secret need not be UTF-8.
TEST(LibVpn, LoadedTextsStaySavable)
{
    MacRoot root;
    std::string accents;
    // 100 copies of a two-byte character give 200 bytes.
    for (int i = 0; i < 100; ++i)
        accents += "\xc3\xa9";
    conf_ptr conf = load(root, plist(kv("AutoStartVPN", accents),
                                     profile("a", kv("Name", "a") + ki("VpnType", 0) + kv("Server", "gw") +
                                                      kv("Comment", accents) + kv("Password", secret("p\xe4ss")))));
    vpn_profile_t *p = vpnconf_get_profile(conf.get(), "a");
    ASSERT_NE(p, nullptr);
    // The Comment keeps 126 bytes (63 characters) and AutoStartVPN 62 bytes (31 characters). Both
    // cuts fall between characters.
    EXPECT_EQ(std::string(p->comment), accents.substr(0, 126));
    EXPECT_EQ(std::string(conf->auto_start), accents.substr(0, 62));
    // This password is not UTF-8, yet it decodes, saves and decodes again.
    EXPECT_STREQ(p->settings.ssl.password, "p\xe4ss");
    const std::string path = root.path("/t/again.plist");
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    conf_ptr back(vpnconf_create());
    ASSERT_EQ(vpnconf_load_frome_file(back.get(), path.c_str(), -1), 0);
    EXPECT_STREQ(vpnconf_get_profile(back.get(), "a")->settings.ssl.password, "p\xe4ss");
}

// Every loss the store once had, as a row: the file as another program (or
// an earlier version) wrote it, and the entries that must come back from a
// load and a save exactly as they stood.
TEST(LibVpn, LoadAndSaveLoseNothingTheRecordCannotHold)
{
    using hvc::test::raw_entry;
    const std::string long_name(70, 'n');
    struct Row {
        const char *what;
        std::string top;
        std::string profiles;
        // The code the load must return: 0, or -4 for the rows with entries it skips.
        int load_rc;
        // Paths of entries: a top-level key, or "Profiles/<key>/<key>".
        std::vector<std::string> kept;
        // Optional checks on the loaded record. Null skips them.
        std::function<void(vpnconf_t &)> check;
    };
    const std::vector<Row> rows = {
        {"two entries with the same Name", "",
         profile("a", kv("Name", "dup") + ki("VpnType", 0) + kv("Comment", "first")) +
             profile("b", kv("Name", "dup") + ki("VpnType", 0) + kv("Comment", "second")),
         -4, {"Profiles/a/Comment", "Profiles/b/Comment"},
         [](vpnconf_t &c) { EXPECT_EQ(parray_count(c.profiles), 1); }},
        {"unknown keys, top level and in a profile",
         kv("FutureSetting", "on") + "<key>FutureList</key><array><integer>1</integer></array>",
         profile("a", kv("Name", "a") + ki("VpnType", 0) + kv("Server", "gw") + kv("FutureProfileKey", "x") +
                          "<key>Tags</key><array><string>t</string></array>"),
         0, {"FutureSetting", "FutureList", "Profiles/a/FutureProfileKey", "Profiles/a/Tags"}, nullptr},
        {"texts longer than their fields", "",
         profile("a", kv("Name", "a") + ki("VpnType", 0) + kv("Server", std::string(300, 's')) +
                          kv("Comment", std::string(200, 'c'))),
         0, {"Profiles/a/Server", "Profiles/a/Comment"},
         [](vpnconf_t &c) { EXPECT_EQ(std::strlen(vpnconf_get_profile(&c, "a")->settings.ssl.server), 255u); }},
        {"a Name longer than its field", "", profile(long_name, kv("Name", long_name) + ki("VpnType", 0)), 0,
         {"Profiles/" + long_name + "/Name"}, nullptr},
        {"numbers outside their range", "",
         profile("a", kv("Name", "a") + ki("VpnType", 0) + kv("Server", "gw") + ki("KeepRunningMaxRetry", -1) +
                          "<key>KeepRunning</key><integer>4294967297</integer>" + ki("CertCheckMode", 7)),
         0, {"Profiles/a/KeepRunningMaxRetry", "Profiles/a/KeepRunning", "Profiles/a/CertCheckMode"},
         [](vpnconf_t &c) {
             vpn_profile_t *p = vpnconf_get_profile(&c, "a");
             EXPECT_EQ(p->keep_running, 0) << "a number no field holds is not taken";
             EXPECT_EQ(p->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_ASK) << "a mode of no meaning asks";
         }},
        {"entries of Profiles that are no profiles, of any kind", "",
         profile("a", kv("Name", "a") + ki("VpnType", 0)) + ki("n", 5) + kv("t", "text") +
             "<key>l</key><array><true/></array>",
         -4, {"Profiles/n", "Profiles/t", "Profiles/l"}, nullptr},
        {"every certificate check mode with a meaning", "",
         profile("a", kv("Name", "a") + ki("VpnType", 0) + kv("Server", "gw") + ki("CertCheckMode", 3)), 0,
         {"Profiles/a/CertCheckMode"},
         [](vpnconf_t &c) {
             EXPECT_EQ(vpnconf_get_profile(&c, "a")->settings.ssl.cert_check_mode, SSLVPN_CERT_CHECK_SKIP);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        MacRoot root;
        int rc = 0;
        conf_ptr conf = load(root, plist(row.top, row.profiles), &rc);
        EXPECT_EQ(rc, row.load_rc);
        if (row.check)
            row.check(*conf);
        // The file load wrote, used as the source of truth for every kept entry.
        const std::string before = root.read("/t/vpn.plist").value_or("");
        const std::string path = root.path("/t/again.plist");
        ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
        const std::string after = root.read("/t/again.plist").value_or("");
        for (const std::string &entry : row.kept) {
            std::string a = after, b = before;
            size_t from = 0;
            // Splits the path at each '/' and narrows both texts with raw_entry one level at a
            // time. For example, "Profiles/a/Comment" takes Profiles, then a, then Comment. The
            // last part runs to the end and breaks the loop.
            for (size_t slash; (slash = entry.find('/', from)) != std::string::npos || from < entry.size();) {
                const std::string part = entry.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
                a = raw_entry(a, part);
                b = raw_entry(b, part);
                if (slash == std::string::npos)
                    break;
                from = slash + 1;
            }
            // The entry must exist in the source, and after the save it must be the same raw text.
            EXPECT_NE(b, "<absent>") << entry;
            EXPECT_EQ(a, b) << entry;
        }
    }
}

// What the caller changes is written as changed, next to what it left.
TEST(LibVpn, ChangedFieldsAreWrittenAndTheRestStays)
{
    MacRoot root;
    conf_ptr conf = load(root, plist(kv("FutureSetting", "on"),
                                     profile("key-a", kv("Name", "a") + ki("VpnType", 0) +
                                                          kv("Server", std::string(300, 's')) +
                                                          kv("Comment", "old") + kv("FutureProfileKey", "x"))));
    vpn_profile_t *p = vpnconf_get_profile(conf.get(), "a");
    ASSERT_NE(p, nullptr);
    // Only the comment and enable_ssl change. The Server was cut to 255 bytes on load and stays
    // untouched.
    std::strcpy(p->comment, "new");
    conf->enable_ssl = 0;
    const std::string path = root.path("/t/again.plist");
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    const std::string after = root.read("/t/again.plist").value_or("");
    const std::string entry = hvc::test::raw_entry(hvc::test::raw_entry(after, "Profiles"), "key-a");
    EXPECT_EQ(hvc::test::raw_entry(entry, "Comment"), "<string>new</string>");
    // The unchanged Server is written with its original 300 characters, not the record's shorter
    // copy.
    EXPECT_EQ(hvc::test::raw_entry(entry, "Server"), "<string>" + std::string(300, 's') + "</string>");
    EXPECT_EQ(hvc::test::raw_entry(entry, "FutureProfileKey"), "<string>x</string>");
    EXPECT_EQ(hvc::test::raw_entry(after, "EnableSSL"), "<integer>0</integer>");
    EXPECT_EQ(hvc::test::raw_entry(after, "FutureSetting"), "<string>on</string>");

    // A Server the caller sets is written as set.
    std::strcpy(p->settings.ssl.server, "gw.example");
    ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), 0);
    conf_ptr back(vpnconf_create());
    ASSERT_EQ(vpnconf_load_frome_file(back.get(), path.c_str(), -1), 0);
    EXPECT_STREQ(vpnconf_get_profile(back.get(), "a")->settings.ssl.server, "gw.example");
}

// A record whose file is there but did not load is never saved, by any of
// the save calls: the file stays as it was.
TEST(LibVpn, NoSaveOverAFileThatDidNotLoad)
{
    const std::vector<std::pair<const char *, std::string>> files = {
        {"damaged", "<?xml version=\"1.0\"?><plist><dict><key>Profiles</key><dict>"},
        {"Profiles not a dictionary",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Profiles</key><string>x</string></dict></plist>"},
    };
    for (const auto &[what, content] : files) {
        SCOPED_TRACE(what);
        MacRoot root;
        root.write(kSystemFile, content);
        // vpnconf_get_config still returns a record, and a profile can be added to it, even though
        // its file failed to load.
        conf_ptr conf(vpnconf_get_config());
        ASSERT_NE(conf, nullptr);
        ASSERT_EQ(vpnconf_set_profile(conf.get(), blank_profile("new", VPN_TYPE_SSL).get()), 0);
        const std::string path = root.path(kSystemFile);
        EXPECT_EQ(vpnconf_save_config_to_file(conf.get(), path.c_str()), VPNCONF_SAVE_REFUSED);
        EXPECT_EQ(vpnconf_save_to_file_or_fd(conf.get(), path.c_str(), -1), VPNCONF_SAVE_REFUSED);
        const int fd = open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(vpnconf_save_config_to_fd(conf.get(), fd), VPNCONF_SAVE_REFUSED);
        close(fd);
        // vpnconf_set_default_vpn returns -3 for the Profiles row and -2 for the damaged file, the
        // same load codes as in the default-profile test.
        EXPECT_EQ(vpnconf_set_default_vpn("new"), content.find("<string>x") != std::string::npos ? -3 : -2);
        EXPECT_EQ(root.read(kSystemFile), content);
    }
}

// Secrets under the installation's own key text stay as stored when the key
// changes, its key file goes, or it cannot be read: the profile shows them
// as not available (empty, and said so), and setting the default profile
// writes them back unchanged, so the old key reads them again.
TEST(LibVpn, SecretsThatDoNotDecodeAreKeptAsStored)
{
    MacRoot root;
    const std::string key_file = root.conf_dir() + "/config";
    // The key file's path relative to the root, the form root.write takes.
    const std::string key_mac = key_file.substr(root.root().size());
    const std::string custom = "stored_secret_key=an-installation's-own-key-text\n";
    root.write(key_mac, custom);
    {
        conf_ptr conf(vpnconf_create());
        auto ssl = blank_profile("ssl", VPN_TYPE_SSL);
        std::strcpy(ssl->settings.ssl.server, "gw");
        std::strcpy(ssl->settings.ssl.password, "ssl-pw");
        ASSERT_EQ(vpnconf_set_profile(conf.get(), ssl.get()), 0);
        auto ike = blank_profile("ike", VPN_TYPE_IPSEC);
        std::strcpy(ike->settings.ipsec.password, "ike-pw");
        std::strcpy(ike->settings.ipsec.psk, "pre-shared");
        ASSERT_EQ(vpnconf_set_profile(conf.get(), ike.get()), 0);
        // The three secrets are saved under the custom key. That file is the stored snapshot each
        // row starts from.
        ASSERT_EQ(vpnconf_save_config_to_file(conf.get(), root.path(kSystemFile).c_str()), 0);
    }
    const std::string stored = root.read(kSystemFile).value_or("");
    auto secret_of = [](const std::string &xml, const char *name, const char *key) {
        return hvc::test::raw_entry(hvc::test::raw_entry(hvc::test::raw_entry(xml, "Profiles"), name), key);
    };
    for (const hvc::test::KeyLoss &row :
         hvc::test::key_losses(root, "stored_secret_key", "an-installation's-own-key-text")) {
        SCOPED_TRACE(row.what);
        // Each row restores the snapshot, then row.make applies its loss of the key.
        root.write(kSystemFile, stored);
        row.make();
        // 1: a secret read, 2: not said to be unreadable, 3: the save failed
        auto run = [&]() -> int {
            conf_ptr conf(vpnconf_get_config());
            vpn_profile_t *ssl = vpnconf_get_profile(conf.get(), "ssl");
            vpn_profile_t *ike = vpnconf_get_profile(conf.get(), "ike");
            if (!ssl || !ike || ssl->settings.ssl.password[0] || ike->settings.ipsec.password[0] ||
                ike->settings.ipsec.psk[0])
                return 1;
            if (vpnconf_secret_state(conf.get(), "ssl", "Password") != VPNCONF_SECRET_UNREADABLE ||
                vpnconf_secret_state(conf.get(), "ike", "Password") != VPNCONF_SECRET_UNREADABLE ||
                vpnconf_secret_state(conf.get(), "ike", "AuthInfo") != VPNCONF_SECRET_UNREADABLE)
                return 2;
            return vpnconf_set_default_vpn("ssl") == 0 ? 0 : 3;
        };
        // The store's folder is the reader's, so that it may save there.
        if (row.unreadable && geteuid() == 0) {
            chown(root.conf_dir().c_str(), 65534, 65534);
            chown(root.path(kSystemFile).c_str(), 65534, 65534);
        }
        // Runs run as a reader when the row needs one, and returns its code.
        const int code = hvc::test::as_reader(root, row.unreadable, run);
        // Root reads no store of another user's: both are root's again.
        chown(root.conf_dir().c_str(), 0, 0);
        chown(root.path(kSystemFile).c_str(), 0, 0);
        ASSERT_EQ(code, 0) << "1: a secret read, 2: not said to be unreadable, 3: the save failed";
        const std::string after = root.read(kSystemFile).value_or("");
        EXPECT_EQ(hvc::test::raw_entry(after, "DefaultVPN"), "<string>ssl</string>");
        for (auto [name, key] : {std::pair{"ssl", "Password"}, std::pair{"ike", "Password"}, std::pair{"ike", "AuthInfo"}})
            EXPECT_EQ(secret_of(after, name, key), secret_of(stored, name, key)) << name << " " << key;
    }

    // The old key reads them again.
    root.write(key_mac, custom);
    // Restores read permission on the key file, whatever mode a row left on it.
    chmod(key_file.c_str(), 0644);
    conf_ptr back(vpnconf_get_config());
    EXPECT_STREQ(vpnconf_get_profile(back.get(), "ssl")->settings.ssl.password, "ssl-pw");
    EXPECT_STREQ(vpnconf_get_profile(back.get(), "ike")->settings.ipsec.psk, "pre-shared");
    // Once the key is readable again, the secret is reported as VPNCONF_SECRET_SET, not
    // unreadable.
    EXPECT_EQ(vpnconf_secret_state(back.get(), "ssl", "Password"), VPNCONF_SECRET_SET);
}
