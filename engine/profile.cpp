// Profile store and the association list it is built from.
//
// File, current format: "version=2", the proxy lines, "current", "keepalive",
// "autostart", then per profile a "profile=<name>" line followed by that
// profile's keys. Loading inserts at the head of every list, so memory holds
// the reverse of the file's order and saving writes memory's order.
// The older format has no version line and fills the profile "default".
#include "profile.h"

#include "coding.h"
#include "enc_api.h"
#include "io.h"
#include "log.h"
#include "unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

// The module's bookkeeping beside the record's public fields.
struct profile_store_state {
    // note_load_failure overwrites this; while it is not OK, save refuses to write over
    // failed_path.
    int load_result = PROFILE_LOAD_OK;
    std::string failed_path;  // the file a failed load must not be saved over
    std::string error;
    // Stored-secret texts that did not decode (made with another key text):
    // kept so a save writes them back instead of dropping them.
    std::map<std::pair<const kv_list *, std::string>, std::string> kept;
    // The proxy password's stored text that did not decode; render writes it back while
    // proxypasswd is empty, and a non-empty proxy password resets it.
    std::optional<std::string> kept_proxy;
    bool load_short_of_memory = false;  // a value read from the file could not be kept
};

namespace {

// Key texts held by every profile entry; entries point at these, never at copies.
constexpr char kProfile[] = "profile";
constexpr char kServer[] = "server";
constexpr char kPort[] = "port";
constexpr char kUser[] = "user";
constexpr char kPassword[] = "passwordenc";
constexpr char kPath[] = "path";
constexpr char kP12Password[] = "p12passwdenc";
constexpr char kNoCertWarning[] = "nocertwarnning";  // spelled as existing files have it
// fixed_entry_key returns one of these pointers, so entry node keys always point at static texts
// and never need freeing, and is_secret_key can compare addresses.
constexpr const char *kEntryKeys[] = {kServer, kPort, kUser, kPassword, kPath, kP12Password, kNoCertWarning};

constexpr char kDefaultProfile[] = "default";
constexpr char kDefaultPort[] = "10443";
// Saving always uses this line; loading takes the proxy password from either "proxypasswd" or this
// line.
constexpr char kProxyPasswordLine[] = "proxypasswdenc";
// Texts with this prefix are decrypted by enc_dec_str; a prefixed text that fails to decode is
// kept as it was read.
constexpr char kSecretPrefix[] = "Enc ";

// The legacy reader takes at most kLegacyLineMax - 1 bytes per line once the line end is stripped.
constexpr size_t kLegacyLineMax = 1023;
// The older password form: XOR with this text, read from its end backwards.
constexpr char kLegacyXorKey[] = "Hv#7kQ2m@Lp9zR4t!Wx6Nc1$Bd8fJs3";
static_assert(sizeof kLegacyXorKey - 1 == 31);

// Compares addresses, not text: only the kPassword and kP12Password pointers themselves match, so
// callers must pass keys obtained from fixed_entry_key or the constants.
bool is_secret_key(const char *key)
{
    return key == kPassword || key == kP12Password;
}

// Null for a null or unknown key; otherwise the constant's own pointer, never the caller's text.
const char *fixed_entry_key(const char *key)
{
    if (!key)
        return nullptr;
    for (const char *k : kEntryKeys)
        if (strcmp(k, key) == 0)
            return k;
    return nullptr;
}

// A malloc'd, NUL-terminated copy that the caller frees with free; null when memory runs out.
char *copy_text(std::string_view text)
{
    char *out = static_cast<char *>(malloc(text.size() + 1));
    if (out) {
        memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
    }
    return out;
}

void free_value(void *value)
{
    free(value);
}

// Assigning may throw bad_alloc; the error is then left empty so that setting an error never
// throws.
void set_error(profile_store *store, std::string text)
{
    try {
        store->state->error = std::move(text);
    } catch (...) {
        store->state->error.clear();
    }
}

// Every line of the file must fit PROFILE_LINE_MAX with its key, "=" and LF.
size_t max_value_len(std::string_view line_key)
{
    // Two bytes go to "=" and LF: for "port" the value may take PROFILE_LINE_MAX - 4 - 2 bytes.
    return PROFILE_LINE_MAX - line_key.size() - 2;
}

// A value may go into the file when it has no line break and its line fits.
// Secrets are measured in their stored-secret form.
bool value_fits(profile_store *store, std::string_view line_key, const char *value, bool secret)
{
    if (!value) {
        set_error(store, std::string(line_key) + ": no value given");
        return false;
    }
    size_t len = strlen(value);
    // A CR or LF would split the value into separate lines on the next load.
    if (strpbrk(value, "\r\n")) {
        set_error(store, std::string(line_key) + ": the value contains a line break, which the profile file cannot hold");
        return false;
    }
    // A stored-secret text is a fixed part and two hex digits per character.
    size_t room = max_value_len(line_key);
    // enc_enc_str_len(0) is the length of the stored text of an empty secret.
    size_t fixed = secret ? enc_enc_str_len(0) : 0;
    // With room 100 and fixed 20 a secret may have (100 - 20) / 2 = 40 characters; room below
    // fixed gives 0 instead of an unsigned wrap.
    size_t limit = room < fixed ? 0 : secret ? (room - fixed) / 2 : room;
    if (len > limit) {
        set_error(store, std::string(line_key) + ": the value is too long for the profile file (at most " +
                             std::to_string(limit) + " characters)");
        return false;
    }
    return true;
}

profile_entry *find_entry(const profile_store *store, const char *name)
{
    if (!store || !name)
        return nullptr;
    // kv_list_find walks from the head, so with repeated names it returns the section nearest the
    // head, which is the last such section in the file.
    return static_cast<profile_entry *>(kv_list_get(store->profiles, name, nullptr));
}

void forget_kept(profile_store *store, const kv_list *entry)
{
    // The map is keyed by entry address: stale texts must go before the entry is freed, or a later
    // entry allocated at the same address would inherit them.
    auto &kept = store->state->kept;
    for (auto it = kept.begin(); it != kept.end();)
        it = it->first.first == entry ? kept.erase(it) : std::next(it);
}

// Stores `value` (owned) under a fixed key of the entry and frees the old one.
int entry_put(profile_entry *entry, const char *key, char *value)
{
    // Always takes ownership of value: it is stored, or freed on failure. An existing node keeps
    // its key pointer and only its value changes.
    kv_node *node = kv_list_find(entry, key);
    if (node) {
        free(node->value);
        node->value = value;
        return 0;
    }
    // kv_list_set stores the key pointer as given, so key must be a static constant.
    if (kv_list_set(entry, key, value) != 0) {
        free(value);
        return -1;
    }
    return 0;
}

// copy may be null; profile_store_set_current uses that to clear the field.
void replace_text(char *&field, char *copy)
{
    free(field);
    field = copy;
}

int set_store_text(profile_store *store, char *&field, const char *line_key, const char *value, bool secret)
{
    // On failure the field keeps its old text and the error says why.
    if (!value_fits(store, line_key, value, secret))
        return -1;
    char *copy = copy_text(value);
    if (!copy) {
        set_error(store, std::string(line_key) + ": out of memory");
        return -1;
    }
    replace_text(field, copy);
    return 0;
}

int to_int(const char *text, int base)
{
    // Base 0 also reads "0x" hex and leading-0 octal; the result is clamped to int, so
    // "4294967296" gives INT_MAX where long is 64-bit, and text without digits gives 0.
    long v = strtol(text, nullptr, base);
    return v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
}

// ---- reading ----

// One line of the file without its LF (and a CR before it); a final line
// without LF is taken whole.
class line_reader {
public:
    explicit line_reader(FILE *file) : file_(file) {}
    ~line_reader() { free(buf_); }
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;

