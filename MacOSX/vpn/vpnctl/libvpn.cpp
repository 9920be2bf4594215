// VPN profile store over the dictionary store.
//
// A load remembers the file it read: the top-level dictionary and, for each
// profile it took, that profile's dictionary and the profile as the load
// made it. A save writes every field the caller changed from the record,
// and every other value as the file held it, so that what the record cannot
// hold (unknown keys, texts longer than their fields, numbers outside their
// range, secrets that do not decode) survives a load and a save.
#include "vpn/vpnctl/libvpn.h"
#include "common/no_throw.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/common.h"
#include "common/dic.h"
#include "common/fixed_text.h"
#include "common/serv_api/store_kept.h"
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

// A field of a profile (offset from the start of vpn_profile_t) and the key
// it is kept under.
struct field_key {
    const char *key;
    size_t offset;
    size_t size;

    char *in(void *rec) const { return static_cast<char *>(rec) + offset; }
    const char *in(const void *rec) const { return static_cast<const char *>(rec) + offset; }
};

#define COMMON(key, field) field_key{key, offsetof(vpn_profile_t, field), sizeof(vpn_profile_t::field)}
#define SSL(key, field)                                                                                         \
    field_key{key, offsetof(vpn_profile_t, settings) + offsetof(sslvpn_conn_config_t, field),                  \
              sizeof(sslvpn_conn_config_t::field)}
#define IPSEC(key, field)                                                                                       \
    field_key{key, offsetof(vpn_profile_t, settings) + offsetof(ipsec_conn_config_t, field),                   \
              sizeof(ipsec_conn_config_t::field)}

constexpr field_key kCommonTexts[] = {
    COMMON("Name", name),
    COMMON("Comment", comment),
};
constexpr field_key kCommonInts[] = {
    COMMON("PromptForAuthentication", prompt_for_auth),
    COMMON("PromptForCertificate", prompt_for_cert),
    COMMON("WarnInvalidServerCertificate", warn_invalid_cert),
    COMMON("ReadOnly", read_only),
    COMMON("KeepRunning", keep_running),
    COMMON("KeepRunningMaxRetry", keep_running_max_retry),
    COMMON("AllowSavePassword", allow_save_password),
    COMMON("AllowAutoConnect", allow_auto_connect),
    COMMON("AllowKeepRunning", allow_keep_running),
    COMMON("ShowPasscode", show_passcode),
    COMMON("GotSettingsFromPLK", got_settings_from_plk),
    COMMON("VpnType", vpn_type),
};

// Server comes first: without it nothing else of an SSL-VPN profile is read.
constexpr field_key kSslTexts[] = {
    SSL("Server", server),
    SSL("User", user),
    SSL("ProxyAddress", proxy_server),
    SSL("ProxyUser", proxy_user),
    SSL("ProxyPassword", proxy_password),
    SSL("AuthInfo", auth_info),
};
constexpr field_key kSslScripts[] = {
    SSL("OnConnectScript", onconnect_script),
    SSL("OnDisconnectScript", ondisconnect_script),
};
constexpr field_key kSslPassword = SSL("Password", password);
constexpr field_key kSslInts[] = {
    SSL("ServerPort", port),
    SSL("ProxyPort", proxy_port),
    COMMON("EnableCustomPort", custom_port),
    SSL("CertCheckMode", cert_check_mode),
};

