#pragma once
// PKCE and the random values of the browser rounds live in src/accounts/oauth; the
// auth names for them.
#include "src/accounts/oauth/pkce.h"

namespace qova_desktop_app_lib::auth {

using oauth::code_challenge;
using oauth::kPkceMethod;
using oauth::random_url_token;
using oauth::random_verifier;

}  // namespace qova_desktop_app_lib::auth
