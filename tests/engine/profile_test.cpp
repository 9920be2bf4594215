// Profile store: both file formats, the order rules, and what the store does
// with files and values it cannot take as they are.
#include "enc_api.h"
#include "profile.h"

#include "temp_files.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using hvc_test::read_file;
using hvc_test::temp_dir;
using hvc_test::write_file;

// Deleter for store_ptr: each test's store goes to profile_store_free when it leaves scope,
// including when an ASSERT returns early.
struct store_free {
    void operator()(profile_store *s) const { profile_store_free(s); }
};
using store_ptr = std::unique_ptr<profile_store, store_free>;

// Reads a sample file from the source tree by name; HVC_SOURCE_DIR is given by the build, so the
// tests need not run from the source folder.
std::string fixture(const std::string &name)
{
    return read_file(std::string(HVC_SOURCE_DIR) + "/tests/engine/fixtures/" + name);
}

// n starts at -1, so if profile_names leaves it unset the loop adds nothing. Only the returned
// array is freed here; the strings it points at are not. The vector keeps the store's list order,
// which several tests compare against.
std::vector<std::string> names(const profile_store *s)
{
    int n = -1;
    char **list = profile_names(s, &n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(list[i]);
    free(list);
    return out;
}

// getline splits on LF only: a last line without LF still gives an entry, a trailing LF gives no
// empty one, and a CR stays in the line.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// A null result becomes "<missing>", so tests can tell a key the store lacks from a key whose
// value is the empty text.
std::string field(const profile_store *s, const char *name, const char *key)
{
    const char *v = profile_get_field(s, name, key);
    return v ? v : "<missing>";
}

// The value of the first line with this key at or after `from`.
std::string line_value(const std::vector<std::string> &file, const std::string &key, size_t from = 0)
{
    for (size_t i = from; i < file.size(); ++i)
        if (file[i].rfind(key + "=", 0) == 0)
            return file[i].substr(key.size() + 1);
    return "<none>";
}

// Runs the store's decoder on a value as written in the file and frees the result. Null becomes
// "<undecodable>", which no test expects as a real value.
std::string decoded(const std::string &stored)
{
    std::unique_ptr<char, decltype(&free)> p(enc_dec_str(stored.c_str()), &free);
    return p ? p.get() : "<undecodable>";
}

// Each test gets a fresh temporary folder; path is the history file inside it. dir is declared
// before path, so it is built first and dir.file is safe in path's initializer.
class ProfileStore : public ::testing::Test {
protected:
    // Writes the content to path, then loads that file, so every test that uses this starts from a
    // known file.
    store_ptr load(const std::string &content)
    {
        write_file(path, content);
        return store_ptr(profile_store_load(path.c_str()));
    }

    temp_dir dir;
    std::string path = dir.file(".hvcsslvpnhistory");
};

TEST_F(ProfileStore, MissingFileGivesTheDefaultProfile)
{
    // No file at all: the store creates a "default" profile and reports a normal load, not an
    // error.
    store_ptr s(profile_store_load(path.c_str()));
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_OK);
    EXPECT_EQ(names(s.get()), std::vector<std::string>{"default"});
    EXPECT_STREQ(profile_store_get_current(s.get()), "default");
    EXPECT_EQ(field(s.get(), "default", "port"), "10443");
    for (const char *k : {"server", "user", "passwordenc", "path", "p12passwdenc"})
        EXPECT_EQ(field(s.get(), "default", k), "") << k;
    EXPECT_EQ(profile_store_get_keepalive(s.get()), 0);
    EXPECT_EQ(profile_store_get_autostart(s.get()), 0);
    EXPECT_STREQ(profile_store_get_proxyserver(s.get()), "");
    EXPECT_STREQ(profile_store_get_proxypasswd(s.get()), "");

    // Its keys run newest first, in the reverse of the order they were set.
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    auto file = lines(read_file(path));
    std::vector<std::string> keys;
    // Index 9 skips the eight store-wide lines (version through autostart, as the empty-store test
    // shows), then "profile=default". The rest are that profile's keys.
    for (size_t i = 9; i < file.size(); ++i)
        keys.push_back(file[i].substr(0, file[i].find('=')));
    EXPECT_EQ(keys, (std::vector<std::string>{"p12passwdenc", "path", "passwordenc", "user", "port", "server"}));
}

