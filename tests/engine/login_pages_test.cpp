// The login's page scrapers over pages shaped as the gateway sends them.
#include "login_pages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace pages = hvc::login_pages;

namespace {

// --- text searches -----------------------------------------------------------

struct substr_case {
    // The text searched, the marker that opens the value and the marker that closes it; the cases
    // show both markers are matched without regard to case.
    const char *text, *start, *end;
    // Zero takes the first occurrence of the start marker and nonzero the last, as the pair of
    // "a=1;b=2;a=3;" cases shows with "1" against "3".
    int last;
    // The output size handed to get_xsubstr; the copy holds at most size - 1 characters plus the
    // terminating NUL.
    int size;
    // The expected return: the value's full length even when the copy was cut, and 0 when the
    // start marker is absent.
    int result;
    const char *out; // nullptr: the output keeps its previous content
};

// Each instance runs one substr_case from the list given to INSTANTIATE_TEST_SUITE_P below.
class SubstrTest : public ::testing::TestWithParam<substr_case> {};

TEST_P(SubstrTest, CopiesCutsAndReportsTheFullLength)
{
    const auto &c = GetParam();
    // 64 bytes is the largest size any case passes, so the buffer never overflows within these
    // cases.
    char out[64];
    // The "untouched" fill lets a case with out == nullptr prove that the function wrote nothing
    // into the output.
    std::strcpy(out, "untouched");
    // The argument order is text, start marker, end marker, output, size, then the first-or-last
    // choice.
    EXPECT_EQ(get_xsubstr(c.text, c.start, c.end, out, c.size, c.last), c.result);
    EXPECT_STREQ(out, c.out ? c.out : "untouched");
}

// Worked cut: "x=abcdef;" with size 4 copies "abc" (4 - 1 characters) yet returns 6, the length of
// "abcdef". An empty start marker matches nothing as a first occurrence, but as the last
// occurrence it matches at the text's end, giving an empty value of length 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubstrTest,
    ::testing::Values(
        substr_case{"a=1;b=2;a=3;", "a=", ";", 0, 64, 1, "1"},
        substr_case{"a=1;b=2;a=3;", "a=", ";", 1, 64, 1, "3"},
        substr_case{"NAME=Value;", "name=", ";", 0, 64, 5, "Value"},        // case-insensitive start
        substr_case{"x=abc", "x=", ";", 0, 64, 3, "abc"},                   // no end marker: to the end
        substr_case{"x=abcdef;", "x=", ";", 0, 4, 6, "abc"},                // cut to size - 1, full length back
        substr_case{"nothing here", "x=", ";", 0, 64, 0, nullptr},          // absent start: output untouched
        substr_case{"x=;", "x=", ";", 0, 64, 0, ""},                        // empty value
        substr_case{"abc", "", ";", 0, 64, 0, nullptr},                     // empty start, first: never
        substr_case{"abc", "", ";", 1, 64, 0, ""},                          // empty start, last: at the end
        substr_case{"k=v</B>", "k=", "</b>", 0, 64, 1, "v"}));               // case-insensitive end

// find_nocase returns a pointer into the searched text itself, here text + 6 for "<FORM", or
// nullptr when the needle is absent.
TEST(FindNocase, FindsCaseInsensitivelyOrNothing)
{
    const char *text = "Hello <FORM action=x>";
    EXPECT_EQ(find_nocase(text, "<form"), text + 6);
    EXPECT_EQ(find_nocase(text, "<table"), nullptr);
    // Between "a" and the first ";" the value is empty, so the length 0 comes back; a null output
    // with size 0 is accepted for this.
    EXPECT_EQ(get_substr("a;b;", "a", ";", nullptr, 0), 0);
    char out[8];
    // get_rsubstr takes the last "[": in "[1][2]" that yields "2" with length 1.
    EXPECT_EQ(get_rsubstr("[1][2]", "[", "]", out, sizeof out), 1);
    EXPECT_STREQ(out, "2");
}

