#include "common/hvc_sys_config.h"

#include "common/common.h"
#include "common/customized_conf.h"
#include "common/dic.h"
#include "common/serv_api/store_util.h"
#include "common/serv_api/stored_secret.h"
#include "platform/commoncrypto/digest.h"
#include "platform/plist/proplist.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace {

// Built-in key text of this store's stored-secret values, which files
// written so far carry; an installation names its own with this setting of
// the suite's key file.
constexpr char HVC_CONF_PKEY[] = "&604Gre8n5sWoK0pTab1lz789?&";
constexpr char kKeySetting[] = "sysconf_secret_key";

// Written under "lock_pwd_enc" beside "lock_pwd_enc_v2": readers of the
// older form find a lock whose password nobody knows, not an unlocked suite.
constexpr char kLegacyLockValue[] =
    "Enc d46018ef5e4ed62ac9c870340805dc0cc743a5bd93bde0ec11b964cd888fa440f33e6a2e004617e0d859a5ffc1ddbc8fd848";

constexpr int kDefaultLogLevel = 2;

char g_name_buf[store::kNameBufSize];

struct conf_release {
    void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
};

bool vpn_only()
{
    const cusconf_t *c = cusconf_load();
    return c != nullptr && c->VPNOnly > 0;
}

// ---- loading ----

// An integer key, with -1 when it is missing.
int int_of(const dic_t *d, const char *key) { return dic_get_int(d, key); }

void take_positive(const dic_t *d, const char *key, int32_t &field)
{
    int v = int_of(d, key);
    if (v > 0)
        field = v;
}

void take_or(const dic_t *d, const char *key, int32_t &field, int fallback)
{
    int v = int_of(d, key);
    field = v < 0 ? fallback : v;
}

// Texts must stay savable: one that is not UTF-8 is not taken, and a cut
// falls between characters.
template <size_t N>
void take_text(const dic_t *d, const char *key, char (&field)[N])
{
    store::heap_text v(dic_get_str(d, key));
    if (v && pl::valid_utf8(v.get()))
        fixed_text::copy_cut_chars(field, v.get());
}

bool all_utf8(const parray_t *texts)
{
    for (int i = 0; i < parray_count(texts); ++i)
        if (!pl::valid_utf8(static_cast<const char *>(parray_at(texts, i))))
            return false;
    return true;
}

// A stored-secret key decoded into a text field; false when it does not decode.
template <size_t N>
bool take_secret(const dic_t *d, const char *key, char (&field)[N])
{
    store::heap_text stored(dic_get_str(d, key));
    store::heap_text plain(decode_encrypted_str(stored.get()));
    if (!plain)
        return false;
    store::copy_cut(field, N, plain.get());
    OPENSSL_cleanse(plain.get(), std::strlen(plain.get()));
    return true;
}

