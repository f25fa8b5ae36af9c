#pragma once
// Pieces that the browser sign-ins share.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "src/accounts/oauth/cancel_registry.h"

namespace qova_desktop_app_lib::auth {

// Hands `url` to the opener of the hooks; fails with
// "Couldn't open the browser: {}" holding the opener's text.
qova::base::Result<void> open_in_browser(std::string_view url);

// An attempt's cancel registration in its two halves; both are empty when
// the attempt has no id and cannot be cancelled. The slot is kept until the
// flow ends, the receiver goes to the loopback wait.
struct AttemptCancel {
  std::optional<oauth::CancelSlot> slot;
  std::optional<oauth::CancelReceiver> receiver;
};
AttemptCancel register_attempt_cancel(const std::optional<std::string>& attempt_id);

// The outcome of one PKCE round through the browser. `slot` keeps the
// attempt cancellable until the caller's flow ends.
struct PkceCode {
  std::string code;
  std::string verifier;
  std::string redirect_uri;
  std::optional<oauth::CancelSlot> slot;
};

// Binds the loopback listener, registers the attempt's cancel, makes a PKCE
// verifier and a random state, opens
// authorization_url(redirect_uri, challenge, state) in the browser and waits
// for the provider's code. Only a redirect that carries the state back is
// looked at: any other local process that calls the port gets the 404 and
// cannot end the sign-in.
qova::base::Result<PkceCode> pkce_browser_round(
    const std::optional<std::string>& attempt_id,
    const std::function<std::string(const std::string& redirect_uri, const std::string& challenge,
                                    const std::string& state)>& authorization_url);

}  // namespace qova_desktop_app_lib::auth