// --- cookie rule -------------------------------------------------------------

TEST(CookieRule, TakesTheLastSetCookieAndKeepsItAcrossResponses)
{
    // One rule object is reused across responses because it keeps the last cookie it saw until a
    // later response replaces it.
    pages::cookie_rule rule;
    // An empty SVPNCOOKIE value yields ""; the "; path=/" attribute is not part of the value.
    EXPECT_EQ(rule.apply("HTTP/1.1 200 OK\r\nSet-Cookie: SVPNCOOKIE=; path=/\r\n\r\n<html>"), "");
    // Only the last Set-Cookie header counts.
    EXPECT_EQ(rule.apply("HTTP/1.1 200 OK\r\nSet-Cookie: SVPNCOOKIE=first; path=/\r\n"
                         "set-cookie: SVPNCOOKIE=second; path=/\r\n\r\n"),
              "second");
    // A response without the header leaves the previous one in force.
    EXPECT_EQ(rule.apply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "second");
    // A value that runs to the end of the header.
    EXPECT_EQ(rule.apply("HTTP/1.1 200 OK\r\nSet-Cookie: SVPNCOOKIE=abc\r\n\r\n"), "abc");
    // Another cookie as the last header hides the session cookie before it.
    EXPECT_EQ(rule.apply("HTTP/1.1 200 OK\r\nSet-Cookie: SVPNCOOKIE=abc\r\nSet-Cookie: lang=en\r\n\r\n"), "");
}

TEST(CookieRule, CutsALongCookieToItsBuffer)
{
    pages::cookie_rule rule;
    // 600 characters, more than the 512-byte buffer the rule holds the header in.
    std::string value(600, 'c');
    // Worked cut: " SVPNCOOKIE=" is 12 characters, so 511 - 12 = 499 'c' characters remain of the
    // 600.
    std::string cookie = rule.apply("HTTP/1.1 200 OK\r\nSet-Cookie: SVPNCOOKIE=" + value + "\r\n\r\n");
    // The header is held in 512 bytes: 511 characters, " SVPNCOOKIE=" included.
    EXPECT_EQ(cookie, std::string(511 - std::strlen(" SVPNCOOKIE="), 'c'));
}

TEST(LoginForm, RecognisesBothSpellingsOfTheTokenField)
{
    // The field is recognised with quoted or bare attribute values and in either letter case; a
    // username field alone does not count.
    EXPECT_TRUE(pages::login_form_wants_token("<input type=text name=code id=code>"));
    EXPECT_TRUE(pages::login_form_wants_token("<INPUT TYPE=\"text\" NAME=\"code\" ID=\"code\">"));
    EXPECT_FALSE(pages::login_form_wants_token("<input type=\"text\" name=\"username\" id=\"username\">"));
}

// --- follow-up pages ---------------------------------------------------------

std::string follow_up_page(bool pin, bool idx = false)
{
    // pin selects the new-PIN form: one password field and no onsubmit handler. Otherwise the page
    // is the password-change form, with an onsubmit check and a second password field.
    std::string p = "<html><body>\n";
    p += pin ? "<FORM ACTION=\"/remote/logincheck\" method=\"POST\">\n"
             : "<FORM ACTION=\"/remote/logincheck\" method=\"POST\" onsubmit='if (!form_check()) return false;'>\n";
    // The message sits inside <b>...</b> and carries a CR LF, which the parsers turn into two
    // spaces ("Line one.  Line two.").
    p += "<TR align=center valign=middle><TD colspan=2><b>Line one.\r\nLine two.</b></TD></TR>\n";
    p += "<INPUT TYPE=\"password\" NAME=\"credential\">\n";
    // credential2 is the field that tells a password-change page from a new-PIN page, as the
    // ChangePasswordPage test below shows.
    if (!pin)
        p += "<INPUT TYPE=\"password\" NAME=\"credential2\">\n";
    // Hidden values the parsers copy and that the follow-up bodies send back in FormBodies.
    p += "<INPUT TYPE=\"hidden\" NAME=\"magic\" VALUE=\"1-1001-abcd\">\n"
         "<INPUT TYPE=\"hidden\" NAME=\"username\" VALUE=\"alice\">\n"
         "<INPUT TYPE=\"hidden\" NAME=\"reqid\" VALUE=\"1001\">\n"
         "<INPUT TYPE=\"hidden\" NAME=\"grpid\" VALUE=\"7\">\n";
    // idx is optional; a page without it still parses, with an empty idx.
    if (idx)
        p += "<INPUT TYPE=\"hidden\" NAME=\"idx\" VALUE=\"1\">\n";
    p += "</FORM></body></html>\n";
    return p;
}

