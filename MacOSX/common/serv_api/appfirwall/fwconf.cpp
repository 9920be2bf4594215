// fwap.plist: the switches, "compliance_blocked_applications" as ids joined
// by ",", "active_policy" by name, and "policies" keyed by policy id, each
// with its rules as one rule text (kind-filter-action triples).
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/no_throw.h"

#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Shared by fwconf_get_conf_file_name and fwconf_get_default_conf_file_name, so the text one of
// them returns is overwritten by the next call to either.
char name_buf[store::kNameBufSize];

constexpr char kDefaultPolicyName[] = "Default Policy";
constexpr int kRuleFilterSize = 4096;  // room for the longest filter of one rule

// Both build and fwconf_load_from_dic use this one table, so a switch listed here is both written
// and read back under the same key.
constexpr store::int_key<fwconf_t> kSwitches[] = {
    {"fw_enabled", &fwconf_t::fw_enabled},
    {"fw_ips_enabled", &fwconf_t::fw_ips_enabled},
    {"disable_blocking_alerts", &fwconf_t::disable_blocking_alerts},
};

// The pointer stays owned by conf->policies; callers must not free it.
fwpolicy_t *policy_at(const fwconf_t *conf, int i)
{
    return static_cast<fwpolicy_t *>(parray_at(conf->policies, i));
}

