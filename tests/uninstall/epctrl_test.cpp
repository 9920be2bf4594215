// Endpoint-control store: file format, list encodings, stored secrets and
// the device identifier.
#include "common/dic.h"
#include "platform/hostuuid/hostuuid.h"
#include "secret.h"
#include "support/mac_root.h"
#include "support/stored_secret_vectors.h"
#include "uninstall/epctrl.h"
#include "MacOSX/common/store_fixture.h"
#include "plist_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <memory>

using namespace uninstall_test;

namespace {

// The key text the suite's agent encrypts this store's secrets with.
constexpr const char *kCorpKey = "783%ZQpe9yTrowMa.Lum4kAt8?615";

// A stored-secret text made independently of the store's own codec.
std::string enc(const std::string &plain)
{
    // box_len goes in as the room in box and comes back as the length written, which is what
    // bin2hex is then given; the plain texts passed to enc are short, well under 512 bytes.
    unsigned char box[512];
    int box_len = sizeof box;
    EXPECT_EQ(encrypt_buffer(reinterpret_cast<const unsigned char *>(plain.data()), static_cast<int>(plain.size()),
                             box, &box_len, kCorpKey),
              ENC_OK);
    // Each byte becomes two hex digits, so a full 512-byte box needs 1024 characters plus a
    // terminator; 1100 leaves room for that.
    char hex[1100];
    int hex_len = sizeof hex;
    EXPECT_EQ(bin2hex(box, box_len, hex, &hex_len), ENC_OK);
    // The stored form is the prefix "Enc " and then the hex, which is exactly what dec strips and
    // checks.
    return "Enc " + std::string(hex, static_cast<size_t>(hex_len));
}

// The plain text of a stored-secret text, decoded independently.
std::string dec(const std::string &value)
{
    // rfind with position 0 only tests for the prefix. Each failure returns its own marker text
    // instead of throwing, so a failed EXPECT_EQ shows which step rejected the value.
    if (value.rfind("Enc ", 0) != 0)
        return "<no prefix>";
    // The hex starts after the four characters of "Enc ".
    const std::string hex = value.substr(4);
    // Upper-case digits are reported apart from bad hex, so a comparison through dec fails on a
    // writer that uses them, whatever hex2bin would make of them.
    for (char c : hex)
        if (std::isupper(static_cast<unsigned char>(c)))
            return "<upper-case hex>";
    // 600 bytes hold what 1200 hex digits decode to, more than enc can produce from its 512-byte
    // box.
    unsigned char box[600];
    int box_len = sizeof box;
    if (hex2bin(hex.c_str(), static_cast<int>(hex.size()), box, &box_len) != ENC_OK)
        return "<bad hex>";
    // The plain buffer is larger than the box it is decrypted from. plain_len goes in as that room
    // and comes back as the length of the text.
    unsigned char plain[700];
    int plain_len = sizeof plain;
    if (decrypt_buffer(box, box_len, plain, &plain_len, kCorpKey) != ENC_OK)
        return "<no decrypt>";
    return std::string(reinterpret_cast<char *>(plain), static_cast<size_t>(plain_len));
}

// conf_deleter lets unique_ptr call epconf_destroy. A conf_ptr therefore frees its record when the
// scope ends, also when an ASSERT leaves a test early.
struct conf_deleter {
    void operator()(epconf_t *c) const { epconf_destroy(c); }
};
using conf_ptr = std::unique_ptr<epconf_t, conf_deleter>;

// dic_deleter does the same for a loaded dictionary, so every return path of dic_text releases it.
struct dic_deleter {
    void operator()(dic_t *d) const { dic_destroy(d); }
};

// dic_text reads one key of the saved file through the dictionary reader, not through epconf. "<no
// file>" and "<absent>" keep a missing key apart from an empty value, which the save tests tell
// apart.
std::string dic_text(const std::string &path, const char *key)
{
    std::unique_ptr<dic_t, dic_deleter> d(dic_load_from_file(path.c_str()));
    if (!d)
        return "<no file>";
    // The text comes back in memory the caller owns, so it is copied into a std::string and then
    // released with std::free.
    char *v = dic_get_str(d.get(), key);
    if (!v)
        return "<absent>";
    std::string out(v);
    std::free(v);
    return out;
}

// The machine-id file is written through root_, which gives each test its own copy of it.
constexpr const char *kMachineIdFile = EPCTRL_MACHINE_ID_FILE;
// kUid has 15 characters, more than the 8 that DeviceIdentifier shows to be too few, so it is
// taken as the machine id as it stands.
constexpr const char *kUid = "TESTMACHINE0001";

class EpctrlTest : public ::testing::Test {
protected:
    // The id must be in place before any epconf_create, because a new record fills its uid from
    // this file (see NewRecordHoldsTheDefaults).
    void SetUp() override { set_machine(kUid); }
    void set_machine(const std::string &id) { root_.write(kMachineIdFile, id + "\n"); }
    // The record's uid keeps the line feed of the file's line, so expected uids and stored-secret
    // suffixes are written with "\n".
    std::string uid_line(const std::string &id) { return id + "\n"; }
    std::string file() const { return root_.path(EPCTRL_CONF_FILE); }
    // write_store replaces the whole file with a plist dictionary, so each call starts from
    // exactly the given entries.
    void write_store(const plist_entries &e) { root_.write(EPCTRL_CONF_FILE, plist_xml(e)); }
    // loaded uses EXPECT, not ASSERT, so a failed load is reported while the test goes on with the
    // record as epconf_create left it.
    conf_ptr loaded()
    {
        conf_ptr c(epconf_create());
        EXPECT_EQ(epconf_load_from_file(c.get(), file().c_str()), 0);
        return c;
    }
    hvc::test::MacRoot root_;
};

TEST_F(EpctrlTest, NewRecordHoldsTheDefaults)
{
    conf_ptr c(epconf_create());
    ASSERT_TRUE(c);
    // These are the defaults that a load overlays and that epconf_reload_from_file does not bring
    // back.
    EXPECT_EQ(c->enabled, 1);
    EXPECT_EQ(c->ka_timeout, 1800);
    EXPECT_EQ(c->ka_mini_timeout, 20);
    EXPECT_EQ(c->secondary_ka_timeout, 1800);
    EXPECT_EQ(c->secondary_ka_mini_timeout, 20);
    EXPECT_EQ(c->logoff_on_shutdown, 1);
    EXPECT_EQ(c->show_alerts, 1);
    EXPECT_EQ(c->notify_server, 1);
    EXPECT_EQ(c->alert_threshold, 1);
    EXPECT_EQ(c->avatar_enabled, 1);
    EXPECT_EQ(c->quarantined, 0);
    EXPECT_EQ(c->reg_status, 0);
    EXPECT_STREQ(c->uid, uid_line(kUid).c_str());
    for (parray_t *l : {c->remembered, c->discovered, c->redundant, c->onnet_addresses, c->onnet_mac_addresses,
                        c->gw_mac_addresses})
        EXPECT_EQ(parray_count(l), 0);
    // A null record is refused with -1 rather than ignored.
    EXPECT_EQ(epconf_destroy(nullptr), -1);
}

TEST_F(EpctrlTest, LoadResults)
{
    conf_ptr c(epconf_create());
    // Load results: -1 for a null record, -2 both for a missing file and for one that does not
    // parse as a dictionary.
    EXPECT_EQ(epconf_load_from_file(nullptr, file().c_str()), -1);
    EXPECT_EQ(epconf_load_from_file(c.get(), file().c_str()), -2) << "no file yet";
    root_.write(EPCTRL_CONF_FILE, "garbage");
    EXPECT_EQ(epconf_load_from_file(c.get(), file().c_str()), -2);
    // A failed load leaves the defaults set by epconf_create in place.
    EXPECT_EQ(c->ka_timeout, 1800);

    // An empty dictionary keeps every default: nothing stops the uninstaller.
    write_store({});
    EXPECT_EQ(epconf_load_from_file(c.get(), file().c_str()), 0);
    EXPECT_EQ(c->quarantined, 0);
    EXPECT_EQ(c->reg_status, 0);
    EXPECT_EQ(c->enabled, 1);
}

TEST_F(EpctrlTest, PlainKeysOverlayTheRecord)
{
    // Each key maps to one field; the inline notes give the rule each entry tests.
    write_store({{"HVC_QUARANTINED", 1LL},
                 {"PLK_REG_STATUS", 1LL},
                 {"KA_TIMEOUT", -5LL},            // negative: ignored
                 {"ENABLED", std::string("0")},  // a number written as text counts
                 {"PLK_ADDRESS", std::string("gw.example")},
                 {"HVC_POLICY_NAME", std::string(300, 'p')},
                 {"HVC_VDOM", 7LL}});            // not a text: ignored
    conf_ptr c = loaded();
    EXPECT_EQ(c->quarantined, 1);
    EXPECT_EQ(c->reg_status, 1);
    EXPECT_EQ(c->ka_timeout, 1800);
    EXPECT_EQ(c->enabled, 0);
    EXPECT_STREQ(c->plk_address, "gw.example");
    // A 300-character text is cut to 127 characters, not refused.
    EXPECT_EQ(std::string(c->policy_name), std::string(127, 'p'));
    // HVC_VDOM was given as an integer, so the field keeps its empty default.
    EXPECT_STREQ(c->vdom, "");
}

// A serial or corporate id is stored encrypted as pieces joined by "+", the last piece being this
// machine's uid line. For example "FGT60E+7+TESTMACHINE0001\n" gives serial "FGT60E" and number 7.
// When the last piece names another machine, reg_status falls back to 0 and the ids stay empty.
// HVC_CORP_ID_TMP has no uid piece and is taken whole.
TEST_F(EpctrlTest, SerialAndCorporateIdsAreBoundToThisDevice)
{
    const std::string me = uid_line(kUid);
    const std::string other = "OTHERMACHINE99\n";
    struct Case {
        const char *name;
        plist_entries store;
        int reg_status;
        const char *serial;
        int serial_int;
        const char *corp_id;
        const char *secondary;
        const char *tmp;
    };
    // Each row gives the store, then reg_status, serial, serial number, corporate id, secondary id
    // and provisional id as loading should leave them.
    const std::vector<Case> cases = {
        {"registered here",
         {{"PLK_REG_STATUS", 1LL}, {"PLK_SN", enc("FGT60E+7+" + me)}, {"HVC_CORP_ID", enc("corp-1+" + me)},
          {"HVC_SECONDARY_CORP_ID", enc("corp-2+" + me)}, {"HVC_CORP_ID_TMP", enc("provisional")}},
         1, "FGT60E", 7, "corp-1", "corp-2", "provisional"},
        {"registered from another machine",
         {{"PLK_REG_STATUS", 1LL}, {"PLK_SN", enc("FGT60E+7+" + other)}, {"HVC_CORP_ID", enc("corp-1+" + other)}},
         0, "", 0, "", "", ""},
        {"empty pieces are skipped",
         {{"PLK_REG_STATUS", 1LL}, {"PLK_SN", enc("++FGT++9++" + me)}, {"HVC_CORP_ID", enc("+corp-3++" + me)}},
         1, "FGT", 9, "corp-3", "", ""},
        {"too few pieces change nothing",
         {{"PLK_REG_STATUS", 1LL}, {"PLK_SN", enc("FGT+" + me)}, {"HVC_CORP_ID", enc("corp-only")}},
         1, "", 0, "", "", ""},
        {"values that do not decode",
         {{"PLK_REG_STATUS", 1LL}, {"PLK_SN", std::string("FGT+1+") + me}, {"HVC_CORP_ID", std::string("Enc zz")},
          {"HVC_CORP_ID_TMP", enc("")}},
         1, "", 0, "", "", ""},
    };
    // The same file is rewritten for each row, and loaded() builds a fresh record, so no row sees
    // what an earlier one loaded.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        write_store(tc.store);
        conf_ptr c = loaded();
        EXPECT_EQ(c->reg_status, tc.reg_status);
        EXPECT_STREQ(c->plk_sn, tc.serial);
        EXPECT_EQ(c->plk_sn_int, tc.serial_int);
        EXPECT_STREQ(c->corp_id, tc.corp_id);
        EXPECT_STREQ(c->secondary_corp_id, tc.secondary);
        EXPECT_STREQ(c->corp_id_tmp, tc.tmp);
    }
}