constexpr field_key kIpsecTexts[] = {
    IPSEC("Server", server),
    IPSEC("User", user),
    IPSEC("ExchangeMode", ike_exg_mode),
    IPSEC("Phase1Proposals", p1_props),
    IPSEC("RemoteNetAddress", remote_net),
    IPSEC("VIPAddress", vip),
    IPSEC("VIPMask", vmask),
    IPSEC("DNS", vdns),
    IPSEC("LocalID", local_id),
};
constexpr field_key kIpsecScripts[] = {
    IPSEC("OnConnectScript", onconnect_script),
    IPSEC("OnDisconnectScript", ondisconnect_script),
};
constexpr field_key kIpsecPassword = IPSEC("Password", password);
// The pre-shared key, or the certificate identity for the other methods.
constexpr field_key kIpsecPsk = IPSEC("AuthInfo", psk);
constexpr field_key kIpsecInts[] = {
    IPSEC("AuthMethod", auth_method),
    IPSEC("Phase1DHGroup", ike_dh_group),
    IPSEC("Phase1KeyLifeSec", p1_key_life),
    IPSEC("EnableDPD", dpd_enabled),
    IPSEC("EnableNATT", natt_enabled),
    IPSEC("EnableXAuth", xauth_enabled),
    IPSEC("EnableVIP", vip_enabled),
    IPSEC("EnableModeConfig", mode_cfg_enabled),
    IPSEC("EnableLocalLan", local_lan_enabled),
    IPSEC("Phase2DHGroup", p2_dh_group),
    IPSEC("Phase2PFSEnabled", p2_pfs_enabled),
    IPSEC("Phase2KeyLifeSec", p2_key_life),
};

#undef COMMON
#undef SSL
#undef IPSEC

// The top-level keys and their fields in vpnconf_t.
struct top_key {
    const char *key;
    size_t offset;
    size_t size;
};
#define TOP(key, field) top_key{key, offsetof(vpnconf_t, field), sizeof(vpnconf_t::field)}
constexpr top_key kTopTexts[] = {TOP("AutoStartVPN", auto_start), TOP("DefaultVPN", default_name)};
constexpr top_key kTopInts[] = {
    TOP("AutoStartVPNOnlyOffNet", auto_start_only_off_net), TOP("DisallowPersonalVPN", disallow_personal_vpn),
    TOP("IpsecShouldBlockIpv6", ipsec_block_ipv6),          TOP("DisableConnectDisconnect", disable_connect_disconnect),
    TOP("EnableIPSec", enable_ipsec),                       TOP("EnableSSL", enable_ssl),
};
#undef TOP

// Whether the field's text ends within the field.
bool ends(const field_key &k, const void *rec)
{
    return std::memchr(k.in(rec), '\0', k.size) != nullptr;
}

// Whether the field's text can be written as a property-list text and read
// back as it is. Secrets are written encrypted and need only end.
bool fits(const field_key &k, const void *rec)
{
    return ends(k, rec) && pl::valid_utf8(k.in(rec));
}

template <size_t N>
bool all_fit(const field_key (&keys)[N], const void *rec)
{
    for (const auto &k : keys)
        if (!fits(k, rec))
            return false;
    return true;
}

bool known_cert_check_mode(int32_t mode)
{
    return mode >= SSLVPN_CERT_CHECK_NONE && mode <= SSLVPN_CERT_CHECK_SKIP;
}

bool profile_fits(const vpn_profile_t &p)
{
    if (!all_fit(kCommonTexts, &p))
        return false;
    if (p.vpn_type == VPN_TYPE_SSL)
        return all_fit(kSslTexts, &p) && all_fit(kSslScripts, &p) && ends(kSslPassword, &p) &&
               known_cert_check_mode(p.settings.ssl.cert_check_mode);
    return all_fit(kIpsecTexts, &p) && all_fit(kIpsecScripts, &p) && ends(kIpsecPassword, &p) &&
           (p.settings.ipsec.auth_method == 0 ? ends(kIpsecPsk, &p) : fits(kIpsecPsk, &p));
}

// ---- reading ----

// An integer key; -1 when it is missing, not a number or outside the 32-bit
// range (which no field can hold), as a missing key reads.
int32_t int_of(const dic_t *d, const char *key)
{
    int32_t v = -1;
    return dic_get_int_checked(d, key, &v) == 0 ? v : -1;
}

// A string key copied into its field, cut between characters to the field;
// false when the key is missing, not a text or not UTF-8 (which no save
// could write back).
bool read_text(const dic_t *d, const field_key &k, void *rec)
{
    heap_text v(dic_get_str(d, k.key));
    if (!v || !pl::valid_utf8(v.get()))
        return false;
    fixed_text::copy_cut_chars(k.in(rec), k.size, v.get());
    return true;
}

template <size_t N>
void read_texts(const dic_t *d, const field_key (&keys)[N], void *rec)
{
    for (const auto &k : keys)
        read_text(d, k, rec);
}