void load_keys(hvcsysconf_t &c, const dic_t *d)
{
    const bool only_vpn = vpn_only();

    take_positive(d, "proxy_type", c.proxy_type);
    take_text(d, "proxy_server", c.proxy_server);
    take_text(d, "proxy_user", c.proxy_user);
    take_text(d, "update_server", c.update_server);
    take_text(d, "remote_logging_server", c.remote_logging_server);
    take_secret(d, "proxy_password_enc", c.proxy_password);

    take_or(d, "proxy_port", c.proxy_port, 0);
    take_or(d, "proxy_update_enable", c.proxy_update_enable, 0);
    take_or(d, "hide_ads", c.hide_ads, 0);
    take_or(d, "remote_logging_upload_enabled", c.remote_logging_upload_enabled, 0);
    take_or(d, "remote_logging_log_type", c.remote_logging_log_type, 0);
    take_or(d, "remote_logging_upload_freq_hours", c.remote_logging_upload_freq_hours, 0);
    take_or(d, "ui_tab_hide_vpn", c.ui_tab_hide_vpn, 0);

    static constexpr store::int_key<hvcsysconf_t> kPlainInts[] = {
        {"update_port", &hvcsysconf_t::update_port},
        {"update_failover_to_kzd", &hvcsysconf_t::update_failover_to_kzd},
        {"sw_update_action", &hvcsysconf_t::sw_update_action},
        {"loglevel", &hvcsysconf_t::loglevel},
        {"hvc_update_action", &hvcsysconf_t::hvc_update_action},
        {"disable_vpn_log", &hvcsysconf_t::disable_vpn_log},
        {"disable_webfilter_log", &hvcsysconf_t::disable_webfilter_log},
        {"disable_antivirus_log", &hvcsysconf_t::disable_antivirus_log},
        {"disable_appfw_log", &hvcsysconf_t::disable_appfw_log},
        {"disable_update_log", &hvcsysconf_t::disable_update_log},
        {"update_interval_in_hours", &hvcsysconf_t::update_interval_in_hours},
    };
    store::take_ints<hvcsysconf_t>(d, c, kPlainInts);

    int port = int_of(d, "update_failover_port");
    c.update_failover_port = port < -1 ? -1 : port;

    if (parray_t *servers = dic_get_str_parray(d, "update_failover_servers")) {
        if (parray_count(servers) > 0 && all_utf8(servers)) {
            if (c.update_failover_servers != nullptr)
                parray_destroy_free(c.update_failover_servers);
            c.update_failover_servers = servers;
        } else {
            parray_destroy_free(servers);
        }
    }

    store::heap_text v2(dic_get_str(d, "lock_pwd_enc_v2"));
    if (v2) {
        take_secret(d, "lock_pwd_enc_v2", c.lock_digest);
    } else {
        // The older form kept the password itself; only its digest is kept now.
        char password[store::kSecretPlainArea] = {};
        if (take_secret(d, "lock_pwd_enc", password))
            hvcsysconf_set_ui_lock_password(&c, password);
        OPENSSL_cleanse(password, sizeof password);
    }

    take_positive(d, "max_log_size", c.max_log_size);

    int tab = int_of(d, "default_tab");
    if (tab < 0 || tab > 5)
        tab = only_vpn ? 4 : 1;
    else if (only_vpn && tab != 0)
        tab = 4;
    c.default_tab = tab;

    if (only_vpn) {
        c.ui_tab_hide_av = c.ui_tab_hide_webfilter = 1;
        c.ui_tab_hide_appfirewall = c.ui_tab_hide_vulscan = 1;
    } else {
        take_or(d, "ui_tab_hide_av", c.ui_tab_hide_av, 0);
        take_or(d, "ui_tab_hide_webfilter", c.ui_tab_hide_webfilter, 0);
        take_or(d, "ui_tab_hide_appfirewall", c.ui_tab_hide_appfirewall, 1);
        take_or(d, "ui_tab_hide_vulscan", c.ui_tab_hide_vulscan, 1);
    }
    take_or(d, "ui_show_reg_profile_details", c.ui_show_reg_profile_details, 1);
    take_text(d, "culture_code", c.culture_code);

    int minutes = int_of(d, "remote_logging_upload_freq_minutes");
    c.remote_logging_upload_freq_minutes = minutes <= 0 ? 1 : minutes;
    c.remote_logging_upload_ssl_enabled = int_of(d, "remote_logging_upload_ssl_enabled") == 0 ? 0 : 1;
    int categories = int_of(d, "remote_logging_netlog_categories");
    c.remote_logging_netlog_categories = categories >= 1 && categories <= 7 ? categories : 7;
    int days = int_of(d, "remote_logging_retention_days");
    c.remote_logging_retention_days = days <= 0 ? 90 : days;

    take_text(d, "policy_name", c.policy_name);
    take_text(d, "replacement_messages_quarantined_title", c.replacement_messages_quarantined_title);
    take_text(d, "replacement_messages_quarantined_statement", c.replacement_messages_quarantined_statement);
    take_text(d, "replacement_messages_quarantined_remediation", c.replacement_messages_quarantined_remediation);
}

// ---- saving ----

