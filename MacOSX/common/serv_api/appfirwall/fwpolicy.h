// Application firewall policies: a named list of rules, each selecting
// applications by attribute sets or by explicit ids, with the compact filter
// text the settings store keeps them in.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_MAX_RULES 128
#define FW_MAX_RULE_APPS 127

// Letter index of the filter parser, in the order of "CAVBTPO".
enum fw_filter_letter {
    FW_LETTER_C = 0,  // category, values 0-32
    FW_LETTER_A,      // application id
    FW_LETTER_V,      // vendor, values 0-64
    FW_LETTER_B,      // behaviour, values 0-8
    FW_LETTER_T,      // technology, values 0-8
    FW_LETTER_P,      // protocol, values 0-64
    FW_LETTER_O,      // the O attribute, values 0-8
};

// Bit layout of the attribute word; a field whose bits are all one is
// unrestricted.
#define FW_ATTR_CAT_SHIFT 0
#define FW_ATTR_O_SHIFT 32
#define FW_ATTR_TECH_SHIFT 40
#define FW_ATTR_BEHAV_SHIFT 48
#define FW_ATTR_FIXED_MASK 0xFF00000000000000ULL

typedef struct fw_rule {
    int app_count;
    int32_t app_ids[FW_MAX_RULE_APPS];
    uint64_t attributes;
    uint64_t protocols;
    uint64_t vendors;
    int action;
    int rule_flag;   // 1 unless the rule was added with the kind value 7
    int compliance;  // 1 for a rule added for compliance
} fw_rule_t;

typedef struct fwpolicy {
    int id;
    char name[64];
    char description[128];
    int unknown_application_action;
    int rule_count;
    fw_rule_t rules[FW_MAX_RULES];
    int refcount;
} fwpolicy_t;

fwpolicy_t *fwpolicy_create(int id, const char *name);
int fwpolicy_retain(fwpolicy_t *policy);
int fwpolicy_destroy(fwpolicy_t *policy);
int fwpolicy_set_name(fwpolicy_t *policy, const char *name);

int fwpolicy_add_rule(fwpolicy_t *policy, int kind, const char *filter, int action);
int fwpolicy_add_rule_with_compliance(fwpolicy_t *policy, int kind, const char *filter, int action, int compliance);
// Adds one value (decimal text) to the field of `width` bits starting at
// `first_bit` of *set.
void _fw_set_attr(uint64_t *set, const char *value, int first_bit, int width);
int fwpolicy_add_rule_old(fwpolicy_t *policy, int id, int kind, int action);

int fwpolicy_get_rule_type(const fw_rule_t *rule);
int fwpolicy_rule_filter_str(const fw_rule_t *rule, char *buf, int size);
// One group of a filter text. `set` holds the field in its low bits, or all
// ones for an unrestricted field.
int _gen_filter_str_from_attr(uint64_t set, int letter, char *buf, int offset, int size);
int fwpolicy_clear_all_rules(fwpolicy_t *policy);
void fwpolicy_show(const fwpolicy_t *policy);

#ifdef __cplusplus
}
#endif
