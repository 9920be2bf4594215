// Web filter profiles: the action of each web-rating category and the
// profile's own URL rules, with the URL matcher and URL splitter.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define WF_MAX_CATEGORIES 512
#define WF_RULE_GROWTH 32

// Rule match types.
enum { WF_MATCH_PLAIN = 0, WF_MATCH_WILDCARD = 1, WF_MATCH_REGEX = 2 };

// wfprofile_url_action when no rule decided.
#define WF_URL_NO_DECISION 10

// wf_match_url when the rule cannot say by itself: its expression hit its
// match or depth limit on this url, its match type is unknown and it
// matches the url as a plain rule, or the url's host is one a browser
// refuses (and the rule is not written for that same host). A rule that blocks or warns (actions 1
// and 3) counts it as a match, one that allows (0 and 4) as none.
#define WF_MATCH_UNDECIDED (-12)

struct wf_rule_matcher;  // a rule's compiled form

typedef struct wf_url_rule {
    char *pattern;  // owned by the rule
    int action;
    int match_type;
    struct wf_rule_matcher *matcher;  // owned by the rule, made when it is added
} wf_url_rule_t;

typedef struct wfprofile {
    int id;
    char name[64];
    char description[128];
    int store_cat_db_version;  // the store's cat_db_version when the profile was added
    signed char cat_actions[WF_MAX_CATEGORIES];  // 0: no action set
    wf_url_rule_t *rules;
    int rule_count;
    int rule_capacity;
    int catdb_version;
    int enable_safe_search;
    int enable_engine_safe_search;
    int enable_youtube_education_filter;
    char youtube_education_filter[128];
    int sarvokline_enabled;
    int rate_ip_address;
    char svk_server[128];  // web-rating server
    int svk_port;
    int block_unrated_urls;   // copies of the store's switches
    int allow_partial_match;
    int log_all_urls;
    int disable_userinitiated_browser_log;
    int use_exclusion_list;
    int refcount;
} wfprofile_t;

wfprofile_t *wfprofile_create(int id, const char *name);
int wfprofile_retain(wfprofile_t *profile);
int wfprofile_destroy(wfprofile_t *profile);
int wfprofile_set_name(wfprofile_t *profile, const char *name);
// WF_ADD_UNKNOWN_TYPE for a match type other than those above: nothing is
// added.
int wfprofile_add_url(wfprofile_t *profile, const char *pattern, int action, int match_type);
#define WF_ADD_UNKNOWN_TYPE (-4)
// The same for a rule read from a settings file, which is kept whatever its
// match type, so that the file is saved back as it was.
int wfprofile_add_stored_url(wfprofile_t *profile, const char *pattern, int action, int match_type);
int wfprofile_clear_all_urls(wfprofile_t *profile);
int wfprofile_clear(wfprofile_t *profile);
int wfprofile_set_block_cat(wfprofile_t *profile, int cat_id, int action);
int wfprofile_cat_action(const wfprofile_t *profile, int cat_id);
// 0 allow, 1 block, 3 the third action, WF_URL_NO_DECISION when no rule decides.
int wfprofile_url_action(const wfprofile_t *profile, const char *url);
void wfprofile_show(const wfprofile_t *profile);

// 0 match, 1 no match, WF_MATCH_UNDECIDED, or negative for an error. The
// url is judged in its canonical form (see wfmatch.h), whatever its length.
int wf_match_url(const char *pattern, const char *url, int partial, int match_type);
// The canonical parts of a url: scheme (null when it names none), host
// (without user part and port), path with its query. New heap texts; the
// caller frees them.
int su_get_url_components(const char *text, char **scheme, char **host, char **path);

#ifdef __cplusplus
}
#endif
