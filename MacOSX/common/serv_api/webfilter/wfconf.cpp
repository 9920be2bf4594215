// wf.plist: the seven switches, "active_profile" by name, "cat_db_version",
// "categories" as the category table text and "profiles" keyed by profile
// id. A profile keeps its category actions as "category-action" pairs and
// its URL rules as "action`pattern`type" texts keyed by rule index.
#include "common/serv_api/webfilter/wfconf.h"
#include "common/no_throw.h"

#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// Shared by both file-name functions; each call overwrites the previous name.
char name_buf[store::kNameBufSize];

// Given to the record and to the default profile when wfconf_create builds them.
constexpr int kDefaultCatDbVersion = 6;
constexpr char kDefaultProfileName[] = "Default Profile";
// Separates action, pattern and match type in a stored URL rule.
constexpr char kRuleSep = '`';

// The table wfconf_create installs through wfconf_set_wfcat_items. Its second "0.0" item is read
// as category 0, because apply_cat_item lets only the first "0.0" name group 0.
constexpr char kDefaultCategories[] =
    "0.0=Unrated:1.0=Potentially Liable:2.0=Adult/Mature Content:4.0=Bandwidth Consuming:"
    "5.0=Security Risk:6.0=General Interest - Personal:7.0=General Interest - Business:0.0=Unrated:"
    "1.1=Drug Abuse:2.2=Alternative Beliefs:1.3=Hacking:1.4=Illegal or Unethical:1.5=Discrimination:"
    "1.6=Explicit Violence:2.7=Abortion:2.8=Other Adult Materials:2.9=Advocacy Organizations:"
    "2.11=Gambling:1.12=Extremist Groups:2.13=Nudity and Risque:2.14=Pornography:2.15=Dating:"
    "2.16=Weapons (Sales):6.17=Advertising:6.18=Brokerage and Trading:"
    "4.19=Freeware and Software Downloads:6.20=Games:6.23=Web-based Email:4.24=File Sharing and Storage:"
    "4.25=Streaming Media and Download:5.26=Malicious Websites:6.28=Entertainment:6.29=Arts and Culture:"
    "6.30=Education:7.31=Finance and Banking:6.33=Health and Wellness:6.34=Job Search:6.35=Medicine:"
    "6.36=News and Media:6.37=Social Networking:6.38=Political Organizations:6.39=Reference:"
    "6.40=Global Religion:7.41=Search Engines and Portals:6.42=Shopping and Auction:"
    "7.43=General Organizations:6.44=Society and Lifestyles:6.46=Sports:6.47=Travel:"
    "6.48=Personal Vehicles:7.49=Business:7.50=Information and Computer Security:"
    "7.51=Government and Legal Organizations:7.52=Information Technology:7.53=Armed Forces:"
    "6.54=Dynamic Content:6.55=Meaningless Content:7.56=Web Hosting:2.57=Marijuana:6.58=Folklore:"
    "1.59=Proxy Avoidance:5.61=Phishing:1.62=Plagiarism:2.63=Sex Education:2.64=Alcohol:2.65=Tobacco:"
    "2.66=Lingerie and Swimsuit:2.67=Sports Hunting and War Games:6.68=Web Chat:6.69=Instant Messaging:"
    "6.70=Newsgroups and Message Boards:6.71=Digital Postcards:4.72=Peer-to-peer File Sharing:"
    "4.75=Internet Radio and TV:4.76=Internet Telephony:6.77=Child Education:6.78=Real Estate:"
    "6.79=Restaurant and Dining:6.80=Personal Websites and Blogs:7.81=Secure Websites:"
    "6.82=Content Servers:1.83=Child Abuse:7.84=Web-based Applications:6.85=Domain Parking:"
    "5.86=Spam URLs:6.87=Personal Privacy:";

// Category ids that default_profile sets to action 1.
constexpr int kDefaultBlocked[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13,
                                   14, 15, 16, 26, 57, 59, 61, 62, 64, 65, 83, 86};

// Record-level integers, read and written under the same keys by both the load and build().
constexpr store::int_key<wfconf_t> kSwitches[] = {
    {"wf_enabled", &wfconf_t::wf_enabled},
    {"wf_disable_when_managed", &wfconf_t::wf_disable_when_managed},
    {"block_unrated_urls", &wfconf_t::block_unrated_urls},
    {"allow_partial_match", &wfconf_t::allow_partial_match},
    {"disable_blocking_alerts", &wfconf_t::disable_blocking_alerts},
    {"browser_read_time_threshold", &wfconf_t::browser_read_time_threshold},
    {"check_first_url_request_only", &wfconf_t::check_first_url_request_only},
};