TEST(NewPinPage, TakesMessageAndHiddenValues)
{
    // Parsing returns an optional form: empty when the page is not recognised, otherwise the
    // message and the hidden values.
    auto form = pages::parse_new_pin_page(follow_up_page(true, true));
    ASSERT_TRUE(form);
    EXPECT_EQ(form->message, "Line one.  Line two.");
    EXPECT_EQ(form->magic, "1-1001-abcd");
    EXPECT_EQ(form->username, "alice");
    EXPECT_EQ(form->reqid, "1001");
    EXPECT_EQ(form->grpid, "7");
    EXPECT_EQ(form->idx, "1");
    EXPECT_EQ(pages::parse_new_pin_page(follow_up_page(true))->idx, "");
}

TEST(NewPinPage, NeedsEveryPart)
{
    const std::string good = follow_up_page(true);
    // Each entry is a piece of the good page whose loss must make the parse fail: the form tag,
    // the message and the four quoted hidden values.
    const char *parts[] = {
        "<FORM ACTION=\"/remote/logincheck\" method=\"POST\">",
        "Line one.\r\nLine two.",
        "1-1001-abcd",
        "\"alice\"",
        "\"1001\"",
        "\"7\"",
    };
    for (const char *part : parts) {
        std::string page = good;
        size_t at = page.find(part);
        ASSERT_NE(at, std::string::npos) << part;
        // Removing the part (or emptying a value) must make the page unrecognised.
        page.erase(at, std::strlen(part));
        // Quoted entries are values: putting back "" keeps the attribute but empties it, and an
        // empty value must also make the page unrecognised.
        if (part[0] == '"')
            page.insert(at, "\"\"");
        EXPECT_FALSE(pages::parse_new_pin_page(page)) << "without " << part;
    }
}

TEST(NewPinPage, CutsHiddenValuesAndMessage)
{
    std::string page = follow_up_page(true);
    // A 300-byte magic replaces the 11-byte "1-1001-abcd"; the parser keeps 127 bytes of it.
    page.replace(page.find("1-1001-abcd"), 11, std::string(300, 'm'));
    // 2000 characters replace the 9-byte "Line one.", so the message alone is longer than the 1023
    // characters kept.
    page.replace(page.find("Line one."), 9, std::string(2000, 'L'));
    auto form = pages::parse_new_pin_page(page);
    ASSERT_TRUE(form);
    EXPECT_EQ(form->magic, std::string(127, 'm'));
    EXPECT_EQ(form->message.size(), 1023u);
}

TEST(ChangePasswordPage, IsTellsApartFromTheNewPinPage)
{
    // The page built with pin false carries credential2 and the onsubmit check.
    auto change = pages::parse_change_password_page(follow_up_page(false));
    ASSERT_TRUE(change);
    EXPECT_EQ(change->message, "Line one.  Line two.");
    EXPECT_EQ(change->reqid, "1001");
    // The two parsers exclude each other: each refuses the other's page.
    EXPECT_FALSE(pages::parse_new_pin_page(follow_up_page(false)));
    EXPECT_FALSE(pages::parse_change_password_page(follow_up_page(true)));

    std::string no_second = follow_up_page(false);
    // 42 is the byte length of the credential2 input tag, so the erase removes exactly that tag.
    no_second.erase(no_second.find("<INPUT TYPE=\"password\" NAME=\"credential2\">"), 42);
    EXPECT_FALSE(pages::parse_change_password_page(no_second));
}

