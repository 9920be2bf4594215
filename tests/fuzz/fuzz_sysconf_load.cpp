// hvcsysconf.plist as found on disk: any bytes. A file that loads must save
// and load again, or its save be refused with the file left as it was.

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
    for (const char *name : {"/in.plist"})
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

std::string slurp(const std::string &path)
{
    std::string text;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = scratch_dir() + "/in.plist";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    hvcsysconf_t *conf = hvcsysconf_create();
    if (!conf)
        return 0;
    if (hvcsysconf_load_from_file(conf, in.c_str()) == 0) {
        // The save over the input: refused only for what the writer cannot
        // hold whole (a text with a NUL inside), and then nothing changed.
        const std::string before = slurp(in);
        if (hvcsysconf_save_to_file(conf, in.c_str()) != 0) {
            if (slurp(in) != before)
                abort();
        } else {
            hvcsysconf_t *again = hvcsysconf_create();
            if (!again || hvcsysconf_load_from_file(again, in.c_str()) != 0)
                abort();
            hvcsysconf_destroy(again);
        }
    }
    hvcsysconf_destroy(conf);
    return 0;
}
