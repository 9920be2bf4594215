// VPN profile store over the dictionary store.
#include "vpn/vpnctl/libvpn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/common.h"
#include "common/dic.h"
#include "common/fixed_text.h"
#include "common/serv_api/store_util.h"
#include "enc_api.h"

namespace {

using store::dic_ptr;
using store::heap_text;
using fixed_text::copy_cut;

char g_file_name[1024];

// A string key copied into its field, at most max_chars characters; false
// when the key is missing or not a text.
template <size_t N>
bool read_text(const dic_t *d, const char *key, char (&dst)[N], size_t max_chars)
{
    heap_text v(dic_get_str(d, key));
    if (!v)
        return false;
    copy_cut(dst, v.get(), max_chars);
    return true;
}

// A stored-secret text, decrypted into its field; a text that does not
// decrypt leaves the field empty.
template <size_t N>
void read_secret(const dic_t *d, const char *key, char (&dst)[N], size_t max_chars)
{
    heap_text v(dic_get_str(d, key));
    if (!v)
        return;
    heap_text plain(enc_dec_str(v.get()));
    copy_cut(dst, plain ? plain.get() : "", max_chars);
    if (plain)
        std::memset(plain.get(), 0, strlen(plain.get()));
}

void write_secret(dic_t *d, const char *key, const char *plain)
{
    heap_text enc(enc_enc_str(plain));
    if (enc)
        dic_set_str(d, key, enc.get());
}

template <size_t N>
std::string field_text(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}

void set_text(dic_t *d, const char *key, const std::string &text)
{
    dic_set_str(d, key, text.c_str());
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
    read_text(d, "Name", p.name, 64);
    read_text(d, "Comment", p.comment, 127);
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
    read_text(d, "Server", c.server, 127);
    read_text(d, "User", c.user, 64);
    read_secret(d, "Password", c.password, 64);
    take_if_nonneg(d, "AuthMethod", c.auth_method);
    if (c.auth_method != 0) {
        read_text(d, "AuthInfo", c.psk, 511);
        c.cert_storage = 1;
    } else {
        read_secret(d, "AuthInfo", c.psk, 80);
    }
    read_text(d, "ExchangeMode", c.ike_exg_mode, 15);
    take_if_nonneg(d, "Phase1DHGroup", c.ike_dh_group);
    read_text(d, "Phase1Proposals", c.p1_props, 511);
    take_if_nonneg(d, "Phase1KeyLifeSec", c.p1_key_life);
    take_if_nonneg(d, "EnableDPD", c.dpd_enabled);
    take_if_nonneg(d, "EnableNATT", c.natt_enabled);
    take_if_nonneg(d, "EnableXAuth", c.xauth_enabled);
    take_if_nonneg(d, "EnableVIP", c.vip_enabled);
    take_if_nonneg(d, "EnableModeConfig", c.mode_cfg_enabled);
    take_if_nonneg(d, "EnableLocalLan", c.local_lan_enabled);
    read_text(d, "RemoteNetAddress", c.remote_net, 255);
    read_text(d, "VIPAddress", c.vip, 63);
    read_text(d, "VIPMask", c.vmask, 63);
    read_text(d, "DNS", c.vdns, 63);
    read_text(d, "LocalID", c.local_id, 255);
    take_if_nonneg(d, "Phase2DHGroup", c.p2_dh_group);
    c.p2_pfs_enabled = int_or(d, "Phase2PFSEnabled", 1);
    take_if_nonneg(d, "Phase2KeyLifeSec", c.p2_key_life);
    read_text(d, "OnConnectScript", c.onconnect_script, 4095);
    read_text(d, "OnDisconnectScript", c.ondisconnect_script, 4095);
    c.adv_settings_enabled = 1;
    c.block_ipv6 = block_ipv6;
}

void read_ssl(const dic_t *d, vpn_profile_t &p)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    if (!read_text(d, "Server", c.server, 255) || c.server[0] == '\0')
        return;
    take_if_positive(d, "ServerPort", c.port);
    read_text(d, "User", c.user, 64);
    read_secret(d, "Password", c.password, 63);
    read_text(d, "ProxyAddress", c.proxy_server, 127);
    take_if_positive(d, "ProxyPort", c.proxy_port);
    read_text(d, "ProxyUser", c.proxy_user, 63);
    read_text(d, "ProxyPassword", c.proxy_password, 63);
    read_text(d, "AuthInfo", c.auth_info, 1023);
    read_text(d, "OnConnectScript", c.onconnect_script, 4095);
    read_text(d, "OnDisconnectScript", c.ondisconnect_script, 4095);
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
    heap_text autostart(dic_get_str(d, "AutoStartVPN"));
    if (autostart && autostart.get()[0] != '\0')
        copy_cut(conf.auto_start, autostart.get(), 63);
    take_if_nonneg(d, "AutoStartVPNOnlyOffNet", conf.auto_start_only_off_net);
    take_if_nonneg(d, "DisallowPersonalVPN", conf.disallow_personal_vpn);
    conf.ipsec_block_ipv6 = int_or(d, "IpsecShouldBlockIpv6", 1);
    conf.disable_connect_disconnect = int_or(d, "DisableConnectDisconnect", 0);
    conf.enable_ipsec = int_or(d, "EnableIPSec", 1);
    conf.enable_ssl = int_or(d, "EnableSSL", 1);
}