    enum result { line, end, failed, has_nul, too_long };

    result next(size_t max_len, std::string_view &out)
    {
        // getline grows buf_ and reuses it across calls; the view handed out points into buf_ and
        // lasts only until the next call.
        ssize_t n = getline(&buf_, &cap_, file_);
        if (n < 0)
            return ferror(file_) ? failed : end;
        size_t len = static_cast<size_t>(n);
        // A NUL would silently cut the value once it is copied as a C string, so the line is
        // rejected.
        if (memchr(buf_, '\0', len))
            return has_nul;
        if (len > 0 && buf_[len - 1] == '\n')
            --len;
        // The CR is stripped after the LF, so CRLF files read the same as LF files.
        if (len > 0 && buf_[len - 1] == '\r')
            --len;
        // The limit is checked after stripping: PROFILE_LINE_MAX - 1 leaves room for the LF the
        // writer adds.
        if (len > max_len)
            return too_long;
        out = std::string_view(buf_, len);
        return line;
    }

private:
    FILE *file_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
};

void note_load_failure(profile_store *store, int result, std::string text)
{
    store->state->load_result = result;
    err_msg("profile store: %s", text.c_str());
    set_error(store, std::move(text));
}

// Maps a reader's failure to the load result; false when the line can be used.
bool reader_failed(profile_store *store, line_reader::result r, const std::string &file, int line_no)
{
    std::string where = "line " + std::to_string(line_no) + " of " + file;
    switch (r) {
    case line_reader::failed:
        // errno is still the one left by getline.
        note_load_failure(store, PROFILE_LOAD_UNREADABLE, "cannot read " + file + ": " + strerror(errno));
        return true;
    case line_reader::has_nul:
        note_load_failure(store, PROFILE_LOAD_UNPARSED, where + " holds a NUL byte: not a profile file");
        return true;
    case line_reader::too_long:
        note_load_failure(store, PROFILE_LOAD_UNPARSED, where + " is longer than the format allows");
        return true;
    // Both `line` and `end` give false; callers test `end` themselves before or beside this call.
    default:
        return false;
    }
}

// A decoded password, or the stored text to keep when it does not decode.
struct decoded_secret {
    char *plain = nullptr;
    std::optional<std::string> kept;
};

decoded_secret decode_secret(std::string_view value)
{
    std::string text(value);
    decoded_secret d;
    // Handles both forms: prefixed texts are decrypted, others go through base64 and XOR. Only a
    // prefixed text that fails is kept; any other null result leads the caller to
    // load_short_of_memory.
    d.plain = legacy_password_decode(text.c_str());
    if (!d.plain && text.starts_with(kSecretPrefix))
        d.kept = std::move(text);
    return d;
}

void put_secret(profile_store *store, profile_entry *entry, const char *key, std::string_view value)
{
    decoded_secret d = decode_secret(value);
    auto slot = std::make_pair(static_cast<const kv_list *>(entry), std::string(key));
    if (d.kept) {
        // The key stays in the entry with a null value, so render still visits it and
        // add_secret_line writes the kept text there.
        kv_node *node = kv_list_find(entry, key);
        if (node) {
            free(node->value);
            node->value = nullptr;
        } else if (kv_list_set(entry, key, nullptr) != 0) {
            store->state->load_short_of_memory = true;
            return;
        }
        // A repeated line for the same key replaces the earlier kept text.
        store->state->kept[slot] = std::move(*d.kept);
        return;
    }
    // A text that decodes replaces any kept text that an earlier line with the same key left.
    if (d.plain && entry_put(entry, key, d.plain) == 0)
        store->state->kept.erase(slot);
    else
        store->state->load_short_of_memory = true;
}

void put_proxy_secret(profile_store *store, std::string_view value)
{
    decoded_secret d = decode_secret(value);
    if (d.kept) {
        store->state->kept_proxy = std::move(d.kept);
    } else if (d.plain) {
        // replace_text takes ownership of the decoded text.
        replace_text(store->proxypasswd, d.plain);
        store->state->kept_proxy.reset();
    } else {
        store->state->load_short_of_memory = true;
    }
}

// A copy of a value read from the file in place of `field`'s text.
void take_text(profile_store *store, char *&field, std::string_view value)
{
    if (char *copy = copy_text(value))
        replace_text(field, copy);
    else
        store->state->load_short_of_memory = true;
}

// Store-wide lines, which both formats share; false when the key is not one of them.
bool take_store_line(profile_store *store, std::string_view key, std::string_view value)
{
    // Picks the field of the store-wide text line, or null for any other key.
    char **field = key == "proxyserver" ? &store->proxyserver
                   : key == "proxyport" ? &store->proxyport
                   : key == "proxyuser" ? &store->proxyuser
                                        : nullptr;
    if (field) {
        take_text(store, *field, value);
        return true;
    }
    if (key == "proxypasswd" || key == "proxypasswdenc") {
        put_proxy_secret(store, value);
        return true;
    }
    if (key == "keepalive") {
        // Parsed with base 0, like autostart.
        store->keepalive = to_int(std::string(value).c_str(), 0);
        return true;
    }
    return false;
}

// Unlike kv_list_set, this always adds a node even when the key exists, which allows repeated
// profile names; neither key nor value is copied.
bool push_front(kv_list *list, const char *key, void *value)
{
    // Aggregate order is key, value, next: the new node goes in front of the old head.
    kv_node *n = new (std::nothrow) kv_node{key, value, list->head};
    if (n)
        list->head = n;
    return n != nullptr;
}

// A new entry holding only its name, at the head of the store's list.
profile_entry *add_entry(profile_store *store, std::string_view name)
{
    char *copy = copy_text(name);
    kv_list *entry = copy ? kv_list_new() : nullptr;
    // On failure the name is freed separately, since kv_list_free frees only nodes, not values.
    if (!entry || kv_list_set(entry, kProfile, copy) != 0) {
        free(copy);
        kv_list_free(entry);
        return nullptr;
    }
    // The store's key and the entry's "profile" value are one text. A file
    // may repeat a name: each section stays an entry of its own, so a save
    // writes back all of them.
    if (!push_front(store->profiles, copy, entry)) {
        // kv_list_destroy frees the values too, the name among them.
        kv_list_destroy(entry, free_value);
        return nullptr;
    }
    return entry;
}

void take_entry_line(profile_store *store, profile_entry *entry, const char *key, std::string_view value)
{
    if (is_secret_key(key)) {
        put_secret(store, entry, key, value);
    } else {
        char *copy = copy_text(value);
        if (!copy || entry_put(entry, key, copy) != 0)
            store->state->load_short_of_memory = true;
    }
}

// Reads the lines after "version=...". False when memory ran out part-way.
bool load_current_format(profile_store *store, FILE *file, const std::string &path)
{
    line_reader reader(file);
    profile_entry *entry = nullptr;
    std::string_view line;
    for (int line_no = 2;; ++line_no) {
        line_reader::result r = reader.next(PROFILE_LINE_MAX - 1, line);
        if (r == line_reader::end)
            return true;
        // The failure is already in load_result; returning true keeps what was read so far, and
        // save will then refuse this path.
        if (reader_failed(store, r, path, line_no))
            return true;
        size_t eq = line.find('=');
        // Lines without "=" are skipped.
        if (eq == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);

        if (key == kProfile) {
            // A "profile" line starts a section: the lines that follow fill this entry until the
            // next one.
            entry = add_entry(store, value);
            if (!entry)
                return false;
        } else if (take_store_line(store, key, value)) {
        } else if (key == "autostart") {
            store->autostart = to_int(std::string(value).c_str(), 0);
        } else if (key == "current") {
            take_text(store, store->current, value);
        } else if (!entry) {
            // Profile keys that come before any "profile" line are ignored.
            continue;
        } else if (key == "password") {
            take_entry_line(store, entry, kPassword, value);
        } else if (key == "p12passwd") {
            take_entry_line(store, entry, kP12Password, value);
        } else if (const char *k = fixed_entry_key(std::string(key).c_str()); k && k != kNoCertWarning) {
            take_entry_line(store, entry, k, value);
        }
    }
}

profile_store *new_store()
{
    // profile_store{} value-initialises every pointer to null, so profile_store_free can free a
    // store built only in part.
    std::unique_ptr<profile_store> store(new (std::nothrow) profile_store{});
    if (!store)
        return nullptr;
    store->state = new (std::nothrow) profile_store_state;
    store->profiles = kv_list_new();
    // Proxy texts start empty rather than null, so their getters never return null for a new
    // store.
    store->proxyserver = copy_text("");
    store->proxyport = copy_text("");
    store->proxyuser = copy_text("");
    store->proxypasswd = copy_text("");
    if (!store->state || !store->profiles || !store->proxyserver || !store->proxyport || !store->proxyuser ||
        !store->proxypasswd) {
        profile_store_free(store.release());
        return nullptr;
    }
    return store.release();
}

struct file_close {
    void operator()(FILE *f) const { fclose(f); }
};
using unique_file = std::unique_ptr<FILE, file_close>;

// Fills a new store from the file; false when the store must be dropped.
bool read_file(profile_store *store, const std::string &path)
{
    unique_file file(fopen(path.c_str(), "rb"));
    if (!file) {
        // A missing file is the first run and records no failure; any other error is recorded so
        // that a later save does not write over the path. Either way a default profile is added.
        if (errno != ENOENT)
            note_load_failure(store, PROFILE_LOAD_UNREADABLE, "cannot open " + path + ": " + strerror(errno));
        // False here means even the default profile could not be added, and load drops the store.
        return profile_add_default(store) == 0;
    }

    line_reader reader(file.get());
    std::string_view first;
    line_reader::result r = reader.next(PROFILE_LINE_MAX - 1, first);
    // An empty file gives a store with no profiles and no default.
    if (r == line_reader::end || reader_failed(store, r, path, 1))
        return true;
    size_t eq = first.find('=');
    if (eq == std::string_view::npos) {
        note_load_failure(store, PROFILE_LOAD_UNPARSED, path + " is not a profile file (its first line has no \"=\")");
        return true;
    }
    if (first.substr(0, eq) != "version") {
        // The legacy format has no version line, so its first line is data and must be read again.
        rewind(file.get());
        // The legacy loader adds the "default" profile itself before reading.
        return profile_store_load_legacy(store, file.get()) == 0;
    }
    // load_current_format returns false only when a section's entry could not be made.
    if (!load_current_format(store, file.get(), path))
        store->state->load_short_of_memory = true;
    return true;
}

profile_store *load(const char *path)
{
    profile_store *store = new_store();
    if (!store)
        return nullptr;
    std::string p(path);
    if (!read_file(store, p)) {
        profile_store_free(store);
        return nullptr;
    }
    // Saving what was read only in part would lose the rest.
    if (store->state->load_short_of_memory)
        note_load_failure(store, PROFILE_LOAD_UNREADABLE, "out of memory while reading " + p);
    // failed_path is recorded only on failure; save compares against it.
    if (store->state->load_result != PROFILE_LOAD_OK)
        store->state->failed_path = p;
    return store;
}

// ---- writing ----

bool add_line(std::string &out, std::string_view key, std::string_view value, profile_store *store)
{
    // Rechecked here because values also come from the file and from kept texts; nothing is
    // appended when the line does not fit.
    if (key.size() + value.size() + 2 > PROFILE_LINE_MAX) {
        set_error(store, std::string(key) + ": the value is too long for the profile file");
        return false;
    }
    out.append(key).append("=").append(value).append("\n");
    return true;
}

// The stored-secret form of a password; `kept` is written when the password
// is empty and the file had a text this key text cannot read.
bool add_secret_line(std::string &out, std::string_view key, const char *plain, const std::string *kept,
                     bool encrypt_empty, profile_store *store)
{
    // Empty with a kept text: the undecodable stored text goes back unchanged. Null, or empty with
    // encrypt_empty false (the proxy password), gives an empty value. Otherwise even an empty
    // profile password is encrypted.
    bool empty = !plain || !*plain;
    if (empty && kept)
        return add_line(out, key, *kept, store);
    if (!plain || (empty && !encrypt_empty))
        return add_line(out, key, "", store);
    // enc_enc_str's result is malloc'd and freed here with free.
    std::unique_ptr<char, decltype(&free)> enc(enc_enc_str(plain), &free);
    if (!enc) {
        set_error(store, std::string(key) + ": the password could not be encrypted");
        return false;
    }
    return add_line(out, key, enc.get(), store);
}

bool render(profile_store *store, std::string &out)
{
    const profile_store_state &st = *store->state;
    const std::string *kept_proxy = st.kept_proxy ? &*st.kept_proxy : nullptr;
    // These calls write the store-wide lines in the format's order and stop at the first line that
    // does not fit.
    if (!add_line(out, "version", "2", store) || !add_line(out, "proxyserver", store->proxyserver, store) ||
        !add_line(out, "proxyport", store->proxyport, store) ||
        !add_line(out, "proxyuser", store->proxyuser, store) ||
        !add_secret_line(out, kProxyPasswordLine, store->proxypasswd, kept_proxy, false, store) ||
        !add_line(out, "current", store->current ? store->current : "", store) ||
        !add_line(out, "keepalive", std::to_string(store->keepalive), store) ||
        !add_line(out, "autostart", std::to_string(store->autostart), store))
        return false;

    for (kv_node *p = store->profiles->head; p; p = p->next) {
        if (!add_line(out, kProfile, p->key, store))
            return false;
        auto *entry = static_cast<const profile_entry *>(p->value);
        for (kv_node *f = entry->head; f; f = f->next) {
            // The "profile" field is skipped: the section line already carries the name.
            if (strcmp(f->key, kProfile) == 0)
                continue;
            auto *value = static_cast<const char *>(f->value);
            bool ok;
            if (is_secret_key(f->key)) {
                // The map's key text is a std::string, so this lookup compares content, not the
                // node's key pointer.
                auto it = st.kept.find({entry, f->key});
                ok = add_secret_line(out, f->key, value, it == st.kept.end() ? nullptr : &it->second, true, store);
            } else {
                ok = add_line(out, f->key, value ? value : "", store);
            }
            if (!ok)
                return false;
        }
    }
    return true;
}

int save(profile_store *store, const char *path)
{
    profile_store_state &st = *store->state;
    // Only the exact path that failed to load is refused; saving under another path is allowed.
    if (st.load_result != PROFILE_LOAD_OK && st.failed_path == path) {
        set_error(store, std::string("not saving over ") + path + ": it could not be read when loaded");
        err_msg("profile store: %s", st.error.c_str());
        return PROFILE_SAVE_REFUSED;
    }

    std::string content;
    if (!render(store, content)) {
        err_msg("profile store: %s", st.error.c_str());
        return PROFILE_SAVE_WRITE;
    }

    // The temporary file lies beside the target, so rename stays within one filesystem and
    // replaces the old file in one step.
    std::string tmp = std::string(path) + ".XXXXXX";
    hvc::unique_fd fd(mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
    if (!fd) {
        set_error(store, "cannot create a file beside " + std::string(path) + ": " + strerror(errno));
        err_msg("profile store: %s", st.error.c_str());
        return PROFILE_SAVE_OPEN;
    }
    // fsync comes before rename, so the new content is on disk before it takes the old file's
    // name.
    bool ok = writen(fd.get(), content.data(), content.size()) == 0 && fsync(fd.get()) == 0;
    // The descriptor is released first so close runs exactly once, whether or not the write
    // succeeded.
    ok = close(fd.release()) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    // errno is saved before unlink, which may change it.
    int saved_errno = errno;
    if (!ok) {
        unlink(tmp.c_str());
        set_error(store, "cannot write " + std::string(path) + ": " + strerror(saved_errno));
        err_msg("profile store: %s", st.error.c_str());
        return PROFILE_SAVE_WRITE;
    }
    st.error.clear();
    return PROFILE_SAVE_OK;
}

// Runs `f`, turning an out-of-memory exception of the C++ containers into `fail`.
template <class R, class F>
R guarded(R fail, F &&f)
{
    try {
        // Only bad_alloc is turned into `fail`; any other exception propagates.
        return f();
    } catch (const std::bad_alloc &) {
        return fail;
    }
}

} // namespace

// ---- association list ----

extern "C" kv_list *kv_list_new(void)
{
    return new (std::nothrow) kv_list{};
}

extern "C" kv_node *kv_list_find(const kv_list *list, const char *key)
{
    if (!list || !key)
        return nullptr;
    for (kv_node *n = list->head; n; n = n->next)
        if (strcmp(n->key, key) == 0)
            return n;
    return nullptr;
}

extern "C" int kv_list_set(kv_list *list, const char *key, void *value)
{
    if (!list || !key)
        return -1;
    // An existing key's old value is neither freed nor returned: the caller owns it. The key
    // pointer is stored without copying.
    if (kv_node *n = kv_list_find(list, key)) {
        n->value = value;
        return 0;
    }
    return push_front(list, key, value) ? 0 : -1;
}

// status tells a missing key from a key whose value is null.
extern "C" void *kv_list_get(const kv_list *list, const char *key, int *status)
{
    kv_node *n = kv_list_find(list, key);
    if (status)
        *status = n ? 0 : -1;
    return n ? n->value : nullptr;
}

extern "C" int kv_list_rename(kv_list *list, const char *key, const char *new_key)
{
    kv_node *n = kv_list_find(list, key);
    if (!n || !new_key)
        return -1;
    // Only the pointer changes; the old key text stays the caller's to free.
    n->key = new_key;
    return 0;
}

extern "C" void *kv_list_remove(kv_list *list, const char *key, int *status)
{
    if (status)
        *status = -1;
    if (!list || !key)
        return nullptr;
    // Walking the link pointers removes the head and inner nodes alike; only the first match is
    // removed.
    for (kv_node **link = &list->head; *link; link = &(*link)->next) {
        kv_node *n = *link;
        if (strcmp(n->key, key) == 0) {
            *link = n->next;
            void *value = n->value;
            delete n;
            if (status)
                *status = 0;
            return value;
        }
    }
    return nullptr;
}

extern "C" void *kv_list_pop(kv_list *list, const char **key, int *status)
{
    if (status)
        *status = -1;
    // status stays -1 for an empty list, which is what ends the pop loops in kv_list_destroy and
    // profile_store_free.
    if (!list || !list->head)
        return nullptr;
    kv_node *n = list->head;
    list->head = n->next;
    void *value = n->value;
    if (key)
        *key = n->key;
    delete n;
    if (status)
        *status = 0;
    return value;
}

extern "C" void kv_list_foreach(kv_list *list, kv_list_fn fn, void *ctx)
{
    if (!list || !fn)
        return;
    for (kv_node *n = list->head; n;) {
        kv_node *next = n->next;  // the callback may remove the node it is given
        fn(n->key, list, ctx);
        n = next;
    }
}

extern "C" void kv_list_destroy(kv_list *list, kv_value_free_fn fn)
{
    if (!list)
        return;
    // A null value (a password that did not decode) does not end the walk:
    // the values behind it are freed too.
    int status = 0;
    // The loop ends on status, not on a null value, so nodes with null values are popped too.
    for (;;) {
        void *value = kv_list_pop(list, nullptr, &status);
        if (status != 0)
            break;
        if (value && fn)
            fn(value);
    }
    kv_list_free(list);
}

extern "C" void kv_list_free(kv_list *list)
{
    // Frees nodes only: keys and values stay with the caller.
    if (!list)
        return;
    while (kv_node *n = list->head) {
        list->head = n->next;
        delete n;
    }
    delete list;
}

// ---- store ----

extern "C" profile_store *profile_store_load(const char *path)
{
    if (!path)
        return nullptr;
    // A bad_alloc anywhere in loading gives null.
    return guarded<profile_store *>(nullptr, [&] { return load(path); });
}

extern "C" int profile_store_save(profile_store *store, const char *path)
{
    if (!store || !path)
        return PROFILE_SAVE_OPEN;
    // A null store or path reports PROFILE_SAVE_OPEN.
    return guarded<int>(PROFILE_SAVE_WRITE, [&] { return save(store, path); });
}

extern "C" void profile_store_free(profile_store *store)
{
    if (!store)
        return;
    free(store->proxyserver);
    free(store->proxyport);
    free(store->proxyuser);
    free(store->proxypasswd);
    free(store->current);
    // profiles can be null when new_store failed part-way.
    if (store->profiles) {
        int status = 0;
        for (;;) {
            // The name is the entry's "profile" value and goes with the entry.
            auto *entry = static_cast<profile_entry *>(kv_list_pop(store->profiles, nullptr, &status));
            if (status != 0)
                break;
            kv_list_destroy(entry, free_value);
        }
        kv_list_free(store->profiles);
    }
    delete store->state;
    delete store;
}

extern "C" int profile_store_load_result(const profile_store *store)
{
    // A null store reports PROFILE_LOAD_UNREADABLE.
    return store ? store->state->load_result : PROFILE_LOAD_UNREADABLE;
}

extern "C" const char *profile_store_error(const profile_store *store)
{
    // The text lasts until the next call that sets or clears the error.
    return store ? store->state->error.c_str() : "";
}

extern "C" int profile_store_get_keepalive(const profile_store *store)
{
    // These getters and setters require a non-null store.
    return store->keepalive;
}

extern "C" int profile_store_get_autostart(const profile_store *store)
{
    return store->autostart;
}

extern "C" void profile_store_set_keepalive(profile_store *store, int value)
{
    store->keepalive = value;
}

extern "C" void profile_store_set_autostart(profile_store *store, int value)
{
    store->autostart = value;
}

extern "C" const char *profile_store_get_proxyserver(const profile_store *store)
{
    return store->proxyserver;
}

extern "C" const char *profile_store_get_proxyport(const profile_store *store)
{
    return store->proxyport;
}

extern "C" const char *profile_store_get_proxyuser(const profile_store *store)
{
    return store->proxyuser;
}

extern "C" const char *profile_store_get_proxypasswd(const profile_store *store)
{
    return store->proxypasswd;
}

extern "C" const char *profile_store_get_current(const profile_store *store)
{
    return store->current;
}

extern "C" int profile_store_set_proxyserver(profile_store *store, const char *value)
{
    return guarded(-1, [&] { return set_store_text(store, store->proxyserver, "proxyserver", value, false); });
}

extern "C" int profile_store_set_proxyport(profile_store *store, const char *value)
{
    return guarded(-1, [&] { return set_store_text(store, store->proxyport, "proxyport", value, false); });
}

extern "C" int profile_store_set_proxyuser(profile_store *store, const char *value)
{
    return guarded(-1, [&] { return set_store_text(store, store->proxyuser, "proxyuser", value, false); });
}

extern "C" int profile_store_set_proxypasswd(profile_store *store, const char *value)
{
    return guarded(-1, [&] {
        // The proxy password is measured in its stored-secret form.
        if (set_store_text(store, store->proxypasswd, kProxyPasswordLine, value, true) != 0)
            return -1;
        // value is non-null here, since value_fits rejects null. An empty value keeps the kept
        // text, so the unreadable stored text is written back unchanged.
        if (*value)
            store->state->kept_proxy.reset();
        return 0;
    });
}

extern "C" int profile_store_set_current(profile_store *store, const char *name)
{
    // A null name clears current, and render then writes an empty "current" line.
    if (!name) {
        replace_text(store->current, nullptr);
        return 0;
    }
    return guarded(-1, [&] { return set_store_text(store, store->current, "current", name, false); });
}

extern "C" int profile_add(profile_store *store, const char *name)
{
    if (!store || !name)
        return -1;
    return guarded(-1, [&] {
        // New names must be unique, even though a loaded file may repeat one.
        if (find_entry(store, name)) {
            set_error(store, std::string("a profile named ") + name + " exists already");
            return -1;
        }
        // The name goes on a "profile" line, and on the "current" line of the same width.
        static_assert(sizeof kProfile == sizeof "current");
        if (!value_fits(store, kProfile, name, false))
            return -1;
        // The new profile goes at the head of the list.
        return add_entry(store, name) ? 0 : -1;
    });
}

extern "C" int profile_add_default(profile_store *store)
{
    if (profile_add(store, kDefaultProfile) != 0)
        return -1;
    // nocertwarnning is left unset, so profile_get_nocertwarning gives 0 for it.
    const std::pair<const char *, const char *> fields[] = {
        {kServer, ""}, {kPort, kDefaultPort}, {kUser, ""}, {kPassword, ""}, {kPath, ""}, {kP12Password, ""},
    };
    for (auto [key, value] : fields)
        if (profile_set_field(store, kDefaultProfile, key, value) != 0) {
            // Undoes the half-built default: add_entry put it at the head, so profile_delete
            // removes this entry and not an older one of the same name.
            profile_delete(store, kDefaultProfile);
            return -1;
        }
    if (profile_store_set_current(store, kDefaultProfile) != 0) {
        profile_delete(store, kDefaultProfile);
        return -1;
    }
    return 0;
}

extern "C" int profile_delete(profile_store *store, const char *name)
{
    if (!store || !name)
        return -1;
    int status = 0;
    // kv_list_remove takes the first match by name, which is the one nearest the head.
    auto *entry = static_cast<profile_entry *>(kv_list_remove(store->profiles, name, &status));
    if (status != 0)
        return -1;
    // Kept texts keyed by this entry's address go before the entry is freed.
    forget_kept(store, entry);
    kv_list_destroy(entry, free_value);
    return 0;
}

extern "C" int profile_rename(profile_store *store, const char *name, const char *new_name)
{
    profile_entry *entry = find_entry(store, name);
    if (!entry || !new_name)
        return -1;
    bool ok = guarded(false, [&] {
        // Renaming a profile to its own name passes this check.
        if (strcmp(name, new_name) != 0 && find_entry(store, new_name)) {
            set_error(store, std::string("a profile named ") + new_name + " exists already");
            return false;
        }
        return value_fits(store, kProfile, new_name, false);
    });
    if (!ok)
        return -1;
    // The copy is made before anything changes, so running out of memory leaves the store as it
    // was.
    char *copy = copy_text(new_name);
    if (!copy)
        return -1;
    kv_node *node = kv_list_find(store->profiles, name);
    // The store's key and the entry's "profile" value are one text (add_entry), so both point to
    // the new copy before the old one is freed once; kv_list_set finds its node and cannot fail.
    char *old = const_cast<char *>(node->key);
    node->key = copy;
    kv_list_set(entry, kProfile, copy);
    free(old);
    return 0;
}

extern "C" char **profile_names(const profile_store *store, int *count)
{
    int n = 0;
    for (kv_node *p = store ? store->profiles->head : nullptr; p; p = p->next)
        ++n;
    // count stays 0 when there are no profiles or the array cannot be allocated; null is returned
    // then.
    if (count)
        *count = 0;
    if (n == 0)
        return nullptr;
    // Only the array belongs to the caller; the names point into the store and change on rename or
    // delete.
    auto **names = static_cast<char **>(calloc(n, sizeof(char *)));
    if (!names)
        return nullptr;
    int i = 0;
    for (kv_node *p = store->profiles->head; p; p = p->next)
        names[i++] = const_cast<char *>(p->key);
    if (count)
        *count = n;
    return names;
}

extern "C" const char *profile_get_field(const profile_store *store, const char *name, const char *key)
{
    profile_entry *entry = find_entry(store, name);
    // Null for an unknown profile, a null key, an absent field, or a password whose stored text
    // did not decode.
    return entry && key ? static_cast<const char *>(kv_list_get(entry, key, nullptr)) : nullptr;
}

extern "C" const char *profile_get_server(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kServer);
}