// A stored-secret text, decrypted into its field. One that does not decrypt
// (or does not fit) leaves the field empty and is noted, so that the save
// writes the stored text back while the field stays empty.
void read_secret(const dic_t *d, const field_key &k, void *rec, std::vector<std::string> &unreadable)
{
    if (!store::has_key(d, k.key))
        return;
    heap_text v(dic_get_str(d, k.key));
    heap_text plain(v && store::use_suite_key_file() ? enc_dec_str(v.get()) : nullptr);
    if (plain && std::strlen(plain.get()) < k.size) {
        copy_cut(k.in(rec), k.size, plain.get());
    } else {
        copy_cut(k.in(rec), k.size, "");
        unreadable.emplace_back(k.key);
    }
    if (plain)
        OPENSSL_cleanse(plain.get(), strlen(plain.get()));
}

void take_if_nonneg(const dic_t *d, const char *key, int32_t &field)
{
    int32_t v = int_of(d, key);
    if (v >= 0)
        field = v;
}

void take_if_positive(const dic_t *d, const char *key, int32_t &field)
{
    int32_t v = int_of(d, key);
    if (v > 0)
        field = v;
}

int32_t int_or(const dic_t *d, const char *key, int32_t fallback)
{
    int32_t v = int_of(d, key);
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
    p.vpn_type = int_of(d, "VpnType") == 0 ? VPN_TYPE_SSL : VPN_TYPE_IPSEC;
}

