// Settings files as a service finds them in the configuration folder: any
// bytes, read by every settings store's loader and written back; a save
// must read back to the same record, and a refused save change nothing.

#include "common/serv_api/antivirus/av_api.h"
#include "common/serv_api/appfirwall/fwconf.h"
#include "common/serv_api/kavo/kavo_conf.h"
#include "common/serv_api/vulscan/vulscan_conf.h"
#include "common/serv_api/webfilter/wfconf.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

char scratch[] = "/tmp/fuzz-stores-XXXXXX";

void remove_scratch()
{
    for (const char *name : {"/in", "/out"})
        unlink((std::string(scratch) + name).c_str());
    rmdir(scratch);
}

const std::string &path(const char *name)
{
    static const bool made = [] {
        if (!mkdtemp(scratch))
            abort();
        atexit(remove_scratch);
        return true;
    }();
    (void)made;
    static std::string in = std::string(scratch) + "/in", out = std::string(scratch) + "/out";
    return name[0] == 'i' ? in : out;
}

std::string slurp(const std::string &file)
{
    std::string text;
    if (FILE *f = fopen(file.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Loads the input into a fresh record and saves it; what the save wrote must
// load into a record that saves the very same file again (load(save(x)) is
// x), and a refused save must leave the file as it was.
template <class Rec, class Create, class Load, class Save, class Destroy>
void cycle(Create create, Load load, Save save, Destroy destroy)
{
    Rec *rec = create();
    if (!rec)
        return;
    load(rec, path("in").c_str());
    const std::string before = slurp(path("in"));
    if (save(rec, path("in").c_str()) != 0) {
        if (slurp(path("in")) != before)
            abort();
        destroy(rec);
        return;
    }
    const std::string first = slurp(path("in"));
    destroy(rec);
    rec = create();
    if (!rec)
        return;
    if (load(rec, path("in").c_str()) != 0 || save(rec, path("out").c_str()) != 0 || slurp(path("out")) != first)
        abort();
    destroy(rec);
}

void write_input(const uint8_t *data, size_t size)
{
    FILE *f = fopen(path("in").c_str(), "wb");
    if (!f)
        abort();
    fwrite(data, 1, size, f);
    fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    write_input(data, size);
    cycle<wfconf_t>(wfconf_create, wfconf_load_from_file, wfconf_save_to_file, wfconf_destroy);
    write_input(data, size);
    cycle<fwconf_t>(fwconf_create, fwconf_load_from_file, fwconf_save_to_file, fwconf_destroy);
    write_input(data, size);
    cycle<avconfig_t>(avconfig_create, avconfig_load_from_file, avconfig_save_to_file, avconfig_destroy);
    write_input(data, size);
    cycle<vulscanconf_t>(vulscanconf_create, vulscanconf_load_from_file, vulscanconf_save_to_file, vulscanconf_destroy);
    write_input(data, size);
    // The agent store's save derives a key for its secret: loading is the
    // part that reads outside bytes, and it is kept quick enough to fuzz.
    if (kavoconfig_t *k = kavoconfig_create()) {
        kavoconfig_load_from_file(k, path("in").c_str());
        kavoconfig_destroy(k);
    }

    // The descriptor loaders read the same bytes through a mapping.
    int fd = open(path("in").c_str(), O_RDONLY);
    if (fd >= 0) {
        if (wfconf_t *w = wfconf_create()) {
            wfconf_load_from_fd(w, fd);
            wfconf_destroy(w);
        }
        if (fwconf_t *c = fwconf_create()) {
            fwconf_load_from_fd(c, fd);
            fwconf_destroy(c);
        }
        if (vulscanconf_t *v = vulscanconf_create()) {
            vulscanconf_load_from_fd(v, fd);
            vulscanconf_destroy(v);
        }
        close(fd);
    }
    return 0;
}
