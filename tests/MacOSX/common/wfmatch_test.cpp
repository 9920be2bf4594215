// URL matching of the web filter profiles: the canonical form of a URL,
// plain, wildcard and regular-expression rules, undecided rules and rules
// of unknown match type, as wf_match_url and wfprofile_url_action judge them.
#include "common/log.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "common/serv_api/webfilter/wfmatch.h"
#include "common/serv_api/webfilter/wfprofile.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <string>

using namespace hvc::test;

namespace {

// ---- URL matching ----

// One call of wf_match_url and what it must answer.
struct MatchRow {
    const char *pattern;
    const char *url;
    int partial;
    int type;
    int expected;
};

void expect_matches(std::initializer_list<MatchRow> rows)
{
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.url);
        EXPECT_EQ(wf_match_url(r.pattern, r.url, r.partial, r.type), r.expected);
    }
}

TEST(WfMatchUrl, Cases)
{
    expect_matches({
        {"example", "http://www.example.com/a", 1, 0, 0},
        {"example", "http://www.example.com/a", 0, 0, 1},  // compared with host and path whole
        {"www.example.com", "http://www.example.com", 0, 0, 0},
        {"www.example.com", "http://www.example.com/a", 0, 0, 1},
        {"https://www.example.com/a", "http://www.example.com/a", 0, 0, 1},
        {"http://www.example.com/a", "www.example.com/a", 0, 0, 0},  // no scheme counts as http
        {"HTTP://WWW.Example.com/a", " \thttp://www.example.com/a\t ", 0, 0, 0},
        // A port is split off whatever its length; a pattern that names
        // one matches that port only.
        {"www.example.com:8080/x", "http://www.example.com/x", 0, 0, 1},
        {"www.example.com:8080/x", "http://www.example.com:8080/x", 0, 0, 0},
        {"host:10443/x", "http://host:10443/x", 0, 0, 0},
        {"host:10443/x", "http://host/x", 0, 0, 1},
        {"*.example.com", "http://mail.example.com/inbox", 0, 1, 0},
        {"*.example.com", "http://example.org/", 0, 1, 1},
        {"www.ex?mple.com", "http://www.exAmple.com/", 0, 1, 0},
        {"*.example.com", "http://www.example.com/", 1, 1, 0},  // partial only changes plain rules
        // Wildcards are anchored: the host pattern is the whole host, and
        // never reaches into the path.
        {"*.bank.com", "http://evil.net/x.bank.com/", 0, 1, 1},
        {"*.bank.com", "http://www.bank.com.evil.net/", 0, 1, 1},
        {"*.bank.com", "http://www.bank.com@evil.net/", 0, 1, 1},
        {"*.bank.com", "http://evilbank.com/", 0, 1, 1},
        {"bank.com", "http://www.bank.com/", 0, 1, 0},  // the host matches at a label boundary
        {"bank.com", "http://wwwbank.com/", 0, 1, 1},
        {"*bank.com", "http://www.bank.com/", 0, 1, 0},
        {"*.bank.com", "http://www.bank.com:10443/login", 0, 1, 0},  // a kept port is still that host
        {"*.bank.com:10443/", "http://www.bank.com:20443/", 0, 1, 1},  // a port the pattern names must be it
        {"*.bank.com:10443/", "http://www.bank.com:10443/", 0, 1, 0},
        // A pattern path is a leading part of the url path, ended at a
        // segment, the query or the fragment.
        {"*.example.com/docs", "http://www.example.com/docs", 0, 1, 0},
        {"*.example.com/docs", "http://www.example.com/docs/a/b", 0, 1, 0},
        {"*.example.com/docs", "http://www.example.com/docs?x=1", 0, 1, 0},
        {"*.example.com/docs", "http://www.example.com/docsearch", 0, 1, 1},
        {"*.example.com/docs", "http://www.example.com/a/docs", 0, 1, 1},
        {"*.example.com/do*", "http://www.example.com/docsearch/x", 0, 1, 0},
        {"www.example.com/a?c", "http://www.example.com/abc", 0, 1, 0},
        // Every other character stands for itself.
        {"a.c", "http://abc/", 0, 1, 1},
        {"a(b", "http://a(b/", 0, 1, 0},
        {"c+.example.com", "http://ccc.example.com/", 0, 1, 1},
        {"c+.example.com", "http://c+.example.com/", 0, 1, 0},
        {"a|b.com", "http://b.com/", 0, 1, 1},
        {"a|b.com", "http://a|b.com/", 0, 1, 0},
        {"[ab].com", "http://a.com/", 0, 1, 1},
        {"[ab].com", "http://[ab].com/", 0, 1, 0},
        {"x{2}.com", "http://xx.com/", 0, 1, 1},
        {"x{2}.com", "http://x{2}.com/", 0, 1, 0},
        {"^x$.com", "http://^x$.com/", 0, 1, 0},
        {"x\\y.com", "http://x\\y.com/", 0, 1, 0},
        {"x\\y.com", "http://xy.com/", 0, 1, 1},
        {"host/a.b(c)+d", "http://host/a.b(c)+d", 0, 1, 0},
        {"host/a.b(c)+d", "http://host/aXb(c)+d", 0, 1, 1},
        {"*c.om++++++++++++++++++++++++++++++++++++++++.axem+", "http://e.86/inbox", 0, 1, 1},
        {"*a*b*c*d*e*f*g*h*i*j*k*l*m*n*o*p*q*r*", "http://abcdefghijklmnopqr/", 0, 1, 0},
        {"^www\\.ex[a-z]+\\.com/", "https://www.example.com/p", 0, 2, 0},
        {"^mail", "https://www.example.com/p", 0, 2, 1},
        {"(", "http://x/", 0, 2, 1},
        {"^WWW\\.", "http://www.a.com/", 0, 2, 0},  // compiled caseless
        {"(w)(w)(w)(.)(a)(.)(c)(o)(m)(/)(x)(y)", "http://www.a.com/xy", 0, 2, 0},  // more groups than kept
        // An unknown match type is judged as plain, and where it matches
        // only the rule's action can say whether it counts.
        {"anything", "http://x/", 0, 7, 1},
        {"x", "http://x/", 0, 9, WF_MATCH_UNDECIDED},
        {"x", "http://x/", 1, 9, WF_MATCH_UNDECIDED},
        {"x", "http://x/", 0, -1, WF_MATCH_UNDECIDED},
        {"x", "http://x/y", 0, 9, 1},
    });
}

