// VPN profile store over the dictionary store.
#include "vpn/vpnctl/libvpn.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/common.h"
#include "common/dic.h"
#include "common/fixed_text.h"
#include "common/serv_api/store_util.h"
#include "common/serv_api/stored_secret.h"
#include "enc_api.h"
#include "platform/plist/proplist.h"

namespace {

using store::dic_ptr;
using store::heap_text;
using fixed_text::copy_cut;

char g_file_name[1024];

constexpr int32_t kDefaultCertCheckMode = SSLVPN_CERT_CHECK_ASK;

// A text field of a record and the key it is kept under. Every field keeps
// in the file what it holds in memory: a text read back is cut to the
// field's width, and one that does not fit with its NUL is refused when it
// is set or saved.
struct text_key {
    const char *key;
    size_t offset;
    size_t size;

    char *in(void *rec) const { return static_cast<char *>(rec) + offset; }
    const char *in(const void *rec) const { return static_cast<const char *>(rec) + offset; }
};

#define TEXT_KEY(type, key, field) text_key{key, offsetof(type, field), sizeof(type::field)}

constexpr text_key kCommonTexts[] = {
    TEXT_KEY(vpn_profile_t, "Name", name),
    TEXT_KEY(vpn_profile_t, "Comment", comment),
};

// Server comes first: without it nothing else of an SSL-VPN profile is read.
constexpr text_key kSslTexts[] = {
    TEXT_KEY(sslvpn_conn_config_t, "Server", server),
    TEXT_KEY(sslvpn_conn_config_t, "User", user),
    TEXT_KEY(sslvpn_conn_config_t, "ProxyAddress", proxy_server),
    TEXT_KEY(sslvpn_conn_config_t, "ProxyUser", proxy_user),
    TEXT_KEY(sslvpn_conn_config_t, "ProxyPassword", proxy_password),
    TEXT_KEY(sslvpn_conn_config_t, "AuthInfo", auth_info),
};
constexpr text_key kSslScripts[] = {
    TEXT_KEY(sslvpn_conn_config_t, "OnConnectScript", onconnect_script),
    TEXT_KEY(sslvpn_conn_config_t, "OnDisconnectScript", ondisconnect_script),
};
constexpr text_key kSslPassword = TEXT_KEY(sslvpn_conn_config_t, "Password", password);

constexpr text_key kIpsecTexts[] = {
    TEXT_KEY(ipsec_conn_config_t, "Server", server),
    TEXT_KEY(ipsec_conn_config_t, "User", user),
    TEXT_KEY(ipsec_conn_config_t, "ExchangeMode", ike_exg_mode),
    TEXT_KEY(ipsec_conn_config_t, "Phase1Proposals", p1_props),
    TEXT_KEY(ipsec_conn_config_t, "RemoteNetAddress", remote_net),
    TEXT_KEY(ipsec_conn_config_t, "VIPAddress", vip),
    TEXT_KEY(ipsec_conn_config_t, "VIPMask", vmask),
    TEXT_KEY(ipsec_conn_config_t, "DNS", vdns),
    TEXT_KEY(ipsec_conn_config_t, "LocalID", local_id),
};
constexpr text_key kIpsecScripts[] = {
    TEXT_KEY(ipsec_conn_config_t, "OnConnectScript", onconnect_script),
    TEXT_KEY(ipsec_conn_config_t, "OnDisconnectScript", ondisconnect_script),
};
constexpr text_key kIpsecPassword = TEXT_KEY(ipsec_conn_config_t, "Password", password);
// The pre-shared key, or the certificate identity for the other methods.
constexpr text_key kIpsecPsk = TEXT_KEY(ipsec_conn_config_t, "AuthInfo", psk);

#undef TEXT_KEY

// Whether the field's text ends within the field.
bool ends(const text_key &k, const void *rec)
{
    return std::memchr(k.in(rec), '\0', k.size) != nullptr;
}

// Whether the field's text can be written as a property-list text and read
// back as it is. Secrets are written encrypted and need only end.
bool fits(const text_key &k, const void *rec)
{
    return ends(k, rec) && pl::valid_utf8(k.in(rec));
}

template <size_t N>
bool all_fit(const text_key (&keys)[N], const void *rec)
{
    for (const auto &k : keys)
        if (!fits(k, rec))
            return false;
    return true;
}

bool profile_fits(const vpn_profile_t &p)
{
    if (!all_fit(kCommonTexts, &p))
        return false;
    if (p.vpn_type == VPN_TYPE_SSL) {
        const sslvpn_conn_config_t &c = p.settings.ssl;
        return all_fit(kSslTexts, &c) && all_fit(kSslScripts, &c) && ends(kSslPassword, &c) &&
               c.cert_check_mode >= SSLVPN_CERT_CHECK_NONE && c.cert_check_mode <= SSLVPN_CERT_CHECK_FAIL;
    }
    const ipsec_conn_config_t &c = p.settings.ipsec;
    return all_fit(kIpsecTexts, &c) && all_fit(kIpsecScripts, &c) && ends(kIpsecPassword, &c) &&
           (c.auth_method == 0 ? ends(kIpsecPsk, &c) : fits(kIpsecPsk, &c));
}

// ---- reading ----

// A string key copied into its field, cut between characters to the field;
// false when the key is missing, not a text or not UTF-8 (which no save
// could write back).
bool read_text(const dic_t *d, const text_key &k, void *rec)
{
    heap_text v(dic_get_str(d, k.key));
    if (!v || !pl::valid_utf8(v.get()))
        return false;
    fixed_text::copy_cut_chars(k.in(rec), k.size, v.get());
    return true;
}

template <size_t N>
void read_texts(const dic_t *d, const text_key (&keys)[N], void *rec)
{
    for (const auto &k : keys)
        read_text(d, k, rec);
}

// A stored-secret text, decrypted into its field; a text that does not
// decrypt leaves the field empty.
void read_secret(const dic_t *d, const text_key &k, void *rec)
{
    heap_text v(dic_get_str(d, k.key));
    if (!v)
        return;
    store::use_suite_key_file();
    heap_text plain(enc_dec_str(v.get()));
    copy_cut(k.in(rec), k.size, plain ? plain.get() : "");
    if (plain)
        OPENSSL_cleanse(plain.get(), strlen(plain.get()));
}

void take_if_nonneg(const dic_t *d, const char *key, int32_t &field)
{
    int v = dic_get_int(d, key);
    if (v >= 0)
        field = v;
}

void take_if_positive(const dic_t *d, const char *key, int32_t &field)
{
    int v = dic_get_int(d, key);
    if (v > 0)
        field = v;
}

int32_t int_or(const dic_t *d, const char *key, int32_t fallback)
{
    int v = dic_get_int(d, key);
    return v >= 0 ? v : fallback;
}

void read_common(const dic_t *d, vpn_profile_t &p)
{
    read_texts(d, kCommonTexts, &p);
    take_if_positive(d, "PromptForAuthentication", p.prompt_for_auth);
    take_if_positive(d, "PromptForCertificate", p.prompt_for_cert);
    take_if_positive(d, "WarnInvalidServerCertificate", p.warn_invalid_cert);
    take_if_nonneg(d, "ReadOnly", p.read_only);
    take_if_nonneg(d, "KeepRunning", p.keep_running);
    take_if_nonneg(d, "KeepRunningMaxRetry", p.keep_running_max_retry);
    take_if_nonneg(d, "AllowSavePassword", p.allow_save_password);
    take_if_nonneg(d, "AllowAutoConnect", p.allow_auto_connect);
    take_if_nonneg(d, "AllowKeepRunning", p.allow_keep_running);
    take_if_nonneg(d, "ShowPasscode", p.show_passcode);
    take_if_nonneg(d, "GotSettingsFromPLK", p.got_settings_from_plk);
    p.vpn_type = dic_get_int(d, "VpnType") == 0 ? VPN_TYPE_SSL : VPN_TYPE_IPSEC;
}

void read_ipsec(const dic_t *d, ipsec_conn_config_t &c, int32_t block_ipv6)
{
    read_texts(d, kIpsecTexts, &c);
    read_secret(d, kIpsecPassword, &c);
    take_if_nonneg(d, "AuthMethod", c.auth_method);
    if (c.auth_method != 0) {
        read_text(d, kIpsecPsk, &c);
        c.cert_storage = 1;
    } else {
        read_secret(d, kIpsecPsk, &c);
    }
    take_if_nonneg(d, "Phase1DHGroup", c.ike_dh_group);
    take_if_nonneg(d, "Phase1KeyLifeSec", c.p1_key_life);
    take_if_nonneg(d, "EnableDPD", c.dpd_enabled);
    take_if_nonneg(d, "EnableNATT", c.natt_enabled);
    take_if_nonneg(d, "EnableXAuth", c.xauth_enabled);
    take_if_nonneg(d, "EnableVIP", c.vip_enabled);
    take_if_nonneg(d, "EnableModeConfig", c.mode_cfg_enabled);
    take_if_nonneg(d, "EnableLocalLan", c.local_lan_enabled);
    take_if_nonneg(d, "Phase2DHGroup", c.p2_dh_group);
    c.p2_pfs_enabled = int_or(d, "Phase2PFSEnabled", 1);
    take_if_nonneg(d, "Phase2KeyLifeSec", c.p2_key_life);
    read_texts(d, kIpsecScripts, &c);
    c.adv_settings_enabled = 1;
    c.block_ipv6 = block_ipv6;
}

void read_ssl(const dic_t *d, vpn_profile_t &p)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    // A profile that never chose how the gateway's certificate is checked
    // warns, as the connection does by default.
    int mode = dic_get_int(d, "CertCheckMode");
    c.cert_check_mode = mode >= SSLVPN_CERT_CHECK_NONE && mode <= SSLVPN_CERT_CHECK_FAIL ? mode : kDefaultCertCheckMode;
    if (!read_text(d, kSslTexts[0], &c) || c.server[0] == '\0')
        return;
    read_texts(d, kSslTexts, &c);
    take_if_positive(d, "ServerPort", c.port);
    read_secret(d, kSslPassword, &c);
    take_if_positive(d, "ProxyPort", c.proxy_port);
    read_texts(d, kSslScripts, &c);
    int custom = dic_get_int(d, "EnableCustomPort");
    if (custom >= 0) {
        p.custom_port = custom;
    } else {
        p.custom_port = 1;
        if (c.port <= 0)
            c.port = 10443;
    }
}

