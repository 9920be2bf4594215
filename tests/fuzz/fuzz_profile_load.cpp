// Profile files as found in a user's home: any bytes, either format.

#include "profile.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// One folder per run, removed at exit (a plain array outlives the exit handlers).
char scratch[] = "/tmp/fuzz-profile-XXXXXX";

void remove_scratch()
{
    for (const char *name : {"/in", "/out"})
        unlink((std::string(scratch) + name).c_str());
    rmdir(scratch);
}

const char *scratch_dir()
{
    static const bool made = [] {
        if (!mkdtemp(scratch))
            abort();
        atexit(remove_scratch);
        return true;
    }();
    (void)made;
    return scratch;
}

int count(const profile_store *s)
{
    int n = 0;
    free(profile_names(s, &n));
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string in = std::string(scratch_dir()) + "/in", out = std::string(scratch_dir()) + "/out";
    FILE *f = fopen(in.c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);

    profile_store *s = profile_store_load(in.c_str());
    if (!s)
        return 0;
    const char *current = profile_store_get_current(s);
    if (current)
        profile_get_server(s, current);

    // What the store saves, it reads back whole.
    if (profile_store_save(s, out.c_str()) == PROFILE_SAVE_OK) {
        profile_store *back = profile_store_load(out.c_str());
        if (!back || profile_store_load_result(back) != PROFILE_LOAD_OK || count(back) != count(s))
            __builtin_trap();
        profile_store_free(back);
    }
    // A file the store could not take in is never saved over.
    if (profile_store_load_result(s) != PROFILE_LOAD_OK && profile_store_save(s, in.c_str()) != PROFILE_SAVE_REFUSED)
        __builtin_trap();
    profile_store_free(s);
    return 0;
}
