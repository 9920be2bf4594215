// vpn.plist as the profile store loads it, through a descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "vpn/vpnctl/libvpn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = memfd_create("vpnplist", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        __builtin_trap();
    lseek(fd, 0, SEEK_SET);
    vpnconf_t *conf = vpnconf_create();
    if (conf) {
        vpnconf_load_frome_file(conf, nullptr, fd);
        int n = parray_count(conf->profiles);
        for (int i = 0; i < n; ++i) {
            auto *p = static_cast<vpn_profile_t *>(parray_at(conf->profiles, i));
            if (p == nullptr || p->name[0] == '\0' || vpnconf_get_profile(conf, p->name) == nullptr)
                __builtin_trap();
        }
        vpnconf_delete_readonly_profile(conf);
        vpnconf_destroy(conf);
    }
    close(fd);
    return 0;
}
