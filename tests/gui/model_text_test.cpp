// The status window's texts, the server field's reading, the gateway's
// options and the shown form of the engine's questions.
#include "cert_fingerprint.h"
#include "gateway_options.h"
#include "number_text.h"
#include "prompt_text.h"
#include "server_address.h"
#include "status_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>

using namespace hvc::gui;

namespace {

TEST(FormatByteCount, UnitsStepAtPowersOf1024)
{
    const struct {
        long long count;
        const char *text;
    } cases[] = {
        {0, "0"},
        {1023, "1023"},
        {1024, "1.000 K"},
        {1536, "1.500 K"},
        {1048575, "1023.999 K"},
        {1048576, "1.000 M"},
        {1073741823, "1024.000 M"},
        {1073741824, "1.000 G"},
        {5LL * 1073741824 + 536870912, "5.500 G"},
        {-5, "-5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FormatByteCount(c.count), c.text) << c.count;
}

TEST(FormatByteCount, ReportsTheLengthAndCutsToTheBuffer)
{
    char buf[5];
    EXPECT_EQ(FormatByteCount(1048576, buf, sizeof buf), 7); // "1.000 M"
    EXPECT_STREQ(buf, "1.00");
}

TEST(FormatDuration, HoursMinutesSecondsOrDashes)
{
    EXPECT_EQ(FormatDuration(0, 1000), "---");
    EXPECT_EQ(FormatDuration(1000, 1000), "00:00:00");
    EXPECT_EQ(FormatDuration(1000, 1000 + 59), "00:00:59");
    EXPECT_EQ(FormatDuration(1000, 1000 + 3 * 3600 + 25 * 60 + 7), "03:25:07");
    // Hours are not wrapped at a day.
    EXPECT_EQ(FormatDuration(1000, 1000 + 100 * 3600 + 1), "100:00:01");
    // A clock set back shows no negative time.
    EXPECT_EQ(FormatDuration(5000, 4000), "00:00:00");
}

TEST(FormatServerAddress, SchemeHostPortAndRealm)
{
    EXPECT_EQ(FormatServerAddress("gw.example", 10443, ""), "https://gw.example:10443/");
    EXPECT_EQ(FormatServerAddress("gw.example", 443, "sales"), "https://gw.example:443/sales");
    EXPECT_EQ(FormatServerAddress("", 0, ""), "https://:0/");
}

TEST(WholeNumber, ReadLikeTheToolkitsTextToLong)
{
    const struct {
        const char *text;
        bool whole;
        long value;
    } cases[] = {
        {"443", true, 443},   {" 42", true, 42}, {"-1", true, -1},  {"+7", true, 7},   {"0", true, 0},
        {"99999", true, 99999}, {"", false, 0},  {"443x", false, 0}, {"42 ", false, 0}, {"abc", false, 0},
        {"-", false, 0},      {"  ", false, 0},  {"0x10", false, 0}, {"99999999999999999999", false, 0},
    };
    for (const auto &c : cases) {
        auto v = ParseWholeNumber(c.text);
        EXPECT_EQ(v.has_value(), c.whole) << "'" << c.text << "'";
        if (v && c.whole) {
            EXPECT_EQ(*v, c.value) << c.text;
        }
        EXPECT_EQ(IsNumericText(c.text, true), c.whole) << c.text;
        EXPECT_EQ(IsNumericText(c.text, false), c.text[0] != '\0') << c.text;
    }
    EXPECT_FALSE(ParseWholeNumber(std::string("12\0" "3", 4)).has_value());
}

TEST(PortNumber, OneTo65535)
{
    EXPECT_FALSE(IsPortNumber(0));
    EXPECT_TRUE(IsPortNumber(1));
    EXPECT_TRUE(IsPortNumber(65535));
    EXPECT_FALSE(IsPortNumber(65536));
    EXPECT_FALSE(IsPortNumber(-443));
}

TEST(ResolveServerText, HostPortAndRealmFromTheFields)
{
    const struct {
        const char *server;
        const char *port_field;
        bool valid;
        const char *host;
        long port;
        const char *realm;
    } cases[] = {
        // Without a scheme "https://" goes in front; the address's port wins.
        {"gw.example:8443", "10443", true, "gw.example", 8443, ""},
        {"https://gw.example/sales", "abc", true, "gw.example", 443, "sales"},
        {"gw.example", "10443", true, "gw.example", 10443, ""},
        {"HTTPS://gw.example:4433/corp", "10443", true, "gw.example", 4433, "corp"},
        {"http://gw.example", "10443", false, "", 0, ""},
        {"ftp://gw.example", "10443", false, "", 0, ""},
        {"", "10443", false, "", 0, ""},
        {"https://", "10443", false, "", 0, ""},
        // A port in the address that is not above 0 leaves the field's.
        {"gw.example:0", "10443", true, "gw.example", 10443, ""},
        {"gw.example:abc", "10443", true, "gw.example", 10443, ""},
        {"gw.example:", "10443", true, "gw.example", 10443, ""},
        // A path of "/" alone (an address ending "//") is no realm.
        {"https://gw.example//", "10443", true, "gw.example", 10443, ""},
        {"https://gw.example/", "10443", true, "gw.example", 10443, ""},
        {"https://user:pw@gw.example:9443/r?x=1", "1", true, "gw.example", 9443, "r"},
        {"[fe80::1]:443", "10443", true, "[fe80::1]", 443, ""},
        // Out of range ports are passed on for the caller to refuse.
        {"gw.example:99999", "10443", true, "gw.example", 99999, ""},
        {"gw.example", "-5", true, "gw.example", -5, ""},
    };
    for (const auto &c : cases) {
        const GatewayAddress a = ResolveServerText(c.server, c.port_field);
        EXPECT_EQ(a.valid, c.valid) << c.server;
        if (!a.valid || !c.valid)
            continue;
        EXPECT_EQ(a.host, c.host) << c.server;
        EXPECT_EQ(a.port, c.port) << c.server;
        EXPECT_EQ(a.realm, c.realm) << c.server;
    }
}

TEST(ResolveServerText, PortTextIsWhatTheUserWrote)
{
    EXPECT_EQ(ResolveServerText("gw:99999", "1").port_text, "99999");
    EXPECT_EQ(ResolveServerText("gw", "70000").port_text, "70000");
    EXPECT_EQ(ResolveServerText("gw", "x").port_text, "443");
}

TEST(ResolveServerText, LongHostAndRealmAreCutToTheirFields)
{
    const std::string host(600, 'h');
    const std::string realm(300, 'r');
    const GatewayAddress a = ResolveServerText("https://" + host + ":443/" + realm, "1");
    ASSERT_TRUE(a.valid);
    EXPECT_EQ(a.host, std::string(511, 'h'));
    EXPECT_EQ(a.realm, std::string(127, 'r'));
}

TEST(GatewayOptions, ReadsTheThreeValues)
{
    const struct {
        const char *text;
        int save, keep, autoc;
        bool error;
    } cases[] = {
        {"save-password:1,keep-alive:0,auto-connect:1", 1, 0, 1, false},
        {"save-password:0,keep-alive:-1,auto-connect:1", 0, -1, 1, false},
        {"keep-alive:1", -1, 1, -1, false},
        {"", -1, -1, -1, false},
        {"auto-connect:1,save-password:0", 0, -1, 1, false},
        {"color:blue,keep-alive:1", -1, 1, -1, false},
        // A key without a value ends the reading; what came before counts.
        {"save-password:0,keep-alive", 0, -1, -1, true},
        {"save-password:0,keep-alive:", 0, -1, -1, true},
        {"save-password", -1, -1, -1, true},
        // Values that mean neither on nor off change nothing.
        {"save-password:4294967296,keep-alive:7", 2, 2, -1, false},
        {"save-password:1x", 1, -1, -1, false},
    };
    for (const auto &c : cases) {
        const GatewayOptions o = ParseGatewayOptions(c.text);
        EXPECT_EQ(o.save_password, c.save) << c.text;
        EXPECT_EQ(o.keep_alive, c.keep) << c.text;
        EXPECT_EQ(o.auto_connect, c.autoc) << c.text;
        EXPECT_EQ(o.format_error, c.error) << c.text;
    }
    EXPECT_EQ(ParseGatewayOptions(nullptr).save_password, -1);
}

TEST(GatewayOptions, OnlyTheFirst255CharactersAreRead)
{
    std::string text = "color:" + std::string(240, 'x') + ",keep-alive:1";
    EXPECT_EQ(ParseGatewayOptions(text.c_str()).keep_alive, -1);
    text = "color:" + std::string(230, 'x') + ",keep-alive:1";
    EXPECT_EQ(ParseGatewayOptions(text.c_str()).keep_alive, 1);
}

TEST(GatewayOptions, PasswordWipedOnlyForAnExplicitNo)
{
    const struct {
        int save, keep;
        bool clear, keepalive;
    } cases[] = {{0, -1, true, false}, {1, 1, false, true}, {-1, 0, false, false}, {2, 2, false, false}};
    for (const auto &c : cases) {
        GatewayOptions o;
        o.save_password = c.save;
        o.keep_alive = c.keep;
        const GatewayOptionChanges ch = DecideGatewayOptionChanges(o);
        EXPECT_EQ(ch.clear_saved_password, c.clear) << c.save;
        EXPECT_EQ(ch.enable_keepalive, c.keepalive) << c.keep;
    }
}

TEST(Prompt, KindAndTextAfterTheMarker)
{
    Prompt p = ClassifyPrompt("Certificate:Subject: CN=gw$Issuer: CN=ca");
    EXPECT_EQ(p.kind, PromptKind::certificate);
    EXPECT_EQ(p.rest, "Subject: CN=gw$Issuer: CN=ca");
    p = ClassifyPrompt("ChangePassword:Your password has expired");
    EXPECT_EQ(p.kind, PromptKind::change_password);
    EXPECT_EQ(p.rest, "Your password has expired");
    p = ClassifyPrompt("Please enter the token code");
    EXPECT_EQ(p.kind, PromptKind::text);
    EXPECT_EQ(p.rest, "Please enter the token code");
    EXPECT_EQ(ClassifyPrompt("certificate:x").kind, PromptKind::text);
}

// The login marks every question of a gateway's words: the window shows the
// mark first, in the question cut to 127 bytes and in the change-password
// message alike, whatever the words pose as.
TEST(Prompt, GatewayQuestionsShowTheMarkFirst)
{
    for (const std::string &words : {std::string("Your token needs a new PIN."),
                                    std::string(900, '\x01') + "Certificate:$Subject: CN=gw$Accept it?"}) {
        const std::string q = hvc::msg::gateway_question(words);
        EXPECT_EQ(ClassifyPrompt(q).kind, PromptKind::text) << q;
        EXPECT_EQ(ShownPrompt(q).rfind("Gateway: ", 0), 0u) << ShownPrompt(q);
        const std::string change_question = "ChangePassword:" + q;
        const Prompt change = ClassifyPrompt(change_question);
        EXPECT_EQ(change.kind, PromptKind::change_password);
        EXPECT_EQ(GatewayLines(change.rest).rfind("Gateway: ", 0), 0u);
    }
}

TEST(Prompt, CutTo127Bytes)
{
    const std::string long_prompt(200, 'a');
    EXPECT_EQ(CutPrompt(long_prompt), std::string(127, 'a'));
    EXPECT_EQ(CutPrompt("short"), "short");
    EXPECT_EQ(CutPrompt(std::string(127, 'b')), std::string(127, 'b'));
}

TEST(Prompt, CutNeverSplitsACharacter)
{
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    // 126 ASCII bytes and a two-byte character that would end at byte 128.
    const std::string text = std::string(126, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(CutPrompt(text), std::string(126, 'a'));
    const std::string fits = std::string(125, 'a') + "\xc3\xa9" + "tail";
    EXPECT_EQ(CutPrompt(fits), std::string(125, 'a') + "\xc3\xa9");
    std::setlocale(LC_CTYPE, "C");
}

TEST(Prompt, WrapsAtTheFirstBlankAfter30Characters)
{
    // Five-letter words: the 6th blank (36th character) and the 12th break.
    std::string words;
    for (int i = 0; i < 15; ++i)
        words += (i ? " " : "") + std::string("abcde");
    const std::string wrapped = WrapPrompt(words);
    ASSERT_EQ(wrapped.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) {
        if (i == 35 || i == 71)
            EXPECT_EQ(wrapped[i], '\n') << i;
        else
            EXPECT_EQ(wrapped[i], words[i]) << i;
    }
    // Line breaks already in the text do not restart the count.
    EXPECT_EQ(WrapPrompt(std::string(20, 'x') + "\n" + std::string(15, 'y') + " z"),
              std::string(20, 'x') + "\n" + std::string(15, 'y') + "\nz");
    EXPECT_EQ(WrapPrompt(std::string(30, 'x') + " z"), std::string(30, 'x') + " z");
    EXPECT_EQ(WrapPrompt(std::string(31, 'x') + " z"), std::string(31, 'x') + "\nz");
}

// Gateway text in the window: UTF-8 whatever the locale, a replacement
// character for each byte that is not, controls and overrides escaped, and
// never an empty text for one that was not.
TEST(GatewayText, ShownAsTextNeverEmpty)
{
    const struct {
        std::string in, text, lines;
    } cases[] = {
        {"Issued by \xff\xfe corp", "Issued by \xef\xbf\xbd\xef\xbf\xbd corp", "Issued by \xef\xbf\xbd\xef\xbf\xbd corp"},
        {"\xe9t\xe9", "\xef\xbf\xbdt\xef\xbf\xbd", "\xef\xbf\xbdt\xef\xbf\xbd"},
        {"K\xc3\xb6ln$Ort", "K\xc3\xb6ln$Ort", "K\xc3\xb6ln\nOrt"},
        {"a\x1b[2J$b\xe2\x80\xae" "c\x07", "a\\x1b[2J$b\\u202ec\\x07", "a\\x1b[2J\nb\\u202ec\\x07"},
        {"line\nbreak", "line\\x0abreak", "line\\x0abreak"},
        {"\\x24 stays", "\\x24 stays", "\\x24 stays"},
        // Separators would make a label line of their own; the format
        // characters hide or turn text; the emoji's joiner is text.
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xd8\x9c" "d\xc2\xad" "e\xef\xbb\xbf" "f\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
         "a\\u2028b\\u2029c\\u061cd\\xade\\ufefff\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb",
         "a\\u2028b\\u2029c\\u061cd\\xade\\ufefff\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(GatewayText(c.in), c.text) << c.in;
        EXPECT_EQ(GatewayLines(c.in), c.lines) << c.in;
    }
}

TEST(GatewayText, QuestionsAreCutWithoutSplittingACharacter)
{
    std::string accents;
    for (int i = 0; i < 100; ++i)
        accents += "\xc3\xa9";
    const std::string shown = ShownPrompt(accents);
    EXPECT_EQ(shown.size(), 126u);
    EXPECT_EQ(GatewayText(shown), shown) << "valid UTF-8";
    // Escapes count towards the 127 bytes; the wrap still applies.
    const std::string escapes = ShownPrompt(std::string(20, '\x1b') + " tail of the question");
    EXPECT_EQ(escapes.substr(0, 8), "\\x1b\\x1b");
    EXPECT_NE(escapes.find("\ntail"), std::string::npos) << escapes;
    EXPECT_LE(escapes.size(), 127u);
}

TEST(Prompt, AnswerCutToTheBufferAtACharacterBoundary)
{
    char buf[8];
    EXPECT_EQ(CopyAnswer("123456", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "123456");
    EXPECT_EQ(CopyAnswer("", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(CopyAnswer("0123456789", buf, sizeof buf), 8);
    EXPECT_STREQ(buf, "0123456");
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    EXPECT_EQ(CopyAnswer("123456\xc3\xa9", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "123456");
    std::setlocale(LC_CTYPE, "C");
}

// Certificates with the same fields and different keys differ; only the
// engine's own last fingerprint line counts, never one a field forged.
TEST(CertificateFingerprint, TakenFromTheQuestionsOwnLastLine)
{
    const std::string fp1 = "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB";
    const std::string fp2 = "AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:AB:CD";
    const std::string fields = "Certificate:$    Subject: CN=gw$        X509v3 Comment:$            SHA-256 Fingerprint: " +
                               fp2 + "$";
    const std::string reason = "$The certificate is not trusted.";
    EXPECT_EQ(CertificateFingerprint(fields + "    SHA-256 Fingerprint: " + fp1 + reason), fp1);
    EXPECT_NE(CertificateFingerprint(fields + "    SHA-256 Fingerprint: " + fp1 + reason),
              CertificateFingerprint(fields + "    SHA-256 Fingerprint: " + fp2 + reason));
    // Without one, or with a malformed one, there is nothing to remember.
    EXPECT_EQ(CertificateFingerprint("Certificate:$    Subject: CN=gw" + reason), "");
    EXPECT_EQ(CertificateFingerprint("Certificate:$    SHA-256 Fingerprint: AB:CD" + reason), "");
    // A field's text that merely holds the words is not a line of its own.
    EXPECT_EQ(CertificateFingerprint("Certificate:$    Subject: CN=SHA-256 Fingerprint: " + fp1 + reason), "");
}

} // namespace