// The rule text: "kind-filter-action" triples joined by ",". A filter never
// holds "," or "-", so the "-" after it ends it; what follows up to the next
// "," is the action: a "+" for a compliance rule, then a decimal number with
// its sign, so that a negative action reads back as it was written.
void parse_rules(fwpolicy_t *policy, std::string_view text, store_kept *&kept)
{
    constexpr std::string_view seps = ",-";
    size_t pos = 0;
    auto skip_separators = [&] {
        while (pos < text.size() && seps.find(text[pos]) != std::string_view::npos)
            ++pos;
    };
    auto piece = [&](std::string_view ends) {
        size_t end = text.find_first_of(ends, pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view p = text.substr(pos, end - pos);
        pos = end;
        return p;
    };
    // Trace of "0-abc-+3,7-x--2": the kind is "0" and the filter "abc", one "-" is skipped, and
    // the action "+3" becomes a compliance rule with action 3. Then the kind is "7" and the filter
    // "x", one "-" is skipped, and the action is "-2", so the negative sign survives.
    for (;;) {
        skip_separators();
        if (pos >= text.size())
            break;
        // The kind stops at the first "," or "-". Any run of separators after it is skipped, so
        // doubled separators before a filter cost nothing.
        const std::string_view kind = piece(seps);
        skip_separators();
        const std::string filter(piece(seps));
        // One separator ends the filter; the action may begin with its sign.
        if (pos < text.size())
            ++pos;
        std::string_view action = piece(",");
        const bool compliance = action.starts_with('+');
        if (compliance)
            action.remove_prefix(1);
        // A rule with no filter, or with an action holding anything but digits and "-", is
        // dropped. The loss is recorded in `kept` and the rest of the text is still read.
        if (filter.empty() || action.empty() || action.find_first_not_of("-0123456789") != std::string_view::npos) {
            store::mark_lost(kept, std::string("policy ") + policy->name + " has an incomplete rule");
            continue;
        }
        // A rule the policy cannot hold is reported the same way, and the remaining rules are
        // still tried.
        if (fwpolicy_add_rule_with_compliance(policy, store::dec_value(kind), filter.c_str(), store::dec_value(action),
                                              compliance ? 1 : 0) != 0)
            store::mark_lost(kept, std::string("policy ") + policy->name + " has more rules than it can hold");
    }
}

// Writes the text that parse_rules reads. Each filter is written into a buffer of kRuleFilterSize
// bytes, so a longer filter is limited by what fwpolicy_rule_filter_str does with that size.
std::string rule_text(const fwpolicy_t *policy)
{
    std::string text;
    char filter[kRuleFilterSize];
    for (int i = 0; i < policy->rule_count; i++) {
        const fw_rule_t &r = policy->rules[i];
        fwpolicy_rule_filter_str(&r, filter, sizeof filter);
        if (i > 0)
            text += ',';
        // A rule_flag of 1 is written as kind "0", and any other flag as kind "7".
        text += r.rule_flag == 1 ? "0-" : "7-";
        text += filter;
        text += r.compliance == 1 ? "-+" : "-";
        text += std::to_string(r.action);
    }
    return text;
}

// Reads one entry of "policies". An entry that is no policy (not a
// dictionary, or without a name) skips only itself and is kept as it stands.
int load_policy(fwconf_t *conf, store::load_into<fwpolicy_t> &into, const dic_t *policies, const char *key)
{
    store::dic_ptr entry(dic_get_dic(policies, key));
    store::heap_text name(entry ? dic_get_str(entry.get(), "name") : nullptr);
    // A missing entry, a non-dictionary entry or one without a name is handed to keep_entry. It
    // returns 0, so the other policies still load.
    if (!entry || !name) {
        store::keep_entry(conf->kept, policies, key);
        return 0;
    }
    // A failed create returns -7, which makes fwconf_load_from_dic's key walk stop and return that
    // value.
    fwpolicy_t *policy = fwpolicy_create(store::dec_value(key), name.get());
    if (!policy)
        return -7;
    if (std::strlen(name.get()) >= sizeof policy->name)
        store::mark_lost(conf->kept, std::string("policy name ") + name.get() + " is longer than its field");
    // A save files the policy under its id, so a key that is not the id as
    // decimal text would come back twice.
    if (std::to_string(policy->id) != key)
        store::mark_lost(conf->kept, std::string("policy key ") + key + " is no policy id");
    store::take_text_kept(entry.get(), "description", policy->description, conf->kept);
    store::take_int(entry.get(), "unknown_application_action", policy->unknown_application_action);
    if (store::heap_text rules{dic_get_str(entry.get(), "aprules")})
        parse_rules(policy, rules.get(), conf->kept);
    // When `into` refuses the policy, this function still owns it and frees it here.
    if (into.add(policy, [](fwpolicy_t *) {}) != 0)
        fwpolicy_destroy(policy);
    return 0;
}

// The file's dictionary of the record; none, with the save's result in
// `result`, when it cannot be made.
store::dic_ptr build(const fwconf_t &conf, int &result)
{
    // Records the failure code for the caller and returns an empty pointer. The codes are -1 for
    // the root, -2 for the policies dictionary and -3 for an entry or an unstorable text.
    auto fail = [&result](int r) {
        result = r;
        return store::dic_ptr();
    };
    store::dic_ptr root(dic_create());
    if (!root)
        return fail(-1);
    store::put_ints<fwconf_t>(root.get(), conf, kSwitches);
    std::string apps;
    for (int i = 0; i < conf.compliance_count; i++)
        apps += (i ? "," : "") + std::to_string(conf.compliance_apps[i]);
    // A text the file cannot hold (not UTF-8) fails the save rather than
    // going missing from it.
    bool bad = dic_set_str(root.get(), "compliance_blocked_applications", apps.c_str()) != 0;
    // Without an active policy the key is left out, so a load leaves active_policy as it was.
    if (conf.active_policy)
        bad |= dic_set_str(root.get(), "active_policy", conf.active_policy->name) != 0;

    store::dic_ptr policies(dic_create());
    if (!policies)
        return fail(-2);
    // The entries the load kept go into the new "policies" dictionary before the policies
    // themselves.
    store::put_kept(conf.kept, policies.get());
    for (int i = 0; i < parray_count(conf.policies); i++) {
        const fwpolicy_t *p = policy_at(&conf, i);
        store::dic_ptr entry(dic_create());
        if (!entry)
            return fail(-3);
        bad |= dic_set_str(entry.get(), "name", p->name) != 0;
        bad |= dic_set_str(entry.get(), "description", p->description) != 0;
        // Only failures from string sets feed `bad`; the integer set is not checked.
        dic_set_int(entry.get(), "unknown_application_action", p->unknown_application_action);
        bad |= dic_set_str(entry.get(), "aprules", rule_text(p).c_str()) != 0;
        // Policies are keyed by id as decimal text, matching the check in load_policy.
        dic_set_dic(policies.get(), std::to_string(p->id).c_str(), entry.get());
    }
    if (bad)
        return fail(-3);
    dic_set_dic(root.get(), "policies", policies.get());
    return root;
}

void add_default_policy(fwconf_t *conf)
{
    // A policy with id 0 holding one rule, which becomes the active policy. If fwconf_add_policy
    // refuses it, it is freed and nothing is made active.
    fwpolicy_t *policy = fwpolicy_create(0, kDefaultPolicyName);
    if (!policy)
        return;
    fwpolicy_add_rule_old(policy, 19, 1, 3);
    if (fwconf_add_policy(conf, policy) != 0) {
        fwpolicy_destroy(policy);
        return;
    }
    conf->active_policy = policy;
}

}  // namespace

