// URL rules against URLs, both from outside: the first byte picks the match
// type and partial matching, the rest is "pattern\nurl".

#include "common/serv_api/webfilter/wfprofile.h"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    int type = data[0] & 3;
    int partial = (data[0] >> 2) & 1;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t nl = rest.find('\n');
    std::string pattern = rest.substr(0, nl);
    std::string url = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    pattern = pattern.c_str();  // the interface takes C texts
    url = url.c_str();

    int r = wf_match_url(pattern.c_str(), url.c_str(), partial, type);
    if (r != 0 && r != 1 && r != -2 && r != -3 && r != WF_MATCH_UNDECIDED)
        abort();
    // A wildcard host without wildcards stands for itself, whatever other
    // characters it holds (a backslash is a "/"), even one a browser
    // refuses; controls and blanks are stripped from a pattern's ends only.
    if (!pattern.empty() && pattern.find_first_of("*?:/\\") == std::string::npos &&
        std::none_of(pattern.begin(), pattern.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }) &&
        wf_match_url(pattern.c_str(), ("http://" + pattern + "/x").c_str(), 0, WF_MATCH_WILDCARD) != 0)
        abort();
    char *scheme = nullptr, *host = nullptr, *path = nullptr;
    if (su_get_url_components(url.c_str(), &scheme, &host, &path) != 0 || !host || !path)
        abort();
    free(scheme);
    free(host);
    free(path);

    if (wfprofile_t *p = wfprofile_create(1, "fuzz")) {
        p->allow_partial_match = partial;
        wfprofile_add_url(p, pattern.c_str(), data[0] >> 4, type);
        int a = wfprofile_url_action(p, url.c_str());
        if (a != 0 && a != 1 && a != 3 && a != WF_URL_NO_DECISION)
            abort();
        wfprofile_destroy(p);
    }
    return 0;
}
