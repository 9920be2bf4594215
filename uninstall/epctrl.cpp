#include "uninstall/epctrl.h"
#include "common/no_throw.h"

#include "common/dic.h"
#include "common/serv_api/store_util.h"
#include "common/serv_api/store_kept.h"
#include "common/serv_api/stored_secret.h"
#include "platform/fs/macos_root.h"
#include "platform/hostuuid/hostuuid.h"
#include "platform/plist/proplist.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// ---- stored-secret texts of this store ----

// Built-in key text of the corporate-id codec, which files written so far
// carry; an installation names its own with this setting of the suite's key
// file.
constexpr char HVC_CORP_PKEY[] = "783%ZQpe9yTrowMa.Lum4kAt8?615";
constexpr char kKeySetting[] = "epctrl_secret_key";

using c_text = store::heap_text;
using store::dup_text;

char *gen_encrypted_str(const char *text)
{
    const auto key = store::key_text(kKeySetting, HVC_CORP_PKEY);
    return store::encode_secret(text, key ? key->c_str() : nullptr);
}

// Decrypted with room for the container routines' slack, so that every text
// that fits the 256-byte area with its NUL decodes.
char *decode_encrypted_str(const char *value)
{
    const auto key = store::key_text(kKeySetting, HVC_CORP_PKEY);
    return store::decode_secret(value, key ? key->c_str() : nullptr, store::decode_room::with_slack);
}

// The same, with an empty plain text told apart from a failure.
std::optional<std::string> decode_secret_text(const char *value)
{
    const auto key = store::key_text(kKeySetting, HVC_CORP_PKEY);
    return store::decode_secret_text(value, key ? key->c_str() : nullptr);
}

// ---- small helpers ----

