// Texts under the delivered product name. The suite's texts say
// "Halvicorder"; a rebranding file (a flat dictionary of texts) may give
// another name under "ProductName", and other texts under their own keys.
#pragma once

#ifdef __cplusplus
#include <string>
#include <string_view>
extern "C" {
#endif

#define HVC_DEFAULT_PRODUCT_NAME "Halvicorder"
#define HVC_REBRAND_FILE "/Library/Application Support/Quorvane/Halvicorder/conf/rebrand_text.plist"

// The key's text, or `def`. The first call that gets as far as the file
// decides which file feeds the process's text map; every later call reads
// that map whatever path it names. The result belongs to the map (or is
// `def`) and is not freed.
const char *gethvctxt_ex(const char *path, const char *key, const char *def);
// The same with the configuration folder's file.
const char *gethvctxt(const char *key, const char *def);
// The product name from the configuration folder's file.
const char *get_hvcpname(void);
// The product name from the application bundle's own file.
const char *get_hvcpname_local(void);

#ifdef __cplusplus
}

// The bundle's rebranding file: <bundle>/Contents/Resources/rebrand_text.plist.
std::string rebrand_bundle_file();

struct gmsg;
// A new text map of the file's non-empty texts (empty when the file cannot be
// read or has no keys); NULL when no map can be made.
struct gmsg *load_rebrand_map(const char *path);

// The text with every "Halvicorder" replaced by get_hvcpname_local().
std::string with_product_name(std::string_view text);
#endif
