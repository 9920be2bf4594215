// Application firewall policies and their filter texts.
//
// A filter text is groups of a letter and its values, all joined by ":";
// the value 0 stands for an unrestricted set. The first explicit value of a
// group replaces the unrestricted set, further values add to it.
#include "common/serv_api/appfirwall/fwpolicy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Letter order matches enum fw_filter_letter, so a letter's index here is its FW_LETTER_ value and
// a kind between 0 and 6 names a letter directly.
constexpr std::string_view kLetters = "CAVBTPO";

uint64_t field_mask(int width)
{
    // A plain shift would be undefined at 64, so full width is special-cased; width 8 gives 0xFF.
    return width >= 64 ? ~0ULL : ((1ULL << width) - 1);
}

void copy_cut(char *dst, size_t size, const char *src)
{
    std::snprintf(dst, size, "%s", src);
}

void reset_rule(fw_rule_t &rule)
{
    std::memset(&rule, 0, sizeof rule);
    // Starting every set all ones makes a fresh rule unrestricted in every field until a value
    // narrows it.
    rule.attributes = ~0ULL;
    rule.protocols = ~0ULL;
    rule.vendors = ~0ULL;
}

// Decimal value of a piece, read as atoi would but without its overflow.
long piece_value(const char *text)
{
    // Text with no leading digits reads as 0, which _fw_set_attr takes as the unrestricted value.
    return std::strtol(text, nullptr, 10);
}

void add_value(fw_rule_t &rule, int letter, const char *piece)
{
    switch (letter) {
    case FW_LETTER_C:
        _fw_set_attr(&rule.attributes, piece, FW_ATTR_CAT_SHIFT, 32);
        break;
    case FW_LETTER_A: {
        long id = piece_value(piece);
        // Negative or over-wide ids are skipped, as is any id past the 127th; app_count never
        // exceeds FW_MAX_RULE_APPS.
        if (id >= 0 && id <= INT32_MAX && rule.app_count < FW_MAX_RULE_APPS)
            rule.app_ids[rule.app_count++] = static_cast<int32_t>(id);
        break;
    }
    case FW_LETTER_V:
        _fw_set_attr(&rule.vendors, piece, 0, 64);
        break;
    case FW_LETTER_B:
        _fw_set_attr(&rule.attributes, piece, FW_ATTR_BEHAV_SHIFT, 8);
        break;
    case FW_LETTER_T:
        _fw_set_attr(&rule.attributes, piece, FW_ATTR_TECH_SHIFT, 8);
        break;
    case FW_LETTER_P:
        _fw_set_attr(&rule.protocols, piece, 0, 64);
        break;
    case FW_LETTER_O:
        _fw_set_attr(&rule.attributes, piece, FW_ATTR_O_SHIFT, 8);
        break;
    default:
        break;  // values before any letter under a kind that selects none
    }
}

// A field of the attribute word as _gen_filter_str_from_attr takes it.
uint64_t attr_field(uint64_t word, int shift, int width)
{
    uint64_t mask = field_mask(width);
    uint64_t v = (word >> shift) & mask;
    // Example: an O field of 0xFF becomes ~0ULL, which the generator prints as ":0"; a field of
    // 0x05 stays 0x05.
    return v == mask ? ~0ULL : v;
}

bool unrestricted(uint64_t word, int shift, int width)
{
    return attr_field(word, shift, width) == ~0ULL;
}

bool other_sets_unrestricted(const fw_rule_t &rule)
{
    // The categories field is left out, because the rule types differ only in how they use it.
    return rule.vendors == ~0ULL && rule.protocols == ~0ULL && unrestricted(rule.attributes, FW_ATTR_O_SHIFT, 8) &&
           unrestricted(rule.attributes, FW_ATTR_TECH_SHIFT, 8) && unrestricted(rule.attributes, FW_ATTR_BEHAV_SHIFT, 8);
}

// Appends to a caller's buffer, never past size - 1, always terminated.
struct out_buf {
    char *buf;
    int size;
    int used;

