#pragma once
// Sign in with Apple is completed by the product auth host: this only asks
// the auth host for a state value and opens Apple's authorization page with
// the auth host's callback as the redirect. The sign-in ends later through
// a magic-link deep link; nothing here waits for it.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::auth {

inline constexpr std::string_view kAppleNotConfigured =
    "Apple sign-in isn't configured yet. Add the Apple Services ID.";
inline constexpr std::string_view kAppleScope = "name email";

struct AppleConfig {
  std::string services_id;
};

// Apple's endpoint + "?client_id=…&redirect_uri=…&response_type=code&
// response_mode=form_post&scope=…&state=…", the four values percent-encoded.
std::string apple_authorization_url(std::string_view auth_endpoint, std::string_view services_id,
                                    std::string_view redirect_uri, std::string_view state);

// The command apple_sign_in: succeeds once the browser was asked to open.
qova::base::Result<void> apple_sign_in(const AppleConfig& config, bool dev);

}  // namespace qova_desktop_app_lib::auth
