// The list codecs of the settings stores, from the record side: any rule
// patterns, actions and types of a web filter profile, and any list of
// compliance-blocked applications, must come back exactly after a save and
// a load, or the save must refuse them.

#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/webfilter/wfconf.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string &scratch_file()
{
    static char dir[] = "/tmp/fuzz-lists-XXXXXX";
    static const std::string file = [] {
        if (!mkdtemp(dir))
            abort();
        atexit([] {
            unlink((std::string(dir) + "/f").c_str());
            rmdir(dir);
        });
        return std::string(dir) + "/f";
    }();
    return file;
}

struct rule {
    std::string pattern;
    int action;
    int type;
};

// Lines of the input: the first byte of each gives the action and the type,
// the rest is the pattern.
std::vector<rule> rules_of(const std::string &text)
{
    std::vector<rule> out;
    size_t pos = 0;
    while (pos < text.size() && out.size() < 80) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.size() < 2)
            continue;
        const auto b = static_cast<unsigned char>(line[0]);
        out.push_back({line.substr(1).c_str(), (b & 0x0f) - 2, (b >> 4) - 4});
    }
    return out;
}

void rules_round_trip(const std::string &text)
{
    const std::vector<rule> rules = rules_of(text);
    wfconf_t *conf = wfconf_create();
    if (!conf)
        return;
    wfprofile_t *p = wfprofile_create(7, "fuzz");
    std::vector<rule> kept;
    for (const rule &r : rules) {
        if (wfprofile_add_url(p, r.pattern.c_str(), r.action, r.type) == 0)
            kept.push_back(r);
    }
    wfconf_add_profile(conf, p);
    const std::string &file = scratch_file();
    if (wfconf_save_to_file(conf, file.c_str()) == 0) {
        wfconf_t *back = wfconf_create();
        if (!back || wfconf_load_from_file(back, file.c_str()) != 0)
            abort();
        const wfprofile_t *q = wfconf_get_profile(back, "fuzz");
        if (!q || q->rule_count != static_cast<int>(kept.size()))
            abort();
        for (size_t i = 0; i < kept.size(); i++) {
            const wf_url_rule_t &r = q->rules[i];
            if (kept[i].pattern != r.pattern || kept[i].action != r.action || kept[i].type != r.match_type)
                abort();
        }
        wfconf_destroy(back);
    }
    wfconf_destroy(conf);
}

void compliance_round_trip(const std::string &text)
{
    fwconf_t *conf = fwconf_create();
    if (!conf)
        return;
    if (fwconf_set_compliance_app(conf, text.c_str()) == 0 &&
        fwconf_save_to_file(conf, scratch_file().c_str()) == 0) {
        fwconf_t *back = fwconf_create();
        if (!back || fwconf_load_from_file(back, scratch_file().c_str()) != 0 ||
            back->compliance_count != conf->compliance_count)
            abort();
        for (int i = 0; i < conf->compliance_count; i++) {
            if (back->compliance_apps[i] != conf->compliance_apps[i])
                abort();
        }
        fwconf_destroy(back);
    }
    fwconf_destroy(conf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    rules_round_trip(text);
    compliance_round_trip(text.c_str());
    return 0;
}