TEST(WfMatchUrl, Errors)
{
    EXPECT_EQ(wf_match_url(nullptr, "x", 0, 0), -1);
    EXPECT_EQ(wf_match_url("x", nullptr, 0, 0), -1);
    EXPECT_EQ(wf_match_url("x", "", 0, 0), -2);
    EXPECT_EQ(wf_match_url(" \t ", "http://x/", 0, 0), -3);
}

// Length lets no url past a rule: every url is judged whole, however long.
TEST(WfMatchUrl, LongUrlsAndPatterns)
{
    const std::string long_host = std::string(3000, 'h') + ".bank.com";
    const std::string long_path = "/" + std::string(5000, 'p') + "/evil";
    struct Case {
        std::string pattern;
        std::string url;
        int type;
        int expected;
    } cases[] = {
        {"*.bank.com", "http://" + long_host + "/", 1, 0},
        {"*.bank.com", "http://www.bank.com" + long_path, 1, 0},
        {"*.bank.com", "http://" + long_host + long_path, 1, 0},
        {"x.com/*/evil", "http://x.com" + long_path, 1, 0},
        {"x.com/evil", "http://x.com" + long_path, 1, 1},
        {"evil$", "http://x.com" + long_path, 2, 0},
        {"^h{3000}\\.bank", "http://" + long_host + "/", 2, 0},
        {"www.bank.com" + long_path, "http://www.bank.com" + long_path, 0, 0},
        {"www.bank.com" + long_path, "http://www.bank.com" + long_path + "x", 0, 1},
        {long_host, "http://" + long_host, 0, 0},
        {long_host + long_path, "http://" + long_host + long_path, 1, 0},
        {"x.com", "http://" + long_host + "/", 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40) + " ~ " + c.url.substr(0, 40));
        EXPECT_EQ(wf_match_url(c.pattern.c_str(), c.url.c_str(), 0, c.type), c.expected);
    }
    wfprofile_t *p = wfprofile_create(1, "P");
    ASSERT_EQ(wfprofile_add_url(p, "*.bank.com", 1, 1), 0);
    EXPECT_EQ(wfprofile_url_action(p, ("http://" + long_host + long_path).c_str()), 1);
    wfprofile_destroy(p);
}

// A backtracking pattern is stopped by its limits in good time; a rule that
// cannot be judged blocks when it is a blocking rule and lets the next rule
// decide otherwise.
TEST(WfMatchUrl, CatastrophicPatternFailsClosed)
{
    StoreTest dir;
    const std::string log = dir.file("wf.log");
    hvcc_set_full_log_file(log.c_str());
    const std::string url = "http://" + std::string(40, 'a') + "!/";
    const char *pattern = "^((a+)*)*$";
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wf_match_url(pattern, url.c_str(), 0, WF_MATCH_REGEX), WF_MATCH_UNDECIDED);
    wfprofile_t *p = wfprofile_create(1, "P");
    ASSERT_EQ(wfprofile_add_url(p, pattern, 1, WF_MATCH_REGEX), 0);
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(wfprofile_url_action(p, url.c_str()), 1);
    wfprofile_destroy(p);

    p = wfprofile_create(2, "Q");
    ASSERT_EQ(wfprofile_add_url(p, pattern, 0, WF_MATCH_REGEX), 0);  // allow: not a match
    EXPECT_EQ(wfprofile_url_action(p, url.c_str()), WF_URL_NO_DECISION);
    ASSERT_EQ(wfprofile_add_url(p, "*", 1, WF_MATCH_WILDCARD), 0);
    EXPECT_EQ(wfprofile_url_action(p, url.c_str()), 1);
    wfprofile_destroy(p);
    auto took = std::chrono::steady_clock::now() - started;
    // Under the sanitizers one check with the library's default limits
    // takes seconds; with the rule's limits all 23 stay well within this.
    EXPECT_LT(took, std::chrono::seconds(3));
    const std::string text = slurp(log);
    EXPECT_NE(text.find("could not be judged against pattern ^((a+)*)*$ (match limit): taken as a match"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("taken as no match"), std::string::npos) << text;
    // A url the pattern can judge quickly is judged.
    EXPECT_EQ(wf_match_url(pattern, "http://aaaa", 0, WF_MATCH_REGEX), 1);  // the path "/" follows
    EXPECT_EQ(wf_match_url("^((a+)*)*/$", "http://aaaa", 0, WF_MATCH_REGEX), 0);
}

// ---- one canonical form ----

// What a rule with each action answers for a url it matches, and for one it
// does not.
int answer_for(int action, bool matched)
{
    if (!matched)
        return WF_URL_NO_DECISION;
    return action == 4 ? 0 : action;
}

