// The uninstaller's two settings files from arbitrary bytes: the
// endpoint-control store (with its list texts and stored secrets) and the
// rebranding texts.
#include "common/gmsg.h"
#include "uninstall/epctrl.h"
#include "uninstall/rebrand.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Keep the device-identifier lookup off the machine's own folders.
    char dir[] = "/tmp/fuzz-uninstall-XXXXXX";
    if (mkdtemp(dir))
        setenv("HVC_MACOS_ROOT", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const int fd = memfd_create("store", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    if (epconf_t *conf = epconf_create()) {
        if (epconf_load_from_file(conf, path.c_str()) == 0) {
            // Whatever loaded must save again.
            const int out = memfd_create("out", MFD_CLOEXEC);
            if (out >= 0) {
                epconf_save_to_fd(conf, out);
                close(out);
            }
        }
        epconf_destroy(conf);
    }
    if (gmsg_t *map = load_rebrand_map(path.c_str())) {
        gmsg_get_str(map, "ProductName");
        gmsg_release(map);
    }
    close(fd);
    return 0;
}