void read_top_level(const dic_t *d, vpnconf_t &conf)
{
    for (auto [key, field] : {std::pair{"AutoStartVPN", &conf.auto_start}, std::pair{"DefaultVPN", &conf.default_name}}) {
        heap_text v(dic_get_str(d, key));
        if (v && v.get()[0] != '\0' && pl::valid_utf8(v.get()))
            fixed_text::copy_cut_chars(*field, v.get());
    }
    take_if_nonneg(d, "AutoStartVPNOnlyOffNet", conf.auto_start_only_off_net);
    take_if_nonneg(d, "DisallowPersonalVPN", conf.disallow_personal_vpn);
    conf.ipsec_block_ipv6 = int_or(d, "IpsecShouldBlockIpv6", 1);
    conf.disable_connect_disconnect = int_or(d, "DisableConnectDisconnect", 0);
    conf.enable_ipsec = int_or(d, "EnableIPSec", 1);
    conf.enable_ssl = int_or(d, "EnableSSL", 1);
}

// Keeps the entry under `key` of `profiles` as it stands, for the next save.
void keep_entry(vpnconf_t &conf, const dic_t *profiles, const char *key)
{
    if (conf.kept_entries == nullptr)
        conf.kept_entries = dic_create();
    dic_copy_key(conf.kept_entries, profiles, key);
}

