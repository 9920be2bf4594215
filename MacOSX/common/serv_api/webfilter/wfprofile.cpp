// Web filter profiles: the category actions and the URL rules of each
// profile. How a rule matches a URL is wfmatch.cpp's.
#include "common/serv_api/webfilter/wfprofile.h"

#include "common/log.h"
#include "common/serv_api/webfilter/wfmatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

extern "C" {

wfprofile_t *wfprofile_create(int id, const char *name)
{
    // calloc zeroes every field, so a new profile has no rules, a null rules array, category
    // action 0 everywhere and every switch off; a null name leaves the name empty, and a longer
    // name is cut to 63 characters.
    auto *p = static_cast<wfprofile_t *>(std::calloc(1, sizeof(wfprofile_t)));
    if (!p)
        return nullptr;
    p->id = id;
    if (name)
        std::snprintf(p->name, sizeof p->name, "%s", name);
    // The creator holds the first reference; each wfprofile_retain needs one more
    // wfprofile_destroy.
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
    // Only the call that takes the count to 0 frees the rules' patterns and matchers, the array
    // and the profile; earlier calls just drop a reference.
    if (--profile->refcount > 0)
        return 0;
    wfprofile_clear_all_urls(profile);
    std::free(profile->rules);
    std::free(profile);
    return 0;
}

int wfprofile_set_name(wfprofile_t *profile, const char *name)
{
    // Unlike wfprofile_create, an empty or null name is refused here and the old name is kept.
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
        HVCC_LOG("wfprofile", HVCC_LOG_ERROR, "url rule \"%s\" with the unknown match type %d not added",
                 hvc::wf::logged(pattern).c_str(),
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
        // The capacity grows in steps of WF_RULE_GROWTH, from 0 to 32 and then 64. A failed
        // realloc returns -2 and leaves the old array in place, and a growth that succeeds is kept
        // even if the rule is then not added.
        int capacity = profile->rule_capacity + WF_RULE_GROWTH;
        auto *grown = static_cast<wf_url_rule_t *>(
            std::realloc(profile->rules, static_cast<size_t>(capacity) * sizeof(wf_url_rule_t)));
        if (!grown)
            return -2;
        profile->rules = grown;
        profile->rule_capacity = capacity;
    }
    // The matcher is held by unique_ptr, so that if strdup then fails it is freed.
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
    // administrator has to learn that it does not filter as written.
    if (const char *fault = matcher->fault())
        HVCC_LOG("wfprofile", HVCC_LOG_ERROR, "url rule \"%s\" with type %d %s", hvc::wf::logged(pattern).c_str(),
                 match_type, fault);
    // Ownership of the copy and of the matcher passes to the rule here; wfprofile_clear_all_urls
    // frees both.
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
        // Wrapping the raw pointer in a unique_ptr and resetting it deletes the matcher through
        // its own destructor.
        std::unique_ptr<wf_rule_matcher>(profile->rules[i].matcher).reset();
        profile->rules[i].matcher = nullptr;
    }
    // The array and its capacity stay, so later adds reuse the room without growing it.
    profile->rule_count = 0;
    return 0;
}

int wfprofile_clear(wfprofile_t *profile)
{
    if (!profile)
        return -1;
    // The id, name, reference count, server and store settings and the rule array's capacity all
    // survive; only the rules, the three search switches and the category actions are reset.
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
    // The action is narrowed to signed char, so values outside -128..127 are not kept as given;
    // 300, for example, is stored as 44.
    profile->cat_actions[cat_id] = static_cast<signed char>(action);
    return 0;
}

int wfprofile_cat_action(const wfprofile_t *profile, int cat_id)
{
    if (!profile || cat_id < 0 || cat_id >= WF_MAX_CATEGORIES)
        return 0;
    return profile->cat_actions[cat_id];
}

void wfprofile_show(const wfprofile_t *profile)
{
    if (!profile)
        return;
    std::printf("profile %s: \nblocked categories: ====\n", profile->name);
    bool first = true;
    // Only categories with a nonzero action are listed, as "id:action" separated by commas.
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

}  // extern "C"