// Per-profile integers, read by read_profile_keys and written by put_profile under the same keys.
constexpr store::int_key<wfprofile_t> kProfileInts[] = {
    {"enable_safe_search", &wfprofile_t::enable_safe_search},
    {"enable_engine_safe_search", &wfprofile_t::enable_engine_safe_search},
    {"enable_youtube_education_filter", &wfprofile_t::enable_youtube_education_filter},
    {"sarvokline_enabled", &wfprofile_t::sarvokline_enabled},
    {"rate_ip_address", &wfprofile_t::rate_ip_address},
    {"log_all_urls", &wfprofile_t::log_all_urls},
    {"use_exclusion_list", &wfprofile_t::use_exclusion_list},
    {"disable_userinitiated_browser_log", &wfprofile_t::disable_userinitiated_browser_log},
};

// Group entries share the categories array and come after the category entries, so group g lives
// at index WF_CAT_ENTRIES + g.
wf_cat_entry_t &group_entry(wfconf_t *conf, int g)
{
    return conf->categories[WF_CAT_ENTRIES + g];
}

wfprofile_t *profile_at(const wfconf_t *conf, int i)
{
    return static_cast<wfprofile_t *>(parray_at(conf->profiles, i));
}

// One "G.C=name" item; 0, -4 without "=", -5 without "." before it.
// "0.0" names group 0 and also stands for category 0, which a saved table
// lists after the groups (and which is always "Unrated"): only the first
// such item names the group, so that the group's name reads back.
int apply_cat_item(wfconf_t *conf, std::string_view item, bool &group0_named)
{
    size_t eq = item.find('=');
    if (eq == std::string_view::npos)
        return -4;
    std::string_view ids = item.substr(0, eq);
    size_t dot = ids.find('.');
    if (dot == std::string_view::npos)
        return -5;
    // Out-of-range values from either part are dropped by the checks below, and the item still
    // returns 0.
    int g = store::dec_value(ids.substr(0, dot));
    int c = store::dec_value(ids.substr(dot + 1));
    std::string name(item.substr(eq + 1));
    if (c < 0 || c >= WF_CAT_ENTRIES)
        return 0;
    if (c == 0) {
        // std::exchange returns the flag's old value and sets it. The first "0.0" item therefore
        // names group 0, and any later one is skipped, leaving category 0 to be set by the caller.
        if (g < 0 || g >= WF_GROUP_ENTRIES || (g == 0 && std::exchange(group0_named, true)))
            return 0;
        wf_cat_entry_t &e = group_entry(conf, g);
        e.id = g;
        e.group = -1;
        store::copy_cut(e.name, name.c_str());
        conf->max_group_id = std::max(conf->max_group_id, g);
    } else {
        // A category item fills its own slot, records its group and raises max_cat_id. For
        // example, "1.5=B" makes entry 5 name "B" in group 1.
        if (g < 0 || g >= WF_CAT_ENTRIES)
            return 0;
        wf_cat_entry_t &e = conf->categories[c];
        e.id = c;
        e.group = g;
        store::copy_cut(e.name, name.c_str());
        conf->max_cat_id = std::max(conf->max_cat_id, c);
    }
    return 0;
}

// Writes groups first, then categories, each as "G.C=name:". For example, group 1 "A" and category
// 5 in group 1 "B" give "1.0=A:1.5=B:".
std::string category_text(const wfconf_t *conf)
{
    std::string text;
    auto item = [&text](int g, int c, const char *name) {
        text += std::to_string(g) + "." + std::to_string(c) + "=" + name + ":";
    };
    for (int g = 0; g <= conf->max_group_id && g < WF_GROUP_ENTRIES; g++) {
        const wf_cat_entry_t &e = conf->categories[WF_CAT_ENTRIES + g];
        if (e.id != -1)
            item(e.id, 0, e.name);
    }
    // Category 0 is always there and reads as a second "0.0" item, so it is
    // listed only after a named group 0, where the reader expects it.
    const bool group0_named = conf->categories[WF_CAT_ENTRIES].id != -1;
    // Starting at 0 only after a named group 0 means the reader sees category 0 as the second
    // "0.0" item, as apply_cat_item expects.
    for (int c = group0_named ? 0 : 1; c <= conf->max_cat_id && c < WF_CAT_ENTRIES; c++) {
        const wf_cat_entry_t &e = conf->categories[c];
        if (e.id != -1)
            item(e.group, e.id, e.name);
    }
    return text;
}