// --- token pages -------------------------------------------------------------

TEST(TokenReply, TakesTheCommaSeparatedValues)
{
    // The reply is comma-separated key=value pairs; each value runs to the next comma, and the
    // trailing comma and line feed do not end up in grp.
    auto r = pages::parse_token_reply("ret=3,tokeninfo=d***@corp.example,reqid=1002,polid=7-1-1002,grp=testers,\n");
    EXPECT_EQ(r.ret, "3");
    EXPECT_EQ(r.tokeninfo, "d***@corp.example");
    EXPECT_EQ(r.reqid, "1002");
    EXPECT_EQ(r.polid, "7-1-1002");
    EXPECT_EQ(r.grp, "testers");

    // Keys absent from the reply come back as empty strings.
    auto bare = pages::parse_token_reply("ret=2,reqid=9,\n");
    EXPECT_EQ(bare.ret, "2");
    EXPECT_EQ(bare.tokeninfo, "");
    EXPECT_EQ(bare.polid, "");
    EXPECT_EQ(bare.grp, "");
    // A body that is no token reply at all gives an empty ret.
    EXPECT_EQ(pages::parse_token_reply("<html>no token here</html>").ret, "");
    // A multi-digit ret is kept whole rather than cut to its first character.
    EXPECT_EQ(pages::parse_token_reply("ret=22,").ret, "22");
}

TEST(TokenQuestion, HasAMessagePerState)
{
    // States '0' and '1' give no question; '2' ignores both strings; '3' and '4' put the second
    // argument in angle brackets; '5' quotes the third argument as the code.
    EXPECT_FALSE(pages::token_question('0', "", ""));
    EXPECT_FALSE(pages::token_question('1', "", ""));
    EXPECT_EQ(*pages::token_question('2', "x", "y"), "A Drelmicast code is required for SSL-VPN login authentication.");
    EXPECT_EQ(*pages::token_question('3', "a@b", ""),
              "An email message containing a Token Code will be sent to <a@b> in a moment.");
    EXPECT_EQ(*pages::token_question('4', "+1 555", ""),
              "A SMS message containing a Token Code will be sent to <+1 555> in a moment.");
    EXPECT_EQ(*pages::token_question('5', "", "123456"),
              "Drelmicast clock drift detected (code: 123456). Please input the next code and continue.");
    // A state outside those listed, such as '9', still yields a non-empty question.
    auto unknown = pages::token_question('9', "", "");
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->empty());
}

// --- tunnel-parameter page ---------------------------------------------------

TEST(TokenQuestion, TheCodeItRepeatsIsMaskedForTheLog)
{
    // Each "(code: ...)" value is replaced by its byte count, "918273" becoming "[hidden, 6
    // bytes]"; every occurrence is masked, a value with no closing parenthesis is masked to the
    // end of the text, and a question without a code is left as it is.
    const std::pair<std::string, std::string> cases[] = {
        {*pages::token_question('5', "", "918273"),
         "Drelmicast clock drift detected (code: [hidden, 6 bytes]). Please input the next code and continue."},
        {"(code: 1) and (code: 22)", "(code: [hidden, 1 bytes]) and (code: [hidden, 2 bytes])"},
        {"cut short (code: 4711", "cut short (code: [hidden, 4 bytes]"},
        {"A Drelmicast code is required for SSL-VPN login authentication.",
         "A Drelmicast code is required for SSL-VPN login authentication."},
    };
    for (const auto &[question, logged] : cases)
        EXPECT_EQ(pages::question_for_log(question), logged) << question;
}

