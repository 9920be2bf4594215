/*
 * Loads and saves the suite-wide settings record against a property-list dictionary. A load runs
 * load_keys, which range-checks integers, takes only UTF-8 texts, decodes stored secrets and notes
 * those that do not decode; store::remember_load then snapshots the record and the file into
 * conf->kept. A save builds a fresh dictionary in put_keys. A field still equal to its snapshot
 * writes back the file's own value, a changed field writes the record's value, and keys this store
 * does not know are copied back. A save is refused when the load marked the file as lost. Secrets
 * use a key text looked up through kKeySetting.
 */
#include "common/hvc_sys_config.h"

#include "common/common.h"
#include "common/customized_conf.h"
#include "common/dic.h"
#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"
#include "common/serv_api/stored_secret.h"
#include "platform/commoncrypto/digest.h"
#include "platform/plist/proplist.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Built-in key text of this store's stored-secret values, which files
// written so far carry; an installation names its own with this setting of
// the suite's key file.
constexpr char HVC_CONF_PKEY[] = "&604Gre8n5sWoK0pTab1lz789?&";
// Setting name handed to store::key_text together with the built-in text; when that lookup yields
// nothing, the secret calls get a null key text and their outcome is up to the store.
constexpr char kKeySetting[] = "sysconf_secret_key";

// Written under "lock_pwd_enc" beside "lock_pwd_enc_v2": readers of the
// older form find a lock whose password nobody knows, not an unlocked suite.
constexpr char kLegacyLockValue[] =
    "Enc d46018ef5e4ed62ac9c870340805dc0cc743a5bd93bde0ec11b964cd888fa440f33e6a2e004617e0d859a5ffc1ddbc8fd848";

// Also what hvcsysconf_get_log_level reports when no file loads, since a failed load leaves the
// created record's value.
constexpr int kDefaultLogLevel = 2;

// Written by store::file_name for every name call, so a returned name stays valid only until the
// next such call.
char g_name_buf[store::kNameBufSize];

// Deleter that lets std::unique_ptr destroy a record through hvcsysconf_destroy.
struct conf_release {
    void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
};

// A customization that does not load counts as not VPN-only.
bool vpn_only()
{
    const cusconf_t *c = cusconf_load();
    return c != nullptr && c->VPNOnly > 0;
}

// ---- loading ----

// An integer key, with -1 when it is missing.
int int_of(const dic_t *d, const char *key) { return dic_get_int(d, key); }

// Only a positive value replaces the field. Zero, a negative value or a missing key (-1) keep what
// create or an earlier load left.
void take_positive(const dic_t *d, const char *key, int32_t &field)
{
    int v = int_of(d, key);
    if (v > 0)
        field = v;
}

// A missing key (-1) or any negative value gives the fallback, while 0 and above are taken as
// read. For example, an absent proxy_port gives 0, and a stored 8080 stays 8080.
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
    // A missing key leaves the field unchanged; the heap_text frees the dictionary's copy on
    // return.
    store::heap_text v(dic_get_str(d, key));
    if (v && pl::valid_utf8(v.get()))
        fixed_text::copy_cut_chars(field, v.get());
}

// An empty array passes, which is why the caller also checks that the count is above zero.
bool all_utf8(const parray_t *texts)
{
    for (int i = 0; i < parray_count(texts); ++i)
        if (!pl::valid_utf8(static_cast<const char *>(parray_at(texts, i))))
            return false;
    return true;
}

// Gives nullopt when the stored value does not decode under the current key text.
std::optional<std::string> decode_text(const char *value)
{
    const auto key = store::key_text(kKeySetting, HVC_CONF_PKEY);
    return store::decode_secret_text(value, key ? key->c_str() : nullptr);
}

// What a load made of a stored secret.
enum class secret { absent, read, unreadable };

// A stored-secret key decoded into a text field; an empty plain text
// leaves the field, and a value that does not decode (whatever its kind)
// leaves it too and says so.
template <size_t N>
secret take_secret(const dic_t *d, const char *key, char (&field)[N])
{
    // A key that is absent is told apart from one that is present but empty or undecodable, since
    // only the latter two must be written back as stored.
    if (!store::has_key(d, key))
        return secret::absent;
    store::heap_text stored(dic_get_str(d, key));
    std::optional<std::string> plain = stored ? decode_text(stored.get()) : std::nullopt;
    if (!plain)
        return secret::unreadable;
    // Too long a text is cut to the field's size. The decoded copy is wiped afterwards either way.
    if (!plain->empty())
        store::copy_cut(field, N, plain->c_str());
    OPENSSL_cleanse(plain->data(), plain->size());
    return secret::read;
}

