// hvcsysconf.plist: defaults, the per-key load rules, the lock digest and
// its older form, stored-secret values, and the save/load round trip.
#include "common/customized_conf.h"
#include "common/dic.h"
#include "common/hvc_sys_config.h"
#include "support/mac_root.h"
#include "support/stored_secret_vectors.h"
#include "store_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace {

// Deleter that lets conf_ptr hand its record to hvcsysconf_destroy, so every record a test makes
// is released, including on an early return from a failed ASSERT.
struct conf_free {
    void operator()(hvcsysconf_t *c) const { hvcsysconf_destroy(c); }
};
using conf_ptr = std::unique_ptr<hvcsysconf_t, conf_free>;

// Deleter for dic_ptr, so a dictionary built or loaded in a test is passed to dic_destroy however
// the test leaves the scope.
struct dic_free {
    void operator()(dic_t *d) const { dic_destroy(d); }
};
using dic_ptr = std::unique_ptr<dic_t, dic_free>;

// Texts returned by gen_encrypted_str, decode_encrypted_str and dic_get_str are released with
// std::free through this deleter, so text_ptr owns each one.
struct text_free {
    void operator()(char *p) const { std::free(p); }
};
using text_ptr = std::unique_ptr<char, text_free>;

using key_value = std::pair<std::string, std::variant<int, std::string>>;

// Fixture shared by every test: it holds a MacRoot and the path of hvcsysconf.plist inside its
// conf directory, plus helpers that write plist dictionaries and load a record from them.
class SysConf : public ::testing::Test {
protected:
    hvc::test::MacRoot root;
    // This initializer reads root, so root must stay declared above file; members are built in
    // declaration order and a reordering would call conf_dir on an unbuilt object.
    std::string file = root.conf_dir() + "/hvcsysconf.plist";

    // Writes each pair as an int or a string key, chosen by which variant alternative it holds,
    // then saves the dictionary to path; any failing step ends the helper through ASSERT, which
    // needs this void return.
    void write_dic(const std::string &path, const std::vector<key_value> &keys)
    {
        dic_ptr d(dic_create());
        ASSERT_TRUE(d);
        for (const auto &[k, v] : keys) {
            // get_if gives null when the value is a string, so the else branch can call
            // std::get<std::string> without throwing.
            if (auto *i = std::get_if<int>(&v))
                ASSERT_EQ(dic_set_int(d.get(), k.c_str(), *i), 0);
            else
                ASSERT_EQ(dic_set_str(d.get(), k.c_str(), std::get<std::string>(v).c_str()), 0);
        }
        // The dictionary is saved only after every key is set, so a failed set never leaves a
        // half-written file from this helper.
        ASSERT_EQ(dic_save_to_file(d.get(), path.c_str()), 0);
    }
    void write_conf(const std::vector<key_value> &keys) { write_dic(file, keys); }
    // VPNOnly is written to the custom conf file inside the root, not to hvcsysconf.plist; the
    // loads below change their defaults by it, so each test sets it before it loads.
    void set_vpn_only(bool on) { write_dic(root.path(HVCC_CUSTOM_CONF_FILE), {{"VPNOnly", on ? 1 : 0}}); }

    // Writes keys to the fixture file, loads them into a new record and returns it; EXPECT is used
    // here because ASSERT macros cannot return from a function that yields a value.
    conf_ptr loaded(const std::vector<key_value> &keys)
    {
        write_conf(keys);
        conf_ptr c(hvcsysconf_create());
        EXPECT_TRUE(c);
        EXPECT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), 0);
        return c;
    }
};

// Gives the lock digest for a password by running hvcsysconf_set_ui_lock_password on a zeroed
// stack record and copying the lock_digest text out.
std::string md5_hex_of(const char *password)
{
    hvcsysconf_t c{};
    hvcsysconf_set_ui_lock_password(&c, password);
    return c.lock_digest;
}

TEST_F(SysConf, EmptyFileKeepsDefaultsExceptKeysWithMissingRules)
{
    // Both VPNOnly states run in one test; set_vpn_only rewrites the custom file on each pass, and
    // SCOPED_TRACE names the pass in any failure.
    for (bool vpn_only : {false, true}) {
        SCOPED_TRACE(vpn_only ? "VPNOnly" : "full suite");
        set_vpn_only(vpn_only);
        // fresh is created after set_vpn_only and never loaded, so its default_tab shows the
        // mode's default at creation, apart from what a load does.
        conf_ptr fresh(hvcsysconf_create());
        conf_ptr c = loaded({});
        EXPECT_EQ(c->loglevel, 2);
        EXPECT_EQ(c->max_log_size, 10000000);
        EXPECT_EQ(c->update_failover_to_kzd, 1);
        EXPECT_EQ(c->hvc_update_action, 1);
        EXPECT_EQ(c->update_interval_in_hours, 1);
        EXPECT_EQ(c->ui_show_reg_profile_details, 1);
        EXPECT_EQ(c->remote_logging_upload_freq_minutes, 1);
        EXPECT_EQ(c->update_failover_servers, nullptr);
        EXPECT_STREQ(c->lock_digest, "");
        EXPECT_EQ(c->update_failover_port, -1);
        EXPECT_EQ(c->remote_logging_upload_ssl_enabled, 1);
        EXPECT_EQ(c->remote_logging_netlog_categories, 7);
        EXPECT_EQ(c->remote_logging_retention_days, 90);
        // Mode-dependent defaults: default_tab is 4 with VPNOnly and 1 without, and the AV and
        // webfilter hide flags follow the mode, while appfirewall and vulscan stay hidden and vpn
        // stays shown in both.
        EXPECT_EQ(fresh->default_tab, vpn_only ? 4 : 1);
        EXPECT_EQ(c->default_tab, vpn_only ? 4 : 1);
        EXPECT_EQ(c->ui_tab_hide_av, vpn_only ? 1 : 0);
        EXPECT_EQ(c->ui_tab_hide_webfilter, vpn_only ? 1 : 0);
        EXPECT_EQ(c->ui_tab_hide_appfirewall, 1);
        EXPECT_EQ(c->ui_tab_hide_vulscan, 1);
        EXPECT_EQ(c->ui_tab_hide_vpn, 0);
    }
}