void read_ipsec(const dic_t *d, vpn_profile_t &p, int32_t block_ipv6, std::vector<std::string> &unreadable)
{
    ipsec_conn_config_t &c = p.settings.ipsec;
    read_texts(d, kIpsecTexts, &p);
    read_secret(d, kIpsecPassword, &p, unreadable);
    take_if_nonneg(d, "AuthMethod", c.auth_method);
    if (c.auth_method != 0) {
        read_text(d, kIpsecPsk, &p);
        c.cert_storage = 1;
    } else {
        read_secret(d, kIpsecPsk, &p, unreadable);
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
    read_texts(d, kIpsecScripts, &p);
    c.adv_settings_enabled = 1;
    c.block_ipv6 = block_ipv6;
}

void read_ssl(const dic_t *d, vpn_profile_t &p, std::vector<std::string> &unreadable)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    // A profile that never chose how the gateway's certificate is checked,
    // or holds a mode this system has no meaning for, asks.
    int32_t mode = int_of(d, "CertCheckMode");
    c.cert_check_mode = known_cert_check_mode(mode) ? mode : kDefaultCertCheckMode;
    if (!read_text(d, kSslTexts[0], &p) || c.server[0] == '\0')
        return;
    read_texts(d, kSslTexts, &p);
    take_if_positive(d, "ServerPort", c.port);
    read_secret(d, kSslPassword, &p, unreadable);
    take_if_positive(d, "ProxyPort", c.proxy_port);
    read_texts(d, kSslScripts, &p);
    int32_t custom = int_of(d, "EnableCustomPort");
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

std::string bytes_of(const vpn_profile_t &p)
{
    return std::string(reinterpret_cast<const char *>(&p), sizeof p);
}

const store::loaded_item *item_named(const vpnconf_t &conf, const char *name)
{
    if (conf.kept == nullptr)
        return nullptr;
    for (const auto &item : conf.kept->items) {
        const auto *loaded = reinterpret_cast<const vpn_profile_t *>(item.record.data());
        if (std::strncmp(loaded->name, name, sizeof loaded->name) == 0)
            return &item;
    }
    return nullptr;
}

int read_profiles(const dic_t *top, vpnconf_t &conf)
{
    dic_ptr profiles(dic_get_dic(top, "Profiles"));
    if (!profiles)
        return -3;
    int result = 0;
    std::set<std::string> taken;  // names this load gave the record
    auto profile = std::make_unique<vpn_profile_t>();
    const bool listed = store::for_each_key(profiles.get(), [&](const char *key) {
        if (key == nullptr) {
            result = -6;
            return true;
        }
        // An entry that cannot be read skips only itself and stays in the file.
        dic_ptr entry(dic_get_dic(profiles.get(), key));
        if (!entry) {
            store::keep_entry(conf.kept, profiles.get(), key);
            result = result == 0 ? -4 : result;
            return true;
        }
        std::memset(profile.get(), 0, sizeof *profile);
        std::vector<std::string> unreadable;
        read_common(entry.get(), *profile);
        if (profile->vpn_type == VPN_TYPE_IPSEC)
            read_ipsec(entry.get(), *profile, conf.ipsec_block_ipv6, unreadable);
        else
            read_ssl(entry.get(), *profile, unreadable);
        const bool shown = conf.disallow_personal_vpn == 0 || profile->read_only != 0;
        // A second profile of a name already loaded, or one without a name,
        // has no place in the record: it stays in the file as it is.
        const bool duplicate = taken.count(profile->name) != 0;
        if (profile->name[0] == '\0' || duplicate ||
            (shown && vpnconf_set_profile(&conf, profile.get()) != 0)) {
            store::keep_entry(conf.kept, profiles.get(), key);
            result = result == 0 ? -4 : result;
        } else if (!shown) {
            store::keep_entry(conf.kept, profiles.get(), key);
        } else {
            taken.insert(profile->name);
            if (conf.kept != nullptr)
                conf.kept->items.push_back({key, dic_ptr(dic_share(entry.get())), bytes_of(*profile), unreadable});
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

bool write_secret(dic_t *d, const char *key, const char *plain)
{
    if (!store::use_suite_key_file())
        return false;  // the key the installation chose cannot be read
    heap_text enc(enc_enc_str(plain));
    return enc && write_text(d, key, enc.get());
}

// A profile's dictionary: what the caller changed since the load as the
// record holds it, the rest as the file held it.
class profile_writer {
public:
    profile_writer(dic_t *d, const vpn_profile_t &p, const store::loaded_item *item) : d_(d), p_(p), item_(item) {}

    // Whether the field still holds what the load left there.
    bool unchanged(const field_key &k, bool text) const
    {
        if (item_ == nullptr)
            return false;
        const char *then = item_->record.data() + k.offset;
        const char *now = k.in(&p_);
        if (!text)
            return std::memcmp(then, now, k.size) == 0;
        const size_t n = strnlen(now, k.size);
        return strnlen(then, k.size) == n && std::memcmp(then, now, n) == 0;
    }
    // The file's value of an unchanged field; false when the record's value
    // is to be written.
    bool kept(const field_key &k, bool text) const
    {
        return unchanged(k, text) && dic_copy_key(d_, item_->entry.get(), k.key) == 0;
    }
    // Whether an unchanged field goes back as the file's own value.
    bool keeps_file_value(const field_key &k, bool text) const
    {
        return unchanged(k, text) && store::has_key(item_->entry.get(), k.key);
    }
    bool unreadable(const field_key &k) const
    {
        return item_ != nullptr &&
               std::find(item_->unreadable.begin(), item_->unreadable.end(), k.key) != item_->unreadable.end();
    }

    template <size_t N>
    bool texts(const field_key (&keys)[N], bool only_set = false)
    {
        for (const auto &k : keys)
            if (!kept(k, true) && (!only_set || k.in(&p_)[0] != '\0') && !write_text(d_, k.key, k.in(&p_)))
                return false;
        return true;
    }
    template <size_t N>
    void ints(const field_key (&keys)[N])
    {
        for (const auto &k : keys)
            if (!kept(k, false))
                dic_set_int(d_, k.key, *reinterpret_cast<const int32_t *>(k.in(&p_)));
    }
    // What an empty secret field writes.
    enum class when_empty { nothing, empty_text, encrypted };

    // A secret that did not decode is written back as stored while its
    // field stays empty.
    bool secret(const field_key &k, when_empty empty)
    {
        if (kept(k, true))
            return true;
        const char *plain = k.in(&p_);
        if (plain[0] != '\0' || empty == when_empty::encrypted)
            return write_secret(d_, k.key, plain);
        return empty == when_empty::nothing || write_text(d_, k.key, "");
    }
    // Every key of the file's entry that this store does not read for a
    // profile of its kind.
    void unknown(const std::set<std::string_view> &known)
    {
        if (item_ == nullptr)
            return;
        store::for_each_key(item_->entry.get(), [&](const char *key) {
            if (key != nullptr && known.count(key) == 0 && !store::has_key(d_, key))
                dic_copy_key(d_, item_->entry.get(), key);
            return true;
        });
    }

private:
    dic_t *d_;
    const vpn_profile_t &p_;
    const store::loaded_item *item_;
};

template <size_t N>
void add_keys(std::set<std::string_view> &known, const field_key (&keys)[N])
{
    for (const auto &k : keys)
        known.insert(k.key);
}

bool write_ipsec(profile_writer &w, const vpn_profile_t &p)
{
    using empty = profile_writer::when_empty;
    if (!w.texts(kIpsecTexts) || !w.texts(kIpsecScripts, true) || !w.secret(kIpsecPassword, empty::nothing))
        return false;
    w.ints(kIpsecInts);
    // The pre-shared key (method 0) is a secret, written also when empty;
    // another method's certificate identity is plain text.
    static constexpr field_key identity[] = {kIpsecPsk};
    return p.settings.ipsec.auth_method != 0 ? w.texts(identity) : w.secret(kIpsecPsk, empty::encrypted);
}

bool write_ssl(profile_writer &w, vpn_profile_t &p)
{
    sslvpn_conn_config_t &c = p.settings.ssl;
    if (!w.texts(kSslTexts) || !w.texts(kSslScripts, true))
        return false;
    // A record without a port is written with the default one, unless its
    // file holds a port the load could not take and the caller left it.
    if (c.port <= 0 && !w.keeps_file_value(kSslInts[0], false))
        c.port = 443;
    w.ints(kSslInts);
    return w.secret(kSslPassword, profile_writer::when_empty::empty_text);
}

// The profile's dictionary; null when it cannot be written whole.
dic_ptr profile_dictionary(vpn_profile_t &p, const store::loaded_item *item)
{
    dic_ptr d(dic_create());
    if (!d || !profile_fits(p))
        return nullptr;
    profile_writer w(d.get(), p, item);
    if (!w.texts(kCommonTexts))
        return nullptr;
    w.ints(kCommonInts);
    std::set<std::string_view> known;
    add_keys(known, kCommonTexts);
    add_keys(known, kCommonInts);
    bool written;
    if (p.vpn_type == VPN_TYPE_SSL) {
        written = write_ssl(w, p);
        add_keys(known, kSslTexts);
        add_keys(known, kSslScripts);
        add_keys(known, kSslInts);
        known.insert(kSslPassword.key);
    } else {
        written = write_ipsec(w, p);
        add_keys(known, kIpsecTexts);
        add_keys(known, kIpsecScripts);
        add_keys(known, kIpsecInts);
        known.insert(kIpsecPassword.key);
        known.insert(kIpsecPsk.key);
    }
    if (!written)
        return nullptr;
    w.unknown(known);
    return d;
}

bool is_top_key(std::string_view key)
{
    for (const auto &k : kTopTexts)
        if (key == k.key)
            return true;
    for (const auto &k : kTopInts)
        if (key == k.key)
            return true;
    return key == "Profiles";
}

int write_top_level(dic_t *top, const vpnconf_t &conf)
{
    const store_kept *kept = conf.kept;
    for (const auto &k : kTopTexts) {
        const char *text = reinterpret_cast<const char *>(&conf) + k.offset;
        if (store::text_unchanged(kept, &conf, k.offset, k.size) && store::put_loaded(kept, top, k.key))
            continue;
        // The auto-start profile is written also when empty.
        if ((text[0] != '\0' || k.offset == offsetof(vpnconf_t, auto_start)) && !write_text(top, k.key, text))
            return -1;
    }
    for (const auto &k : kTopInts) {
        if (store::field_unchanged(kept, &conf, k.offset, k.size) && store::put_loaded(kept, top, k.key))
            continue;
        dic_set_int(top, k.key, *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(&conf) + k.offset));
    }
    store::put_unknown(kept, top, is_top_key);
    return 0;
}

int write_profiles(dic_t *profiles, const vpnconf_t &conf)
{
    // Kept entries first: a profile of the record takes the place of an
    // entry under its name.
    store::put_kept(conf.kept, profiles);
    std::set<std::string> used;
    for (int i = 0; i < parray_count(conf.profiles); ++i) {
        auto *p = static_cast<vpn_profile_t *>(parray_at(conf.profiles, i));
        if (p == nullptr)
            continue;
        // A profile the load took goes back under the key it was read from;
        // the key of a profile new to the file is its name.
        const store::loaded_item *item = item_named(conf, p->name);
        std::string key = item != nullptr && used.count(item->key) == 0 ? item->key : std::string(p->name);
        if (used.count(key) != 0)
            return -3;
        dic_ptr d = profile_dictionary(*p, item);
        if (!d || dic_set_dic(profiles, key.c_str(), d.get()) != 0)
            return -3;
        used.insert(key);
    }
    return 0;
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

int save(vpnconf_t *conf, const char *path, int fd)
{
    if (conf == nullptr)
        return -1;
    if (store::check_save(conf->kept, VPNCONF_FILE_NAME) != 0)
        return VPNCONF_SAVE_REFUSED;
    dic_ptr top(dic_create());
    if (!top)
        return -1;
    dic_ptr profiles(dic_create());
    if (!profiles)
        return -2;
    if (write_top_level(top.get(), *conf) != 0)
        return -1;
    if (write_profiles(profiles.get(), *conf) != 0)
        return -3;
    dic_set_dic(top.get(), "Profiles", profiles.get());

    if ((path != nullptr && path[0] != '\0') || fd >= 0)
        return store::save(top.get(), path != nullptr && path[0] != '\0' ? path : nullptr, fd);
    return -3;
}

int load(vpnconf_t *conf, const char *path, int fd)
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
    if (!top) {
        // A file that is there but does not load is never saved over.
        if (path == nullptr || path[0] == '\0' || store::file_present(path))
            store::mark_lost(conf->kept, std::string("cannot read ") + (path && *path ? path : "the descriptor"));
        return -2;
    }
    read_top_level(top.get(), *conf);
    store::remember_load(conf->kept, top.get(), conf, sizeof *conf);
    if (conf->kept != nullptr)
        conf->kept->items.clear();
    const int result = read_profiles(top.get(), *conf);
    // Profiles that are there but cannot be listed are never saved over; a
    // file without them loses nothing.
    if ((result == -3 && store::has_key(top.get(), "Profiles")) || result == -5 || result == -6)
        store::mark_lost(conf->kept, "the profiles of the file cannot be read");
    return result;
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
    if (conf->kept != nullptr) {
        for (auto &item : conf->kept->items)
            OPENSSL_cleanse(item.record.data(), item.record.size());
        store::forget(conf->kept);
    }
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

int vpnconf_secret_state(vpnconf_t *conf, const char *name, const char *key)
{
    const vpn_profile_t *p = vpnconf_get_profile(conf, name);
    if (p == nullptr || key == nullptr)
        return -2;
    const field_key *field = nullptr;
    if (std::strcmp(key, "Password") == 0)
        field = p->vpn_type == VPN_TYPE_SSL ? &kSslPassword : &kIpsecPassword;
    else if (std::strcmp(key, "AuthInfo") == 0 && p->vpn_type == VPN_TYPE_IPSEC && p->settings.ipsec.auth_method == 0)
        field = &kIpsecPsk;
    if (field == nullptr)
        return -2;
    const profile_writer w(nullptr, *p, item_named(*conf, p->name));
    if (w.unreadable(*field) && w.unchanged(*field, true))
        return VPNCONF_SECRET_UNREADABLE;
    return field->in(p)[0] != '\0' ? VPNCONF_SECRET_SET : VPNCONF_SECRET_NONE;
}

int vpnconf_save_to_file_or_fd(vpnconf_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&] { return save(conf, path, fd); });
}

int vpnconf_load_frome_file(vpnconf_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-2, [&] { return load(conf, path, fd); });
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