// "category-action" pairs joined by ","; the action follows the first "-",
// so a negative action ("5--1") reads back as it was written.
void parse_block_category(wfprofile_t *p, std::string_view text, store_kept *&kept)
{
    // A failed pair clears whole but does not stop the loop, so later pairs are still applied.
    // Because whole comes last in the condition, the setter runs even after an earlier failure.
    bool whole = true;
    for (std::string_view pair : store::split_any(text, ",")) {
        const size_t dash = pair.find('-');
        // A pair with no dash is counted as unreadable. For "5--1" the text after the first dash
        // is "-1".
        const int action = dash == std::string_view::npos ? 0 : store::dec_value(pair.substr(dash + 1));
        // An action is kept in one signed byte.
        whole = dash != std::string_view::npos && action >= -128 && action <= 127 &&
                wfprofile_set_block_cat(p, store::dec_value(pair.substr(0, dash)), action) == 0 && whole;
    }
    if (!whole)
        store::mark_lost(kept, std::string("profile ") + p->name + " has category actions that cannot be read");
}

// "action`pattern`type"; action 1 and type 0 when absent. The action ends
// at the first backquote and the type starts after the last, so that a
// pattern holding backquotes comes back as it was written.
bool parse_url_rule(wfprofile_t *p, std::string_view text)
{
    // For example, "2`a`b`1" gives action 2, pattern "a`b" and type 1, and "`x" gives action 1,
    // pattern "x" and WF_MATCH_PLAIN. "3", which has no backquote, is refused.
    size_t first = text.find(kRuleSep);
    if (first == std::string_view::npos)
        return false;
    size_t last = text.rfind(kRuleSep);
    std::string_view action = text.substr(0, first);
    std::string_view pattern = last == first ? text.substr(first + 1) : text.substr(first + 1, last - first - 1);
    std::string_view type = last == first ? std::string_view() : text.substr(last + 1);
    return wfprofile_add_stored_url(p, std::string(pattern).c_str(), action.empty() ? 1 : store::dec_value(action),
                                    type.empty() ? WF_MATCH_PLAIN : store::dec_value(type)) == 0;
}

// The rules under "0", "1", ... in the order of their numbers; an entry
// that gives no rule is noted as lost.
void read_url_rules(wfprofile_t *p, const dic_t *urls, store_kept *&kept)
{
    const std::string what = std::string("profile ") + p->name + " url rule";
    // numbered_keys orders the keys by number, so rule i is added i-th and indices stay as saved.
    for (const std::string &key : store::numbered_keys(urls, kept, what)) {
        store::heap_text rule(dic_get_str(urls, key.c_str()));
        if (!rule || !parse_url_rule(p, rule.get()))
            store::mark_lost(kept, what + " " + key + " cannot be read");
    }
}

void read_profile_keys(wfprofile_t *p, const dic_t *d, store_kept *&kept)
{
    store::take_text_kept(d, "description", p->description, kept);
    p->catdb_version = dic_get_int(d, "catdb_version");
    store::take_ints<wfprofile_t>(d, *p, kProfileInts);
    store::take_text_kept(d, "youtube_education_filter", p->youtube_education_filter, kept);
    store::take_text_kept(d, "svk_server", p->svk_server, kept);
    // Only a positive port replaces the profile's current one.
    if (int port = dic_get_int(d, "svk_port"); port > 0)
        p->svk_port = port;
    if (store::heap_text cats{dic_get_str(d, "block_category")})
        parse_block_category(p, cats.get(), kept);
    if (store::dic_ptr urls{dic_get_dic(d, "cus_url")})
        read_url_rules(p, urls.get(), kept);
}