TEST(TunnelPage, TakesEveryField)
{
    // text3 holds address:port, text6 the tunnel text, text7 the exclusive-routing flag, and the
    // script's PLKversion the version.
    const std::string page = "<script>var PLKversion = 1;</script>\n"
                             "<input type=\"hidden\" name=\"text3\" value=\"10.0.0.1:443\">\n"
                             "<input type=\"hidden\" name=\"text6\" value=\"10.1.0.0/255.255.0.0\">\n"
                             "<input type=\"hidden\" name=\"text7\" value=\"1\">\n";
    auto p = pages::parse_tunnel_page(page);
    ASSERT_TRUE(p);
    // The address and port come from splitting text3 at the colon.
    EXPECT_EQ(p->address, "10.0.0.1");
    EXPECT_EQ(p->port, "443");
    EXPECT_EQ(p->version, "1");
    EXPECT_EQ(p->tunnel_text, "10.1.0.0/255.255.0.0");
    EXPECT_EQ(p->exclusive_routing, 1);
}

TEST(TunnelPage, DefaultsForMissingFields)
{
    // No text7 and no PLKversion; an empty tunnel text.
    auto p = pages::parse_tunnel_page("<input name=\"text3\" value=\"gw:8443\"><input name=\"text6\" value=\"\">");
    ASSERT_TRUE(p);
    // A missing text7 gives 0, and a missing PLKversion gives the version "0".
    EXPECT_EQ(p->exclusive_routing, 0);
    EXPECT_EQ(p->version, "0");
    EXPECT_EQ(p->tunnel_text, "");
    EXPECT_EQ(p->address, "gw");
    EXPECT_EQ(p->port, "8443");

    // A text7 of -3 yields exclusive_routing 0, and PLKversion = 12345 is cut to "123", three
    // characters.
    auto negative = pages::parse_tunnel_page("<input name=\"text6\" value=\"t\"><input name=\"text7\" value=\"-3\">"
                                             "PLKversion = 12345;");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->exclusive_routing, 0);
    EXPECT_EQ(negative->version, "123");

    // text6 with a value is required: a page without it, or with a text6 input lacking a value
    // attribute, is refused, while text3 may be absent as in the negative case above.
    EXPECT_FALSE(pages::parse_tunnel_page("<input name=\"text3\" value=\"gw:1\">"));
    EXPECT_FALSE(pages::parse_tunnel_page("<input name=\"text6\">"));
}

TEST(TunnelPage, CutsTheTunnelText)
{
    // 9000 characters are offered and 8191 kept.
    auto p = pages::parse_tunnel_page("<input name=\"text6\" value=\"" + std::string(9000, 't') + "\">");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->tunnel_text.size(), 8191u);
}

// --- form bodies -------------------------------------------------------------

TEST(FormBodies, AreBuiltInTheGatewaysOrder)
{
    // Values are percent-encoded (space as %20, & as %26, / as %2F) and the fields go out in a
    // fixed order; true as the fourth argument adds ajax=1 after realm, and false as a fifth drops
    // the realm field.
    EXPECT_EQ(pages::login_body("al ice", "p&ss", "", false).text,
              "username=al%20ice&credential=p%26ss&realm=&redir=%2Fremote%2Findex&just_logged_in=1");
    EXPECT_EQ(pages::login_body("u", "p", "corp", true).text,
              "username=u&credential=p&realm=corp&ajax=1&redir=%2Fremote%2Findex&just_logged_in=1");
    EXPECT_EQ(pages::login_body("u", "p", "", false, false).text,
              "username=u&credential=p&redir=%2Fremote%2Findex&just_logged_in=1");

    // The follow-up bodies echo the parsed hidden values; the new-PIN body places idx before the
    // credential and ends with redir and just_logged_in.
    auto pin = pages::parse_new_pin_page(follow_up_page(true, true));
    EXPECT_EQ(pages::new_pin_body(*pin, "", "1234").text,
              "magic=1-1001-abcd&username=alice&realm=&reqid=1001&grpid=7&idx=1&credential=1234"
              "&redir=%2Fremote%2Findex&just_logged_in=1");
    auto change = pages::parse_change_password_page(follow_up_page(false));
    // The password-change body sends the new password twice and carries neither redir nor
    // just_logged_in.
    EXPECT_EQ(pages::change_password_body(*change, "r", "n w").text,
              "magic=1-1001-abcd&username=alice&realm=r&reqid=1001&grpid=7&credential=n%20w&credential2=n%20w");
    auto reply = pages::parse_token_reply("ret=5,tokeninfo=,reqid=9,polid=7-1-9,grp=,");
    // The token body takes reqid, polid and grp from the reply, here grp empty, then the two
    // codes.
    EXPECT_EQ(pages::token_body("u", "", reply, "111", "222").text,
              "username=u&realm=&reqid=9&polid=7-1-9&grp=&code=111&code2=222"
              "&redir=%2Fremote%2Findex&just_logged_in=1");
}