// Keys under which the lock is kept, the newer form first.
constexpr char kLockKey[] = "lock_pwd_enc_v2";
constexpr char kLegacyLockKey[] = "lock_pwd_enc";
constexpr char kProxyPasswordKey[] = "proxy_password_enc";
constexpr char kFailoverServersKey[] = "update_failover_servers";

// A lock that is there counts, whether or not it can be read: one that does
// not decode leaves a digest that no password matches.
void take_lock(hvcsysconf_t &c, const dic_t *d, std::vector<std::string> &unreadable)
{
    // The newer key is tried first. The older one is read only when the newer is absent, so a file
    // that has both ignores the older.
    secret state = take_secret(d, kLockKey, c.lock_digest);
    if (state == secret::absent) {
        // The older form kept the password itself; only its digest is kept now.
        char password[store::kSecretPlainArea] = {};
        // The legacy value was the password itself, so it is hashed into lock_digest and the plain
        // buffer is wiped.
        state = take_secret(d, kLegacyLockKey, password);
        if (state == secret::read && password[0] != '\0')
            hvcsysconf_set_ui_lock_password(&c, password);
        OPENSSL_cleanse(password, sizeof password);
    }
    // Either form failing to decode is recorded under kLockKey. put_lock and
    // hvcsysconf_secret_state look it up under that name only.
    if (state == secret::unreadable) {
        store::copy_cut(c.lock_digest, HVCSYSCONF_LOCK_UNREADABLE);
        unreadable.emplace_back(kLockKey);
    }
}