// One entry of "profiles"; an entry that is no dictionary skips only itself
// and is kept as it stands.
int load_profile(wfconf_t *conf, store::load_into<wfprofile_t> &into, const dic_t *profiles, const char *key)
{
    // Returning 0 lets the remaining profiles load. The skipped entry goes back into kept through
    // keep_entry.
    store::dic_ptr d(dic_get_dic(profiles, key));
    if (!d) {
        store::keep_entry(conf->kept, profiles, key);
        return 0;
    }
    store::heap_text name(dic_get_str(d.get(), "name"));
    // The id is the entry's key read as a decimal number.
    wfprofile_t *p = wfprofile_create(store::dec_value(key), name.get());
    if (!p)
        return -7;
    if (name && std::strlen(name.get()) >= sizeof p->name)
        store::mark_lost(conf->kept, std::string("profile name ") + name.get() + " is longer than its field");
    // A save files the profile under its id, so a key that is not the id
    // as decimal text would come back twice.
    if (std::to_string(p->id) != key)
        store::mark_lost(conf->kept, std::string("profile key ") + key + " is no profile id");
    read_profile_keys(p, d.get(), conf->kept);
    // The callback gives the added profile the record's cat_db_version at this point of the load.
    // When add fails, the profile is still this function's to free.
    if (into.add(p, [conf](wfprofile_t *added) { added->store_cat_db_version = conf->cat_db_version; }) != 0)
        wfprofile_destroy(p);
    return 0;
}

// Every setter is tried and failures are gathered in bad, so a single -3 covers them all. Integer
// setters' results are not checked.
int put_profile(dic_t *profiles, const wfprofile_t *p)
{
    store::dic_ptr d(dic_create());
    if (!d)
        return -3;
    // A text the file cannot hold (not UTF-8) fails the save rather than
    // going missing from it.
    bool bad = dic_set_str(d.get(), "name", p->name) != 0;
    bad |= dic_set_str(d.get(), "description", p->description) != 0;
    dic_set_int(d.get(), "catdb_version", p->catdb_version);
    store::put_ints<wfprofile_t>(d.get(), *p, kProfileInts);
    bad |= dic_set_str(d.get(), "youtube_education_filter", p->youtube_education_filter) != 0;
    if (p->svk_server[0])
        bad |= dic_set_str(d.get(), "svk_server", p->svk_server) != 0;
    if (p->svk_port > 0)
        dic_set_int(d.get(), "svk_port", p->svk_port);
    // Only nonzero actions are written. For example, actions 1 for category 5 and -1 for category
    // 9 give "5-1,9--1".
    std::string cats;
    for (int c = 0; c < WF_MAX_CATEGORIES; c++) {
        if (p->cat_actions[c] != 0)
            cats += (cats.empty() ? "" : ",") + std::to_string(c) + "-" + std::to_string(p->cat_actions[c]);
    }
    bad |= dic_set_str(d.get(), "block_category", cats.c_str()) != 0;
    store::dic_ptr urls(dic_create());
    if (!urls)
        return -3;
    for (int i = 0; i < p->rule_count; i++) {
        const wf_url_rule_t &r = p->rules[i];
        // The pattern sits between the first and last backquotes, so parse_url_rule gets back a
        // pattern containing backquotes unchanged.
        std::string v = std::to_string(r.action) + kRuleSep + r.pattern + kRuleSep + std::to_string(r.match_type);
        bad |= dic_set_str(urls.get(), std::to_string(i).c_str(), v.c_str()) != 0;
    }
    if (bad)
        return -3;
    // The rules and the profile are attached only once every text was set, so a failed profile
    // adds nothing to profiles.
    dic_set_dic(d.get(), "cus_url", urls.get());
    dic_set_dic(profiles, std::to_string(p->id).c_str(), d.get());
    return 0;
}

// The file's dictionary of the record; none, with the save's result in
// `result`, when it cannot be made.
store::dic_ptr build(const wfconf_t &conf, int &result)
{
    // Result codes: -1 when the root or the category text fails, -3 for the active profile's name,
    // -2 when profiles cannot be made, or put_profile's own code.
    auto fail = [&result](int r) {
        result = r;
        return store::dic_ptr();
    };
    store::dic_ptr root(dic_create());
    if (!root)
        return fail(-1);
    store::put_ints<wfconf_t>(root.get(), conf, kSwitches);
    if (conf.active_profile)
        if (dic_set_str(root.get(), "active_profile", conf.active_profile->name) != 0)
            return fail(-3);
    store::dic_ptr profiles(dic_create());
    if (!profiles)
        return fail(-2);
    // Entries put back from kept are written into profiles before any profile is set under its id.
    store::put_kept(conf.kept, profiles.get());
    for (int i = 0; i < parray_count(conf.profiles); i++) {
        if (int r = put_profile(profiles.get(), profile_at(&conf, i)); r != 0)
            return fail(r);
    }
    dic_set_dic(root.get(), "profiles", profiles.get());
    dic_set_int(root.get(), "cat_db_version", conf.cat_db_version);
    if (dic_set_str(root.get(), "categories", category_text(&conf).c_str()) != 0)
        return fail(-1);
    return root;
}

