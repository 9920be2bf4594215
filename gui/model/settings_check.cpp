/*
 * Checks the Settings and New connection forms and saves them in the profile store. A save runs in
 * three stages. First come field checks with fixed messages (empty server, bad port). Next, every
 * value is tried on a scratch in-memory store, and its refusal reason is returned. Only then are
 * the values written to the real store. The setter tables keep the trial and the real write in the
 * same field order, so both stop at the same field.
 */
#include "settings_check.h"

#include "number_text.h"

#include <array>
#include <memory>
#include <utility>

namespace hvc::gui {

namespace {

std::string TextOrEmpty(const char *text)
{
    return text ? text : "";
}

std::string StoreReason(const profile_store *store)
{
    std::string reason = TextOrEmpty(profile_store_error(store));
    // A store that fails without giving a reason still yields a message, so callers never show an
    // empty one.
    return reason.empty() ? "The settings could not be stored" : reason;
}

bool IsPortText(const std::string &text)
{
    std::optional<long> value = ParseWholeNumber(text);
    // E.g. "443" passes; "0", "70000" and "44a" do not.
    return value && IsPortNumber(*value);
}

using ProfileSetter = int (*)(profile_store *, const char *, const char *);
using StoreSetter = int (*)(profile_store *, const char *);

// The fields in the order they are written.
std::array<std::pair<ProfileSetter, const std::string *>, 6> ProfileFields(const ProfileForm &form)
{
    // The pairs point into form, so the array must not outlive it.
    return {{
        {profile_set_server, &form.server},
        {profile_set_port, &form.port},
        {profile_set_user, &form.user},
        {profile_set_passwordenc, &form.password},
        {profile_set_path, &form.path},
        {profile_set_p12passwdenc, &form.p12password},
    }};
}

std::array<std::pair<StoreSetter, const std::string *>, 4> ProxyFields(const GlobalForm &form)
{
    return {{
        {profile_store_set_proxyserver, &form.proxyserver},
        {profile_store_set_proxyport, &form.proxyport},
        {profile_store_set_proxyuser, &form.proxyuser},
        {profile_store_set_proxypasswd, &form.proxypasswd},
    }};
}

struct StoreFree {
    void operator()(profile_store *store) const { profile_store_free(store); }
};

// Whether the store takes every value of the forms, tried on a scratch store
// (the rules are the store's, not a copy of them): the store's reason, or
// nullopt. Checking first means a refused value leaves nothing half written.
std::optional<std::string> ScratchRefusal(const ProfileForm *profile, const GlobalForm *global)
{
    // A path that names no file: a fresh store in memory, as at a first start.
    std::unique_ptr<profile_store, StoreFree> scratch(profile_store_load(""));
    if (!scratch)
        return "The settings could not be stored";
    const char *name = "scratch";
    // The scratch profile needs a name, and it only ever exists in the throwaway store.
    if (profile && profile_add(scratch.get(), name) != 0)
        return StoreReason(scratch.get());
    if (profile) {
        for (const auto &[set, value] : ProfileFields(*profile))
            if (set(scratch.get(), name, value->c_str()) != 0)
                return StoreReason(scratch.get());
    }
    if (global) {
        for (const auto &[set, value] : ProxyFields(*global))
            if (set(scratch.get(), value->c_str()) != 0)
                return StoreReason(scratch.get());
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> ProfileFormError(const ProfileForm &form)
{
    if (form.server.empty())
        return "Server address can not be empty";
    if (form.port.empty())
        return "Server port can not be empty";
    // ParseWholeNumber accepts leading blanks and a sign, so " 443" passes as 443.
    if (!IsPortText(form.port))
        return "Invalid port number " + form.port;
    return std::nullopt;
}

std::optional<std::string> GlobalFormError(const GlobalForm &form)
{
    // Without a proxy server the proxy port is never used.
    if (!form.proxyserver.empty() && !IsPortText(form.proxyport))
        return "Invalid proxy port";
    return std::nullopt;
}

ProfileForm ReadProfileForm(const profile_store *store, const char *name)
{
    ProfileForm form;
    form.server = TextOrEmpty(profile_get_server(store, name));
    const char *port = profile_get_port(store, name);
    // A profile with no port gets kDefaultPort, while every other missing field becomes empty.
    form.port = port ? port : kDefaultPort;
    form.user = TextOrEmpty(profile_get_user(store, name));
    form.password = TextOrEmpty(profile_get_passwordenc(store, name));
    form.path = TextOrEmpty(profile_get_path(store, name));
    form.p12password = TextOrEmpty(profile_get_p12passwdenc(store, name));
    return form;
}

GlobalForm ReadGlobalForm(const profile_store *store)
{
    GlobalForm form;
    // Any non-zero stored value counts as on.
    form.keepalive = profile_store_get_keepalive(store) != 0;
    form.autostart = profile_store_get_autostart(store) != 0;
    form.proxyserver = TextOrEmpty(profile_store_get_proxyserver(store));
    form.proxyport = TextOrEmpty(profile_store_get_proxyport(store));
    form.proxyuser = TextOrEmpty(profile_store_get_proxyuser(store));
    form.proxypasswd = TextOrEmpty(profile_store_get_proxypasswd(store));
    return form;
}

std::optional<std::string> WriteProfileForm(profile_store *store, const char *name, const ProfileForm &form)
{
    // The trial runs here as well because CreateProfile calls this directly, without SaveSettings.
    if (auto refusal = ScratchRefusal(&form, nullptr))
        return refusal;
    for (const auto &[set, value] : ProfileFields(form))
        if (set(store, name, value->c_str()) != 0)
            return StoreReason(store);
    return std::nullopt;
}

std::optional<std::string> WriteGlobalForm(profile_store *store, const GlobalForm &form)
{
    if (auto refusal = ScratchRefusal(nullptr, &form))
        return refusal;
    for (const auto &[set, value] : ProxyFields(form))
        if (set(store, value->c_str()) != 0)
            return StoreReason(store);
    // Keep-alive and autostart are written only after every proxy field was taken, and their
    // results are not checked.
    profile_store_set_keepalive(store, form.keepalive ? 1 : 0);
    profile_store_set_autostart(store, form.autostart ? 1 : 0);
    return std::nullopt;
}

std::optional<std::string> SaveSettings(profile_store *store, const char *name, const ProfileForm *profile,
                                        const GlobalForm &global)
{
    // A profile counts only when both the form and the name are given; otherwise only the global
    // settings are checked and saved.
    const bool withProfile = profile && name;
    if (withProfile) {
        if (auto error = ProfileFormError(*profile))
            return error;
    }
    if (auto error = GlobalFormError(global))
        return error;
    // One trial over both forms means a bad proxy value is refused before the profile is written;
    // the writes below still repeat their own trials.
    if (auto refusal = ScratchRefusal(withProfile ? profile : nullptr, &global))
        return refusal;
    if (withProfile) {
        if (auto reason = WriteProfileForm(store, name, *profile))
            return reason;
    }
    // Reached only after the profile, if any, was written, so a failure here leaves that profile
    // saved.
    return WriteGlobalForm(store, global);
}

} // namespace hvc::gui