// One rule of one action and type in a profile of its own.
int url_action_of(const char *pattern, int action, int type, const char *url)
{
    wfprofile_t *p = wfprofile_create(1, "P");
    EXPECT_EQ(wfprofile_add_url(p, pattern, action, type), 0);
    int r = wfprofile_url_action(p, url);
    wfprofile_destroy(p);
    return r;
}

// Every way of writing a url that a browser reads as the same site reaches
// the rules of that site, and none that a browser reads as another site
// does: blocking and warning rules stop the first, allowing rules let none
// of the second through. Expected values follow from how a browser reads
// each url, not from the matcher.
TEST(WfCanonicalUrl, WalkAroundsReachTheRule)
{
    const char *const plain = "evil.com";             // host evil.com, path "/"
    const char *const plain_bad = "evil.com/bad";     // host evil.com, path "/bad"
    const char *const wildcard = "evil.com";          // evil.com and its subdomains, every path
    const char *const regex = "^evil\\.com(/|$)";     // on host, path and query
    struct Row {
        const char *url;
        bool plain, plain_bad, wildcard, regex;
    } rows[] = {
        {"http://evil.com/", 1, 0, 1, 1},
        {"http://evil.com./", 1, 0, 1, 1},                  // trailing dot
        {"http://evil.com.../", 1, 0, 1, 1},
        {"http://evil.com:10443/", 1, 0, 1, 1},             // a five-digit port
        {"http://evil.com:8080/", 1, 0, 1, 1},
        {"http://evil.com:/", 1, 0, 1, 1},                  // an empty port
        {"evil.com?x=1", 1, 0, 1, 1},                       // a query with no "/"
        {"http://evil.com?x=1", 1, 0, 1, 1},
        {"http://evil.com#top", 1, 0, 1, 1},
        {"http://good.com@evil.com/", 1, 0, 1, 1},          // user part
        {"http://user:pw@good.com@evil.com:443/", 1, 0, 1, 1},
        {"http://%65vil.com/", 1, 0, 1, 1},                 // percent-encoded host
        {"http://EVIL%2Ecom/", 1, 0, 1, 1},
        {"http://%2565vil.com/", 1, 0, 1, 1},               // encoded twice
        {"HTTP://EVIL.COM/", 1, 0, 1, 1},
        {"  http://evil.com/\t", 1, 0, 1, 1},
        {"http:\\\\evil.com\\", 1, 0, 1, 1},                // backslashes before the host
        {"http:/\\evil.com/", 1, 0, 1, 1},
        {"http://\\evil.com/", 1, 0, 1, 1},
        {"//evil.com/", 1, 0, 1, 1},
        {"http://evil.com/bad", 0, 1, 1, 1},
        {"http://evil.com/%62ad", 0, 1, 1, 1},              // encoded unreserved character
        {"http://evil.com/%62%61%64", 0, 1, 1, 1},
        {"http://evil.com/a/../bad", 0, 1, 1, 1},           // dot-segments
        {"http://evil.com/./bad", 0, 1, 1, 1},
        {"http://evil.com/../../bad", 0, 1, 1, 1},
        {"http://evil.com/a/%2E%2E/bad", 0, 1, 1, 1},
        {"http://evil.com\\a\\..\\bad", 0, 1, 1, 1},
        {"http://evil.com/bad?x=1", 0, 1, 1, 1},
        {"http://evil.com:10443/bad#x", 0, 1, 1, 1},
        {"http://www.evil.com/", 0, 0, 1, 0},               // a subdomain: wildcard only
        {"http://a.b.evil.com/x", 0, 0, 1, 0},
        // Other sites, however much of evil.com their urls hold.
        {"http://notevil.com/", 0, 0, 0, 0},
        {"http://evil.com.good.com/", 0, 0, 0, 0},
        {"http://evil.comm/", 0, 0, 0, 0},
        {"http://good.com/evil.com", 0, 0, 0, 0},
        {"http://good.com/?u=http://evil.com/", 0, 0, 0, 0},
        {"good.com/?evil.com", 0, 0, 0, 0},
        {"http://evil.com@good.com/", 0, 0, 0, 0},
        {"http://evil.com:x@good.com/", 0, 0, 0, 0},
        {"http://good.com\\@evil.com/", 0, 0, 0, 0},        // the backslash ends the host
        {"http://good.com#@evil.com/", 0, 0, 0, 0},
        {"http://good.com?@evil.com/", 0, 0, 0, 0},
        {"http://evil%2ecom.good.com/", 0, 0, 0, 0},
    };
    for (const auto &r : rows) {
        const struct {
            const char *pattern;
            int type;
            bool matched;
        } rules[] = {
            {plain, WF_MATCH_PLAIN, r.plain},
            {plain_bad, WF_MATCH_PLAIN, r.plain_bad},
            {wildcard, WF_MATCH_WILDCARD, r.wildcard},
            {regex, WF_MATCH_REGEX, r.regex},
        };
        for (const auto &rule : rules) {
            SCOPED_TRACE(std::string(rule.pattern) + " (type " + std::to_string(rule.type) + ") ~ " + r.url);
            EXPECT_EQ(wf_match_url(rule.pattern, r.url, 0, rule.type), rule.matched ? 0 : 1);
            for (int action : {1, 3, 0, 4})
                EXPECT_EQ(url_action_of(rule.pattern, action, rule.type, r.url), answer_for(action, rule.matched))
                    << "action " << action;
        }
    }
}