void load_keys(hvcsysconf_t &c, const dic_t *d, std::vector<std::string> &unreadable)
{
    // Read once, so the tab choice and the forced hide flags below agree.
    const bool only_vpn = vpn_only();

    take_positive(d, "proxy_type", c.proxy_type);
    take_text(d, "proxy_server", c.proxy_server);
    take_text(d, "proxy_user", c.proxy_user);
    take_text(d, "update_server", c.update_server);
    take_text(d, "remote_logging_server", c.remote_logging_server);
    if (take_secret(d, kProxyPasswordKey, c.proxy_password) == secret::unreadable)
        unreadable.emplace_back(kProxyPasswordKey);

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

    // Any value below -1 is clamped to -1, and a missing key also gives -1.
    int port = int_of(d, "update_failover_port");
    c.update_failover_port = port < -1 ? -1 : port;

    // The array returned is owned here. It replaces the record's list, freeing the old one, only
    // when it is non-empty and all UTF-8; otherwise it is freed and the earlier list stays.
    if (parray_t *servers = dic_get_str_parray(d, kFailoverServersKey)) {
        if (parray_count(servers) > 0 && all_utf8(servers)) {
            if (c.update_failover_servers != nullptr)
                parray_destroy_free(c.update_failover_servers);
            c.update_failover_servers = servers;
        } else {
            parray_destroy_free(servers);
        }
    }

    take_lock(c, d, unreadable);

    take_positive(d, "max_log_size", c.max_log_size);

    // Out of 0..5 falls back to 4 when VPN-only, else 1. When VPN-only, any valid non-zero tab
    // becomes 4 and 0 is kept. For example, 3 gives 4 when VPN-only, and 7 gives 1 otherwise.
    int tab = int_of(d, "default_tab");
    if (tab < 0 || tab > 5)
        tab = only_vpn ? 4 : 1;
    else if (only_vpn && tab != 0)
        tab = 4;
    c.default_tab = tab;

    // The hide flags set here are not read from the file. remember_load runs after load_keys, so a
    // save still treats them as unchanged and writes back the file's own values where the file had
    // those keys.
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

    // A minute count of zero or less becomes 1. SSL is on for any value but 0, a missing key
    // included. Categories outside 1..7 become 7, and a retention of zero days or less becomes 90.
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

// -1 when gen_encrypted_str gives no text; otherwise dic_set_str's result.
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
    // Each text field viewed whole, so the check looks for a terminator within the field's own
    // size rather than running past it.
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

// What the last load left in the record, field by field.
class as_loaded {
public:
    // Holds a reference to the record, so it must not outlive the record it was made from.
    explicit as_loaded(const hvcsysconf_t &c) : c_(c) {}

    // Compares the field's bytes now against the snapshot that remember_load took at the same
    // offset.
    bool same(const int32_t &field) const
    {
        return store::field_unchanged(c_.kept, &c_, offset(&field), sizeof field);
    }
    template <size_t N>
    bool same(const char (&field)[N]) const
    {
        return store::text_unchanged(c_.kept, &c_, offset(field), N);
    }
    bool same_list() const
    {
        // With no snapshot or no loaded file the list counts as changed, so a non-null list is
        // written.
        if (c_.kept == nullptr || c_.kept->file == nullptr)
            return false;
        const parray_t *now = c_.update_failover_servers;
        const auto &then = c_.kept->list;
        if (parray_count(now) != static_cast<int>(then.size()))
            return false;
        // Element-by-element text comparison against the texts copied at load time, in order.
        for (size_t i = 0; i < then.size(); ++i)
            if (then[i] != static_cast<const char *>(parray_at(now, static_cast<int>(i))))
                return false;
        return true;
    }
    bool unreadable(const char *key) const
    {
        return c_.kept != nullptr &&
               std::find(c_.kept->unreadable.begin(), c_.kept->unreadable.end(), key) != c_.kept->unreadable.end();
    }
    // The loaded value of the key into `d` when the field is unchanged and
    // the file had the key; false when the record's value is to be written.
    bool keep(dic_t *d, const char *key, bool unchanged) const
    {
        // put_loaded runs only for an unchanged field. When it returns false because the file
        // lacked the key, the caller writes the record's value.
        return unchanged && store::put_loaded(c_.kept, d, key);
    }

private:
    size_t offset(const void *field) const
    {
        // Byte offset of a member within the record, used to find the matching bytes in the
        // snapshot.
        return static_cast<size_t>(static_cast<const char *>(field) - reinterpret_cast<const char *>(&c_));
    }
    const hvcsysconf_t &c_;
};

// The texts written always, then those written only when not empty.
struct text_key {
    // Dictionary key, with the field's offset and size in the record; optional texts are not
    // written while empty.
    const char *key;
    size_t offset;
    size_t size;
    bool optional;
};
// Builds each entry from a field name so that offset and size always come from the same member.
#define SYSCONF_TEXT(key, field, optional) text_key{key, offsetof(hvcsysconf_t, field), sizeof(hvcsysconf_t::field), optional}
constexpr text_key kSavedTexts[] = {
    SYSCONF_TEXT("culture_code", culture_code, false),
    SYSCONF_TEXT("update_server", update_server, false),
    SYSCONF_TEXT("remote_logging_server", remote_logging_server, false),
    SYSCONF_TEXT("proxy_server", proxy_server, false),
    SYSCONF_TEXT("proxy_user", proxy_user, false),
    SYSCONF_TEXT("policy_name", policy_name, true),
    SYSCONF_TEXT("replacement_messages_quarantined_title", replacement_messages_quarantined_title, true),
    SYSCONF_TEXT("replacement_messages_quarantined_statement", replacement_messages_quarantined_statement, true),
    SYSCONF_TEXT("replacement_messages_quarantined_remediation", replacement_messages_quarantined_remediation, true),
};
#undef SYSCONF_TEXT

// Every key this store reads or writes; the others of a loaded file are
// written back as they were.
bool known_key(std::string_view key)
{
    // Every integer and text key, the two secrets, the old lock key and the fail-over list count
    // as known. store::put_unknown copies back every other key of the loaded file.
    for (const auto &k : kSavedInts)
        if (key == k.key)
            return true;
    for (const auto &k : kSavedTexts)
        if (key == k.key)
            return true;
    return key == kProxyPasswordKey || key == kLockKey || key == kLegacyLockKey || key == kFailoverServersKey;
}

// The lock: written back as it was stored while the digest is the one the
// load left (a lock that could not be read included); otherwise from the
// digest, with the fixed older-form value beside it.
int put_lock(dic_t *d, const hvcsysconf_t &c, const as_loaded &loaded)
{
    // Unchanged digest with an unreadable lock, or with the newer key present in the file, means
    // the stored form is copied back. If only the legacy key was in the file, the first copy
    // writes nothing and the legacy key is copied as it was.
    if (loaded.same(c.lock_digest) && (loaded.unreadable(kLockKey) || store::has_key(c.kept->file.get(), kLockKey))) {
        store::put_loaded(c.kept, d, kLockKey);
        // When the file had no legacy key, a readable lock gets the fixed value beside it. An
        // unreadable one gets nothing more.
        if (store::put_loaded(c.kept, d, kLegacyLockKey) || loaded.unreadable(kLockKey))
            return 0;
        return dic_set_str(d, kLegacyLockKey, kLegacyLockValue);
    }
    // An empty digest writes neither lock key, so a cleared lock removes both from the file.
    if (c.lock_digest[0] == 0)
        return 0;
    int r = put_secret(d, kLockKey, c.lock_digest);
    return r == 0 ? dic_set_str(d, kLegacyLockKey, kLegacyLockValue) : r;
}

int put_keys(dic_t *d, const hvcsysconf_t &c)
{
    // Any unterminated field fails the whole save before anything is written.
    if (!all_terminated(c))
        return -1;
    const as_loaded loaded(c);
    int r = 0;
    // Once r is non-zero every later step is skipped, so the first failure is what the caller
    // sees.
    for (const auto &k : kSavedInts)
        if (r == 0 && !loaded.keep(d, k.key, loaded.same(c.*k.field)))
            r = dic_set_int(d, k.key, c.*k.field);
    for (const auto &k : kSavedTexts) {
        const char *text = reinterpret_cast<const char *>(&c) + k.offset;
        const bool unchanged = store::text_unchanged(c.kept, &c, k.offset, k.size);
        // An unchanged text goes back as the file had it. A changed optional text that is now
        // empty is left out, while a required one is written even when empty.
        if (r == 0 && !loaded.keep(d, k.key, unchanged) && (!k.optional || text[0] != 0))
            r = dic_set_str(d, k.key, text);
    }
    if (r == 0 && !loaded.keep(d, kProxyPasswordKey, loaded.same(c.proxy_password)))
        r = put_secret(d, kProxyPasswordKey, c.proxy_password);
    // A changed list that is now null is simply not written, which drops the key.
    if (r == 0 && !loaded.keep(d, kFailoverServersKey, loaded.same_list()) && c.update_failover_servers != nullptr)
        r = dic_set_str_parray(d, kFailoverServersKey, c.update_failover_servers);
    if (r == 0)
        r = put_lock(d, c, loaded);
    // Runs last, so the record's own keys are already in place when unknown ones are copied back.
    if (r == 0)
        store::put_unknown(c.kept, d, known_key);
    return r;
}

} // namespace

