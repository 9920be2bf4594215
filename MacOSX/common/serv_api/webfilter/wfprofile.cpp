// Web filter profiles and URL matching.
//
// A URL is compared as host followed by path: the scheme only has to agree
// when the pattern names one, and a port right before the path is dropped.
// Each rule is compiled once, when it is added. Wildcard rules become
// anchored POSIX extended expressions in which only "*" and "?" are special;
// regular-expression rules are PCRE2 expressions over the whole pattern, run
// under match and depth limits so that no rule can stall the filter.
#include "common/serv_api/webfilter/wfprofile.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <regex.h>

#include "common/log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Far above what any sane URL rule needs (the longest of them run a few
// thousand steps), far below what makes one check take visible time.
constexpr uint32_t kRegexMatchLimit = 200000;
constexpr uint32_t kRegexDepthLimit = 2000;

struct url_parts {
    std::optional<std::string> scheme;
    std::string host;
    std::string path;
};

url_parts split_url(std::string_view text)
{
    url_parts out;
    std::string_view rest = text;
    if (size_t sep = text.find("://"); sep != std::string_view::npos) {
        out.scheme = std::string(text.substr(0, sep));
        rest = text.substr(sep + 3);
    }
    size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
        std::string_view host = rest.substr(0, slash);
        // A port is dropped only when it is short enough to be one.
        if (size_t colon = host.find(':'); colon != std::string_view::npos && slash - colon <= 5)
            host = host.substr(0, colon);
        out.host = host;
        out.path = rest.substr(slash);
    } else {
        out.host = rest.substr(0, rest.find(':'));
        out.path = "/";
    }
    return out;
}

std::string trim_lower(std::string_view text)
{
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos)
        return {};
    size_t e = text.find_last_not_of(" \t");
    std::string out(text.substr(b, e - b + 1));
    for (char &c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool same_text_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// One wildcard piece as an extended expression: "*" and "?" stand for any
// characters (within the host: any but "/", so that a host pattern can
// never reach into the path), everything else stands for itself.
void append_wildcard(std::string &expr, std::string_view piece, bool in_host)
{
    for (char c : piece) {
        switch (c) {
        case '*':
            expr += in_host ? "[^/]*" : ".*";
            break;
        case '?':
            expr += in_host ? "[^/]" : ".";
            break;
        // The characters special in an extended expression; "]" and "}"
        // are plain once what opens them is escaped.
        case '.': case '[': case '{': case '(': case ')': case '\\': case '^': case '$': case '|': case '+':
            expr += '\\';
            expr += c;
            break;
        default:
            expr += c;
        }
    }
}

// The pattern's host must be the whole url host (with any port the url
// kept, unless the pattern names one); its path must be a leading part of
// the url path that ends where a path segment, the query or the fragment
// ends.
std::string wildcard_expression(const url_parts &pp)
{
    std::string expr = "^";
    append_wildcard(expr, pp.host, true);
    if (pp.host.find(':') == std::string::npos)
        expr += "(:[0-9]*)?";
    append_wildcard(expr, pp.path, false);
    if (pp.path.back() != '/')
        expr += "([/?#]|$)";
    return expr;
}

struct pcre_code_release {
    void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};
struct pcre_data_release {
    void operator()(pcre2_match_data *d) const { pcre2_match_data_free(d); }
};
struct pcre_context_release {
    void operator()(pcre2_match_context *c) const { pcre2_match_context_free(c); }
};

// Shared by every check; only read once made.
pcre2_match_context *limited_context()
{
    static const std::unique_ptr<pcre2_match_context, pcre_context_release> ctx = [] {
        std::unique_ptr<pcre2_match_context, pcre_context_release> c(pcre2_match_context_create(nullptr));
        if (c) {
            pcre2_set_match_limit(c.get(), kRegexMatchLimit);
            pcre2_set_depth_limit(c.get(), kRegexDepthLimit);
        }
        return c;
    }();
    return ctx.get();
}

bool is_limit_error(int rc)
{
    return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
           rc == PCRE2_ERROR_NOMEMORY;
}

}  // namespace

// A rule ready to be checked against urls: the trimmed, lower-cased
// pattern, its parts, and the expression its type asks for.
struct wf_rule_matcher {
    std::string text;
    url_parts parts;
    int type = WF_MATCH_PLAIN;
    bool compiled = false;  // for the expression types: false when it does not compile
    regex_t posix{};
    std::unique_ptr<pcre2_code, pcre_code_release> pcre;

