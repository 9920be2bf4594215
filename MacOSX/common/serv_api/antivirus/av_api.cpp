// av.plist: top-level switches, the nested groups "RTProtectionSettings" and
// "OnDemandScanSettings", and "ScheduledScans" keyed by schedule index.
#include "common/serv_api/antivirus/av_api.h"
#include "common/no_throw.h"

#include "common/serv_api/store_kept.h"
#include "common/serv_api/store_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One static buffer is shared by every call of avconfig_get_conf_file_name, so a returned name
// must be copied before the next call.
char name_buf[store::kNameBufSize];

constexpr char kRtGroup[] = "RTProtectionSettings";
constexpr char kOnDemandGroup[] = "OnDemandScanSettings";
constexpr char kSchedules[] = "ScheduledScans";
constexpr char kScanFolders[] = "ScanFolders";
constexpr char kExclusionFiles[] = "ExclusionFiles";
constexpr char kExclusionFolders[] = "ExclusionFolders";

// Integer keys at the plist's top level. put_ints and take_ints walk these tables, so saving and
// loading use the same names.
constexpr store::int_key<avconfig_t> kTopKeys[] = {
    {"Enabled", &avconfig_t::Enabled},
    {"AVRemovable", &avconfig_t::AVRemovable},
    {"AVMultiProcessLimit", &avconfig_t::AVMultiProcessLimit},
    {"QuarantineCullage", &avconfig_t::QuarantineCullage},
};

// These avconfig_t switches are written into the real-time group, not the top level; put_group
// gets null for the on-demand group, which carries none.
constexpr store::int_key<avconfig_t> kRtSwitches[] = {
    {"RTProtectionEnabled", &avconfig_t::RTProtectionEnabled},
    {"BlockMaliciousWebsitesEnabled", &avconfig_t::BlockMaliciousWebsitesEnabled},
    {"CAndCEnabled", &avconfig_t::CAndCEnabled},
    {"ShowPopupAlert", &avconfig_t::ShowPopupAlert},
};

// The integer settings of each group, written and read together with that group's three text
// lists.
constexpr store::int_key<advsettings> kScanKeys[] = {
    {"ScanOptions", &advsettings::ScanOptions},
    {"VirousFoundAction", &advsettings::VirousFoundAction},
    {"ScanCompressedFile", &advsettings::ScanCompressedFile},
    {"CompressedFilesizeLimit", &advsettings::CompressedFilesizeLimit},
    {"ScanGrayWare", &advsettings::ScanGrayWare},
    {"GrayWareCategories", &advsettings::GrayWareCategories},
    {"HeuristicScanEnabled", &advsettings::HeuristicScanEnabled},
    {"EmulatorTimeout", &advsettings::EmulatorTimeout},
};

// The keys a schedule's dictionary is written with, in this order; the load
// takes the same integers.
constexpr store::int_key<av_schedule_t> kScheduleKeys[] = {
    {"Enabled", &av_schedule_t::Enabled},
    {"RepeatType", &av_schedule_t::RepeatType},
    {"Days", &av_schedule_t::Days},
    {"ScanRemovableMedia", &av_schedule_t::ScanRemovableMedia},
    {"ScanNetworkDrives", &av_schedule_t::ScanNetworkDrives},
    {"ScanType", &av_schedule_t::ScanType},
};

// Resets every field of the group, so the list pointers come out null; a caller holding lists must
// release them first.
void set_defaults(advsettings &s, int options, int found_action, int size_limit)
{
    s = advsettings{};
    s.ScanOptions = options;
    s.VirousFoundAction = found_action;
    s.ScanCompressedFile = 1;
    s.CompressedFilesizeLimit = size_limit;
    s.ScanGrayWare = 1;
    s.GrayWareCategories = 198;
    s.EmulatorTimeout = 30;
}

// Frees each list with its texts and nulls the pointer, so a later release or load does not see
// the freed list.
void release_lists(advsettings &s)
{
    for (parray_t **list : {&s.ScanFolders, &s.ExclusionFiles, &s.ExclusionFolders}) {
        parray_destroy_free(*list);
        *list = nullptr;
    }
}

// Copies by value into malloc'd memory, so parray_destroy_free can later free it with the schedule
// list.
av_schedule_t *copy_schedule(const av_schedule_t &s)
{
    auto *copy = static_cast<av_schedule_t *>(std::malloc(sizeof(av_schedule_t)));
    if (copy)
        *copy = s;
    return copy;
}

