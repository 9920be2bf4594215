// Web filter profiles and URL matching.
//
// A URL is compared as host followed by path: the scheme only has to agree
// when the pattern names one, and a port right before the path is dropped.
// Wildcard rules become POSIX extended expressions searched in that text;
// regular-expression rules are PCRE2 expressions over the whole pattern.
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
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr size_t kMaxUrlCopy = 2047;
constexpr size_t kMaxMatchText = 1023;
constexpr size_t kMaxPath = 2047;

struct url_parts {
    std::optional<std::string> scheme;
    std::string host;
    std::string path;
};

url_parts split_url(std::string_view text)
{
    text = text.substr(0, std::min(text.size(), kMaxUrlCopy));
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

// The platform's compiler copies the operand of every "+" and bound, so
// stacked repetitions ("a++++", "*+") or many of them grow it
// exponentially: a rule from outside could exhaust memory. Stacked
// repetitions are undefined in POSIX extended expressions anyway; such an
// expression, or one with more repetitions than any URL rule needs, counts
// as one that does not compile.
bool tame_expression(const std::string &expr)
{
    constexpr int max_copying_repeats = 16;
    int copying = 0;
    bool after_repeat = false;
    for (size_t i = 0; i < expr.size(); ++i) {
        const char c = expr[i];
        const bool repeat = c == '+' || c == '*' || c == '?' || c == '{';
        if (repeat && after_repeat)
            return false;
        // ".{0,}" (what "*" becomes) copies nothing.
        if (c == '+' || (c == '{' && expr.compare(i, 4, "{0,}") != 0)) {
            if (++copying > max_copying_repeats)
                return false;
        }
        if (c == '{') {
            const size_t close = expr.find('}', i);
            if (close == std::string::npos)
                return false;
            i = close;
        } else if (c == '\\') {
            ++i;
        } else if (c == '[') {
            // A bracket expression ends at the first "]" after its opening
            // (and an optional "^" and a leading "]").
            size_t j = i + 1;
            if (j < expr.size() && expr[j] == '^')
                ++j;
            if (j < expr.size() && expr[j] == ']')
                ++j;
            const size_t close = expr.find(']', j);
            if (close == std::string::npos)
                return false;
            i = close;
        }
        after_repeat = repeat;
    }
    return true;
}

int match_wildcard(const std::string &pattern, const std::string &url)
{
    if (pattern.empty() || url.empty())
        return 1;
    std::string expr;
    expr.reserve(pattern.size() * 2);
    for (char c : pattern) {
        switch (c) {
        case '*':
            expr += ".{0,}";
            break;
        case '?':
            expr += '.';
            break;
        case '.':
            expr += "\\.";
            break;
        default:
            expr += c;
        }
    }
    regex_t re;
    if (!tame_expression(expr) || regcomp(&re, expr.c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != 0)
        return 1;
    int found = regexec(&re, url.c_str(), 0, nullptr, 0);
    regfree(&re);
    return found == 0 ? 0 : 1;
}

struct pcre_code_release {
    void operator()(pcre2_code *c) const { pcre2_code_free(c); }
};
struct pcre_data_release {
    void operator()(pcre2_match_data *d) const { pcre2_match_data_free(d); }
};

int match_regex(const std::string &pattern, const std::string &url)
{
    int err = 0;
    PCRE2_SIZE err_at = 0;
    std::unique_ptr<pcre2_code, pcre_code_release> code(pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &err_at, nullptr));
    if (!code)
        return 1;
    std::unique_ptr<pcre2_match_data, pcre_data_release> data(pcre2_match_data_create(10, nullptr));
    if (!data)
        return 1;
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(url.data()), url.size(), 0, 0, data.get(), nullptr);
    // 0 is a match whose groups did not all fit the ten pairs: still a match.
    return rc >= 0 ? 0 : 1;
}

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
    if (profile->rule_count >= profile->rule_capacity) {
        int capacity = profile->rule_capacity + WF_RULE_GROWTH;
        auto *grown = static_cast<wf_url_rule_t *>(
            std::realloc(profile->rules, static_cast<size_t>(capacity) * sizeof(wf_url_rule_t)));
        if (!grown)
            return -2;
        profile->rules = grown;
        profile->rule_capacity = capacity;
    }
    char *copy = strdup(pattern);
    if (!copy)
        return -3;
    profile->rules[profile->rule_count++] = wf_url_rule_t{copy, action, match_type};
    return 0;
}

int wfprofile_clear_all_urls(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    for (int i = 0; i < profile->rule_count; i++) {
        std::free(profile->rules[i].pattern);
        profile->rules[i].pattern = nullptr;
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
        if (wf_match_url(rule.pattern, url, profile->allow_partial_match, rule.match_type) != 0)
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
    if (!*url)
        return -2;
    std::string pat = trim_lower(pattern);
    std::string u = trim_lower(url);
    if (pat.empty())
        return -3;
    if (partial && match_type == WF_MATCH_PLAIN)
        return u.find(pat) != std::string::npos ? 0 : 1;

    url_parts pp = split_url(pat);
    url_parts up = split_url(u);
    if (pp.scheme && !same_text_nocase(*pp.scheme, up.scheme.value_or("http")))
        return 1;
    if (pp.path.empty())
        pp.path = "/";
    if (up.path.empty())
        up.path = "/";
    if (pp.host.size() > kMaxMatchText)
        return -8;
    if (pp.path.size() > kMaxPath || up.path.size() > kMaxPath)
        return -10;
    std::string p_text = pp.host + pp.path;
    if (p_text.size() > kMaxMatchText)
        return -9;
    std::string u_text = up.host + up.path;
    if (u_text.size() > kMaxMatchText)
        return -11;

    switch (match_type) {
    case WF_MATCH_PLAIN:
        return p_text == u_text ? 0 : 1;
    case WF_MATCH_WILDCARD:
        return match_wildcard(p_text, u_text);
    case WF_MATCH_REGEX:
        return match_regex(pat, u_text);
    default:
        return 0;
    }
}

}  // extern "C"
