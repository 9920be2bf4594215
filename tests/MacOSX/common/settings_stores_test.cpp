// The vulnerability-scan, single-sign-on agent and antivirus stores, and the
// load/save/file-name pattern every settings store shares.
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/kavo/kavo_conf.h"
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace hvc::test;

namespace {

// Each store's loader over a fresh record, and its file-name call.
struct StoreCalls {
    // Label passed to SCOPED_TRACE, so a failed expectation inside the shared loops names the
    // store it came from.
    const char *name;
    // Bare file name of the store; the file-name test expects every folder-based name to end in
    // "/" followed by this text.
    const char *file;
    // Creates a fresh record, loads the path into it and destroys it before returning the loader's
    // code. Each call therefore starts from the record's defaults and frees the record even when
    // the load fails.
    std::function<int(const char *)> load;
    // Takes a folder and returns the store's file path in it; the test below shows that a null
    // folder falls back to the configuration folder.
    const char *(*file_name)(const char *);
    const char *(*default_name)(void);
};

// Built anew on each call. The two table-driven tests loop over it, so one more entry puts a store
// under both the bad-path and the file-name checks.
std::vector<StoreCalls> all_stores()
{
    return {
        {"vulscan", "vulscan.plist",
         [](const char *p) {
             vulscanconf_t *c = vulscanconf_create();
             int r = vulscanconf_load_from_file(c, p);
             // The code is kept in r so that destroy runs before the lambda returns it.
             vulscanconf_destroy(c);
             return r;
         },
         vulscanconf_get_conf_file_name, vulscanconf_get_default_conf_file_name},
        {"kavo", "kavo.plist",
         [](const char *p) {
             kavoconfig_t *c = kavoconfig_create();
             int r = kavoconfig_load_from_file(c, p);
             kavoconfig_destroy(c);
             return r;
         },
         kavoconfig_get_conf_file_name, kavoconfig_get_default_conf_file_name},
        {"av", "av.plist",
         [](const char *p) {
             avconfig_t *c = avconfig_create();
             int r = avconfig_load_from_file(c, p);
             avconfig_destroy(c);
             return r;
         },
         avconfig_get_conf_file_name, avconfig_get_default_conf_file_name},
        {"wf", "wf.plist",
         [](const char *p) {
             wfconf_t *c = wfconf_create();
             int r = wfconf_load_from_file(c, p);
             wfconf_destroy(c);
             return r;
         },
         wfconf_get_conf_file_name, wfconf_get_default_conf_file_name},
        {"fw", "fwap.plist",
         [](const char *p) {
             fwconf_t *c = fwconf_create();
             int r = fwconf_load_from_file(c, p);
             fwconf_destroy(c);
             return r;
         },
         fwconf_get_conf_file_name, fwconf_get_default_conf_file_name},
    };
}

// StoreTest supplies the helpers used unqualified below (fixture, file, slurp and root), while the
// gtest base supplies the TEST_F plumbing.
class SettingsStores : public ::testing::Test, public StoreTest {};

// Two failure codes are told apart: -1 for a null or empty path, and -2 for a path that does not
// yield a dictionary, whether the file is missing, is not a property list, or has an array as its
// root.
TEST_F(SettingsStores, LoadersRefuseBadPathsAndUnreadableFiles)
{
    // fixture writes the text under the given name and returns its full path.
    std::string garbage = fixture("garbage.plist", "this is not a property list");
    std::string array_root = fixture("array.plist",
                                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><integer>1</integer></array></plist>");
    for (const auto &s : all_stores()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.load(nullptr), -1);
        EXPECT_EQ(s.load(""), -1);
        // file only builds a path, and nothing is written to missing.plist here, so the load meets
        // an absent file.
        EXPECT_EQ(s.load(file("missing.plist").c_str()), -2);
        EXPECT_EQ(s.load(garbage.c_str()), -2);
        EXPECT_EQ(s.load(array_root.c_str()), -2);
    }
}

TEST_F(SettingsStores, FileNamesJoinFolderAndStoreFile)
{
    // 2000 characters is far past the 1024-byte buffer, so the length check below sees the result
    // cut at 1023.
    std::string long_dir(2000, 'd');
    for (const auto &s : all_stores()) {
        SCOPED_TRACE(s.name);
        // A folder without a trailing slash gets exactly one slash between it and the store's file
        // name.
        EXPECT_EQ(std::string(s.file_name("/some/dir")), std::string("/some/dir/") + s.file);
        // The default name and a null folder both resolve under root.conf_dir(), the fixture's
        // configuration folder.
        EXPECT_EQ(std::string(s.default_name()), root.conf_dir() + "/" + s.file);
        EXPECT_EQ(std::string(s.file_name(nullptr)), root.conf_dir() + "/" + s.file);
        // The module's buffer holds 1023 characters and the NUL.
        EXPECT_EQ(std::strlen(s.file_name(long_dir.c_str())), 1023u);
    }
}

// ---- vulnerability scan ----

// A time is normalised when it is read; a text that is no time the field
// can keep leaves the field as it was and the file is not saved over.
TEST_F(SettingsStores, VulscanScheduleTimeIsNormalised)
{
    // stored is the text written to the file, expected is the field after loading, and saved says
    // whether a later save returns 0 or refuses with -5.
    struct Case {
        const char *stored;
        const char *expected;
        bool saved;
    } cases[] = {
        {"9:5:0", "09:05:00", true},     {" 9 : 5 : 0 ", "09:05:00", true}, {"9:5", "07:07:07", false},
        {"1:2:3x", "01:02:03", true},    {"123:5:0", "123:05:00", true},    {"1234:5:0", "07:07:07", false},
        {"::", "00:00:00", true},        {"12", "07:07:07", false},         {"1x:2:3", "07:07:07", false},
        {"99999999999999:1:1", "07:07:07", false},
    };
    // Worked cases: "9:5:0" pads each part to "09:05:00" and " 9 : 5 : 0 " ignores the spaces.
    // "1:2:3x" drops text after the third number, "::" reads empty parts as zero, and "123:5:0"
    // keeps three hour digits. "9:5", "12", "1x:2:3", "1234:5:0" and the fourteen-digit hour are
    // refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string content = plist(str_key("ScheduleOnTime", c.stored));
        std::string path = fixture("vs.plist", content);
        vulscanconf_t *v = vulscanconf_create();
        // The sentinel shows whether a refused text left the field untouched.
        std::strcpy(v->ScheduleOnTime, "07:07:07");
        // The load still returns 0 for a refused time: only the field is skipped, not the file.
        ASSERT_EQ(vulscanconf_load_from_file(v, path.c_str()), 0);
        EXPECT_STREQ(v->ScheduleOnTime, c.expected);
        // After a skipped value the save refuses with -5, and the byte comparison confirms that
        // the file still holds the text the record could not keep.
        EXPECT_EQ(vulscanconf_save_to_file(v, path.c_str()), c.saved ? 0 : -5);
        if (!c.saved) {
            EXPECT_EQ(slurp(path), content);
        }
        vulscanconf_destroy(v);
    }
}