// Records are split on "&" and fields on "|". A remembered record is
// serial|label|address|port|protected|extra. A redundant record's address holds several hosts
// joined by ";", and each host becomes its own record with the same serial, label and secret.
TEST_F(EpctrlTest, GatewayListsAreParsed)
{
    write_store({{"HVC_REMEMBERED_PLK", "S1|L|A1|443|" + enc("secret one") + "|X&S2|L2|A2|8443|not-encrypted"},
                 {"HVC_DISCOVERED_PLK", std::string("D1|DL|10.0.0.1|10443&D2|DL2|10.0.0.2|000000000000000443")},
                 {"HVC_REDUNDANT_PLK", "R1|RL|gw1;gw2:8443|" + enc("redundant secret")},
                 {"HVC_ONNET_ADDRESSES", std::string("10.1.0.0||10.2.0.0|10.1.0.0")},
                 {"HVC_ONNET_MAC_ADDRESSES", std::string("AA:BB:CC:00:11:22|aa:bb:cc:00:11:22")},
                 {"HVC_GW_MAC_ADDRESSES", std::string("00:11:22:33:44:55")}});
    conf_ptr c = loaded();

    ASSERT_EQ(parray_count(c->remembered), 2);
    auto *r = static_cast<remembered_pellarock_t *>(parray_at(c->remembered, 0));
    EXPECT_STREQ(r->serial, "S1");
    EXPECT_STREQ(r->label, "L");
    EXPECT_STREQ(r->address, "A1");
    EXPECT_EQ(r->port, 443);
    EXPECT_STREQ(r->protected_text, "secret one");
    EXPECT_STREQ(r->extra, "X");
    r = static_cast<remembered_pellarock_t *>(parray_at(c->remembered, 1));
    // The second record has no sixth field, so its extra text is empty.
    EXPECT_STREQ(r->protected_text, "not-encrypted") << "kept as read when it does not decode";
    EXPECT_STREQ(r->extra, "");

    ASSERT_EQ(parray_count(c->discovered), 2);
    auto *d = static_cast<discovered_pellarock_t *>(parray_at(c->discovered, 0));
    EXPECT_STREQ(d->address, "10.0.0.1");
    EXPECT_EQ(d->port, 10443);
    d = static_cast<discovered_pellarock_t *>(parray_at(c->discovered, 1));
    // "000000000000000443" has 18 characters. Only its first 15 are read, and those are all zeros,
    // so the port is 0.
    EXPECT_EQ(d->port, 0) << "a port field over 16 characters is read from its first 15 only";

    ASSERT_EQ(parray_count(c->redundant), 2);
    auto *g1 = static_cast<redundant_pellarock_t *>(parray_at(c->redundant, 0));
    auto *g2 = static_cast<redundant_pellarock_t *>(parray_at(c->redundant, 1));
    // "gw1" had no port and gets ":8013" added; "gw2:8443" keeps its own port.
    EXPECT_STREQ(g1->address, "gw1:8013");
    EXPECT_STREQ(g2->address, "gw2:8443");
    EXPECT_STREQ(g2->serial, "R1");
    EXPECT_STREQ(g2->label, "RL");
    EXPECT_STREQ(g2->protected_text, "redundant secret");

    ASSERT_EQ(parray_count(c->onnet_addresses), 2);
    EXPECT_STREQ(static_cast<char *>(parray_at(c->onnet_addresses, 1)), "10.2.0.0");
    ASSERT_EQ(parray_count(c->onnet_mac_addresses), 1);
    // The two MACs differ only in case, so one lower-case entry is kept.
    EXPECT_STREQ(static_cast<char *>(parray_at(c->onnet_mac_addresses, 0)), "aa:bb:cc:00:11:22");
    ASSERT_EQ(parray_count(c->gw_mac_addresses), 1);

    // A second load adds the discovered gateways again, but not the remembered ones.
    ASSERT_EQ(epconf_load_from_file(c.get(), file().c_str()), 0);
    // Remembered records that match an existing serial and address replace it, so the count stays
    // at 2. Discovered ones are appended again, giving 4, and the MAC list drops the repeat.
    EXPECT_EQ(parray_count(c->remembered), 2);
    EXPECT_EQ(parray_count(c->discovered), 4);
    EXPECT_EQ(parray_count(c->onnet_mac_addresses), 1);
}