// An IPv4 address reaches its rules in every form a browser reads as it.
TEST(WfCanonicalUrl, AddressesInEveryForm)
{
    struct Row {
        const char *url;
        bool matched;
    } rows[] = {
        {"http://127.0.0.1/", 1},
        {"http://2130706433/", 1},          // one number
        {"http://0x7f000001/", 1},          // one hexadecimal number
        {"http://017700000001/", 1},        // one octal number
        {"http://0177.0.0.1/", 1},          // octal parts
        {"http://0x7f.0.0.0x1/", 1},        // hexadecimal parts
        {"http://127.1/", 1},               // the last part fills the rest
        {"http://127.0.1/", 1},
        {"http://127.000.000.001/", 1},
        {"http://127.0.0.1./", 1},
        {"http://0X7F.1:10443/", 1},
        {"http://%31%32%37.0.0.1/", 1},
        {"http://x@2130706433/", 1},
        {"http://127.0.0.2/", 0},
        {"http://4294967296/", 0},          // beyond 32 bits: not an address
        {"http://127.0.0.256/", 0},
        {"http://256.0.0.1/", 0},
        {"http://0x7g.0.0.1/", 0},
        {"http://08.0.0.1/", 0},            // 8 is no octal digit
        {"http://1.2.3.4.5/", 0},
    };
    for (const auto &r : rows) {
        for (int type : {WF_MATCH_PLAIN, WF_MATCH_WILDCARD}) {
            SCOPED_TRACE(std::string(r.url) + " type " + std::to_string(type));
            EXPECT_EQ(wf_match_url("127.0.0.1", r.url, 0, type), r.matched ? 0 : 1);
            for (int action : {1, 3, 0, 4})
                EXPECT_EQ(url_action_of("127.0.0.1", action, type, r.url), answer_for(action, r.matched))
                    << "action " << action;
        }
    }
    // A rule may name the address in any of its forms too.
    EXPECT_EQ(wf_match_url("2130706433", "http://127.0.0.1/", 0, WF_MATCH_PLAIN), 0);
    EXPECT_EQ(wf_match_url("0x7f.1", "http://127.0.0.1/x", 0, WF_MATCH_WILDCARD), 0);
}

// Ports: a rule that names none matches its host on every port; one that
// names a port matches that port only, written with or without leading
// zeros, and the scheme's own port when the url names none.
TEST(WfCanonicalUrl, Ports)
{
    expect_matches({
        {"evil.com", "http://evil.com:1/", 0, 0, 0},
        {"evil.com", "http://evil.com:65535/", 0, 0, 0},
        {"evil.com", "http://evil.com:123456789/", 0, 0, 0},
        {"evil.com:8080", "http://evil.com:8080/", 0, 0, 0},
        {"evil.com:8080", "http://evil.com:08080/", 0, 0, 0},
        {"evil.com:8080", "http://evil.com:10443/", 0, 0, 1},
        {"evil.com:8080", "http://evil.com/", 0, 0, 1},
        {"evil.com:80", "http://evil.com/", 0, 0, 0},
        {"evil.com:80", "evil.com/", 0, 0, 0},
        {"evil.com:443", "https://evil.com/", 0, 0, 0},
        {"evil.com:443", "http://evil.com/", 0, 0, 1},
        {"evil.com:10443", "http://evil.com:10443/", 0, 0, 0},
        {"*.evil.com:10443", "http://www.evil.com:10443/x", 0, 1, 0},
        {"*.evil.com:10443", "http://www.evil.com:1044/x", 0, 1, 1},
        {"evil.com:*", "http://evil.com:5/", 0, 1, 0},
        {"evil.com:44?", "https://evil.com/", 0, 1, 0},
        // A partial rule is looked for in the URL as a browser writes it,
        // where the scheme's own port is no port at all; the rule is read
        // the same way, its unreserved characters decoded as the URL's are.
        {"evil.com/bad", "http://evil.com:80/bad", 1, 0, 0},
        {"evil.com/bad", "http://evil.com:0080/bad", 1, 0, 0},
        {"evil.com/bad", "ws://evil.com:80/bad", 1, 0, 0},
        {"evil.com/bad", "ftp://evil.com:021/bad", 1, 0, 0},
        {"evil.com/bad", "http://evil.com:8080/bad", 1, 0, 1},
        {"evil.com/bad", "https://evil.com:80/bad", 1, 0, 1},
        {"https://evil.com/", "https://evil.com:443/", 1, 0, 0},
        {"wss://evil.com/", "wss://evil.com:443/", 1, 0, 0},
        {"https://evil.com:443/", "https://evil.com/", 1, 0, 0},
        {"https://evil.com:0443/", "https://evil.com:443/x", 1, 0, 0},
        {"https://evil.com:443/", "https://evil.com:8443/", 1, 0, 1},
        {"http://evil.com:443/", "http://evil.com:443/", 1, 0, 0},
        {"http://evil.com:443/", "http://evil.com/", 1, 0, 1},
        {"evil.com:80/bad", "http://evil.com/bad", 1, 0, 0},
        {"evil.com:80/bad", "https://evil.com:80/bad", 1, 0, 0},
        {"evil.com/%7euser", "http://evil.com/%7euser", 1, 0, 0},
        {"evil.com/%7Euser", "http://evil.com/~user", 1, 0, 0},
        {"evil.com/~user", "http://evil.com/%7euser", 1, 0, 0},
        {"evil.com/%2fuser", "http://evil.com//user", 1, 0, 1},  // "/" is reserved: it stays encoded
        // A whole rule naming the scheme's own port still holds to it.
        {"https://evil.com:443/", "https://evil.com:8443/", 0, 0, 1},
        {"https://evil.com:443/", "https://evil.com/", 0, 0, 0},
    });
}