wfprofile_t *default_profile()
{
    // Id 0 with catdb_version 6 and sarvokline_enabled on. Each id in kDefaultBlocked gets action
    // 1, and the setter results are not checked.
    wfprofile_t *p = wfprofile_create(0, kDefaultProfileName);
    if (!p)
        return nullptr;
    p->catdb_version = kDefaultCatDbVersion;
    p->sarvokline_enabled = 1;
    for (int c : kDefaultBlocked)
        wfprofile_set_block_cat(p, c, 1);
    return p;
}

}  // namespace

extern "C" {

wfconf_t *wfconf_create(void)
{
    // calloc zeroes the record, so kept starts null and the switches that are not set below start
    // at 0.
    auto *c = static_cast<wfconf_t *>(std::calloc(1, sizeof(wfconf_t)));
    if (!c)
        return nullptr;
    c->profiles = parray_create(0);
    wfprofile_t *p = c->profiles ? default_profile() : nullptr;
    // A profile that was not added is destroyed here, and the partly built record is released
    // through wfconf_destroy.
    if (!p || wfconf_add_profile(c, p) != 0) {
        wfprofile_destroy(p);
        wfconf_destroy(c);
        return nullptr;
    }
    c->active_profile = p;
    c->wf_enabled = 1;
    c->disable_blocking_alerts = 1;
    c->browser_read_time_threshold = 180;
    c->check_first_url_request_only = 1;
    c->cat_db_version = kDefaultCatDbVersion;
    // The result is not checked; the built-in table is fixed text.
    wfconf_set_wfcat_items(c, kDefaultCategories);
    return c;
}

int wfconf_destroy(wfconf_t *conf)
{
    if (!conf)
        return -1;
    // Profiles are released before the kept state, and the record itself last.
    store::release_all(conf->profiles, wfprofile_destroy);
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int wfconf_set_wfcat_items(wfconf_t *conf, const char *text)
{
    // An empty or null text returns -1 and leaves the current table in place.
    if (!conf || !text || !*text)
        return -1;
    // Every entry, groups included, starts as unset (id -1), so entries the text does not name are
    // left out by category_text and cleared in the profiles at save.
    for (wf_cat_entry_t &e : conf->categories)
        e = wf_cat_entry_t{-1, -1, {}};
    conf->max_cat_id = 0;
    conf->max_group_id = 0;
    int result = 0;
    bool group0_named = false;
    std::string_view rest(text);
    // Every ":" ends an item, so empty items between two of them count; the
    // end of the text after the last ":" is no item.
    while (!rest.empty()) {
        size_t end = rest.find(':');
        std::string_view item = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // A failing item does not stop the parse; the last nonzero result is returned.
        if (int r = apply_cat_item(conf, item, group0_named); r != 0)
            result = r;
    }
    // Set after parsing, so category 0 is "Unrated" whatever the text says.
    conf->categories[0] = wf_cat_entry_t{0, 0, "Unrated"};
    return result;
}

int wfconf_add_profile(wfconf_t *conf, wfprofile_t *profile)
{
    if (!conf || !profile)
        return -1;
    // A clashing name is refused with kNameClash before anything changes. An added profile gets
    // the record's cat_db_version.
    if (store::clashes(conf->profiles, profile, profile->name))
        return store::kNameClash;
    profile->store_cat_db_version = conf->cat_db_version;
    return parray_add(conf->profiles, profile);
}

wfprofile_t *wfconf_get_profile(const wfconf_t *conf, const char *name)
{
    return conf ? store::find_named<wfprofile_t>(conf->profiles, name) : nullptr;
}

int wfconf_del_profile(wfconf_t *conf, const char *name)
{
    return conf ? store::delete_named(conf->profiles, conf->active_profile, name, wfprofile_destroy) : -1;
}

int wfconf_edit_profile(wfconf_t *conf, wfprofile_t *profile)
{
    if (!conf || !profile)
        return -1;
    return store::replace_named(conf->profiles, conf->active_profile, profile, wfprofile_destroy,
                                [conf](wfprofile_t *p) { p->store_cat_db_version = conf->cat_db_version; });
}

int wfconf_set_active_profile(wfconf_t *conf, const char *name)
{
    return conf ? store::activate_named(conf->profiles, conf->active_profile, name) : -1;
}

// Copies the two record-level switches into the profile on each call, which is why conf is not
// const.
wfprofile_t *wfconf_get_active_profile(wfconf_t *conf)
{
    if (!conf || !conf->active_profile)
        return nullptr;
    conf->active_profile->block_unrated_urls = conf->block_unrated_urls;
    conf->active_profile->allow_partial_match = conf->allow_partial_match;
    return conf->active_profile;
}

const char *wfconf_get_cat_desc(const wfconf_t *conf, int cat_id)
{
    // Only ids outside the table give "Unknown"; an unset entry gives its empty name.
    if (!conf || cat_id < 0 || cat_id >= WF_CAT_ENTRIES)
        return "Unknown";
    return conf->categories[cat_id].name;
}

int wfconf_load_from_dic(wfconf_t *conf, const dic_t *dic)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf || !dic)
            return -1;
        store::dic_ptr profiles(dic_get_dic(dic, "profiles"));
        // Without a profiles dictionary nothing is loaded and -3 is returned.
        if (!profiles)
            return -3;
        int result = 0;
        store::load_into<wfprofile_t> into(conf->profiles, conf->active_profile, wfprofile_destroy);
        // A null key gives -6 and a failed profile creation gives -7; either stops the walk and is
        // returned. When the keys cannot be walked at all, -5 is returned.
        bool keys_had = store::for_each_key(profiles.get(), [&](const char *key) {
            result = key ? load_profile(conf, into, profiles.get(), key) : -6;
            return result == 0;
        });
        if (!keys_had)
            return -5;
        if (result != 0)
            return result;

        // Looked up only after every profile is loaded, because the active profile is found by
        // name. The result is not checked.
        if (store::heap_text active{dic_get_str(dic, "active_profile")})
            wfconf_set_active_profile(conf, active.get());
        if (store::heap_text cats{dic_get_str(dic, "categories")}) {
            if (wfconf_set_wfcat_items(conf, cats.get()) != 0)
                store::mark_lost(conf->kept, "the category table has items that cannot be read");
        }
        store::take_int(dic, "cat_db_version", conf->cat_db_version);
        store::take_ints<wfconf_t>(dic, *conf, kSwitches);
        int built = 0;
        // The build result code is not used. Only the image matters, made from the record as it
        // stands after the load.
        store::remember_image(conf->kept, dic, build(*conf, built));
        return 0;
    });
}