TEST_F(EpctrlTest, ListScannerEdges)
{
    struct Case {
        const char *text;
        int records;
        const char *last_address;
        int last_port;
    };
    // "|" and "&" end fields and records wherever they stand; an "&" at the
    // end (left by earlier writers) or between two others starts no record.
    const std::vector<Case> cases = {
        {"S|L|A|80", 1, "A", 80},
        {"S|L|A|80&", 1, "A", 80},
        {"S|L|A|", 1, "A", 0},
        {"S|L&T|M|B|81|extra", 2, "B", 81},
        {"S|L|A|80&&T|M|B|82", 2, "B", 82},
        {"S", 1, "", 0},
        {"&", 0, "", 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.text);
        write_store({{"HVC_DISCOVERED_PLK", std::string(tc.text)}});
        conf_ptr c = loaded();
        ASSERT_EQ(parray_count(c->discovered), tc.records);
        // "&" gives no record, so there is nothing to inspect.
        if (tc.records == 0)
            continue;
        // Only the last record is checked, which is the one the separators in each row act on.
        auto *d = static_cast<discovered_pellarock_t *>(parray_at(c->discovered, tc.records - 1));
        EXPECT_STREQ(d->address, tc.last_address);
        EXPECT_EQ(d->port, tc.last_port);
    }
}

TEST_F(EpctrlTest, SaveWritesTheFileFormatAndLoadsBack)
{
    conf_ptr c(epconf_create());
    c->quarantined = 1;
    // Fields are set directly on the record. Only the lists go through the add functions, which
    // check their values.
    std::strcpy(c->plk_sn, "FGT60E");
    c->plk_sn_int = 42;
    std::strcpy(c->corp_id, "corp-1");
    std::strcpy(c->plk_address, "gw.example");
    remembered_pellarock_t r{};
    std::strcpy(r.serial, "S1");
    std::strcpy(r.label, "Label");
    std::strcpy(r.address, "A1");
    r.port = 443;
    std::strcpy(r.protected_text, "p@ss|word&more");
    std::strcpy(r.extra, "X");
    epconf_add_remembered_pellarock(c.get(), &r);
    epconf_add_onnet_address(c.get(), "10.1.0.0");
    epconf_add_onnet_address(c.get(), "10.2.0.0");
    ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);

    // The serial is saved encrypted as serial+number+uid line, the same form that
    // SerialAndCorporateIdsAreBoundToThisDevice reads.
    EXPECT_EQ(dec(dic_text(file(), "PLK_SN")), "FGT60E+42+" + uid_line(kUid));
    EXPECT_EQ(dec(dic_text(file(), "HVC_CORP_ID")), "corp-1+" + uid_line(kUid));
    // epconf_save_to_file leaves out empty ids.
    // SaveToDescriptorWritesEmptyIdsAndReplacesOldContent shows that epconf_save_to_fd writes
    // them.
    EXPECT_EQ(dic_text(file(), "HVC_SECONDARY_CORP_ID"), "<absent>") << "empty ids are left out of the file";
    EXPECT_EQ(dic_text(file(), "HVC_CORP_ID_TMP"), "<absent>");
    EXPECT_EQ(dic_text(file(), "HVC_VDOM"), "") << "empty plain texts are written";
    EXPECT_EQ(dic_text(file(), "HVC_ONNET_ADDRESSES"), "10.1.0.0|10.2.0.0");
    EXPECT_EQ(dic_text(file(), "HVC_DISCOVERED_PLK"), "") << "an empty list writes an empty text";
    const std::string rem = dic_text(file(), "HVC_REMEMBERED_PLK");
    // A stored secret is "Enc " plus hex, with no "|" or "&", so the last "|" of the record is the
    // one before the extra text. That lets the test slice out the secret.
    const size_t enc_at = rem.find("|Enc ");
    ASSERT_NE(enc_at, std::string::npos) << rem;
    EXPECT_EQ(rem.substr(0, enc_at), "S1|Label|A1|443");
    const size_t enc_end = rem.rfind('|');
    // The "|" and "&" inside the plain password survive because only its encrypted form is written
    // into the list.
    EXPECT_EQ(dec(rem.substr(enc_at + 1, enc_end - enc_at - 1)), "p@ss|word&more");
    EXPECT_EQ(rem.substr(enc_end), "|X");

    conf_ptr back = loaded();
    EXPECT_EQ(back->quarantined, 1);
    EXPECT_STREQ(back->plk_sn, "FGT60E");
    EXPECT_EQ(back->plk_sn_int, 42);
    EXPECT_STREQ(back->corp_id, "corp-1");
    ASSERT_EQ(parray_count(back->remembered), 1);
    EXPECT_STREQ(static_cast<remembered_pellarock_t *>(parray_at(back->remembered, 0))->protected_text,
                 "p@ss|word&more");
    EXPECT_EQ(parray_count(back->onnet_addresses), 2);
}