int read_profiles(const dic_t *top, vpnconf_t &conf)
{
    dic_ptr profiles(dic_get_dic(top, "Profiles"));
    if (!profiles)
        return -3;
    int result = 0;
    auto profile = std::make_unique<vpn_profile_t>();
    const bool listed = store::for_each_key(profiles.get(), [&](const char *key) {
        if (key == nullptr) {
            result = -6;
            return true;
        }
        // An entry that cannot be read skips only itself and stays in the file.
        dic_ptr entry(dic_get_dic(profiles.get(), key));
        if (!entry) {
            keep_entry(conf, profiles.get(), key);
            result = result == 0 ? -4 : result;
            return true;
        }
        std::memset(profile.get(), 0, sizeof *profile);
        read_common(entry.get(), *profile);
        if (profile->vpn_type == VPN_TYPE_IPSEC)
            read_ipsec(entry.get(), profile->settings.ipsec, conf.ipsec_block_ipv6);
        else
            read_ssl(entry.get(), *profile);
        const bool shown = conf.disallow_personal_vpn == 0 || profile->read_only != 0;
        if (profile->name[0] == '\0' || (shown && vpnconf_set_profile(&conf, profile.get()) != 0)) {
            keep_entry(conf, profiles.get(), key);
            result = result == 0 ? -4 : result;
        } else if (!shown) {
            keep_entry(conf, profiles.get(), key);
        }
        return true;
    });
    OPENSSL_cleanse(profile.get(), sizeof *profile);
    return listed ? result : -5;
}

