// The AV engine library: its fixed paths, the signature version reader, and
// the loader that resolves the engine's five entry points with forwarders.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define AV_ENGINE_PATH "/Library/Application Support/Quorvane/Halvicorder/bin/libav.dylib"
#define AV_MAIN_SIG_PATH "/Library/Application Support/Quorvane/Halvicorder/data/vir_high"
#define AV_EXT_SIG_PATH "/Library/Application Support/Quorvane/Halvicorder/data/vir_ext"
#define AV_SIG_VERSION_LEN 20

// Options record handed to avScanLoad and avScanDestroy.
typedef struct av_scan_options {
    int32_t size;  // sizeof(av_scan_options_t), 16
    uint8_t reserved[12];
} av_scan_options_t;

// The engine's entry points.
typedef void (*avGetEngineVersion_t)(char* buf, int size);
typedef int (*avSigPatch_t)(const char* sigfile, const char* patchfile);
typedef int (*avSigPatchSetOptions_t)(int options);
typedef int (*avScanLoad_t)(void** handle, const char* sigfile, av_scan_options_t* options);
typedef int (*avScanDestroy_t)(void* handle, av_scan_options_t* options);

// The fixed paths, placed under the macOS root (a per-thread buffer).
const char* av_get_engine_path(void);
const char* av_get_main_sig_path(void);
const char* av_get_ext_sig_path(void);

int av_get_av_sig_version_full(const char* sigfile, char* dest, int size);
int av_get_mainsig_version_n(const char* sigfile, int* major, int* minor);

extern void* libhandle;

int aveng_load_functions(const char* libpath);
int aveng_unload_functions(void);
void aveng_avGetEngineVersion(char* buf, int size);
int aveng_avSigPatch(const char* sigfile, const char* patchfile);
int aveng_avSigPatchSetOptions(int options);
int aveng_avScanLoad(void** handle, const char* sigfile, av_scan_options_t* options);
int aveng_avScanDestroy(void* handle, av_scan_options_t* options);
int aveng_verifySigFile(const char* sigfile);

#ifdef __cplusplus
}
#endif