// A null or empty list writes no key, which lists_whole counts as zero entries.
void put_list(dic_t *dic, const char *key, const parray_t *list)
{
    if (parray_count(list) > 0)
        dic_set_str_parray(dic, key, list);
}

constexpr const char *kListKeys[] = {kScanFolders, kExclusionFiles, kExclusionFolders};

// Picks by pointer identity, not text, so it must be passed a kListKeys constant; any other
// pointer yields ExclusionFolders.
parray_t *const &list_of(const advsettings &s, const char *key)
{
    return key == kScanFolders ? s.ScanFolders : key == kExclusionFiles ? s.ExclusionFiles : s.ExclusionFolders;
}

// Whether every text of the group's three lists is in `settings` (the list
// reader passes over entries it cannot read, and the writer over texts the
// file cannot hold).
bool lists_whole(const dic_t *group, const advsettings &settings)
{
    for (const char *key : kListKeys) {
        store::dic_ptr raw(dic_get_dic(group, key));
        // parray_count gives -1 for a null list; clamping it to 0 matches a key that is absent.
        const int held = std::max(0, parray_count(list_of(settings, key)));  // no list holds none
        // Where the key holds a collection, its entry count must equal the list's. Where it does
        // not, it must not hold a plain text either. For example, a list of 3 texts written as 2
        // entries gives 2 != 3, so false.
        if (raw ? dic_get_count(raw.get()) != held : dic_get_str(group, key) != nullptr)
            return false;
    }
    return true;
}

// The schedules of "ScheduledScans" in the order of their index keys, so
// that a save writes them back in the same order; null when the list
// cannot be made. An entry that is no schedule, or a value that would not
// come back as it was, is noted in `kept`.
parray_t *read_schedules(const dic_t *group, store_kept *&kept)
{
    parray_t *list = parray_create(0);
    for (const std::string &key : store::numbered_keys(group, kept, "scheduled scans")) {
        // If parray_create failed, the loop ends at once and the null result leaves the caller's
        // schedules in place.
        if (!list)
            break;
        store::dic_ptr entry(dic_get_dic(group, key.c_str()));
        if (!entry) {
            store::mark_lost(kept, "scheduled scan " + key + " is no dictionary");
            continue;
        }
        // Each schedule starts zeroed before the entry's integers and texts are taken into it.
        auto *s = static_cast<av_schedule_t *>(std::calloc(1, sizeof(av_schedule_t)));
        if (!s)
            continue;
        store::take_ints<av_schedule_t>(entry.get(), *s, kScheduleKeys);
        store::take_text_kept(entry.get(), "Time", s->Time, kept);
        store::take_text_kept(entry.get(), "ScanFolder", s->ScanFolder, kept);
        // A schedule that cannot be added is freed and dropped; the others stay in the list.
        if (parray_add(list, s) != 0)
            std::free(s);
    }
    return list;
}

int write_schedules(dic_t *root, const parray_t *schedules)
{
    store::dic_ptr group(dic_create());
    if (!group)
        return -1;
    // Entries are keyed by position, so loaded index keys with gaps close up on save. For example,
    // keys "0" and "3" are written back as "0" and "1".
    for (int i = 0; i < parray_count(schedules); i++) {
        const auto *s = static_cast<const av_schedule_t *>(parray_at(schedules, i));
        store::dic_ptr entry(dic_create());
        if (!entry)
            return -1;
        store::put_ints<av_schedule_t>(entry.get(), *s, kScheduleKeys);
        // A text the file cannot hold (not UTF-8) fails the save.
        if (dic_set_str(entry.get(), "Time", s->Time) != 0)
            return -1;
        // ScanFolder is stored only for folder scans; for other scan types it is dropped even when
        // set.
        if (s->ScanType == AV_SCANTYPE_FOLDER && dic_set_str(entry.get(), "ScanFolder", s->ScanFolder) != 0)
            return -1;
        char key[16];
        std::snprintf(key, sizeof key, "%d", i);
        dic_set_dic(group.get(), key, entry.get());
    }
    return dic_set_dic(root, kSchedules, group.get());
}

