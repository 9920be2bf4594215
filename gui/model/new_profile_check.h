// What the New connection dialog checks before it adds a profile, and the add.
#pragma once

#include "settings_check.h"

#include <optional>
#include <string>

namespace hvc::gui {

// Server and port first, as in the Settings dialog, then the name.
std::optional<std::string> NewProfileError(const std::string &name, const ProfileForm &form);

// Adds the profile named `name` (taken as typed) with the form's fields. On
// failure the store is as it was and the message says why.
std::optional<std::string> CreateProfile(profile_store *store, const std::string &name, const ProfileForm &form);

} // namespace hvc::gui
