// What the Settings, New connection and change-password dialogs accept, and
// that a refused write leaves the profile store as it was.
#include "change_password_check.h"
#include "new_profile_check.h"
#include "settings_check.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using hvc::gui::GlobalForm;
using hvc::gui::ProfileForm;

struct StoreFree {
    void operator()(profile_store *s) const { profile_store_free(s); }
};
using StorePtr = std::unique_ptr<profile_store, StoreFree>;

// A store read from an empty file: no profiles, default global settings.
StorePtr EmptyStore()
{
    // mkstemp replaces the six X's with a unique suffix and creates the file empty; the descriptor
    // is closed at once, since only the path is handed to profile_store_load.
    char path[] = "/tmp/hvc-dialog-checks-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0)
        close(fd);
    StorePtr store(profile_store_load(path));
    // The file is needed only for the load, so it is removed right away and the test works on the
    // returned store alone.
    unlink(path);
    return store;
}

std::vector<std::string> Names(const profile_store *store)
{
    // A null array from profile_names gives an empty vector instead of reading count entries
    // through null; the names are copied into std::string before the array is freed.
    int count = 0;
    char **names = profile_names(store, &count);
    std::vector<std::string> out(names, names + (names ? count : 0));
    free(names);
    return out;
}

std::string Text(const char *text)
{
    // Turns a null result into a printable marker, so EXPECT_EQ can compare and report it without
    // building a std::string from a null pointer.
    return text ? text : "(null)";
}

ProfileForm ValidForm()
{
    // Members in order server, port, user, password, path, p12password, the same order the pointer
    // list in RefusedValueLeavesEveryField uses; ProfileFormError accepts this form, so each test
    // changes only the fields it is about.
    return {"vpn.example.com", "10443", "alice", "secret", "/home/alice/alice.p12", "p12secret"};
}

// Longer than any file line the store accepts.
const std::string kTooLong(600, 'x');