// ---- writing ----

// False when the text cannot be stored (not UTF-8, no memory).
bool write_text(dic_t *d, const char *key, const char *text)
{
    return dic_set_str(d, key, text) == 0;
}

template <size_t N>
bool write_texts(dic_t *d, const text_key (&keys)[N], const void *rec)
{
    for (const auto &k : keys)
        if (!write_text(d, k.key, k.in(rec)))
            return false;
    return true;
}

template <size_t N>
bool write_scripts(dic_t *d, const text_key (&keys)[N], const void *rec)
{
    for (const auto &k : keys)
        if (k.in(rec)[0] != '\0' && !write_text(d, k.key, k.in(rec)))
            return false;
    return true;
}

bool write_secret(dic_t *d, const char *key, const char *plain)
{
    store::use_suite_key_file();
    heap_text enc(enc_enc_str(plain));
    return enc && write_text(d, key, enc.get());
}

void write_common(dic_t *d, const vpn_profile_t &p)
{
    dic_set_int(d, "PromptForAuthentication", p.prompt_for_auth);
    dic_set_int(d, "PromptForCertificate", p.prompt_for_cert);
    dic_set_int(d, "WarnInvalidServerCertificate", p.warn_invalid_cert);
    dic_set_int(d, "ReadOnly", p.read_only);
    dic_set_int(d, "KeepRunning", p.keep_running);
    dic_set_int(d, "KeepRunningMaxRetry", p.keep_running_max_retry);
    dic_set_int(d, "AllowSavePassword", p.allow_save_password);
    dic_set_int(d, "AllowAutoConnect", p.allow_auto_connect);
    dic_set_int(d, "AllowKeepRunning", p.allow_keep_running);
    dic_set_int(d, "ShowPasscode", p.show_passcode);
    dic_set_int(d, "GotSettingsFromPLK", p.got_settings_from_plk);
    dic_set_int(d, "VpnType", p.vpn_type == VPN_TYPE_SSL ? 0 : 1);
}

bool write_ipsec(dic_t *d, const ipsec_conn_config_t &c)
{
    if (!write_texts(d, kIpsecTexts, &c) || !write_scripts(d, kIpsecScripts, &c))
        return false;
    if (c.password[0] != '\0' && !write_secret(d, "Password", c.password))
        return false;
    dic_set_int(d, "AuthMethod", c.auth_method);
    if (!(c.auth_method != 0 ? write_text(d, "AuthInfo", c.psk) : write_secret(d, "AuthInfo", c.psk)))
        return false;
    dic_set_int(d, "Phase1DHGroup", c.ike_dh_group);
    dic_set_int(d, "Phase1KeyLifeSec", c.p1_key_life);
    dic_set_int(d, "EnableDPD", c.dpd_enabled);
    dic_set_int(d, "EnableNATT", c.natt_enabled);
    dic_set_int(d, "EnableXAuth", c.xauth_enabled);
    dic_set_int(d, "EnableVIP", c.vip_enabled);
    dic_set_int(d, "EnableModeConfig", c.mode_cfg_enabled);
    dic_set_int(d, "EnableLocalLan", c.local_lan_enabled);
    dic_set_int(d, "Phase2DHGroup", c.p2_dh_group);
    dic_set_int(d, "Phase2PFSEnabled", c.p2_pfs_enabled);
    dic_set_int(d, "Phase2KeyLifeSec", c.p2_key_life);
    return true;
}

bool write_ssl(dic_t *d, vpn_profile_t &p)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    if (!write_texts(d, kSslTexts, &c) || !write_scripts(d, kSslScripts, &c))
        return false;
    if (c.port <= 0)
        c.port = 443;
    dic_set_int(d, "ServerPort", c.port);
    if (!(c.password[0] == '\0' ? write_text(d, "Password", "") : write_secret(d, "Password", c.password)))
        return false;
    dic_set_int(d, "ProxyPort", c.proxy_port);
    dic_set_int(d, "EnableCustomPort", p.custom_port);
    dic_set_int(d, "CertCheckMode", c.cert_check_mode);
    return true;
}

