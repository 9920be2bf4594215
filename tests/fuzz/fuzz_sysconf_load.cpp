// hvcsysconf.plist as found on disk: any bytes. A file that loads must also
// save and load again.

#include "common/hvc_sys_config.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

char scratch[] = "/tmp/fuzz-sysconf-XXXXXX";

void remove_scratch()
{
    for (const char *name : {"/in.plist", "/out.plist"})
        unlink((std::string(scratch) + name).c_str());
    rmdir(scratch);
}

const std::string &scratch_dir()
{
    static const std::string dir = [] {
        if (!mkdtemp(scratch))
            abort();
        atexit(remove_scratch);
        // The custom settings are looked up under this root, where there are none.
        setenv("HVC_MACOS_ROOT", scratch, 1);
        return std::string(scratch);
    }();
    return dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = scratch_dir() + "/in.plist";
    const std::string out = scratch_dir() + "/out.plist";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    hvcsysconf_t *conf = hvcsysconf_create();
    if (!conf)
        return 0;
    if (hvcsysconf_load_from_file(conf, in.c_str()) == 0) {
        if (hvcsysconf_save_to_file(conf, out.c_str()) != 0)
            abort();
        hvcsysconf_t *again = hvcsysconf_create();
        if (!again || hvcsysconf_load_from_file(again, out.c_str()) != 0)
            abort();
        hvcsysconf_destroy(again);
    }
    hvcsysconf_destroy(conf);
    return 0;
}