    int put(std::string_view text)
    {
        if (!buf || size <= 0)
            return 0;
        // Room excludes the terminator; a text longer than the room is cut, and put returns only
        // the bytes it copied.
        int room = size - 1 - used;
        int n = room < 0 ? 0 : static_cast<int>(std::min<size_t>(text.size(), static_cast<size_t>(room)));
        std::memcpy(buf + used, text.data(), static_cast<size_t>(n));
        used += n;
        buf[used] = '\0';
        return n;
    }
};

}  // namespace

extern "C" {

fwpolicy_t *fwpolicy_create(int id, const char *name)
{
    // calloc leaves every count, set and rule zeroed; the caller owns the one reference returned.
    auto *p = static_cast<fwpolicy_t *>(std::calloc(1, sizeof(fwpolicy_t)));
    if (!p)
        return nullptr;
    p->id = id;
    if (name)
        copy_cut(p->name, sizeof p->name, name);
    p->refcount = 1;
    return p;
}

int fwpolicy_retain(fwpolicy_t *policy)
{
    if (!policy)
        return -1;
    policy->refcount++;
    return 0;
}

int fwpolicy_destroy(fwpolicy_t *policy)
{
    if (!policy)
        return -1;
    // The last release frees the policy, so a pointer kept after its matching destroy must not be
    // used.
    if (--policy->refcount <= 0)
        std::free(policy);
    return 0;
}

int fwpolicy_set_name(fwpolicy_t *policy, const char *name)
{
    if (!policy || !name || !*name)
        return -1;
    copy_cut(policy->name, sizeof policy->name, name);
    return 0;
}

int fwpolicy_add_rule(fwpolicy_t *policy, int kind, const char *filter, int action)
{
    return fwpolicy_add_rule_with_compliance(policy, kind, filter, action, 0);
}

int fwpolicy_add_rule_with_compliance(fwpolicy_t *policy, int kind, const char *filter, int action, int compliance)
{
    if (!policy || !filter || policy->rule_count >= FW_MAX_RULES || policy->rule_count < 0)
        return -1;
    fw_rule_t &rule = policy->rules[policy->rule_count];
    reset_rule(rule);
    rule.action = action;
    rule.compliance = compliance;
    // rule_flag is 0 only for kind 7.
    rule.rule_flag = kind != 7 ? 1 : 0;

    // Values that come before any letter fall under the letter the kind names; any other kind
    // drops them.
    int letter = kind >= 0 && kind < static_cast<int>(kLetters.size()) ? kind : -1;
    std::string_view rest(filter);
    while (!rest.empty()) {
        size_t cut = rest.find(':');
        std::string piece(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (piece.empty())
            continue;
        // Only a piece's first character is tested, so "Cxyz" switches to C and the rest of that
        // piece is ignored.
        size_t at = kLetters.find(piece[0]);
        if (at != std::string_view::npos)
            letter = static_cast<int>(at);
        else
            add_value(rule, letter, piece.c_str());
    }
    policy->rule_count++;
    return 0;
}

void _fw_set_attr(uint64_t *set, const char *value, int first_bit, int width)
{
    if (!set || !value || width <= 0 || first_bit < 0 || first_bit + width > 64)
        return;
    long n = piece_value(value);
    // The accepted range is 0 to width; value n stands for bit n-1 of the field.
    if (n < 0 || n > width)
        return;
    uint64_t mask = field_mask(width) << first_bit;
    // 0 restores the whole field to unrestricted, discarding values added before it.
    if (n == 0) {
        *set |= mask;
        return;
    }
    // Example with width 8: an all-ones field given "3" becomes 0b100, then "5" makes it 0b10100.
    if ((*set & mask) == mask)
        *set &= ~mask;
    *set |= 1ULL << (first_bit + n - 1);
}

int fwpolicy_add_rule_old(fwpolicy_t *policy, int id, int kind, int action)
{
    if (!policy)
        return -1;
    // A full policy returns 0 without adding, unlike the -1 returned for a null policy.
    if (policy->rule_count >= FW_MAX_RULES)
        return 0;
    if (kind == 0) {
        for (int i = 0; i < policy->rule_count; i++) {
            const fw_rule_t &r = policy->rules[i];
            // Only single-app rules count as duplicates: the same id inside a multi-app rule does
            // not block the add.
            if (fwpolicy_get_rule_type(&r) == 0 && r.app_ids[0] == id)
                return -2;
        }
    } else if (id < 1 || id > 32) {
        return -1;  // no bit of the category set stands for it
    }
    fw_rule_t &rule = policy->rules[policy->rule_count];
    reset_rule(rule);
    rule.action = action;
    rule.rule_flag = 1;
    if (kind == 0) {
        rule.app_count = 1;
        rule.app_ids[0] = id;
    } else {
        // Any nonzero kind makes a category rule: the categories field shrinks to just the bit for
        // the given id.
        rule.attributes &= ~field_mask(32);
        rule.attributes |= 1ULL << (id - 1);
    }
    policy->rule_count++;
    return 0;
}

int fwpolicy_get_rule_type(const fw_rule_t *rule)
{
    if (!rule)
        return 2;
    bool others = other_sets_unrestricted(*rule);
    uint64_t cats = rule->attributes & field_mask(32);
    // Type 0 is exactly one app with every set unrestricted.
    if (rule->app_count == 1 && others && cats == field_mask(32))
        return 0;
    // Type 1 has no app and at most one category bit; all 32 bits set fails this, so such a rule
    // is type 2.
    if (rule->app_count == 0 && others && __builtin_popcountll(cats) <= 1)
        return 1;
    return 2;
}

int _gen_filter_str_from_attr(uint64_t set, int letter, char *buf, int offset, int size)
{
    // An empty set writes nothing, and its group disappears from the text.
    if (set == 0 || letter < 0 || letter >= static_cast<int>(kLetters.size()) || !buf || offset < 0 || offset >= size)
        return 0;
    out_buf out{buf, size, offset};
    int written = 0;
    // offset is the length written so far, and doubles as the write position and the cue for a
    // leading separator.
    if (offset > 0)
        written += out.put(":");
    written += out.put(kLetters.substr(static_cast<size_t>(letter), 1));
    if (set == ~0ULL)
        return written + out.put(":0");
    // Example: set 0b101 with letter C at offset 0 writes "C:1:3" and returns 5.
    for (int bit = 0; bit < 64; bit++) {
        if (set & (1ULL << bit))
            written += out.put(":" + std::to_string(bit + 1));
    }
    return written;
}

int fwpolicy_rule_filter_str(const fw_rule_t *rule, char *buf, int size)
{
    if (!rule || !buf || size <= 0)
        return 0;
    buf[0] = '\0';
    int used = 0;
    // Groups come out in the order C V B T P A O, not the letter table's order; the parser accepts
    // either. A fresh rule holding app 17 gives "C:0:V:0:B:0:T:0:P:0:A:17:O:0".
    used += _gen_filter_str_from_attr(attr_field(rule->attributes, FW_ATTR_CAT_SHIFT, 32), FW_LETTER_C, buf, used, size);
    used += _gen_filter_str_from_attr(rule->vendors, FW_LETTER_V, buf, used, size);
    used += _gen_filter_str_from_attr(attr_field(rule->attributes, FW_ATTR_BEHAV_SHIFT, 8), FW_LETTER_B, buf, used, size);
    used += _gen_filter_str_from_attr(attr_field(rule->attributes, FW_ATTR_TECH_SHIFT, 8), FW_LETTER_T, buf, used, size);
    used += _gen_filter_str_from_attr(rule->protocols, FW_LETTER_P, buf, used, size);
    if (rule->app_count > 0) {
        out_buf out{buf, size, used};
        std::string group = used > 0 ? ":A" : "A";
        int count = std::min(rule->app_count, FW_MAX_RULE_APPS);
        for (int i = 0; i < count; i++)
            group += ":" + std::to_string(rule->app_ids[i]);
        used += out.put(group);
    }
    used += _gen_filter_str_from_attr(attr_field(rule->attributes, FW_ATTR_O_SHIFT, 8), FW_LETTER_O, buf, used, size);
    return used;
}

int fwpolicy_clear_all_rules(fwpolicy_t *policy)
{
    if (!policy)
        return -1;
    // Only the rules are reset: id, name, description and refcount stay as they were.
    std::memset(policy->rules, 0, sizeof policy->rules);
    policy->rule_count = 0;
    return 0;
}

void fwpolicy_show(const fwpolicy_t *policy)
{
    // Only the name is printed; no rule appears in the output.
    if (policy)
        std::printf("policy %s: \nblocked app: ====\n", policy->name);
}

}  // extern "C"