TEST(NewPasswordConfirmed, NeedsTwoEqualNonEmptyEntries)
{
    // Equality is exact: "Secret" and "secret " both fail against "secret", and two empty entries
    // fail even though they match.
    struct Case {
        const char *password, *confirmation;
        bool ok;
    } cases[] = {
        {"", "", false},          {"secret", "", false},      {"", "secret", false},
        {"secret", "secret", true}, {"secret", "Secret", false}, {"secret", "secret ", false},
        {"a", "a", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hvc::gui::NewPasswordConfirmed(c.password, c.confirmation), c.ok)
            << "'" << c.password << "' / '" << c.confirmation << "'";
}

TEST(ProfileFormError, ChecksServerThenPortInThatOrder)
{
    // Only server and port vary. An empty server is reported even when the port is also bad, a
    // refused port is quoted as typed, and a leading space or plus sign passes while a trailing
    // space does not.
    struct Case {
        const char *server, *port;
        const char *message;  // null: accepted
    } cases[] = {
        {"", "", "Server address can not be empty"},
        {"", "443x", "Server address can not be empty"},
        {"gw", "", "Server port can not be empty"},
        {"gw", "443x", "Invalid port number 443x"},
        {"gw", "4 43", "Invalid port number 4 43"},
        {"gw", " ", "Invalid port number  "},
        {"gw", "-", "Invalid port number -"},
        {"gw", "42 ", "Invalid port number 42 "},
        // Outside 1 to 65535 a port cannot be used.
        {"gw", "0", "Invalid port number 0"},
        {"gw", "-1", "Invalid port number -1"},
        {"gw", "-5", "Invalid port number -5"},
        {"gw", "65536", "Invalid port number 65536"},
        {"gw", "99999", "Invalid port number 99999"},
        {"gw", "99999999999999999999", "Invalid port number 99999999999999999999"},
        {"gw", "1", nullptr},
        {"gw", "65535", nullptr},
        {"gw", " 42", nullptr},
        {"gw", "+443", nullptr},
        {"gw", "10443", nullptr},
    };
    for (const Case &c : cases) {
        ProfileForm form = ValidForm();
        form.server = c.server;
        form.port = c.port;
        std::optional<std::string> error = hvc::gui::ProfileFormError(form);
        if (c.message) {
            EXPECT_EQ(error.value_or("(accepted)"), c.message) << "'" << c.server << "' '" << c.port << "'";
        } else {
            // gtest builds the streamed message only when the check fails, so *error is read only
            // when error holds a value.
            EXPECT_FALSE(error) << "'" << c.port << "': " << *error;
        }
    }
}

TEST(GlobalFormError, ProxyPortCountsOnlyWithAProxyServer)
{
    // With no proxy server any port text passes, even "abc" or "70000"; once a server is given, an
    // empty, non-numeric or out-of-range port gives the one message "Invalid proxy port".
    struct Case {
        const char *server, *port;
        bool ok;
    } cases[] = {
        {"", "", true},          {"", "abc", true},         {"", "70000", true},
        {"proxy", "", false},    {"proxy", "abc", false},   {"proxy", "0", false},
        {"proxy", "70000", false}, {"proxy", "3128", true}, {"proxy", " 8080", true},
    };
    for (const Case &c : cases) {
        GlobalForm form;
        form.proxyserver = c.server;
        form.proxyport = c.port;
        std::optional<std::string> error = hvc::gui::GlobalFormError(form);
        EXPECT_EQ(!error, c.ok) << "'" << c.server << "' '" << c.port << "'";
        if (error) {
            EXPECT_EQ(*error, "Invalid proxy port");
        }
    }
}

TEST(NewProfileError, NameIsCheckedAfterServerAndPort)
{
    ProfileForm blank;
    // Only the server is left blank, so the first expectation shows the server is checked before
    // the empty name; the port error comes next, and the name last.
    blank.port = hvc::gui::kDefaultPort;
    EXPECT_EQ(hvc::gui::NewProfileError("", blank).value_or(""), "Server address can not be empty");
    ProfileForm form = ValidForm();
    form.port = "443x";
    EXPECT_EQ(hvc::gui::NewProfileError("", form).value_or(""), "Invalid port number 443x");
    EXPECT_EQ(hvc::gui::NewProfileError("", ValidForm()).value_or(""), "Connection name can not be empty");
    // The name is taken as given, surrounding spaces included.
    EXPECT_FALSE(hvc::gui::NewProfileError(" odd name ", ValidForm()));
}

TEST(ReadProfileForm, MissingValuesAreEmptyAndThePortDefaults)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    // A profile added with no fields set: every field reads back empty except the port, which
    // shows the default.
    ASSERT_EQ(profile_add(store.get(), "bare"), 0);
    ProfileForm form = hvc::gui::ReadProfileForm(store.get(), "bare");
    EXPECT_EQ(form.server, "");
    EXPECT_EQ(form.port, "10443");
    EXPECT_EQ(form.user, "");
    EXPECT_EQ(form.password, "");
    EXPECT_EQ(form.path, "");
    EXPECT_EQ(form.p12password, "");
}

TEST(CreateProfile, AddsTheProfileWithEveryField)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    // An existing profile makes the test show that the new one joins the list instead of replacing
    // it; the expected list puts "office" before "old".
    ASSERT_EQ(profile_add(store.get(), "old"), 0);
    EXPECT_FALSE(hvc::gui::CreateProfile(store.get(), "office", ValidForm()));
    EXPECT_EQ(Names(store.get()), (std::vector<std::string>{"office", "old"}));
    ProfileForm read = hvc::gui::ReadProfileForm(store.get(), "office");
    EXPECT_EQ(read.server, "vpn.example.com");
    EXPECT_EQ(read.port, "10443");
    EXPECT_EQ(read.user, "alice");
    EXPECT_EQ(read.password, "secret");
    EXPECT_EQ(read.path, "/home/alice/alice.p12");
    EXPECT_EQ(read.p12password, "p12secret");
}

TEST(CreateProfile, RefusedNameLeavesTheExistingProfile)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    // The first creation must succeed, returning no error, before the same name is tried again.
    ASSERT_FALSE(hvc::gui::CreateProfile(store.get(), "office", ValidForm()));
    ProfileForm other = ValidForm();
    other.server = "elsewhere";
    // A second profile under a taken name is refused with this message, the first profile keeps
    // its server, and the name appears once.
    EXPECT_EQ(hvc::gui::CreateProfile(store.get(), "office", other).value_or(""),
              "Can not create connection:'office'");
    EXPECT_EQ(Text(profile_get_server(store.get(), "office")), "vpn.example.com");
    EXPECT_EQ(Names(store.get()), std::vector<std::string>{"office"});
}

