// The product's directories. Paths are the macOS ones; they are placed under
// HVC_MACOS_ROOT when that is set (see platform/fs/macos_root.h).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define HVCC_SYSTEM_SUPPORT_DIR "/Library/Application Support/Quorvane/Halvicorder"
#define HVCC_USER_SUPPORT_DIR "/Users/%s/Library/Application Support/Quorvane/Halvicorder"
#define HVCC_CONF_DIR HVCC_SYSTEM_SUPPORT_DIR "/conf"
#define HVCC_PREF_NAME "com.quorvane.Halvicorder"
#define HVCC_USER_PREF_PATH "/Users/%s/Library/Preferences/%s.plist"
#define HVCC_SYSTEM_PREF_PATH "/Library/Preferences/%s.plist"

// Per-user paths for a process with a login name, system paths otherwise.
// Both write the path cut to size - 1 characters; 0, or -1 for a null buffer
// or a size of 0 or less.
int hvcc_get_support_dir(char *buf, int size);
int hvcc_get_preference_path(char *buf, int size);
// The configuration folder of every settings store, same rules.
int hvcc_get_conf_dir(char *buf, int size);

#ifdef __cplusplus
}
#endif
