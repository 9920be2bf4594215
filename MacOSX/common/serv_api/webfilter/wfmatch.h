// URL matching of the web filter profiles: the one canonical form in which
// every URL (and every plain or wildcard pattern) is compared, and the
// compiled form of one URL rule. Used by the profiles module only; the C
// interface (wf_match_url, su_get_url_components, wfprofile_url_action) is
// in wfprofile.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hvc::wf {

// A URL as the filter sees it, whatever way it was written, read as a
// browser reads it: C0 controls and spaces stripped from both ends; tab,
// line feed and carriage return dropped everywhere; lower case; "http:host"
// read as "http://host"; the user part gone; a backslash read as "/"; the
// host percent-decoded and, when it holds a non-ASCII or "xn--" label,
// mapped by UTS #46 to its ASCII form, without its trailing dot, an IPv4
// address in any form written dotted, an IPv6 address in its compressed
// form (an IPv4-mapped one as its IPv4 address); the path with its
// percent-encoded unreserved characters decoded and its dot-segments
// removed; the port, query and fragment split off.
struct canonical_url {
    std::optional<std::string> scheme;  // none when the text names none
    std::string host;
    // A browser loads no URL with this host (IDNA refuses it, it holds a
    // forbidden code point, or the IPv6 address does not parse); host is
    // then the decoded text as written.
    bool host_refused = false;
    // The host in Unicode and as the URL wrote it (decoded), where they
    // differ from host: partial matches and expressions look there too.
    std::vector<std::string> host_spellings;
    std::optional<std::string> port;    // digits without leading zeros; none when not named
    std::string path;                   // begins with "/"
    std::optional<std::string> query;   // after the "?", none when there is no "?"

    // The port a connection to this URL goes to: the named one, else the
    // scheme's own (a URL without scheme is http); none when unknown.
    std::optional<std::string> effective_port() const;
    // path, then "?" and the query when there is one.
    std::string path_and_query() const;
};

// The text without the C0 controls and spaces at its ends.
std::string_view strip_outer(std::string_view text);
// What a browser reads of a typed or sent URL: strip_outer, without tab,
// line feed and carriage return, lower-cased.
std::string url_input(std::string_view text);

// For a URL. With `wildcard_pattern`, "?" is a wildcard character rather
// than the start of the query (a wildcard pattern has no query).
canonical_url canonicalize_url(std::string_view text, bool wildcard_pattern = false);
// scheme "://" host [":" port] path ["?" query]; a URL without scheme
// written as http. canonicalize_url of this text gives the same parts.
std::string canonical_text(const canonical_url &url);

// A url or a rule's pattern as a log line shows it: escaped as all shown
// text is, and cut short.
std::string logged(std::string_view text);

// A URL made ready once for all the rules it is checked against.
struct prepared_url {
    explicit prepared_url(std::string_view url);
    bool empty;                      // the URL was the empty text
    canonical_url parts;
    std::string text;                // canonical_text(parts): what a partial match looks in
    std::string path_and_query;      // what a wildcard path matches
    std::string subject;             // host, path and query: what an expression runs on
    // text and subject with each of parts.host_spellings as the host.
    std::vector<std::string> other_texts, other_subjects;
    std::optional<std::string> port; // parts.effective_port()
};

// How a rule judges one URL.
enum class verdict {
    match,
    no_match,
    // A regular expression hit its match or depth limit on this URL.
    undecided,
    // The URL's host is one a browser refuses, and the rule does not name
    // that same host.
    host_refused,
    // The rule's match type is unknown and it matches as a plain rule.
    unknown_type_match,
    empty_url,
    empty_pattern,
};

} // namespace hvc::wf

// A URL rule ready to be checked against URLs, compiled once from its
// pattern and match type.
struct wf_rule_matcher {
    wf_rule_matcher(const char *pattern, int match_type);  // throws std::bad_alloc
    ~wf_rule_matcher();
    wf_rule_matcher(const wf_rule_matcher &) = delete;
    wf_rule_matcher &operator=(const wf_rule_matcher &) = delete;

    // Why the rule does not match as its type says (what it does instead is
    // part of the text), or null when it does.
    const char *fault() const;
    hvc::wf::verdict judge(const hvc::wf::prepared_url &url, int partial) const;

private:
    // The verdict on the url's canonical text, whether a browser loads it or not.
    hvc::wf::verdict judge_as_written(const hvc::wf::prepared_url &url, int partial) const;

    struct compiled;
    std::unique_ptr<compiled> c_;
};