// Each row gives the mode, the stored default_tab (or none) and the value a load must end with.
TEST_F(SysConf, DefaultTabRules)
{
    struct row {
        bool vpn_only;
        std::optional<int> stored;
        int expected;
    } rows[] = {
        {true, 0, 0}, {true, 3, 4}, {true, 5, 4}, {true, 9, 4},  {true, std::nullopt, 4},
        {false, 6, 1}, {false, 3, 3}, {false, 0, 0}, {false, -2, 1}, {false, std::nullopt, 1},
    };
    // Reading the table: with VPNOnly, stored 0 is kept while 3, 5, 9 and an absent key all give
    // 4; without it, 3 and 0 are kept while 6, -2 and absent give 1.
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << "VPNOnly " << r.vpn_only << " stored "
                                          << (r.stored ? std::to_string(*r.stored) : "none"));
        set_vpn_only(r.vpn_only);
        std::vector<key_value> keys;
        if (r.stored)
            keys.push_back({"default_tab", *r.stored});
        // A fresh record is loaded for every row, so no row's result carries into the next.
        EXPECT_EQ(loaded(keys)->default_tab, r.expected);
    }
}

TEST_F(SysConf, TabFlagsAreForcedWithVpnOnlyAndReadOtherwise)
{
    const std::vector<key_value> keys = {{"ui_tab_hide_av", 0}, {"ui_tab_hide_webfilter", 0},
                                         {"ui_tab_hide_appfirewall", 0}, {"ui_tab_hide_vulscan", 0}};
    set_vpn_only(true);
    conf_ptr c = loaded(keys);
    // With VPNOnly the four hide flags sum to 4 although the file stores 0 for each, so the stored
    // values are not what the load keeps.
    EXPECT_EQ(c->ui_tab_hide_av + c->ui_tab_hide_webfilter + c->ui_tab_hide_appfirewall + c->ui_tab_hide_vulscan, 4);
    set_vpn_only(false);
    // Without VPNOnly the same stored zeros are read as they are, giving a sum of 0.
    c = loaded(keys);
    EXPECT_EQ(c->ui_tab_hide_av + c->ui_tab_hide_webfilter + c->ui_tab_hide_appfirewall + c->ui_tab_hide_vulscan, 0);
    // VPNOnly is still off from the previous step; -3 is replaced by each flag's own default,
    // which differs per flag: av falls to 0 and appfirewall to 1, matching the empty-file
    // defaults.
    c = loaded({{"ui_tab_hide_av", -3}, {"ui_tab_hide_appfirewall", -3}});
    EXPECT_EQ(c->ui_tab_hide_av, 0);
    EXPECT_EQ(c->ui_tab_hide_appfirewall, 1);
}

TEST_F(SysConf, IntegerKeyRules)
{
    struct row {
        const char *key;
        int stored;
        // Pointer to the int32_t member the row checks, so one loop can set and read any field
        // through (*c).*field.
        int32_t hvcsysconf_t::*field;
        int before;
        int expected;
    } rows[] = {
        {"proxy_type", 0, &hvcsysconf_t::proxy_type, 2, 2},
        {"proxy_type", 3, &hvcsysconf_t::proxy_type, 2, 3},
        {"proxy_port", -4, &hvcsysconf_t::proxy_port, 8080, 0},
        {"loglevel", -1, &hvcsysconf_t::loglevel, 3, 3},
        {"loglevel", 0, &hvcsysconf_t::loglevel, 3, 0},
        {"update_failover_port", -7, &hvcsysconf_t::update_failover_port, 5, -1},
        {"update_failover_port", 443, &hvcsysconf_t::update_failover_port, 5, 443},
        {"max_log_size", 0, &hvcsysconf_t::max_log_size, 77, 77},
        {"max_log_size", 5000, &hvcsysconf_t::max_log_size, 77, 5000},
        {"ui_show_reg_profile_details", -1, &hvcsysconf_t::ui_show_reg_profile_details, 0, 1},
        {"remote_logging_upload_freq_minutes", 0, &hvcsysconf_t::remote_logging_upload_freq_minutes, 9, 1},
        {"remote_logging_upload_freq_minutes", 15, &hvcsysconf_t::remote_logging_upload_freq_minutes, 9, 15},
        {"remote_logging_upload_ssl_enabled", 0, &hvcsysconf_t::remote_logging_upload_ssl_enabled, 1, 0},
        {"remote_logging_upload_ssl_enabled", 5, &hvcsysconf_t::remote_logging_upload_ssl_enabled, 0, 1},
        {"remote_logging_netlog_categories", 0, &hvcsysconf_t::remote_logging_netlog_categories, 2, 7},
        {"remote_logging_netlog_categories", 8, &hvcsysconf_t::remote_logging_netlog_categories, 2, 7},
        {"remote_logging_netlog_categories", 3, &hvcsysconf_t::remote_logging_netlog_categories, 2, 3},
        {"remote_logging_retention_days", -1, &hvcsysconf_t::remote_logging_retention_days, 30, 90},
        {"remote_logging_retention_days", 14, &hvcsysconf_t::remote_logging_retention_days, 30, 14},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.key << " = " << r.stored);
        write_conf({{r.key, r.stored}});
        conf_ptr c(hvcsysconf_create());
        (*c).*r.field = r.before;
        // Only one key is in the file for each row, so any other field's value cannot affect the
        // row's result.
        ASSERT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), 0);
        EXPECT_EQ((*c).*r.field, r.expected);
    }
}

