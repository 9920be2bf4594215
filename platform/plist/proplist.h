// Property lists as the macOS settings files hold them: dictionaries of
// texts, numbers and nested dictionaries, read from XML (or binary) property
// lists and written as XML property lists, version 1.0.
//
// Dictionaries are shared by reference, as the platform's are: a dictionary
// stored into another is the same object, not a copy.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A key or value text held by the platform, always valid UTF-8.
typedef struct pl_string pl_string_t;

// NULL for a null text or one that is not valid UTF-8.
pl_string_t *pl_string_create(const char *utf8);
void pl_string_release(pl_string_t *str);

#ifdef __cplusplus
}

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

struct pl_string {
    std::string text;
};

namespace pl {

struct dict;
using dict_ptr = std::shared_ptr<dict>;

// A value of a kind the settings stores do not read (boolean, data, date,
// array), kept as the parser gave it so that a loaded file saves unchanged.
struct opaque {
    std::shared_ptr<void> node;
};

using value = std::variant<std::string, int64_t, double, dict_ptr, opaque>;

struct dict {
    std::map<std::string, value, std::less<>> entries;
    // Parsed dictionaries are immutable, as the platform's parser makes them.
    bool read_only = false;
};

bool valid_utf8(std::string_view text);

// The dictionary at the root of a property list; nullptr for data that is
// not a property list or whose root is not a dictionary.
dict_ptr parse(std::span<const unsigned char> data);
// The XML form; nullopt when it cannot be made.
std::optional<std::string> to_xml(const dict &d);
// A readable nested form, for diagnostics.
std::string describe(const dict &d);

// Whether two values are the same, nested dictionaries compared entry by
// entry, values of the kinds kept as the parser gave them by their XML form.
bool same(const value &a, const value &b);

// A new dictionary holding what a store writes when it saves a record it
// loaded from `loaded`: `image` is what it would have written right after
// that load, `fresh` what it writes now. Where `fresh` still holds what
// `image` held, the caller left the value and the file's own value goes
// back as it was read, whatever its kind or range; where all three hold
// dictionaries, the same is done one level down. Keys of
// `loaded` that neither `image` nor `fresh` holds (the ones the store does
// not know) go back as read, but for a dictionary that holds keys in
// `image`, all of them numbers (a list or items the store numbers itself);
// keys the caller dropped since the load stay dropped; everything else is
// `fresh`.
dict_ptr merge_unchanged(const dict &fresh, const dict &loaded, const dict &image);

// Whole-file I/O as the platform offers it for property lists (see
// platform/fs/whole_file.h for how a file is read and replaced). read_file
// and read_fd give nullopt for a file that cannot be read, is not a regular
// file or is larger than a settings file may be (the last two are logged);
// read_fd reads from the file's first byte. write_file replaces the file
// whole, or rewrites it in place where that is not safe (logged); write_fd
// rewrites the descriptor's file from its first byte. Both return 0 or one
// of the platform's negative resource error codes below, and on failure
// leave the old text.
enum {
    write_unknown_error = -10,
    write_not_found = -12,
    write_access_violation = -13,
};
std::optional<std::string> read_file(const char *path);
std::optional<std::string> read_fd(int fd);
int write_file(const char *path, std::string_view data);
int write_fd(int fd, std::string_view data);

} // namespace pl
#endif