void copy_text(char *dst, size_t size, std::string_view src)
{
    const size_t n = std::min(src.size(), size - 1);
    if (n > 0)
        std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

parray_t *ensure_list(parray_t *&list)
{
    if (list == nullptr)
        list = parray_create(0);
    return list;
}

template <class T> T *copy_record(const T *src)
{
    T *p = static_cast<T *>(std::malloc(sizeof(T)));
    if (p)
        std::memcpy(p, src, sizeof(T));
    return p;
}

template <class T> T *item(const parray_t *list, int i)
{
    return static_cast<T *>(parray_at(list, i));
}

// Appends the item, or frees it when the list cannot take it: 0, or -2.
int add_or_free(parray_t *list, void *p)
{
    if (p == nullptr)
        return -2;
    if (list == nullptr || parray_add(list, p) != 0) {
        std::free(p);
        return -2;
    }
    return 0;
}

// 0 when the text is listed (now or before), -2 when memory runs out.
int add_unique_text(parray_t *&list, std::string_view text)
{
    if (!ensure_list(list))
        return -2;
    for (int i = 0; i < parray_count(list); ++i)
        if (text == item<const char>(list, i))
            return 0;
    return add_or_free(list, dup_text(text));
}

// ---- the key table ----

enum class kind { integer, text };
struct key_entry {
    const char *key;
    kind type;
    size_t offset;
    size_t size; // texts
};

#define EP_INT(key, field) {key, kind::integer, offsetof(epconf_t, field), 0}
#define EP_TEXT(key, field) {key, kind::text, offsetof(epconf_t, field), sizeof(epconf_t::field)}

// The plain keys: numbers and texts stored as they are.
const key_entry plain_keys[] = {
    EP_TEXT("VPN_PING_SERVER", vpn_ping_server),
    EP_INT("VPN_PING_SERVER_PORT", vpn_ping_server_port),
    EP_TEXT("CUSTOM_PING_SERVER", custom_ping_server),
    EP_INT("CUSTOM_PING_SERVER_PORT", custom_ping_server_port),
    EP_TEXT("HVC_USERNAME", username),
    EP_TEXT("SECONDARY_SN", secondary_sn),
    EP_TEXT("PLK_HOSTNAME", plk_hostname),
    EP_TEXT("SECONDARY_HOSTNAME", secondary_hostname),
    EP_TEXT("PLK_ADDRESS", plk_address),
    EP_TEXT("PLK_SECONDARY_ADDRESS", plk_secondary_address),
    EP_TEXT("HVC_CLIENT_IP", client_ip),
    EP_INT("PLK_PORT", plk_port),
    EP_INT("PLK_SECONDARY_PORT", plk_secondary_port),
    EP_INT("HVC_EXP_TIME", exp_time),
    EP_INT("ENABLED", enabled),
    EP_INT("KA_TIMEOUT", ka_timeout),
    EP_INT("KA_MINI_TIMEOUT", ka_mini_timeout),
    EP_INT("SECONDARY_KA_TIMEOUT", secondary_ka_timeout),
    EP_INT("SECONDARY_KA_MINI_TIMEOUT", secondary_ka_mini_timeout),
    EP_INT("HVC_CONF_RECV_TIME", conf_recv_time),
    EP_INT("HVC_LOGOFF_ON_SHUTDOWN", logoff_on_shutdown),
    EP_INT("HVC_UNREGISTERED", unregistered),
    EP_INT("HVC_SILENT_REGISTRATION", silent_registration),
    EP_INT("HVC_ALLOW_SILENT_REGISTRATION", allow_silent_registration),
    EP_INT("HVC_ONNET", onnet),
    EP_INT("PLK_REG_STATUS", reg_status),
    EP_INT("HVC_DISABLE_UNREGISTER", disable_unregister),
    EP_INT("HVC_QUARANTINED", quarantined),
    EP_TEXT("HVC_VDOM", vdom),
    EP_INT("HVC_EPCTRL_SHOW_ALERTS", show_alerts),
    EP_TEXT("XML_CONF_CS", xml_conf_cs),
    EP_TEXT("PLKP_CONF_CS", plkp_conf_cs),
    EP_TEXT("COMPL_CONF_CS", compl_conf_cs),
    EP_TEXT("HVC_HOSTNAME", hostname),
    EP_TEXT("HVC_POLICY_NAME", policy_name),
    EP_INT("HVC_INSTALL_TIME", install_time),
    EP_INT("HVC_NOTIFY_SERVER", notify_server),
    EP_INT("HVC_ALERT_THRESHOLD", alert_threshold),
    EP_INT("HVC_AVATAR_ENABLED", avatar_enabled),
};

#undef EP_INT
#undef EP_TEXT

int &int_field(epconf_t *c, const key_entry &e)
{
    return *reinterpret_cast<int *>(reinterpret_cast<char *>(c) + e.offset);
}

const int &int_field(const epconf_t *c, const key_entry &e)
{
    return *reinterpret_cast<const int *>(reinterpret_cast<const char *>(c) + e.offset);
}

char *text_field(epconf_t *c, const key_entry &e)
{
    return reinterpret_cast<char *>(c) + e.offset;
}

const char *text_field(const epconf_t *c, const key_entry &e)
{
    return reinterpret_cast<const char *>(c) + e.offset;
}

void set_defaults(epconf_t *c)
{
    c->enabled = 1;
    c->ka_timeout = 1800;
    c->ka_mini_timeout = 20;
    c->secondary_ka_timeout = 1800;
    c->secondary_ka_mini_timeout = 20;
    c->logoff_on_shutdown = 1;
    c->show_alerts = 1;
    c->notify_server = 1;
    c->alert_threshold = 1;
    c->avatar_enabled = 1;
}

void destroy_lists(epconf_t *c)
{
    for (parray_t **l : {&c->remembered, &c->discovered, &c->redundant, &c->onnet_addresses,
                         &c->onnet_mac_addresses, &c->gw_mac_addresses}) {
        if (*l)
            parray_destroy_free(*l);
        *l = nullptr;
    }
}

// ---- list texts of the file ----

constexpr size_t kFieldMax = EPCTRL_TEXT_SIZE - 1;

// The pieces of `text` between `sep` characters, empty ones included.
std::vector<std::string_view> split_all(std::string_view text, char sep)
{
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t end = text.find(sep, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return pieces;
        start = end + 1;
    }
}

// Records of "|"-separated fields joined by "&". Empty records are none: an
// "&" at the end, which earlier writers left after the last record that fit,
// starts no record.
std::vector<std::vector<std::string_view>> scan_records(std::string_view text)
{
    std::vector<std::vector<std::string_view>> records;
    for (std::string_view rec : split_all(text, '&'))
        if (!rec.empty())
            records.push_back(split_all(rec, '|'));
    return records;
}

std::string_view field_at(const std::vector<std::string_view> &fields, size_t i)
{
    if (i >= fields.size())
        return {};
    return fields[i].substr(0, kFieldMax);
}

int port_field(std::string_view f)
{
    if (f.size() > 16)
        f = f.substr(0, 15);
    return store::dec_value(f);
}

// The decoded protected text, or the text as read when it does not decode
// (an empty field is an empty text).
void set_protected(char (&dst)[EPCTRL_TEXT_SIZE], std::string_view stored)
{
    const std::string s(stored);
    std::optional<std::string> plain = decode_secret_text(s.c_str());
    copy_text(dst, sizeof dst, plain ? std::string_view(*plain) : stored);
    if (plain)
        OPENSSL_cleanse(plain->data(), plain->size());
}

void load_remembered(epconf_t *c, std::string_view text)
{
    for (const auto &f : scan_records(text)) {
        remembered_pellarock_t gw{};
        copy_text(gw.serial, sizeof gw.serial, field_at(f, 0));
        copy_text(gw.label, sizeof gw.label, field_at(f, 1));
        copy_text(gw.address, sizeof gw.address, field_at(f, 2));
        gw.port = port_field(field_at(f, 3));
        set_protected(gw.protected_text, field_at(f, 4));
        copy_text(gw.extra, sizeof gw.extra, field_at(f, 5));
        epconf_add_remembered_pellarock(c, &gw);
    }
}

void load_discovered(epconf_t *c, std::string_view text)
{
    for (const auto &f : scan_records(text)) {
        discovered_pellarock_t gw{};
        copy_text(gw.serial, sizeof gw.serial, field_at(f, 0));
        copy_text(gw.label, sizeof gw.label, field_at(f, 1));
        copy_text(gw.address, sizeof gw.address, field_at(f, 2));
        gw.port = port_field(field_at(f, 3));
        epconf_add_discovered_pellarock(c, &gw);
    }
}

void load_redundant(epconf_t *c, std::string_view text)
{
    for (const auto &f : scan_records(text)) {
        auto gw = std::make_unique<redundant_pellarock_t>();
        copy_text(gw->serial, sizeof gw->serial, field_at(f, 0));
        copy_text(gw->label, sizeof gw->label, field_at(f, 1));
        copy_text(gw->address, sizeof gw->address, field_at(f, 2));
        set_protected(gw->protected_text, field_at(f, 3));
        epconf_add_redundant_pellarock(c, gw.get());
    }
}

void load_text_list(epconf_t *c, std::string_view text, int (*add)(epconf_t *, const char *))
{
    for (auto piece : store::split_any(text, "|"))
        add(c, std::string(piece).c_str());
}

// Decoded stored-secret text of the key, or empty; a value that is there
// and does not decode is noted, so that a save writes it back as stored.
std::string decoded_value(const dic_t *dic, const char *key, std::vector<std::string> &unreadable)
{
    c_text stored(dic_get_str(dic, key));
    if (!stored)
        return {};
    std::optional<std::string> plain = decode_secret_text(stored.get());
    if (!plain) {
        unreadable.emplace_back(key);
        return {};
    }
    return *plain;
}

void load_corp_id(const dic_t *dic, const char *key, const epconf_t *c, char (&dst)[EPCTRL_TEXT_SIZE],
                  std::vector<std::string> &unreadable)
{
    const std::string value = decoded_value(dic, key, unreadable);
    const auto pieces = store::split_any(value, "+");
    if (pieces.size() >= 2 && pieces[1] == c->uid)
        copy_text(dst, sizeof dst, pieces[0]);
}

void load_serial(const dic_t *dic, epconf_t *c, std::vector<std::string> &unreadable)
{
    const std::string value = decoded_value(dic, "PLK_SN", unreadable);
    const auto pieces = store::split_any(value, "+");
    if (pieces.size() < 3)
        return;
    if (pieces[2] == c->uid) {
        copy_text(c->plk_sn, sizeof c->plk_sn, pieces[0]);
        c->plk_sn_int = store::dec_value(pieces[1]);
    } else {
        // Registered from another machine: this one is not.
        c->reg_status = 0;
    }
}

// ---- what the file can hold ----

// Whether a field holds a text that the file gives back as it is: ended
// within the field, UTF-8 and free of the list separators `seps`.
bool storable(const char *field, size_t size, std::string_view seps)
{
    const void *nul = std::memchr(field, '\0', size);
    if (nul == nullptr)
        return false;
    const std::string_view text(field, static_cast<const char *>(nul) - field);
    return text.find_first_of(seps) == std::string_view::npos && pl::valid_utf8(text);
}

template <size_t N>
bool storable(const char (&field)[N], std::string_view seps = "|&")
{
    return storable(field, N, seps);
}

// How a protected text is kept in the file: empty for an empty text; as it
// stands for a text that is itself a stored-secret text this store cannot
// decode (one read from the file that way), so that it reads back the same;
// else as its stored-secret text, which must fit a field of the list as it
// is read back (511 characters: a text of at most 233 characters under the
// built-in key text) and holds at most 255 characters.
enum class protected_form { empty, as_read, encrypted, too_long };

protected_form form_of(const char *plain)
{
    if (plain[0] == '\0')
        return protected_form::empty;
    if (std::strncmp(plain, "Enc ", 4) == 0 && std::strpbrk(plain, "|&") == nullptr && !decode_secret_text(plain))
        return protected_form::as_read;
    const size_t len = std::strlen(plain);
    const auto key = store::key_text(kKeySetting, HVC_CORP_PKEY);
    if (!key || len > store::kSecretMaxPlain || store::secret_text_length(len, key->size()) > EPCTRL_TEXT_SIZE - 1)
        return protected_form::too_long;
    return protected_form::encrypted;
}

// The file text of a protected text; nullopt when it cannot be kept.
std::optional<std::string> protected_stored(const char *plain)
{
    switch (form_of(plain)) {
    case protected_form::empty:
        return std::string();
    case protected_form::as_read:
        return std::string(plain);
    case protected_form::encrypted:
        if (c_text enc{gen_encrypted_str(plain)})
            return std::string(enc.get());
        return std::nullopt;
    case protected_form::too_long:
        break;
    }
    return std::nullopt;
}

bool protected_ok(const char (&field)[EPCTRL_TEXT_SIZE])
{
    return storable(field, "") && form_of(field) != protected_form::too_long;
}

bool record_ok(const remembered_pellarock_t &g)
{
    return storable(g.serial) && storable(g.label) && storable(g.address) && storable(g.extra) &&
           protected_ok(g.protected_text);
}

bool record_ok(const discovered_pellarock_t &g)
{
    return storable(g.serial) && storable(g.label) && storable(g.address);
}

bool record_ok(const redundant_pellarock_t &g)
{
    return storable(g.serial) && storable(g.label) && storable(g.address) && protected_ok(g.protected_text);
}

constexpr size_t kListLimit = 4095;
constexpr size_t kDiscoveredLimit = 8192;

// Items of a list joined by "|": each must be non-empty (the reader skips
// empty items) and short enough for the list text.
bool item_ok(std::string_view item)
{
    return !item.empty() && item.size() <= kListLimit && item.find('|') == std::string_view::npos &&
           pl::valid_utf8(item);
}

// ---- list texts of the file ----

// Records joined by a separator while they fit in `limit` characters; the
// first record that does not fit whole ends the text, and it and those after
// it count as dropped.
class list_text {
public:
    list_text(size_t limit, std::string_view sep) : limit_(limit), sep_(sep) {}
    void append(std::string_view rec)
    {
        const size_t need = rec.size() + (text_.empty() && !any_ ? 0 : sep_.size());
        if (dropped_ > 0 || text_.size() + need > limit_) {
            ++dropped_;
            return;
        }
        if (any_)
            text_.append(sep_);
        text_.append(rec);
        any_ = true;
    }
    const std::string &text() const { return text_; }
    int dropped() const { return dropped_; }

private:
    size_t limit_;
    std::string_view sep_;
    std::string text_;
    bool any_ = false;
    int dropped_ = 0;
};

// A record's text; nullopt when its protected text cannot be encrypted.
std::optional<std::string> remembered_record(const remembered_pellarock_t &g)
{
    auto secret = protected_stored(g.protected_text);
    if (!secret)
        return std::nullopt;
    return std::string(g.serial) + "|" + g.label + "|" + g.address + "|" + std::to_string(g.port) + "|" + *secret +
           "|" + g.extra;
}

std::optional<std::string> discovered_record(const discovered_pellarock_t &g)
{
    return std::string(g.serial) + "|" + g.label + "|" + g.address + "|" + std::to_string(g.port);
}

std::optional<std::string> redundant_record(const redundant_pellarock_t &g)
{
    auto secret = protected_stored(g.protected_text);
    if (!secret)
        return std::nullopt;
    return std::string(g.serial) + "|" + g.label + "|" + g.address + "|" + *secret;
}

std::optional<std::string> item_record(const char &item)
{
    return std::string(&item);
}

// The list's text; nullopt when an item cannot be stored as it is. Records
// that did not fit are added to `dropped`.
template <class T>
std::optional<std::string> list_value(const parray_t *list, size_t limit, std::string_view sep,
                                      std::optional<std::string> (*record)(const T &), bool (*ok)(const T &),
                                      int &dropped)
{
    list_text out(limit, sep);
    for (int i = 0; i < parray_count(list); ++i) {
        const T *g = item<const T>(list, i);
        if (g == nullptr || !ok(*g))
            return std::nullopt;
        const std::optional<std::string> rec = record(*g);
        if (!rec)
            return std::nullopt;
        out.append(*rec);
    }
    dropped += out.dropped();
    return out.text();
}

bool text_item_ok(const char &item)
{
    return item_ok(&item);
}

using store::dic_ptr;

bool set_secret(dic_t *dic, const char *key, const std::string &plain)
{
    if (plain.size() > store::kSecretMaxPlain)
        return false;
    c_text enc(gen_encrypted_str(plain.c_str()));
    return enc && dic_set_str(dic, key, enc.get()) == 0;
}

bool known_key(std::string_view key)
{
    for (const auto &e : plain_keys)
        if (key == e.key)
            return true;
    for (const char *k : {"HVC_CORP_ID", "HVC_SECONDARY_CORP_ID", "HVC_CORP_ID_TMP", "PLK_SN", "HVC_REMEMBERED_PLK",
                          "HVC_DISCOVERED_PLK", "HVC_REDUNDANT_PLK", "HVC_ONNET_ADDRESSES", "HVC_ONNET_MAC_ADDRESSES",
                          "HVC_GW_MAC_ADDRESSES"})
        if (key == k)
            return true;
    return false;
}

struct saved_dictionary {
    dic_ptr dic;
    int dropped = 0;  // records left out of lists that did not fit
};

// The file's dictionary of the record; corporate ids are written even when
// empty when `always_ids` is set. No dictionary when a value cannot be
// stored as it is.
saved_dictionary build_dictionary(const epconf_t *c, bool always_ids)
{
    saved_dictionary out;
    dic_ptr dic(dic_create());
    if (!dic)
        return out;
    // A plain value the caller left as the load left it goes back as the
    // file held it (a text longer than its field, a number of another form).
    for (const auto &e : plain_keys) {
        if (e.type == kind::integer) {
            if (!(store::field_unchanged(c->kept, c, e.offset, sizeof(int)) && store::put_loaded(c->kept, dic.get(), e.key)))
                dic_set_int(dic.get(), e.key, int_field(c, e));
        } else if (store::text_unchanged(c->kept, c, e.offset, e.size) && store::put_loaded(c->kept, dic.get(), e.key)) {
            continue;
        } else if (!storable(text_field(c, e), e.size, "") || dic_set_str(dic.get(), e.key, text_field(c, e)) != 0) {
            return out;
        }
    }
    for (const char *field : {c->corp_id, c->secondary_corp_id, c->corp_id_tmp, c->plk_sn, c->uid})
        if (!storable(field, EPCTRL_TEXT_SIZE, "+"))
            return out;
    bool ok = true;
    // A stored secret the load could not decode goes back as stored while
    // the caller leaves its fields as the load left them.
    auto keep = [&](const char *key, std::initializer_list<std::pair<size_t, size_t>> fields) {
        const store_kept *k = c->kept;
        if (k == nullptr || std::find(k->unreadable.begin(), k->unreadable.end(), key) == k->unreadable.end())
            return false;
        for (const auto &[offset, size] : fields)
            if (size == sizeof(int) ? !store::field_unchanged(k, c, offset, size)
                                    : !store::text_unchanged(k, c, offset, size))
                return false;
        return store::put_loaded(k, dic.get(), key);
    };
    constexpr std::pair<size_t, size_t> corp_id{offsetof(epconf_t, corp_id), EPCTRL_TEXT_SIZE};
    constexpr std::pair<size_t, size_t> secondary{offsetof(epconf_t, secondary_corp_id), EPCTRL_TEXT_SIZE};
    constexpr std::pair<size_t, size_t> tmp{offsetof(epconf_t, corp_id_tmp), EPCTRL_TEXT_SIZE};
    constexpr std::pair<size_t, size_t> serial{offsetof(epconf_t, plk_sn), EPCTRL_TEXT_SIZE};
    constexpr std::pair<size_t, size_t> serial_int{offsetof(epconf_t, plk_sn_int), sizeof(int)};
    if (!keep("HVC_CORP_ID", {corp_id}) && (always_ids || c->corp_id[0]))
        ok = ok && set_secret(dic.get(), "HVC_CORP_ID", std::string(c->corp_id) + "+" + c->uid);
    if (!keep("HVC_SECONDARY_CORP_ID", {secondary}) && (always_ids || c->secondary_corp_id[0]))
        ok = ok && set_secret(dic.get(), "HVC_SECONDARY_CORP_ID", std::string(c->secondary_corp_id) + "+" + c->uid);
    if (!keep("HVC_CORP_ID_TMP", {tmp}) && c->corp_id_tmp[0])
        ok = ok && set_secret(dic.get(), "HVC_CORP_ID_TMP", c->corp_id_tmp);
    if (!keep("PLK_SN", {serial, serial_int}) && c->plk_sn[0])
        ok = ok && set_secret(dic.get(), "PLK_SN",
                              std::string(c->plk_sn) + "+" + std::to_string(c->plk_sn_int) + "+" + c->uid);

    int dropped = 0;
    auto put = [&](const char *key, const std::optional<std::string> &text) {
        ok = ok && text && dic_set_str(dic.get(), key, text->c_str()) == 0;
    };
    if (c->remembered)
        put("HVC_REMEMBERED_PLK", list_value<remembered_pellarock_t>(c->remembered, kListLimit, "&", remembered_record,
                                                                     record_ok, dropped));
    if (c->discovered)
        put("HVC_DISCOVERED_PLK", list_value<discovered_pellarock_t>(c->discovered, kDiscoveredLimit, "&",
                                                                     discovered_record, record_ok, dropped));
    if (c->redundant)
        put("HVC_REDUNDANT_PLK", list_value<redundant_pellarock_t>(c->redundant, kListLimit, "&", redundant_record,
                                                                   record_ok, dropped));
    for (auto [key, list] : {std::pair{"HVC_ONNET_ADDRESSES", c->onnet_addresses},
                             std::pair{"HVC_ONNET_MAC_ADDRESSES", c->onnet_mac_addresses},
                             std::pair{"HVC_GW_MAC_ADDRESSES", c->gw_mac_addresses}})
        if (list)
            put(key, list_value<char>(list, kListLimit, "|", item_record, text_item_ok, dropped));
    // Keys this store does not know go back as they were read.
    store::put_unknown(c->kept, dic.get(), known_key);
    if (ok) {
        out.dic = std::move(dic);
        out.dropped = dropped;
    }
    return out;
}

// The save's result: see epconf_save_to_file.
template <class Write>
int save_with(const epconf_t *c, bool always_ids, Write write)
{
    if (c == nullptr)
        return -1;
    if (const int r = store::check_save(c->kept, "endpoint control"); r != 0)
        return r;
    saved_dictionary saved = build_dictionary(c, always_ids);
    saved.dic = store::with_loaded(c->kept, std::move(saved.dic));
    if (!saved.dic)
        return -3;
    if (write(saved.dic.get()) != 0)
        return -2;
    return saved.dropped > 0 ? -4 : 0;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &ch : out)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

} // namespace

