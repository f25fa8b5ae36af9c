#include "src/accounts/oauth/pkce.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/base64.h"
#include "platform/base/sha256.h"

namespace qova_desktop_app_lib::oauth {

qova::base::Result<std::string> random_url_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qova::base::fail(fmt::format("The system random source failed: {}.", std::strerror(errno)));
    }
    filled += static_cast<std::size_t>(n);
  }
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
