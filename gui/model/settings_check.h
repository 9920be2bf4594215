// What the Settings and New connection dialogs check and write: the fields of
// one connection profile and the global settings, as the forms hold them
// (texts already in the locale's encoding).
#pragma once

#include "profile.h"

#include <optional>
#include <string>

namespace hvc::gui {

inline constexpr const char *kDefaultPort = "10443";

struct ProfileForm {
    std::string server;
    std::string port;
    std::string user;
    std::string password;
    std::string path;  // PKCS#12 file
    std::string p12password;
};

struct GlobalForm {
    bool keepalive = false;
    bool autostart = false;
    std::string proxyserver;
    std::string proxyport;
    std::string proxyuser;
    std::string proxypasswd;
};

// The message for the first field the user has to correct, in the order the
// forms are checked; nullopt when the form may be written.
std::optional<std::string> ProfileFormError(const ProfileForm &form);
std::optional<std::string> GlobalFormError(const GlobalForm &form);

// The store's values, an empty text for a missing one and kDefaultPort for a
// profile without a port.
ProfileForm ReadProfileForm(const profile_store *store, const char *name);
GlobalForm ReadGlobalForm(const profile_store *store);

// Writes every field or none: values the store would refuse are found
// before anything is written, and the store's reason is returned.
std::optional<std::string> WriteProfileForm(profile_store *store, const char *name, const ProfileForm &form);
std::optional<std::string> WriteGlobalForm(profile_store *store, const GlobalForm &form);

// "Done": checks the profile form (when a name is given) and the global
// form, then writes both or neither. The first failure's message, or nullopt.
std::optional<std::string> SaveSettings(profile_store *store, const char *name, const ProfileForm *profile,
                                        const GlobalForm &global);

} // namespace hvc::gui