// The container routines want room behind a decrypted text; long secrets
// must still read back whole.
TEST_F(EpctrlTest, LongSecretsSurviveARoundTrip)
{
    // 220 characters plus "+" and the 16-character uid line gives a 237-character text to encrypt.
    // It must still read back whole.
    conf_ptr c(epconf_create());
    const std::string corp(220, 'c');
    std::strcpy(c->corp_id, corp.c_str());
    redundant_pellarock_t g{};
    std::strcpy(g.serial, "R");
    std::strcpy(g.address, "gw");
    // 230 characters is under the 233 that ProtectedTextsFitTheirFieldOrAreRefused finds to be the
    // longest accepted with the built-in key text.
    const std::string secret(230, 's');
    std::strcpy(g.protected_text, secret.c_str());
    epconf_add_redundant_pellarock(c.get(), &g);
    ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
    conf_ptr back = loaded();
    EXPECT_EQ(std::string(back->corp_id), corp);
    ASSERT_EQ(parray_count(back->redundant), 1);
    EXPECT_EQ(std::string(static_cast<redundant_pellarock_t *>(parray_at(back->redundant, 0))->protected_text), secret);
}

TEST_F(EpctrlTest, SaveToDescriptorWritesEmptyIdsAndReplacesOldContent)
{
    const std::string path = file();
    // A longer store than the one saved over it; a file that does not load
    // is not saved over at all.
    write_store({{"HVC_OLD_FILLER", std::string(20000, '#')}});
    // The file is opened without O_TRUNC, so it is epconf_save_to_fd that must replace the old
    // content.
    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    conf_ptr c(epconf_create());
    EXPECT_EQ(epconf_save_to_fd(c.get(), fd), 0);
    ::close(fd);
    EXPECT_EQ(dic_text(path, "HVC_OLD_FILLER"), "<absent>") << "the old content stayed";
    // Through a descriptor, an empty corporate id is written as its empty piece plus "+" and the
    // uid line, unlike epconf_save_to_file.
    EXPECT_EQ(dec(dic_text(path, "HVC_CORP_ID")), "+" + uid_line(kUid));
    EXPECT_EQ(dec(dic_text(path, "HVC_SECONDARY_CORP_ID")), "+" + uid_line(kUid));
    conf_ptr back = loaded();
    // "+uid" splits into an empty id and this machine's uid, so it loads as no id.
    EXPECT_STREQ(back->corp_id, "") << "an empty id reads back as no id";
    // A null record is refused with -1 before anything is written, so descriptor 1 is left alone.
    EXPECT_EQ(epconf_save_to_fd(nullptr, 1), -1);
    EXPECT_EQ(epconf_save_to_file(nullptr, path.c_str()), -1);
}

TEST_F(EpctrlTest, RememberedGatewaysAreReplacedOrMovedToTheFront)
{
    conf_ptr c(epconf_create());
    // gw builds a record with only serial, address and port set; the other fields stay zeroed.
    auto gw = [](const char *serial, const char *address, int port) {
        remembered_pellarock_t r{};
        std::strcpy(r.serial, serial);
        std::strcpy(r.address, address);
        r.port = port;
        return r;
    };
    // The list starts as ports 1, 2, 3 for S1, S2, S3.
    const auto a = gw("S1", "A1", 1), b = gw("S2", "A2", 2), c3 = gw("S3", "A3", 3);
    for (const auto *r : {&a, &b, &c3})
        epconf_add_remembered_pellarock(c.get(), r);
    auto port_at = [&](int i) { return static_cast<remembered_pellarock_t *>(parray_at(c->remembered, i))->port; };

    const auto b2 = gw("S2", "A2", 22);
    epconf_add_remembered_pellarock(c.get(), &b2);
    ASSERT_EQ(parray_count(c->remembered), 3);
    // S2 with the same address replaces the old entry in place, so the order stays S1, S2, S3 and
    // index 1 now has port 22.
    EXPECT_EQ(port_at(1), 22) << "replaced in place";

    const auto c33 = gw("S3", "A3", 33);
    // The _ec variant also replaces S3, but moves it to the front, giving ports 33, 1, 22.
    epconf_add_remembered_pellarock_ec(c.get(), &c33);
    ASSERT_EQ(parray_count(c->remembered), 3);
    EXPECT_EQ(port_at(0), 33);
    EXPECT_EQ(port_at(1), 1);
    EXPECT_EQ(port_at(2), 22);

    const auto other_address = gw("S1", "B1", 9);
    epconf_add_remembered_pellarock(c.get(), &other_address);
    // Matching needs both serial and address, so S1 at B1 is appended as a fourth gateway.
    EXPECT_EQ(parray_count(c->remembered), 4) << "same serial, other address: a new gateway";

    std::strcpy(c->plk_address, "A1");
    // is_remembered compares plk_address with the addresses of records of that serial. S1 has a
    // record at A1; S2's record is at A2.
    EXPECT_EQ(epconf_pellarock_is_remembered(c.get(), "S1"), 1);
    EXPECT_EQ(epconf_pellarock_is_remembered(c.get(), "S2"), 0) << "its address is not the gateway's";
}

TEST_F(EpctrlTest, DiscoveredGatewaysFollowThePortTheyAnswerOn)
{
    conf_ptr c(epconf_create());
    discovered_pellarock_t d{};
    std::strcpy(d.serial, "S1");
    std::strcpy(d.address, "10.0.0.1");
    d.port = 443;
    // The same gateway is added on port 443 and then on 10443.
    epconf_add_discovered_pellarock(c.get(), &d);
    d.port = 10443;
    epconf_add_discovered_pellarock(c.get(), &d);
    remembered_pellarock_t r{};
    std::strcpy(r.serial, "S1");
    r.port = 1;
    epconf_add_remembered_pellarock(c.get(), &r);
    std::strcpy(c->plk_sn, "S1");

    EXPECT_EQ(epconf_pellarock_is_discovered(c.get(), "S1", "10.0.0.1", "10443"), 1);
    // Checking on port 10443 keeps that entry and drops S1's entry on the older port.
    EXPECT_EQ(parray_count(c->discovered), 1) << "the entry on the old port is dropped";

    // A check at another address returns 0 and removes S1's discovered entry. Because plk_sn is
    // S1, the remembered record and plk_port also take the port 8443.
    EXPECT_EQ(epconf_pellarock_is_discovered(c.get(), "S1", "10.0.0.9", "8443"), 0);
    EXPECT_EQ(parray_count(c->discovered), 0);
    EXPECT_EQ(static_cast<remembered_pellarock_t *>(parray_at(c->remembered, 0))->port, 8443);
    EXPECT_EQ(c->plk_port, 8443);

    // d still carries port 10443, so only a removal on that port finds it.
    epconf_add_discovered_pellarock(c.get(), &d);
    epconf_del_discovered_pellarock(c.get(), "10.0.0.1", 443);
    EXPECT_EQ(parray_count(c->discovered), 1) << "other port: not removed";
    epconf_del_discovered_pellarock(c.get(), "10.0.0.1", 10443);
    EXPECT_EQ(parray_count(c->discovered), 0);

    redundant_pellarock_t t{};
    std::strcpy(t.serial, "R9");
    // An address with an empty host between ";" signs is still accepted. is_redundant then matches
    // on serial alone.
    std::strcpy(t.address, "h1:1;;h2");
    epconf_add_redundant_pellarock(c.get(), &t);
    EXPECT_EQ(epconf_pellarock_is_redundant(c.get(), "R9"), 1);
    EXPECT_EQ(epconf_pellarock_is_redundant(c.get(), "R8"), 0);
}