// The profile's dictionary; null when it cannot be written whole.
dic_ptr profile_dictionary(vpn_profile_t &p)
{
    dic_ptr d(dic_create());
    if (!d || !profile_fits(p) || !write_texts(d.get(), kCommonTexts, &p))
        return nullptr;
    write_common(d.get(), p);
    const bool written = p.vpn_type == VPN_TYPE_SSL ? write_ssl(d.get(), p) : write_ipsec(d.get(), p.settings.ipsec);
    return written ? std::move(d) : nullptr;
}

// Puts every kept entry into `profiles`; false when one cannot be.
bool put_kept_entries(const vpnconf_t &conf, dic_t *profiles)
{
    if (conf.kept_entries == nullptr)
        return true;
    bool ok = true;
    const bool listed = store::for_each_key(conf.kept_entries, [&](const char *key) {
        ok = key != nullptr && dic_copy_key(profiles, conf.kept_entries, key) == 0;
        return ok;
    });
    return listed && ok;
}

const char *conf_file_name(const char *dir)
{
    char conf_dir[1024];
    if (dir == nullptr) {
        if (hvcc_get_conf_dir(conf_dir, sizeof conf_dir) != 0)
            conf_dir[0] = '\0';
        dir = conf_dir;
    }
    std::snprintf(g_file_name, sizeof g_file_name, "%s/%s", dir, VPNCONF_FILE_NAME);
    return g_file_name;
}

} // namespace

extern "C" {

vpnconf_t *vpnconf_create(void)
{
    auto *conf = static_cast<vpnconf_t *>(std::calloc(1, sizeof(vpnconf_t)));
    if (conf == nullptr)
        return nullptr;
    conf->ipsec_block_ipv6 = 1;
    conf->enable_ipsec = 1;
    conf->enable_ssl = 1;
    conf->profiles = parray_create(0);
    if (conf->profiles == nullptr) {
        std::free(conf);
        return nullptr;
    }
    return conf;
}

int vpnconf_destroy(vpnconf_t *conf)
{
    if (conf == nullptr)
        return -1;
    if (conf->profiles) {
        for (int i = 0; i < parray_count(conf->profiles); ++i)
            OPENSSL_cleanse(parray_at(conf->profiles, i), sizeof(vpn_profile_t));
        parray_destroy_free(conf->profiles);
    }
    if (conf->kept_entries)
        dic_destroy(conf->kept_entries);
    std::free(conf);
    return 0;
}

vpn_profile_t *vpnconf_get_profile(vpnconf_t *conf, const char *name)
{
    if (conf == nullptr || conf->profiles == nullptr || name == nullptr)
        return nullptr;
    int count = parray_count(conf->profiles);
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p && std::strcmp(p->name, name) == 0)
            return p;
    }
    return nullptr;
}

int vpnconf_set_profile(vpnconf_t *conf, const vpn_profile_t *profile)
{
    if (conf == nullptr || conf->profiles == nullptr || profile == nullptr || profile->name[0] == '\0' ||
        !profile_fits(*profile))
        return -1;
    auto *copy = static_cast<vpn_profile_t *>(std::malloc(sizeof(vpn_profile_t)));
    if (copy == nullptr)
        return -2;
    std::memcpy(copy, profile, sizeof *copy);
    vpnconf_delete_profile(conf, copy->name);
    if (parray_add(conf->profiles, copy) != 0) {
        std::free(copy);
        return -2;
    }
    return 0;
}

int vpnconf_delete_profile(vpnconf_t *conf, const char *name)
{
    if (conf == nullptr || name == nullptr)
        return -1;
    vpn_profile_t *p = vpnconf_get_profile(conf, name);
    if (p == nullptr)
        return 0;
    parray_del(conf->profiles, p);
    std::free(p);
    return 0;
}

int vpnconf_delete_readonly_profile(vpnconf_t *conf)
{
    if (conf == nullptr || conf->profiles == nullptr)
        return -1;
    // Walks back to front so that removing an entry does not skip the next.
    for (int i = parray_count(conf->profiles) - 1; i >= 0; --i) {
        auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p && p->read_only != 0) {
            parray_del(conf->profiles, p);
            std::free(p);
        }
    }
    return 0;
}