TEST_F(SysConf, LockDigestComesFromTheNewFormFirst)
{
    // gen_encrypted_str wraps a text as a stored secret; the v2 key's decoded text becomes
    // lock_digest as is, while the older key holds a password.
    text_ptr v2(gen_encrypted_str("0123456789abcdef0123456789abcdef"));
    text_ptr old(gen_encrypted_str("older-password"));
    ASSERT_TRUE(v2 && old);
    // When both keys are present, lock_digest is the decoded v2 text, not the digest of
    // older-password, so v2 wins.
    conf_ptr c = loaded({{"lock_pwd_enc_v2", std::string(v2.get())}, {"lock_pwd_enc", std::string(old.get())}});
    EXPECT_STREQ(c->lock_digest, "0123456789abcdef0123456789abcdef");

    // With only the older key, the decoded password is hashed, so the digest equals what
    // hvcsysconf_set_ui_lock_password makes of the same password.
    c = loaded({{"lock_pwd_enc", std::string(old.get())}});
    EXPECT_EQ(std::string(c->lock_digest), md5_hex_of("older-password"));
}

TEST_F(SysConf, LockPasswordDigest)
{
    // Published MD5 test values.
    EXPECT_EQ(md5_hex_of(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex_of("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Zero-initialized record on the stack, filled with a marker, to show that a null password
    // leaves lock_digest untouched.
    hvcsysconf_t c{};
    std::strcpy(c.lock_digest, "unchanged");
    hvcsysconf_set_ui_lock_password(&c, nullptr);
    EXPECT_STREQ(c.lock_digest, "unchanged");
    hvcsysconf_set_ui_lock_password(nullptr, "x");  // no crash
}

// A proxy password that does not decode leaves its field and is reported
// as unreadable; a lock that does not decode leaves a digest no password
// matches, never an empty one.
TEST_F(SysConf, SecretValuesThatDoNotDecodeLeaveTheField)
{
    // Fields are preset so each expectation tells whether the load overwrote the field or left it.
    conf_ptr c(hvcsysconf_create());
    std::strcpy(c->proxy_password, "kept");
    std::strcpy(c->lock_digest, "kept-digest");
    // A proxy password stored as plain text is not a stored-secret text, so it does not decode.
    write_conf({{"proxy_password_enc", std::string("plain-text")},
                {"lock_pwd_enc_v2", std::string("Enc 0123")},  // too short to be a container
                {"proxy_server", std::string("proxy.example")}});
    ASSERT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), 0);
    EXPECT_STREQ(c->proxy_password, "kept");
    // The preset kept-digest is replaced with HVCSYSCONF_LOCK_UNREADABLE rather than kept, which
    // is the digest the test's comment says no password matches.
    EXPECT_STREQ(c->lock_digest, HVCSYSCONF_LOCK_UNREADABLE);
    // A secret that fails to decode does not stop the other keys in the same file from loading.
    EXPECT_STREQ(c->proxy_server, "proxy.example");
    // hvcsysconf_secret_state reports each secret separately, so a caller can learn that both are
    // unreadable even though proxy_password shows its old value.
    EXPECT_EQ(hvcsysconf_secret_state(c.get(), HVCSYSCONF_LOCK), HVCSYSCONF_SECRET_UNREADABLE);
    EXPECT_EQ(hvcsysconf_secret_state(c.get(), HVCSYSCONF_PROXY_PASSWORD), HVCSYSCONF_SECRET_UNREADABLE);
}

TEST_F(SysConf, StoredSecretTexts)
{
    text_ptr enc(gen_encrypted_str("s3cret"));
    ASSERT_TRUE(enc);
    // Stored texts start with the exact prefix "Enc ", followed by hex.
    EXPECT_EQ(std::strncmp(enc.get(), "Enc ", 4), 0);
    // salt 8 + verifier 2 + text + code 10, two hex digits each
    EXPECT_EQ(std::strlen(enc.get()), 4 + 2 * (20 + std::strlen("s3cret")));
    text_ptr dec(decode_encrypted_str(enc.get()));
    ASSERT_TRUE(dec);
    EXPECT_STREQ(dec.get(), "s3cret");

    // One extra digit makes the hex body odd in length, which does not decode.
    std::string odd = std::string(enc.get()) + "0";
    EXPECT_EQ(decode_encrypted_str(odd.c_str()), nullptr);
    // The prefix is matched with its case, so "enc " is refused.
    std::string lower = "enc " + std::string(enc.get() + 4);
    EXPECT_EQ(decode_encrypted_str(lower.c_str()), nullptr);
    std::string damaged(enc.get());
    // By the layout above, the last 20 hex digits are the 10-byte code and the 12 before them hold
    // the 6 text bytes, so position size - 30 lies in the text; flipping that digit must make
    // decoding fail.
    damaged[damaged.size() - 30] = damaged[damaged.size() - 30] == '0' ? '1' : '0';
    EXPECT_EQ(decode_encrypted_str(damaged.c_str()), nullptr);
    text_ptr empty(gen_encrypted_str(""));
    ASSERT_TRUE(empty);
    // Encoding an empty text gives a text, yet decoding it yields null, so an empty secret never
    // decodes back to an empty string.
    EXPECT_EQ(decode_encrypted_str(empty.get()), nullptr);
    EXPECT_EQ(gen_encrypted_str(nullptr), nullptr);
    // A body of 570 hex digits after a correct prefix is even in length yet still decodes to null.
    EXPECT_EQ(decode_encrypted_str(std::string(4 + 570, 'a').replace(0, 4, "Enc ").c_str()), nullptr);
}

// Fills all but the last byte with c and terminates, giving the longest text the field can hold;
// width must be at least 1.
void fill_text(char *field, size_t width, char c)
{
    std::memset(field, c, width - 1);
    field[width - 1] = 0;
}

TEST_F(SysConf, SaveAndLoadGiveBackEveryField)
{
    conf_ptr a(hvcsysconf_create());
    // n counts up from 3, so each of the 26 listed fields gets its own value, 3 through 28, and a
    // key read into the wrong field would show up in the byte comparison below.
    int n = 3;
    for (int32_t hvcsysconf_t::*f :
         {&hvcsysconf_t::loglevel, &hvcsysconf_t::max_log_size, &hvcsysconf_t::update_port,
          &hvcsysconf_t::update_failover_port, &hvcsysconf_t::update_failover_to_kzd, &hvcsysconf_t::hvc_update_action,
          &hvcsysconf_t::update_interval_in_hours, &hvcsysconf_t::sw_update_action, &hvcsysconf_t::disable_vpn_log,
          &hvcsysconf_t::disable_webfilter_log, &hvcsysconf_t::disable_antivirus_log, &hvcsysconf_t::disable_appfw_log,
          &hvcsysconf_t::disable_update_log, &hvcsysconf_t::hide_ads, &hvcsysconf_t::ui_show_reg_profile_details,
          &hvcsysconf_t::remote_logging_log_type, &hvcsysconf_t::remote_logging_upload_enabled,
          &hvcsysconf_t::remote_logging_upload_freq_hours, &hvcsysconf_t::remote_logging_upload_freq_minutes,
          &hvcsysconf_t::remote_logging_retention_days, &hvcsysconf_t::ui_tab_hide_av,
          &hvcsysconf_t::ui_tab_hide_webfilter, &hvcsysconf_t::ui_tab_hide_vpn, &hvcsysconf_t::proxy_type,
          &hvcsysconf_t::proxy_port, &hvcsysconf_t::proxy_update_enable})
        (*a).*f = n++;
    // These fields are set by hand, not from the counter, because their load rules replace some
    // values; remote_logging_netlog_categories 8, for example, loads back as 7.
    a->default_tab = 5;
    a->remote_logging_netlog_categories = 6;
    a->remote_logging_upload_ssl_enabled = 0;
    a->ui_tab_hide_appfirewall = 0;
    a->ui_tab_hide_vulscan = 0;
    fill_text(a->culture_code, sizeof a->culture_code, 'c');
    fill_text(a->update_server, sizeof a->update_server, 'u');
    fill_text(a->policy_name, sizeof a->policy_name, 'p');
    fill_text(a->replacement_messages_quarantined_title, sizeof a->replacement_messages_quarantined_title, 't');
    fill_text(a->replacement_messages_quarantined_statement, sizeof a->replacement_messages_quarantined_statement, 's');
    fill_text(a->replacement_messages_quarantined_remediation, sizeof a->replacement_messages_quarantined_remediation,
              'r');
    fill_text(a->remote_logging_server, sizeof a->remote_logging_server, 'l');
    fill_text(a->proxy_server, sizeof a->proxy_server, 'x');
    fill_text(a->proxy_user, sizeof a->proxy_user, 'y');
    // Only the first 255 bytes are written, so the password is 255 characters long and its end is
    // whatever the last byte held after create.
    std::memset(a->proxy_password, 'w', 255);
    hvcsysconf_set_ui_lock_password(a.get(), "unlock me");
    // Two failover servers exercise the list path; the list and its strdup'd texts are released
    // with the record by hvcsysconf_destroy.
    a->update_failover_servers = parray_create(0);
    parray_add(a->update_failover_servers, strdup("fo1.example"));
    parray_add(a->update_failover_servers, strdup("fo2.example"));

    ASSERT_EQ(hvcsysconf_save_to_file(a.get(), file.c_str()), 0);
    conf_ptr b(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(b.get(), file.c_str()), 0);

    parray_t *servers = b->update_failover_servers;
    ASSERT_NE(servers, nullptr);
    ASSERT_EQ(parray_count(servers), 2);
    // The entries are sorted before the check, so this test does not depend on the order in which
    // the list comes back.
    std::vector<std::string> got{static_cast<char *>(parray_at(servers, 0)), static_cast<char *>(parray_at(servers, 1))};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"fo1.example", "fo2.example"}));
    // Every other byte of the two records agrees.
    parray_t *kept_a = std::exchange(a->update_failover_servers, nullptr);
    parray_t *kept_b = std::exchange(b->update_failover_servers, nullptr);
    store_kept *loaded_b = std::exchange(b->kept, nullptr);
    const auto *pa = reinterpret_cast<const unsigned char *>(a.get());
    const auto *pb = reinterpret_cast<const unsigned char *>(b.get());
    // mismatch returns where the bytes first differ; an offset equal to sizeof(hvcsysconf_t) means
    // the two records match in every byte.
    size_t first_difference = std::mismatch(pa, pa + sizeof(hvcsysconf_t), pb).first - pa;
    EXPECT_EQ(first_difference, sizeof(hvcsysconf_t));
    // The set-aside pointers go back so the deleters free them; without this the lists and the
    // kept store would leak.
    a->update_failover_servers = kept_a;
    b->update_failover_servers = kept_b;
    b->kept = loaded_b;

    // The file holds the secrets only as stored-secret texts.
    std::string text = root.read(root.conf_dir().substr(root.root().size()) + "/hvcsysconf.plist").value_or("");
    // Neither the lock password, the proxy password nor the lock digest appears in clear in the
    // file; the lock is found only under its stored-secret key.
    EXPECT_EQ(text.find("unlock me"), std::string::npos);
    EXPECT_EQ(text.find(std::string(255, 'w')), std::string::npos);
    EXPECT_EQ(text.find(a->lock_digest), std::string::npos);
    EXPECT_NE(text.find("lock_pwd_enc</key>"), std::string::npos);
}