TEST_F(EpctrlTest, MacAddressesAreKeptInLowerCaseOnce)
{
    conf_ptr c(epconf_create());
    // Each spelling is lower-cased before the duplicate check, so the three calls leave one entry.
    for (const char *mac : {"AA:BB:CC:00:11:22", "aa:bb:cc:00:11:22", "Aa:Bb:cC:00:11:22"})
        epconf_add_onnet_mac_address(c.get(), mac);
    ASSERT_EQ(parray_count(c->onnet_mac_addresses), 1);
    EXPECT_STREQ(static_cast<char *>(parray_at(c->onnet_mac_addresses, 0)), "aa:bb:cc:00:11:22");
    epconf_add_gw_mac_address(c.get(), "AA:00");
    epconf_add_gw_mac_address(c.get(), "aa:00");
    // Gateway MACs are compared as given, so two spellings make two entries.
    EXPECT_EQ(parray_count(c->gw_mac_addresses), 2) << "gateway MACs keep their case";
}

TEST_F(EpctrlTest, ReloadStartsFromAZeroedRecord)
{
    write_store({{"HVC_QUARANTINED", 1LL}, {"HVC_DISCOVERED_PLK", std::string("S|L|A|1")}});
    conf_ptr c = loaded();
    EXPECT_EQ(parray_count(c->discovered), 1);
    // Reloading zeroes the record instead of calling epconf_create again. Fields the file does not
    // set read 0, the lists are emptied before they are filled, and uid is filled again.
    EXPECT_EQ(epconf_reload_from_file(c.get(), file().c_str()), 0);
    EXPECT_EQ(c->enabled, 0) << "defaults are not restored";
    EXPECT_EQ(c->ka_timeout, 0);
    EXPECT_EQ(c->quarantined, 1);
    EXPECT_EQ(parray_count(c->discovered), 1) << "lists start afresh";
    EXPECT_STREQ(c->uid, uid_line(kUid).c_str());
    // A missing file on reload returns 0, unlike epconf_load_from_file's -2.
    EXPECT_EQ(epconf_reload_from_file(c.get(), root_.path("/nowhere").c_str()), 0);
}

TEST_F(EpctrlTest, DeviceIdentifier)
{
    struct Case {
        const char *file; // nullptr: no file
        const char *want; // nullptr: the host UUID
    };
    // After braces and hyphens are removed, at least 9 characters must remain, the line feed
    // counted; "{AB-CD}-EF-GH\n" keeps 9. A nullptr want means the host UUID is expected.
    const std::vector<Case> cases = {
        {"ABCDEFGHI\n", "ABCDEFGHI\n"},
        {"{AB-CD}-EF-GH\n", "ABCDEFGH\n"}, // braces and hyphens go, the rest keeps its order
        {"ABCDEFGH", nullptr},             // 8 characters are too few
        {"ABCDEFG\n", nullptr},            // 8 with the line feed
        {nullptr, nullptr},
    };
    // The host UUID is read once. The later checks depend on whether this machine has one.
    const auto host = hostuuid::get(1);
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.file ? tc.file : "(no file)");
        std::filesystem::remove(root_.path(kMachineIdFile));
        if (tc.file)
            root_.write(kMachineIdFile, tc.file);
        char out[EPCTRL_TEXT_SIZE];
        // The buffer is filled with 'x' so a call that fails can be seen to have written nothing.
        std::memset(out, 'x', sizeof out);
        if (tc.want) {
            ASSERT_EQ(GenerateUIDA2(out, sizeof out), 0);
            EXPECT_STREQ(out, tc.want);
            continue;
        }
        if (!host) {
            EXPECT_EQ(GenerateUIDA2(out, sizeof out), -1);
            EXPECT_EQ(out[0], 'x') << "not written without a host UUID";
            continue;
        }
        ASSERT_EQ(GenerateUIDA2(out, sizeof out), 0);
        // The fallback is the host UUID in upper case without its hyphens: 32 hex digits and no
        // line feed.
        std::string want = hostuuid::unparse_upper(*host);
        std::erase(want, '-');
        EXPECT_EQ(std::string(out), want);
        EXPECT_EQ(std::strlen(out), 32u);
    }
    // Only the first 62 characters of the line count; the result is cut to the size.
    root_.write(kMachineIdFile, std::string(100, 'M') + "\n");
    // A 10-byte buffer takes 9 characters and the terminator.
    char small[10];
    ASSERT_EQ(GenerateUIDA2(small, sizeof small), 0);
    EXPECT_STREQ(small, "MMMMMMMMM");
    char big[128];
    ASSERT_EQ(GenerateUIDA2(big, sizeof big), 0);
    // The line is cut to 62 characters before its line feed, so the result has no line feed.
    EXPECT_EQ(std::string(big), std::string(62, 'M'));
}

} // namespace