extern "C" {

int GenerateUIDA2(char *dest, int size)
{
    if (dest == nullptr || size <= 0)
        return -1;
    char buf[64] = {0};
    std::string id;
    if (FILE *f = std::fopen(macos_path(EPCTRL_MACHINE_ID_FILE).c_str(), "r")) {
        if (std::fgets(buf, 63, f) && std::strlen(buf) > 8)
            id = buf;
        std::fclose(f);
    }
    if (id.empty()) {
        const auto uuid = hostuuid::get(1);
        if (!uuid)
            return -1;
        id = hostuuid::unparse_upper(*uuid);
    }
    std::erase_if(id, [](char ch) { return ch == '-' || ch == '{' || ch == '}'; });
    copy_text(dest, static_cast<size_t>(size), id);
    return 0;
}

epconf_t *epconf_create_default(void)
{
    auto *c = static_cast<epconf_t *>(std::calloc(1, sizeof(epconf_t)));
    if (c == nullptr)
        return nullptr;
    set_defaults(c);
    GenerateUIDA2(c->uid, sizeof c->uid);
    c->remembered = parray_create(0);
    c->discovered = parray_create(0);
    c->redundant = parray_create(0);
    c->onnet_addresses = parray_create(0);
    c->onnet_mac_addresses = parray_create(0);
    c->gw_mac_addresses = parray_create(0);
    return c;
}

epconf_t *epconf_create(void)
{
    return epconf_create_default();
}

int epconf_destroy(epconf_t *c)
{
    if (c == nullptr)
        return -1;
    destroy_lists(c);
    store::forget(c->kept);
    std::free(c);
    return 0;
}

int epconf_load_from_file(epconf_t *c, const char *path)
{
    return hvcc::no_throw(-2, [&]() -> int {
        if (c == nullptr)
            return -1;
        dic_ptr dic(path ? dic_load_from_file(path) : nullptr);
        if (!dic) {
            // What could not be read is not known, so no save of this record
            // may stand in for it, even once the file would read again.
            if (store::file_present(path))
                store::mark_lost(c->kept, std::string("cannot load ") + path);
            return -2;
        }
        for (const auto &e : plain_keys) {
            if (e.type == kind::integer)
                store::take_int(dic.get(), e.key, int_field(c, e));
            else
                store::take_text(dic.get(), e.key, text_field(c, e), e.size);
        }
        if (c->uid[0] == '\0')
            GenerateUIDA2(c->uid, sizeof c->uid);
        std::vector<std::string> unreadable;
        load_corp_id(dic.get(), "HVC_CORP_ID", c, c->corp_id, unreadable);
        load_corp_id(dic.get(), "HVC_SECONDARY_CORP_ID", c, c->secondary_corp_id, unreadable);
        {
            const std::string tmp = decoded_value(dic.get(), "HVC_CORP_ID_TMP", unreadable);
            if (!tmp.empty())
                copy_text(c->corp_id_tmp, sizeof c->corp_id_tmp, tmp);
        }
        load_serial(dic.get(), c, unreadable);
        if (c_text v{dic_get_str(dic.get(), "HVC_REMEMBERED_PLK")})
            load_remembered(c, v.get());
        if (c_text v{dic_get_str(dic.get(), "HVC_DISCOVERED_PLK")})
            load_discovered(c, v.get());
        if (c_text v{dic_get_str(dic.get(), "HVC_REDUNDANT_PLK")})
            load_redundant(c, v.get());
        if (c_text v{dic_get_str(dic.get(), "HVC_ONNET_ADDRESSES")})
            load_text_list(c, v.get(), epconf_add_onnet_address);
        if (c_text v{dic_get_str(dic.get(), "HVC_ONNET_MAC_ADDRESSES")})
            load_text_list(c, v.get(), epconf_add_onnet_mac_address);
        if (c_text v{dic_get_str(dic.get(), "HVC_GW_MAC_ADDRESSES")})
            load_text_list(c, v.get(), epconf_add_gw_mac_address);
        store::remember_load(c->kept, dic.get(), c, sizeof *c);
        if (c->kept != nullptr)
            c->kept->unreadable = std::move(unreadable);
        // Values of the lists that the caller leaves go back as the file held
        // them, as every store keeps what it does not understand. A record
        // that cannot be written as loaded has no such image: its plain keys
        // are still kept key by key above.
        if (saved_dictionary image = build_dictionary(c, false); image.dic)
            store::remember_image(c->kept, dic.get(), std::move(image.dic));
        return 0;
    });
}

int epconf_reload_from_file(epconf_t *c, const char *path)
{
    if (c == nullptr)
        return 0;
    destroy_lists(c);
    store::forget(c->kept);
    std::memset(c, 0, sizeof *c);
    epconf_load_from_file(c, path);
    return 0;
}

int epconf_save_to_file(const epconf_t *c, const char *path)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (c != nullptr && path != nullptr && store::check_file_loads(path, -1, "endpoint control") != 0)
            return store::kFileDoesNotLoad;
        return save_with(c, false, [path](const dic_t *dic) { return path ? dic_save_to_file(dic, path) : -1; });
    });
}