// The canonical text names no port where the scheme's own is meant.
TEST(WfCanonicalUrl, TextDropsTheSchemesOwnPort)
{
    const struct {
        const char *url, *text;
    } rows[] = {
        {"http://evil.com:80/bad", "http://evil.com/bad"},
        {"http://evil.com:0080/bad", "http://evil.com/bad"},
        {"evil.com:80/bad", "http://evil.com/bad"},
        {"https://evil.com:443/", "https://evil.com/"},
        {"wss://evil.com:443/", "wss://evil.com/"},
        {"ftp://evil.com:21/", "ftp://evil.com/"},
        {"https://evil.com:80/", "https://evil.com:80/"},
        {"http://evil.com:443/", "http://evil.com:443/"},
        {"http://evil.com:8080/", "http://evil.com:8080/"},
        {"http://[::1]:80/", "http://[::1]/"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        const auto parts = hvc::wf::canonicalize_url(r.url);
        EXPECT_EQ(hvc::wf::canonical_text(parts), r.text);
        EXPECT_EQ(hvc::wf::canonical_text(hvc::wf::canonicalize_url(hvc::wf::canonical_text(parts))), r.text);
    }
}

// Regular expressions are compiled as written, caseless, and run on the
// canonical host, path and query.
TEST(WfCanonicalUrl, RegularExpressionsAsWritten)
{
    expect_matches({
        {"^evil\\.com/\\D+$", "http://evil.com/abc", 0, WF_MATCH_REGEX, 0},   // \D stays "not a digit"
        {"^evil\\.com/\\D+$", "http://evil.com/123", 0, WF_MATCH_REGEX, 1},
        {"^evil\\.com/\\d+$", "http://evil.com/123", 0, WF_MATCH_REGEX, 0},
        {"^evil\\.com/\\S+$", "http://evil.com/a", 0, WF_MATCH_REGEX, 0},
        {"^evil\\.com/\\W", "http://evil.com/-", 0, WF_MATCH_REGEX, 0},
        {"^evil\\.com/\\W", "http://evil.com/a", 0, WF_MATCH_REGEX, 1},
        {"^EVIL\\.COM/", "http://evil.com/", 0, WF_MATCH_REGEX, 0},         // caseless
        {"^evil\\.com/[A-Z]+$", "http://evil.com/Abc", 0, WF_MATCH_REGEX, 0},
        {"^evil\\.com/bad$", "http://good.com@evil.com:10443/a/../%62ad", 0, WF_MATCH_REGEX, 0},
        {"^evil\\.com/\\?x=1$", "http://evil.com?x=1", 0, WF_MATCH_REGEX, 0},
        {"^127\\.0\\.0\\.1/", "http://2130706433/", 0, WF_MATCH_REGEX, 0},
        {"evil\\.com", "http://good.com/", 0, WF_MATCH_REGEX, 1},
    });
}

// Partial matching looks for the pattern in the canonical url, so that the
// user part names no site and an encoded host is found; a mapped host is
// also looked at in Unicode and as the url wrote it, and so are the
// expressions of regular-expression rules.
TEST(WfCanonicalUrl, PartialMatchingOnTheCanonicalUrl)
{
    expect_matches({
        {"b\u00fccher", "http://b\u00fccher.de/", 1, WF_MATCH_PLAIN, 0},
        {"B\u00dcCHER", "http://B\u00dcCHER.de/", 1, WF_MATCH_PLAIN, 0},
        {"b\u00fccher", "http://xn--bcher-kva.de/", 1, WF_MATCH_PLAIN, 0},
        {"xn--bcher-kva", "http://B\u00dcCHER.de/", 1, WF_MATCH_PLAIN, 0},
        {"evil.com", "http://evil\u3002com/", 1, WF_MATCH_PLAIN, 0},
        {"b\u00fccher", "http://bucher.de/", 1, WF_MATCH_PLAIN, 1},
        {"^b\u00fccher\\.de/", "http://b\u00fccher.de/", 0, WF_MATCH_REGEX, 0},
        {"^b\u00fccher\\.de/", "http://xn--bcher-kva.de/", 0, WF_MATCH_REGEX, 0},
        {"^xn--bcher-kva\\.de/", "http://b\u00fccher.de/", 0, WF_MATCH_REGEX, 0},
        {"^B\u00dcCHER\\.de/", "http://B\u00dcCHER.de/", 0, WF_MATCH_REGEX, 0},
        {"^b\u00fccher\\.de/", "http://bucher.de/", 0, WF_MATCH_REGEX, 1},
        {"evil", "http://%65vil.com/", 1, WF_MATCH_PLAIN, 0},
        {"evil.com/bad", "http://evil.com/a/../%62ad", 1, WF_MATCH_PLAIN, 0},
        {"good.com", "http://good.com@evil.com/", 1, WF_MATCH_PLAIN, 1},
        {"GOOD", "http://www.good.com/", 1, WF_MATCH_PLAIN, 0},
    });
}

// How a browser reads a url decides which site it reaches, and so which
// rule speaks: each row is a url, one rule with its action, and the answer
// that follows from the host a browser would connect to. A host a browser
// refuses to load counts as a match for blocking and warning rules and as
// none for allowing rules.
TEST(WfCanonicalUrl, UrlsAsABrowserReadsThem)
{
    constexpr int P = WF_MATCH_PLAIN, W = WF_MATCH_WILDCARD;
    constexpr int block = 1, warn = 3, allow = 0, allow4 = 4, none = WF_URL_NO_DECISION;
    struct Row {
        const char *url;
        const char *pattern;
        int type;
        int action;
        int expected;
    } rows[] = {
        // Dropped and stripped characters.
        {"http://ev\til.com/", "evil.com", P, block, 1},
        {"http://evil.c\nom/", "evil.com", P, block, 1},
        {"http://evil.com\r/", "evil.com", W, block, 1},
        {"h\tt\ntp://evil.com/", "https://evil.com", P, block, none},  // still http
        {"h\tt\ntp\r://evil.com/", "http://evil.com", P, block, 1},
        {"\x01\x1f http://evil.com/ \x0b\x1f", "evil.com", P, block, 1},
        {"\x7fhttp://evil.com/", "evil.com", P, block, 1},                 // DEL is no C0 control: a refused host
        {"http://evil.com/b\tad", "evil.com/bad", P, block, 1},
        {"http://evil.com/", "\x01 evil.\tcom\n ", P, block, 1},          // the rule is read the same way
        // Special schemes without "//".
        {"http:evil.com", "evil.com", P, block, 1},
        {"http:evil.com/bad", "evil.com/bad", P, block, 1},
        {"https:evil.com/", "https://evil.com", P, block, 1},
        {"http:evil.com/", "https://evil.com", P, block, none},
        {"ws:evil.com/x", "evil.com", W, block, 1},
        {"http:/\\/evil.com/", "evil.com", P, block, 1},
        // Hosts that UTS #46 maps to the rule's host.
        {"http://evil\u3002com/", "evil.com", P, block, 1},
        {"http://evil\uff0ecom/", "evil.com", P, block, 1},
        {"http://evil\uff61com/", "evil.com", W, block, 1},
        {"http://\uff45\uff56\uff49\uff4c.com/", "evil.com", P, block, 1},       // full-width letters
        {"http://\uff25\uff36\uff29\uff2c\uff0e\uff23\uff2f\uff2d/", "evil.com", W, warn, 3},
        {"http://ev\u00adil.com/", "evil.com", P, block, 1},                     // soft hyphen
        {"http://evil%E3%80%82com/", "evil.com", P, block, 1},
        {"http://evil%ef%bc%8ecom/", "evil.com", P, block, 1},
        {"http://\u212Aite.example/", "kite.example", P, block, 1},               // Kelvin sign
        {"http://kite.example/", "\u212Aite.example", P, block, 1},
        {"http://xn--bcher-kva.de/", "b\u00fccher.de", P, block, 1},
        {"http://B\u00dcCHER.de/", "b\u00fccher.de", P, block, 1},
        {"http://b%C3%BCcher.de/", "b\u00fccher.de", P, block, 1},
        {"http://b\u00fccher.de/", "xn--bcher-kva.de", P, block, 1},
        {"http://B\u00dcCHER.DE/", "XN--BCHER-KVA.de", P, block, 1},
        {"http://b\u00fccher.de/", "B\u00dcCHER.de", P, block, 1},
        {"http://xn--bcher-kva.de/", "B\u00dcCHER.de", P, block, 1},
        {"http://www.xn--bcher-kva.de/x", "*.b\u00fccher.de", W, block, 1},
        {"http://bucher.de/", "b\u00fccher.de", P, block, none},
        {"http://fa\u00df.de/", "fass.de", P, block, none},                     // non-transitional: ß stays
        {"http://xn--fa-hia.de/", "fa\u00df.de", P, block, 1},
        // IPv6 addresses however written.
        {"http://[0:0::1]/", "[::1]", P, block, 1},
        {"http://[::1]/", "[0:0::1]", P, block, 1},
        {"http://[0000:0000:0000:0000:0000:0000:0000:0001]:8080/", "[::1]", P, block, 1},
        {"http://[2001:DB8:0::1]/", "[2001:db8::1]", P, block, 1},
        {"http://[2001:db8::1]/", "[2001:DB8:0::1]", P, block, 1},
        {"http://[2001:db8:0:0::1]/a", "[2001:db8::1]", W, block, 1},
        {"http://[2001:db8::2]/", "[2001:db8::1]", P, block, none},
        {"http://[::ffff:127.0.0.1]/", "127.0.0.1", P, block, 1},
        {"http://[::FFFF:7F00:1]:8080/", "127.0.0.1", P, block, 1},
        {"http://[::ffff:127.0.0.1]/a", "127.0.0.1", W, block, 1},
        {"http://127.0.0.1/", "[::ffff:127.0.0.1]", P, block, 1},
        {"http://[::ffff:127.0.0.2]/", "127.0.0.1", P, block, none},
        {"http://[::127.0.0.1]/", "127.0.0.1", P, block, none},               // not a mapped address
        // Hosts browsers load though strict IDNA refuses them: judged, not
        // taken for another host.
        {"http://r4---sn-4g5e6nz7.example.com/", "evil.com", P, block, none},
        {"http://r4---sn-4g5e6nz7.example.com/", "evil.com", W, block, none},
        {"http://r4---sn-4g5e6nz7.b\u00fccher.de/", "evil.com", P, block, none},
        {"http://-b\u00fccher-.de/", "evil.com", W, block, none},
        {"http://\U0001F4A9.example/", "evil.com", P, block, none},
        {"http://\U0001F4A9.example/", "evil.com", W, warn, none},
        {"http://r4---sn-4g5e6nz7.example.com/", "r4---sn-4g5e6nz7.example.com", P, allow, 0},
        {"http://r4---sn-4g5e6nz7.b\u00fccher.de/x", "*.xn--bcher-kva.de", W, allow, 0},
        {"http://xn--ls8h.example/", "\U0001F4A9.example", P, allow, 0},
        {"http://\U0001F4A9.example/", "xn--ls8h.example", P, block, 1},
        // Hosts a browser refuses: no site is reached, no allowing rule
        // lets them in, and a blocking or warning rule stops them.
        {"http://evil .com/", "good.com", P, block, 1},
        {"http://evil .com/", "good.com", P, warn, 3},
        {"http://evil .com/", "evil.com", P, allow, none},
        {"http://good.com<x/", "good.com", W, allow, none},
        {"http://good.com<x/", "other.com", W, warn, 3},
        {"http://evil%FF.com/", "good.com", P, block, 1},                     // not UTF-8
        {"http://evil%00.com/", "good.com", P, block, 1},
        {"http://evil%2F.com/", "good.com", P, block, 1},
        {"http://\u00ad/", "good.com", P, block, 1},                           // maps to nothing
        {"http://a\u05d0.example/", "good.com", P, block, 1},                  // mixed directions in a label
        {"http://[::1/", "good.com", P, block, 1},
        {"http://[::g]/", "good.com", W, block, 1},
        {"http://[::1]x/", "[::1]", P, allow, none},
        {"http://[::1%25eth0]/", "[::1]", P, allow, none},
        {"http://[%3a%3a1]/", "[::1]", P, allow4, none},
        // Allowing rules as they answer today.
        {"http://good.com/", "good.com", P, allow, 0},
        {"http://good.com/", "good.com", P, allow4, 0},
        {"HTTP://GOOD.com.:8080/", "good.com", P, allow, 0},
        {"http://www.good.com/x", "good.com", W, allow, 0},
        {"http://good.com@evil.com/", "good.com", P, allow, none},
        {"http://good.com.evil.com/", "good.com", W, allow, none},
        {"http://evil.com/good.com", "good.com", W, allow, none},
        {"http://2130706433/", "127.0.0.1", P, allow, 0},
        {"http://good\u3002com/", "good.com", P, allow, 0},
        {"http://xn--bcher-kva.de/", "b\u00fccher.de", W, allow, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " (type " + std::to_string(r.type) + ", action " +
                     std::to_string(r.action) + ") ~ " + r.url);
        EXPECT_EQ(url_action_of(r.pattern, r.action, r.type, r.url), r.expected);
    }
}

// Rules read from a settings file are read as browsers read urls too.
TEST(WfCanonicalUrl, LoadedRulesAreReadTheSameWay)
{
    StoreTest dir;
    const std::string path = dir.fixture(
        "wf.plist",
        plist(dic_key("profiles", dic_key("1", str_key("name", "P") +
                                                   dic_key("cus_url", str_key("0", "1`B\u00dcCHER.de`0") +
                                                                          str_key("1", "1`[0:0::1]`0") +
                                                                          str_key("2", "3`http:evil\uff0ecom`1")))) +
              str_key("active_profile", "P")));
    wfconf_t *conf = wfconf_create();
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    wfprofile_t *p = wfconf_get_active_profile(conf);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->rule_count, 3);
    EXPECT_STREQ(p->rules[0].pattern, "B\u00dcCHER.de");  // kept as written
    struct Row {
        const char *url;
        int expected;
    } rows[] = {
        {"http://xn--bcher-kva.de/", 1},
        {"http://b\u00fccher.de/", 1},
        {"http://[::1]/", 1},
        {"http://[0:0:0:0:0:0:0:1]:81/", 1},
        {"http://www.evil.com/x", 3},
        {"https://www.evil.com/x", WF_URL_NO_DECISION},
        {"http://bucher.de/", WF_URL_NO_DECISION},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(wfprofile_url_action(p, r.url), r.expected);
    }
    wfconf_destroy(conf);
}