namespace {

// One record of a list as the test sees it, field by field.
std::string shown(const remembered_pellarock_t &g)
{
    // Every field is joined with "/" so a list comparison shows each field, empty ones included.
    return std::string(g.serial) + "/" + g.label + "/" + g.address + "/" + std::to_string(g.port) + "/" +
           g.protected_text + "/" + g.extra;
}
std::string shown(const discovered_pellarock_t &g)
{
    return std::string(g.serial) + "/" + g.label + "/" + g.address + "/" + std::to_string(g.port);
}
std::string shown(const redundant_pellarock_t &g)
{
    return std::string(g.serial) + "/" + g.label + "/" + g.address + "/" + g.protected_text;
}
// Plain-text lists hold C strings. shown_list passes a string's first character, and its address
// is the string itself.
std::string shown(const char &item)
{
    return &item;
}

template <class T>
std::vector<std::string> shown_list(const parray_t *list)
{
    // The list is read in order, so comparisons of these vectors also check record order.
    std::vector<std::string> out;
    for (int i = 0; i < parray_count(list); ++i)
        out.push_back(shown(*static_cast<const T *>(parray_at(list, i))));
    return out;
}

// list_kind selects both how add_records builds records and which list list_of reads back.
enum class list_kind { remembered, discovered, redundant, onnet, onnet_mac, gw_mac };

// A text of exactly `len` characters, different for each `i`.
std::string padded(int i, size_t len, char fill = 'a')
{
    // For i = 3 and len = 6 the text is "i3-aaa". resize pads with fill or cuts to len.
    std::string t = "i" + std::to_string(i) + "-";
    t.resize(len, fill);
    return t;
}

// Adds `n` records whose file text comes to `len[i]` characters each; their
// fields hold no separators and the protected texts are empty, so the length
// of a record's text is the sum of its fields and separators.
void add_records(epconf_t *c, list_kind kind, const std::vector<size_t> &len)
{
    for (size_t i = 0; i < len.size(); ++i) {
        const int n = static_cast<int>(i);
        switch (kind) {
        case list_kind::remembered: {
            remembered_pellarock_t r{};
            std::snprintf(r.serial, sizeof r.serial, "S%02d", n);
            std::strcpy(r.label, "L");
            // A record's text is "Sxx|L|" (6) plus the address plus "|0||" (4), so the address
            // gets len - 10 characters: 245 for a 255-character record.
            std::strcpy(r.address, padded(n, len[i] - 10).c_str()); // "Sxx|L|addr|0||"
            // An ASSERT here only leaves add_records. The caller's size check at the end of the
            // loop catches the missing records.
            ASSERT_EQ(epconf_add_remembered_pellarock(c, &r), 0);
            break;
        }
        case list_kind::discovered: {
            discovered_pellarock_t d{};
            std::snprintf(d.serial, sizeof d.serial, "S%02d", n);
            std::strcpy(d.label, "L");
            // Discovered records are "Sxx|L|" (6), the address and "|0" (2): 8 characters besides
            // the address.
            std::strcpy(d.address, padded(n, len[i] - 8).c_str()); // "Sxx|L|addr|0"
            ASSERT_EQ(epconf_add_discovered_pellarock(c, &d), 0);
            break;
        }
        case list_kind::redundant: {
            redundant_pellarock_t t{};
            std::snprintf(t.serial, sizeof t.serial, "S%02d", n);
            std::strcpy(t.label, "L");
            // ":8013" is part of the address, so reading adds no default port. The overhead is 6 +
            // 5 for the port + 1 for the empty secret's separator = 12.
            std::strcpy(t.address, (padded(n, len[i] - 12) + ":8013").c_str()); // "Sxx|L|host:8013|"
            ASSERT_EQ(epconf_add_redundant_pellarock(c, &t), 0);
            break;
        }
        case list_kind::onnet:
            // A plain list item is its own whole text, so the padded item is exactly len
            // characters.
            ASSERT_EQ(epconf_add_onnet_address(c, padded(n, len[i]).c_str()), 0);
            break;
        case list_kind::onnet_mac:
            ASSERT_EQ(epconf_add_onnet_mac_address(c, padded(n, len[i]).c_str()), 0);
            break;
        case list_kind::gw_mac:
            ASSERT_EQ(epconf_add_gw_mac_address(c, padded(n, len[i]).c_str()), 0);
            break;
        }
    }
}

std::vector<std::string> list_of(const epconf_t *c, list_kind kind)
{
    switch (kind) {
    case list_kind::remembered:
        return shown_list<remembered_pellarock_t>(c->remembered);
    case list_kind::discovered:
        return shown_list<discovered_pellarock_t>(c->discovered);
    case list_kind::redundant:
        return shown_list<redundant_pellarock_t>(c->redundant);
    case list_kind::onnet:
        return shown_list<char>(c->onnet_addresses);
    case list_kind::onnet_mac:
        return shown_list<char>(c->onnet_mac_addresses);
    case list_kind::gw_mac:
        return shown_list<char>(c->gw_mac_addresses);
    }
    // Reached only for a value outside the enumerators, since the switch covers all six.
    return {};
}

} // namespace

// Each list comes back exactly while its text fits; one record more than
// fits is left out whole, the records before it come back, and the save
// says that something was left out.
TEST_F(EpctrlTest, ListsRoundTripUpToTheirLimitAndDropWholeRecordsPastIt)
{
    // Record lengths that fill each list's text to its limit exactly:
    // 4095 = 16 records of 255 and 15 separators; 8192 = 16 of 500, one of
    // 176 and 16 separators.
    const std::vector<size_t> full_4095(16, 255);
    // 16 × 500 + 176 = 8176 characters, plus 16 separators makes 8192.
    std::vector<size_t> full_8192(16, 500);
    full_8192.push_back(176);
    struct row {
        const char *what;
        list_kind kind;
        std::vector<size_t> full;
    } rows[] = {
        {"remembered", list_kind::remembered, full_4095}, {"discovered", list_kind::discovered, full_8192},
        {"redundant", list_kind::redundant, full_4095},   {"on-net addresses", list_kind::onnet, full_4095},
        {"on-net MACs", list_kind::onnet_mac, full_4095}, {"gateway MACs", list_kind::gw_mac, full_4095},
    };
    for (const auto &r : rows) {
        // -1 leaves one record under the limit, 0 fills it exactly, and 1 adds a 20-character
        // record that cannot fit.
        for (int extra : {-1, 0, 1}) {
            SCOPED_TRACE(std::string(r.what) + " " + std::to_string(extra));
            std::vector<size_t> lens = r.full;
            if (extra < 0)
                lens.pop_back();
            if (extra > 0)
                lens.push_back(20);
            conf_ptr c(epconf_create());
            add_records(c.get(), r.kind, lens);
            const std::vector<std::string> before = list_of(c.get(), r.kind);
            ASSERT_EQ(before.size(), lens.size());
            // -4 means the save left a record out. It still wrote the records that fit.
            EXPECT_EQ(epconf_save_to_file(c.get(), file().c_str()), extra > 0 ? -4 : 0);
            conf_ptr back = loaded();
            std::vector<std::string> expected = before;
            if (extra > 0)
                expected.pop_back();
            EXPECT_EQ(list_of(back.get(), r.kind), expected);
        }
    }
}

// The codec's own edges: a protected text with an empty extra text, an
// empty protected text, separators inside a protected text, and a file of
// the earlier writer that ends in "&" followed by one more record.
TEST_F(EpctrlTest, RememberedRecordsComeBackExactly)
{
    conf_ptr c(epconf_create());
    struct rec {
        // S4's secret holds the list separators and other signs. S5's looks like a stored secret
        // that does not decode and must still come back as itself.
        const char *serial, *protected_text, *extra;
    } recs[] = {
        {"S1", "secret", ""},
        {"S2", "", "X"},
        {"S3", "", ""},
        {"S4", "p|w&d`+%", "tail"},
        {"S5", "Enc 00zz-not-ours", ""},
    };
    for (const auto &r : recs) {
        remembered_pellarock_t g{};
        std::strcpy(g.serial, r.serial);
        std::strcpy(g.label, "L`b");
        std::strcpy(g.address, "gw.example");
        g.port = 443;
        std::strcpy(g.protected_text, r.protected_text);
        std::strcpy(g.extra, r.extra);
        ASSERT_EQ(epconf_add_remembered_pellarock(c.get(), &g), 0) << r.serial;
    }
    const auto before = shown_list<remembered_pellarock_t>(c->remembered);
    // The second round saves a record that was itself loaded, so what the reader produces must
    // write back unchanged.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
        // Assigning to c frees the saved record before the loaded one is compared.
        c = loaded();
        EXPECT_EQ(shown_list<remembered_pellarock_t>(c->remembered), before) << "round " << round;
    }
    // S3 sits between two records, so its empty secret and extra text show as "||" between "&"
    // signs.
    EXPECT_NE(dic_text(file(), "HVC_REMEMBERED_PLK").find("&S3|L`b|gw.example|443||&"), std::string::npos)
        << "an empty protected text is an empty field";

    // The earlier writer's trailing "&", then one more record appended.
    write_store({{"HVC_REMEMBERED_PLK", "A|L|a1|1|" + enc("one") + "|&"}});
    conf_ptr old = loaded();
    remembered_pellarock_t g{};
    std::strcpy(g.serial, "B");
    std::strcpy(g.address, "b1");
    ASSERT_EQ(epconf_add_remembered_pellarock(old.get(), &g), 0);
    ASSERT_EQ(epconf_save_to_file(old.get(), file().c_str()), 0);
    conf_ptr again = loaded();
    // The trailing "&" of the old text made no empty record between A and B.
    EXPECT_EQ(shown_list<remembered_pellarock_t>(again->remembered),
              (std::vector<std::string>{"A/L/a1/1/one/", "B//b1/0//"}));
}