TEST_F(ProfileStore, EmptyFileGivesNoProfiles)
{
    // An empty file differs from a missing one: it loads with no profiles and no current profile,
    // not with "default".
    store_ptr s = load("");
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_OK);
    EXPECT_TRUE(names(s.get()).empty());
    EXPECT_EQ(profile_store_get_current(s.get()), nullptr);
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    // Even with no profiles, save writes all eight store-wide keys, with empty values and 0 flags.
    EXPECT_EQ(read_file(path), "version=2\nproxyserver=\nproxyport=\nproxyuser=\nproxypasswdenc=\ncurrent=\n"
                               "keepalive=0\nautostart=0\n");
}

TEST_F(ProfileStore, CurrentFormatFixture)
{
    store_ptr s = load(fixture("profile_current.txt"));
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_OK);
    EXPECT_EQ(names(s.get()), (std::vector<std::string>{"beta", "alpha"}));
    EXPECT_STREQ(profile_store_get_current(s.get()), "beta");
    EXPECT_EQ(profile_store_get_keepalive(s.get()), 1);
    EXPECT_EQ(profile_store_get_autostart(s.get()), 1);  // "0x1": base-0 form
    EXPECT_STREQ(profile_store_get_proxyserver(s.get()), "proxy.example");
    EXPECT_STREQ(profile_store_get_proxyport(s.get()), "3128");
    EXPECT_STREQ(profile_store_get_proxyuser(s.get()), "pxuser");
    EXPECT_STREQ(profile_store_get_proxypasswd(s.get()), "px-secret");

    EXPECT_EQ(field(s.get(), "alpha", "server"), "gw-a.example");
    EXPECT_EQ(field(s.get(), "alpha", "port"), "443");
    EXPECT_EQ(field(s.get(), "alpha", "user"), "alice");
    EXPECT_EQ(field(s.get(), "alpha", "passwordenc"), "alice pw");
    EXPECT_EQ(field(s.get(), "alpha", "path"), "/home/alice/a.p12");
    EXPECT_EQ(field(s.get(), "alpha", "p12passwdenc"), "p12 for alice");  // older password form
    // The remembered certificate acceptance is written but not read back.
    EXPECT_EQ(profile_get_nocertwarning(s.get(), "alpha"), 0);
    // The written key is spelled "nocertwarnning", and the loader does not keep it as a field.
    EXPECT_EQ(field(s.get(), "alpha", "nocertwarnning"), "<missing>");

    EXPECT_EQ(field(s.get(), "beta", "server"), "gw-b.example");
    // Older key names inside a profile, and an older password longer than its XOR key.
    EXPECT_EQ(field(s.get(), "beta", "passwordenc"), "bob-password-that-is-longer-than-31-chars");
    EXPECT_EQ(field(s.get(), "beta", "p12passwdenc"), "bob p12");
    EXPECT_EQ(field(s.get(), "beta", "unknownkey"), "<missing>");
}