int put_group(dic_t *root, const char *key, const avconfig_t *switches, const advsettings &settings)
{
    store::dic_ptr group(dic_create());
    if (!group)
        return -1;
    // Only the real-time group gets the switches; the on-demand group is built from its settings
    // alone.
    if (switches)
        store::put_ints<avconfig_t>(group.get(), *switches, kRtSwitches);
    add_advsettings_to_dic(group.get(), &settings);
    // A group whose lists were not all written fails with -1, and the whole save fails with it.
    if (!lists_whole(group.get(), settings))
        return -1;
    return dic_set_dic(root, key, group.get());
}

// The file's dictionary of the record; none when it cannot be made.
store::dic_ptr build(const avconfig_t &conf)
{
    store::dic_ptr dic(dic_create());
    if (!dic)
        return nullptr;
    store::put_ints<avconfig_t>(dic.get(), conf, kTopKeys);
    if (put_group(dic.get(), kRtGroup, &conf, conf.rt_settings) != 0 ||
        put_group(dic.get(), kOnDemandGroup, nullptr, conf.ondemand_settings) != 0)
        return nullptr;
    // A null schedule list writes no "ScheduledScans" key, and a later load that finds no key
    // clears the schedules.
    if (conf.schedules && write_schedules(dic.get(), conf.schedules) != 0)
        return nullptr;
    return dic;
}

// The file's keys over the record (the schedule rules above).
int apply(avconfig_t *conf, const dic_t *dic)
{
    store::take_ints<avconfig_t>(dic, *conf, kTopKeys);
    if (store::dic_ptr rt{dic_get_dic(dic, kRtGroup)}) {
        store::take_ints<avconfig_t>(rt.get(), *conf, kRtSwitches);
        load_advsettings_to_structure(rt.get(), &conf->rt_settings);
        if (!lists_whole(rt.get(), conf->rt_settings))
            store::mark_lost(conf->kept, "a real-time protection list has entries that cannot be read");
    }
    if (store::dic_ptr od{dic_get_dic(dic, kOnDemandGroup)}) {
        load_advsettings_to_structure(od.get(), &conf->ondemand_settings);
        if (!lists_whole(od.get(), conf->ondemand_settings))
            store::mark_lost(conf->kept, "an on-demand scan list has entries that cannot be read");
    }
    // An empty "ScheduledScans" dictionary keeps the current schedules, and so does a list that
    // cannot be made; only a missing key clears them.
    if (store::dic_ptr group{dic_get_dic(dic, kSchedules)}) {
        if (dic_get_count(group.get()) > 0) {
            if (parray_t *list = read_schedules(group.get(), conf->kept)) {
                avconfig_clear_schedules(conf);
                conf->schedules = list;
            }
        }
    } else {
        avconfig_clear_schedules(conf);
    }
    // build() runs after all the keys are applied, so the image stored in kept reflects the record
    // as loaded from this file.
    store::remember_image(conf->kept, dic, build(*conf));
    return 0;
}

}  // namespace

