// How the installed product was customised, read from custom.plist in the
// configuration folder into one process-wide record.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HVCC_CUSTOM_CONF_FILE "/Library/Application Support/Quorvane/Halvicorder/conf/custom.plist"

typedef struct cusconf {
    int32_t SWUpgrade;
    int32_t VPNOnly;
    int32_t SSOOnly;
    int32_t Rebranded;
} cusconf_t;

// Reads the file again on every call and returns the process-wide record;
// keys that are missing or negative leave their flag as it was.
cusconf_t *cusconf_load(void);
// Load, take one flag, clear the record.
int cusconf_swupgrade_enabled(void);
int cusconf_is_rebranded(void);
int cusconf_destroy(cusconf_t *conf);

#ifdef __cplusplus
}
#endif