TEST_F(ProfileStore, VersionValueIsNotExamined)
{
    // A version other than 2 is still read in the current format.
    store_ptr s = load("version=7\ncurrent=x\nprofile=x\nserver=gw\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(names(s.get()), std::vector<std::string>{"x"});
    EXPECT_EQ(field(s.get(), "x", "server"), "gw");
    EXPECT_STREQ(profile_store_get_current(s.get()), "x");
}

TEST_F(ProfileStore, LegacyFormatFixture)
{
    // The older format has no profile sections; its values all land in one profile named
    // "default".
    store_ptr s = load(fixture("profile_legacy.txt"));
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_OK);
    EXPECT_EQ(names(s.get()), std::vector<std::string>{"default"});
    EXPECT_STREQ(profile_store_get_current(s.get()), "default");
    EXPECT_EQ(field(s.get(), "default", "server"), "gw");
    EXPECT_EQ(field(s.get(), "default", "port"), "4443");
    EXPECT_EQ(field(s.get(), "default", "user"), "carol");
    EXPECT_EQ(field(s.get(), "default", "passwordenc"), "carol pw");
    EXPECT_EQ(field(s.get(), "default", "path"), "/home/carol/c.p12");
    EXPECT_EQ(field(s.get(), "default", "p12passwdenc"), "c p12");
    EXPECT_STREQ(profile_store_get_proxyserver(s.get()), "oldproxy");
    EXPECT_STREQ(profile_store_get_proxyport(s.get()), "8080");
    EXPECT_STREQ(profile_store_get_proxyuser(s.get()), "olduser");
    EXPECT_STREQ(profile_store_get_proxypasswd(s.get()), "old proxy pw");
    EXPECT_EQ(profile_store_get_keepalive(s.get()), 1);
    EXPECT_EQ(profile_store_get_autostart(s.get()), 0);  // the older format has none

    // Saving turns it into the current format with the same content.
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    std::string saved = read_file(path);
    // rfind at position 0 is a prefix test: the saved file starts with the current format's
    // version line.
    EXPECT_EQ(saved.rfind("version=2\n", 0), 0u);
    // No older key name is written back, and reloading the saved file gives the same passwords.
    EXPECT_EQ(saved.find("vpnpasswd"), std::string::npos);
    store_ptr again(profile_store_load(path.c_str()));
    ASSERT_TRUE(again);
    EXPECT_EQ(field(again.get(), "default", "passwordenc"), "carol pw");
    EXPECT_STREQ(profile_store_get_proxypasswd(again.get()), "old proxy pw");
}

TEST_F(ProfileStore, LegacyPasswordDecode)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"", ""},
        {"WxYmClc=", "hello"},  // XOR with the key text from its end, base64
        {"Enc 00", nullptr},
    };
    for (const auto &c : cases) {
        std::unique_ptr<char, decltype(&free)> p(legacy_password_decode(c.in), &free);
        if (c.out) {
            ASSERT_TRUE(p) << c.in;
            EXPECT_STREQ(p.get(), c.out);
        } else {
            EXPECT_FALSE(p) << c.in;
        }
    }
    // The older-format decoder also accepts text made by the current encoder, enc_enc_str.
    std::unique_ptr<char, decltype(&free)> enc(enc_enc_str("via stored secret"), &free);
    std::unique_ptr<char, decltype(&free)> dec(legacy_password_decode(enc.get()), &free);
    ASSERT_TRUE(dec);
    EXPECT_STREQ(dec.get(), "via stored secret");
}

TEST_F(ProfileStore, RoundTripKeepsEveryValue)
{
    store_ptr s = load("");
    ASSERT_TRUE(s);
    ASSERT_EQ(profile_store_set_proxyserver(s.get(), "px"), 0);
    ASSERT_EQ(profile_store_set_proxyport(s.get(), "8080"), 0);
    ASSERT_EQ(profile_store_set_proxyuser(s.get(), "pu"), 0);
    // Spaces and "=" inside values and a profile name check that values are taken whole from after
    // the first "=". The name "B=b" comes back as "B=b".
    ASSERT_EQ(profile_store_set_proxypasswd(s.get(), "proxy = pass word"), 0);
    profile_store_set_keepalive(s.get(), 1);
    profile_store_set_autostart(s.get(), 1);
    ASSERT_EQ(profile_add(s.get(), "A"), 0);
    ASSERT_EQ(profile_add(s.get(), "B=b"), 0);
    ASSERT_EQ(profile_store_set_current(s.get(), "A"), 0);
    for (const char *n : {"A", "B=b"}) {
        std::string tag = n;
        ASSERT_EQ(profile_set_server(s.get(), n, ("gw-" + tag).c_str()), 0);
        ASSERT_EQ(profile_set_port(s.get(), n, "443"), 0);
        ASSERT_EQ(profile_set_user(s.get(), n, ("u-" + tag).c_str()), 0);
        ASSERT_EQ(profile_set_passwordenc(s.get(), n, ("pw=" + tag).c_str()), 0);
        ASSERT_EQ(profile_set_path(s.get(), n, "/p.p12"), 0);
        ASSERT_EQ(profile_set_p12passwdenc(s.get(), n, ("p12 " + tag).c_str()), 0);
    }
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);

    std::string file = read_file(path);
    // Neither the proxy password nor a profile password appears as plain text in the saved file.
    EXPECT_EQ(file.find("proxy = pass word"), std::string::npos) << "passwords are not written plain";
    EXPECT_EQ(file.find("pw=A"), std::string::npos);

    store_ptr back(profile_store_load(path.c_str()));
    ASSERT_TRUE(back);
    EXPECT_STREQ(profile_store_get_proxyserver(back.get()), "px");
    EXPECT_STREQ(profile_store_get_proxyport(back.get()), "8080");
    EXPECT_STREQ(profile_store_get_proxyuser(back.get()), "pu");
    EXPECT_STREQ(profile_store_get_proxypasswd(back.get()), "proxy = pass word");
    EXPECT_STREQ(profile_store_get_current(back.get()), "A");
    EXPECT_EQ(profile_store_get_keepalive(back.get()), 1);
    EXPECT_EQ(profile_store_get_autostart(back.get()), 1);
    for (const char *n : {"A", "B=b"}) {
        std::string tag = n;
        EXPECT_EQ(field(back.get(), n, "server"), "gw-" + tag);
        EXPECT_EQ(field(back.get(), n, "user"), "u-" + tag);
        EXPECT_EQ(field(back.get(), n, "passwordenc"), "pw=" + tag);
        EXPECT_EQ(field(back.get(), n, "p12passwdenc"), "p12 " + tag);
        EXPECT_EQ(field(back.get(), n, "path"), "/p.p12");
    }
}