extern "C" const char *profile_get_port(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kPort);
}

extern "C" const char *profile_get_user(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kUser);
}

extern "C" const char *profile_get_passwordenc(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kPassword);
}

extern "C" const char *profile_get_path(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kPath);
}

extern "C" const char *profile_get_p12passwdenc(const profile_store *store, const char *name)
{
    return profile_get_field(store, name, kP12Password);
}

extern "C" int profile_get_nocertwarning(const profile_store *store, const char *name)
{
    const char *v = profile_get_field(store, name, kNoCertWarning);
    // Base 10; an absent field counts as 0.
    return v ? to_int(v, 10) : 0;
}

extern "C" int profile_set_field(profile_store *store, const char *name, const char *key, const char *value)
{
    profile_entry *entry = find_entry(store, name);
    if (!entry)
        return -1;
    return guarded(-1, [&] {
        // The caller's key text is swapped for the static constant before it becomes a node key.
        const char *fixed = fixed_entry_key(key);
        if (!fixed) {
            set_error(store, std::string("unknown profile key ") + (key ? key : "(null)"));
            return -1;
        }
        if (!value_fits(store, fixed, value, is_secret_key(fixed)))
            return -1;
        char *copy = copy_text(value);
        if (!copy || entry_put(entry, fixed, copy) != 0)
            return -1;
        // An empty password leaves a kept stored text in place: it is what a
        // caller reads back for that password and then writes unchanged.
        if (is_secret_key(fixed) && *value)
            store->state->kept.erase({entry, fixed});
        return 0;
    });
}