int epconf_save_to_fd(const epconf_t *c, int fd)
{
    return hvcc::no_throw(-1, [&]() -> int {
        if (c != nullptr && store::check_file_loads(nullptr, fd, "endpoint control") != 0)
            return store::kFileDoesNotLoad;
        return save_with(c, true, [fd](const dic_t *dic) { return dic_save_to_fd(dic, fd); });
    });
}

int epconf_add_remembered_pellarock(epconf_t *c, const remembered_pellarock_t *gw)
{
    if (c == nullptr || gw == nullptr || !record_ok(*gw))
        return -1;
    if (!ensure_list(c->remembered))
        return -2;
    remembered_pellarock_t *copy = copy_record(gw);
    if (copy == nullptr)
        return -2;
    for (int i = 0; i < parray_count(c->remembered); ++i) {
        auto *old = item<remembered_pellarock_t>(c->remembered, i);
        if (std::strcmp(old->serial, gw->serial) == 0 && std::strcmp(old->address, gw->address) == 0) {
            c->remembered->items[i] = copy;
            std::free(old);
            return 0;
        }
    }
    return add_or_free(c->remembered, copy);
}

int epconf_add_remembered_pellarock_ec(epconf_t *c, const remembered_pellarock_t *gw)
{
    if (c == nullptr || gw == nullptr || !record_ok(*gw))
        return -1;
    if (!ensure_list(c->remembered))
        return -2;
    parray_t *fresh = parray_create(0);
    remembered_pellarock_t *copy = copy_record(gw);
    if (fresh == nullptr || copy == nullptr || parray_add(fresh, copy) != 0) {
        std::free(copy);
        if (fresh)
            parray_destroy(fresh);
        return -2;
    }
    remembered_pellarock_t *dropped = nullptr;
    for (int i = 0; i < parray_count(c->remembered); ++i) {
        auto *old = item<remembered_pellarock_t>(c->remembered, i);
        if (!dropped && std::strcmp(old->serial, gw->serial) == 0 && std::strcmp(old->address, gw->address) == 0) {
            dropped = old;
            continue;
        }
        if (parray_add(fresh, old) != 0) {
            // Out of memory: leave the list as it was.
            std::free(copy);
            parray_destroy(fresh);
            return -2;
        }
    }
    std::free(dropped);
    parray_destroy(c->remembered);
    c->remembered = fresh;
    return 0;
}