TEST_F(ProfileStore, LoadAndSaveReverseTheOrder)
{
    // Worked example: the file holds A, then B. The store lists B, A. Save writes B first, and
    // each profile's keys in reverse order (B's server, port become port, server). The file is the
    // 8 store-wide lines plus 6. Loading that file reverses again to A, B.
    store_ptr s = load("version=2\ncurrent=A\nprofile=A\nserver=a\nuser=ua\nprofile=B\nserver=b\nport=1\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(names(s.get()), (std::vector<std::string>{"B", "A"}));
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    auto file = lines(read_file(path));
    ASSERT_EQ(file.size(), 8u + 6u);
    EXPECT_EQ(std::vector<std::string>(file.begin() + 8, file.end()),
              (std::vector<std::string>{"profile=B", "port=1", "server=b", "profile=A", "user=ua", "server=a"}));

    store_ptr again(profile_store_load(path.c_str()));
    EXPECT_EQ(names(again.get()), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ProfileStore, RepeatedProfileNameKeepsBothSections)
{
    // A repeated name is not merged. Both sections stay, and a lookup by name finds the first in
    // list order, here the one from the file's last section.
    store_ptr s = load("version=2\nprofile=w\nserver=first\nprofile=w\nserver=second\n");
    ASSERT_TRUE(s);
    EXPECT_EQ(names(s.get()), (std::vector<std::string>{"w", "w"}));
    EXPECT_EQ(field(s.get(), "w", "server"), "second");
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    auto file = lines(read_file(path));
    EXPECT_EQ(std::vector<std::string>(file.begin() + 8, file.end()),
              (std::vector<std::string>{"profile=w", "server=second", "profile=w", "server=first"}));
}

TEST_F(ProfileStore, CertificateAcceptanceIsWrittenButNotReadBack)
{
    store_ptr s = load("");
    ASSERT_EQ(profile_add(s.get(), "p"), 0);
    // The flag holds in memory and is saved, but a reload reads 0.
    ASSERT_EQ(profile_set_nocertwarning(s.get(), "p", 1), 0);
    EXPECT_EQ(profile_get_nocertwarning(s.get(), "p"), 1);
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    EXPECT_NE(read_file(path).find("\nnocertwarnning=1\n"), std::string::npos);
    store_ptr back(profile_store_load(path.c_str()));
    EXPECT_EQ(profile_get_nocertwarning(back.get(), "p"), 0);
}

TEST_F(ProfileStore, ProfileOperations)
{
    store_ptr s = load("");
    // With no profiles, profile_names returns null even when passed no count pointer.
    EXPECT_EQ(profile_names(s.get(), nullptr), nullptr);
    ASSERT_EQ(profile_add(s.get(), "one"), 0);
    // Adding a name that exists fails. Setting or getting a field of an unknown profile gives -1
    // or null.
    EXPECT_EQ(profile_add(s.get(), "one"), -1);
    ASSERT_EQ(profile_add(s.get(), "two"), 0);
    ASSERT_EQ(profile_set_server(s.get(), "one", "gw1"), 0);
    EXPECT_EQ(profile_set_server(s.get(), "nobody", "gw"), -1);
    EXPECT_EQ(profile_get_server(s.get(), "nobody"), nullptr);

    // Only the profile keys of the file are settable; the name goes through rename.
    EXPECT_EQ(profile_set_field(s.get(), "one", "current", "x"), -1);
    EXPECT_EQ(profile_set_field(s.get(), "one", "profile", "x"), -1);
    EXPECT_NE(std::string(profile_store_error(s.get())).find("unknown profile key"), std::string::npos);

    // Renaming onto a name in use, or from an unknown name, fails and changes nothing.
    EXPECT_EQ(profile_rename(s.get(), "one", "two"), -1);
    EXPECT_EQ(profile_rename(s.get(), "nobody", "x"), -1);
    ASSERT_EQ(profile_rename(s.get(), "one", "uno"), 0);
    EXPECT_EQ(names(s.get()), (std::vector<std::string>{"two", "uno"}));
    EXPECT_EQ(field(s.get(), "uno", "server"), "gw1");
    // The "profile" field reads back the name, so it follows a rename.
    EXPECT_EQ(field(s.get(), "uno", "profile"), "uno");

    EXPECT_EQ(profile_delete(s.get(), "one"), -1);
    ASSERT_EQ(profile_delete(s.get(), "uno"), 0);
    EXPECT_EQ(names(s.get()), std::vector<std::string>{"two"});
    // profile_add_default also makes "default" current, and fails once a "default" exists.
    ASSERT_EQ(profile_add_default(s.get()), 0);
    EXPECT_STREQ(profile_store_get_current(s.get()), "default");
    EXPECT_EQ(profile_add_default(s.get()), -1);
    // A null name clears the current profile rather than failing.
    ASSERT_EQ(profile_store_set_current(s.get(), nullptr), 0);
    EXPECT_EQ(profile_store_get_current(s.get()), nullptr);
}

// Counts calls to the free callback. count_free frees nothing because the values are ints on the
// stack.
int freed_values = 0;
void count_free(void *) { ++freed_values; }
// Appends each key in walk order, so the order can be checked as one string.
void collect_key(const char *key, kv_list *, void *ctx) { static_cast<std::string *>(ctx)->append(key); }

TEST(KvList, OrderReplaceRemoveAndDestroy)
{
    kv_list *l = kv_list_new();
    ASSERT_TRUE(l);
    int a = 1, b = 2, c = 3;
    ASSERT_EQ(kv_list_set(l, "a", &a), 0);
    ASSERT_EQ(kv_list_set(l, "b", &b), 0);
    // The walk gives "ba": newer keys come first, and replacing "a" keeps its place.
    ASSERT_EQ(kv_list_set(l, "a", &c), 0);  // replaced in place, not moved
    std::string keys;
    kv_list_foreach(l, collect_key, &keys);
    EXPECT_EQ(keys, "ba");
    // status starts at 9 so the test shows that get writes 0 on a hit, not merely leaves it alone.
    int status = 9;
    EXPECT_EQ(kv_list_get(l, "a", &status), &c);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kv_list_get(l, "zz", &status), nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(kv_list_rename(l, "b", "B"), 0);
    // "b" no longer exists after the rename, so renaming it again fails.
    EXPECT_EQ(kv_list_rename(l, "b", "x"), -1);
    EXPECT_EQ(kv_list_remove(l, "B", &status), &b);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(kv_list_remove(l, "B", &status), nullptr);
    EXPECT_EQ(status, -1);
    const char *key = nullptr;
    // Pop returns the one remaining entry, "a" with its replaced value, and its key. On the empty
    // list it gives null and status -1.
    EXPECT_EQ(kv_list_pop(l, &key, &status), &c);
    EXPECT_STREQ(key, "a");
    EXPECT_EQ(kv_list_pop(l, &key, &status), nullptr);
    EXPECT_EQ(status, -1);

    // A null value in the middle does not stop the walk: the rest is freed too.
    kv_list_set(l, "x", &a);
    kv_list_set(l, "y", nullptr);
    kv_list_set(l, "z", &b);
    freed_values = 0;
    kv_list_destroy(l, count_free);
    // Three entries but two calls: the null value is not passed to the callback, and "z" after it
    // is still freed.
    EXPECT_EQ(freed_values, 2);
}

// ---- faults the store guards against ----

TEST_F(ProfileStore, PasswordOfAnotherKeyTextIsKeptAsStored)
{
    // The sample holds passwords written with another key text. They load without error and read
    // as missing (profile) or empty (proxy), while the p12 password still decodes.
    const std::string original = fixture("profile_foreign_key.txt");
    store_ptr s = load(original);
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_OK);
    EXPECT_EQ(profile_get_passwordenc(s.get(), "work"), nullptr);  // read as missing
    EXPECT_STREQ(profile_store_get_proxypasswd(s.get()), "");
    EXPECT_EQ(field(s.get(), "work", "p12passwdenc"), "dave p12");

    // Untouched, and also when set to the empty text they read as, they are written back as they were.
    ASSERT_EQ(profile_set_passwordenc(s.get(), "work", ""), 0);
    ASSERT_EQ(profile_store_set_proxypasswd(s.get(), ""), 0);
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    auto before = lines(original), after = lines(read_file(path));
    EXPECT_EQ(line_value(after, "passwordenc"), line_value(before, "passwordenc"));
    EXPECT_EQ(line_value(after, "proxypasswdenc"), line_value(before, "proxypasswdenc"));
    // rfind at 0 is a prefix test: the kept value is still the stored text starting with "Enc ".
    EXPECT_NE(line_value(after, "passwordenc").rfind("Enc ", 0), std::string::npos);

    // A new password replaces them.
    ASSERT_EQ(profile_set_passwordenc(s.get(), "work", "new pw"), 0);
    ASSERT_EQ(profile_store_set_proxypasswd(s.get(), "new proxy pw"), 0);
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    after = lines(read_file(path));
    // A real new password replaces the kept text with one this build can decode.
    EXPECT_EQ(decoded(line_value(after, "passwordenc")), "new pw");
    EXPECT_EQ(decoded(line_value(after, "proxypasswdenc")), "new proxy pw");

    // Deleting the profile forgets its kept text; a new profile of the same name starts clean.
    store_ptr t = load(original);
    ASSERT_EQ(profile_delete(t.get(), "work"), 0);
    ASSERT_EQ(profile_add(t.get(), "work"), 0);
    ASSERT_EQ(profile_set_passwordenc(t.get(), "work", ""), 0);
    ASSERT_EQ(profile_store_save(t.get(), path.c_str()), PROFILE_SAVE_OK);
    // The new "work" profile has no kept text, so the empty password is encoded and written as an
    // empty password.
    EXPECT_EQ(decoded(line_value(lines(read_file(path)), "passwordenc")), "");
}

TEST_F(ProfileStore, UnparsableFileIsNotSavedOver)
{
    struct {
        const char *what;
        std::string content;
    } cases[] = {
        {"first line without =", fixture("profile_not_a_profile.txt")},
        {"NUL byte", std::string("version=2\nprofile=a\nser\0ver=x\n", 30)},
        {"over-long line", "version=2\nprofile=a\nserver=" + std::string(600, 'x') + "\n"},
        {"over-long older-format line", "vpnserver=" + std::string(1100, 'x') + "\n"},
    };
    for (const auto &c : cases) {
        store_ptr s = load(c.content);
        ASSERT_TRUE(s) << c.what;
        // Each case loads as "unparsed" with an error text, not as an empty store that a save
        // could write over.
        EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_UNPARSED) << c.what;
        EXPECT_STRNE(profile_store_error(s.get()), "") << c.what;
        EXPECT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_REFUSED) << c.what;
        // The refused save leaves the file byte for byte as it was.
        EXPECT_EQ(read_file(path), c.content) << c.what;
        // Another file is fine.
        EXPECT_EQ(profile_store_save(s.get(), dir.file("elsewhere").c_str()), PROFILE_SAVE_OK) << c.what;
    }
}