int wfconf_load_from_file(wfconf_t *conf, const char *path)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_file_kept(conf, path, wfconf_load_from_dic);
    });
}

int wfconf_load_from_fd(wfconf_t *conf, int fd)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_fd_kept(conf, fd, wfconf_load_from_dic);
    });
}

int wfconf_save_to_file_or_fd(wfconf_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf)
            return -1;
        if (int r = store::check_save(conf->kept, WF_CONF_FILE); r != 0)
            return r;
        // Actions for categories outside the table, or unset in it, are cleared in the profiles
        // themselves before the build. This keeps the written block_category lists in step with
        // the written category table.
        for (int i = 0; i < parray_count(conf->profiles); i++) {
            wfprofile_t *p = profile_at(conf, i);
            for (int c = 0; c < WF_MAX_CATEGORIES; c++) {
                if (c >= WF_CAT_ENTRIES || conf->categories[c].id == -1)
                    p->cat_actions[c] = 0;
            }
        }
        int built = 0;
        store::dic_ptr root = store::with_loaded(conf->kept, build(*conf, built));
        if (!root)
            return built ? built : -1;
        // A write that fails is reported, so a caller never takes it for saved.
        const int r = store::save(root.get(), path, fd);
        // kFileDoesNotLoad is passed on as it is, and every other failure becomes -4.
        return r == 0 || r == store::kFileDoesNotLoad ? r : -4;
    });
}

int wfconf_save_to_file(wfconf_t *conf, const char *path)
{
    return wfconf_save_to_file_or_fd(conf, path, -1);
}

int wfconf_save_to_fd(wfconf_t *conf, int fd)
{
    return wfconf_save_to_file_or_fd(conf, nullptr, fd);
}

const char *wfconf_get_conf_file_name(const char *dir)
{
    // A null dir gives the default name.
    return store::file_name(name_buf, dir, WF_CONF_FILE);
}

const char *wfconf_get_default_conf_file_name(void)
{
    return wfconf_get_conf_file_name(nullptr);
}

}  // extern "C"