// A proxy password comes back exactly up to its field's 255 characters; one
// that fills the field without its end is refused and the file stays.
TEST_F(SysConf, ProxyPasswordComesBackWholeOrIsRefused)
{
    // For each length, up to the 255 characters the field holds, the saved and loaded password
    // must come back byte for byte.
    for (size_t len : {1u, 216u, 217u, 254u, 255u}) {
        conf_ptr a(hvcsysconf_create());
        // Building from the vector text padded with 255 q's and then cutting gives every length a
        // defined content without reading past the vector.
        std::string pw = std::string(stored_secret_vectors::kLongProxyPassword) + std::string(255, 'q');
        pw.resize(len);
        std::strcpy(a->proxy_password, pw.c_str());
        ASSERT_EQ(hvcsysconf_save_to_file(a.get(), file.c_str()), 0) << len;
        conf_ptr b(hvcsysconf_create());
        ASSERT_EQ(hvcsysconf_load_from_file(b.get(), file.c_str()), 0);
        EXPECT_EQ(b->proxy_password, pw) << len;
    }
    // The file bytes as the last good save left them; each refused save below must leave exactly
    // these bytes.
    const auto before = root.read(root.conf_dir().substr(root.root().size()) + "/hvcsysconf.plist");
    struct spoil {
        const char *what;
        void (*apply)(hvcsysconf_t &);
    } rows[] = {
        {"proxy password without end", [](hvcsysconf_t &c) { std::memset(c.proxy_password, 'q', sizeof c.proxy_password); }},
        {"culture code without end", [](hvcsysconf_t &c) { std::memset(c.culture_code, 'c', sizeof c.culture_code); }},
        {"policy name not UTF-8", [](hvcsysconf_t &c) { std::strcpy(c.policy_name, "\xc3\x28"); }},
    };
    for (const auto &r : rows) {
        conf_ptr a(hvcsysconf_create());
        r.apply(*a);
        // Each spoiled record makes the save return -3 and write nothing, so a bad field never
        // replaces a good file.
        EXPECT_EQ(hvcsysconf_save_to_file(a.get(), file.c_str()), -3) << r.what;
        EXPECT_EQ(root.read(root.conf_dir().substr(root.root().size()) + "/hvcsysconf.plist"), before) << r.what;
    }
}