// What the file could not give back as it is is refused when it is added,
// and a record spoiled in place makes the save refuse: the file stays.
TEST_F(EpctrlTest, RefusesValuesTheFileCannotKeep)
{
    conf_ptr c(epconf_create());
    remembered_pellarock_t base{};
    std::strcpy(base.serial, "S");
    std::strcpy(base.address, "gw");
    // Each row spoils one copy of base; both add functions must refuse it and leave the list
    // untouched.
    struct refusal {
        const char *what;
        void (*spoil)(remembered_pellarock_t &);
    } rows[] = {
        {"bar in label", [](remembered_pellarock_t &g) { std::strcpy(g.label, "a|b"); }},
        {"ampersand in serial", [](remembered_pellarock_t &g) { std::strcpy(g.serial, "a&b"); }},
        {"bar in extra", [](remembered_pellarock_t &g) { std::strcpy(g.extra, "x|"); }},
        {"address without NUL", [](remembered_pellarock_t &g) { std::memset(g.address, 'a', sizeof g.address); }},
        {"protected text of 256", [](remembered_pellarock_t &g) { std::memset(g.protected_text, 'p', 256); }},
        {"protected text of 234", [](remembered_pellarock_t &g) { std::memset(g.protected_text, 'p', 234); }},
    };
    for (const auto &r : rows) {
        remembered_pellarock_t g = base;
        r.spoil(g);
        EXPECT_EQ(epconf_add_remembered_pellarock(c.get(), &g), -1) << r.what;
        EXPECT_EQ(epconf_add_remembered_pellarock_ec(c.get(), &g), -1) << r.what;
    }
    // None of the refused records was added by either function.
    EXPECT_EQ(parray_count(c->remembered), 0);
    remembered_pellarock_t longest = base;
    // 233 characters is the longest secret accepted with the built-in key text; the 234 row above
    // is refused.
    std::memset(longest.protected_text, 'p', 233);
    EXPECT_EQ(epconf_add_remembered_pellarock(c.get(), &longest), 0);

    discovered_pellarock_t d{};
    std::strcpy(d.address, "a&b");
    EXPECT_EQ(epconf_add_discovered_pellarock(c.get(), &d), -1);
    redundant_pellarock_t t{};
    std::strcpy(t.address, "gw1;gw2|x");
    EXPECT_EQ(epconf_add_redundant_pellarock(c.get(), &t), -1);
    // The first host alone would fit, but the second grows by ":8013" past the field, and the
    // whole template is refused.
    std::strcpy(t.address, ("gw1;" + std::string(2043, 'h')).c_str()); // gains ":8013"
    EXPECT_EQ(epconf_add_redundant_pellarock(c.get(), &t), -1) << "an address that does not fit";
    EXPECT_EQ(parray_count(c->redundant), 0) << "a template is taken whole or not at all";
    for (const char *item : {"a|b", ""})
        EXPECT_EQ(epconf_add_onnet_address(c.get(), item), -1) << item;
    // 4096 characters is more than the 4095 that fits in a plain list's text.
    EXPECT_EQ(epconf_add_onnet_address(c.get(), std::string(4096, 'x').c_str()), -1);
    EXPECT_EQ(epconf_add_gw_mac_address(c.get(), "aa|bb"), -1);
    EXPECT_EQ(epconf_add_onnet_mac_address(c.get(), "AA|BB"), -1);

    // Spoiled in place after it was added: the save refuses, the file stays.
    ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
    const auto before = root_.read(EPCTRL_CONF_FILE);
    struct in_place {
        const char *what;
        void (*spoil)(epconf_t &);
    } spoils[] = {
        {"plus in corporate id", [](epconf_t &e) { std::strcpy(e.corp_id, "a+b"); }},
        {"plus in serial", [](epconf_t &e) { std::strcpy(e.plk_sn, "FG+T"); }},
        {"host name without NUL", [](epconf_t &e) { std::memset(e.hostname, 'h', sizeof e.hostname); }},
        {"VDOM not UTF-8", [](epconf_t &e) { std::strcpy(e.vdom, "\xc3\x28"); }},
        {"remembered label with bar",
         [](epconf_t &e) { std::strcpy(static_cast<remembered_pellarock_t *>(parray_at(e.remembered, 0))->label, "|"); }},
    };
    // Each spoil gets a fresh record with one good remembered gateway. The save must return -3 and
    // leave the file as it was, byte for byte.
    for (const auto &r : spoils) {
        conf_ptr e(epconf_create());
        ASSERT_EQ(epconf_add_remembered_pellarock(e.get(), &base), 0);
        r.spoil(*e);
        EXPECT_EQ(epconf_save_to_file(e.get(), file().c_str()), -3) << r.what;
        EXPECT_EQ(root_.read(EPCTRL_CONF_FILE), before) << r.what;
    }
}

// A protected text is taken only when its stored form fits a field of the
// list as the file is read back (511 characters), under the key text in
// force: the longest comes back whole, one more character is refused.
TEST_F(EpctrlTest, ProtectedTextsFitTheirFieldOrAreRefused)
{
    // The key file path is made relative to the root because root_.write takes paths under it.
    const std::string key_file = root_.conf_dir().substr(root_.root().size()) + "/config";
    struct Row {
        const char *key_file_text;  // null: the built-in key text (29 characters: an 8-byte salt)
        size_t longest;
    };
    // Each further 4 bytes of salt lower the longest accepted secret by 4 characters: 233, 229,
    // 225.
    const Row rows[] = {
        {nullptr, 233},
        {"epctrl_secret_key=a-key-text-of-forty-characters-1234567890\n", 229},  // 12-byte salt
        {"epctrl_secret_key=a-key-text-of-more-than-forty-eight-characters-123456\n", 225},  // 16-byte salt
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.key_file_text ? r.key_file_text : "built-in key text");
        if (r.key_file_text)
            root_.write(key_file, r.key_file_text);
        conf_ptr c(epconf_create());
        remembered_pellarock_t g{};
        std::strcpy(g.serial, "S");
        std::strcpy(g.address, "gw");
        // One character past the longest is refused by both list kinds.
        std::memset(g.protected_text, 'p', r.longest + 1);
        EXPECT_EQ(epconf_add_remembered_pellarock(c.get(), &g), -1);
        redundant_pellarock_t t{};
        std::strcpy(t.serial, "R");
        std::strcpy(t.address, "gw");
        std::memset(t.protected_text, 'q', r.longest + 1);
        EXPECT_EQ(epconf_add_redundant_pellarock(c.get(), &t), -1);
        // Cutting at longest makes the longest text that should be accepted and read back whole.
        g.protected_text[r.longest] = '\0';
        t.protected_text[r.longest] = '\0';
        ASSERT_EQ(epconf_add_remembered_pellarock(c.get(), &g), 0);
        ASSERT_EQ(epconf_add_redundant_pellarock(c.get(), &t), 0);
        ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
        conf_ptr back = loaded();
        ASSERT_EQ(parray_count(back->remembered), 1);
        ASSERT_EQ(parray_count(back->redundant), 1);
        EXPECT_EQ(std::string(static_cast<remembered_pellarock_t *>(parray_at(back->remembered, 0))->protected_text),
                  std::string(r.longest, 'p'));
        EXPECT_EQ(std::string(static_cast<redundant_pellarock_t *>(parray_at(back->redundant, 0))->protected_text),
                  std::string(r.longest, 'q'));
    }
}