int read_profiles(const dic_t *top, vpnconf_t &conf)
{
    dic_ptr profiles(dic_get_dic(top, "Profiles"));
    if (!profiles)
        return -3;
    int count = dic_get_count(profiles.get());
    if (count <= 0)
        return 0;
    char **keys = dic_get_keys(profiles.get());
    if (keys == nullptr)
        return -5;
    int result = 0;
    auto profile = std::make_unique<vpn_profile_t>();
    for (int i = 0; i < count; ++i) {
        if (keys[i] == nullptr) {
            result = -6;
            break;
        }
        dic_ptr entry(dic_get_dic(profiles.get(), keys[i]));
        if (!entry)
            break;
        std::memset(profile.get(), 0, sizeof *profile);
        read_common(entry.get(), *profile);
        if (profile->vpn_type == VPN_TYPE_IPSEC)
            read_ipsec(entry.get(), profile->settings.ipsec, conf.ipsec_block_ipv6);
        else
            read_ssl(entry.get(), *profile);
        if (profile->name[0] != '\0' && (conf.disallow_personal_vpn == 0 || profile->read_only != 0))
            vpnconf_set_profile(&conf, profile.get());
    }
    std::memset(profile.get(), 0, sizeof *profile);
    for (int i = 0; i < count; ++i)
        std::free(keys[i]);
    std::free(keys);
    return result;
}

