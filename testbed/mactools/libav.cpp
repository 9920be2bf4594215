// Stand-in for the AV engine library: a small signature scanner.
//
// Signature file: the first line is the 20-digit version, every further
// line "name:hexbytes". avScanLoad parses and checks a file into a handle,
// avSigPatch merges an extension file into a signature file (its
// signatures added, the higher version kept), avScanBuffer looks for the
// handle's signatures in a buffer. Each entry point can be left out at
// build time (AV_OMIT_<name>) to make a library that lacks it.
#include "common/serv_api/antivirus/av_engine.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#define AV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int g_options = 0;

struct SigDb {
    std::string version;
    std::map<std::string, std::string> sigs;  // name -> bytes
};

bool unhex(const std::string& hex, std::string& out)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
            return false;
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return true;
}

// 0, -2 cannot open, -3 bad version line, -4 bad signature line
int read_db(const char* path, SigDb& db)
{
    std::ifstream in(path);
    if (!in)
        return -2;
    if (!std::getline(in, db.version) || db.version.size() != AV_SIG_VERSION_LEN)
        return -3;
    for (char c : db.version)
        if (c < '0' || c > '9')
            return -3;
    for (std::string line; std::getline(in, line);) {
        if (line.empty())
            continue;
        auto colon = line.find(':');
        std::string bytes;
        if (colon == 0 || colon == std::string::npos || !unhex(line.substr(colon + 1), bytes))
            return -4;
        db.sigs[line.substr(0, colon)] = bytes;
    }
    return 0;
}

[[maybe_unused]] std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

}  // namespace

#ifndef AV_OMIT_avGetEngineVersion
AV_EXPORT void avGetEngineVersion(char* buf, int size)
{
    if (buf && size > 0)
        std::snprintf(buf, static_cast<size_t>(size), "mactools-av 1.2.%d", g_options);
}
#endif

#ifndef AV_OMIT_avSigPatch
AV_EXPORT int avSigPatch(const char* sigfile, const char* patchfile)
{
    if (!sigfile || !patchfile)
        return -1;
    SigDb base, patch;
    if (int rc = read_db(sigfile, base); rc != 0)
        return rc;
    if (int rc = read_db(patchfile, patch); rc != 0)
        return rc;
    for (auto& [name, bytes] : patch.sigs)
        base.sigs[name] = bytes;
    if (patch.version > base.version)
        base.version = patch.version;
    std::ofstream out(sigfile, std::ios::trunc);
    out << base.version << '\n';
    for (auto& [name, bytes] : base.sigs)
        out << name << ':' << hex(bytes) << '\n';
    return out ? 0 : -5;
}
#endif

#ifndef AV_OMIT_avSigPatchSetOptions
AV_EXPORT int avSigPatchSetOptions(int options)
{
    if (options < 0)
        return -1;
    g_options = options;
    return 0;
}
#endif

#ifndef AV_OMIT_avScanLoad
AV_EXPORT int avScanLoad(void** handle, const char* sigfile, av_scan_options_t* options)
{
    if (!handle || !sigfile || !options)
        return -1;
    if (options->size != static_cast<int32_t>(sizeof(av_scan_options_t)))
        return -6;
    auto db = std::make_unique<SigDb>();
    if (int rc = read_db(sigfile, *db); rc != 0)
        return rc;
    if (db->sigs.empty())
        return -4;
    *handle = db.release();
    return 0;
}
#endif

#ifndef AV_OMIT_avScanDestroy
AV_EXPORT int avScanDestroy(void* handle, av_scan_options_t* options)
{
    if (!handle || !options)
        return -1;
    delete static_cast<SigDb*>(handle);
    return 0;
}
#endif

// Not one of the loader's entry points: the scan itself. 1 and the
// signature's name when one occurs in the buffer, else 0; -1 bad arguments.
AV_EXPORT int avScanBuffer(void* handle, const void* data, size_t len, char* name, int size)
{
    if (!handle || (!data && len))
        return -1;
    std::string_view hay(static_cast<const char*>(data), len);
    for (auto& [sig_name, bytes] : static_cast<SigDb*>(handle)->sigs) {
        if (hay.find(bytes) != std::string_view::npos) {
            if (name && size > 0)
                std::snprintf(name, static_cast<size_t>(size), "%s", sig_name.c_str());
            return 1;
        }
    }
    return 0;
}
