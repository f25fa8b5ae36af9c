#pragma once
// PKCE (RFC 7636, method S256) and the random values of the browser
// sign-ins.
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace qova_desktop_app_lib::oauth {

inline constexpr std::string_view kPkceMethod = "S256";

// 32 bytes from the system's secure random source as base64url without
// padding: always 43 characters of A-Z a-z 0-9 - _. Fails only when the
// random source does (an internal error; the flows cannot go on).
qova::base::Result<std::string> random_url_token();

// A fresh PKCE verifier (random_url_token), kept in memory only.
qova::base::Result<std::string> random_verifier();

// base64url without padding of SHA-256 over the verifier's bytes (43
// characters).
std::string code_challenge(std::string_view verifier);

}  // namespace qova_desktop_app_lib::oauth