// Stored-secret texts made by another tool from the container layout alone,
// under the built-in key text and under one named in the suite's key file.
TEST_F(SysConf, ReadsSecretsMadeElsewhereUnderTheKeyTextInForce)
{
    // With no key file in the root, the vector made elsewhere decodes under the built-in key text
    // to the long proxy password.
    write_conf({{"proxy_password_enc", std::string(stored_secret_vectors::kSysconfProxyPassword)}});
    conf_ptr a(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(a.get(), file.c_str()), 0);
    EXPECT_STREQ(a->proxy_password, stored_secret_vectors::kLongProxyPassword);

    write_conf({{"proxy_password_enc", std::string(stored_secret_vectors::kSysconfCustomKeyProxyPassword)}});
    conf_ptr b(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(b.get(), file.c_str()), 0);
    // A text made under the custom key does not decode under the built-in one, so the loaded
    // password stays empty.
    EXPECT_STREQ(b->proxy_password, "") << "not readable under the built-in key text";

    const std::string key_file = root.conf_dir().substr(root.root().size()) + "/config";
    // The key line sits after another setting, so the key file is read line by line for
    // sysconf_secret_key.
    root.write(key_file, std::string("loglevel=1\nsysconf_secret_key=") + stored_secret_vectors::kCustomKeyText + "\n");
    conf_ptr c(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), 0);
    EXPECT_STREQ(c->proxy_password, "custom-pw");
    // What is saved now is made with that key text too.
    std::strcpy(c->proxy_password, "saved-under-custom");
    // The save encrypts under the custom key in force at save time.
    ASSERT_EQ(hvcsysconf_save_to_file(c.get(), file.c_str()), 0);
    root.write(key_file, "sysconf_secret_key=short\n"); // under 8 characters: the built-in text
    conf_ptr d(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(d.get(), file.c_str()), 0);
    // Under the built-in key the text saved with the custom key does not decode, leaving the
    // password empty.
    EXPECT_STREQ(d->proxy_password, "");
    root.write(key_file, std::string("sysconf_secret_key=") + stored_secret_vectors::kCustomKeyText + "\n");
    conf_ptr e(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(e.get(), file.c_str()), 0);
    // With the custom key back in the file, the same saved text decodes again.
    EXPECT_STREQ(e->proxy_password, "saved-under-custom");
}