int vpnconf_save_to_file_or_fd(vpnconf_t *conf, const char *path, int fd)
{
    if (conf == nullptr)
        return -1;
    dic_ptr top(dic_create());
    if (!top)
        return -1;
    dic_ptr profiles(dic_create());
    if (!profiles)
        return -2;

    if (!write_text(top.get(), "AutoStartVPN", conf->auto_start) ||
        (conf->default_name[0] != '\0' && !write_text(top.get(), "DefaultVPN", conf->default_name)))
        return -1;
    dic_set_int(top.get(), "AutoStartVPNOnlyOffNet", conf->auto_start_only_off_net);
    dic_set_int(top.get(), "DisallowPersonalVPN", conf->disallow_personal_vpn);
    dic_set_int(top.get(), "IpsecShouldBlockIpv6", conf->ipsec_block_ipv6);
    dic_set_int(top.get(), "DisableConnectDisconnect", conf->disable_connect_disconnect);
    dic_set_int(top.get(), "EnableIPSec", conf->enable_ipsec);
    dic_set_int(top.get(), "EnableSSL", conf->enable_ssl);

    // Kept entries first: a profile of the record takes the place of an
    // entry under its name.
    if (!put_kept_entries(*conf, profiles.get()))
        return -3;
    int count = parray_count(conf->profiles);
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p == nullptr)
            continue;
        dic_ptr d = profile_dictionary(*p);
        if (!d || dic_set_dic(profiles.get(), p->name, d.get()) != 0)
            return -3;
    }
    dic_set_dic(top.get(), "Profiles", profiles.get());

    if (path != nullptr && path[0] != '\0')
        return dic_save_to_file(top.get(), path);
    if (fd >= 0)
        return dic_save_to_fd(top.get(), fd);
    return -3;
}

int vpnconf_load_frome_file(vpnconf_t *conf, const char *path, int fd)
{
    if (conf == nullptr)
        return -1;
    dic_ptr top;
    if (path != nullptr && path[0] != '\0')
        top.reset(dic_load_from_file(path));
    else if (fd >= 0)
        top.reset(dic_load_from_fd(fd));
    else
        return -1;
    if (!top)
        return -2;
    read_top_level(top.get(), *conf);
    return read_profiles(top.get(), *conf);
}

vpnconf_t *vpnconf_get_config(void)
{
    vpnconf_t *conf = vpnconf_create();
    if (conf != nullptr)
        vpnconf_load_frome_file(conf, vpnconf_get_default_conf_file_name(), -1);
    return conf;
}

int vpnconf_save_config_to_file(vpnconf_t *conf, const char *path)
{
    return vpnconf_save_to_file_or_fd(conf, path, -1);
}

vpnconf_t *vpnconf_get_config_from_fd(int fd)
{
    if (fd < 0)
        return nullptr;
    vpnconf_t *conf = vpnconf_create();
    if (conf != nullptr)
        vpnconf_load_frome_file(conf, nullptr, fd);
    return conf;
}

int vpnconf_save_config_to_fd(vpnconf_t *conf, int fd)
{
    return vpnconf_save_to_file_or_fd(conf, nullptr, fd);
}

int vpnconf_set_default_vpn(const char *name)
{
    if (name == nullptr)
        name = "";
    if (std::strlen(name) >= sizeof(vpnconf_t::default_name))
        return -4;
    const std::string path = vpnconf_get_default_conf_file_name();
    std::unique_ptr<vpnconf_t, decltype(&vpnconf_destroy)> conf(vpnconf_create(), &vpnconf_destroy);
    if (!conf)
        return -1;
    int rc = vpnconf_load_frome_file(conf.get(), path.c_str(), -1);
    // Only a file that is not there may be written from the defaults; any
    // other that did not load whole stays as it is. Entries the load did not
    // take (-4) are kept in the record and written back.
    if (rc == -2 && access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        rc = 0;
    if (rc != 0 && rc != -4)
        return rc;
    copy_cut(conf->default_name, name);
    return vpnconf_save_to_file_or_fd(conf.get(), path.c_str(), -1);
}

const char *vpnconf_get_conf_file_name(const char *dir)
{
    return conf_file_name(dir);
}

const char *vpnconf_get_default_conf_file_name(void)
{
    return conf_file_name(nullptr);
}

} // extern "C"