// Every integer key, in the record's order.
constexpr store::int_key<hvcsysconf_t> kSavedInts[] = {
    {"loglevel", &hvcsysconf_t::loglevel},
    {"max_log_size", &hvcsysconf_t::max_log_size},
    {"update_port", &hvcsysconf_t::update_port},
    {"update_failover_port", &hvcsysconf_t::update_failover_port},
    {"update_failover_to_kzd", &hvcsysconf_t::update_failover_to_kzd},
    {"hvc_update_action", &hvcsysconf_t::hvc_update_action},
    {"update_interval_in_hours", &hvcsysconf_t::update_interval_in_hours},
    {"sw_update_action", &hvcsysconf_t::sw_update_action},
    {"disable_vpn_log", &hvcsysconf_t::disable_vpn_log},
    {"disable_webfilter_log", &hvcsysconf_t::disable_webfilter_log},
    {"disable_antivirus_log", &hvcsysconf_t::disable_antivirus_log},
    {"disable_appfw_log", &hvcsysconf_t::disable_appfw_log},
    {"disable_update_log", &hvcsysconf_t::disable_update_log},
    {"default_tab", &hvcsysconf_t::default_tab},
    {"hide_ads", &hvcsysconf_t::hide_ads},
    {"ui_show_reg_profile_details", &hvcsysconf_t::ui_show_reg_profile_details},
    {"remote_logging_log_type", &hvcsysconf_t::remote_logging_log_type},
    {"remote_logging_upload_enabled", &hvcsysconf_t::remote_logging_upload_enabled},
    {"remote_logging_upload_freq_hours", &hvcsysconf_t::remote_logging_upload_freq_hours},
    {"remote_logging_upload_freq_minutes", &hvcsysconf_t::remote_logging_upload_freq_minutes},
    {"remote_logging_upload_ssl_enabled", &hvcsysconf_t::remote_logging_upload_ssl_enabled},
    {"remote_logging_netlog_categories", &hvcsysconf_t::remote_logging_netlog_categories},
    {"remote_logging_retention_days", &hvcsysconf_t::remote_logging_retention_days},
    {"ui_tab_hide_av", &hvcsysconf_t::ui_tab_hide_av},
    {"ui_tab_hide_webfilter", &hvcsysconf_t::ui_tab_hide_webfilter},
    {"ui_tab_hide_appfirewall", &hvcsysconf_t::ui_tab_hide_appfirewall},
    {"ui_tab_hide_vpn", &hvcsysconf_t::ui_tab_hide_vpn},
    {"ui_tab_hide_vulscan", &hvcsysconf_t::ui_tab_hide_vulscan},
    {"proxy_type", &hvcsysconf_t::proxy_type},
    {"proxy_port", &hvcsysconf_t::proxy_port},
    {"proxy_update_enable", &hvcsysconf_t::proxy_update_enable},
};

int put_secret(dic_t *d, const char *key, const char *plain)
{
    store::heap_text enc(gen_encrypted_str(plain));
    if (!enc)
        return -1;
    return dic_set_str(d, key, enc.get());
}

// Every text field of the record ends within its field, so that what is
// written is what the field holds.
bool all_terminated(const hvcsysconf_t &c)
{
    const std::span<const char> fields[] = {
        c.culture_code, c.update_server, c.lock_digest, c.policy_name,
        c.replacement_messages_quarantined_title, c.replacement_messages_quarantined_statement,
        c.replacement_messages_quarantined_remediation, c.remote_logging_server, c.proxy_server, c.proxy_user,
        c.proxy_password,
    };
    return std::all_of(std::begin(fields), std::end(fields), [](std::span<const char> f) {
        return std::find(f.begin(), f.end(), '\0') != f.end();
    });
}

int put_keys(dic_t *d, const hvcsysconf_t &c)
{
    if (!all_terminated(c))
        return -1;
    int r = store::put_ints<hvcsysconf_t>(d, c, kSavedInts);
    const std::pair<const char *, const char *> texts[] = {
        {"culture_code", c.culture_code},
        {"update_server", c.update_server},
        {"remote_logging_server", c.remote_logging_server},
        {"proxy_server", c.proxy_server},
        {"proxy_user", c.proxy_user},
    };
    for (const auto &[key, text] : texts)
        if (r == 0)
            r = dic_set_str(d, key, text);
    if (r == 0)
        r = put_secret(d, "proxy_password_enc", c.proxy_password);
    if (r == 0 && c.update_failover_servers != nullptr)
        r = dic_set_str_parray(d, "update_failover_servers", c.update_failover_servers);
    if (r == 0 && c.lock_digest[0] != 0) {
        r = put_secret(d, "lock_pwd_enc_v2", c.lock_digest);
        if (r == 0)
            r = dic_set_str(d, "lock_pwd_enc", kLegacyLockValue);
    }
    const std::pair<const char *, const char *> optional_texts[] = {
        {"policy_name", c.policy_name},
        {"replacement_messages_quarantined_title", c.replacement_messages_quarantined_title},
        {"replacement_messages_quarantined_statement", c.replacement_messages_quarantined_statement},
        {"replacement_messages_quarantined_remediation", c.replacement_messages_quarantined_remediation},
    };
    for (const auto &[key, text] : optional_texts)
        if (r == 0 && text[0] != 0)
            r = dic_set_str(d, key, text);
    return r;
}

} // namespace

