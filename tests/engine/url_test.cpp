// Gateway URL splitting, one table of cases.

#include "url.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using opt = std::optional<std::string>;
constexpr std::nullopt_t null = std::nullopt;

struct Expect {
    opt scheme, host, port, path, query, fragment, user, password;
};

struct Case {
    const char *url;
    std::optional<Expect> parts;  // nullopt: parse_url refuses the text
};

// Turns the parser's pointer into an optional so null and empty compare differently.
opt field(const char *p)
{
    return p ? opt{p} : null;
}

// As the table shows: the scheme is lowercased; brackets stay in the host; user and password split
// at the first "@" and the first ":" after it ("a@b@gw" leaves host "b@gw"); "?" or "#" with no
// "/" stays in the host; and a missing "//", a digit, space or non-ASCII byte in the scheme, or an
// empty host is refused.
const Case cases[] = {
    {"HTTPS://gw:10443/corp", Expect{"https", "gw", "10443", "corp", null, null, null, null}},
    {"https://gw/", Expect{"https", "gw", null, "", null, null, null, null}},
    {"https://gw", Expect{"https", "gw", null, null, null, null, null, null}},
    {"https://gw:", Expect{"https", "gw", "", null, null, null, null, null}},
    {"https://gw:/p", Expect{"https", "gw", "", "p", null, null, null, null}},
    {"https://gw:abc/p", Expect{"https", "gw", "abc", "p", null, null, null, null}},
    {"https://[fe80::1]:443", Expect{"https", "[fe80::1]", "443", null, null, null, null, null}},
    {"https://[fe80::1]/r", Expect{"https", "[fe80::1]", null, "r", null, null, null, null}},
    {"https://[fe80::1", Expect{"https", "[fe80::1", null, null, null, null, null, null}},
    {"https://[fe80::1]x", std::nullopt},
    {"https://alice:s3cret@gw:443/corp",
     Expect{"https", "gw", "443", "corp", null, null, "alice", "s3cret"}},
    {"https://alice@gw", Expect{"https", "gw", null, null, null, null, "alice", null}},
    {"https://alice:@gw", Expect{"https", "gw", null, null, null, null, "alice", ""}},
    {"https://@gw", Expect{"https", "gw", null, null, null, null, "", null}},
    {"https://:pw@gw", Expect{"https", "gw", null, null, null, null, "", "pw"}},
    {"https://a:b:c@gw", Expect{"https", "gw", null, null, null, null, "a", "b:c"}},
    {"https://a@b@gw", Expect{"https", "b@gw", null, null, null, null, "a", null}},
    // "?" and "#" do not end the search for the user part.
    {"https://gw?x@y", Expect{"https", "y", null, null, null, null, "gw?x", null}},
    // An "@" after the first "/" belongs to the path.
    {"https://gw/p@q", Expect{"https", "gw", null, "p@q", null, null, null, null}},
    {"https://alice@", std::nullopt},
    {"https://@", std::nullopt},
    {"https://gw/p?q=1#top", Expect{"https", "gw", null, "p", "q=1", "top", null, null}},
    {"https://gw/p#top", Expect{"https", "gw", null, "p", null, "top", null, null}},
    {"https://gw/p?#", Expect{"https", "gw", null, "p", "", "", null, null}},
    {"https://gw/?a?b#c#d", Expect{"https", "gw", null, "", "a?b", "c#d", null, null}},
    {"https://gw/a/b/c", Expect{"https", "gw", null, "a/b/c", null, null, null, null}},
    {"https://gw?q=1", Expect{"https", "gw?q=1", null, null, null, null, null, null}},
    {"https://gw#frag", Expect{"https", "gw#frag", null, null, null, null, null, null}},
    {"://gw", Expect{"", "gw", null, null, null, null, null, null}},
    {"Svn+SSH.x-y://gw", Expect{"svn+ssh.x-y", "gw", null, null, null, null, null, null}},
    {"https://gw/%41b", Expect{"https", "gw", null, "%41b", null, null, null, null}},
    {"https:gw", std::nullopt},
    {"https:/gw", std::nullopt},
    {"https//gw", std::nullopt},
    {"gw", std::nullopt},
    {"", std::nullopt},
    {"http2://gw", std::nullopt},
    {"ht tp://gw", std::nullopt},
    {"h\xc3\xa9://gw", std::nullopt},
    {"https://", std::nullopt},
    {"https:///path", std::nullopt},
    {"https://:443", std::nullopt},
};

TEST(ParseUrl, Table)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // free_url releases each result even when the loop continues early.
        std::unique_ptr<url_parts, decltype(&free_url)> u{parse_url(c.url), free_url};
        if (!c.parts) {
            EXPECT_EQ(u, nullptr);
            continue;
        }
        // ASSERT leaves the whole test, so the cases after a refused one go unchecked.
        ASSERT_NE(u, nullptr);
        const Expect &e = *c.parts;
        EXPECT_EQ(field(u->scheme), e.scheme) << "scheme";
        EXPECT_EQ(field(u->host), e.host) << "host";
        EXPECT_EQ(field(u->port), e.port) << "port";
        EXPECT_EQ(field(u->path), e.path) << "path";
        EXPECT_EQ(field(u->query), e.query) << "query";
        EXPECT_EQ(field(u->fragment), e.fragment) << "fragment";
        EXPECT_EQ(field(u->user), e.user) << "user";
        EXPECT_EQ(field(u->password), e.password) << "password";
    }
}

// A null input gives null, and free_url must accept null.
TEST(ParseUrl, NullInputAndNullFree)
{
    EXPECT_EQ(parse_url(nullptr), nullptr);
    free_url(nullptr);
}

} // namespace