extern "C" int profile_set_server(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kServer, value);
}

extern "C" int profile_set_port(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kPort, value);
}

extern "C" int profile_set_user(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kUser, value);
}

extern "C" int profile_set_passwordenc(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kPassword, value);
}

extern "C" int profile_set_path(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kPath, value);
}

extern "C" int profile_set_p12passwdenc(profile_store *store, const char *name, const char *value)
{
    return profile_set_field(store, name, kP12Password, value);
}

extern "C" int profile_set_nocertwarning(profile_store *store, const char *name, int value)
{
    // The int is stored as decimal text.
    return profile_set_field(store, name, kNoCertWarning, std::to_string(value).c_str());
}

extern "C" int profile_store_load_legacy(profile_store *store, FILE *file)
{
    // The default profile is added first, so find_entry finds it.
    if (!store || !file || profile_add_default(store) != 0)
        return -1;
    profile_entry *entry = find_entry(store, kDefaultProfile);
    return guarded(-1, [&] {
        static const std::pair<std::string_view, const char *> entry_keys[] = {
            {"vpnuser", kUser},         {"vpnport", kPort},   {"vpnserver", kServer},
            {"p12path", kPath},         {"vpnpasswd", kPassword}, {"p12passwd", kP12Password},
        };
        line_reader reader(file);
        std::string_view line;
        for (int line_no = 1;; ++line_no) {
            line_reader::result r = reader.next(kLegacyLineMax - 1, line);
            // A reader failure is recorded in load_result but returns 0, so the store with what
            // was read is kept.
            if (r == line_reader::end || reader_failed(store, r, "the profile file", line_no))
                return 0;
            size_t eq = line.find('=');
            if (eq == std::string_view::npos)
                continue;
            std::string_view key = line.substr(0, eq);
            std::string_view value = line.substr(eq + 1);
            // The proxy and keepalive lines are shared with the current format.
            if (take_store_line(store, key, value))
                continue;
            // Maps each legacy key name to an entry key; lines with other keys are ignored.
            for (auto [name, k] : entry_keys)
                if (key == name)
                    take_entry_line(store, entry, k, value);
        }
    });
}

extern "C" char *legacy_password_decode(const char *value)
{
    if (!value)
        return nullptr;
    if (strncmp(value, kSecretPrefix, sizeof kSecretPrefix - 1) == 0)
        return enc_dec_str(value);
    size_t len = strlen(value);
    // base64_decode writes whole groups of three.
    size_t size = std::max(len, 3 * ((len + 3) / 4)) + 1;
    auto *out = static_cast<unsigned char *>(calloc(size, 1));
    if (!out)
        return nullptr;
    int n = base64_decode(out, value);
    constexpr size_t key_len = sizeof kLegacyXorKey - 1;
    // Read from the key's end: byte 0 takes the last key character, byte 1 the one before it, and
    // byte 31 the last again.
    for (int i = 0; i < n; ++i)
        out[i] ^= static_cast<unsigned char>(kLegacyXorKey[key_len - 1 - i % key_len]);
    out[n] = '\0';
    return reinterpret_cast<char *>(out);
}