TEST_F(ProfileStore, UnreadableFileIsNotSavedOver)
{
    // A directory in the file's place opens but cannot be read.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    write_file(path + "/inside", "kept");
    store_ptr s(profile_store_load(path.c_str()));
    ASSERT_TRUE(s);
    EXPECT_EQ(profile_store_load_result(s.get()), PROFILE_LOAD_UNREADABLE);
    EXPECT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_REFUSED);
    // The folder and its contents are untouched by the refused save.
    EXPECT_EQ(read_file(path + "/inside"), "kept");

    // A path that cannot be opened at all (not merely missing).
    std::string below_file = dir.file("plain");
    write_file(below_file, "x");
    // A path below a regular file cannot be opened, and not because it is missing. Load reports
    // unreadable, yet still gives the "default" profile as a missing file would.
    store_ptr t(profile_store_load((below_file + "/history").c_str()));
    ASSERT_TRUE(t);
    EXPECT_EQ(profile_store_load_result(t.get()), PROFILE_LOAD_UNREADABLE);
    EXPECT_EQ(names(t.get()), std::vector<std::string>{"default"});
}

TEST_F(ProfileStore, SaveReplacesTheFileThroughAPrivateTemporary)
{
    write_file(path, "version=2\ncurrent=\n");
    // The old file is 0644 and its inode is recorded, to show the save makes a new file with its
    // own mode.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    struct stat before{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    store_ptr s(profile_store_load(path.c_str()));
    ASSERT_EQ(profile_add(s.get(), "p"), 0);
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);

    struct stat after{};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The saved file is 0600 whatever the old one's mode was.
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_NE(after.st_ino, before.st_ino) << "renamed over, not rewritten in place";
    size_t entries = 0;
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
        entries += e.path().filename() != ".hvcsslvpnhistory";
    EXPECT_EQ(entries, 0u) << "no temporary file is left behind";

    // A path whose folders do not exist fails at the open step, with an error text set.
    EXPECT_EQ(profile_store_save(s.get(), dir.file("no/such/dir/file").c_str()), PROFILE_SAVE_OPEN);
    EXPECT_STRNE(profile_store_error(s.get()), "");
}

