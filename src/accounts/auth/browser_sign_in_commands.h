#pragma once
// The commands of the browser sign-ins.
//   google_sign_in       async  config {clientId, firebaseApiKey}, dev, attemptId?  -> AuthResult
//   microsoft_sign_in    async  config {clientId, firebaseApiKey}, dev, attemptId?  -> AuthResult
//   apple_sign_in        async  config {servicesId}, dev                            -> null
//   sso_discover         async  email, dev                                          -> boolean
//   sso_sign_in          async  email, firebaseApiKey, dev, attemptId?              -> AuthResult
//   cancel_oauth_sign_in sync   attemptId                                           -> boolean
// Configs decode from an object with those keys (others ignored) or from an
// array of the strings in that order.
#include "src/accounts/auth/apple_sign_in.h"
#include "src/accounts/auth/google_sign_in.h"
#include "src/accounts/auth/microsoft_sign_in.h"
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::commands {

template <>
struct Decode<auth::GoogleConfig> {
  static Result<auth::GoogleConfig> from(const Json& v);
};
template <>
struct Decode<auth::MicrosoftConfig> {
  static Result<auth::MicrosoftConfig> from(const Json& v);
};
template <>
struct Decode<auth::AppleConfig> {
  static Result<auth::AppleConfig> from(const Json& v);
};

}  // namespace qova_desktop_app_lib::commands

namespace qova_desktop_app_lib::auth {

void register_browser_sign_in_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib::auth