// A rule whose match is undecided counts as a match where it blocks or
// warns and as none where it allows; the rules after it decide then.
TEST(WfMatchUrl, UndecidedRuleByAction)
{
    const std::string url = "http://" + std::string(40, 'a') + "!/";
    const char *pattern = "^((a+)*)*$";
    for (int action : {1, 3, 0, 4}) {
        SCOPED_TRACE(action);
        wfprofile_t *p = wfprofile_create(1, "P");
        ASSERT_EQ(wfprofile_add_url(p, pattern, action, WF_MATCH_REGEX), 0);
        EXPECT_EQ(wfprofile_url_action(p, url.c_str()), answer_for(action, action == 1 || action == 3));
        ASSERT_EQ(wfprofile_add_url(p, "*", 3, WF_MATCH_WILDCARD), 0);
        EXPECT_EQ(wfprofile_url_action(p, url.c_str()), action == 1 ? 1 : 3);
        wfprofile_destroy(p);
    }
}

// A rule of unknown match type read from a file is judged as a plain rule
// where it blocks or warns and never matches where it allows; the log says
// so once, when the rule is read, not at every url.
TEST(WfMatchUrl, UnknownMatchTypeByAction)
{
    StoreTest dir;
    const std::string log = dir.file("wf.log");
    hvcc_set_full_log_file(log.c_str());
    const std::string path = dir.fixture(
        "wf.plist", plist(dic_key("profiles", dic_key("1", str_key("name", "P") +
                                                           dic_key("cus_url", str_key("0", "1`evil.com`9") +
                                                                                  str_key("1", "3`warn.com`7") +
                                                                                  str_key("2", "0`good.com`5") +
                                                                                  str_key("3", "4`fine.com`-1")))) +
                          str_key("active_profile", "P")));
    wfconf_t *conf = wfconf_create();
    ASSERT_EQ(wfconf_load_from_file(conf, path.c_str()), 0);
    wfprofile_t *p = wfconf_get_active_profile(conf);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->rule_count, 4);
    EXPECT_EQ(p->rules[0].match_type, 9);
    struct Row {
        const char *url;
        int expected;
    } rows[] = {
        {"http://evil.com/", 1},
        {"http://good.com@EVIL.com.:10443/?x", 1},
        {"http://evil.com/x", WF_URL_NO_DECISION},  // plain: the path must be "/"
        {"http://warn.com/", 3},
        {"http://warn.com./#a", 3},
        {"http://good.com/", WF_URL_NO_DECISION},
        {"http://fine.com/", WF_URL_NO_DECISION},
    };
    for (int round = 0; round < 3; round++)
        for (const auto &r : rows) {
            SCOPED_TRACE(r.url);
            EXPECT_EQ(wfprofile_url_action(p, r.url), r.expected);
        }
    wfconf_destroy(conf);
    const std::string text = slurp(log);
    for (const char *rule : {"\"evil.com\" with type 9", "\"warn.com\" with type 7", "\"good.com\" with type 5",
                             "\"fine.com\" with type -1"}) {
        SCOPED_TRACE(rule);
        size_t at = text.find(rule);
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find(rule, at + 1), std::string::npos) << text;
        EXPECT_NE(text.find("has an unknown match type", at), std::string::npos) << text;
    }
}