int epconf_pellarock_is_remembered(const epconf_t *c, const char *serial)
{
    if (c == nullptr || serial == nullptr)
        return 0;
    for (int i = 0; i < parray_count(c->remembered); ++i) {
        const auto *g = item<const remembered_pellarock_t>(c->remembered, i);
        if (std::strcmp(g->serial, serial) == 0 && std::strcmp(g->address, c->plk_address) == 0)
            return 1;
    }
    return 0;
}

int epconf_add_discovered_pellarock(epconf_t *c, const discovered_pellarock_t *gw)
{
    if (c == nullptr || gw == nullptr || !record_ok(*gw))
        return -1;
    if (!ensure_list(c->discovered))
        return -2;
    return add_or_free(c->discovered, copy_record(gw));
}

void epconf_del_discovered_pellarock(epconf_t *c, const char *address, int port)
{
    if (c == nullptr || address == nullptr || !ensure_list(c->discovered))
        return;
    for (int i = 0; i < parray_count(c->discovered); ++i) {
        auto *g = item<discovered_pellarock_t>(c->discovered, i);
        if (g->port == port && std::strcmp(g->address, address) == 0) {
            parray_del(c->discovered, g);
            std::free(g);
            return;
        }
    }
}

int epconf_pellarock_is_discovered(epconf_t *c, const char *serial, const char *address, const char *port_text)
{
    if (c == nullptr || serial == nullptr || address == nullptr || port_text == nullptr ||
        !ensure_list(c->discovered))
        return 0;
    const int port = store::dec_value(port_text);
    for (int i = 0; i < parray_count(c->discovered);) {
        auto *g = item<discovered_pellarock_t>(c->discovered, i);
        if (std::strcmp(g->serial, serial) != 0) {
            ++i;
            continue;
        }
        if (g->port != port) {
            parray_del(c->discovered, g);
            std::free(g);
            continue;
        }
        if (std::strcmp(g->address, address) == 0)
            return 1;
        ++i;
    }
    for (int i = 0; i < parray_count(c->remembered); ++i) {
        auto *g = item<remembered_pellarock_t>(c->remembered, i);
        if (std::strcmp(g->serial, serial) == 0)
            g->port = port;
    }
    if (std::strcmp(serial, c->plk_sn) == 0)
        c->plk_port = port;
    return 0;
}