TEST_F(SysConf, OptionalKeysAreLeftOutWhenEmpty)
{
    conf_ptr a(hvcsysconf_create());
    // A fresh record is saved as created, so the check covers only default values.
    ASSERT_EQ(hvcsysconf_save_to_file(a.get(), file.c_str()), 0);
    dic_ptr d(dic_load_from_file(file.c_str()));
    ASSERT_TRUE(d);
    // Optional keys with no value are not written at all: no lock, no policy name, no failover
    // servers and no replacement title.
    for (const char *absent : {"lock_pwd_enc_v2", "lock_pwd_enc", "policy_name", "update_failover_servers",
                               "replacement_messages_quarantined_title"}) {
        text_ptr v(dic_get_str(d.get(), absent));
        EXPECT_EQ(v, nullptr) << absent;
    }
    // Unlike those keys, proxy_password_enc is written even for an empty password, as a
    // stored-secret text.
    text_ptr pw(dic_get_str(d.get(), "proxy_password_enc"));
    ASSERT_TRUE(pw);
    EXPECT_EQ(std::strncmp(pw.get(), "Enc ", 4), 0);
    EXPECT_EQ(dic_get_int(d.get(), "loglevel"), 2);
}

TEST_F(SysConf, SaveToDescriptorAndArgumentErrors)
{
    conf_ptr a(hvcsysconf_create());
    a->loglevel = 3;
    {
        // The descriptor belongs to the test, which opens it with mode 0600 and closes it after
        // hvcsysconf_save_to_fd returns.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(hvcsysconf_save_to_fd(a.get(), fd), 0);
        ::close(fd);
    }
    conf_ptr b(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(b.get(), file.c_str()), 0);
    EXPECT_EQ(b->loglevel, 3);

    // Argument errors have distinct codes: a null record gives -1, a null path with no descriptor
    // gives -2 on save, and load gives -1 for a null record, a null path or an empty path.
    EXPECT_EQ(hvcsysconf_save_to_file_or_fd(nullptr, file.c_str(), -1), -1);
    EXPECT_EQ(hvcsysconf_save_to_file_or_fd(a.get(), nullptr, -1), -2);
    EXPECT_EQ(hvcsysconf_load_from_file(nullptr, file.c_str()), -1);
    EXPECT_EQ(hvcsysconf_load_from_file(b.get(), nullptr), -1);
    EXPECT_EQ(hvcsysconf_load_from_file(b.get(), ""), -1);
    EXPECT_EQ(hvcsysconf_destroy(nullptr), -1);

    root.write(root.conf_dir().substr(root.root().size()) + "/broken.plist", "not a property list");
    b->loglevel = 1;
    // A file that is not a property list gives -2, and loglevel keeps the 1 set before the load.
    EXPECT_EQ(hvcsysconf_load_from_file(b.get(), (root.conf_dir() + "/broken.plist").c_str()), -2);
    EXPECT_EQ(b->loglevel, 1);
    // A missing file gives the same -2 as an unparsable one.
    EXPECT_EQ(hvcsysconf_load_from_file(b.get(), (root.conf_dir() + "/missing.plist").c_str()), -2);
}