TEST(WfMatchUrl, UrlComponents)
{
    struct Case {
        const char *text;
        const char *scheme;
        const char *host;
        const char *path;
    } cases[] = {
        {"http://h:8080/p/q", "http", "h", "/p/q"},
        {"h:10443/p", nullptr, "h", "/p"},
        {"h:8080", nullptr, "h", "/"},
        {"https://h", "https", "h", "/"},
        {"ftp:///file", "ftp", "file", "/"},  // slashes after the scheme are skipped, as browsers do
        {"HTTP://User@Evil.COM.:99/A/../b?Q=1#f", "http", "evil.com", "/b?q=1"},
        {"http:evil.com", "http", "evil.com", "/"},
        {"http://[2001:DB8:0:0:1:0:0:1]:8080/x", "http", "[2001:db8::1:0:0:1]", "/x"},  // the first longest run
        {"http://[1:0:0:2:0:0:0:3]/", "http", "[1:0:0:2::3]", "/"},
        {"http://[0:0:1::]/", "http", "[0:0:1::]", "/"},
        {"http://[::]/", "http", "[::]", "/"},
        {"http://[::ffff:1.2.3.4]/", "http", "1.2.3.4", "/"},
        {"http://B\u00dcCHER.de./", "http", "xn--bcher-kva.de", "/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char *scheme = nullptr, *host = nullptr, *path = nullptr;
        ASSERT_EQ(su_get_url_components(c.text, &scheme, &host, &path), 0);
        if (c.scheme)
            EXPECT_STREQ(scheme, c.scheme);
        else
            EXPECT_EQ(scheme, nullptr);
        EXPECT_STREQ(host, c.host);
        EXPECT_STREQ(path, c.path);
        free(scheme);
        free(host);
        free(path);
    }
    char *s, *h, *p;
    EXPECT_EQ(su_get_url_components(nullptr, &s, &h, &p), -1);
    EXPECT_EQ(su_get_url_components("x", &s, nullptr, &p), -1);
}

}  // namespace

