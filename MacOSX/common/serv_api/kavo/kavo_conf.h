// Settings of the suite's single-sign-on agent, kept in kavo.plist of the
// configuration folder. The pre-shared key is plain in memory and a
// stored-secret text in the file.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct store_kept;

#define KAVO_CONF_FILE "kavo.plist"
#define KAVO_DEFAULT_PORT 8001

typedef struct kavoconfig {
    int Enabled;
    char ServerAddress[512];
    int Port;
    char PreSharedKey[512];
    struct store_kept *kept;  // what the load could not take in; owned by the record
} kavoconfig_t;

kavoconfig_t *kavoconfig_create(void);
int kavoconfig_destroy(kavoconfig_t *conf);
int kavoconfig_load_from_file(kavoconfig_t *conf, const char *path);
int kavoconfig_save_to_file(const kavoconfig_t *conf, const char *path);
int kavoconfig_save_to_fd(const kavoconfig_t *conf, int fd);
int kavoconfig_save_to_file_or_fd(const kavoconfig_t *conf, const char *path, int fd);
// In the module's own buffer, which the next call overwrites.
const char *kavoconfig_get_conf_file_name(const char *dir);
const char *kavoconfig_get_default_conf_file_name(void);

#ifdef __cplusplus
}
#endif
