// Profile store: the graphical client's global settings and named connection
// profiles, kept in one text file of key=value lines (.hvcsslvpnhistory in the
// user's home). Passwords are plain in memory and stored-secret text in the
// file. Nothing here locks; the caller serialises access.
#pragma once

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// Association list, newest key first. The list copies neither keys nor values.
typedef struct kv_node {
    const char *key;
    void *value;
    struct kv_node *next;
} kv_node;

typedef struct kv_list {
    kv_node *head;
} kv_list;

typedef void (*kv_list_fn)(const char *key, kv_list *list, void *ctx);
typedef void (*kv_value_free_fn)(void *value);

kv_list *kv_list_new(void);
// Inserts at the head, or replaces the value of an existing key (the old value is not freed).
int kv_list_set(kv_list *list, const char *key, void *value);
// `status` (may be null) is 0 when the key was found, -1 when not.
void *kv_list_get(const kv_list *list, const char *key, int *status);
kv_node *kv_list_find(const kv_list *list, const char *key);
int kv_list_rename(kv_list *list, const char *key, const char *new_key);
void *kv_list_remove(kv_list *list, const char *key, int *status);
void *kv_list_pop(kv_list *list, const char **key, int *status);
void kv_list_foreach(kv_list *list, kv_list_fn fn, void *ctx);
// Frees every non-null value with `fn`, then the list.
void kv_list_destroy(kv_list *list, kv_value_free_fn fn);
void kv_list_free(kv_list *list);

// A profile: key -> value texts. "profile" holds the profile's own name.
typedef kv_list profile_entry;

struct profile_store_state;

typedef struct profile_store {
    int keepalive;
    int autostart;
    char *proxyserver;
    char *proxyport;
    char *proxyuser;
    char *proxypasswd;
    char *current;
    kv_list *profiles;  // name -> profile_entry, newest first
    struct profile_store_state *state;  // the module's own bookkeeping
} profile_store;

// What profile_store_load made of the file.
enum {
    PROFILE_LOAD_OK = 0,          // read whole, or it did not exist
    PROFILE_LOAD_UNREADABLE = -1, // it exists but could not be opened or read to the end
    PROFILE_LOAD_UNPARSED = -2,   // not a profile file: first line without "=", a NUL byte, an over-long line
};

// Results of profile_store_save.
enum {
    PROFILE_SAVE_OK = 0,
    PROFILE_SAVE_OPEN = -1,     // the temporary file beside the path could not be created
    PROFILE_SAVE_WRITE = -2,    // a value could not be encoded, or a write, sync or the rename failed
    PROFILE_SAVE_REFUSED = -3,  // the store was loaded from this path and could not take the file in
};

// Longest file line, its line feed included.
#define PROFILE_LINE_MAX 511

profile_store *profile_store_load(const char *path);
// Writes a temporary file (mode 0600) in the path's folder and renames it over
// the path, so a failed save leaves the old file as it was. A store whose load
// reported PROFILE_LOAD_UNREADABLE or PROFILE_LOAD_UNPARSED refuses to
// overwrite the file it came from.
int profile_store_save(profile_store *store, const char *path);
void profile_store_free(profile_store *store);
int profile_store_load_result(const profile_store *store);
// Text of the last load, save or setter failure; "" when there was none.
const char *profile_store_error(const profile_store *store);

int profile_store_get_keepalive(const profile_store *store);
int profile_store_get_autostart(const profile_store *store);
void profile_store_set_keepalive(profile_store *store, int value);
void profile_store_set_autostart(profile_store *store, int value);

const char *profile_store_get_proxyserver(const profile_store *store);
const char *profile_store_get_proxyport(const profile_store *store);
const char *profile_store_get_proxyuser(const profile_store *store);
const char *profile_store_get_proxypasswd(const profile_store *store);
const char *profile_store_get_current(const profile_store *store);

// Text setters: 0, or -1 with nothing changed when the text is null, contains
// a line break, would make its file line longer than PROFILE_LINE_MAX, or
// cannot be copied (profile_store_error says which).
int profile_store_set_proxyserver(profile_store *store, const char *value);
int profile_store_set_proxyport(profile_store *store, const char *value);
int profile_store_set_proxyuser(profile_store *store, const char *value);
int profile_store_set_proxypasswd(profile_store *store, const char *value);
// A null name clears the current profile.
int profile_store_set_current(profile_store *store, const char *name);

int profile_add(profile_store *store, const char *name);
int profile_add_default(profile_store *store);
int profile_delete(profile_store *store, const char *name);
// -1 also when another profile already has the new name.
int profile_rename(profile_store *store, const char *name, const char *new_name);
// The caller frees the array (free()), not the names.
char **profile_names(const profile_store *store, int *count);

// A password that was stored with another key text reads as missing (null);
// the file keeps its stored text until a non-empty password is set.
const char *profile_get_field(const profile_store *store, const char *name, const char *key);
const char *profile_get_server(const profile_store *store, const char *name);
const char *profile_get_port(const profile_store *store, const char *name);
const char *profile_get_user(const profile_store *store, const char *name);
const char *profile_get_passwordenc(const profile_store *store, const char *name);
const char *profile_get_path(const profile_store *store, const char *name);
const char *profile_get_p12passwdenc(const profile_store *store, const char *name);
int profile_get_nocertwarning(const profile_store *store, const char *name);

// Keys: "server", "port", "user", "passwordenc", "path", "p12passwdenc",
// "nocertwarnning"; any other key (and "profile": use profile_rename) gives -1.
int profile_set_field(profile_store *store, const char *name, const char *key, const char *value);
int profile_set_server(profile_store *store, const char *name, const char *value);
int profile_set_port(profile_store *store, const char *name, const char *value);
int profile_set_user(profile_store *store, const char *name, const char *value);
int profile_set_passwordenc(profile_store *store, const char *name, const char *value);
int profile_set_path(profile_store *store, const char *name, const char *value);
int profile_set_p12passwdenc(profile_store *store, const char *name, const char *value);
int profile_set_nocertwarning(profile_store *store, const char *name, int value);

// Reads the format without a version line into the profile "default".
int profile_store_load_legacy(profile_store *store, FILE *file);
// Stored-secret text, or the older XOR-and-base64 password form; a new text
// the caller frees, null when it cannot be decoded or memory runs out.
char *legacy_password_decode(const char *value);

#ifdef __cplusplus
}
#endif