TEST(FormBodies, AValueThatDoesNotFitGoesOutEmptyNotStale)
{
    // 100 slashes encode to 300 bytes, more than the 256-byte value buffer.
    auto body = pages::login_body("user", std::string(100, '/'), "", false);
    // The credential that does not fit goes out with an empty value rather than whatever the
    // buffer held before, and its field name is reported in dropped.
    EXPECT_EQ(body.text, "username=user&credential=&realm=&redir=%2Fremote%2Findex&just_logged_in=1");
    ASSERT_EQ(body.dropped.size(), 1u);
    EXPECT_EQ(body.dropped[0], "credential");
    // 85 slashes encode to 255 bytes: they fit with the NUL.
    EXPECT_TRUE(pages::login_body("user", std::string(85, '/'), "", false).dropped.empty());
}

// --- log masking -------------------------------------------------------------

TEST(RedactForLog, HidesSecretsAndKeepsTheRest)
{
    // The request carries a cookie, a proxy authorization and three secret form values next to
    // fields that must stay readable.
    const std::string request = "POST /remote/logincheck HTTP/1.1\r\n"
                                "Host: gw:443\r\n"
                                "Cookie: SVPNCOOKIE=sekrit-cookie\r\n"
                                "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"
                                "\r\n"
                                "username=alice&credential=hunter2&realm=&code=123456&code2=654321&polid=7";
    const std::string logged = pages::redact_for_log(request);
    for (const char *secret : {"sekrit-cookie", "dXNlcjpwYXNz", "hunter2", "123456", "654321"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
    // Non-secret header lines, non-secret fields and an empty realm survive the masking.
    for (const char *kept : {"POST /remote/logincheck", "Host: gw:443", "username=alice", "polid=7", "&realm=&"})
        EXPECT_NE(logged.find(kept), std::string::npos) << kept << " missing in\n" << logged;
    // Masked form values become "[hidden, N bytes]": "hunter2" is 7 bytes.
    EXPECT_NE(logged.find("credential=[hidden, 7 bytes]"), std::string::npos) << logged;
    // The whole Cookie header value is masked: "SVPNCOOKIE=sekrit-cookie" is 24 bytes.
    EXPECT_NE(logged.find("Cookie: [hidden, 24 bytes]"), std::string::npos) << logged;

    // A lowercase set-cookie header is masked too, and so is an SVPNCOOKIE= value inside the
    // response body, "abc" being 3 bytes.
    const std::string response = "HTTP/1.1 200 OK\r\nset-cookie: SVPNCOOKIE=abc; path=/\r\n\r\n"
                                 "<a href=\"x?SVPNCOOKIE=abc\">";
    const std::string r = pages::redact_for_log(response);
    EXPECT_EQ(r.find("abc"), std::string::npos) << r;
    EXPECT_NE(r.find("<a href=\"x?SVPNCOOKIE=[hidden, 3 bytes]\">"), std::string::npos) << r;
    // Field names inside other words are left alone.
    EXPECT_EQ(pages::redact_for_log("tokencode=1&xcredential=2"), "tokencode=1&xcredential=2");
}

} // namespace