    wf_rule_matcher(const char *pattern, int match_type) : text(trim_lower(pattern)), type(match_type)
    {
        parts = split_url(text);
        if (parts.path.empty())
            parts.path = "/";
        if (text.empty())
            return;
        if (type == WF_MATCH_WILDCARD) {
            compiled = regcomp(&posix, wildcard_expression(parts).c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) == 0;
        } else if (type == WF_MATCH_REGEX) {
            int err = 0;
            PCRE2_SIZE err_at = 0;
            pcre.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, &err, &err_at,
                                     nullptr));
            compiled = pcre != nullptr;
        }
    }
    ~wf_rule_matcher()
    {
        if (type == WF_MATCH_WILDCARD && compiled)
            regfree(&posix);
    }
    wf_rule_matcher(const wf_rule_matcher &) = delete;
    wf_rule_matcher &operator=(const wf_rule_matcher &) = delete;

    bool known_type() const { return type == WF_MATCH_PLAIN || type == WF_MATCH_WILDCARD || type == WF_MATCH_REGEX; }

    // Why the rule can never match, or null when it can.
    const char *fault() const
    {
        if (text.empty())
            return "is empty";
        if (!known_type())
            return "has an unknown match type";
        if (type != WF_MATCH_PLAIN && !compiled)
            return "does not compile";
        return nullptr;
    }

    int match(const char *url, int partial) const
    {
        if (!*url)
            return -2;
        if (text.empty())
            return -3;
        std::string u = trim_lower(url);
        if (partial && type == WF_MATCH_PLAIN)
            return u.find(text) != std::string::npos ? 0 : 1;
        url_parts up = split_url(u);
        if (parts.scheme && !same_text_nocase(*parts.scheme, up.scheme.value_or("http")))
            return 1;
        if (up.path.empty())
            up.path = "/";
        std::string u_text = up.host + up.path;
        switch (type) {
        case WF_MATCH_PLAIN:
            return parts.host + parts.path == u_text ? 0 : 1;
        case WF_MATCH_WILDCARD:
            return compiled && regexec(&posix, u_text.c_str(), 0, nullptr, 0) == 0 ? 0 : 1;
        case WF_MATCH_REGEX:
            return compiled ? match_regex(u_text) : 1;
        default:
            return 1;  // a rule of unknown meaning decides nothing
        }
    }

private:
    int match_regex(const std::string &u_text) const
    {
        std::unique_ptr<pcre2_match_data, pcre_data_release> data(
            pcre2_match_data_create_from_pattern(pcre.get(), nullptr));
        pcre2_match_context *ctx = limited_context();
        if (!data || !ctx)
            return WF_MATCH_UNDECIDED;
        int rc = pcre2_match(pcre.get(), reinterpret_cast<PCRE2_SPTR>(u_text.data()), u_text.size(), 0, 0,
                             data.get(), ctx);
        if (rc >= 0)
            return 0;
        return is_limit_error(rc) ? WF_MATCH_UNDECIDED : 1;
    }
};

namespace {

char *dup_text(const std::string &s)
{
    return strndup(s.data(), s.size());
}

}  // namespace

