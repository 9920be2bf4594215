// When the change-password dialog may be confirmed.
#pragma once

#include <string_view>

namespace hvc::gui {

// Both entries hold the same text, compared whole and case-sensitively, and it
// is not empty: an empty new password would only make the gateway ask again.
bool NewPasswordConfirmed(std::string_view password, std::string_view confirmation);

} // namespace hvc::gui