extern "C" {

hvcsysconf_t *hvcsysconf_create(void)
{
    auto *c = static_cast<hvcsysconf_t *>(std::calloc(1, sizeof(hvcsysconf_t)));
    if (c == nullptr)
        return nullptr;
    c->loglevel = kDefaultLogLevel;
    c->max_log_size = 10000000;
    c->update_failover_to_kzd = 1;
    c->hvc_update_action = 1;
    c->update_interval_in_hours = 1;
    c->default_tab = vpn_only() ? 4 : 1;
    c->ui_show_reg_profile_details = 1;
    c->remote_logging_upload_freq_minutes = 1;
    c->ui_tab_hide_appfirewall = 1;
    c->ui_tab_hide_vulscan = 1;
    return c;
}

int hvcsysconf_destroy(hvcsysconf_t *conf)
{
    if (conf == nullptr)
        return -1;
    if (conf->update_failover_servers != nullptr)
        parray_destroy_free(conf->update_failover_servers);
    OPENSSL_cleanse(conf->proxy_password, sizeof conf->proxy_password);
    std::free(conf);
    return 0;
}

int hvcsysconf_load_from_file(hvcsysconf_t *conf, const char *path)
{
    if (conf == nullptr)
        return -1;
    int result;
    store::dic_ptr d = store::open_file(path, result);
    if (!d)
        return result;
    load_keys(*conf, d.get());
    return 0;
}

int hvcsysconf_save_to_file(const hvcsysconf_t *conf, const char *path)
{
    return hvcsysconf_save_to_file_or_fd(conf, path, -1);
}

int hvcsysconf_save_to_fd(const hvcsysconf_t *conf, int fd)
{
    return hvcsysconf_save_to_file_or_fd(conf, nullptr, fd);
}

int hvcsysconf_save_to_file_or_fd(const hvcsysconf_t *conf, const char *path, int fd)
{
    if (conf == nullptr)
        return -1;
    if (path == nullptr && fd < 0)
        return -2;
    store::dic_ptr d(dic_create());
    if (!d || put_keys(d.get(), *conf) != 0)
        return -3;
    return store::save(d.get(), path, fd);
}

void hvcsysconf_set_ui_lock_password(hvcsysconf_t *conf, const char *password)
{
    if (conf == nullptr || password == nullptr)
        return;
    const std::string digest = cc::md5_hex(password);
    if (digest.size() == 32)
        store::copy_cut(conf->lock_digest, digest.c_str());
}

const char *hvcsysconf_get_conf_file_name(const char *dir)
{
    return store::file_name(g_name_buf, dir, HVCSYSCONF_FILE_NAME);
}

const char *hvcsysconf_get_default_conf_file_name(void)
{
    return hvcsysconf_get_conf_file_name(nullptr);
}

int hvcsysconf_get_log_level(void)
{
    std::unique_ptr<hvcsysconf_t, conf_release> c(hvcsysconf_create());
    if (!c)
        return 1;
    hvcsysconf_load_from_file(c.get(), hvcsysconf_get_default_conf_file_name());
    return c->loglevel;
}

char *gen_encrypted_str(const char *text)
{
    const std::string key = store::key_text(kKeySetting, HVC_CONF_PKEY);
    return store::encode_secret(text, key.c_str());
}

// Decrypted with room to spare, so that every text the store can hold (up
// to 255 characters) comes back.
char *decode_encrypted_str(const char *value)
{
    const std::string key = store::key_text(kKeySetting, HVC_CONF_PKEY);
    return store::decode_secret(value, key.c_str(), store::decode_room::with_slack);
}

} // extern "C"