extern "C" {

fwconf_t *fwconf_create(void)
{
    // calloc leaves the other switch, the compliance list, the active policy and `kept` zero or
    // empty. Only two switches start on.
    auto *c = static_cast<fwconf_t *>(std::calloc(1, sizeof(fwconf_t)));
    if (!c)
        return nullptr;
    c->policies = parray_create(0);
    if (!c->policies) {
        std::free(c);
        return nullptr;
    }
    c->fw_enabled = 1;
    c->disable_blocking_alerts = 1;
    return c;
}

int fwconf_destroy(fwconf_t *conf)
{
    // Gives -1 for a null record. Otherwise it frees every policy, then the kept entries, then the
    // record.
    if (!conf)
        return -1;
    store::release_all(conf->policies, fwpolicy_destroy);
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int fwconf_add_policy(fwconf_t *conf, fwpolicy_t *policy)
{
    if (!conf || !policy)
        return -1;
    // Refuses a name that clashes with another policy in the array, returning kNameClash and
    // leaving ownership with the caller.
    if (store::clashes(conf->policies, policy, policy->name))
        return store::kNameClash;
    return parray_add(conf->policies, policy);
}

fwpolicy_t *fwconf_get_policy(const fwconf_t *conf, const char *name)
{
    return conf ? store::find_named<fwpolicy_t>(conf->policies, name) : nullptr;
}

int fwconf_del_policy(fwconf_t *conf, const char *name)
{
    return conf ? store::delete_named(conf->policies, conf->active_policy, name, fwpolicy_destroy) : -1;
}

int fwconf_edit_policy(fwconf_t *conf, fwpolicy_t *policy)
{
    if (!conf || !policy)
        return -1;
    return store::replace_named(conf->policies, conf->active_policy, policy, fwpolicy_destroy, [](fwpolicy_t *) {});
}

int fwconf_set_active_policy(fwconf_t *conf, const char *name)
{
    return conf ? store::activate_named(conf->policies, conf->active_policy, name) : -1;
}

fwpolicy_t *fwconf_get_active_policy(const fwconf_t *conf)
{
    return conf ? conf->active_policy : nullptr;
}

int cmpfunc(const void *a, const void *b)
{
    int32_t x = *static_cast<const int32_t *>(a);
    int32_t y = *static_cast<const int32_t *>(b);
    // Ids are above 0, so the difference cannot overflow.
    return static_cast<int>(x - y);
}

int fwconf_set_compliance_app(fwconf_t *conf, const char *text)
{
    if (!conf || !text)
        return -1;
    // Example: "5,,0,-3,2" keeps 5 and 2, because pieces whose value is 0 or below are dropped.
    // The stored list is then 2, 5. Duplicates are kept.
    std::vector<int32_t> ids;
    for (std::string_view piece : store::split_any(text, ",")) {
        if (int id = store::dec_value(piece); id > 0)
            ids.push_back(id);
    }
    // A list cut to its room would unblock the applications cut off.
    if (ids.size() > FW_MAX_COMPLIANCE_APPS)
        return -2;
    conf->compliance_count = static_cast<int>(ids.size());
    std::copy(ids.begin(), ids.end(), conf->compliance_apps);
    // The sort is what lets fwconf_is_compliance_app use bsearch.
    std::qsort(conf->compliance_apps, static_cast<size_t>(conf->compliance_count), sizeof(int32_t), cmpfunc);
    return 0;
}

int fwconf_is_compliance_app(const fwconf_t *conf, int32_t app_id)
{
    // An id of 0 or below can never be in the list, so no search is done.
    if (!conf || app_id <= 0)
        return 0;
    return std::bsearch(&app_id, conf->compliance_apps, static_cast<size_t>(conf->compliance_count),
                        sizeof(int32_t), cmpfunc) != nullptr
               ? 1
               : 0;
}

int fwconf_load_from_dic(fwconf_t *conf, const dic_t *dic)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf || !dic)
            return -1;
        // A dictionary without "policies" gives -3 before anything in the record changes.
        store::dic_ptr policies(dic_get_dic(dic, "policies"));
        if (!policies)
            return -3;
        int result = 0;
        store::load_into<fwpolicy_t> into(conf->policies, conf->active_policy, fwpolicy_destroy);
        // The walk stops at the first key that fails, and that code is returned. Policies loaded
        // before it stay in the record.
        store::for_each_key(policies.get(), [&](const char *key) {
            result = key ? load_policy(conf, into, policies.get(), key) : -6;
            return result == 0;
        });
        if (result != 0)
            return result;

        // Policies are loaded first so that the active name can be found among them. An unknown
        // name is ignored.
        if (store::heap_text active{dic_get_str(dic, "active_policy")})
            fwconf_set_active_policy(conf, active.get());
        store::take_ints<fwconf_t>(dic, *conf, kSwitches);
        if (store::heap_text apps{dic_get_str(dic, "compliance_blocked_applications")}) {
            // An over-long list is recorded as lost, and the load still returns 0.
            if (fwconf_set_compliance_app(conf, apps.get()) != 0)
                store::mark_lost(conf->kept, "more compliance-blocked applications than the list holds");
        }
        int built = 0;
        // The image is built from the record as just loaded. The result code of build is not used
        // here.
        store::remember_image(conf->kept, dic, build(*conf, built));
        return 0;
    });
}

