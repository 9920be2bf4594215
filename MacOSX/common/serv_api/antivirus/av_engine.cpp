/*
 * Wraps the AV engine dynamic library. aveng_load_functions opens it and resolves five entry
 * points into file-local pointers. Each aveng_ forwarder calls through its pointer only while both
 * the handle and that pointer are set, and returns -1 otherwise. A failed or repeated load unloads
 * first, so callers never see a half-resolved set. The path getters put the fixed paths under the
 * macOS root, and the version readers take the signature version from the first bytes of a
 * signature file.
 */
#include "common/serv_api/antivirus/av_engine.h"

#include "common/log.h"
#include "platform/fs/macos_root.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>

void* libhandle = nullptr;

namespace {

constexpr const char* kTag = "LIBAVENG";

avGetEngineVersion_t p_avGetEngineVersion;
avSigPatch_t p_avSigPatch;
avSigPatchSetOptions_t p_avSigPatchSetOptions;
avScanLoad_t p_avScanLoad;
avScanDestroy_t p_avScanDestroy;

// Each getter keeps its own thread_local buffer, so the returned pointer stays valid in that
// thread until the same getter runs there again.
const char* fixed_path(std::string& buf, const char* path)
{
    buf = macos_path(path);
    return buf.c_str();
}

void forget_symbols()
{
    p_avGetEngineVersion = nullptr;
    p_avSigPatch = nullptr;
    p_avSigPatchSetOptions = nullptr;
    p_avScanLoad = nullptr;
    p_avScanDestroy = nullptr;
}

template <typename Fn>
bool resolve(Fn& fn, const char* name)
{
    fn = reinterpret_cast<Fn>(dlsym(libhandle, name));
    return fn != nullptr;
}

}  // namespace

extern "C" {

const char* av_get_engine_path(void)
{
    thread_local std::string buf;
    return fixed_path(buf, AV_ENGINE_PATH);
}

const char* av_get_main_sig_path(void)
{
    thread_local std::string buf;
    return fixed_path(buf, AV_MAIN_SIG_PATH);
}

const char* av_get_ext_sig_path(void)
{
    thread_local std::string buf;
    return fixed_path(buf, AV_EXT_SIG_PATH);
}

int av_get_av_sig_version_full(const char* sigfile, char* dest, int size)
{
    // Written on every failure after the argument check, cut by snprintf to fit size.
    static const char kNoVersion[] = "000000000000000";
    if (!sigfile || !dest || size <= 0)
        return -1;
    auto no_version = [&](int rc) {
        std::snprintf(dest, static_cast<size_t>(size), "%s", kNoVersion);
        return rc;
    };
    FILE* f = std::fopen(sigfile, "rbe");
    if (!f)
        return no_version(-2);
    char version[AV_SIG_VERSION_LEN];
    // The version is the first AV_SIG_VERSION_LEN (20) bytes of the file, and all of them must be
    // decimal digits; a shorter file or any other byte gives -3.
    size_t n = std::fread(version, 1, sizeof version, f);
    std::fclose(f);
    if (n < sizeof version)
        return no_version(-3);
    for (char c : version)
        if (c < '0' || c > '9')
            return no_version(-3);
    // At most size-1 bytes are copied so the NUL fits: size 21 takes all 20 digits, size 8 takes
    // the first 7.
    size_t take = static_cast<size_t>(size) - 1 < sizeof version ? static_cast<size_t>(size) - 1 : sizeof version;
    std::memcpy(dest, version, take);
    dest[take] = '\0';
    return 0;
}

int av_get_mainsig_version_n(const char* sigfile, int* major, int* minor)
{
    if (!sigfile || !major || !minor)
        return -1;
    // Sized for every digit plus the NUL, so the full reader never cuts the text; for a version
    // beginning 12345 the result is major 12, minor 345.
    char version[AV_SIG_VERSION_LEN + 1];
    if (av_get_av_sig_version_full(sigfile, version, sizeof version) != 0)
        return -2;
    *major = (version[0] - '0') * 10 + (version[1] - '0');
    *minor = (version[2] - '0') * 100 + (version[3] - '0') * 10 + (version[4] - '0');
    return 0;
}

int aveng_load_functions(const char* libpath)
{
    // Dropping any earlier library first keeps a reload from leaking the old handle or mixing its
    // symbols with the new one's.
    aveng_unload_functions();
    libhandle = libpath ? dlopen(libpath, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!libhandle) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "failed to load %s: %s", libpath ? libpath : "", dlerror());
        return -1;
    }
    int rc = 0;
    // Names are resolved in a fixed order, and the first missing one sets the code, -2 through -6.
    if (!resolve(p_avGetEngineVersion, "avGetEngineVersion")) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "Unable to find the right fasle_get_sigversion\n");
        rc = -2;
    } else if (!resolve(p_avSigPatch, "avSigPatch")) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "Unable to find the right avSigPatch\n");
        rc = -3;
    } else if (!resolve(p_avSigPatchSetOptions, "avSigPatchSetOptions")) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "Unable to find the right avSigPatchSetOptions\n");
        rc = -4;
    } else if (!resolve(p_avScanLoad, "avScanLoad")) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "Unable to find the right avScanLoad\n");
        rc = -5;
    } else if (!resolve(p_avScanDestroy, "avScanDestroy")) {
        HVCC_LOG(kTag, HVCC_LOG_ERROR, "Unable to find the right avScanDestroy\n");
        rc = -6;
    }
    // On any missing symbol the library is closed and every pointer cleared, so the forwarders
    // return -1 instead of calling a partial set.
    if (rc != 0)
        aveng_unload_functions();
    return rc;
}

int aveng_unload_functions(void)
{
    if (libhandle)
        dlclose(libhandle);
    libhandle = nullptr;
    forget_symbols();
    return 0;
}

void aveng_avGetEngineVersion(char* buf, int size)
{
    if (libhandle && p_avGetEngineVersion)
        p_avGetEngineVersion(buf, size);
}

int aveng_avSigPatch(const char* sigfile, const char* patchfile)
{
    return (libhandle && p_avSigPatch) ? p_avSigPatch(sigfile, patchfile) : -1;
}

int aveng_avSigPatchSetOptions(int options)
{
    return (libhandle && p_avSigPatchSetOptions) ? p_avSigPatchSetOptions(options) : -1;
}

int aveng_avScanLoad(void** handle, const char* sigfile, av_scan_options_t* options)
{
    return (libhandle && p_avScanLoad) ? p_avScanLoad(handle, sigfile, options) : -1;
}

int aveng_avScanDestroy(void* handle, av_scan_options_t* options)
{
    return (libhandle && p_avScanDestroy) ? p_avScanDestroy(handle, options) : -1;
}

int aveng_verifySigFile(const char* sigfile)
{
    // Checks a signature file by loading it into a throwaway scan handle; the load's result is the
    // verdict.
    if (!libhandle)
        return -1;
    void* handle = nullptr;
    av_scan_options_t options;
    std::memset(&options, 0, sizeof options);
    options.size = sizeof options;
    int rc = aveng_avScanLoad(&handle, sigfile, &options);
    // A handle the load produced is destroyed even when the load reported failure.
    if (handle)
        aveng_avScanDestroy(handle, &options);
    return rc;
}

}  // extern "C"