TEST_F(SysConf, LoadedTextsStaySavable)
{
    // Cut between characters, not inside one: 2-byte characters in a 16-byte field.
    conf_ptr c = loaded({{"culture_code", std::string(9 * 2, 'x').replace(0, 18, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9")}});
    EXPECT_STREQ(c->culture_code, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    // The cut text is still valid UTF-8, so the record saves without the -3 refusal.
    EXPECT_EQ(hvcsysconf_save_to_file(c.get(), file.c_str()), 0);

    // A text that is not UTF-8 is not taken.
    root.write(root.conf_dir().substr(root.root().size()) + "/hvcsysconf.plist",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>culture_code</key><string>\xe5n-US</string>"
               "<key>policy_name</key><string>policy</string></dict></plist>\n");
    conf_ptr d(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(d.get(), file.c_str()), 0);
    EXPECT_STREQ(d->culture_code, "");
    EXPECT_STREQ(d->policy_name, "policy");
    // With the bad text left empty, the loaded record can be saved again.
    EXPECT_EQ(hvcsysconf_save_to_file(d.get(), file.c_str()), 0);
}

TEST_F(SysConf, FileNamesAndLogLevel)
{
    // The file name is the given directory plus "/hvcsysconf.plist"; a null directory gives the
    // default name, which equals the fixture's file inside the root.
    EXPECT_STREQ(hvcsysconf_get_conf_file_name("/some/dir"), "/some/dir/hvcsysconf.plist");
    EXPECT_EQ(std::string(hvcsysconf_get_default_conf_file_name()), file);
    EXPECT_EQ(std::string(hvcsysconf_get_conf_file_name(nullptr)), file);

    // hvcsysconf_get_log_level reads the default file on each call: 2 with no file, the stored 3
    // when present, and 2 again for -6.
    EXPECT_EQ(hvcsysconf_get_log_level(), 2);  // no file
    write_conf({{"loglevel", 3}});
    EXPECT_EQ(hvcsysconf_get_log_level(), 3);
    write_conf({{"loglevel", -6}});
    EXPECT_EQ(hvcsysconf_get_log_level(), 2);
}

} // namespace

// What the record cannot hold is written back as it was read, as long as
// the caller leaves the field alone: unknown keys, list entries that are no
// texts, texts longer than their field, numbers outside their range or not
// numbers at all. What the caller changed is written as the caller set it.
TEST_F(SysConf, WritesBackWhatItDoesNotUnderstand)
{
    const std::string long_server(300, 's');
    // The file holds texts longer than their fields, out-of-range numbers, a text where a number
    // belongs, an integer beyond 32 bits, unknown keys, a list mixing a text and a boolean, and
    // failover servers as a dictionary with one int entry and a non-index key.
    const std::string xml = hvc::test::plist(
        hvc::test::str_key("proxy_server", long_server) + hvc::test::str_key("update_server", std::string(300, 'u')) +
        hvc::test::int_key("default_tab", 9) + hvc::test::int_key("remote_logging_netlog_categories", 12) +
        hvc::test::str_key("loglevel", "42 levels") + hvc::test::int_key("max_log_size", 4294967297L) +
        hvc::test::int_key("update_failover_port", -7) + hvc::test::str_key("an_unknown_text", "kept") +
        "<key>an_unknown_list</key><array><string>a</string><true/></array>\n" +
        hvc::test::dic_key("update_failover_servers", hvc::test::str_key("0", "fo0") + hvc::test::str_key("1", "fo1") +
                                                          hvc::test::int_key("2", 5) +
                                                          hvc::test::str_key("note", "not an index")));
    root.write(file.substr(root.root().size()), xml);
    conf_ptr c(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), 0);
    // In memory the over-long proxy_server keeps only its first 255 characters.
    EXPECT_EQ(std::string(c->proxy_server), long_server.substr(0, 255));
    EXPECT_EQ(c->default_tab, 1) << "out of range: the safe default in memory";

    const std::string out = root.conf_dir() + "/again.plist";
    ASSERT_EQ(hvcsysconf_save_to_file(c.get(), out.c_str()), 0);
    const std::string again = hvc::test::slurp(out);
    // Each of these keys is written back exactly as it was in the source file, since the test
    // leaves the fields alone after the load.
    for (const char *key : {"proxy_server", "update_server", "default_tab", "remote_logging_netlog_categories",
                            "loglevel", "max_log_size", "update_failover_port", "an_unknown_text", "an_unknown_list",
                            "update_failover_servers"})
        EXPECT_EQ(hvc::test::raw_entry(again, key), hvc::test::raw_entry(hvc::test::slurp(file), key)) << key;

    // Fields the caller changes are written as set.
    std::strcpy(c->proxy_server, "proxy.example");
    c->default_tab = 3;
    parray_add(c->update_failover_servers, strdup("fo-new"));
    ASSERT_EQ(hvcsysconf_save_to_file(c.get(), out.c_str()), 0);
    conf_ptr back(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(back.get(), out.c_str()), 0);
    EXPECT_STREQ(back->proxy_server, "proxy.example");
    EXPECT_EQ(back->default_tab, 3);
    // The two text entries loaded from the dictionary plus the added one give 3.
    EXPECT_EQ(parray_count(back->update_failover_servers), 3);
    const std::string changed = hvc::test::slurp(out);
    // update_server was not touched, so its over-long raw entry still matches the source even
    // though other fields changed.
    EXPECT_EQ(hvc::test::raw_entry(changed, "update_server"), hvc::test::raw_entry(hvc::test::slurp(file), "update_server"));
    // The unknown key is still written after a save of changed fields.
    EXPECT_EQ(hvc::test::raw_entry(changed, "an_unknown_text"), "<string>kept</string>");
}

// A record loaded from a file that is there but does not load never saves:
// not over that file, nor anywhere else.
TEST_F(SysConf, ASaveOfARecordWhoseFileDidNotLoadIsRefused)
{
    // The plist is cut off after a key, so it exists but does not parse.
    const std::string damaged = "<?xml version=\"1.0\"?><plist><dict><key>loglevel</key>";
    root.write(file.substr(root.root().size()), damaged);
    conf_ptr c(hvcsysconf_create());
    EXPECT_EQ(hvcsysconf_load_from_file(c.get(), file.c_str()), -2);
    // The failed load marks the record, so its save is refused and the damaged file keeps its
    // bytes.
    EXPECT_EQ(hvcsysconf_save_to_file(c.get(), file.c_str()), HVCSYSCONF_SAVE_REFUSED);
    EXPECT_EQ(hvc::test::slurp(file), damaged);
    // The refusal holds for any path, not only the file it came from.
    EXPECT_EQ(hvcsysconf_save_to_file(c.get(), (root.conf_dir() + "/other.plist").c_str()), HVCSYSCONF_SAVE_REFUSED);

    // A missing file is no loss.
    conf_ptr fresh(hvcsysconf_create());
    // A missing file still returns -2 on load, yet that record may save, since nothing was lost.
    EXPECT_EQ(hvcsysconf_load_from_file(fresh.get(), (root.conf_dir() + "/missing.plist").c_str()), -2);
    EXPECT_EQ(hvcsysconf_save_to_file(fresh.get(), (root.conf_dir() + "/missing.plist").c_str()), 0);
}

// Secrets stored under the installation's own key text stay as stored when
// that key is gone: after the key text changed, with the key file missing,
// or with a key file the reader may not read. The lock then reads as one
// that cannot be checked, never as no lock, and a save writes both secrets
// back unchanged, so that they decode again once the key is back.
TEST_F(SysConf, SecretsThatDoNotDecodeAreKeptAsStored)
{
    const std::string key_file = root.conf_dir() + "/config";
    const std::string key_mac = key_file.substr(root.root().size());
    const std::string custom = std::string("sysconf_secret_key=") + stored_secret_vectors::kCustomKeyText + "\n";
    // The secrets below are saved under the custom key written here, so each row that takes the
    // key away leaves them undecodable.
    root.write(key_mac, custom);
    {
        conf_ptr c(hvcsysconf_create());
        hvcsysconf_set_ui_lock_password(c.get(), "s3cret");
        std::strcpy(c->proxy_password, "proxy-pw");
        ASSERT_EQ(hvcsysconf_save_to_file(c.get(), file.c_str()), 0);
    }
    // Raw snapshot of the saved file, compared entry by entry with each row's saved output.
    const std::string stored = hvc::test::slurp(file);

    const std::string out_dir = root.path("/out");
    for (const hvc::test::KeyLoss &row : hvc::test::key_losses(root, "sysconf_secret_key",
                                                               stored_secret_vectors::kCustomKeyText)) {
        SCOPED_TRACE(row.what);
        row.make();
        // The out folder is made anew for each row, so each row's output comes only from its own
        // save.
        std::filesystem::remove_all(out_dir);
        std::filesystem::create_directories(out_dir);
        const std::string out = out_dir + "/hvcsysconf.plist";
        // 1: lock read, 2: not reported, 3: proxy password reported, 4: save failed, 5: changed secret saved
        auto check = [&]() -> int {
            conf_ptr c(hvcsysconf_create());
            if (hvcsysconf_load_from_file(c.get(), file.c_str()) != 0 ||
                std::string(c->lock_digest) != HVCSYSCONF_LOCK_UNREADABLE)
                return 1;
            if (hvcsysconf_secret_state(c.get(), HVCSYSCONF_LOCK) != HVCSYSCONF_SECRET_UNREADABLE)
                return 2;
            if (hvcsysconf_secret_state(c.get(), HVCSYSCONF_PROXY_PASSWORD) != HVCSYSCONF_SECRET_UNREADABLE ||
                c->proxy_password[0] != '\0')
                return 3;
            // loglevel is changed so the save has a visible change, which the loglevel check below
            // uses to show the file was written.
            c->loglevel = 4;
            if (hvcsysconf_save_to_file(c.get(), out.c_str()) != 0)
                return 4;
            return 0;
        };
        // The row that runs as another user saves into that user's folder;
        // root saves into a folder of its own only.
        if (row.unreadable)
            chown(out_dir.c_str(), 65534, 65534);
        // The check's number comes back as the code; 0 means every step passed for this row.
        const int code = hvc::test::as_reader(root, row.unreadable, check);
        ASSERT_EQ(code, 0) << "1: lock taken as read, 2: lock not reported, 3: proxy password, 4: save failed";
        const std::string again = hvc::test::slurp(out);
        // The two lock entries and the proxy password entry are written back byte for byte as
        // first stored, while loglevel differs.
        EXPECT_EQ(hvc::test::raw_entry(again, "lock_pwd_enc_v2"), hvc::test::raw_entry(stored, "lock_pwd_enc_v2"));
        EXPECT_EQ(hvc::test::raw_entry(again, "lock_pwd_enc"), hvc::test::raw_entry(stored, "lock_pwd_enc"));
        EXPECT_EQ(hvc::test::raw_entry(again, "proxy_password_enc"), hvc::test::raw_entry(stored, "proxy_password_enc"));
        EXPECT_NE(hvc::test::raw_entry(again, "loglevel"), hvc::test::raw_entry(stored, "loglevel"));
    }

    // With the key back, the secrets written back read as they were made
    // (the file is made root's first: root reads no other user's store).
    root.write(key_mac, custom);
    // The readable custom key and root ownership of the output are restored before the
    // written-back secrets are read.
    chmod(key_file.c_str(), 0644);
    chown(out_dir.c_str(), 0, 0);
    chown((out_dir + "/hvcsysconf.plist").c_str(), 0, 0);
    conf_ptr back(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(back.get(), (out_dir + "/hvcsysconf.plist").c_str()), 0);
    // The lock written back decodes under the restored key to the digest of the original password,
    // and its state is SET again.
    EXPECT_EQ(std::string(back->lock_digest), md5_hex_of("s3cret"));
    EXPECT_STREQ(back->proxy_password, "proxy-pw");
    EXPECT_EQ(hvcsysconf_secret_state(back.get(), HVCSYSCONF_LOCK), HVCSYSCONF_SECRET_SET);

    // A secret the caller changes cannot be stored without its key.
    std::filesystem::remove(key_file);
    // A different key text is in force, so the loaded lock reads as unreadable until the caller
    // sets a new one.
    root.write(key_mac, "sysconf_secret_key=another-installation-key\n");
    conf_ptr lost(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(lost.get(), file.c_str()), 0);
    // Setting a new lock replaces the undecodable one; the save stores it under the key now in
    // force and its state becomes SET.
    hvcsysconf_set_ui_lock_password(lost.get(), "new");
    ASSERT_EQ(hvcsysconf_save_to_file(lost.get(), (out_dir + "/new.plist").c_str()), 0);
    EXPECT_EQ(hvcsysconf_secret_state(lost.get(), HVCSYSCONF_LOCK), HVCSYSCONF_SECRET_SET);
    conf_ptr relocked(hvcsysconf_create());
    ASSERT_EQ(hvcsysconf_load_from_file(relocked.get(), (out_dir + "/new.plist").c_str()), 0);
    // A load under that same key gives back the digest of the new password.
    EXPECT_EQ(std::string(relocked->lock_digest), md5_hex_of("new"));
}
