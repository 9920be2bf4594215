/*
 * A new password is accepted only when it is not empty and matches its confirmation exactly.
 */
#include "change_password_check.h"

namespace hvc::gui {

bool NewPasswordConfirmed(std::string_view password, std::string_view confirmation)
{
    return !password.empty() && password == confirmation;
}

} // namespace hvc::gui