// Corporate ids and the gateway serial stored under a key text that is gone
// are written back as stored, so that they read again once it is back.
TEST_F(EpctrlTest, SecretsThatDoNotDecodeAreKeptAsStored)
{
    const std::string key_file = root_.conf_dir().substr(root_.root().size()) + "/config";
    {
        conf_ptr c(epconf_create());
        std::strcpy(c->corp_id, "corp");
        std::strcpy(c->secondary_corp_id, "second");
        std::strcpy(c->corp_id_tmp, "provisional");
        std::strcpy(c->plk_sn, "FGT60");
        c->plk_sn_int = 7;
        // Saved under the built-in key text, since no key file exists yet.
        ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
    }
    // The raw file is kept so the stored forms can be compared after a save under another key.
    const std::string stored = root_.read(EPCTRL_CONF_FILE).value_or("");
    const char *const keys[] = {"HVC_CORP_ID", "HVC_SECONDARY_CORP_ID", "HVC_CORP_ID_TMP", "PLK_SN"};
    // Under this key text the four stored secrets no longer decode.
    root_.write(key_file, "epctrl_secret_key=another-installation-key\n");
    {
        conf_ptr c = loaded();
        // The ids load as empty, but the store keeps their stored forms for the next save.
        EXPECT_STREQ(c->corp_id, "");
        EXPECT_STREQ(c->plk_sn, "");
        // Only an unrelated field changes, so the four secret entries must come back byte for
        // byte.
        c->ka_timeout = 77;
        ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
    }
    const std::string again = root_.read(EPCTRL_CONF_FILE).value_or("");
    for (const char *key : keys)
        EXPECT_EQ(hvc::test::raw_entry(again, key), hvc::test::raw_entry(stored, key)) << key;
    EXPECT_EQ(hvc::test::raw_entry(again, "KA_TIMEOUT"), "<integer>77</integer>");

    // Without the key file the built-in key text applies again, and the kept values decode.
    std::filesystem::remove(root_.path(key_file));
    conf_ptr back = loaded();
    EXPECT_STREQ(back->corp_id, "corp");
    EXPECT_STREQ(back->secondary_corp_id, "second");
    EXPECT_STREQ(back->corp_id_tmp, "provisional");
    EXPECT_STREQ(back->plk_sn, "FGT60");
    EXPECT_EQ(back->plk_sn_int, 7);

    // A corporate id the caller sets is written as set.
    root_.write(key_file, "epctrl_secret_key=another-installation-key\n");
    conf_ptr changed = loaded();
    std::strcpy(changed->corp_id, "new-corp");
    ASSERT_EQ(epconf_save_to_file(changed.get(), file().c_str()), 0);
    // An id set by the caller is encrypted afresh under the current key instead of being kept as
    // stored.
    EXPECT_NE(hvc::test::raw_entry(root_.read(EPCTRL_CONF_FILE).value_or(""), "HVC_CORP_ID"),
              hvc::test::raw_entry(stored, "HVC_CORP_ID"));
    EXPECT_STREQ(loaded()->corp_id, "new-corp");
}

// A text longer than its field and a key this store does not know go back
// as the file held them while the caller leaves them alone.
TEST_F(EpctrlTest, WritesBackWhatItCannotHold)
{
    // A 600-character host name is longer than the field, and HVC_FUTURE_SETTING is a key the
    // store does not know.
    write_store({{"HVC_HOSTNAME", std::string(600, 'h')}, {"HVC_FUTURE_SETTING", std::string("on")},
                 {"KA_TIMEOUT", 900}});
    const std::string before = root_.read(EPCTRL_CONF_FILE).value_or("");
    {
        conf_ptr c = loaded();
        // The field keeps 511 characters, while the file's full text is held for writing back.
        EXPECT_EQ(std::strlen(c->hostname), 511u);
        c->ka_timeout = 60;
        ASSERT_EQ(epconf_save_to_file(c.get(), file().c_str()), 0);
    }
    const std::string after = root_.read(EPCTRL_CONF_FILE).value_or("");
    // The host name was not changed, so all 600 characters are written back rather than the cut
    // 511.
    EXPECT_EQ(hvc::test::raw_entry(after, "HVC_HOSTNAME"), hvc::test::raw_entry(before, "HVC_HOSTNAME"));
    EXPECT_EQ(hvc::test::raw_entry(after, "HVC_FUTURE_SETTING"), "<string>on</string>");
    EXPECT_EQ(hvc::test::raw_entry(after, "KA_TIMEOUT"), "<integer>60</integer>");
}

// A stored-secret text made by another tool from the container layout alone.
TEST_F(EpctrlTest, ReadsAProtectedTextMadeElsewhere)
{
    // The vector is expected to decode under the built-in key text.
    write_store({{"HVC_REMEMBERED_PLK", std::string("S1|L|A1|443|") + stored_secret_vectors::kEpctrlProtectedText + "|"}});
    conf_ptr c = loaded();
    ASSERT_EQ(parray_count(c->remembered), 1);
    EXPECT_STREQ(static_cast<remembered_pellarock_t *>(parray_at(c->remembered, 0))->protected_text, "p@ss|word&more");
}

// The key text named in the suite's key file applies to this store's
// secrets; without it (or with one too short) the built-in text does.
TEST_F(EpctrlTest, KeyTextComesFromTheSuiteKeyFile)
{
    const std::string key_file = root_.conf_dir().substr(root_.root().size()) + "/config";
    const std::string rec = std::string("S1|L|A1|443|") + stored_secret_vectors::kEpctrlCustomKeyProtectedText + "|";
    // The record's secret was made under a key text of its own, so only the matching key file can
    // decode it.
    write_store({{"HVC_REMEMBERED_PLK", rec}});
    struct row {
        const char *key_file_text;
        std::string expected;
    } rows[] = {
        {nullptr, stored_secret_vectors::kEpctrlCustomKeyProtectedText}, // kept as read
        {"epctrl_secret_key=short\n", stored_secret_vectors::kEpctrlCustomKeyProtectedText},
        {"sysconf_secret_key=an-installation's-own-key-text\n", stored_secret_vectors::kEpctrlCustomKeyProtectedText},
        {"epctrl_secret_key=an-installation's-own-key-text\n", "custom-secret"},
    };
    // The rows run in order on one root. The first runs before any key file exists, and each later
    // row overwrites it.
    for (const auto &r : rows) {
        if (r.key_file_text)
            root_.write(key_file, r.key_file_text);
        conf_ptr c = loaded();
        ASSERT_EQ(parray_count(c->remembered), 1);
        // A text that does not decode is kept as read. A too-short epctrl_secret_key, or one under
        // another name, leaves the built-in key text in force.
        EXPECT_EQ(static_cast<remembered_pellarock_t *>(parray_at(c->remembered, 0))->protected_text, r.expected)
            << (r.key_file_text ? r.key_file_text : "no key file");
    }
}