TEST(CreateProfile, ValueTheStoreRefusesCreatesNothing)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    ProfileForm form = ValidForm();
    // Only the last field is too long, so the fields before it are written first; the empty name
    // list afterwards shows the half-made profile is removed again.
    form.p12password = kTooLong;
    std::optional<std::string> error = hvc::gui::CreateProfile(store.get(), "office", form);
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("too long"), std::string::npos) << *error;
    EXPECT_TRUE(Names(store.get()).empty());
}

// A profile as the store holds it, every field given.
void AddProfile(profile_store *store, const char *name, const ProfileForm &form)
{
    // A fatal assertion in a void helper returns from the helper only; the failure is recorded,
    // but the calling test carries on.
    ASSERT_EQ(profile_add(store, name), 0);
    ASSERT_FALSE(hvc::gui::WriteProfileForm(store, name, form));
}

TEST(WriteProfileForm, RefusedValueLeavesEveryField)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    AddProfile(store.get(), "office", ValidForm());
    // Each field in turn is the one refused; the ones before it were written.
    for (int refused = 0; refused < 6; ++refused) {
        // A fresh form each round; a returned message means refusal, and all six fields must still
        // read back as ValidForm wrote them, whichever field was refused.
        ProfileForm form{"new.example.com", "8443", "bob", "pw", "/tmp/b.p12", "p12"};
        std::string *fields[] = {&form.server, &form.port, &form.user, &form.password, &form.path, &form.p12password};
        *fields[refused] = kTooLong;
        EXPECT_TRUE(hvc::gui::WriteProfileForm(store.get(), "office", form)) << "field " << refused;
        ProfileForm read = hvc::gui::ReadProfileForm(store.get(), "office");
        EXPECT_EQ(read.server, "vpn.example.com") << "field " << refused;
        EXPECT_EQ(read.port, "10443") << "field " << refused;
        EXPECT_EQ(read.user, "alice") << "field " << refused;
        EXPECT_EQ(read.password, "secret") << "field " << refused;
        EXPECT_EQ(read.path, "/home/alice/alice.p12") << "field " << refused;
        EXPECT_EQ(read.p12password, "p12secret") << "field " << refused;
    }
}

TEST(WriteProfileForm, PortlessProfileStaysPortless)
{
    StorePtr store = EmptyStore();
    ASSERT_TRUE(store);
    ASSERT_EQ(profile_add(store.get(), "bare"), 0);
    ProfileForm form = ValidForm();
    form.user = kTooLong;
    // Port is written before user, so the refusal comes after the port went in; putting things
    // back must leave the port absent rather than store "10443".
    EXPECT_TRUE(hvc::gui::WriteProfileForm(store.get(), "bare", form));
    EXPECT_EQ(profile_get_port(store.get(), "bare"), nullptr) << "the default port is shown, not stored";
}

GlobalForm SomeGlobals()
{
    GlobalForm form;
    form.keepalive = true;
    form.autostart = true;
    form.proxyserver = "proxy.example.com";
    form.proxyport = "3128";
    form.proxyuser = "carol";
    form.proxypasswd = "proxysecret";
    return form;
}

// The values StoreWithOldGlobals sets; both flags are 0 because it never sets them on the empty
// store.
void ExpectGlobalsUntouched(const profile_store *store)
{
    EXPECT_EQ(profile_store_get_keepalive(store), 0);
    EXPECT_EQ(profile_store_get_autostart(store), 0);
    EXPECT_EQ(Text(profile_store_get_proxyserver(store)), "old-proxy");
    EXPECT_EQ(Text(profile_store_get_proxyport(store)), "8080");
    EXPECT_EQ(Text(profile_store_get_proxyuser(store)), "old-user");
    EXPECT_EQ(Text(profile_store_get_proxypasswd(store)), "old-pass");
}

StorePtr StoreWithOldGlobals()
{
    StorePtr store = EmptyStore();
    if (!store)
        return store;
    profile_store_set_proxyserver(store.get(), "old-proxy");
    profile_store_set_proxyport(store.get(), "8080");
    profile_store_set_proxyuser(store.get(), "old-user");
    profile_store_set_proxypasswd(store.get(), "old-pass");
    return store;
}

