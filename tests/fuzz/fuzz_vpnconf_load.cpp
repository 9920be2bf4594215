// vpn.plist as the profile store loads it, through a descriptor; then what
// was loaded is saved, loaded again, saved and loaded once more: the last two
// loads must agree on every profile that the file can carry whole (all but
// SSL-VPN profiles without a server, which keep their common fields only).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "vpn/vpnctl/libvpn.h"

namespace {

int memfd_with(const uint8_t *data, size_t size)
{
    int fd = memfd_create("vpnplist", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Saves the record and loads the result into a new record. A record whose
// file did not load (`loaded` other than 0 and -4) may refuse the save.
vpnconf_t *saved_and_loaded(vpnconf_t *conf, int loaded = 0)
{
    int fd = memfd_create("vpnplist2", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    vpnconf_t *back = nullptr;
    const int rc = vpnconf_save_config_to_fd(conf, fd);
    if (rc == 0) {
        lseek(fd, 0, SEEK_SET);
        back = vpnconf_get_config_from_fd(fd);
    } else if (rc != -3 && rc != -1 && !(rc == VPNCONF_SAVE_REFUSED && loaded != 0 && loaded != -4)) {
        // only a profile that cannot be written whole, a kept value the
        // writer cannot hold whole (-1: a text with a NUL), or a file that
        // did not load, stop a save
        __builtin_trap();
    } else if (lseek(fd, 0, SEEK_END) != 0) {
        __builtin_trap(); // a refused save wrote something
    }
    close(fd);
    return back;
}

std::map<std::string, const vpn_profile_t *> whole_profiles(vpnconf_t *conf)
{
    std::map<std::string, const vpn_profile_t *> out;
    for (int i = 0; i < parray_count(conf->profiles); ++i) {
        auto *p = static_cast<const vpn_profile_t *>(parray_at(conf->profiles, i));
        if (p->vpn_type == VPN_TYPE_SSL && p->settings.ssl.server[0] == '\0')
            continue;
        out[p->name] = p;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_with(data, size);
    if (fd < 0)
        return 0;
    vpnconf_t *conf = vpnconf_create();
    if (conf) {
        const int loaded = vpnconf_load_frome_file(conf, nullptr, fd);
        int n = parray_count(conf->profiles);
        for (int i = 0; i < n; ++i) {
            auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
            if (p == nullptr || p->name[0] == '\0' || vpnconf_get_profile(conf, p->name) == nullptr)
                __builtin_trap();
        }
        if (vpnconf_t *b = saved_and_loaded(conf, loaded)) {
            if (vpnconf_t *c = saved_and_loaded(b)) {
                const auto pb = whole_profiles(b), pc = whole_profiles(c);
                if (pb.size() != pc.size())
                    __builtin_trap();
                for (const auto &[name, p] : pb) {
                    auto it = pc.find(name);
                    if (it == pc.end() || std::memcmp(p, it->second, sizeof *p) != 0)
                        __builtin_trap();
                }
                if (std::strcmp(b->default_name, c->default_name) != 0 || std::strcmp(b->auto_start, c->auto_start) != 0)
                    __builtin_trap();
                vpnconf_destroy(c);
            }
            vpnconf_destroy(b);
        }
        vpnconf_delete_readonly_profile(conf);
        vpnconf_destroy(conf);
    }
    close(fd);
    return 0;
}
