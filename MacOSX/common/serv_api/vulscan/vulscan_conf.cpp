/*
 * Converts the vulnerability-scanner settings record to and from a property-list dictionary and
 * its file. Loading reads four integers through kTakenKeys and ScheduleType directly, and rewrites
 * ScheduleOnTime as "HH:MM:SS"; a time it cannot keep is recorded in the record's kept state
 * instead. Once the fields are set, the load hands the source dictionary and build()'s image of
 * the record to remember_image. Saving first lets check_save veto the write on that kept state,
 * then passes build()'s dictionary through with_loaded and writes the result to a path or a
 * descriptor. Both file-name functions return the one static name_buf.
 */
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/no_throw.h"

#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Shared by both file-name functions, so a returned name stays valid only until the next call.
char name_buf[store::kNameBufSize];

// ScheduleType is absent here because the load assigns it directly; ScheduleOnDay is absent from
// kSavedKeys because build() writes it only when it is not negative.
constexpr store::int_key<vulscanconf_t> kTakenKeys[] = {
    {"Enabled", &vulscanconf_t::Enabled},
    {"ScheduledScanEnabled", &vulscanconf_t::ScheduledScanEnabled},
    {"ScheduleOnDay", &vulscanconf_t::ScheduleOnDay},
    {"ScheduledScanType", &vulscanconf_t::ScheduledScanType},
};

constexpr store::int_key<vulscanconf_t> kSavedKeys[] = {
    {"Enabled", &vulscanconf_t::Enabled},
    {"ScheduledScanEnabled", &vulscanconf_t::ScheduledScanEnabled},
    {"ScheduleType", &vulscanconf_t::ScheduleType},
    {"ScheduledScanType", &vulscanconf_t::ScheduledScanType},
};

// One part of a "h:m:s" time: the digits up to the first character that is
// neither a blank nor a digit, blanks ignored. Returns that character's
// position (text.size() at the end).
size_t time_part(std::string_view text, size_t pos, int &value)
{
    // Digits are gathered in a long and capped below, so a huge hour cannot overflow the cast to
    // int at the end.
    long v = 0;
    for (; pos < text.size(); pos++) {
        char c = text[pos];
        if (c == ' ' || c == '\t')
            continue;
        if (c < '0' || c > '9')
            break;
        // The cap keeps v * 10 + 9 at or below INT_MAX; once it is reached, later digits are still
        // skipped over but no longer added.
        if (v <= INT_MAX / 10 - 1)  // hours far beyond any clock only have to stay defined
            v = v * 10 + (c - '0');
    }
    value = static_cast<int>(v);
    return pos;
}

// Needs two colons; anything after the seconds digits is ignored. For example, "9:5:3" gives
// "09:05:03", " 1 2:30:0" gives "12:30:00", and "9:5" gives nullopt because the second colon is
// missing.
std::optional<std::string> normalise_time(std::string_view text)
{
    int h = 0, m = 0, s = 0;
    size_t pos = time_part(text, 0, h);
    if (pos >= text.size() || text[pos] != ':')
        return std::nullopt;
    pos = time_part(text, pos + 1, m);
    if (pos >= text.size() || text[pos] != ':')
        return std::nullopt;
    time_part(text, pos + 1, s);
    // 48 bytes hold three ints of up to ten digits each, the two colons and the NUL, so snprintf
    // never cuts.
    char out[48];
    std::snprintf(out, sizeof out, "%02d:%02d:%02d", h, m, s);
    return std::string(out);
}

// The field keeps at most nine characters of a time; a longer one would
// come back cut.
bool time_fits(const std::string &time)
{
    // For example, "123:04:05" (9 characters) passes, while "1234:00:00" (10 characters) is
    // refused.
    return time.size() <= 9;
}

// The file's dictionary of the record; none when it cannot be made.
store::dic_ptr build(const vulscanconf_t &conf)
{
    // Integer keys are written without checking their results; only a failing time text makes the
    // whole build fail. An empty time is left out of the dictionary.
    store::dic_ptr dic(dic_create());
    if (!dic)
        return nullptr;
    store::put_ints<vulscanconf_t>(dic.get(), conf, kSavedKeys);
    if (conf.ScheduleOnDay >= 0)
        dic_set_int(dic.get(), "ScheduleOnDay", conf.ScheduleOnDay);
    if (conf.ScheduleOnTime[0] && dic_set_str(dic.get(), "ScheduleOnTime", conf.ScheduleOnTime) != 0)
        return nullptr;
    return dic;
}

}  // namespace

extern "C" {

vulscanconf_t *vulscanconf_create(void)
{
    // calloc leaves every other field zero: no schedule time, ScheduleOnDay 0 and no kept state.
    // Only Enabled starts at 1.
    auto *c = static_cast<vulscanconf_t *>(std::calloc(1, sizeof(vulscanconf_t)));
    if (c)
        c->Enabled = 1;
    return c;
}

int vulscanconf_destroy(vulscanconf_t *conf)
{
    if (!conf)
        return -1;
    // The kept state belongs to the record and is released before the record itself.
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int vulscanconf_load_from_dic(vulscanconf_t *conf, const dic_t *dic)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf || !dic)
            return -1;
        store::take_ints<vulscanconf_t>(dic, *conf, kTakenKeys);
        // Assigned whatever the dictionary holds, unlike the keys handled by take_ints.
        conf->ScheduleType = dic_get_int(dic, "ScheduleType");
        // A time that does not normalise or does not fit leaves the field unchanged and is
        // recorded as lost in kept, which the save passes to check_save before writing.
        if (store::heap_text t{dic_get_str(dic, "ScheduleOnTime")}) {
            if (auto norm = normalise_time(t.get()); norm && time_fits(*norm))
                store::copy_cut(conf->ScheduleOnTime, norm->c_str());
            else
                store::mark_lost(conf->kept, std::string("ScheduleOnTime ") + t.get() + " is no time the store can keep");
        }
        // Runs after every field is set, so the image matches the record as loaded.
        store::remember_image(conf->kept, dic, build(*conf));
        return 0;
    });
}

int vulscanconf_load_from_file(vulscanconf_t *conf, const char *path)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_file_kept(conf, path, vulscanconf_load_from_dic);
    });
}

int vulscanconf_load_from_fd(vulscanconf_t *conf, int fd)
{
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_fd_kept(conf, fd, vulscanconf_load_from_dic);
    });
}

int vulscanconf_save_to_file_or_fd(const vulscanconf_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf)
            return -1;
        // A nonzero check_save result is returned as it is, and nothing is written.
        if (int r = store::check_save(conf->kept, VULSCAN_CONF_FILE); r != 0)
            return r;
        // A failed build yields no dictionary, which is reported as -1.
        store::dic_ptr dic = store::with_loaded(conf->kept, build(*conf));
        if (!dic)
            return -1;
        return store::save(dic.get(), path, fd);
    });
}

int vulscanconf_save_to_file(const vulscanconf_t *conf, const char *path)
{
    // fd -1 selects the path.
    return vulscanconf_save_to_file_or_fd(conf, path, -1);
}

int vulscanconf_save_to_fd(const vulscanconf_t *conf, int fd)
{
    // A null path selects the descriptor.
    return vulscanconf_save_to_file_or_fd(conf, nullptr, fd);
}

const char *vulscanconf_get_conf_file_name(const char *dir)
{
    // A null dir gives the default name.
    return store::file_name(name_buf, dir, VULSCAN_CONF_FILE);
}

const char *vulscanconf_get_default_conf_file_name(void)
{
    return vulscanconf_get_conf_file_name(nullptr);
}

}  // extern "C"