TEST(WriteGlobalForm, RefusedValueLeavesFlagsAndProxy)
{
    // A new store each round, so a refused write in one round cannot leave values for the next to
    // find.
    for (int refused = 0; refused < 4; ++refused) {
        StorePtr store = StoreWithOldGlobals();
        ASSERT_TRUE(store);
        GlobalForm form = SomeGlobals();
        std::string *fields[] = {&form.proxyserver, &form.proxyport, &form.proxyuser, &form.proxypasswd};
        *fields[refused] = kTooLong;
        EXPECT_TRUE(hvc::gui::WriteGlobalForm(store.get(), form)) << "field " << refused;
        ExpectGlobalsUntouched(store.get());
    }
}

TEST(SaveSettings, RefusedGlobalsLeaveTheProfileAndTheFlags)
{
    StorePtr store = StoreWithOldGlobals();
    ASSERT_TRUE(store);
    AddProfile(store.get(), "office", ValidForm());
    ProfileForm edited = ValidForm();
    edited.server = "edited.example.com";
    GlobalForm global = SomeGlobals();
    global.proxyport = "";
    // An empty proxy port with a proxy server fails validation, so neither the profile nor any
    // global is written.
    EXPECT_EQ(hvc::gui::SaveSettings(store.get(), "office", &edited, global).value_or(""), "Invalid proxy port");
    EXPECT_EQ(Text(profile_get_server(store.get(), "office")), "vpn.example.com");
    ExpectGlobalsUntouched(store.get());

    // A proxy value the store cannot take is found only by writing: the
    // profile written before it is put back.
    global = SomeGlobals();
    global.proxyuser = kTooLong;
    EXPECT_TRUE(hvc::gui::SaveSettings(store.get(), "office", &edited, global));
    EXPECT_EQ(Text(profile_get_server(store.get(), "office")), "vpn.example.com");
    ExpectGlobalsUntouched(store.get());
}

TEST(SaveSettings, RefusedProfileLeavesTheGlobals)
{
    StorePtr store = StoreWithOldGlobals();
    ASSERT_TRUE(store);
    AddProfile(store.get(), "office", ValidForm());
    ProfileForm edited = ValidForm();
    edited.port = "443x";
    // The profile form is refused before any global is written, and the profile keeps its stored
    // port.
    EXPECT_EQ(hvc::gui::SaveSettings(store.get(), "office", &edited, SomeGlobals()).value_or(""),
              "Invalid port number 443x");
    ExpectGlobalsUntouched(store.get());
    EXPECT_EQ(Text(profile_get_port(store.get(), "office")), "10443");
}

TEST(SaveSettings, WritesBothOrOnlyTheGlobals)
{
    StorePtr store = StoreWithOldGlobals();
    ASSERT_TRUE(store);
    AddProfile(store.get(), "office", ValidForm());
    ProfileForm edited = ValidForm();
    edited.server = "edited.example.com";
    // Both forms valid: no error, the edited server is stored and every global from SomeGlobals
    // replaces the old value.
    EXPECT_FALSE(hvc::gui::SaveSettings(store.get(), "office", &edited, SomeGlobals()));
    EXPECT_EQ(Text(profile_get_server(store.get(), "office")), "edited.example.com");
    EXPECT_EQ(profile_store_get_keepalive(store.get()), 1);
    EXPECT_EQ(profile_store_get_autostart(store.get()), 1);
    EXPECT_EQ(Text(profile_store_get_proxyuser(store.get())), "carol");

    // No profile selected: an invalid profile form is not looked at.
    ProfileForm invalid;
    GlobalForm global;
    global.proxyport = "abc";
    // A default GlobalForm has an empty proxy server, so "abc" passes and is stored; keepalive 0
    // shows the form's unset flag is written over the earlier 1.
    EXPECT_FALSE(hvc::gui::SaveSettings(store.get(), nullptr, &invalid, global));
    EXPECT_EQ(Text(profile_store_get_proxyport(store.get())), "abc");
    EXPECT_EQ(profile_store_get_keepalive(store.get()), 0);
    EXPECT_EQ(Text(profile_get_server(store.get(), "office")), "edited.example.com");
}

} // namespace