extern "C" {

wfprofile_t *wfprofile_create(int id, const char *name)
{
    auto *p = static_cast<wfprofile_t *>(std::calloc(1, sizeof(wfprofile_t)));
    if (!p)
        return nullptr;
    p->id = id;
    if (name)
        std::snprintf(p->name, sizeof p->name, "%s", name);
    p->refcount = 1;
    return p;
}

int wfprofile_retain(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    profile->refcount++;
    return 0;
}

int wfprofile_destroy(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    if (--profile->refcount > 0)
        return 0;
    wfprofile_clear_all_urls(profile);
    std::free(profile->rules);
    std::free(profile);
    return 0;
}

int wfprofile_set_name(wfprofile_t *profile, const char *name)
{
    if (!profile || !name || !*name)
        return -1;
    std::snprintf(profile->name, sizeof profile->name, "%s", name);
    return 0;
}

int wfprofile_add_url(wfprofile_t *profile, const char *pattern, int action, int match_type)
{
    if (!profile || !pattern || !*pattern)
        return -1;
    // Nobody can say what a new rule of an unknown match type should match.
    if (match_type != WF_MATCH_PLAIN && match_type != WF_MATCH_WILDCARD && match_type != WF_MATCH_REGEX) {
        HVCC_LOG("wfprofile", HVCC_LOG_ERROR, "url rule \"%s\" with the unknown match type %d not added", pattern,
                 match_type);
        return WF_ADD_UNKNOWN_TYPE;
    }
    return wfprofile_add_stored_url(profile, pattern, action, match_type);
}

int wfprofile_add_stored_url(wfprofile_t *profile, const char *pattern, int action, int match_type)
{
    if (!profile || !pattern || !*pattern)
        return -1;
    if (profile->rule_count >= profile->rule_capacity) {
        int capacity = profile->rule_capacity + WF_RULE_GROWTH;
        auto *grown = static_cast<wf_url_rule_t *>(
            std::realloc(profile->rules, static_cast<size_t>(capacity) * sizeof(wf_url_rule_t)));
        if (!grown)
            return -2;
        profile->rules = grown;
        profile->rule_capacity = capacity;
    }
    std::unique_ptr<wf_rule_matcher> matcher;
    try {
        matcher = std::make_unique<wf_rule_matcher>(pattern, match_type);
    } catch (const std::bad_alloc &) {
        return -3;
    }
    char *copy = strdup(pattern);
    if (!copy)
        return -3;
    // Kept as written, so that it is saved back unchanged, but an
    // administrator has to learn that it filters nothing.
    if (const char *fault = matcher->fault())
        HVCC_LOG("wfprofile", HVCC_LOG_ERROR, "url rule \"%s\" with type %d %s: it never matches", pattern,
                 match_type, fault);
    profile->rules[profile->rule_count++] = wf_url_rule_t{copy, action, match_type, matcher.release()};
    return 0;
}

int wfprofile_clear_all_urls(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    for (int i = 0; i < profile->rule_count; i++) {
        std::free(profile->rules[i].pattern);
        profile->rules[i].pattern = nullptr;
        std::unique_ptr<wf_rule_matcher>(profile->rules[i].matcher).reset();
        profile->rules[i].matcher = nullptr;
    }
    profile->rule_count = 0;
    return 0;
}

int wfprofile_clear(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    wfprofile_clear_all_urls(profile);
    profile->enable_safe_search = 0;
    profile->enable_engine_safe_search = 0;
    profile->enable_youtube_education_filter = 0;
    std::memset(profile->cat_actions, 0, sizeof profile->cat_actions);
    return 0;
}

int wfprofile_set_block_cat(wfprofile_t *profile, int cat_id, int action)
{
    if (!profile)
        return -1;
    if (cat_id < 0 || cat_id >= WF_MAX_CATEGORIES)
        return -2;
    profile->cat_actions[cat_id] = static_cast<signed char>(action);
    return 0;
}

int wfprofile_cat_action(const wfprofile_t *profile, int cat_id)
{
    if (!profile || cat_id < 0 || cat_id >= WF_MAX_CATEGORIES)
        return 0;
    return profile->cat_actions[cat_id];
}

int wfprofile_url_action(const wfprofile_t *profile, const char *url)
{
    if (!profile || !url)
        return WF_URL_NO_DECISION;
    for (int i = 0; i < profile->rule_count; i++) {
        const wf_url_rule_t &rule = profile->rules[i];
        int r = rule.matcher ? rule.matcher->match(url, profile->allow_partial_match)
                             : wf_match_url(rule.pattern, url, profile->allow_partial_match, rule.match_type);
        if (r == WF_MATCH_UNDECIDED) {
            // A rule that cannot be judged must not let a url through: it
            // blocks when it is a blocking rule and is passed over otherwise.
            HVCC_LOG("wfprofile", HVCC_LOG_WARN,
                     "url %s could not be judged against pattern %s (match limit): taken as %s", url,
                     rule.pattern, rule.action == 1 ? "a match" : "no match");
            if (rule.action == 1)
                return 1;
            continue;
        }
        if (r != 0)
            continue;
        HVCC_LOG("wfprofile", HVCC_LOG_DEBUG, "url %s matched patten: %s with type %d", url, rule.pattern,
                 rule.match_type);
        switch (rule.action) {
        case 0:
        case 4:
            return 0;
        case 1:
            return 1;
        case 3:
            return 3;
        default:
            break;
        }
    }
    return WF_URL_NO_DECISION;
}

void wfprofile_show(const wfprofile_t *profile)
{
    if (!profile)
        return;
    std::printf("profile %s: \nblocked categories: ====\n", profile->name);
    bool first = true;
    for (int c = 0; c < WF_MAX_CATEGORIES; c++) {
        if (profile->cat_actions[c] == 0)
            continue;
        std::printf(" %s%d:%d", first ? "" : ",", c, profile->cat_actions[c]);
        first = false;
    }
    std::printf("\n===");
    for (int i = 0; i < profile->rule_count; i++)
        std::printf("%d - %s\n", profile->rules[i].action, profile->rules[i].pattern);
}

int su_get_url_components(const char *text, char **scheme, char **host, char **path)
{
    if (!text || !scheme || !host || !path)
        return -1;
    url_parts parts = split_url(text);
    *scheme = parts.scheme ? dup_text(*parts.scheme) : nullptr;
    *host = dup_text(parts.host);
    *path = dup_text(parts.path);
    return 0;
}

int wf_match_url(const char *pattern, const char *url, int partial, int match_type)
{
    if (!pattern || !url)
        return -1;
    try {
        return wf_rule_matcher(pattern, match_type).match(url, partial);
    } catch (const std::bad_alloc &) {
        return WF_MATCH_UNDECIDED;
    }
}

}  // extern "C"