int fwconf_load_from_file(fwconf_t *conf, const char *path)
{
    return hvcc::no_throw(-2, [&]() -> int {
        if (!conf)
            return -1;
        if (!path || !*path)
            return -1;
        int r = store::load_file_kept(conf, path, fwconf_load_from_dic);
        // A file that yields no policy, even a failed load, gets the default policy added.
        if (parray_count(conf->policies) == 0)
            add_default_policy(conf);
        return r;
    });
}

int fwconf_load_from_fd(fwconf_t *conf, int fd)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_fd_kept(conf, fd, fwconf_load_from_dic);
    });
}

int fwconf_save_to_file_or_fd(const fwconf_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf)
            return -1;
        // check_save can refuse the save before anything is built, and its code is returned as is.
        if (int r = store::check_save(conf->kept, FW_CONF_FILE); r != 0)
            return r;
        int built = 0;
        store::dic_ptr root = store::with_loaded(conf->kept, build(*conf, built));
        if (!root)
            return built ? built : -1;
        // A write that fails is reported, so a caller never takes it for saved.
        const int r = store::save(root.get(), path, fd);
        // Only 0 and kFileDoesNotLoad pass through; any other result of store::save becomes -4.
        return r == 0 || r == store::kFileDoesNotLoad ? r : -4;
    });
}

int fwconf_save_to_file(const fwconf_t *conf, const char *path)
{
    return fwconf_save_to_file_or_fd(conf, path, -1);
}

int fwconf_save_to_fd(const fwconf_t *conf, int fd)
{
    return fwconf_save_to_file_or_fd(conf, nullptr, fd);
}

const char *fwconf_get_conf_file_name(const char *dir)
{
    return store::file_name(name_buf, dir, FW_CONF_FILE);
}

const char *fwconf_get_default_conf_file_name(void)
{
    return fwconf_get_conf_file_name(nullptr);
}

}  // extern "C"