extern "C" {

// calloc zeroes every field not set below. The record starts with one built-in schedule, and if
// that cannot be added the record is destroyed and null is returned.
avconfig_t *avconfig_create(void)
{
    auto *c = static_cast<avconfig_t *>(std::calloc(1, sizeof(avconfig_t)));
    if (!c)
        return nullptr;
    c->RTProtectionEnabled = 1;
    c->BlockMaliciousWebsitesEnabled = 1;
    c->ShowPopupAlert = 1;
    set_defaults(c->rt_settings, 3, 5, 2);
    c->extra_flag = 1;
    set_defaults(c->ondemand_settings, 0, 4, 0);
    c->AVMultiProcessLimit = 1;
    c->QuarantineCullage = 100;
    c->Enabled = 1;
    av_schedule_t builtin{};
    avconfig_fill_default_schedule_scan(&builtin);
    if (avconfig_add_schedule_scan(c, &builtin) != 0) {
        avconfig_destroy(c);
        return nullptr;
    }
    return c;
}

// Frees both groups' lists, the schedules and the kept state before the record itself; returns -1
// only for null.
int avconfig_destroy(avconfig_t *conf)
{
    if (!conf)
        return -1;
    release_lists(conf->rt_settings);
    release_lists(conf->ondemand_settings);
    avconfig_clear_schedules(conf);
    store::forget(conf->kept);
    std::free(conf);
    return 0;
}

int avconfig_fill_default_schedule_scan(av_schedule_t *schedule)
{
    if (!schedule)
        return -1;
    schedule->RepeatType = 1;
    schedule->Enabled = 1;
    schedule->Days = 2;
    store::copy_cut(schedule->Time, "18:30");
    schedule->ScanType = 0;
    schedule->ScanRemovableMedia = 1;
    schedule->ScanNetworkDrives = 0;
    return 0;
}

// A null list is passed straight to parray_destroy_free, so this also works on a record without
// schedules.
int avconfig_clear_schedules(avconfig_t *conf)
{
    if (!conf)
        return -1;
    parray_destroy_free(conf->schedules);
    conf->schedules = nullptr;
    return 0;
}

int avconfig_set_schedule_scan(avconfig_t *conf, const av_schedule_t *schedule)
{
    if (!conf || !schedule)
        return -1;
    // The copy is made before the old schedules are cleared, so -2 leaves them untouched; -3 comes
    // after clearing and leaves the record with none.
    av_schedule_t *copy = copy_schedule(*schedule);
    if (!copy)
        return -2;
    avconfig_clear_schedules(conf);
    conf->schedules = parray_create(0);
    if (!conf->schedules || parray_add(conf->schedules, copy) != 0) {
        std::free(copy);
        avconfig_clear_schedules(conf);
        return -3;
    }
    return 0;
}

int avconfig_add_schedule_scan(avconfig_t *conf, const av_schedule_t *schedule)
{
    if (!conf || !schedule)
        return -1;
    // The list is made on first use. -2 means it could not be made or grown, -3 that the copy
    // could not be allocated; the caller's schedule is always copied, never kept.
    if (!conf->schedules && !(conf->schedules = parray_create(0)))
        return -2;
    av_schedule_t *copy = copy_schedule(*schedule);
    if (!copy)
        return -3;
    if (parray_add(conf->schedules, copy) != 0) {
        std::free(copy);
        return -2;
    }
    return 0;
}

void load_advsettings_to_structure(const dic_t *dic, advsettings *settings)
{
    if (!dic || !settings)
        return;
    store::take_ints<advsettings>(dic, *settings, kScanKeys);
    // The old lists are released before the new ones are read, so nothing is leaked and the record
    // never holds both.
    release_lists(*settings);
    settings->ScanFolders = dic_get_str_parray(dic, kScanFolders);
    settings->ExclusionFiles = dic_get_str_parray(dic, kExclusionFiles);
    settings->ExclusionFolders = dic_get_str_parray(dic, kExclusionFolders);
}

int avconfig_load_from_file(avconfig_t *conf, const char *path)
{
    // An exception from the C++ side becomes -2; every other result comes from load_file_kept.
    return hvcc::no_throw(-2, [&]() -> int {
        return store::load_file_kept(conf, path, apply);
    });
}

void add_advsettings_to_dic(dic_t *dic, const advsettings *settings)
{
    if (!dic || !settings)
        return;
    store::put_ints<advsettings>(dic, *settings, kScanKeys);
    put_list(dic, kScanFolders, settings->ScanFolders);
    put_list(dic, kExclusionFolders, settings->ExclusionFolders);
    put_list(dic, kExclusionFiles, settings->ExclusionFiles);
}

int avconfig_save_to_file_or_fd(const avconfig_t *conf, const char *path, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (!conf)
            return -1;
        // A nonzero result of check_save on the kept state stops the save and is returned
        // unchanged.
        if (int r = store::check_save(conf->kept, AV_CONF_FILE); r != 0)
            return r;
        // The record is rebuilt on every save and passed through with_loaded together with the
        // kept state; a null result gives -1.
        store::dic_ptr dic = store::with_loaded(conf->kept, build(*conf));
        if (!dic)
            return -1;
        // Of the two wrappers below, one passes only a path and the other passes only a
        // descriptor.
        return store::save(dic.get(), path, fd);
    });
}

int avconfig_save_to_file(const avconfig_t *conf, const char *path)
{
    return avconfig_save_to_file_or_fd(conf, path, -1);
}

int avconfig_save_to_fd(const avconfig_t *conf, int fd)
{
    return avconfig_save_to_file_or_fd(conf, nullptr, fd);
}

const char *avconfig_get_conf_file_name(const char *dir)
{
    // A null dir yields the default file name, as avconfig_get_default_conf_file_name relies on.
    return store::file_name(name_buf, dir, AV_CONF_FILE);
}

const char *avconfig_get_default_conf_file_name(void)
{
    return avconfig_get_conf_file_name(nullptr);
}

}  // extern "C"