extern "C" {

hvcsysconf_t *hvcsysconf_create(void)
{
    // calloc leaves every text empty, the fail-over list null and kept null; only the non-zero
    // defaults are set below.
    auto *c = static_cast<hvcsysconf_t *>(std::calloc(1, sizeof(hvcsysconf_t)));
    if (c == nullptr)
        return nullptr;
    c->loglevel = kDefaultLogLevel;
    c->max_log_size = 10000000;
    c->update_failover_to_kzd = 1;
    c->hvc_update_action = 1;
    c->update_interval_in_hours = 1;
    // Matches the fallback load_keys uses for a missing or invalid default_tab.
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
    // The proxy password is plain text in memory, so it is wiped before the record is freed.
    OPENSSL_cleanse(conf->proxy_password, sizeof conf->proxy_password);
    // Frees the load snapshot that the record owns.
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int hvcsysconf_load_from_file(hvcsysconf_t *conf, const char *path)
{
    if (conf == nullptr)
        return -1;
    int result;
    store::dic_ptr d = store::open_file(path, result);
    if (!d) {
        // Settings that are there but cannot be read are never saved over.
        if (result == -2 && store::file_present(path))
            store::mark_lost(conf->kept, std::string("cannot read ") + path);
        return result;
    }
    std::vector<std::string> unreadable;
    try {
        load_keys(*conf, d.get(), unreadable);
        // The snapshot is taken after load_keys, so it holds the adjusted values and the save
        // compares against those.
        store::remember_load(conf->kept, d.get(), conf, sizeof *conf);
        if (conf->kept != nullptr) {
            // Records which secrets did not decode, and copies the fail-over texts for same_list
            // to compare against later.
            conf->kept->unreadable = std::move(unreadable);
            conf->kept->list.clear();
            for (int i = 0; i < parray_count(conf->update_failover_servers); ++i)
                conf->kept->list.emplace_back(static_cast<const char *>(parray_at(conf->update_failover_servers, i)));
        }
    } catch (const std::bad_alloc &) {
        // Out of memory while keeping the file marks it lost, so a later save is refused. The
        // values already loaded stay, and 0 is still returned.
        store::mark_lost(conf->kept, "no memory to keep the file as it was read");
    }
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
    // -2 when no destination is given at all.
    if (path == nullptr && fd < 0)
        return -2;
    if (store::check_save(conf->kept, HVCSYSCONF_FILE_NAME) != 0)
        return HVCSYSCONF_SAVE_REFUSED;
    try {
        // A fresh dictionary each time, so only what put_keys adds reaches the file.
        store::dic_ptr d(dic_create());
        if (!d || put_keys(d.get(), *conf) != 0)
            return -3;
        return store::save(d.get(), path, fd);
    } catch (const std::bad_alloc &) {
        return -3;
    }
}

int hvcsysconf_secret_state(const hvcsysconf_t *conf, int which)
{
    if (conf == nullptr)
        return -1;
    const as_loaded loaded(*conf);
    switch (which) {
    case HVCSYSCONF_LOCK:
        // Reports unreadable only while the field still holds what the load left, the placeholder
        // for the lock. After the caller sets a new value, the answer follows the field.
        if (loaded.unreadable(kLockKey) && loaded.same(conf->lock_digest))
            return HVCSYSCONF_SECRET_UNREADABLE;
        return conf->lock_digest[0] != 0 ? HVCSYSCONF_SECRET_SET : HVCSYSCONF_SECRET_NONE;
    case HVCSYSCONF_PROXY_PASSWORD:
        if (loaded.unreadable(kProxyPasswordKey) && loaded.same(conf->proxy_password))
            return HVCSYSCONF_SECRET_UNREADABLE;
        return conf->proxy_password[0] != 0 ? HVCSYSCONF_SECRET_SET : HVCSYSCONF_SECRET_NONE;
    default:
        return -1;
    }
}

void hvcsysconf_set_ui_lock_password(hvcsysconf_t *conf, const char *password)
{
    if (conf == nullptr || password == nullptr)
        return;
    const std::string digest = cc::md5_hex(password);
    // The digest replaces the field only when it is exactly 32 characters; otherwise the field is
    // left unchanged.
    if (digest.size() == 32)
        store::copy_cut(conf->lock_digest, digest.c_str());
}

const char *hvcsysconf_get_conf_file_name(const char *dir)
{
    // A null dir gives the default folder's file name.
    return store::file_name(g_name_buf, dir, HVCSYSCONF_FILE_NAME);
}

const char *hvcsysconf_get_default_conf_file_name(void)
{
    return hvcsysconf_get_conf_file_name(nullptr);
}

int hvcsysconf_get_log_level(void)
{
    // Yields 1 when no record can be made. A failed load is ignored, so the result is then
    // kDefaultLogLevel.
    std::unique_ptr<hvcsysconf_t, conf_release> c(hvcsysconf_create());
    if (!c)
        return 1;
    hvcsysconf_load_from_file(c.get(), hvcsysconf_get_default_conf_file_name());
    return c->loglevel;
}

char *gen_encrypted_str(const char *text)
{
    // The same key lookup as decode_text and decode_encrypted_str, so secrets written here decode
    // there.
    const auto key = store::key_text(kKeySetting, HVC_CONF_PKEY);
    return store::encode_secret(text, key ? key->c_str() : nullptr);
}

// Decrypted with room to spare, so that every text the store can hold (up
// to 255 characters) comes back.
char *decode_encrypted_str(const char *value)
{
    const auto key = store::key_text(kKeySetting, HVC_CONF_PKEY);
    return store::decode_secret(value, key ? key->c_str() : nullptr, store::decode_room::with_slack);
}

} // extern "C"
