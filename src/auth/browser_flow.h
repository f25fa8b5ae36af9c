#pragma once
// Pieces that the browser sign-ins share.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::auth {

// Hands `url` to the opener of the hooks; fails with
// "Couldn't open the browser: {}" holding the opener's text.
qova::base::Result<void> open_in_browser(std::string_view url);

// The product sign-in token of an auth-host reply: the first JSON string of
// "signInToken", "token" and "signInToken" inside "data".
std::optional<std::string> product_sign_in_token(const nlohmann::ordered_json& reply);

}  // namespace qova_desktop_app_lib::auth
