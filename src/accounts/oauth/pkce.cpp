/*
 * Makes URL-safe random tokens and the S256 challenge of a verifier. The challenge hashes the
 * verifier's 43 encoded characters, not the 32 bytes behind them.
 */
#include "src/accounts/oauth/pkce.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/sha256.h"
#include "platform/base/uuid.h"

namespace qova_desktop_app_lib::oauth {

qova::base::Result<std::string> random_url_token() {
  unsigned char bytes[32];
  if (!qova::base::try_random_bytes(bytes, sizeof bytes))
    return qova::base::fail(fmt::format("The system random source failed: {}.", qova::base::errno_text(errno)));
  // 256 bits at 6 per character need 43 characters; padding would add one "=". The size is passed
  // because random bytes may include zeros.
  return qova::base::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                                      qova::base::Padding::None);
}

qova::base::Result<std::string> random_verifier() { return random_url_token(); }

std::string code_challenge(std::string_view verifier) {
  auto digest = qova::base::sha256(verifier);
  return qova::base::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                                      qova::base::Padding::None);
}

}  // namespace qova_desktop_app_lib::oauth