int epconf_add_redundant_pellarock(epconf_t *c, const redundant_pellarock_t *tmpl)
{
    if (c == nullptr || tmpl == nullptr || !record_ok(*tmpl))
        return -1;
    if (!ensure_list(c->redundant))
        return -2;
    // Every gateway of the template is made first, so that the template is
    // taken whole or not at all.
    // The list frees its items with free().
    using heap_gateway = std::unique_ptr<redundant_pellarock_t, store::heap_release>;
    std::vector<heap_gateway> made;
    for (auto entry : store::split_any(tmpl->address, ";")) {
        const size_t colon = entry.find(':');
        const std::string_view host = entry.substr(0, colon);
        const int port =
            colon == std::string_view::npos ? EPCTRL_DEFAULT_REDUNDANT_PORT : store::dec_value(entry.substr(colon + 1));
        const std::string addr = std::string(host) + ":" + std::to_string(port);
        heap_gateway g(static_cast<redundant_pellarock_t *>(std::calloc(1, sizeof(redundant_pellarock_t))));
        if (!g)
            return -2;
        if (addr.size() >= sizeof g->address)
            return -1;
        std::memcpy(g->label, tmpl->label, sizeof g->label);
        std::memcpy(g->serial, tmpl->serial, sizeof g->serial);
        std::memcpy(g->protected_text, tmpl->protected_text, sizeof g->protected_text);
        copy_text(g->address, sizeof g->address, addr);
        made.push_back(std::move(g));
    }
    for (auto &g : made) {
        if (parray_add(c->redundant, g.get()) != 0)
            return -2;
        static_cast<void>(g.release());
    }
    return 0;
}

int epconf_pellarock_is_redundant(const epconf_t *c, const char *serial)
{
    if (c == nullptr || serial == nullptr)
        return 0;
    for (int i = 0; i < parray_count(c->redundant); ++i)
        if (std::strcmp(item<const redundant_pellarock_t>(c->redundant, i)->serial, serial) == 0)
            return 1;
    return 0;
}

int epconf_add_onnet_address(epconf_t *c, const char *address)
{
    if (c == nullptr || address == nullptr || !item_ok(address))
        return -1;
    return add_unique_text(c->onnet_addresses, address);
}

int epconf_add_gw_mac_address(epconf_t *c, const char *mac)
{
    if (c == nullptr || mac == nullptr || !item_ok(mac))
        return -1;
    return add_unique_text(c->gw_mac_addresses, mac);
}

int epconf_add_onnet_mac_address(epconf_t *c, const char *mac)
{
    if (c == nullptr || mac == nullptr || !item_ok(mac))
        return -1;
    return add_unique_text(c->onnet_mac_addresses, lower(mac));
}

} // extern "C"
