// Every settings store through the shared file fixture: its row says how to
// save a small and a large version of its record and how to tell which one
// a load found.
#include "store_files_fixture.h"

#include "common/customized_conf.h"
#include "common/dic.h"
#include "common/hvc_sys_config.h"
#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/kavo/kavo_conf.h"
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/serv_api/webfilter/wfconf.h"
#include "uninstall/epctrl.h"
#include "vpn/vpnctl/libvpn.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hvc::test {
namespace {

// Turns a C destroy function into a deleter type, so each record made by a *_create call is
// released by its matching *_destroy when the owning pointer leaves scope, on every early return
// included. The int that Destroy returns is dropped.
template <class T, int (*Destroy)(T *)>
struct Release {
    void operator()(T *p) const { Destroy(p); }
};
// Owned<T, Destroy> is the unique_ptr these rows use for every store record. For example,
// Owned<dic_t, dic_destroy> calls dic_destroy on the dictionary when it goes out of scope.
template <class T, int (*Destroy)(T *)>
using Owned = std::unique_ptr<T, Release<T, Destroy>>;

// How many entries each version's list holds: the large one makes a file
// of some hundred kilobytes, so that a save takes a while.
int entries(int version, int large)
{
    // Version 0 is always the small record of 3 entries, and any other version gets `large`. For
    // example, entries(0, 6000) is 3 and entries(1, 6000) is 6000. Save and load call this with
    // the same `large`, so the counts they compare agree.
    return version == 0 ? 3 : large;
}

std::string text_of(const char *prefix, int i)
{
    // Each text is the prefix, the index and then 40 'x' characters. For example, text_of("v", 7)
    // is "v7" followed by 40 x's, 42 characters in all, which gives the large version its bulk.
    return std::string(prefix) + std::to_string(i) + std::string(40, 'x');
}

// Builds a parray of `count` heap copies made by strdup. The caller hands the array to a record
// field, and that record's destroy is then what releases it. With a count of zero the array is
// empty.
parray_t *texts(int count, const char *prefix)
{
    parray_t *list = parray_create(0);
    for (int i = 0; i < count; ++i)
        parray_add(list, strdup(text_of(prefix, i).c_str()));
    return list;
}

// Collapses a load's verdict: the version it found when the record came back whole, else -1, so a
// half-written file never counts as either version.
int check(bool whole, int version)
{
    return whole ? version : -1;
}

// ---- the rows ----

StoreRow dictionary_row(bool by_descriptor)
{
    // The two trailing braces leave the save and load members empty. They are filled in below.
    StoreRow row{by_descriptor ? "dictionary store by descriptor" : "dictionary store", "dic.plist", {}, {}};
    row.loads_by_descriptor = by_descriptor;
    row.plain_dictionary = true;
    // Writes n string entries "k0".."k(n-1)" and then an integer "version". The version key is
    // what the load uses to tell the small file from the large one.
    row.save = [](const std::string &path, int version) {
        Owned<dic_t, dic_destroy> d(dic_create());
        // The same large count of 6000 must appear in the load's check below, or a whole file
        // would read as -1.
        const int n = entries(version, 6000);
        for (int i = 0; i < n; ++i)
            dic_set_str(d.get(), ("k" + std::to_string(i)).c_str(), text_of("v", i).c_str());
        dic_set_int(d.get(), "version", version);
        return dic_save_to_file(d.get(), path.c_str());
    };
    // Reads the dictionary either by path or through a descriptor, depending on the row, so both
    // load routes see the same files.
    row.load = [by_descriptor](const std::string &path) {
        Owned<dic_t, dic_destroy> d;
        if (by_descriptor) {
            // Opens read-only with O_NONBLOCK, so the open itself does not wait if something other
            // than a regular file is at the path. O_CLOEXEC keeps the descriptor out of any child
            // that is started.
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return -1;
            d.reset(dic_load_from_fd(fd));
            // The descriptor is closed here once dic_load_from_fd returns, whether or not the load
            // produced a dictionary.
            close(fd);
        } else {
            d.reset(dic_load_from_file(path.c_str()));
        }
        if (!d)
            return -1;
        const int version = dic_get_int(d.get(), "version");
        // The count includes the "version" key itself. For version 0, the check wants 3 + 1 = 4
        // entries and for version 1 it wants 6001. Any other version value is -1.
        return version == 0 || version == 1 ? check(dic_get_count(d.get()) == entries(version, 6000) + 1, version)
                                            : -1;
    };
    return row;
}

StoreRow sysconf_row()
{
    StoreRow row{"system settings", "hvcsysconf.plist", {}, {}};
    // The version rides in loglevel as 3 + version, and the list of failover servers carries the
    // size: 3 servers or 5000.
    row.save = [](const std::string &path, int version) {
        Owned<hvcsysconf_t, hvcsysconf_destroy> c(hvcsysconf_create());
        c->loglevel = 3 + version;
        c->update_failover_servers = texts(entries(version, 5000), "server");
        return hvcsysconf_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<hvcsysconf_t, hvcsysconf_destroy> c(hvcsysconf_create());
        // A file whose load left no server list counts as not loaded, since the version test below
        // needs the list to count.
        if (hvcsysconf_load_from_file(c.get(), path.c_str()) != 0 || c->update_failover_servers == nullptr)
            return -1;
        // Undoes the encoding made at save. A loglevel of 4 gives version 1, and a loglevel with
        // no matching save gives a version outside 0..1 and so -1.
        const int version = c->loglevel - 3;
        return version == 0 || version == 1
                   ? check(parray_count(c->update_failover_servers) == entries(version, 5000), version)
                   : -1;
    };
    return row;
}

StoreRow custom_row()
{
    // This row sets a fifth StoreRow member to HVCC_CUSTOM_CONF_FILE and gives no save of its own.
    StoreRow row{"custom settings", "custom.plist", {}, {}, HVCC_CUSTOM_CONF_FILE};
    // The path is ignored, because cusconf_load takes no path. Only version 0 is reported, when
    // VPNOnly is 1, and every other outcome is -1.
    row.load = [](const std::string &) {
        cusconf_t *c = cusconf_load();
        const int version = c->VPNOnly == 1 ? 0 : -1;
        cusconf_destroy(c);
        return version;
    };
    return row;
}

StoreRow vpn_row()
{
    StoreRow row{"VPN profiles", "vpn.plist", {}, {}};
    // The version is stored in auto_start_only_off_net, and the size is the number of profiles: 3
    // or 400.
    row.save = [](const std::string &path, int version) {
        Owned<vpnconf_t, vpnconf_destroy> c(vpnconf_create());
        c->auto_start_only_off_net = version;
        // A single heap profile is refilled for each index. The memset clears it first, so no
        // name, server or comment text carries over from the previous round.
        auto p = std::make_unique<vpn_profile_t>();
        for (int i = 0; i < entries(version, 400); ++i) {
            std::memset(p.get(), 0, sizeof *p);
            std::snprintf(p->name, sizeof p->name, "profile %d", i);
            std::snprintf(p->settings.ssl.server, sizeof p->settings.ssl.server, "gw%d.example", i);
            std::snprintf(p->comment, sizeof p->comment, "%s", text_of("c", i).c_str());
            // The load expects one profile per call here, so profiles that differ by name must
            // each be kept as their own entry.
            vpnconf_set_profile(c.get(), p.get());
        }
        return vpnconf_save_config_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<vpnconf_t, vpnconf_destroy> c(vpnconf_create());
        // The load reports failure as nonzero. A record that loads is then judged by its flag
        // value and its profile count.
        if (vpnconf_load_frome_file(c.get(), path.c_str(), -1) != 0)
            return -1;
        const int version = c->auto_start_only_off_net;
        return version == 0 || version == 1 ? check(parray_count(c->profiles) == entries(version, 400), version) : -1;
    };
    return row;
}

StoreRow webfilter_row()
{
    StoreRow row{"web filter", "wf.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<wfconf_t, wfconf_destroy> c(wfconf_create());
        // The version is stored as browser_read_time_threshold = 100 + version, and the size is
        // the number of URL rules added to the active profile: 3 or 4000.
        c->browser_read_time_threshold = 100 + version;
        wfprofile_t *p = wfconf_get_active_profile(c.get());
        for (int i = 0; i < entries(version, 4000); ++i)
            wfprofile_add_url(p, ("host" + std::to_string(i) + ".example/path").c_str(), 1, WF_MATCH_PLAIN);
        return wfconf_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<wfconf_t, wfconf_destroy> c(wfconf_create());
        if (wfconf_load_from_file(c.get(), path.c_str()) != 0)
            return -1;
        const int version = c->browser_read_time_threshold - 100;
        const wfprofile_t *p = wfconf_get_active_profile(c.get());
        // A file that loads but has no active profile counts as unrecognised, as does any version
        // other than 0 or 1.
        return (version == 0 || version == 1) && p ? check(p->rule_count == entries(version, 4000), version) : -1;
    };
    // Every top-level setting and profile field here has a type or range the record cannot hold.
    // There are negatives, integers above 32 and 64 bits, strings where numbers go, a real, a date
    // and keys the store does not know, some of them nested.
    row.not_understood =
        "<key>wf_enabled</key><integer>-7</integer>"
        "<key>block_unrated_urls</key><integer>4294967297</integer>"
        "<key>allow_partial_match</key><string>42</string>"
        "<key>browser_read_time_threshold</key><real>2.5</real>"
        "<key>check_first_url_request_only</key><integer>18446744073709551615</integer>"
        "<key>cat_db_version</key><true/>"
        "<key>active_profile</key><integer>3</integer>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>"
        "<key>profiles</key><dict>"
        "<key>0</key><dict><key>name</key><string>Default Profile</string>"
        "<key>enable_safe_search</key><integer>-3</integer><key>svk_port</key><string>x</string>"
        "<key>catdb_version</key><integer>9223372036854775807</integer>"
        "<key>future</key><date>2026-01-01T00:00:00Z</date><key>block_category</key><string>1-1</string>"
        "<key>cus_url</key><dict><key>0</key><string>1`a.example`0</string></dict></dict>"
        "<key>7</key><dict><key>name</key><string>Other</string><key>log_all_urls</key><integer>-1</integer></dict>"
        "</dict>";
    // Names the top-level key that load_and_save rewrites when asked to change something. The
    // other keys in not_understood are only carried through a load and save.
    row.changed_key = "wf_enabled";
    // Returns -100 when the load fails, a value kept apart from whatever the save returns, so a
    // caller can tell which step refused.
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<wfconf_t, wfconf_destroy> c(wfconf_create());
        if (wfconf_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->wf_enabled = 0;
        return wfconf_save_to_file(c.get(), path.c_str());
    };
    return row;
}

StoreRow firewall_row()
{
    StoreRow row{"application firewall", "fwap.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<fwconf_t, fwconf_destroy> c(fwconf_create());
        c->fw_ips_enabled = version;
        // Builds the id list "100001,100002,...," with a trailing comma. The small version is
        // "100001,100002,100003,", and the load expects compliance_count to match the number of
        // ids.
        std::string ids;
        for (int i = 1; i <= entries(version, 4000); ++i)
            ids += std::to_string(100000 + i) + ",";
        fwconf_set_compliance_app(c.get(), ids.c_str());
        // Each policy gets one rule, and the count is 3 or 300. The load requires both the
        // compliance count and the policy count, so each list has to survive on its own.
        for (int i = 0; i < entries(version, 300); ++i) {
            fwpolicy_t *p = fwpolicy_create(i, ("policy " + std::to_string(i)).c_str());
            fwpolicy_add_rule(p, 0, "C:3:5:V:0", 1);
            fwconf_add_policy(c.get(), p);
        }
        return fwconf_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<fwconf_t, fwconf_destroy> c(fwconf_create());
        if (fwconf_load_from_file(c.get(), path.c_str()) != 0)
            return -1;
        const int version = c->fw_ips_enabled;
        // Both counts have to match the same version for the file to be recognised. A file with
        // the right ids but a short policy list is -1.
        return version == 0 || version == 1
                   ? check(c->compliance_count == entries(version, 4000) &&
                               parray_count(c->policies) == entries(version, 300),
                           version)
                   : -1;
    };
    // Fields of the wrong type or range at the top level and inside a policy, among them an id
    // list with empty and negative items, plus keys the store does not know.
    row.not_understood =
        "<key>fw_enabled</key><integer>-7</integer>"
        "<key>fw_ips_enabled</key><integer>4294967297</integer>"
        "<key>disable_blocking_alerts</key><string>42</string>"
        "<key>compliance_blocked_applications</key><string>5,3,,-2,0,9</string>"
        "<key>active_policy</key><real>1.5</real>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>"
        "<key>policies</key><dict><key>0</key><dict><key>name</key><string>P</string>"
        "<key>unknown_application_action</key><integer>-4294967297</integer>"
        "<key>future</key><integer>18446744073709551615</integer></dict></dict>";
    row.changed_key = "fw_enabled";
    // Loads, sets fw_enabled to 0 when `change` is set, and saves to the same path. A failed load
    // returns -100 without any save.
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<fwconf_t, fwconf_destroy> c(fwconf_create());
        if (fwconf_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->fw_enabled = 0;
        return fwconf_save_to_file(c.get(), path.c_str());
    };
    return row;
}

StoreRow antivirus_row()
{
    StoreRow row{"antivirus", "av.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<avconfig_t, avconfig_destroy> c(avconfig_create());
        // The version is stored in QuarantineCullage as 50 + version, and the size is the number
        // of real-time scan folders: 3 or 5000.
        c->QuarantineCullage = 50 + version;
        c->rt_settings.ScanFolders = texts(entries(version, 5000), "/Users/folder");
        return avconfig_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<avconfig_t, avconfig_destroy> c(avconfig_create());
        // A load that leaves ScanFolders null is treated like a failed load, because the count
        // check needs the list.
        if (avconfig_load_from_file(c.get(), path.c_str()) != 0 || c->rt_settings.ScanFolders == nullptr)
            return -1;
        const int version = c->QuarantineCullage - 50;
        return version == 0 || version == 1
                   ? check(parray_count(c->rt_settings.ScanFolders) == entries(version, 5000), version)
                   : -1;
    };
    // Covers the top level, the real-time and on-demand settings and a scheduled scan entry, each
    // with values of the wrong type or range and a key the store does not know.
    row.not_understood =
        "<key>Enabled</key><integer>-7</integer>"
        "<key>AVRemovable</key><integer>4294967297</integer>"
        "<key>AVMultiProcessLimit</key><string>42</string>"
        "<key>QuarantineCullage</key><real>7.5</real>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>"
        "<key>RTProtectionSettings</key><dict><key>RTProtectionEnabled</key><integer>-1</integer>"
        "<key>ScanOptions</key><integer>18446744073709551615</integer><key>future</key><true/>"
        "<key>ScanFolders</key><dict><key>0</key><string>/a</string></dict></dict>"
        "<key>OnDemandScanSettings</key><dict><key>EmulatorTimeout</key><string>x</string></dict>"
        "<key>ScheduledScans</key><dict><key>0</key><dict><key>Enabled</key><integer>-2</integer>"
        "<key>Time</key><string>18:30</string><key>future</key><integer>5</integer></dict></dict>";
    row.changed_key = "Enabled";
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<avconfig_t, avconfig_destroy> c(avconfig_create());
        if (avconfig_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->Enabled = 0;
        return avconfig_save_to_file(c.get(), path.c_str());
    };
    return row;
}

StoreRow vulscan_row()
{
    StoreRow row{"vulnerability scan", "vulscan.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<vulscanconf_t, vulscanconf_destroy> c(vulscanconf_create());
        // This record has no list, so the small and large versions differ only in ScheduleType, 7
        // or 8, and ScheduleOnTime, "10:30:00" or "11:30:00".
        c->ScheduleType = 7 + version;
        std::snprintf(c->ScheduleOnTime, sizeof c->ScheduleOnTime, "%02d:30:00", 10 + version);
        return vulscanconf_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<vulscanconf_t, vulscanconf_destroy> c(vulscanconf_create());
        if (vulscanconf_load_from_file(c.get(), path.c_str()) != 0)
            return -1;
        const int version = c->ScheduleType - 7;
        // The time has to match the version taken from ScheduleType, so a file that mixes the two
        // fields is -1.
        return version == 0 || version == 1
                   ? check(std::string(c->ScheduleOnTime) == (version ? "11:30:00" : "10:30:00"), version)
                   : -1;
    };
    // Among the values the record cannot take is a time with a leading space and single-digit
    // fields.
    row.not_understood =
        "<key>Enabled</key><integer>-7</integer>"
        "<key>ScheduledScanEnabled</key><integer>4294967297</integer>"
        "<key>ScheduledScanType</key><string>42</string>"
        "<key>ScheduleType</key><real>1.5</real>"
        "<key>ScheduleOnDay</key><integer>-3</integer>"
        "<key>ScheduleOnTime</key><string> 9:5:0</string>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>";
    row.changed_key = "Enabled";
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<vulscanconf_t, vulscanconf_destroy> c(vulscanconf_create());
        if (vulscanconf_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->Enabled = 0;
        return vulscanconf_save_to_file(c.get(), path.c_str());
    };
    return row;
}

StoreRow kavo_row()
{
    StoreRow row{"single sign-on agent", "kavo.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<kavoconfig_t, kavoconfig_destroy> c(kavoconfig_create());
        // The version is stored as Port = 9000 + version. ServerAddress is 500 copies of 'a' for
        // version 0 and 'b' for version 1.
        c->Port = 9000 + version;
        // snprintf stops at the buffer's size. The load's comparison with the full 500 characters
        // therefore only passes when ServerAddress holds at least 501 bytes.
        std::snprintf(c->ServerAddress, sizeof c->ServerAddress, "%s", std::string(500, 'a' + version).c_str());
        std::snprintf(c->PreSharedKey, sizeof c->PreSharedKey, "key %d", version);
        return kavoconfig_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<kavoconfig_t, kavoconfig_destroy> c(kavoconfig_create());
        if (kavoconfig_load_from_file(c.get(), path.c_str()) != 0)
            return -1;
        const int version = c->Port - 9000;
        return version == 0 || version == 1
                   ? check(std::string(c->ServerAddress) == std::string(500, 'a' + version) &&
                               std::string(c->PreSharedKey) == "key " + std::to_string(version),
                           version)
                   : -1;
    };
    row.not_understood =
        "<key>Enabled</key><integer>-7</integer>"
        "<key>Port</key><integer>4294967297</integer>"
        "<key>ServerAddress</key><integer>42</integer>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>";
    // This row's changed key is Port, the same field that carries the version, so a changed record
    // reloads with Port 0 and version -9000, which is -1.
    row.changed_key = "Port";
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<kavoconfig_t, kavoconfig_destroy> c(kavoconfig_create());
        if (kavoconfig_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->Port = 0;
        return kavoconfig_save_to_file(c.get(), path.c_str());
    };
    return row;
}

StoreRow epctrl_row()
{
    StoreRow row{"endpoint control", "epctrl.plist", {}, {}};
    row.save = [](const std::string &path, int version) {
        Owned<epconf_t, epconf_destroy> c(epconf_create());
        // The version is stored as ka_timeout = 600 + version, and the size is the number of
        // discovered gateways: 3 or 150.
        c->ka_timeout = 600 + version;
        for (int i = 0; i < entries(version, 150); ++i) {
            discovered_pellarock_t gw{};
            std::snprintf(gw.serial, sizeof gw.serial, "SN%04d", i);
            std::snprintf(gw.address, sizeof gw.address, "10.0.%d.%d", i / 250, i % 250);
            std::snprintf(gw.label, sizeof gw.label, "gateway %d", i);
            gw.port = 8013;
            // The gateway is a stack value refilled on each round and passed by address. The load
            // counts what the record has kept.
            epconf_add_discovered_pellarock(c.get(), &gw);
        }
        return epconf_save_to_file(c.get(), path.c_str());
    };
    row.load = [](const std::string &path) {
        Owned<epconf_t, epconf_destroy> c(epconf_create());
        if (epconf_load_from_file(c.get(), path.c_str()) != 0 || c->discovered == nullptr)
            return -1;
        const int version = c->ka_timeout - 600;
        return version == 0 || version == 1 ? check(parray_count(c->discovered) == entries(version, 150), version)
                                            : -1;
    };
    // Strings that should split on '|' but hold an empty field or a port that is not a number,
    // next to top-level values of the wrong type.
    row.not_understood =
        "<key>KA_TIMEOUT</key><integer>-7</integer>"
        "<key>HVC_QUARANTINED</key><integer>4294967297</integer>"
        "<key>PLK_REG_STATUS</key><string>1</string>"
        "<key>PLK_ADDRESS</key><integer>5</integer>"
        "<key>HVC_ONNET_ADDRESSES</key><string>a||b</string>"
        "<key>HVC_DISCOVERED_PLK</key><string>S|L|A|not a port</string>"
        "<key>written_by_a_newer_version</key><dict><key>x</key><array><string>y</string><true/></array></dict>"
    "<key>beyond_the_signed_range</key><integer>18446744073709551615</integer>";
    row.changed_key = "KA_TIMEOUT";
    row.load_and_save = [](const std::string &path, bool change) {
        Owned<epconf_t, epconf_destroy> c(epconf_create());
        if (epconf_load_from_file(c.get(), path.c_str()) != 0)
            return -100;
        if (change)
            c->ka_timeout = 0;
        return epconf_save_to_file(c.get(), path.c_str());
    };
    return row;
}

std::vector<StoreRow> rows()
{
    // Eleven rows in all. The dictionary store appears twice, once loading by path and once by
    // descriptor, and each row runs every StoreFileTest test.
    return {dictionary_row(false), dictionary_row(true), sysconf_row(), custom_row(), vpn_row(),
            webfilter_row(),       firewall_row(),       antivirus_row(), vulscan_row(), kavo_row(),
            epctrl_row()};
}

std::string row_name(const ::testing::TestParamInfo<StoreRow> &info)
{
    // Parameter names for gtest may hold only letters, digits and '_', so every other character
    // becomes '_'. For example, "system settings" becomes "system_settings".
    std::string name;
    for (const char *p = info.param.name; *p; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, StoreFileTest, ::testing::ValuesIn(rows()), row_name);

// A file that parses but lacks what its store needs (the list every load
// walks) does not load, and then no save of that record goes over it: root's
// firewall reset, which saves whatever the load made, included.
TEST(StoreLoad, AFileThatParsesButDoesNotLoadIsNotSavedOver)
{
    MacRoot root;
    std::filesystem::create_directories(root.path("/stores"));
    // The header has no DOCTYPE, which is enough for a file that parses.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    struct Row {
        const char *what;
        std::string body;
        std::function<std::pair<int, int>(const std::string &)> load_and_save;
    };
    // Each entry writes a file that parses, then loads and saves it, returning the pair (load
    // result, save result). Both must be nonzero, and the file's bytes must come through
    // unchanged.
    const std::vector<Row> rows = {
        {"firewall without its policies",
         "<key>fw_enabled</key><integer>0</integer>"
         "<key>compliance_blocked_applications</key><string>5,6</string>"
         "<key>written_by_a_newer_version</key><string>keep me</string>",
         [](const std::string &path) {
             Owned<fwconf_t, fwconf_destroy> c(fwconf_create());
             const int loaded = fwconf_load_from_file(c.get(), path.c_str());
             // The fields are changed after the failed load, so a save that did write would
             // produce different bytes and fail the comparison below.
             c->fw_enabled = 1;
             c->fw_ips_enabled = 0;
             return std::make_pair(loaded, fwconf_save_to_file(c.get(), path.c_str()));
         }},
        {"firewall with policies of another kind",
         "<key>policies</key><string>a text</string>"
         "<key>written_by_a_newer_version</key><string>keep me</string>",
         [](const std::string &path) {
             Owned<fwconf_t, fwconf_destroy> c(fwconf_create());
             const int loaded = fwconf_load_from_file(c.get(), path.c_str());
             return std::make_pair(loaded, fwconf_save_to_file(c.get(), path.c_str()));
         }},
        {"web filter without its profiles",
         "<key>wf_enabled</key><integer>1</integer>"
         "<key>written_by_a_newer_version</key><string>keep me</string>",
         [](const std::string &path) {
             Owned<wfconf_t, wfconf_destroy> c(wfconf_create());
             const int loaded = wfconf_load_from_file(c.get(), path.c_str());
             return std::make_pair(loaded, wfconf_save_to_file(c.get(), path.c_str()));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = root.path("/stores/store.plist");
        {
            // The inner scope closes the stream, flushing the bytes to disk before `before` is
            // read from the same path.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << head << row.body << "\n</dict>\n</plist>\n";
        }
        const std::string before = file_bytes(path);
        // Every entry reuses one path, and the next entry overwrites it with trunc before reading
        // it back.
        const auto [loaded, saved] = row.load_and_save(path);
        EXPECT_NE(loaded, 0) << "the load took a file its store cannot read";
        EXPECT_NE(saved, 0) << "saved over a file that did not load";
        EXPECT_EQ(file_bytes(path), before) << "the file changed";
    }
}

}  // namespace hvc::test

namespace hvc::test {
namespace {

std::string value_of(const std::string &text, const std::string &key)
{
    // Looks only at the first occurrence of the key, wherever it is nested.
    const size_t k = text.find("<key>" + key + "</key>");
    if (k == std::string::npos)
        return "(none)";
    // Starts the search at 11 characters past the key's text, the combined length of "<key>" and
    // "</key>", to reach the value's opening tag. The value runs up to the next "</".
    const size_t open = text.find('<', k + key.size() + 11), close = text.find("</", open);
    // The result keeps the opening tag. For example,
    // "<key>ServerPort</key><integer>8443</integer>" gives "<integer>8443", which is the form
    // port_after uses.
    return text.substr(open, close - open);
}

}  // namespace

// A profile's port that the load could not take goes back as the file held
// it when the caller leaves it; only a record with no port at all gets the
// default one.
TEST(StoreLoad, AnUnchangedProfileKeepsItsFilesPort)
{
    MacRoot root;
    std::filesystem::create_directories(root.path("/stores"));
    const std::string path = root.path("/stores/vpn.plist");
    struct Row {
        const char *what;
        const char *keys;
        const char *port_after;
    };
    // Three rows hold a port in the file, with no server, negative or above 32 bits, and each must
    // come back exactly as written. Only the row with no ServerPort key gets "<integer>443".
    const std::vector<Row> rows = {
        {"a port without a server", "<key>ServerPort</key><integer>8443</integer>", "<integer>8443"},
        {"a negative port", "<key>Server</key><string>gw</string><key>ServerPort</key><integer>-5</integer>",
         "<integer>-5"},
        {"a port beyond 32 bits",
         "<key>Server</key><string>gw</string><key>ServerPort</key><integer>4294967297</integer>",
         "<integer>4294967297"},
        {"no port at all", "<key>Server</key><string>gw</string><key>EnableCustomPort</key><integer>0</integer>",
         "<integer>443"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row overwrites the file with a single profile "p" of VpnType 0, plus that row's
        // keys.
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
               "<key>Profiles</key><dict><key>p</key><dict><key>Name</key><string>p</string>"
               "<key>VpnType</key><integer>0</integer>"
            << row.keys << "</dict></dict></dict>\n</plist>\n";
        Owned<vpnconf_t, vpnconf_destroy> c(vpnconf_create());
        // Both steps must succeed for the comparison to be meaningful, so ASSERT ends this row's
        // run at the first failure.
        ASSERT_EQ(vpnconf_load_frome_file(c.get(), path.c_str(), -1), 0);
        ASSERT_EQ(vpnconf_save_config_to_file(c.get(), path.c_str()), 0);
        EXPECT_EQ(value_of(file_bytes(path), "ServerPort"), row.port_after);
    }
}

// A load that failed marks the record: once the file would read again, the
// record's save still does not stand in for what could not be read.
TEST(StoreLoad, AnEndpointRecordWhoseLoadFailedIsNotSavedLater)
{
    MacRoot root;
    std::filesystem::create_directories(root.path("/stores"));
    const std::string path = root.path("/stores/epctrl.plist");
    const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>"
                             "<key>HVC_QUARANTINED</key><integer>1</integer>"
                             "<key>PLK_ADDRESS</key><string>plk.corp</string></dict>\n</plist>\n";
    // While the load runs something that does not read is at the path.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // A FIFO, not a file, stands at the path during this load, so it must report failure.
    Owned<epconf_t, epconf_destroy> c(epconf_create());
    EXPECT_NE(epconf_load_from_file(c.get(), path.c_str()), 0);
    // Replaces the FIFO with a regular file that holds a valid record, so that only the earlier
    // failed load can explain the save's refusal.
    ASSERT_EQ(unlink(path.c_str()), 0);
    std::ofstream(path, std::ios::binary) << text;
    // The save must still refuse and leave the newly written text byte for byte as it was.
    EXPECT_NE(epconf_save_to_file(c.get(), path.c_str()), 0);
    EXPECT_EQ(file_bytes(path), text);
}

}  // namespace hvc::test