TEST_F(SettingsStores, VulscanKeysRulesAndRoundTrip)
{
    // The file has a negative ScheduledScanEnabled and no ScheduleType key at all.
    std::string path = fixture("vs.plist", plist(int_key("Enabled", 0) + int_key("ScheduledScanEnabled", -3) +
                                                 int_key("ScheduledScanType", 2) + int_key("ScheduleOnDay", 5)));
    vulscanconf_t *v = vulscanconf_create();
    // A new record starts with Enabled set to 1, so reading 0 afterwards proves the file's value
    // was taken.
    EXPECT_EQ(v->Enabled, 1);
    // Both fields are preset to values that differ from what the load should produce, to show
    // which file values replace them.
    v->ScheduleType = 4;
    v->ScheduledScanEnabled = 1;
    ASSERT_EQ(vulscanconf_load_from_file(v, path.c_str()), 0);
    EXPECT_EQ(v->Enabled, 0);
    EXPECT_EQ(v->ScheduledScanEnabled, 1);  // a negative value is not taken
    EXPECT_EQ(v->ScheduledScanType, 2);
    EXPECT_EQ(v->ScheduleOnDay, 5);
    EXPECT_EQ(v->ScheduleType, -1);  // missing: always taken

    // A ScheduleOnDay of -1 makes the save leave that key out, while ScheduleType of -1 is still
    // written, as the next checks show.
    v->ScheduleOnDay = -1;
    std::string out = file("out.plist");
    ASSERT_EQ(vulscanconf_save_to_file(v, out.c_str()), 0);
    // The written file is read back as a plain dictionary to see exactly which keys the save
    // produced.
    Dic saved(dic_load_from_file(out.c_str()));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(has_key(saved.get(), "ScheduleType"));
    EXPECT_EQ(dic_get_int(saved.get(), "ScheduleType"), -1);
    EXPECT_FALSE(has_key(saved.get(), "ScheduleOnDay"));
    EXPECT_FALSE(has_key(saved.get(), "ScheduleOnTime"));  // empty text is left out

    // Through descriptors, as the daemon hands them out.
    std::strcpy(v->ScheduleOnTime, "10:20:30");
    v->ScheduleOnDay = 3;
    // The test does no seek between the save and the load on this descriptor, so the round trip
    // relies on the fd calls positioning the file themselves.
    int fd = open(out.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(vulscanconf_save_to_fd(v, fd), 0);
    vulscanconf_t *back = vulscanconf_create();
    ASSERT_EQ(vulscanconf_load_from_fd(back, fd), 0);
    close(fd);
    EXPECT_STREQ(back->ScheduleOnTime, "10:20:30");
    EXPECT_EQ(back->ScheduleOnDay, 3);
    // Enabled is 0 only because the earlier load into v took it from the file and the fd save
    // carried it along.
    EXPECT_EQ(back->Enabled, 0);
    // Each call given a -1 descriptor, a null dictionary, neither path nor descriptor, or a null
    // record returns -1.
    EXPECT_EQ(vulscanconf_load_from_fd(back, -1), -1);
    EXPECT_EQ(vulscanconf_load_from_dic(back, nullptr), -1);
    EXPECT_EQ(vulscanconf_save_to_file_or_fd(back, nullptr, -1), -1);
    EXPECT_EQ(vulscanconf_save_to_file(nullptr, out.c_str()), -1);
    EXPECT_EQ(vulscanconf_destroy(nullptr), -1);
    vulscanconf_destroy(back);
    vulscanconf_destroy(v);
}

// ---- single-sign-on agent ----

TEST_F(SettingsStores, KavoKeyIsStoredAsSecretText)
{
    std::string out = file("kavo.plist");
    kavoconfig_t *k = kavoconfig_create();
    // The agent's port defaults to 8001.
    EXPECT_EQ(k->Port, 8001);
    ASSERT_EQ(kavoconfig_save_to_file(k, out.c_str()), 0);
    // The preset port and key prove that the load overwrites both: the port from the file, and the
    // key with the empty key the default record saved.
    kavoconfig_t *fresh = kavoconfig_create();
    fresh->Port = 1;
    std::strcpy(fresh->PreSharedKey, "old");
    ASSERT_EQ(kavoconfig_load_from_file(fresh, out.c_str()), 0);
    EXPECT_EQ(fresh->Port, 8001);
    EXPECT_STREQ(fresh->PreSharedKey, "");

    k->Enabled = 1;
    std::strcpy(k->ServerAddress, "10.1.2.3");
    std::strcpy(k->PreSharedKey, "s3cret-psk");
    ASSERT_EQ(kavoconfig_save_to_file(k, out.c_str()), 0);
    std::string text = slurp(out);
    // The key never appears in the file as plain text; the saved value carries the "Enc " prefix
    // instead, and the load turns it back into the original text.
    EXPECT_EQ(text.find("s3cret-psk"), std::string::npos);
    EXPECT_NE(text.find("Enc "), std::string::npos);
    ASSERT_EQ(kavoconfig_load_from_file(fresh, out.c_str()), 0);
    EXPECT_STREQ(fresh->PreSharedKey, "s3cret-psk");
    EXPECT_STREQ(fresh->ServerAddress, "10.1.2.3");
    EXPECT_EQ(fresh->Enabled, 1);
    kavoconfig_destroy(fresh);
    kavoconfig_destroy(k);
}

// The agent's key follows the suite's stored_secret_key, as the VPN
// profiles' passwords do.
TEST_F(SettingsStores, KavoKeyFollowsTheSuiteKeyFile)
{
    // conf_dir minus the root prefix gives the path relative to root, which is the form root.write
    // and root.path take.
    const std::string key_file = root.conf_dir().substr(root.root().size()) + "/config";
    const std::string out = file("kavo.plist");
    // The save encodes the key under the stored_secret_key text from this config file.
    root.write(key_file, "stored_secret_key=an-installation's-own-key-text\n");
    kavoconfig_t *k = kavoconfig_create();
    std::strcpy(k->PreSharedKey, "psk-under-custom");
    ASSERT_EQ(kavoconfig_save_to_file(k, out.c_str()), 0);
    kavoconfig_destroy(k);

    // Each read uses a fresh record and ignores the load's return code, returning only the key
    // text that ended up in the record.
    auto key_read = [&] {
        kavoconfig_t *back = kavoconfig_create();
        kavoconfig_load_from_file(back, out.c_str());
        std::string key = back->PreSharedKey;
        kavoconfig_destroy(back);
        return key;
    };
    EXPECT_EQ(key_read(), "psk-under-custom");
    std::filesystem::remove(root.path(key_file));
    // Once the config file is gone, the stored text no longer decodes and the key comes back
    // empty; the streamed message is printed if it does not.
    EXPECT_EQ(key_read(), "") << "not readable under the built-in key text";
    root.write(key_file, "stored_secret_key=an-installation's-own-key-text\n");
    // Writing the same key text back makes the value readable again, so the failed reads left the
    // saved file unchanged.
    EXPECT_EQ(key_read(), "psk-under-custom");
}

TEST_F(SettingsStores, KavoPlainKeyBadPortAndLongAddress)
{
    std::string addr(600, 'a');
    // A key without the "Enc " prefix is taken as plain text, the negative port is refused, and
    // the address is 600 characters long.
    std::string path = fixture("kavo.plist", plist(str_key("PreSharedKey", "plain key") + int_key("Port", -5) +
                                                   str_key("ServerAddress", addr)));
    kavoconfig_t *k = kavoconfig_create();
    k->Port = 9000;
    ASSERT_EQ(kavoconfig_load_from_file(k, path.c_str()), 0);
    EXPECT_STREQ(k->PreSharedKey, "plain key");
    // The refused port leaves the preset 9000 in place.
    EXPECT_EQ(k->Port, 9000);
    EXPECT_STREQ(k->ServerAddress, "");  // longer than its field: not cut, and the file is not saved over
    const std::string before = slurp(path);
    // The skipped address makes the save refuse with -5, and the file keeps its bytes.
    EXPECT_EQ(kavoconfig_save_to_file(k, path.c_str()), -5);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(kavoconfig_load_from_file(nullptr, path.c_str()), -1);
    EXPECT_EQ(kavoconfig_destroy(nullptr), -1);
    kavoconfig_destroy(k);
}

// The address and the pre-shared key come back exactly up to their 511
// characters; what does not fit or cannot be decoded is never saved over.
TEST_F(SettingsStores, KavoValuesAtAndBeyondTheirLimits)
{
    // The cases cover empty texts, texts at the 511-character limit, and characters that XML and
    // shells treat specially, including an entity-like sequence and a percent sign. All must come
    // back verbatim.
    struct Case {
        const char *what;
        std::string address;
        std::string key;  // plain, as stored in memory
    } fits[] = {
        {"empty", "", ""},
        {"at the limits", std::string(511, 'a'), std::string(511, 'k')},
        {"separators", "host:8001,&|`<>\"'", "k&e|y`<>&amp;%s\\"},
        {"one character", "h", "k"},
    };
    for (const auto &c : fits) {
        SCOPED_TRACE(c.what);
        kavoconfig_t *k = kavoconfig_create();
        // snprintf bounded by sizeof copies the case text whole only while it fits the field.
        std::snprintf(k->ServerAddress, sizeof k->ServerAddress, "%s", c.address.c_str());
        std::snprintf(k->PreSharedKey, sizeof k->PreSharedKey, "%s", c.key.c_str());
        std::string out = file("kavo.plist");
        ASSERT_EQ(kavoconfig_save_to_file(k, out.c_str()), 0);
        kavoconfig_t *b = kavoconfig_create();
        ASSERT_EQ(kavoconfig_load_from_file(b, out.c_str()), 0);
        EXPECT_EQ(std::string(b->ServerAddress), c.address);
        EXPECT_EQ(std::string(b->PreSharedKey), c.key);
        // Saving the loaded record again must succeed, which shows the load skipped nothing.
        EXPECT_EQ(kavoconfig_save_to_file(b, out.c_str()), 0);
        kavoconfig_destroy(b);
        kavoconfig_destroy(k);
    }
    // Three files: a key one character over the limit, an address one character over, and an "Enc
    // " value that cannot be decoded. Each loads with 0 but leaves the record unable to save over
    // the file.
    for (const std::string &body : {str_key("PreSharedKey", std::string(512, 'k')),
                                    str_key("ServerAddress", std::string(512, 'a')),
                                    str_key("PreSharedKey", "Enc zz-not-hex")}) {
        SCOPED_TRACE(body.substr(0, 60));
        const std::string content = plist(body);
        std::string path = fixture("bad.plist", content);
        kavoconfig_t *k = kavoconfig_create();
        EXPECT_EQ(kavoconfig_load_from_file(k, path.c_str()), 0);
        EXPECT_EQ(kavoconfig_save_to_file(k, path.c_str()), -5);
        EXPECT_EQ(slurp(path), content);
        kavoconfig_destroy(k);
    }
}

// A file that is there but cannot be read is never saved over by any store.
TEST_F(SettingsStores, DamagedFilesAreNeverSavedOver)
{
    // Three damaged contents: text that is no property list, a valid property list cut after 150
    // characters, and a property list whose root is an array.
    const std::string contents[] = {"this is not a property list", plist(int_key("Enabled", 1)).substr(0, 150),
                                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><array></array></plist>"};
    for (const auto &content : contents) {
        SCOPED_TRACE(content);
        std::string path = fixture("damaged.plist", content);
        const char *p = path.c_str();
        // A generic lambda takes a store's four calls, and auto deduces each store's record type
        // from create's return type, so one body serves all five stores.
        auto refused = [p](auto create, auto load, auto save, auto destroy) {
            auto *c = create();
            EXPECT_EQ(load(c, p), -2);
            EXPECT_EQ(save(c, p), -5);
            destroy(c);
        };
        refused(vulscanconf_create, vulscanconf_load_from_file, vulscanconf_save_to_file, vulscanconf_destroy);
        refused(kavoconfig_create, kavoconfig_load_from_file, kavoconfig_save_to_file, kavoconfig_destroy);
        refused(avconfig_create, avconfig_load_from_file, avconfig_save_to_file, avconfig_destroy);
        refused(wfconf_create, wfconf_load_from_file, wfconf_save_to_file, wfconf_destroy);
        refused(fwconf_create, fwconf_load_from_file, fwconf_save_to_file, fwconf_destroy);
        // Checked only after all five stores have tried their save, so the file must have survived
        // every one of them.
        EXPECT_EQ(slurp(path), content);
    }
}

// ---- antivirus ----

parray_t *texts(std::initializer_list<const char *> items)
{
    // parray_create(0) starts an empty array, and strdup gives the array its own heap copy of each
    // literal.
    parray_t *a = parray_create(0);
    for (const char *t : items)
        parray_add(a, strdup(t));
    return a;
}

// Copies the array's texts into a vector so that gtest can compare whole lists by value and print
// them on failure.
std::vector<std::string> list_of(const parray_t *a)
{
    std::vector<std::string> out;
    for (int i = 0; i < parray_count(a); i++)
        out.emplace_back(static_cast<const char *>(parray_at(a, i)));
    return out;
}

const av_schedule_t *schedule_at(const avconfig_t *c, int i)
{
    return static_cast<const av_schedule_t *>(parray_at(c->schedules, i));
}

TEST_F(SettingsStores, AvNewRecordSavesBuiltInSchedule)
{
    avconfig_t *c = avconfig_create();
    ASSERT_NE(c, nullptr);
    // The defaults checked here are ScanOptions 3, VirousFoundAction 4 and QuarantineCullage 100.
    EXPECT_EQ(c->rt_settings.ScanOptions, 3);
    EXPECT_EQ(c->ondemand_settings.VirousFoundAction, 4);
    EXPECT_EQ(c->QuarantineCullage, 100);
    std::string out = file("av.plist");
    ASSERT_EQ(avconfig_save_to_file(c, out.c_str()), 0);
    Dic saved(dic_load_from_file(out.c_str()));
    ASSERT_TRUE(saved);
    // ScheduledScans is a dictionary keyed by decimal index texts; a new record saves exactly one
    // entry, "0", holding the built-in schedule.
    Dic schedules(dic_get_dic(saved.get(), "ScheduledScans"));
    ASSERT_TRUE(schedules);
    EXPECT_EQ(keys_of(schedules.get()), std::vector<std::string>{"0"});
    Dic first(dic_get_dic(schedules.get(), "0"));
    ASSERT_TRUE(first);
    // The built-in schedule runs at "18:30" with Days set to 2.
    EXPECT_EQ(text_of(dic_get_str(first.get(), "Time")), "18:30");
    EXPECT_EQ(dic_get_int(first.get(), "Days"), 2);
    EXPECT_FALSE(has_key(first.get(), "ScanFolder"));  // ScanType 0
    Dic rt(dic_get_dic(saved.get(), "RTProtectionSettings"));
    ASSERT_TRUE(rt);
    // A default that is never set by hand is still written out.
    EXPECT_EQ(dic_get_int(rt.get(), "GrayWareCategories"), 198);
    EXPECT_FALSE(has_key(rt.get(), "ScanFolders"));  // no list, no key
    avconfig_destroy(c);
}

TEST_F(SettingsStores, AvRoundTripKeepsEveryValue)
{
    avconfig_t *c = avconfig_create();
    c->Enabled = 0;
    c->AVRemovable = 1;
    c->AVMultiProcessLimit = 4;
    c->QuarantineCullage = 30;
    c->CAndCEnabled = 1;
    c->ShowPopupAlert = 0;
    c->rt_settings.EmulatorTimeout = 45;
    c->rt_settings.ScanFolders = texts({"/Applications", "/Users/ann/Downloads"});
    c->rt_settings.ExclusionFiles = texts({"/tmp/a.dmg"});
    c->ondemand_settings.HeuristicScanEnabled = 1;
    c->ondemand_settings.ExclusionFolders = texts({"/Volumes/Backup"});
    // s starts zeroed and then takes the default schedule values before its own fields are set.
    av_schedule_t s{};
    avconfig_fill_default_schedule_scan(&s);
    s.ScanType = AV_SCANTYPE_FOLDER;
    std::strcpy(s.ScanFolder, "/Users/ann");
    std::strcpy(s.Time, "07:15");
    ASSERT_EQ(avconfig_add_schedule_scan(c, &s), 0);
    // The second schedule is not a folder scan but still has ScanFolder set, so the save must
    // leave that folder out.
    s.ScanType = 1;
    s.Days = 5;
    ASSERT_EQ(avconfig_add_schedule_scan(c, &s), 0);

    std::string out = file("av.plist");
    ASSERT_EQ(avconfig_save_to_file(c, out.c_str()), 0);
    avconfig_t *b = avconfig_create();
    ASSERT_EQ(avconfig_load_from_file(b, out.c_str()), 0);
    EXPECT_EQ(b->Enabled, 0);
    EXPECT_EQ(b->AVRemovable, 1);
    EXPECT_EQ(b->AVMultiProcessLimit, 4);
    EXPECT_EQ(b->QuarantineCullage, 30);
    EXPECT_EQ(b->CAndCEnabled, 1);
    EXPECT_EQ(b->ShowPopupAlert, 0);
    EXPECT_EQ(b->rt_settings.EmulatorTimeout, 45);
    EXPECT_EQ(list_of(b->rt_settings.ScanFolders), list_of(c->rt_settings.ScanFolders));
    EXPECT_EQ(list_of(b->rt_settings.ExclusionFiles), std::vector<std::string>{"/tmp/a.dmg"});
    // A list that was never set stays null after the round trip.
    EXPECT_EQ(b->rt_settings.ExclusionFolders, nullptr);
    EXPECT_EQ(b->ondemand_settings.HeuristicScanEnabled, 1);
    EXPECT_EQ(list_of(b->ondemand_settings.ExclusionFolders), std::vector<std::string>{"/Volumes/Backup"});

    // Schedules come back in the order the file's dictionary lists its keys.
    Dic saved(dic_load_from_file(out.c_str()));
    Dic group(dic_get_dic(saved.get(), "ScheduledScans"));
    auto order = keys_of(group.get());
    // Three schedules: the built-in one plus the two added above.
    ASSERT_EQ(order.size(), 3u);
    ASSERT_EQ(parray_count(b->schedules), 3);
    for (int i = 0; i < 3; i++) {
        // The i-th key in the file's order names the record index that the i-th loaded schedule
        // must match; for example, with keys listed as "2", "0", "1", loaded slot 0 is compared
        // with c's schedule 2.
        const av_schedule_t *orig = schedule_at(c, std::stoi(order[static_cast<size_t>(i)]));
        const av_schedule_t *got = schedule_at(b, i);
        EXPECT_EQ(got->ScanType, orig->ScanType);
        EXPECT_EQ(got->Days, orig->Days);
        EXPECT_STREQ(got->Time, orig->Time);
        // The folder is written only for a folder scan.
        EXPECT_STREQ(got->ScanFolder, orig->ScanType == AV_SCANTYPE_FOLDER ? orig->ScanFolder : "");
    }
    avconfig_destroy(b);
    avconfig_destroy(c);
}

TEST_F(SettingsStores, AvScheduleAndListOverlayRules)
{
    avconfig_t *c = avconfig_create();
    // This list is seeded only to show that the load removes it when the file lacks the key.
    c->rt_settings.ExclusionFolders = texts({"/kept/before"});
    // No "ScheduledScans": the record ends without schedules; the real-time
    // group lacks ExclusionFolders, so that list goes.
    std::string path = fixture("av.plist", plist(dic_key("RTProtectionSettings", int_key("ScanOptions", 9) +
                                                                                     int_key("RTProtectionEnabled", 0) +
                                                                                     int_key("EmulatorTimeout", -1))));
    ASSERT_EQ(avconfig_load_from_file(c, path.c_str()), 0);
    EXPECT_EQ(c->schedules, nullptr);
    EXPECT_EQ(c->rt_settings.ExclusionFolders, nullptr);
    EXPECT_EQ(c->rt_settings.ScanOptions, 9);
    // The -1 timeout is refused, so the field keeps 30, the value it had from create.
    EXPECT_EQ(c->rt_settings.EmulatorTimeout, 30);
    // RTProtectionEnabled is read from the real-time group into a top-level field of the record.
    EXPECT_EQ(c->RTProtectionEnabled, 0);
    std::string out = file("out.plist");
    ASSERT_EQ(avconfig_save_to_file(c, out.c_str()), 0);
    Dic saved(dic_load_from_file(out.c_str()));
    // With schedules null, the save writes no ScheduledScans key at all.
    EXPECT_FALSE(has_key(saved.get(), "ScheduledScans"));

    // An empty "ScheduledScans" keeps the schedules the record has.
    av_schedule_t s{};
    avconfig_fill_default_schedule_scan(&s);
    // set_schedule_scan gives the record exactly one schedule, which the empty group below must
    // leave in place.
    ASSERT_EQ(avconfig_set_schedule_scan(c, &s), 0);
    path = fixture("av2.plist", plist(dic_key("ScheduledScans", "")));
    ASSERT_EQ(avconfig_load_from_file(c, path.c_str()), 0);
    EXPECT_EQ(parray_count(c->schedules), 1);

    // A file's schedules start from zero and replace the record's.
    path = fixture("av3.plist", plist(dic_key("ScheduledScans", dic_key("7", int_key("Days", 3) + int_key("Enabled", -2)) +
                                                                    dic_key("2", str_key("Time", std::string(40, '9'))))));
    // The keys "7" and "2" are loaded in index order, so "2" comes first. The Days 3 schedule from
    // "7" lands in slot 1, the -2 Enabled is refused and stays 0, and the 40-character time is cut
    // to at most 15.
    ASSERT_EQ(avconfig_load_from_file(c, path.c_str()), 0);
    ASSERT_EQ(parray_count(c->schedules), 2);
    int days = 0;
    for (int i = 0; i < 2; i++) {
        days += schedule_at(c, i)->Days;
        EXPECT_EQ(schedule_at(c, i)->Enabled, 0);
        EXPECT_LE(std::strlen(schedule_at(c, i)->Time), 15u);
    }
    EXPECT_EQ(days, 3);
    EXPECT_EQ(schedule_at(c, 1)->Days, 3);  // in the order of the index keys
    // The time longer than its field would come back cut: not saved over.
    const std::string before = slurp(path);
    // The cut time means the record no longer matches the file, so the save refuses with -5.
    EXPECT_EQ(avconfig_save_to_file(c, path.c_str()), -5);
    EXPECT_EQ(slurp(path), before);
    avconfig_destroy(c);
}

// Schedules come back in their order and with their texts at the fields'
// limits; entries that are no schedule keep the file from being saved over.
TEST_F(SettingsStores, AvSchedulesRoundTripInOrder)
{
    avconfig_t *c = avconfig_create();
    // The built-in schedule is cleared so that exactly twelve schedules follow.
    avconfig_clear_schedules(c);
    for (int i = 0; i < 12; i++) {
        av_schedule_t s{};
        avconfig_fill_default_schedule_scan(&s);
        s.Days = i;
        s.ScanType = AV_SCANTYPE_FOLDER;
        // For i = 11 the folder is "/f11" plus 1020 x's, 1024 characters in all. snprintf cuts it
        // to what ScanFolder holds, so that schedule's folder sits at the field's limit.
        std::string folder = "/f" + std::to_string(i) + std::string(i == 11 ? 1020 : 0, 'x');
        std::snprintf(s.ScanFolder, sizeof s.ScanFolder, "%s", folder.c_str());
        // A 15-character time fills the Time field, matching the length limit checked in the
        // previous test.
        std::snprintf(s.Time, sizeof s.Time, "%s", i == 11 ? "123456789012345" : "01:02");
        ASSERT_EQ(avconfig_add_schedule_scan(c, &s), 0);
    }
    std::string out = file("av.plist");
    ASSERT_EQ(avconfig_save_to_file(c, out.c_str()), 0);
    avconfig_t *b = avconfig_create();
    ASSERT_EQ(avconfig_load_from_file(b, out.c_str()), 0);
    ASSERT_EQ(parray_count(b->schedules), 12);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(schedule_at(b, i)->Days, i);
        EXPECT_STREQ(schedule_at(b, i)->ScanFolder, schedule_at(c, i)->ScanFolder);
        EXPECT_STREQ(schedule_at(b, i)->Time, schedule_at(c, i)->Time);
    }
    // A record loaded from its own save saves again without refusal.
    EXPECT_EQ(avconfig_save_to_file(b, out.c_str()), 0);
    avconfig_destroy(b);
    avconfig_destroy(c);

    // Three bad groups: an entry that is text instead of a dictionary, an index key that is no
    // number, and a folder of 1024 characters, too long for its field.
    for (const std::string &body : {dic_key("ScheduledScans", str_key("0", "not a schedule")),
                                    dic_key("ScheduledScans", dic_key("x", int_key("Days", 1))),
                                    dic_key("ScheduledScans", dic_key("0", str_key("ScanFolder", std::string(1024, 'f'))))}) {
        SCOPED_TRACE(body);
        const std::string content = plist(body);
        std::string path = fixture("bad.plist", content);
        avconfig_t *a = avconfig_create();
        EXPECT_EQ(avconfig_load_from_file(a, path.c_str()), 0);
        EXPECT_EQ(avconfig_save_to_file(a, path.c_str()), -5);
        EXPECT_EQ(slurp(path), content);
        avconfig_destroy(a);
    }

    // A list whose numbers have a gap loses none of its texts.
    std::string gapped = fixture("gapped.plist", plist(dic_key("RTProtectionSettings",
                                                               dic_key("ScanFolders", str_key("0", "/a") + str_key("2", "/c")))));
    // The ScanFolders keys "0" and "2" leave a gap; after a load, a save and a reload, both texts
    // are present, in order.
    avconfig_t *g = avconfig_create();
    ASSERT_EQ(avconfig_load_from_file(g, gapped.c_str()), 0);
    ASSERT_EQ(avconfig_save_to_file(g, gapped.c_str()), 0);
    avconfig_destroy(g);
    g = avconfig_create();
    ASSERT_EQ(avconfig_load_from_file(g, gapped.c_str()), 0);
    ASSERT_EQ(parray_count(g->rt_settings.ScanFolders), 2);
    EXPECT_STREQ(static_cast<const char *>(parray_at(g->rt_settings.ScanFolders, 0)), "/a");
    EXPECT_STREQ(static_cast<const char *>(parray_at(g->rt_settings.ScanFolders, 1)), "/c");
    avconfig_destroy(g);
}

TEST_F(SettingsStores, AvScheduleCalls)
{
    avconfig_t *c = avconfig_create();
    av_schedule_t s{};
    s.Days = 9;
    // set_schedule_scan on a record holding the built-in schedule leaves one entry, the one passed
    // in.
    EXPECT_EQ(avconfig_set_schedule_scan(c, &s), 0);
    ASSERT_EQ(parray_count(c->schedules), 1);
    EXPECT_EQ(schedule_at(c, 0)->Days, 9);
    EXPECT_EQ(avconfig_clear_schedules(c), 0);
    // Clearing sets the list to null rather than emptying it, and the next add creates the list
    // again.
    EXPECT_EQ(c->schedules, nullptr);
    EXPECT_EQ(avconfig_add_schedule_scan(c, &s), 0);  // makes the list again
    EXPECT_EQ(parray_count(c->schedules), 1);
    std::strcpy(s.ScanFolder, "/untouched");
    // Filling in the defaults leaves ScanFolder as it was.
    EXPECT_EQ(avconfig_fill_default_schedule_scan(&s), 0);
    EXPECT_STREQ(s.ScanFolder, "/untouched");
    // Every call given a null record or a null schedule returns -1.
    EXPECT_EQ(avconfig_set_schedule_scan(nullptr, &s), -1);
    EXPECT_EQ(avconfig_add_schedule_scan(c, nullptr), -1);
    EXPECT_EQ(avconfig_fill_default_schedule_scan(nullptr), -1);
    EXPECT_EQ(avconfig_clear_schedules(nullptr), -1);
    EXPECT_EQ(avconfig_destroy(nullptr), -1);
    avconfig_destroy(c);
}

}  // namespace