void write_common(dic_t *d, const vpn_profile_t &p)
{
    set_text(d, "Name", field_text(p.name));
    set_text(d, "Comment", field_text(p.comment));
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

void write_scripts(dic_t *d, const std::string &on_connect, const std::string &on_disconnect)
{
    if (!on_connect.empty())
        set_text(d, "OnConnectScript", on_connect);
    if (!on_disconnect.empty())
        set_text(d, "OnDisconnectScript", on_disconnect);
}

void write_ipsec(dic_t *d, const ipsec_conn_config_t &c)
{
    set_text(d, "Server", field_text(c.server));
    set_text(d, "User", field_text(c.user));
    std::string password = field_text(c.password);
    if (!password.empty())
        write_secret(d, "Password", password.c_str());
    dic_set_int(d, "AuthMethod", c.auth_method);
    if (c.auth_method != 0)
        set_text(d, "AuthInfo", field_text(c.psk));
    else
        write_secret(d, "AuthInfo", field_text(c.psk).c_str());
    set_text(d, "ExchangeMode", field_text(c.ike_exg_mode));
    dic_set_int(d, "Phase1DHGroup", c.ike_dh_group);
    set_text(d, "Phase1Proposals", field_text(c.p1_props));
    dic_set_int(d, "Phase1KeyLifeSec", c.p1_key_life);
    dic_set_int(d, "EnableDPD", c.dpd_enabled);
    dic_set_int(d, "EnableNATT", c.natt_enabled);
    dic_set_int(d, "EnableXAuth", c.xauth_enabled);
    dic_set_int(d, "EnableVIP", c.vip_enabled);
    dic_set_int(d, "EnableModeConfig", c.mode_cfg_enabled);
    dic_set_int(d, "EnableLocalLan", c.local_lan_enabled);
    set_text(d, "RemoteNetAddress", field_text(c.remote_net));
    set_text(d, "VIPAddress", field_text(c.vip));
    set_text(d, "VIPMask", field_text(c.vmask));
    set_text(d, "DNS", field_text(c.vdns));
    set_text(d, "LocalID", field_text(c.local_id));
    dic_set_int(d, "Phase2DHGroup", c.p2_dh_group);
    dic_set_int(d, "Phase2PFSEnabled", c.p2_pfs_enabled);
    dic_set_int(d, "Phase2KeyLifeSec", c.p2_key_life);
    write_scripts(d, field_text(c.onconnect_script), field_text(c.ondisconnect_script));
}

void write_ssl(dic_t *d, vpn_profile_t &p)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    set_text(d, "Server", field_text(c.server));
    if (c.port <= 0)
        c.port = 443;
    dic_set_int(d, "ServerPort", c.port);
    set_text(d, "User", field_text(c.user));
    std::string password = field_text(c.password);
    if (password.empty())
        set_text(d, "Password", "");
    else
        write_secret(d, "Password", password.c_str());
    set_text(d, "ProxyAddress", field_text(c.proxy_server));
    dic_set_int(d, "ProxyPort", c.proxy_port);
    set_text(d, "ProxyUser", field_text(c.proxy_user));
    set_text(d, "ProxyPassword", field_text(c.proxy_password));
    set_text(d, "AuthInfo", field_text(c.auth_info));
    write_scripts(d, field_text(c.onconnect_script), field_text(c.ondisconnect_script));
    dic_set_int(d, "EnableCustomPort", p.custom_port);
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
    if (conf->profiles)
        parray_destroy_free(conf->profiles);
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
    if (conf == nullptr || conf->profiles == nullptr || profile == nullptr || profile->name[0] == '\0')
        return -1;
    auto *copy = static_cast<vpn_profile_t *>(std::malloc(sizeof(vpn_profile_t)));
    if (copy == nullptr)
        return -2;
    std::memcpy(copy, profile, sizeof *copy);
    copy->name[sizeof copy->name - 1] = '\0';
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

    set_text(top.get(), "AutoStartVPN", field_text(conf->auto_start));
    dic_set_int(top.get(), "AutoStartVPNOnlyOffNet", conf->auto_start_only_off_net);
    dic_set_int(top.get(), "DisallowPersonalVPN", conf->disallow_personal_vpn);
    dic_set_int(top.get(), "IpsecShouldBlockIpv6", conf->ipsec_block_ipv6);
    dic_set_int(top.get(), "DisableConnectDisconnect", conf->disable_connect_disconnect);
    dic_set_int(top.get(), "EnableIPSec", conf->enable_ipsec);
    dic_set_int(top.get(), "EnableSSL", conf->enable_ssl);

    int count = parray_count(conf->profiles);
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p == nullptr)
            continue;
        dic_ptr d(dic_create());
        if (!d)
            return -3;
        write_common(d.get(), *p);
        if (p->vpn_type == VPN_TYPE_SSL)
            write_ssl(d.get(), *p);
        else
            write_ipsec(d.get(), p->settings.ipsec);
        dic_set_dic(profiles.get(), field_text(p->name).c_str(), d.get());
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
    vpnconf_t *conf = vpnconf_get_config();
    if (conf == nullptr)
        return -1;
    copy_cut(conf->default_name, name ? name : "", 63);
    int rc = vpnconf_save_to_file_or_fd(conf, vpnconf_get_default_conf_file_name(), -1);
    vpnconf_destroy(conf);
    return rc;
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