TEST_F(ProfileStore, FailedWriteLeavesTheOldFile)
{
    const std::string old = fixture("profile_current.txt");
    write_file(path, old);
    store_ptr s(profile_store_load(path.c_str()));
    ASSERT_TRUE(s);
    // A 400-character path makes sure the new file is larger than the 64-byte limit set below.
    ASSERT_EQ(profile_set_path(s.get(), "alpha", std::string(400, 'p').c_str()), 0);

    // Files may not grow past 64 bytes in the child: the write fails with EFBIG.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
        // child.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim{64, 64};
        setrlimit(RLIMIT_FSIZE, &lim);
        // The child reports only by its exit code. _exit skips exit handlers and destructors,
        // which the child must not run.
        _exit(profile_store_save(s.get(), path.c_str()) == PROFILE_SAVE_WRITE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The failed write left the old file unchanged and removed the temporary file.
    EXPECT_EQ(read_file(path), old);
    auto entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    EXPECT_EQ(entries, 1) << "the temporary file is removed";
}

TEST_F(ProfileStore, SettersRefuseValuesTheFileCannotHold)
{
    store_ptr s = load("");
    ASSERT_EQ(profile_add(s.get(), "p"), 0);
    ASSERT_EQ(profile_set_server(s.get(), "p", "gw"), 0);

    // Longest values whose line (key, "=", value, LF) fits 511 characters.
    // Passwords count in their stored form: 2n + 54 characters.
    struct {
        const char *key;
        size_t longest;
    } limits[] = {{"server", 503}, {"user", 505}, {"passwordenc", 222}, {"p12passwdenc", 221}};
    for (const auto &l : limits) {
        EXPECT_EQ(profile_set_field(s.get(), "p", l.key, std::string(l.longest, 'v').c_str()), 0) << l.key;
        EXPECT_EQ(profile_set_field(s.get(), "p", l.key, std::string(l.longest + 1, 'v').c_str()), -1) << l.key;
        EXPECT_NE(std::string(profile_store_error(s.get())).find("too long"), std::string::npos);
        // A refused value leaves the field as it was, the longest accepted one.
        EXPECT_EQ(strlen(profile_get_field(s.get(), "p", l.key)), l.longest) << "unchanged after a refusal";
    }
    // Proxy password: 14 + 1 + (2·220 + 54) + 1 = 510, while 221 gives 512. Proxy server: 11 + 1 +
    // 498 + 1 = 511.
    EXPECT_EQ(profile_store_set_proxypasswd(s.get(), std::string(220, 'v').c_str()), 0);
    EXPECT_EQ(profile_store_set_proxypasswd(s.get(), std::string(221, 'v').c_str()), -1);
    EXPECT_EQ(profile_store_set_proxyserver(s.get(), std::string(498, 'v').c_str()), 0);
    EXPECT_EQ(profile_store_set_proxyserver(s.get(), std::string(499, 'v').c_str()), -1);
    // A 503-character name makes "profile=" or "current=" plus the name and LF 512 characters, one
    // over.
    EXPECT_EQ(profile_add(s.get(), std::string(503, 'n').c_str()), -1);
    EXPECT_EQ(profile_store_set_current(s.get(), std::string(503, 'n').c_str()), -1);

    // Any CR or LF is refused, a trailing one too, by every setter that writes a line, including
    // names and renames.
    for (const char *bad : {"two\nlines", "carriage\rreturn", "ends with\n"}) {
        EXPECT_EQ(profile_set_server(s.get(), "p", bad), -1) << bad;
        EXPECT_NE(std::string(profile_store_error(s.get())).find("line break"), std::string::npos);
        EXPECT_EQ(profile_store_set_proxyuser(s.get(), bad), -1);
        EXPECT_EQ(profile_add(s.get(), bad), -1);
        EXPECT_EQ(profile_rename(s.get(), "p", bad), -1);
        EXPECT_EQ(profile_store_set_current(s.get(), bad), -1);
    }
    // A null value is refused, and the server keeps its 503 characters from the loop above.
    EXPECT_EQ(profile_set_server(s.get(), "p", nullptr), -1);
    EXPECT_EQ(std::string(profile_get_server(s.get(), "p")).size(), 503u);

    // What was accepted comes back whole.
    ASSERT_EQ(profile_store_save(s.get(), path.c_str()), PROFILE_SAVE_OK);
    // Every saved line with its LF fits the 511 characters the loader accepts, so the file reloads
    // as a normal load.
    for (const auto &line : lines(read_file(path)))
        EXPECT_LE(line.size() + 1, 511u);
    store_ptr back(profile_store_load(path.c_str()));
    ASSERT_EQ(profile_store_load_result(back.get()), PROFILE_LOAD_OK);
    EXPECT_EQ(names(back.get()), std::vector<std::string>{"p"});
    EXPECT_EQ(field(back.get(), "p", "passwordenc"), std::string(222, 'v'));
    EXPECT_STREQ(profile_store_get_proxypasswd(back.get()), std::string(220, 'v').c_str());
}

TEST_F(ProfileStore, LineEndsLoseNothing)
{
    // CRLF lines, and a final line without a line feed.
    store_ptr s = load("version=2\r\ncurrent=p\r\nprofile=p\r\nserver=gw\r\nuser=u\nport=443");
    ASSERT_TRUE(s);
    EXPECT_STREQ(profile_store_get_current(s.get()), "p");
    EXPECT_EQ(field(s.get(), "p", "server"), "gw");
    EXPECT_EQ(field(s.get(), "p", "user"), "u");
    EXPECT_EQ(field(s.get(), "p", "port"), "443");

    // The older format reads CRLF and an unterminated last line the same way.
    store_ptr legacy = load("vpnserver=gw\r\nvpnuser=u");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(field(legacy.get(), "default", "server"), "gw");
    EXPECT_EQ(field(legacy.get(), "default", "user"), "u");
}

} // namespace