// A url comes from whoever browses, a rule's pattern from a gateway's
// configuration: both reach the log escaped as all shown text is and cut
// short, so that neither breaks, hides or turns a line around, nor pushes
// the rest of its line out.
TEST(WfMatchUrl, AUrlReachesTheLogEscapedAndBounded)
{
    StoreTest dir;
    const std::string log = dir.file("wf.log");
    hvcc_set_full_log_file(log.c_str());
    const int level = hvcc_get_log_level();
    hvcc_set_log_level(HVCC_LOG_DEBUG);
    wfprofile_t *p = wfprofile_create(1, "P");
    ASSERT_EQ(wfprofile_add_url(p, "*evil.example*", 1, WF_MATCH_WILDCARD), 0);
    const std::string hostile = "http://evil.example/\xe2\x80\xae" "txt.exe\xe2\x80\xa8" "forged\xc2\x9b" "2J";
    const std::string long_url = "http://evil.example/" + std::string(20000, 'a') + "\xe2\x80\xae";
    for (const std::string &url : {hostile, long_url, "http://\xe2\x80\xae" + std::string(300, 'b') + ".example/"})
        wfprofile_url_action(p, url.c_str());
    wfprofile_destroy(p);
    hvcc_set_log_level(level);
    const std::string text = slurp(log);
    for (const char *raw : {"\xe2\x80\xae", "\xe2\x80\xa8", "\xc2\x9b"})
        EXPECT_EQ(text.find(raw), std::string::npos) << "a control reached the log raw";
    EXPECT_NE(text.find("\\u202etxt.exe\\u2028forged\\x9b2J"), std::string::npos) << text;
    size_t matched = 0;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        const std::string line = text.substr(at, end - at);
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
        if (line.find("matched") != std::string::npos) {
            ++matched;
            EXPECT_NE(line.find("*evil.example* with type 1"), std::string::npos) << line.substr(0, 200);
        }
        if (end == std::string::npos)
            break;
    }
    EXPECT_EQ(matched, 2u) << text;
}
