/*
 * Checks a new profile's server and port before its name, then adds the profile and writes its
 * fields, undoing the add when the write is refused.
 */
#include "new_profile_check.h"

namespace hvc::gui {

std::optional<std::string> NewProfileError(const std::string &name, const ProfileForm &form)
{
    if (auto error = ProfileFormError(form))
        return error;
    if (name.empty())
        return "Connection name can not be empty";
    return std::nullopt;
}

std::optional<std::string> CreateProfile(profile_store *store, const std::string &name, const ProfileForm &form)
{
    if (profile_add(store, name.c_str()) < 0)
        return "Can not create connection:'" + name + "'";
    if (auto reason = WriteProfileForm(store, name.c_str(), form)) {
        // Removes the just-added profile so a refused write leaves no empty entry behind.
        profile_delete(store, name.c_str());
        return reason;
    }
    return std::nullopt;
}

} // namespace hvc::gui
