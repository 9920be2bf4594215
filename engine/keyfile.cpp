// Reader of key files: lines of key=value, such as the engine's `config`.
#include "log.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace {

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// A key file that is not there is created empty, so that later readers, and
// the user looking for where to put a setting, find it. A file that exists
// but cannot be read is left as it is: creating it would empty it.
void create_missing(const char *file, int open_errno)
{
    if (open_errno == ENOENT) {
        file_ptr created(fopen(file, "w+x"));
        if (created || errno == EEXIST)
            return;
    } else {
        errno = open_errno;
    }
    err_ret("fopen %s", file);
}

// A line that names the key with a blank before its "=" does not match, as
// the key file's rule says, but whoever wrote it meant the setting: say so,
// once per key in a process (the keys asked for are the program's own, so
// the list stays short).
void tell_blank_before_equals(const char *file, const char *key)
{
    static std::mutex told_lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> hold(told_lock);
        if (told.size() >= 64 || !told.insert(key).second)
            return;
    }
    err_msg("%s: the line for %s has a blank before \"=\" and is not read; write it as %s=value", file, key, key);
}

// Offers the value text of each line whose key matches to `take`, in file
// order, until `take` accepts one. Lines are read 255 characters at a time,
// so a longer line is seen as several. 0 once a value is accepted, else -1.
template <class Take>
int scan_key_file(const char *file, const char *key, Take take)
{
    if (!file || !key)
        return -1;
    file_ptr f(fopen(file, "r"));
    if (!f) {
        create_missing(file, errno);
        return -1;
    }
    const size_t key_len = strlen(key);
    char line[256];
    while (fgets(line, sizeof line, f.get())) {
        const char *name = line + strspn(line, " \t");
        const char *eq = strchr(name, '=');
        if (!eq)
            continue;
        if (static_cast<size_t>(eq - name) != key_len || strncasecmp(name, key, key_len) != 0) {
            size_t named = static_cast<size_t>(eq - name);
            while (named > 0 && (name[named - 1] == ' ' || name[named - 1] == '\t'))
                --named;
            if (named == key_len && named != static_cast<size_t>(eq - name) && strncasecmp(name, key, key_len) == 0)
                tell_blank_before_equals(file, key);
            continue;
        }
        const char *value = eq + 1;
        value += strspn(value, " \t");
        if (take(value))
            return 0;
    }
    return -1;
}

// A value needs at least one digit and must fit an int; anything else counts
// as if the line were not there, so the caller's default holds.
bool parse_number(const char *text, int *out)
{
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 0);
    if (end == text || errno == ERANGE || v < 0 || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

} // namespace

extern "C" {

int get_key_word(const char *file, const char *key, int *value)
{
    return scan_key_file(file, key, [value](const char *text) {
        int number;
        if (!parse_number(text, &number))
            return false;
        if (value)
            *value = number;
        return true;
    });
}

int get_key_text(const char *file, const char *key, char *out, size_t size)
{
    return scan_key_file(file, key, [out, size](const char *text) {
        size_t len = strlen(text);
        while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
            len--;
        if (out && size > 0) {
            if (len > size - 1)
                len = size - 1;
            memcpy(out, text, len);
            out[len] = '\0';
        }
        return true;
    });
}

int get_loglevel(const char *file, int *value)
{
    return get_key_word(file, "loglevel", value);
}

int get_sslopt(const char *file, int *value)
{
    return get_key_word(file, "disable_openssl_renegotiation", value);
}

int get_invalid_peer_cert_action(const char *file, int *value)
{
    return get_key_word(file, "invalid_peer_cert_action", value);
}

int get_log_size_limit(const char *file, int *value)
{
    return get_key_word(file, "log_size_limit", value);
}

int get_tunnel_setup_timeout(const char *file, int *value)
{
    return get_key_word(file, "tunnel_setup_timeout", value);
}

} // extern "C"
